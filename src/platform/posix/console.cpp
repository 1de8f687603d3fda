// Console service on Linux: there is no console window to hide, and a text attribute becomes
// ANSI colour sequences when standard output is a terminal.
#include "platform/console.h"
#include "utf8.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The SGR sequence of the attribute in force, or empty when nothing is to be coloured.
std::string colour_sequence;

// ANSI colour number 0..7 of a three-bit Windows colour (blue 1, green 2, red 4): ANSI orders
// the same bits the other way round (red 1, green 2, blue 4).
unsigned ansi_colour(uint16_t bits) {
    return ((bits & 4u) ? 1u : 0u) | ((bits & 2u) ? 2u : 0u) | ((bits & 1u) ? 4u : 0u);
}

// Writes text, coloured line by line: the reset stands in front of each line feed, so that a
// terminal does not paint the next line's background, and the dialogs that share the terminal
// keep their own colours.
void write_coloured(const char *text, size_t length) {
    if (colour_sequence.empty()) {
        fwrite(text, 1, length, stdout);
    } else {
        size_t start = 0;
        while (start < length) {
            const void *found = memchr(text + start, '\n', length - start);
            size_t end =
                found ? static_cast<size_t>(static_cast<const char *>(found) - text) : length;
            if (end > start) {
                fputs(colour_sequence.c_str(), stdout);
                fwrite(text + start, 1, end - start, stdout);
                fputs("\x1b[0m", stdout);
            }
            if (end < length) {
                fputc('\n', stdout);
            }
            start = end + 1;
        }
    }
    fflush(stdout);
}

// UTF-16 to UTF-8, an unpaired surrogate as U+FFFD.
void convert_utf16(const char16_t *text, std::string &utf8) {
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        append_utf8(utf8, unit);
    }
}

} // namespace

bool console_is_own() {
    return false;
}

void console_hide_window() {}

void console_set_text_attribute(uint16_t attribute) {
    if (!isatty(STDOUT_FILENO)) {
        colour_sequence.clear();
        return;
    }
    unsigned foreground = ansi_colour(attribute & 7u);
    unsigned background = ansi_colour((attribute >> 4) & 7u);
    foreground += (attribute & console_foreground_intensity) ? 90u : 30u;
    background += (attribute & console_background_intensity) ? 100u : 40u;
    char sequence[16];
    snprintf(sequence, sizeof sequence, "\x1b[%u;%um", foreground, background);
    try {
        colour_sequence = sequence;
    } catch (...) {
        // No exception leaves this layer; the text then goes out uncoloured.
        colour_sequence.clear();
    }
}

void console_write(const char *text) {
    if (text) {
        write_coloured(text, strlen(text));
    }
}

void console_write_utf16(const char16_t *text) {
    if (!text) {
        return;
    }
    // No exception leaves this layer: a line that cannot be converted for want of memory is not
    // written.
    std::string utf8;
    try {
        convert_utf16(text, utf8);
    } catch (...) {
        return;
    }
    write_coloured(utf8.data(), utf8.size());
}
