/*
 * Opens an offline request file in stages, each of which can end in a status. split_lines checks
 * the four-line shape and the Base64 alphabets, then the two lengths are parsed and the carried
 * shares decoded. Next the date's sealing key is made, the sealed extents are found and the key is
 * judged. Only when both claimed lengths pass length_fits are the records opened and checked.
 * date_from_offline_file_name reads the date that the reader falls back on when none is given.
 */
#include "offline_request_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include "seal/base64.h"

namespace {

bool is_url_safe_alphabet(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// The line without the CR of a CR LF line end.
std::string_view without_cr(std::string_view line) {
    // Only a CR right before the LF is taken off; a CR anywhere else stays in the line.
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Splits content into its four lines and checks the two Base64 lines; null or a reason.
const char *split_lines(std::string_view content, std::string_view lines[4]) {
    // The length is checked first, on the whole content, so a too-long file is reported as such
    // rather than by its line count.
    if (content.size() > max_offline_file_bytes) {
        return "the file is too long";
    }
    size_t start = 0;
    // The first three lines must each end in LF. The fourth takes the rest, less at most one
    // trailing line end: "a\nb\nc\nd\r\n" gives "d", while a rest of "d\n\n" leaves "d\n" and
    // counts as more than four lines.
    for (int i = 0; i < 3; ++i) {
        const size_t end = content.find('\n', start);
        if (end == std::string_view::npos) {
            return "it must have four lines (three line feeds)";
        }
        lines[i] = without_cr(content.substr(start, end - start));
        start = end + 1;
    }
    std::string_view last = content.substr(start);
    if (!last.empty() && last.back() == '\n') {
        last = without_cr(last.substr(0, last.size() - 1));
    }
    if (last.find('\n') != std::string_view::npos) {
        return "it has more than four lines";
    }
    lines[3] = last;
    // Either form passes: exactly the file's character count in the alphabet, or the whole area as
    // canonical Base64url. Which form it is decides the carried size further on.
    if (!(lines[0].size() == KV_REQUEST_FILE_CHARS && is_url_safe_alphabet(lines[0])) &&
        !is_canonical_base64url(lines[0], KV_REQUEST_AREA_BYTES)) {
        return "line 1 must be 1024 characters of the URL-safe Base64 alphabet";
    }
    if (!(lines[2].size() == KV_MARKETING_FILE_CHARS && is_url_safe_alphabet(lines[2])) &&
        !is_canonical_base64url(lines[2], KV_MARKETING_AREA_BYTES)) {
        return "line 3 must be 512 characters of the URL-safe Base64 alphabet";
    }
    return nullptr;
}

// Whether a claimed length fits where the sealed record ends. Sealing writes the record and a
// block of zeros, so the length tells the block that must be the zero one; a record that
// claims to go on beyond the carried part fits when no carried block is the zero one.
bool length_fits(uint32_t claimed, const sealed_extent &extent, size_t carried_bytes,
                 size_t area_bytes) {
    // A record fills at most its buffer of twice the area's size, less the zero unit.
    if (claimed % 2 != 0 || claimed > 2 * area_bytes - 2) {
        // For the 1024-byte request area the bound is 2 * 1024 - 2 = 2046 bytes; an odd length
        // cannot be a count of two-byte units.
        return false;
    }
    // Both lengths are rounded up to whole 16-byte blocks and compared. A claimed 40 gives (40 +
    // 15) / 16 = 3, the same block as a found max_bytes of 48, so they fit.
    const size_t zero_block = (claimed + 15) / 16;
    if (!extent.found) {
        // The zero block is past the carried part, or damaged (then the record's own check
        // tells).
        return true;
    }
    // The zero block must also lie inside the carried part: 768 carried bytes hold blocks 0 to 47.
    const size_t found_block = (extent.max_bytes + 15) / 16;
    return zero_block < carried_bytes / 16 && zero_block == found_block;
}

// Why an opened record is not what sealing makes, or null.
const char *damage_of(const opened_record &record, bool request) {
    // Only bad_content counts here; whole and incomplete records go on to the field checks.
    if (record.state != record_state::bad_content) {
        return nullptr;
    }
    return request ? "the request record does not match its length"
                   : "the marketing record does not match its length";
}

} // namespace

bool date_from_offline_file_name(std::string_view path, utc_date *out) {
    const size_t slash = path.rfind('/');
    // Only "/" separates folders; the name is the text after the last one.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The 13 characters are "UCID_" and eight date digits; anything may follow, such as ".txt" or
    // " (1).txt".
    return name.size() >= 13 && name.substr(0, 5) == "UCID_" &&
           parse_utc_date(name.substr(5, 8), false, out);
}

bool open_offline_request(std::string_view content, utc_date date, offline_request *out,
                          offline_status *status, const char **reason) {
    *reason = "";
    *out = offline_request{};
    out->date = date;
    std::string_view lines[4];
    if (const char *problem = split_lines(content, lines)) {
        *status = offline_status::malformed;
        *reason = problem;
        return true;
    }
    if (!parse_length_value(lines[1], &out->request_bytes) ||
        !parse_length_value(lines[3], &out->marketing_bytes)) {
        *status = offline_status::malformed;
        *reason = "lines 2 and 4 must be record lengths (1 to 4 digits, no leading zero)";
        return true;
    }
    // The line's length chooses the carried size: the short line carries 768 or 384 bytes, and the
    // whole Base64 line carries the full area.
    out->request_carried =
        lines[0].size() == KV_REQUEST_FILE_CHARS ? KV_REQUEST_FILE_BYTES : KV_REQUEST_AREA_BYTES;
    out->marketing_carried = lines[2].size() == KV_MARKETING_FILE_CHARS ? KV_MARKETING_FILE_BYTES
                                                                        : KV_MARKETING_AREA_BYTES;
    uint8_t *request = out->request_share;
    uint8_t *marketing = out->marketing_share;
    if (!decode_base64_area(lines[0], request, out->request_carried) ||
        !decode_base64_area(lines[2], marketing, out->marketing_carried)) {
        *status = offline_status::malformed;
        *reason = "its Base64 does not decode";
        return true;
    }
    char key[KV_SEALING_KEY_CHARS + 1];
    if (!make_sealing_key_for(date, key)) {
        *status = offline_status::no_key;
        return true;
    }
    // ok tracks only the OpenSSL and heap failures of these calls; once it is false, the later
    // calls are skipped by the && chain.
    bool ok = find_sealed_extent(request, out->request_carried, key, &out->request_extent) &&
              find_sealed_extent(marketing, out->marketing_carried, key, &out->marketing_extent);
    const bool opens = ok && (key_opens_request(request, 16, key) || out->request_extent.found ||
                              out->marketing_extent.found);
    const bool request_fits = length_fits(out->request_bytes, out->request_extent,
                                          out->request_carried, KV_REQUEST_AREA_BYTES);
    const bool fits = request_fits && length_fits(out->marketing_bytes, out->marketing_extent,
                                                  out->marketing_carried, KV_MARKETING_AREA_BYTES);
    // The records are opened only when the key opens and both lengths fit; otherwise the records
    // stay zeroed. The request record is opened first, and the marketing one is not tried if it
    // fails.
    ok = ok && (!opens || !fits ||
                (open_sealed_record(request, out->request_carried, KV_REQUEST_AREA_BYTES,
                                    out->request_bytes, key, &out->request) &&
                 open_sealed_record(marketing, out->marketing_carried, KV_MARKETING_AREA_BYTES,
                                    out->marketing_bytes, key, &out->marketing)));
    // The key is wiped before any of the returns below, whichever status follows.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        return false;
    }
    // Wrong_key outranks wrong_length, which outranks damage. When both lengths misfit, the
    // request's line is named.
    if (!opens) {
        *status = offline_status::wrong_key;
        return true;
    }
    if (!fits) {
        *status = offline_status::wrong_length;
        *reason = request_fits ? "the length on line 4 does not fit the marketing record"
                               : "the length on line 2 does not fit the request record";
        return true;
    }
    // A record that does not match its length is reported as damage on its own. The field checks
    // run only when neither record has that fault, and then both run, so judge_opened_records gets
    // each record's reason; the request's reason goes in *reason first.
    const char *damage = damage_of(out->request, true);
    if (damage == nullptr) {
        damage = damage_of(out->marketing, false);
    }
    if (damage == nullptr) {
        out->request_damage = check_request_record(out->request);
        out->marketing_damage = check_marketing_record(out->marketing, date);
        damage = out->request_damage != nullptr ? out->request_damage : out->marketing_damage;
    }
    *status = damage != nullptr ? offline_status::damaged : offline_status::opened;
    *reason = damage != nullptr ? damage : "";
    return true;
}
