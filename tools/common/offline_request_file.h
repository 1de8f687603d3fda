// Reading an offline request file (UCID_YYYYMMDD.txt): four lines, separated by three line
// feeds: the first 1024 URL-safe Base64 characters of the sealed request area, the request
// record's length in bytes, the first 512 characters of the sealed marketing area, and the
// marketing record's length. The file so carries 768 of the 1024 request bytes and 384 of the
// 512 marketing bytes. A file whose lines hold the whole Base64 texts (1368 and 684
// characters, padding included) is read too, and then carries both areas whole. Mail and
// editors turn the program's line feeds into CR LF and add one at the end: each line may end
// in CR LF, and the last line may be followed by one line end.
#ifndef KV_TOOLS_OFFLINE_REQUEST_FILE_H
#define KV_TOOLS_OFFLINE_REQUEST_FILE_H

#include <cstdint>
#include <string_view>

#include "record_checks.h"
#include "sealed_area.h"
#include "utc_dates.h"

// The longest offline request file: four CR LF line ends, the whole Base64 texts (1368 and 684
// characters) and two lengths of four digits.
constexpr size_t max_offline_file_bytes =
    8 + KV_REQUEST_BASE64_CHARS + KV_MARKETING_BASE64_CHARS + 8;

enum class offline_status {
    opened,       // both records are there and pass the service's checks; each is whole or
                  // incomplete (see its state)
    malformed,    // the bytes are not an offline request file; reason says why
    wrong_key,    // the key of the date does not open it
    wrong_length, // the key opens it, but a length line does not fit the record sealed in the
                  // line above it; reason says which, the record's extent how long it is
    damaged,      // the key opens it, but a record is not what the program seals; reason says
                  // which. The records are set when only their fields fail the checks
    no_key,       // the build's sealing-key format gives no key (a build fault)
};

struct offline_request {
    utc_date date;
    uint32_t request_bytes;
    uint32_t marketing_bytes;
    size_t request_carried;   // bytes of the request area the file carries: 768 or 1024
    size_t marketing_carried; // the same for the marketing area: 384 or 512
    // The carried bytes of each area as decoded from its line (set once the lines decode).
    uint8_t request_share[KV_REQUEST_AREA_BYTES];
    uint8_t marketing_share[KV_MARKETING_AREA_BYTES];
    opened_record request;
    opened_record marketing;
    // Where each sealed record ends, read from the sealed bytes (see find_sealed_extent).
    sealed_extent request_extent;
    sealed_extent marketing_extent;
    // Why a record that opened fails the registration service's checks; null when it passes.
    const char *request_damage;
    const char *marketing_damage;
};

// Opens content (the whole file) with the key of date. The key counts as the file's when the
// request area begins with the record prefix or either area shows where its record ends, so
// that wrong lengths and a damaged first block are not taken for a wrong date. *reason (never
// null on return) is a static text for malformed, wrong_length and damaged, and "" otherwise.
// Returns false only when OpenSSL or the heap fails.
bool open_offline_request(std::string_view content, utc_date date, offline_request *out,
                          offline_status *status, const char **reason);

// The checks of the opened records are check_request_record and check_marketing_record
// (record_checks.h).

// The date in a file name of the form UCID_YYYYMMDD..., folders ignored (so that a copy named
// "UCID_20261216 (1).txt" still tells its date). False when the name does not begin so.
bool date_from_offline_file_name(std::string_view path, utc_date *out);

#endif
