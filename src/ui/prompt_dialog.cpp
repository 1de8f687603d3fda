#include "ui/prompt_dialog.h"

#include <array>

namespace {

constexpr uint32_t dialog_style = KV_WS_POPUP | KV_WS_VISIBLE | KV_WS_CAPTION | KV_WS_SYSMENU |
                                  KV_DS_CENTER | KV_DS_MODALFRAME | KV_DS_SETFONT | KV_DS_3DLOOK;
static_assert(dialog_style == 0x90C808C4);

struct item_layout {
    uint32_t style;
    int16_t x, y, cx, cy;
    uint16_t id;
    uint16_t class_atom;
    const char *text; // null: the prompt argument
};

// The edit box sits inside the lower part of the prompt's rectangle, left of the buttons; the
// order of the items is the order of the Tab key.
// (The zero-valued styles KV_BS_PUSHBUTTON, KV_SS_LEFT and KV_ES_LEFT are named for the reader.)
constexpr std::array<item_layout, 4> items = {{
    {KV_WS_CHILD | KV_WS_VISIBLE | KV_WS_TABSTOP | KV_BS_DEFPUSHBUTTON, 264, 7, 48, 15, 1,
     KV_CLASS_BUTTON, "OK"},
    // cppcheck-suppress badBitmaskCheck
    {KV_WS_CHILD | KV_WS_VISIBLE | KV_WS_TABSTOP | KV_BS_PUSHBUTTON, 264, 26, 48, 15, 2,
     KV_CLASS_BUTTON, "Cancel"},
    // cppcheck-suppress badBitmaskCheck
    {KV_WS_CHILD | KV_WS_VISIBLE | KV_SS_LEFT, 10, 3, 250, 40, PROMPT_TEXT_ID, KV_CLASS_STATIC,
     nullptr},
    // cppcheck-suppress badBitmaskCheck
    {KV_WS_CHILD | KV_WS_VISIBLE | KV_WS_BORDER | KV_WS_TABSTOP | KV_ES_LEFT, 10, 30, 249, 13,
     PROMPT_EDIT_ID, KV_CLASS_EDIT, ""},
}};
static_assert(items[0].style == 0x50010001 && items[1].style == 0x50010000 &&
              items[2].style == 0x50000000 && items[3].style == 0x50810000);

// Writes the template into the block, checking the room before every field so that no write
// lands outside it; once a field does not fit, every later write is refused too.
struct template_writer {
    uint8_t *block;
    size_t size;
    size_t at;
    bool ok;
};

bool has_room(template_writer &w, size_t n) {
    if (!w.ok || w.size - w.at < n) {
        w.ok = false;
    }
    return w.ok;
}

// Little-endian, as DLGTEMPLATE is on every Windows target.
void put16(template_writer &w, uint16_t v) {
    if (has_room(w, 2)) {
        w.block[w.at] = static_cast<uint8_t>(v & 0xFF);
        w.block[w.at + 1] = static_cast<uint8_t>(v >> 8);
        w.at += 2;
    }
}

void put32(template_writer &w, uint32_t v) {
    put16(w, static_cast<uint16_t>(v & 0xFFFF));
    put16(w, static_cast<uint16_t>(v >> 16));
}

// The text converted from Windows-1252, terminator included: one pass to count the units, one
// to convert them in place. The texts are the program's own, Windows-1252 whatever the
// system's code page.
void put_text(template_writer &w, const char *text) {
    const int units = kv_text_to_utf16(KV_CP_WINDOWS_1252, text, nullptr, 0);
    if (units <= 0) {
        w.ok = false;
        return;
    }
    const size_t bytes = static_cast<size_t>(units) * sizeof(char16_t);
    if (!has_room(w, bytes)) {
        return;
    }
    // w.at is even and the block is at least 4-aligned, so the units are aligned.
    auto *out = reinterpret_cast<char16_t *>(w.block + w.at);
    if (kv_text_to_utf16(KV_CP_WINDOWS_1252, text, out, units) != units) {
        w.ok = false;
        return;
    }
    w.at += bytes;
}

// Items start on a 4-byte boundary of memory; the padding bytes are already zero.
void align4(template_writer &w) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(w.block);
    const uintptr_t aligned = (base + w.at + 3) & ~static_cast<uintptr_t>(3);
    const size_t pad = static_cast<size_t>(aligned - (base + w.at));
    if (has_room(w, pad)) {
        w.at += pad;
    }
}

