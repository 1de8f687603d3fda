#include "base64.h"

#include <array>
#include <bit>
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

// Marks in the decoding table of the rules. "=" decodes to the value 0 and carries the padding
// mark besides.
constexpr uint8_t invalid_mark = 0x80;
constexpr uint8_t padding_mark = 0x40;

// The decoding tables of one call. value is the table of the rules: the alphabet index, or a
// mark. place[k] gives the bits of a character in slot k of a group already at their place in
// the group's three bytes (bytes 0 to 2 of a little-endian word), and 0xffffffff for a
// character that is not in the alphabet or is "=", so that a plain group takes four lookups and
// three ORs, and any other group shows in the top byte.
struct decoding_tables {
    uint8_t value[256];
    uint32_t place[4][256];
};
constexpr uint32_t not_plain = 0xff000000;

void fill_decoding_tables(decoding_tables &t) {
    memset(t.value, invalid_mark, sizeof t.value);
    memset(t.place, 0xff, sizeof t.place);
    for (uint32_t v = 0; v < 64; ++v) {
        const auto c = static_cast<unsigned char>(alphabet[v]);
        t.value[c] = static_cast<uint8_t>(v);
        t.place[0][c] = v << 2;                        // byte 0, bits 7..2
        t.place[1][c] = v >> 4 | (v & 15) << 12;       // byte 0, bits 1..0; byte 1, bits 7..4
        t.place[2][c] = (v >> 2) << 8 | (v & 3) << 22; // byte 1, bits 3..0; byte 2, bits 7..6
        t.place[3][c] = v << 16;                       // byte 2, bits 5..0
    }
    t.value[static_cast<unsigned char>(padding)] = padding_mark;
}

uint64_t count_valid(const unsigned char *text, uint64_t length, const uint8_t value[256]) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < length; ++i) {
        count += (value[text[i]] & invalid_mark) == 0;
    }
    return count;
}

inline uint32_t group_word(const decoding_tables &t, const unsigned char *in) {
    return t.place[0][in[0]] | t.place[1][in[1]] | t.place[2][in[2]] | t.place[3][in[3]];
}

// The three bytes of a group word.
inline void put_word(unsigned char *out, uint32_t word) {
    out[0] = static_cast<unsigned char>(word);
    out[1] = static_cast<unsigned char>(word >> 8);
    out[2] = static_cast<unsigned char>(word >> 16);
}

// The same as one store of four bytes, the fourth of which (0) the next group overwrites.
inline void put_word_and_scratch(unsigned char *out, uint32_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(out, &word, 4);
    } else {
        put_word(out, word);
    }
}

// The three bytes of four 6-bit values gathered one by one, s0 in the highest bits.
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
    decoding_tables tables;
    fill_decoding_tables(tables);
    const uint8_t *value_of = tables.value;
    // Fewer than 4 bytes cannot hold a multiple of 4 valid characters other than none.
    if (length < 4) {
        return nullptr;
    }
    // Decoding and counting the valid characters go in one pass, into a block sized for the case
    // that every byte is valid; the block is cut to (count / 4) * 3 bytes at the end when bytes
    // were skipped. The verdict and the bytes are those of counting first.
    const uint64_t room = length / 4 * 3;
    auto *bytes = static_cast<unsigned char *>(malloc(room));
    if (bytes == nullptr) {
        return nullptr;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    unsigned char *out = bytes;
    uint64_t decoded = 0;      // bytes of the result, fixed by the first padded group
    uint64_t valid_behind = 0; // valid characters behind that group
    bool ended = false;
    uint32_t group = 0; // the values of the filled slots, 6 bits each
    int filled = 0;
    int padded = 0;
    uint64_t i = 0;
    while (i < length && !ended) {
        // Between groups, four plain alphabet characters in a row are assembled in one step.
        if (filled == 0) {
            // With 12 or more bytes left the block has room for 9 more bytes, enough for two
            // groups stored as whole words.
            while (length - i >= 12) {
                const uint32_t first = group_word(tables, in + i);
                const uint32_t second = group_word(tables, in + i + 4);
                if ((first | second) & not_plain) {
                    break;
                }
                put_word_and_scratch(out, first);
                put_word_and_scratch(out + 3, second);
                out += 6;
                i += 8;
            }
            while (length - i >= 4) {
                const uint32_t word = group_word(tables, in + i);
                if (word & not_plain) {
                    break;
                }
                put_word(out, word);
                out += 3;
                i += 4;
            }
            if (i == length) {
                break;
            }
        }
        uint8_t value = value_of[in[i++]];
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
            // The first group with an "=" ends the decoding: one "=" keeps two of its bytes, two
            // keep one. Valid characters behind it still count towards the test below.
            ended = true;
            decoded = static_cast<uint64_t>(out - bytes) - static_cast<uint64_t>(padded);
            valid_behind = count_valid(in + i, length - i, value_of);
        }
    }
    const uint64_t groups = static_cast<uint64_t>(out - bytes) / 3;
    const uint64_t count = 4 * groups + static_cast<uint64_t>(filled) + valid_behind;
    if (!ended) {
        decoded = 3 * groups;
    }
    if (count == 0 || count % 4 != 0 || padded > 2) {
        free(bytes);
        return nullptr;
    }
    const uint64_t size = count / 4 * 3;
    if (size < room) {
        // Shrinking keeps the bytes; should it fail, the larger block stays as good.
        if (auto *smaller = static_cast<unsigned char *>(realloc(bytes, size))) {
            bytes = smaller;
        }
    }
    *out_length = decoded;
    return bytes;
}
