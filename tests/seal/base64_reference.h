// A Base64 decoder written straight from the codec's rules, one character at a time, as the
// oracle for base64_decode in the unit tests and the fuzz target. Deliberately plain: a table
// built the way the rules describe it, a counting pass, then slot by slot.
#ifndef KV_TESTS_SEAL_BASE64_REFERENCE_H
#define KV_TESTS_SEAL_BASE64_REFERENCE_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace reference {

inline std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int table[256];
    for (int &entry : table) {
        entry = 128;
    }
    for (size_t v = 0; v < alphabet.size(); ++v) {
        table[static_cast<unsigned char>(alphabet[v])] = static_cast<int>(v);
    }
    table[static_cast<unsigned char>('=')] = 0;

    if (text.empty()) {
        return std::nullopt;
    }
    size_t count = 0;
    for (char c : text) {
        if (table[static_cast<unsigned char>(c)] != 128) {
            ++count;
        }
    }
    if (count == 0 || count % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    int slots[4];
    int filled = 0;
    int padding = 0;
    for (char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value == 128) {
            continue;
        }
        if (c == '=') {
            ++padding;
        }
        slots[filled++] = value;
        if (filled < 4) {
            continue;
        }
        filled = 0;
        out.push_back(static_cast<uint8_t>((slots[0] << 2) | (slots[1] >> 4)));
        out.push_back(static_cast<uint8_t>((slots[1] << 4) | (slots[2] >> 2)));
        out.push_back(static_cast<uint8_t>((slots[2] << 6) | slots[3]));
        if (padding == 1) {
            out.pop_back();
            return out;
        }
        if (padding == 2) {
            out.resize(out.size() - 2);
            return out;
        }
        if (padding > 2) {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace reference

#endif
