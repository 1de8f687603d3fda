// kv_key: checks a product key or an evaluation key on the machine it runs on, offline.
//
// A key names the product and edition, its features, the machine it was issued for and, for an
// evaluation key, its last valid day; the vendor signs it with Ed25519 (key_format.h gives the
// layout). kv_key_check answers whether the key is good here and today, and if not, why.
//
// What the check cannot do:
// - The date is the caller's, and on a customer's machine that is the user's clock: an
//   evaluation key's end holds only as long as the machine's date is right. A clock set back
//   keeps an evaluation key alive; nothing offline can tell.
// - The machine is what the request record says. A copied key works on any machine whose
//   record matches: an identical clone (a copied virtual machine, a restored disk image on the
//   same board) passes, and so does a machine whose firmware reports copied identifiers.
// - The key is a bearer secret: whoever holds its text and a matching machine can use it.
//   Nothing here limits how often or where else it is entered.
// - A signature proves only that the holder of the signing key issued it; a verifying key that
//   the caller takes from somewhere writable proves nothing.
//
// A C header (C11 and C++); C ABI, no exceptions. The call allocates nothing that the caller
// must release and keeps no state between calls: it may run on several threads at once.
// Windows and Linux builds use OpenSSL's Ed25519.
#ifndef KV_KEY_KV_KEY_H
#define KV_KEY_KV_KEY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The verifying key: the raw 32-byte Ed25519 public key (RFC 8032 section 5.1.5).
#define KV_KEY_VERIFYING_KEY_BYTES 32
// Longest key text taken, in bytes (the e-mail around the key included); longer is refused.
#define KV_KEY_MAX_TEXT_BYTES 16384
// The key id's bytes.
#define KV_KEY_ID_BYTES 16
// At most this many features, each a name of 1 to KV_KEY_MAX_NAME_BYTES bytes.
#define KV_KEY_MAX_FEATURES 16
#define KV_KEY_MAX_NAME_BYTES 32
// The customer's address, 1 to KV_KEY_MAX_ADDRESS_BYTES bytes of UTF-8.
#define KV_KEY_MAX_ADDRESS_BYTES 254
// An identifier's value, 1 to KV_KEY_MAX_IDENTIFIER_BYTES bytes of UTF-8.
#define KV_KEY_MAX_IDENTIFIER_BYTES 255
// The identifying fields of the request record a key may hold, in record order.
#define KV_KEY_IDENTIFIER_COUNT 3

// The verdicts, from the first test that fails, in this order.
enum kv_key_status {
    KV_KEY_VALID = 0,
    KV_KEY_BAD_ARGUMENT = 1,  // a null pointer, a length out of range, a date that is none
    KV_KEY_NOT_A_KEY = 2,     // no key's first line in the text
    KV_KEY_DAMAGED = 3,       // a first line, but the rest cannot be read as a key
    KV_KEY_BAD_SIGNATURE = 4, // readable, but not signed by the verifying key (or altered)
    KV_KEY_OTHER_PRODUCT = 5, // signed, for another product
    KV_KEY_OTHER_EDITION = 6, // signed, for this product's other edition
    KV_KEY_EXPIRED = 7,       // an evaluation key after its last day
    KV_KEY_OTHER_MACHINE = 8, // issued for another machine (differing_fields says where)
};

enum kv_key_kind {
    KV_KEY_KIND_PRODUCT = 1,
    KV_KEY_KIND_EVALUATION = 2,
};

// The machine's fields a key binds, as bits of bound_fields, agreeing_fields and
// differing_fields. The identifiers' bits are 1 << (1 + their place in key_identifiers).
#define KV_KEY_FIELD_DIGEST 0x1u
#define KV_KEY_FIELD_PRODUCT_UUID 0x2u
#define KV_KEY_FIELD_BOARD_SERIAL 0x4u
#define KV_KEY_FIELD_FIRMWARE_SERIAL 0x8u

// A UTC calendar date (proleptic Gregorian), year 1970 to 9999.
struct kv_key_date {
    uint16_t year;
    uint8_t month; // 1..12
    uint8_t day;   // 1..31, as the month has
};

// What a check found. Everything is zero but status for KV_KEY_BAD_ARGUMENT, KV_KEY_NOT_A_KEY,
// KV_KEY_DAMAGED and KV_KEY_BAD_SIGNATURE: nothing of a key that is not the vendor's is shown.
// From KV_KEY_OTHER_PRODUCT on, every field is the signed key's.
struct kv_key_result {
    int status; // enum kv_key_status
    int kind;   // enum kv_key_kind
    uint8_t key_id[KV_KEY_ID_BYTES];
    uint8_t digest[32];          // the hardware digest it was issued for (SHA-256)
    struct kv_key_date issued;   // the UTC date it was issued
    struct kv_key_date last_day; // evaluation: the last valid day; product key: all zero
    uint32_t feature_count;
    char features[KV_KEY_MAX_FEATURES][KV_KEY_MAX_NAME_BYTES + 1]; // NUL-terminated
    char product[KV_KEY_MAX_NAME_BYTES + 1];
    char edition[KV_KEY_MAX_NAME_BYTES + 1];
    char address[KV_KEY_MAX_ADDRESS_BYTES + 1];
    // The key's identifier values (NUL-terminated UTF-8; empty where the key holds none).
    char key_identifiers[KV_KEY_IDENTIFIER_COUNT][KV_KEY_MAX_IDENTIFIER_BYTES + 1];
    // Which fields the key binds (the digest always), which of them this machine's record
    // agrees on and which it does not. Set for KV_KEY_VALID and KV_KEY_OTHER_MACHINE only: a
    // valid key may still differ in a field (the digest after a memory upgrade).
    uint32_t bound_fields;
    uint32_t agreeing_fields;
    uint32_t differing_fields;
    // Non-zero when the key binds by the digest alone: its request held fewer than two usable
    // identifiers.
    int digest_only;
};

// Checks key_text (key_text_length bytes; a NUL byte ends it earlier; text before the key's
// first line and after its last is ignored, so a whole e-mail may be passed) against the
// request record of this machine as read_uid_from_wmi builds it (identity_records.h):
// request_record_units UTF-16 units, up to the first NUL among them, at most
// KV_REQUEST_BUFFER_UNITS (record_sizes.h). verifying_key is the vendor's 32-byte public key,
// today the caller's UTC date. Fills *result and returns result->status.
//
// The key must carry this program's product and edition names. An evaluation key is good up
// to and including its last day. The machine matches when the record's hardware digest is the
// key's, or when at least two of the identifiers the key holds equal the record's (byte for
// byte, placeholders never counting: machine_identifiers.h); a key holding fewer than two
// binds by the digest alone. A record that cannot be split into its fields matches nothing.
//
// KV_KEY_BAD_ARGUMENT: result null (then nothing is written and that is the return value),
// key_text, request_record or verifying_key null, key_text_length 0 or above
// KV_KEY_MAX_TEXT_BYTES, request_record_units 0 or above KV_REQUEST_BUFFER_UNITS, or today not
// a date of the range above.
int kv_key_check(const char *key_text, size_t key_text_length, const uint16_t *request_record,
                 size_t request_record_units, const uint8_t *verifying_key,
                 struct kv_key_date today, struct kv_key_result *result);

// A short English name of a status ("valid", "not a key", "damaged", "bad signature",
// "another product", "another edition", "expired", "another machine", "bad argument");
// "unknown" for any other value. A static text.
const char *kv_key_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif
