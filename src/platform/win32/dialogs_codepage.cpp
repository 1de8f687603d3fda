#include "platform/dialogs.h"

#include <windows.h>

int kv_ansi_to_utf16(const char *text, char16_t *out, int out_units) {
    if (text == nullptr || out_units < 0) {
        return 0;
    }
    // wchar_t and char16_t are both UTF-16 units on Windows.
    return MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<wchar_t *>(out), out_units);
}
