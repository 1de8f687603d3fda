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
    // The public key of the seed 00 01 02 ... 1f, so that keys made with it (kv-key-fixture)
    // seed the corpus with texts whose signature holds and reach the machine match.
    static const uint8_t verifying_key[KV_KEY_VERIFYING_KEY_BYTES] = {
        0x03, 0xa1, 0x07, 0xbf, 0xf3, 0xce, 0x10, 0xbe, 0x1d, 0x70, 0xdd,
        0x18, 0xe7, 0x4b, 0xc0, 0x99, 0x67, 0xe4, 0xd6, 0x30, 0x9b, 0xa5,
        0x0d, 0x5f, 0x1d, 0xdc, 0x86, 0x64, 0x12, 0x55, 0x31, 0xb8};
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
