#include "platform/console.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

bool console_is_own() {
    // Room for two: a second process is all that it takes to know the console is shared.
    DWORD processes[2] = {};
    return GetConsoleProcessList(processes, 2) == 1;
}

void console_hide_window() {
    HWND window = GetConsoleWindow();
    if (window != nullptr && console_is_own()) {
        ShowWindow(window, SW_HIDE);
    }
}

void console_set_text_attribute(uint16_t attribute) {
    // A shared console is the command prompt's: its colours are left alone, so nothing of ours
    // stays on it after the program ends, whichever way it ends.
    if (!console_is_own()) {
        return;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) {
        // Fails harmlessly when standard output is a file or a pipe.
        SetConsoleTextAttribute(out, static_cast<WORD>(attribute & 0xFF));
    }
}

void console_write(const char *text) {
    if (text == nullptr) {
        return;
    }
    fputs(text, stdout);
    fflush(stdout);
}

void console_write_utf16(const char16_t *text) {
    if (text == nullptr) {
        return;
    }
    // wchar_t and char16_t are both UTF-16 units on Windows.
    const auto *wide = reinterpret_cast<const wchar_t *>(text);
    const int needed = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return;
    }
    char *bytes = static_cast<char *>(malloc(static_cast<size_t>(needed)));
    if (bytes == nullptr) {
        return;
    }
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, bytes, needed, nullptr, nullptr) == needed) {
        fputs(bytes, stdout);
        fflush(stdout);
    }
    free(bytes);
}
