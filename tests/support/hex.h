// Hex texts of bytes for the tests: known-answer vectors are read from them and mismatches are
// shown in them (lower-case digits, no separators).
#ifndef KV_TESTS_SUPPORT_HEX_H
#define KV_TESTS_SUPPORT_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::string to_hex(const uint8_t *bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t> &bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// Pairs of hexadecimal digits, either case; a lone last digit is ignored.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

#endif
