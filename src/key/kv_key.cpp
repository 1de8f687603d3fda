/*
 * Decides whether a key text is good on this machine today. kv_key_check runs its tests in the
 * order of the status values: the arguments, read_key_text for the armour, decode_key_payload, the
 * Ed25519 signature over the payload, then product, edition, expiry and machine_matches. finish
 * stamps the status into the result and blanks it for the statuses up to KV_KEY_BAD_SIGNATURE, so
 * the fields of an unverified key never reach the caller. The static assertions tie the header's
 * identifier count and bits to the request record's field layout.
 */
#include "key/kv_key.h"

#include <openssl/evp.h>

#include <cstring>
#include <string_view>

#include "enrol/vendor_constants.h"
#include "identity/machine_identifiers.h"
#include "identity/record_layout.h"
#include "key/key_format.h"
#include "record_sizes.h"

static_assert(sizeof(kv_key_result::digest) == key_digest_bytes, "the result holds the digest");
static_assert(machine_identifier_count == KV_KEY_IDENTIFIER_COUNT,
              "a key holds each identifying field of the request record");
static_assert(KV_KEY_FIELD_PRODUCT_UUID == 1u << 1 && KV_KEY_FIELD_BOARD_SERIAL == 1u << 2 &&
                  KV_KEY_FIELD_FIRMWARE_SERIAL == 1u << 3,
              "an identifier's bit is 1 << (1 + its place)");
static_assert(record_fields[machine_identifier_places[0]].name == "system_product_uuid" &&
                  record_fields[machine_identifier_places[1]].name == "board_serial_number" &&
                  record_fields[machine_identifier_places[2]].name == "firmware_serial_number",
              "the key's identifier fields 1, 2, 3 are these, in record order");

namespace {

// Imports the 32 raw bytes as an Ed25519 public key and verifies the 64-byte signature over the
// payload in one call. The context is made only once the key exists, and OpenSSL's free functions
// accept null, so the same two frees serve every path.
bool verify_signature(const uint8_t *payload, size_t length, const uint8_t *signature,
                      const uint8_t *verifying_key) {
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, verifying_key,
                                                KV_KEY_VERIFYING_KEY_BYTES);
    EVP_MD_CTX *context = key == nullptr ? nullptr : EVP_MD_CTX_new();
    // Ed25519 takes no separate digest: the message goes to EVP_DigestVerify whole.
    const bool good =
        context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, signature, key_signature_bytes, payload, length) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return good;
}

// Copies at most room - 1 bytes and always terminates. Each result array is one byte longer than
// its item's maximum, so decoded values are not cut. The zero-length guard skips memcpy for an
// identifier that is not held, whose data is null.
void copy_text(key_bytes from, char *to, size_t room) {
    const size_t n = from.length < room - 1 ? from.length : room - 1;
    if (n > 0) {
        memcpy(to, from.data, n);
    }
    to[n] = '\0';
}

// Compares bytes exactly, with no case folding; a differing length fails before memcmp runs.
bool equals(key_bytes bytes, std::string_view text) {
    return bytes.length == text.size() && memcmp(bytes.data, text.data(), text.size()) == 0;
}

// Only lowercase hex digits count, so an uppercase digest field yields -1 and never matches.
int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    return c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
}

