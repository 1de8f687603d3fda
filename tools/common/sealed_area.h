// The vendor's side of a sealed area: the sealing key of a UTC date (the program's own key code,
// seal/sealing.h), opening a sealed area with OpenSSL (an implementation independent of the
// program's own cipher), where the record in an area ends, and the form of the Base64 texts and
// length values that carry an area. Shared by the registration service and the offline-file
// reader; nothing here prints, and nothing keeps state between calls.
#ifndef KV_TOOLS_SEALED_AREA_H
#define KV_TOOLS_SEALED_AREA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record_sizes.h"
#include "utc_dates.h"

// The 32-character sealing key of a UTC date, as the program makes it for a run started on
// that date. key receives the 32 characters and a NUL. False (key an empty text) for a date the
// program makes no key for (a year outside 1000..9999, a month or day out of range).
bool make_sealing_key_for(utc_date date, char key[KV_SEALING_KEY_CHARS + 1]);

// How a sealed record came out of its area.
enum class record_state {
    whole,       // every unit of the record is there, followed by the zero bytes of the sealing
    incomplete,  // the carried part ends inside the record: missing_units are not there
    bad_length,  // the length is odd, or larger than a record can be
    bad_content, // a zero unit inside the record, or non-zero bytes where sealing leaves zeros
};

// A record taken out of its sealed area. units holds the record's units (for an incomplete
// record: the ones that are there).
struct opened_record {
    record_state state;
    std::u16string units;
    size_t missing_units;
};

// Opens the record of claimed_bytes bytes (the form's length value) sealed into an area of
// area_bytes bytes (a multiple of 16) of which the first carried_bytes (a multiple of 16, at
// most area_bytes) are at sealed, under the 32-byte key. Sealing writes ceil(B/16) + 1 blocks
// from the area's start, as many as fit wholly, and leaves the rest of the area zero; each
// block is AES-256 of its own 16 bytes. The checks: the record has no zero unit, the
// plaintext behind it up to the last sealed block is zero, and the carried bytes behind the
// sealed blocks are zero. The first failing check decides the state. Returns false only when
// OpenSSL fails (no memory).
bool open_sealed_record(const uint8_t *sealed, size_t carried_bytes, size_t area_bytes,
                        uint32_t claimed_bytes, const char *key, opened_record *out);

// Where the record sealed in an area ends, told by the area alone: the sealed part ends with a
// block of zeros behind the record. found is false when no carried block decrypts to zeros
// under key (the key is not the area's, the record goes on beyond the carried part, or that
// block is damaged). Else the record is min_bytes to max_bytes long: both the same when the
// block before tells where the record ends, both 0 for an empty record. Returns false only
// when OpenSSL fails.
struct sealed_extent {
    bool found;
    uint32_t min_bytes;
    uint32_t max_bytes;
};
bool find_sealed_extent(const uint8_t *sealed, size_t carried_bytes, const char *key,
                        sealed_extent *out);

// Whether key opens the request area: its first block decrypts to the first eight units of
// the record prefix (record_layout.h), or, for an empty record (claimed_bytes 0), to 16 zero
// bytes. sealed holds at least 16 bytes.
bool key_opens_request(const uint8_t *sealed, uint32_t claimed_bytes, const char *key);

// Whether digits is a length value: 1 to length_value_max_digits (4) decimal digits, no sign, no
// leading zero (the single "0" allowed). *value receives it.
bool parse_length_value(std::string_view digits, uint32_t *value);
constexpr size_t length_value_max_digits = 4;

// Whether text is the canonical URL-safe Base64 of exactly n_bytes bytes: the right number of
// characters of the alphabet, "=" padding only at the end, and zero bits where the last
// character carries none.
bool is_canonical_base64url(std::string_view text, size_t n_bytes);

// Decodes text with the program's Base64 decoder into out, which holds out_size bytes. True when
// text decodes to exactly out_size bytes; false, out unspecified, when it decodes to another
// number of bytes, is not Base64 at all, or the heap fails. Callers check the form of the text
// first (is_canonical_base64url, or the offline file's alphabet-only lines).
bool decode_base64_area(std::string_view text, uint8_t *out, size_t out_size);

#endif
