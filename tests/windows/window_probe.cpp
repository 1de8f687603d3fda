// kv-window-probe [--gone] CAPTION [TIMEOUT_MS]: waits for a visible top-level window with
// exactly this caption (in the same Wine session) and describes it on standard output:
//   window LEFT TOP RIGHT BOTTOM           its rectangle in screen coordinates
//   close X Y                              the middle of the close box in the caption bar
//   focus ID                               the id of the control with the keyboard focus
//   child CLASS ID LEFT TOP RIGHT BOTTOM "TEXT"   each visible control, in Z (Tab) order
// TEXT is UTF-8, C-escaped, read with WM_GETTEXT (its wide form), which also works across
// processes. With --gone it waits instead until no such window is visible. Exit code 1 when
// the wait runs out (default 20000 ms).
//
// kv-window-probe --insert CAPTION ID UNITS: inserts text at the caret of the control ID of
// the shown window CAPTION (EM_REPLACESEL, as an input method hands over what was typed);
// UNITS are the text's UTF-16 units in hexadecimal, four digits each, so that the text does
// not pass through this process's code page. Exit code 1 when there is no such control.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wine_check.h"

namespace {

BOOL CALLBACK print_child(HWND child, LPARAM) {
    if (!IsWindowVisible(child)) {
        return TRUE;
    }
    char cls[64] = {};
    GetClassNameA(child, cls, sizeof cls);
    // The wide message gives the text as the window holds it, whatever this process's ANSI
    // code page could show of it; it is printed as UTF-8.
    wchar_t wide[4096] = {};
    SendMessageW(child, WM_GETTEXT, sizeof wide / sizeof wide[0], reinterpret_cast<LPARAM>(wide));
    char text[4 * 4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    RECT r{};
    GetWindowRect(child, &r);
    printf("child %s %d %ld %ld %ld %ld \"%s\"\n", cls, GetDlgCtrlID(child), r.left, r.top, r.right,
           r.bottom, wine_check_escaped(text).c_str());
    return TRUE;
}

} // namespace

int insert_text(const char *caption, int id, const char *units) {
    std::wstring text;
    for (const char *at = units; strlen(at) >= 4; at += 4) {
        const char digits[5] = {at[0], at[1], at[2], at[3], 0};
        text += static_cast<wchar_t>(strtoul(digits, nullptr, 16));
    }
    HWND window = FindWindowA(nullptr, caption);
    HWND control = window != nullptr ? GetDlgItem(window, id) : nullptr;
    if (control == nullptr) {
        printf("no control %d in a window \"%s\"\n", id, caption);
        return 1;
    }
    SendMessageW(control, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--insert") == 0) {
        return insert_text(argv[2], atoi(argv[3]), argv[4]);
    }
    const bool gone = argc > 1 && strcmp(argv[1], "--gone") == 0;
    const int first = gone ? 2 : 1;
    if (argc < first + 1 || argc > first + 2) {
        fputs("usage: kv-window-probe [--gone] CAPTION [TIMEOUT_MS]\n"
              "       kv-window-probe --insert CAPTION ID UNITS\n",
              stderr);
        return 2;
    }
    const char *caption = argv[first];
    const DWORD timeout =
        argc == first + 2 ? static_cast<DWORD>(strtoul(argv[first + 1], nullptr, 10)) : 20000;
    const DWORD start = GetTickCount();
    HWND window = nullptr;
    if (gone) {
        while ((window = FindWindowA(nullptr, caption)) != nullptr && IsWindowVisible(window)) {
            if (GetTickCount() - start > timeout) {
                printf("window \"%s\" still shown\n", caption);
                return 1;
            }
            Sleep(100);
        }
        return 0;
    }
    while ((window = FindWindowA(nullptr, caption)) == nullptr || !IsWindowVisible(window)) {
        if (GetTickCount() - start > timeout) {
            printf("no window \"%s\"\n", caption);
            return 1;
        }
        Sleep(100);
    }
    // Give the dialog's own initialisation (focus, texts) a moment to finish.
    Sleep(300);
    RECT r{};
    GetWindowRect(window, &r);
    printf("window %ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    // The close box is the last caption button, at the right end of the caption bar, inside
    // the fixed dialog frame.
    const int frame_x = GetSystemMetrics(SM_CXDLGFRAME);
    const int frame_y = GetSystemMetrics(SM_CYDLGFRAME);
    const int caption_height = GetSystemMetrics(SM_CYCAPTION);
    const int button = GetSystemMetrics(SM_CXSIZE);
    printf("close %ld %ld\n", r.right - frame_x - button / 2 - 1,
           r.top + frame_y + caption_height / 2);
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (GetGUIThreadInfo(thread, &gui) && gui.hwndFocus != nullptr) {
        printf("focus %d\n", GetDlgCtrlID(gui.hwndFocus));
    }
    EnumChildWindows(window, print_child, 0);
    return 0;
}
