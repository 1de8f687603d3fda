#include "platform/dialogs.h"

#include <windows.h>

int kv_text_to_utf16(uint32_t code_page, const char *text, char16_t *out, int out_units) {
    if (text == nullptr || out_units < 0) {
        return 0;
    }
    // wchar_t and char16_t are both UTF-16 units on Windows.
    return MultiByteToWideChar(code_page, 0, text, -1, reinterpret_cast<wchar_t *>(out), out_units);
}
