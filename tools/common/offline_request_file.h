// Reading an offline request file (UCID_YYYYMMDD.txt): four lines, separated by three line
// feeds and nothing else: the first 1024 URL-safe Base64 characters of the sealed request
// area, the request record's length in bytes, the first 512 characters of the sealed marketing
// area, and the marketing record's length. The file so carries 768 of the 1024 request bytes
// and 384 of the 512 marketing bytes. A file whose lines hold the whole Base64 texts (1368 and
// 684 characters, padding included) is read too, and then carries both areas whole.
#ifndef KV_TOOLS_OFFLINE_REQUEST_FILE_H
#define KV_TOOLS_OFFLINE_REQUEST_FILE_H

#include <cstdint>
#include <string_view>

#include "sealed_records.h"

// The longest offline request file: three line feeds, the whole Base64 texts (1368 and 684
// characters) and two lengths of four digits.
constexpr size_t max_offline_file_bytes =
    3 + KV_REQUEST_BASE64_CHARS + KV_MARKETING_BASE64_CHARS + 8;

enum class offline_status {
    opened,    // both records are there; each is whole or incomplete (see its state)
    malformed, // the bytes are not an offline request file; reason says why
    wrong_key, // the key of the date does not open it
    damaged,   // the key opens it, but a record does not match its length; reason says which
    no_key,    // the build's sealing-key format gives no key (a build fault)
};

struct offline_request {
    utc_date date;
    uint32_t request_bytes;
    uint32_t marketing_bytes;
    size_t request_carried;   // bytes of the request area the file carries: 768 or 1024
    size_t marketing_carried; // the same for the marketing area: 384 or 512
    opened_record request;
    opened_record marketing;
};

// Opens content (the whole file) with the key of date. *reason (never null on return) is a
// static text for malformed and damaged, and "" otherwise. Returns false only when OpenSSL or
// the heap fails.
bool open_offline_request(std::string_view content, utc_date date, offline_request *out,
                          offline_status *status, const char **reason);

// The date in a file name of the form UCID_YYYYMMDD..., folders ignored (so that a copy named
// "UCID_20261216 (1).txt" still tells its date). False when the name does not begin so.
bool date_from_offline_file_name(std::string_view path, utc_date *out);

#endif
