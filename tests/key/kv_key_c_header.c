// kv_key.h compiles as C: the product's next stage may be written in C.
#include "key/kv_key.h"

int kv_key_c_header_status(void) {
    struct kv_key_result result;
    static const uint8_t key[KV_KEY_VERIFYING_KEY_BYTES] = {0};
    static const uint16_t record[1] = {0};
    struct kv_key_date today = {2026, 12, 17};
    return kv_key_check("x", 1, record, 1, key, today, &result);
}