bool write_template(uint8_t *block, size_t size, const char *prompt, const char *title) {
    template_writer w{block, size, 0, true};
    put32(w, dialog_style);
    put32(w, 0); // extended style
    put16(w, static_cast<uint16_t>(items.size()));
    put16(w, 0); // x, y: KV_DS_CENTER places the dialog
    put16(w, 0);
    put16(w, 319);
    put16(w, 47);
    put16(w, 0); // no menu
    put16(w, 0); // the default dialog class
    put_text(w, title);
    put16(w, 8); // DS_SETFONT: point size and face
    put_text(w, "MS Sans Serif");
    for (const item_layout &item : items) {
        align4(w);
        put32(w, item.style);
        put32(w, 0); // extended style
        put16(w, static_cast<uint16_t>(item.x));
        put16(w, static_cast<uint16_t>(item.y));
        put16(w, static_cast<uint16_t>(item.cx));
        put16(w, static_cast<uint16_t>(item.cy));
        put16(w, item.id);
        put16(w, 0xFFFF);
        put16(w, item.class_atom);
        put_text(w, item.text != nullptr ? item.text : prompt);
        put16(w, 0); // no creation data
    }
    return w.ok;
}

// Set when a dialog starts and never reset; one prompt dialog at a time.
struct prompt_dialog_state {
    char *answer;
    int32_t max_length;
    kv_gdi_object *font;
};
prompt_dialog_state state;

} // namespace

int32_t prompt_for_text(kv_window *owner, const char *prompt, const char *title, char *answer,
                        int32_t max_length) {
    kv_global_block *handle = kv_global_alloc_zeroed(PROMPT_TEMPLATE_SIZE);
    if (handle == nullptr) {
        return KV_PROMPT_FAILED;
    }
    auto *block = static_cast<uint8_t *>(kv_global_lock(handle));
    if (block == nullptr) {
        kv_global_free(handle);
        return KV_PROMPT_FAILED;
    }
    const bool written = write_template(block, PROMPT_TEMPLATE_SIZE, prompt, title);
    kv_global_unlock(handle);
    intptr_t result = KV_PROMPT_FAILED;
    if (written) {
        prompt_dialog_params params{answer, max_length};
        // The block is fixed, so its address outlives the lock.
        result =
            kv_dialog_box_indirect_param(block, PROMPT_TEMPLATE_SIZE, owner, prompt_dialog_proc,
                                         reinterpret_cast<intptr_t>(&params));
    }
    kv_global_free(handle);
    return result > 0 ? static_cast<int32_t>(result) : KV_PROMPT_FAILED;
}

intptr_t prompt_dialog_proc(kv_window *dialog, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
    switch (message) {
    case KV_WM_SETFONT:
        // The font was made by the dialog layer from the template, and the layer releases it
        // when the dialog is destroyed (on Windows and on Linux); deleting it here as well
        // would release it twice, so it is only kept.
        state.font = reinterpret_cast<kv_gdi_object *>(wparam);
        break;
    case KV_WM_INITDIALOG: {
        const auto *params = reinterpret_cast<const prompt_dialog_params *>(lparam);
        if (params != nullptr) {
            state.answer = params->answer;
            state.max_length = static_cast<int32_t>(static_cast<uint64_t>(params->max_length));
        }
        // Returning 0 keeps this focus instead of the first tab stop.
        kv_set_focus(kv_get_dialog_item(dialog, PROMPT_EDIT_ID));
        break;
    }
    case KV_WM_COMMAND:
        if ((wparam & 0xFFFF) == static_cast<uintptr_t>(KV_IDOK)) {
            kv_get_window_text(kv_get_dialog_item(dialog, PROMPT_EDIT_ID), state.answer,
                               state.max_length);
            kv_end_dialog(dialog, KV_PROMPT_CONFIRMED);
        } else if ((wparam & 0xFFFF) == static_cast<uintptr_t>(KV_IDCANCEL)) {
            kv_end_dialog(dialog, KV_PROMPT_CANCELLED);
        }
        break;
    case KV_WM_CLOSE:
        kv_end_dialog(dialog, KV_PROMPT_CANCELLED);
        break;
    default:
        break;
    }
    return 0;
}
