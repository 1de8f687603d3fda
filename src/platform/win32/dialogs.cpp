#include "platform/dialogs.h"

#include <cstdlib>

#include <windows.h>

namespace {

HWND as_hwnd(kv_window *window) {
    return reinterpret_cast<HWND>(window);
}
kv_window *as_window(HWND window) {
    return reinterpret_cast<kv_window *>(window);
}
HGLOBAL as_hglobal(kv_global_block *block) {
    return reinterpret_cast<HGLOBAL>(block);
}

// The procedure of the open dialog. Dialogs are modal and everything runs on one thread, so
// there is at most one; WM_SETFONT arrives before WM_INITDIALOG, so the procedure cannot travel
// in the dialog's own data.
kv_dialog_proc current_proc = nullptr;

INT_PTR CALLBACK forward_to_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (current_proc == nullptr) {
        return FALSE;
    }
    return current_proc(as_window(dialog), message, static_cast<uintptr_t>(wparam),
                        static_cast<intptr_t>(lparam));
}

// A new heap copy of text in UTF-16, converted from code_page; null when it cannot be made.
wchar_t *to_utf16(uint32_t code_page, const char *text) {
    const int units = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
    if (units <= 0) {
        return nullptr;
    }
    auto *wide = static_cast<wchar_t *>(calloc(static_cast<size_t>(units), sizeof(wchar_t)));
    if (wide != nullptr && MultiByteToWideChar(code_page, 0, text, -1, wide, units) != units) {
        free(wide);
        wide = nullptr;
    }
    return wide;
}

} // namespace

kv_global_block *kv_global_alloc_zeroed(size_t size) {
    return reinterpret_cast<kv_global_block *>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size));
}

void *kv_global_lock(kv_global_block *block) {
    if (block == nullptr) {
        return nullptr;
    }
    return GlobalLock(as_hglobal(block));
}

void kv_global_unlock(kv_global_block *block) {
    if (block != nullptr) {
        GlobalUnlock(as_hglobal(block));
    }
}

void kv_global_free(kv_global_block *block) {
    if (block != nullptr) {
        GlobalFree(as_hglobal(block));
    }
}

intptr_t kv_dialog_box_indirect_param(const void *dialog_template, size_t /*template_size*/,
                                      kv_window *owner, kv_dialog_proc proc, intptr_t init_param) {
    if (dialog_template == nullptr || proc == nullptr) {
        return -1;
    }
    const kv_dialog_proc outer = current_proc;
    current_proc = proc;
    // The font that the dialog manager makes for a DS_SETFONT template is its own: it deletes
    // it when the dialog is destroyed.
    const INT_PTR result =
        DialogBoxIndirectParamA(nullptr, static_cast<LPCDLGTEMPLATEA>(dialog_template),
                                as_hwnd(owner), forward_to_proc, static_cast<LPARAM>(init_param));
    current_proc = outer;
    return static_cast<intptr_t>(result);
}

kv_window *kv_get_dialog_item(kv_window *dialog, int id) {
    return as_window(GetDlgItem(as_hwnd(dialog), id));
}

kv_window *kv_set_focus(kv_window *window) {
    return as_window(SetFocus(as_hwnd(window)));
}

int kv_get_window_text(kv_window *window, char *text, int max_count) {
    if (window == nullptr || text == nullptr || max_count <= 0) {
        return 0;
    }
    return GetWindowTextA(as_hwnd(window), text, max_count);
}

int kv_end_dialog(kv_window *dialog, intptr_t result) {
    return EndDialog(as_hwnd(dialog), static_cast<INT_PTR>(result)) ? 1 : 0;
}

int kv_message_box(const char *text, const char *caption, uint32_t type, uint32_t text_code_page) {
    // MessageBoxA would read both texts in the active code page, in which the program's own
    // bytes (the euro sign 0x80 among them) turn into other characters.
    wchar_t *wide_text = to_utf16(text_code_page, text != nullptr ? text : "");
    wchar_t *wide_caption = caption != nullptr ? to_utf16(KV_CP_WINDOWS_1252, caption) : nullptr;
    int chosen = 0;
    if (wide_text != nullptr && (caption == nullptr || wide_caption != nullptr)) {
        chosen = MessageBoxW(nullptr, wide_text, wide_caption, type);
    }
    free(wide_caption);
    free(wide_text);
    return chosen;
}
