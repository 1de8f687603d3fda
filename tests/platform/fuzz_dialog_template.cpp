// The dialog stand-in's template reader and its UTF-8 conversion on arbitrary bytes: no read
// outside the template, whatever its counts and texts say. The procedure ends each dialog as it
// starts and checks what the reader made of the controls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/posix/dialogs_codepage.h"

namespace {

intptr_t end_at_once(kv_window *dialog, uint32_t message, uintptr_t, intptr_t) {
    if (message == KV_WM_INITDIALOG) {
        char text[64];
        kv_get_window_text(dialog, text, sizeof text);
        for (int id = 0; id < 4; ++id) {
            kv_window *item = kv_get_dialog_item(dialog, id);
            kv_get_window_text(item, text, sizeof text);
            if (strlen(text) >= sizeof text) {
                abort();
            }
        }
        kv_end_dialog(dialog, 7);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy in a heap block of its own, so that a read past it is caught.
    const std::vector<uint8_t> exact(data, data + size);
    const intptr_t result =
        kv_dialog_box_indirect_param(exact.data(), exact.size(), nullptr, end_at_once, 0);
    if (result != -1 && result != 7) {
        abort();
    }
    const std::string typed(reinterpret_cast<const char *>(data), size);
    const std::string ansi = kv_utf8_to_cp1252(typed);
    if (ansi.size() > typed.size()) {
        abort();
    }
    return 0;
}
