#include "base64.h"

#include <array>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(size_t) == sizeof(uint64_t), "block sizes are computed in 64 bits");

namespace {

// RFC 4648 section 5: the URL- and filename-safe alphabet.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char padding = '=';

// The two characters of every 12-bit value, so that a group of three bytes takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> table{};
    for (unsigned v = 0; v < 4096; ++v) {
        table[v] = {alphabet[v >> 6], alphabet[v & 63]};
    }
    return table;
}
constexpr std::array<std::array<char, 2>, 4096> pairs = make_pairs();

// Marks in the decoding table. "=" decodes to the value 0; it carries the padding mark besides,
// so that one OR of four entries tells whether a group is plain.
constexpr uint8_t invalid_mark = 0x80;
constexpr uint8_t padding_mark = 0x40;

void fill_decoding_table(uint8_t table[256]) {
    memset(table, invalid_mark, 256);
    for (uint8_t v = 0; v < 64; ++v) {
        table[static_cast<unsigned char>(alphabet[v])] = v;
    }
    table[static_cast<unsigned char>(padding)] = padding_mark;
}

uint64_t count_valid(const unsigned char *text, uint64_t length, const uint8_t table[256]) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < length; ++i) {
        count += (table[text[i]] & invalid_mark) == 0;
    }
    return count;
}

void put_group(unsigned char *out, uint32_t value) {
    out[0] = static_cast<unsigned char>(value >> 16);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value);
}

} // namespace

char *base64_encode(const unsigned char *data, uint64_t length, uint64_t *out_length,
                    int32_t line_length) {
    if (data == nullptr && length != 0) {
        return nullptr;
    }
    // A line length of 0 or below would divide by zero here and break a line after every group,
    // past the end of the block: it means one unbroken line instead.
    const uint64_t line = line_length > 0 ? static_cast<uint64_t>(line_length) : 0;
    const uint64_t q = (4 * length) / 3; // modulo 2^64, as the size formula is defined
    const uint64_t size = q + 5 + (line != 0 ? (q + 4) / line : 0);
    if (size < length) {
        return nullptr;
    }
    // Once 4 * length wraps, the formula can pass the check above with a block too short for the
    // text; no such input fits in memory, but refuse it rather than write past the block.
    if (length > UINT64_MAX / 4) {
        return nullptr;
    }
    char *text = static_cast<char *>(calloc(size, 1));
    if (text == nullptr) {
        return nullptr;
    }

    // A line feed follows every ceil(line / 4)-th full group: that is when the running count of
    // characters first reaches line_length.
    const uint64_t groups_per_line = line != 0 ? (line + 3) / 4 : UINT64_MAX;
    uint64_t groups_left = length / 3;
    uint64_t room_in_line = groups_per_line;
    const unsigned char *in = data;
    char *out = text;
    while (groups_left != 0) {
        const uint64_t run = groups_left < room_in_line ? groups_left : room_in_line;
        for (uint64_t g = 0; g < run; ++g) {
            const uint32_t v =
                static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
            memcpy(out, pairs[v >> 12].data(), 2);
            memcpy(out + 2, pairs[v & 0xfff].data(), 2);
            in += 3;
            out += 4;
        }
        groups_left -= run;
        room_in_line -= run;
        if (room_in_line == 0) {
            *out++ = '\n';
            room_in_line = groups_per_line;
        }
    }
    switch (length % 3) {
    case 1:
        out[0] = alphabet[in[0] >> 2];
        out[1] = alphabet[(in[0] & 3) << 4];
        out[2] = padding;
        out[3] = padding;
        out += 4;
        break;
    case 2:
        out[0] = alphabet[in[0] >> 2];
        out[1] = alphabet[(in[0] & 3) << 4 | in[1] >> 4];
        out[2] = alphabet[(in[1] & 15) << 2];
        out[3] = padding;
        out += 4;
        break;
    default:
        break;
    }
    *out = '\0';
    if (out_length != nullptr) {
        *out_length = static_cast<uint64_t>(out - text);
    }
    return text;
}

unsigned char *base64_decode(const char *text, uint64_t length, uint64_t *out_length) {
    if (text == nullptr || out_length == nullptr) {
        return nullptr;
    }
    // Built afresh on every call: the decoder shares no state.
    uint8_t table[256];
    fill_decoding_table(table);
    if (length == 0) {
        return nullptr;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    const uint64_t count = count_valid(in, length, table);
    if (count == 0 || count % 4 != 0) {
        return nullptr;
    }
    auto *bytes = static_cast<unsigned char *>(malloc(count / 4 * 3));
    if (bytes == nullptr) {
        return nullptr;
    }

    unsigned char *out = bytes;
    uint32_t group = 0; // the values of the filled slots, 6 bits each
    int filled = 0;
    int padded = 0;
    uint64_t i = 0;
    while (i < length) {
        // Between groups, four plain alphabet characters in a row are assembled in one step.
        if (filled == 0) {
            while (length - i >= 4) {
                const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]],
                              d = table[in[i + 3]];
                if (((a | b | c | d) & (invalid_mark | padding_mark)) != 0) {
                    break;
                }
                put_group(out, static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                                   static_cast<uint32_t>(c) << 6 | d);
                out += 3;
                i += 4;
            }
            if (i == length) {
                break;
            }
        }
        uint8_t value = table[in[i++]];
        if (value & invalid_mark) {
            continue;
        }
        if (value & padding_mark) {
            ++padded;
            value = 0;
        }
        group = group << 6 | value;
        if (++filled < 4) {
            continue;
        }
        put_group(out, group);
        out += 3;
        group = 0;
        filled = 0;
        if (padded != 0) {
            // The first group with an "=" ends the text; the rest is not decoded.
            if (padded > 2) {
                free(bytes);
                return nullptr;
            }
            *out_length = static_cast<uint64_t>(out - bytes) - static_cast<uint64_t>(padded);
            return bytes;
        }
    }
    *out_length = static_cast<uint64_t>(out - bytes);
    return bytes;
}