// The record's digest field (64 lowercase hex digits, as the program writes it) as bytes.
bool digest_of(std::u16string_view field, uint8_t *out) {
    // Turns each pair of units into one byte, high nibble first, so "a5" gives 0xA5. Any other
    // length or character fails, and the caller then counts the digest as differing.
    if (field.size() != 2 * key_digest_bytes) {
        return false;
    }
    for (size_t i = 0; i < key_digest_bytes; ++i) {
        const int high = hex_value(field[2 * i]);
        const int low = hex_value(field[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return true;
}

// The UTF-8 form of a record field into out (capacity bytes); false for an unpaired surrogate
// (such a value matches nothing) or a value too long for out.
bool utf8_of(std::u16string_view units, char *out, size_t capacity, size_t *length) {
    size_t at = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        // A high surrogate followed by a low one combines into one code point: 0xD83D, 0xDE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        // Takes 1 to 4 bytes by code point range, and the room check comes before any write, so
        // out is never overrun.
        const size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (capacity - at < n) {
            return false;
        }
        if (n == 1) {
            out[at++] = static_cast<char>(c);
            continue;
        }
        // The lead byte marks the sequence length, then continuation bytes carry six bits each,
        // highest first: U+00E9 becomes 0xC3, 0xA9.
        const uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        out[at++] = static_cast<char>(lead[n] | (c >> (6 * (n - 1))));
        for (size_t k = n - 1; k > 0; --k) {
            out[at++] = static_cast<char>(0x80 | ((c >> (6 * (k - 1))) & 0x3F));
        }
    }
    *length = at;
    return true;
}

// Compares the key's machine binding with the record and sets the result's field bits.
bool machine_matches(const key_payload &key, const uint16_t *record, size_t units,
                     kv_key_result *result) {
    // The record is copied up to its first NUL. kv_key_check caps units at
    // KV_REQUEST_BUFFER_UNITS, so the copy fits this buffer.
    char16_t text[KV_REQUEST_BUFFER_UNITS];
    size_t n = 0;
    while (n < units && record[n] != 0) {
        text[n] = static_cast<char16_t>(record[n]);
        ++n;
    }
    std::u16string_view fields[request_field_count];
    const bool split =
        split_record_fields(std::u16string_view(text, n), identity_record::request, fields);

    size_t usable = 0;
    size_t agreeing = 0;
    // The digest is always bound. The agreeing and differing bits are ORed into a result that
    // kv_key_check has just zeroed, so this function must run only after that reset.
    result->bound_fields = KV_KEY_FIELD_DIGEST;
    uint8_t digest[key_digest_bytes];
    // fields[1] is compared as the record's digest. An unsplit record, a malformed digest field or
    // a different digest all mark the digest as differing.
    if (split && digest_of(fields[1], digest) &&
        memcmp(digest, key.digest, key_digest_bytes) == 0) {
        result->agreeing_fields |= KV_KEY_FIELD_DIGEST;
    } else {
        result->differing_fields |= KV_KEY_FIELD_DIGEST;
    }
    for (size_t i = 0; i < KV_KEY_IDENTIFIER_COUNT; ++i) {
        const key_bytes held = key.identifiers[i];
        const std::string_view value(reinterpret_cast<const char *>(held.data), held.length);
        // An identifier the key does not hold, or one that is_placeholder_identifier flags,
        // neither binds nor counts as usable.
        if (held.length == 0 || is_placeholder_identifier(value)) {
            continue;
        }
        ++usable;
        const uint32_t bit = 1u << (1 + i);
        result->bound_fields |= bit;
        // The buffer allows 4 bytes for each of max_field_value_units units. utf8_of refuses any
        // value that would not fit, and such a value, like one with an unpaired surrogate, counts
        // as differing.
        char mine[4 * max_field_value_units];
        size_t mine_length = 0;
        if (split &&
            utf8_of(fields[machine_identifier_places[i]], mine, sizeof mine, &mine_length) &&
            std::string_view(mine, mine_length) == value) {
            result->agreeing_fields |= bit;
            ++agreeing;
        } else {
            result->differing_fields |= bit;
        }
    }
    // Suppose a key holds three identifiers, one of them a placeholder, so usable is 2. If the
    // digest differs but both other identifiers agree, the key still matches; with usable 1, only
    // the digest can match.
    result->digest_only = usable < 2 ? 1 : 0;
    return (result->agreeing_fields & KV_KEY_FIELD_DIGEST) != 0 || (usable >= 2 && agreeing >= 2);
}

int finish(kv_key_result *result, int status) {
    // Statuses 1 to 4 blank the result. KV_KEY_VALID and the later statuses keep the key's fields
    // that kv_key_check filled before this call.
    if (status != KV_KEY_VALID && status <= KV_KEY_BAD_SIGNATURE) {
        *result = {};
    }
    result->status = status;
    return status;
}

} // namespace

int kv_key_check(const char *key_text, size_t key_text_length, const uint16_t *request_record,
                 size_t request_record_units, const uint8_t *verifying_key,
                 struct kv_key_date today, struct kv_key_result *result) {
    // With no result there is nowhere to write, so the status is only returned.
    if (result == nullptr) {
        return KV_KEY_BAD_ARGUMENT;
    }
    if (key_text == nullptr || key_text_length == 0 || key_text_length > KV_KEY_MAX_TEXT_BYTES ||
        request_record == nullptr || request_record_units == 0 ||
        request_record_units > KV_REQUEST_BUFFER_UNITS || verifying_key == nullptr ||
        !key_date_is_valid(today)) {
        return finish(result, KV_KEY_BAD_ARGUMENT);
    }
    // Sized for the longest blob; read_key_text reports anything longer as damaged.
    uint8_t blob[key_max_blob_bytes];
    size_t blob_length = 0;
    const int read = read_key_text(key_text, key_text_length, blob, sizeof blob, &blob_length);
    if (read != KV_KEY_VALID) {
        return finish(result, read);
    }
    // read_key_text ensures that blob_length exceeds the signature length, so this subtraction
    // cannot wrap; the signature is the last 64 bytes.
    const size_t payload_length = blob_length - key_signature_bytes;
    key_payload key;
    // The payload is decoded before the signature is checked, so malformed bytes report damaged
    // rather than bad signature.
    if (!decode_key_payload(blob, payload_length, &key)) {
        return finish(result, KV_KEY_DAMAGED);
    }
    if (!verify_signature(blob, payload_length, blob + payload_length, verifying_key)) {
        return finish(result, KV_KEY_BAD_SIGNATURE);
    }

    *result = {};
    // The result is zeroed again before it is filled, because machine_matches ORs bits into it.
    // From here on the key's fields stay visible even when the product, edition, date or machine
    // test fails.
    result->kind = key.kind;
    memcpy(result->key_id, key.key_id, KV_KEY_ID_BYTES);
    memcpy(result->digest, key.digest, key_digest_bytes);
    result->issued = key.issued;
    result->last_day = key.last_day;
    result->feature_count = static_cast<uint32_t>(key.feature_count);
    for (size_t i = 0; i < key.feature_count; ++i) {
        copy_text(key.features[i], result->features[i], sizeof result->features[i]);
    }
    copy_text(key.product, result->product, sizeof result->product);
    copy_text(key.edition, result->edition, sizeof result->edition);
    copy_text(key.address, result->address, sizeof result->address);
    for (size_t i = 0; i < KV_KEY_IDENTIFIER_COUNT; ++i) {
        copy_text(key.identifiers[i], result->key_identifiers[i],
                  sizeof result->key_identifiers[i]);
    }

    if (!equals(key.product, kv_product_name)) {
        return finish(result, KV_KEY_OTHER_PRODUCT);
    }
    if (!equals(key.edition, kv_edition_name)) {
        return finish(result, KV_KEY_OTHER_EDITION);
    }
    // The key expires only when today is after last_day, so it is still good on its last day.
    // Product keys skip this test, since their last day is all zero.
    if (key.kind == KV_KEY_KIND_EVALUATION && compare_key_dates(today, key.last_day) > 0) {
        return finish(result, KV_KEY_EXPIRED);
    }
    // Runs last, so the field bits are set only when the outcome is KV_KEY_VALID or
    // KV_KEY_OTHER_MACHINE.
    const bool here = machine_matches(key, request_record, request_record_units, result);
    return finish(result, here ? KV_KEY_VALID : KV_KEY_OTHER_MACHINE);
}

// Returns string literals, so callers free nothing; any value outside the enum gives "unknown".
const char *kv_key_status_name(int status) {
    switch (status) {
    case KV_KEY_VALID:
        return "valid";
    case KV_KEY_BAD_ARGUMENT:
        return "bad argument";
    case KV_KEY_NOT_A_KEY:
        return "not a key";
    case KV_KEY_DAMAGED:
        return "damaged";
    case KV_KEY_BAD_SIGNATURE:
        return "bad signature";
    case KV_KEY_OTHER_PRODUCT:
        return "another product";
    case KV_KEY_OTHER_EDITION:
        return "another edition";
    case KV_KEY_EXPIRED:
        return "expired";
    case KV_KEY_OTHER_MACHINE:
        return "another machine";
    default:
        return "unknown";
    }
}
