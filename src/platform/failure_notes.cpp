/*
 * Keeps one fixed buffer of notes, each "step: code", joined by "; ". platform_note appends to it
 * only while enabled, and the hresult, code and errno variants format their number or text before
 * passing it on. platform_take_notes copies the buffer out and empties it, and enabling or
 * disabling also empties it.
 */
#include "platform/failure_notes.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool g_enabled = false;
char g_notes[1024];
size_t g_length = 0;

} // namespace

void platform_notes_enable(bool on) {
    g_enabled = on;
    g_length = 0;
    g_notes[0] = '\0';
}

void platform_note(const char *step, const char *code) {
    if (!g_enabled) {
        return;
    }
    const int n = snprintf(g_notes + g_length, sizeof g_notes - g_length, "%s%s: %s",
                           g_length > 0 ? "; " : "", step != nullptr ? step : "",
                           code != nullptr ? code : "");
    if (n > 0) {
        g_length += static_cast<size_t>(n);
        // snprintf returns the full length it wanted, so a cut note pushes g_length past the
        // buffer; clamping to 1023 keeps it on the terminator, so that later notes get one byte of
        // room and write only the zero.
        if (g_length >= sizeof g_notes) {
            g_length = sizeof g_notes - 1;
        }
    }
}

void platform_note_hresult(const char *step, int32_t result) {
    char code[16];
    snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    platform_note(step, code);
}

void platform_note_code(const char *step, uint32_t code) {
    char text[16];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(code));
    platform_note(step, text);
}

void platform_note_errno(const char *step, int error) {
    char text[128];
    snprintf(text, sizeof text, "%s", strerror(error));
    for (char *p = text; *p != '\0'; ++p) {
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    platform_note(step, text);
}

void platform_take_notes(char *out, size_t size) {
    if (out != nullptr && size > 0) {
        snprintf(out, size, "%s", g_length > 0 ? g_notes : "");
    }
    g_length = 0;
    g_notes[0] = '\0';
}
