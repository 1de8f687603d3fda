// Test fixtures for the vendor-side tools: records sealed the way the program seals them, but
// with OpenSSL (AES-256-ECB, standard Base64 turned URL-safe), so that the tools are checked
// against an implementation that shares no code with them or with the program.
#ifndef KV_TESTS_TOOLS_SEALING_FIXTURE_H
#define KV_TESTS_TOOLS_SEALING_FIXTURE_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "openssl_oracle.h"
#include "sealed_records.h"

namespace fixture {

inline std::u16string widen(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The sealing key of a date, straight from strftime with the build's format.
inline std::string key_of(utc_date date) {
    char key[33] = {};
    make_sealing_key_for(date, key);
    return std::string(key, 32);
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

// URL-safe Base64 (RFC 4648 section 5) with padding, via OpenSSL's standard encoder.
inline std::string base64url(const std::vector<uint8_t> &bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    for (char &c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

// A request record of the program's shape with plausible values.
inline std::u16string request_record(std::u16string_view board_maker = u"Board Works Ltd.") {
    std::u16string r = u"KESTRAVONIX/C#";
    r += u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef#";
    r += u"KESTRA/VONIX#x64-based PC#Virtual Machine&4C4C4544-0042-3510-8052-B4C04F4A4E31#";
    r += u"Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz&BFEBFBFF000806EA#17045651456#";
    r += board_maker;
    r += u"&/7R2MLN2/CNWSC0087I00NL/#Dell Inc.&7R2MLN2#";
    return r;
}

inline std::u16string marketing_record(time_t when, std::u16string_view owner = u"M. Keller") {
    struct tm t {};
    gmtime_r(&when, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::u16string r(owner);
    r += u"#ws-0042.example.net#";
    r += widen(stamp);
    r += u"#";
    return r;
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
