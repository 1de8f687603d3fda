// The machine-bound key: its signed binary payload and its text form. The one definition of
// both, for the checker (kv_key.cpp) and the vendor's issuer (tools/keys/), which sign and read
// the same bytes through these functions.
//
// Payload, format version 1. Integers are unsigned, big-endian; "len" is one byte.
//   offset  size  field
//   0       3     magic "KVK"
//   3       1     format version, 1
//   4       2     payload length N in bytes, from offset 0 (the signature not counted)
//   6       1     kind: 1 product key, 2 evaluation key
//   7       16    key id (random)
//   23      4     issue date, UTC: year (2 bytes), month, day
//   27      4     last valid day, as the issue date: evaluation keys; all zero for product keys
//   31      32    hardware digest (SHA-256, the record's 64 hex digits as bytes)
//   63            product name: len (1..32), bytes
//                 edition name: len (1..32), bytes
//                 customer's address: len (1..254), UTF-8
//                 features: count (0..16), then each: len (1..32), name ([A-Za-z0-9._-])
//                 identifiers: count (0..3), then each: field (1 product UUID, 2 board serial
//                 number, 3 firmware serial number; rising), len (1..255), the value (UTF-8)
//   N       64    Ed25519 signature (RFC 8032) of bytes 0..N-1
// Nothing may follow the last identifier; a key with fewer than two identifiers binds by the
// digest alone. A new layout takes a new version number; version 1 readers refuse it.
//
// Text form: the payload and signature in Base64url (RFC 4648 section 5, no padding), between
//   -----BEGIN PRODUCT KEY-----       (or EVALUATION KEY, as the payload's kind)
//   Key: <key id, 32 hex digits>      (notes for people: "Name: text" lines, not signed)
//   Machine: <how the key binds>
//   <Base64url, lines of at most 64 characters>
//   -----END PRODUCT KEY-----
// Readers skip anything before the first line and after the last, blanks and CR around each
// line, and the note lines. A key with two features and two identifiers has a payload of 174
// bytes and a text of 474.
#ifndef KV_KEY_KEY_FORMAT_H
#define KV_KEY_KEY_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "key/kv_key.h"

inline constexpr uint8_t key_magic[3] = {'K', 'V', 'K'};
inline constexpr uint8_t key_format_version = 1;
inline constexpr size_t key_digest_bytes = 32;
inline constexpr size_t key_signature_bytes = 64;
inline constexpr size_t key_fixed_bytes = 63; // up to the product name
inline constexpr size_t key_line_chars = 64;

// The longest payload: the fixed part and every length-prefixed item at its longest.
inline constexpr size_t key_max_payload_bytes =
    key_fixed_bytes + 2 * (1 + KV_KEY_MAX_NAME_BYTES) + 1 + KV_KEY_MAX_ADDRESS_BYTES + 1 +
    KV_KEY_MAX_FEATURES * (1 + KV_KEY_MAX_NAME_BYTES) + 1 +
    KV_KEY_IDENTIFIER_COUNT * (2 + KV_KEY_MAX_IDENTIFIER_BYTES);
inline constexpr size_t key_max_blob_bytes = key_max_payload_bytes + key_signature_bytes;
static_assert(key_max_payload_bytes <= 0xFFFF, "the payload length fits its two bytes");

// The longest text format_key_text writes, terminator included: the Base64 lines, their line
// feeds, the first and last lines and the two notes.
inline constexpr size_t key_max_body_chars = (key_max_blob_bytes * 4 + 2) / 3;
inline constexpr size_t key_max_text_bytes =
    key_max_body_chars + key_max_body_chars / key_line_chars + 1 + 256;
static_assert(key_max_text_bytes <= KV_KEY_MAX_TEXT_BYTES, "the checker takes every key text");

// A view of bytes inside a payload.
struct key_bytes {
    const uint8_t *data;
    size_t length;
};

// A payload's fields. The views point into the decoded bytes (decode_key_payload) or into the
// caller's data (encode_key_payload). An identifier of length 0 is not held.
struct key_payload {
    uint8_t kind; // enum kv_key_kind
    uint8_t key_id[KV_KEY_ID_BYTES];
    kv_key_date issued;
    kv_key_date last_day; // all zero for a product key
    uint8_t digest[key_digest_bytes];
    key_bytes product;
    key_bytes edition;
    key_bytes address;
    size_t feature_count;
    key_bytes features[KV_KEY_MAX_FEATURES];
    key_bytes identifiers[KV_KEY_IDENTIFIER_COUNT];
};

// Whether date is a calendar date of 1970 to 9999.
bool key_date_is_valid(kv_key_date date);
// Negative, zero or positive as a is before, on or after b.
int compare_key_dates(kv_key_date a, kv_key_date b);
// Whether name is a feature name: 1..KV_KEY_MAX_NAME_BYTES of [A-Za-z0-9._-].
bool key_feature_name_is_valid(key_bytes name);

// Writes the payload of fields into out (capacity bytes) and its length into *length. False,
// nothing promised of out, when a field breaks the rules above (a length out of range, a bad
// date or kind, a product key with a last day, an evaluation key without one, a feature name
// with another character) or capacity is too small; key_max_payload_bytes always suffices.
bool encode_key_payload(const key_payload *fields, uint8_t *out, size_t capacity, size_t *length);

// Reads a payload of length bytes into *fields (views into payload). False for anything that
// encode_key_payload would not write, trailing bytes included.
bool decode_key_payload(const uint8_t *payload, size_t length, key_payload *fields);

// Writes the text form of blob (a payload and its signature, length bytes) into out (capacity
// bytes, NUL-terminated) and its length, terminator not counted, into *text_length. False when
// blob is not a payload with a signature or capacity is too small (key_max_text_bytes
// suffices).
bool format_key_text(const uint8_t *blob, size_t length, char *out, size_t capacity,
                     size_t *text_length);

// Finds the key in text (length bytes, up to a NUL) and decodes its Base64 into blob
// (capacity bytes; key_max_blob_bytes suffices). KV_KEY_NOT_A_KEY without a first line,
// KV_KEY_DAMAGED when the rest is not a key's text (no last line, another character, a length
// that no bytes have, a first line of the other kind than the payload's, a blob shorter than a
// signature or longer than capacity); else KV_KEY_VALID with *blob_length set.
int read_key_text(const char *text, size_t length, uint8_t *blob, size_t capacity,
                  size_t *blob_length);

#endif
