// libFuzzer target for the key's readers: the input as a key text through the whole check,
// and as a payload. A payload that reads must write back to the same bytes (one encoding per
// key), and every text must end in a verdict, never a crash or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "key/key_format.h"
#include "key/kv_key.h"

namespace {

// A request record of the layout; its digest is what a payload of 0x61 bytes would match.
const char16_t record[] =
    u"KESTRAVONIX/C#6161616161616161616161616161616161616161616161616161616161616161#"
    u"KESTRA/VONIX#x64-based PC#Box&UUID-1#CPU&ID#8#Maker&BOARD-1#Maker&FW-1#";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint16_t units[sizeof record / sizeof record[0]];
    for (size_t i = 0; i < sizeof units / sizeof units[0]; ++i) {
        units[i] = record[i];
    }
    static const uint8_t verifying_key[KV_KEY_VERIFYING_KEY_BYTES] = {
        0x79, 0xb5, 0x56, 0x2e, 0x8f, 0xe6, 0x54, 0xf9, 0x40, 0x78, 0xb1,
        0x12, 0xe8, 0xa9, 0x8b, 0xa7, 0x90, 0x1f, 0x85, 0x3a, 0xe6, 0x95,
        0xbe, 0xd7, 0xe0, 0xe3, 0x91, 0x0b, 0xad, 0x04, 0x96, 0x64};
    kv_key_result result;
    const int status =
        kv_key_check(reinterpret_cast<const char *>(data), size, units,
                     sizeof units / sizeof units[0], verifying_key, {2026, 12, 17}, &result);
    if (status < KV_KEY_VALID || status > KV_KEY_OTHER_MACHINE) {
        abort();
    }

    key_payload fields;
    if (decode_key_payload(data, size, &fields)) {
        uint8_t again[key_max_payload_bytes];
        size_t n = 0;
        if (!encode_key_payload(&fields, again, sizeof again, &n) || n != size ||
            memcmp(again, data, size) != 0) {
            abort();
        }
    }
    return 0;
}
