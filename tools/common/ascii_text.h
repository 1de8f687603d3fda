// ASCII text as the tools read it, whatever the process's locale: letters lower-cased (as
// SQLite's lower() makes them), texts compared without regard to case, hex digits read and
// written.
// Header-only, so that the service's pure parsers (and their fuzz targets) and the HTTPS test
// peer take it without the tools' library.
#ifndef KV_TOOLS_ASCII_TEXT_H
#define KV_TOOLS_ASCII_TEXT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// c with an ASCII capital letter made small; any other byte as it is.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// text with its ASCII letters in lower case.
inline std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Whether a and b are the same text but for the case of their ASCII letters.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// The 2n hex digits of hex (either case) as the n bytes at out. False when hex is anything
// else; out may then hold some bytes already read.
constexpr bool bytes_of_hex(std::string_view hex, uint8_t *out, size_t n) {
    if (hex.size() != 2 * n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const int high = hex_digit_value(hex[2 * i]);
        const int low = hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return true;
}

// The n bytes at bytes as lower-case hex digits, two a byte (a secret wants the console's
// constant-time hex_of of console_store.h instead).
inline std::string hex_of(const uint8_t *bytes, size_t n) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

#endif
