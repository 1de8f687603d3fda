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

// Decodes the characters of one line (a multiple of 4, alphabet only) into exactly out_size
// bytes with the program's decoder.
bool decode_part(std::string_view text, uint8_t *out, size_t out_size) {
    uint64_t n = 0;
    unsigned char *bytes = base64_decode(text.data(), text.size(), &n);
    const bool ok = bytes != nullptr && n == out_size;
    if (ok) {
        memcpy(out, bytes, out_size);
    }
    free(bytes);
    return ok;
}

// Splits content into its four lines and checks the two Base64 lines; null or a reason.
const char *split_lines(std::string_view content, std::string_view lines[4]) {
    if (content.size() > max_offline_file_bytes) {
        return "the file is too long";
    }
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = content.find('\n', start);
        if (end == std::string_view::npos) {
            return "it must have four lines (three line feeds)";
        }
        lines[i] = content.substr(start, end - start);
        start = end + 1;
    }
    lines[3] = content.substr(start);
    if (lines[3].find('\n') != std::string_view::npos) {
        return "it has more than three line feeds";
    }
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

const char *damage_of(const opened_record &record, bool request) {
    switch (record.state) {
    case record_state::bad_length:
        return request ? "the request length is not a possible record length"
                       : "the marketing length is not a possible record length";
    case record_state::bad_content:
        return request ? "the request record does not match its length"
                       : "the marketing record does not match its length";
    default:
        return nullptr;
    }
}

} // namespace

bool date_from_offline_file_name(std::string_view path, utc_date *out) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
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
    out->request_carried =
        lines[0].size() == KV_REQUEST_FILE_CHARS ? KV_REQUEST_FILE_BYTES : KV_REQUEST_AREA_BYTES;
    out->marketing_carried = lines[2].size() == KV_MARKETING_FILE_CHARS ? KV_MARKETING_FILE_BYTES
                                                                        : KV_MARKETING_AREA_BYTES;
    uint8_t request[KV_REQUEST_AREA_BYTES];
    uint8_t marketing[KV_MARKETING_AREA_BYTES];
    if (!decode_part(lines[0], request, out->request_carried) ||
        !decode_part(lines[2], marketing, out->marketing_carried)) {
        *status = offline_status::malformed;
        *reason = "its Base64 does not decode";
        return true;
    }
    char key[KV_SEALING_KEY_CHARS + 1];
    if (!make_sealing_key_for(date, key)) {
        *status = offline_status::no_key;
        return true;
    }
    const bool opens = key_opens_request(request, out->request_bytes, key);
    const bool decrypted =
        opens &&
        open_sealed_record(request, out->request_carried, KV_REQUEST_AREA_BYTES, out->request_bytes,
                           key, &out->request) &&
        open_sealed_record(marketing, out->marketing_carried, KV_MARKETING_AREA_BYTES,
                           out->marketing_bytes, key, &out->marketing);
    OPENSSL_cleanse(key, sizeof key);
    if (!opens) {
        *status = offline_status::wrong_key;
        return true;
    }
    if (!decrypted) {
        return false;
    }
    const char *damage = damage_of(out->request, true);
    if (damage == nullptr) {
        damage = damage_of(out->marketing, false);
    }
    *status = damage != nullptr ? offline_status::damaged : offline_status::opened;
    *reason = damage != nullptr ? damage : "";
    return true;
}
