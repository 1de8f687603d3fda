// The vendor's side of the sealed identity records: rebuilding the sealing key from a UTC date,
// opening a sealed area with OpenSSL (an implementation independent of the program's own
// cipher), and taking the two records apart field by field. Shared by ucid-open and
// kv-registration-service; nothing here prints, and nothing keeps state between calls.
#ifndef KV_TOOLS_SEALED_RECORDS_H
#define KV_TOOLS_SEALED_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "record_sizes.h"
#include "zk_str_builder.h"

// A calendar date (proleptic Gregorian, UTC).
struct utc_date {
    int year;  // 1970..9999
    int month; // 1..12
    int day;   // 1..days of the month
};

// Parses "YYYY-MM-DD" (dashes == true) or "YYYYMMDD" (dashes == false): exactly these digits,
// a real calendar date, year 1970..9999. False, *out untouched, for anything else.
bool parse_utc_date(std::string_view text, bool dashes, utc_date *out);
// The UTC date of a clock reading.
utc_date utc_date_of(time_t when);
// The day before (across month and year ends, leap years included).
utc_date previous_utc_date(utc_date date);
// "YYYY-MM-DD" into out[11].
void format_utc_date(utc_date date, char out[11]);

// The 32-character sealing key of a UTC date: the build's sealing-key strftime format applied
// to that date at 00:00:00. key receives the 32 characters and a NUL. False when the format
// does not yield exactly 32 printable ASCII characters (a build fault).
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
// the record prefix "KESTRAVONIX/C", or, for an empty record (claimed_bytes 0), to 16 zero
// bytes. sealed holds at least 16 bytes.
bool key_opens_request(const uint8_t *sealed, uint32_t claimed_bytes, const char *key);

// The longest value of a record field that the registration service takes, in UTF-16 units.
constexpr size_t max_record_field_units = 255;

// The request record's 13 fields. Field names, in record order, are request_field_names.
struct request_fields {
    std::u16string_view field[13];
};
extern const char *const request_field_names[13];
// Splits a request record into its 13 fields: exactly 13 separators, in the order
// # # # # & # & # # & # & #, the last one at the record's end. False for any other shape (a
// value that holds "#" or "&" itself cannot be told apart and fails here too).
bool split_request_record(std::u16string_view record, request_fields *out);

struct marketing_fields {
    std::u16string_view field[3];
};
extern const char *const marketing_field_names[3];
// Splits a marketing record: exactly three "#", the last one at the record's end.
bool split_marketing_record(std::u16string_view record, marketing_fields *out);

// The strict checks of the registration service; each returns null when the value passes, or
// a short reason text (static) when it does not.
//   request: prefix "KESTRAVONIX/C", 64 lowercase hex digits, a non-empty product name, every
//   field at most 255 units of well-formed UTF-16 without control characters.
const char *check_request_fields(const request_fields &fields);
//   marketing: owner and host as above (may be empty); the time "YYYY-MM-DDTHH:MM:SS", a real
//   time, on the key's date or the day before (the record is made just before the key).
const char *check_marketing_fields(const marketing_fields &fields, utc_date key_date);

// Whether text is well-formed UTF-16 without control characters (C0, DEL, C1). With cut, a
// high surrogate as the last unit passes (text cut off between the two units of a pair).
bool is_clean_text(std::u16string_view text, bool cut);

// Whether digits is a length value: 1 to 4 decimal digits, no sign, no leading zero (the
// single "0" allowed). *value receives it.
bool parse_length_value(std::string_view digits, uint32_t *value);

// Whether text is the canonical URL-safe Base64 of exactly n_bytes bytes: the right number of
// characters of the alphabet, "=" padding only at the end, and zero bits where the last
// character carries none.
bool is_canonical_base64url(std::string_view text, size_t n_bytes);

// Decodes text with the program's Base64 decoder into out, which holds out_size bytes. True when
// text decodes to exactly out_size bytes; false, out unspecified, when it decodes to another
// number of bytes, is not Base64 at all, or the heap fails. Callers check the form of the text
// first (is_canonical_base64url, or the offline file's alphabet-only lines).
bool decode_base64_area(std::string_view text, uint8_t *out, size_t out_size);

// Appends units as UTF-8. Unpaired surrogates become U+FFFD when replace is true, and make the
// call fail (false, sb unchanged in meaning) when it is false. When escape_controls is true,
// C0 and C1 control characters and DEL are written as \u00XX so that no byte of the record
// can steer a terminal.
bool append_utf8(zk_str_builder_t *sb, std::u16string_view units, bool replace,
                 bool escape_controls);
// Appends text (UTF-8) as a JSON string, quotes included.
void append_json_string(zk_str_builder_t *sb, std::string_view text);

#endif
