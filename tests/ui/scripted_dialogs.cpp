#include "scripted_dialogs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

dialog_script script;

void reset_script() {
    script = dialog_script{};
}

// The windows of the scripted dialog; a control is known by its id.
struct kv_window {
    int id;
};

namespace {

kv_window dialog_window{0};
kv_window controls[] = {{1}, {2}, {200}, {201}};
kv_gdi_object *const dialog_font = reinterpret_cast<kv_gdi_object *>(uintptr_t{0xF0});

struct block_header {
    size_t size;
};

bool dialog_open = false;

void send(kv_dialog_proc proc, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (proc(&dialog_window, message, wparam, lparam) != 0) {
        script.nonzero_return = true;
    }
}

} // namespace

kv_global_block *kv_global_alloc_zeroed(size_t size) {
    if (script.fail_alloc) {
        return nullptr;
    }
    // The header keeps the size; the block proper is 16-aligned, as GlobalAlloc's is.
    auto *raw = static_cast<uint8_t *>(malloc(16 + size + guard_size));
    if (raw == nullptr) {
        return nullptr;
    }
    reinterpret_cast<block_header *>(raw)->size = size;
    memset(raw + 16, 0, size);
    memset(raw + 16 + size, guard_byte, guard_size);
    ++script.allocs;
    return reinterpret_cast<kv_global_block *>(raw + 16);
}

void *kv_global_lock(kv_global_block *block) {
    ++script.locked;
    return block;
}

void kv_global_unlock(kv_global_block *) {
    --script.locked;
}

void kv_global_free(kv_global_block *block) {
    if (block == nullptr) {
        return;
    }
    uint8_t *raw = reinterpret_cast<uint8_t *>(block) - 16;
    const size_t size = reinterpret_cast<block_header *>(raw)->size;
    for (size_t i = 0; i < guard_size; ++i) {
        if (raw[16 + size + i] != guard_byte) {
            script.guard_intact = false;
        }
    }
    ++script.frees;
    free(raw);
}

intptr_t kv_dialog_box_indirect_param(const void *dialog_template, size_t template_size,
                                      kv_window *, kv_dialog_proc proc, intptr_t init_param) {
    ++script.shows;
    script.locked_at_show = script.locked != 0;
    script.shown_address = dialog_template;
    script.shown_size = template_size;
    const auto *bytes = static_cast<const uint8_t *>(dialog_template);
    script.shown_template.assign(bytes, bytes + template_size);
    if (script.fail_show) {
        return script.show_failure;
    }
    dialog_open = true;
    script.ended.clear();
    send(proc, KV_WM_SETFONT, reinterpret_cast<uintptr_t>(dialog_font), 0);
    send(proc, KV_WM_INITDIALOG, reinterpret_cast<uintptr_t>(&controls[0]), init_param);
    for (const scripted_message &m : script.messages) {
        if (!script.ended.empty()) {
            break;
        }
        if (m.edit_text != nullptr) {
            script.edit_text = m.edit_text;
        }
        send(proc, m.message, m.wparam, 0);
    }
    dialog_open = false;
    // A dialog the script did not end stands for a platform that gave up.
    return script.ended.empty() ? -1 : script.ended.front();
}

kv_window *kv_get_dialog_item(kv_window *dialog, int id) {
    if (dialog != &dialog_window) {
        return nullptr;
    }
    for (kv_window &c : controls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

kv_window *kv_set_focus(kv_window *window) {
    ++script.set_focus_calls;
    script.focus_id = window != nullptr ? window->id : -1;
    return nullptr;
}

int kv_get_window_text(kv_window *window, char *text, int max_count) {
    if (window == nullptr || window->id != 200) {
        return 0;
    }
    script.text_counts.push_back(max_count);
    if (text == nullptr || max_count <= 0) {
        return 0;
    }
    const size_t n = std::min(script.edit_text.size(), static_cast<size_t>(max_count) - 1);
    memcpy(text, script.edit_text.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

int kv_end_dialog(kv_window *dialog, intptr_t result) {
    if (dialog != &dialog_window || !dialog_open) {
        return 0;
    }
    script.ended.push_back(result);
    return 1;
}
