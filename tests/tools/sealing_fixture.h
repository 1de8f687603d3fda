// Test fixtures for the vendor-side tools: records of the program's layout, sealed the way the
// program seals them, but with OpenSSL (AES-256-ECB, standard Base64 turned URL-safe) under a
// key made the plain way (sealing_key_oracle.h), so that the tools are checked against an
// implementation that shares no code with them or with the program.
#ifndef KV_TESTS_TOOLS_SEALING_FIXTURE_H
#define KV_TESTS_TOOLS_SEALING_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/record_layout.h"
#include "openssl_oracle.h"
#include "record_sizes.h"
#include "sealing_key_oracle.h"
#include "utc_dates.h"

namespace fixture {

inline std::u16string widen(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The sealing key of a date.
inline std::string key_of(utc_date date) {
    return reference_sealing_key(date.year, date.month, date.day);
}

// Seals record into an area of area_bytes: ceil(B/16) + 1 blocks from the start, as many as
// fit wholly, each AES-256-ECB of its 16 bytes (units low byte first); the rest stays zero.
inline std::vector<uint8_t> seal_area(std::u16string_view record, size_t area_bytes,
                                      const std::string &key) {
    const size_t bytes = 2 * record.size();
    std::vector<uint8_t> plain(((bytes + 15) / 16 + 1) * 16, 0);
    for (size_t i = 0; i < record.size(); ++i) {
        plain[2 * i] = static_cast<uint8_t>(record[i] & 0xFF);
        plain[2 * i + 1] = static_cast<uint8_t>(record[i] >> 8);
    }
    const size_t sealed = std::min(plain.size(), area_bytes / 16 * 16);
    std::vector<uint8_t> area(area_bytes, 0);
    openssl_aes_ecb(true, reinterpret_cast<const uint8_t *>(key.data()), key.size(), plain.data(),
                    sealed, area.data());
    return area;
}

inline std::string base64url(const std::vector<uint8_t> &bytes) {
    return openssl_base64url_encode(bytes.data(), bytes.size());
}

// A record of the layout: each field's value, by its stable name (a field not named is empty),
// followed by its row's separator.
inline std::u16string
record_of(identity_record which,
          std::initializer_list<std::pair<std::string_view, std::u16string_view>> values) {
    std::u16string r;
    for (const record_field &row : fields_of(which)) {
        for (const auto &[name, value] : values) {
            if (name == row.name) {
                r += value;
            }
        }
        r += static_cast<char16_t>(row.separator);
    }
    return r;
}

// A request record of the program's shape with plausible values.
inline std::u16string request_record(std::u16string_view board_maker = u"Board Works Ltd.") {
    return record_of(
        identity_record::request,
        {{"prefix", request_record_prefix},
         {"hardware_digest", u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
         {"product", u"KESTRA/VONIX"},
         {"system_type", u"x64-based PC"},
         {"system_product_name", u"Virtual Machine"},
         {"system_product_uuid", u"4C4C4544-0042-3510-8052-B4C04F4A4E31"},
         {"processor_name", u"Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
         {"processor_id", u"BFEBFBFF000806EA"},
         {"total_physical_memory", u"17045651456"},
         {"board_maker", board_maker},
         {"board_serial_number", u"/7R2MLN2/CNWSC0087I00NL/"},
         {"firmware_maker", u"Dell Inc."},
         {"firmware_serial_number", u"7R2MLN2"}});
}

inline std::u16string marketing_record(time_t when, std::u16string_view owner = u"M. Keller") {
    struct tm t {};
    gmtime_r(&when, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    const std::u16string time = widen(stamp);
    return record_of(
        identity_record::marketing,
        {{"owner_name", owner}, {"host_name", u"ws-0042.example.net"}, {"utc_time", time}});
}

// The four form values of a run sealed on the UTC date of when.
struct sealed_values {
    std::string req;
    std::string marketing;
    std::string len_request;
    std::string len_marketing;
};

inline sealed_values seal(std::u16string_view request, std::u16string_view marketing, time_t when) {
    const std::string key = key_of(utc_date_of(when));
    return {base64url(seal_area(request, KV_REQUEST_AREA_BYTES, key)),
            base64url(seal_area(marketing, KV_MARKETING_AREA_BYTES, key)),
            std::to_string(2 * request.size()), std::to_string(2 * marketing.size())};
}

// The form as the program sends it (the address percent-encoded the program's way).
inline std::string form_body(const sealed_values &v, std::string_view email) {
    std::string encoded;
    for (const char ch : email) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(ch);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return "req=" + v.req + "&email=" + encoded + "&marketing=" + v.marketing +
           "&len_request=" + v.len_request + "&len_marketing=" + v.len_marketing;
}

// The offline request file the program writes for these values.
inline std::string offline_file(const sealed_values &v) {
    return v.req.substr(0, KV_REQUEST_FILE_CHARS) + "\n" + v.len_request + "\n" +
           v.marketing.substr(0, KV_MARKETING_FILE_CHARS) + "\n" + v.len_marketing;
}

} // namespace fixture

#endif
