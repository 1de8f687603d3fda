#include "base64.h"
#include "base64_paths.h"

#include <cpuid.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// The tables are made once by the compiler; each call builds its own by copying them, which
// costs less than filling them entry by entry.
constexpr decoding_tables make_decoding_tables() {
    decoding_tables t{};
    std::fill(std::begin(t.value), std::end(t.value), invalid_mark);
    for (auto &slot : t.place) {
        std::fill(std::begin(slot), std::end(slot), 0xffffffff);
    }
    for (uint32_t v = 0; v < 64; ++v) {
        const auto c = static_cast<unsigned char>(alphabet[v]);
        t.value[c] = static_cast<uint8_t>(v);
        t.place[0][c] = v << 2;                        // byte 0, bits 7..2
        t.place[1][c] = v >> 4 | (v & 15) << 12;       // byte 0, bits 1..0; byte 1, bits 7..4
        t.place[2][c] = (v >> 2) << 8 | (v & 3) << 22; // byte 1, bits 3..0; byte 2, bits 7..6
        t.place[3][c] = v << 16;                       // byte 2, bits 5..0
    }
    t.value[static_cast<unsigned char>(padding)] = padding_mark;
    return t;
}
constexpr decoding_tables decoding_model = make_decoding_tables();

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

// The scalar path: the group loop of the encoder, and the plain-run loop of the decoder on the
// place tables.
void encode_groups_scalar(const uint8_t *in, size_t groups, char *out) {
    for (size_t g = 0; g < groups; ++g) {
        const uint32_t v =
            static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
        memcpy(out, pairs[v >> 12].data(), 2);
        memcpy(out + 2, pairs[v & 0xfff].data(), 2);
        in += 3;
        out += 4;
    }
}

size_t decode_plain_scalar(const decoding_tables &tables, const unsigned char *in, size_t length,
                           unsigned char *out, const unsigned char *out_end) {
    size_t groups = 0;
    // Two groups are stored as two whole words while the block has room for the scratch byte.
    while (length >= 8 && out_end - out >= 7) {
        const uint32_t first = group_word(tables, in);
        const uint32_t second = group_word(tables, in + 4);
        if ((first | second) & not_plain) {
            break;
        }
        put_word_and_scratch(out, first);
        put_word_and_scratch(out + 3, second);
        out += 6;
        in += 8;
        length -= 8;
        groups += 2;
    }
    while (length >= 4) {
        const uint32_t word = group_word(tables, in);
        if (word & not_plain) {
            break;
        }
        put_word(out, word);
        out += 3;
        in += 4;
        length -= 4;
        ++groups;
    }
    return groups;
}

// The scalar plain-run loop on the table of the rules alone, for texts too short to repay
// copying the place tables: four lookups and a test of the marks per group.
constexpr uint64_t place_tables_from = 512;

size_t decode_plain_values(const uint8_t value_of[256], const unsigned char *in, size_t length,
                           unsigned char *out) {
    size_t groups = 0;
    while (length >= 4) {
        const uint32_t v0 = value_of[in[0]];
        const uint32_t v1 = value_of[in[1]];
        const uint32_t v2 = value_of[in[2]];
        const uint32_t v3 = value_of[in[3]];
        if ((v0 | v1 | v2 | v3) & (invalid_mark | padding_mark)) {
            break;
        }
        put_group(out, v0 << 18 | v1 << 12 | v2 << 6 | v3);
        out += 3;
        in += 4;
        length -= 4;
        ++groups;
    }
    return groups;
}

// The encoder's rules around a path's group loop, encode_groups(in, in_end, groups, out, out_end)
// (see base64_paths.h); the scalar loop encodes the groups that it leaves.
template <class EncodeGroups>
char *encode_with(EncodeGroups encode_groups, const unsigned char *data, uint64_t length,
                  uint64_t *out_length, int32_t line_length) {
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
    // Every byte of the block is written below, the text and then zeros up to its end: the same
    // block as a zero-filled one, without clearing the text's part twice.
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) {
        return nullptr;
    }

    // A line feed follows every ceil(line / 4)-th full group: that is when the running count of
    // characters first reaches line_length.
    const uint64_t groups_per_line = line != 0 ? (line + 3) / 4 : UINT64_MAX;
    uint64_t groups_left = length / 3;
    uint64_t room_in_line = groups_per_line;
    const unsigned char *in = data;
    const unsigned char *const in_end = data + length;
    char *out = text;
    while (groups_left != 0) {
        const uint64_t run = groups_left < room_in_line ? groups_left : room_in_line;
        const size_t done = encode_groups(in, in_end, run, out, text + size);
        encode_groups_scalar(in + 3 * done, run - done, out + 4 * done);
        in += 3 * run;
        out += 4 * run;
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
    const auto written = static_cast<uint64_t>(out - text);
    memset(out, 0, size - written); // the terminator and the zeros behind it
    if (out_length != nullptr) {
        *out_length = written;
    }
    return text;
}

// The decoder's rules around a path's plain-run loop, decode_plain(text, in, length, out, out_end)
// (see base64_paths.h), which takes the runs of alphabet characters between groups.
template <class DecodePlain>
unsigned char *decode_with(DecodePlain decode_plain, const uint8_t value_of[256], const char *text,
                           uint64_t length, uint64_t *out_length) {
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
    unsigned char *const out_end = bytes + room;
    uint64_t decoded = 0;      // bytes of the result, fixed by the first padded group
    uint64_t valid_behind = 0; // valid characters behind that group
    bool ended = false;
    uint32_t group = 0; // the values of the filled slots, 6 bits each
    int filled = 0;
    int padded = 0;
    uint64_t i = 0;
    while (i < length && !ended) {
        // Between groups, runs of plain alphabet characters go to the path's loop. The block
        // has room for them: every group before i took at least four of its bytes.
        if (filled == 0 && length - i >= 4) {
            const size_t groups = decode_plain(in, in + i, length - i, out, out_end);
            i += 4 * groups;
            out += 3 * groups;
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

// What this processor and its operating system support, read once per question from CPUID and
// XGETBV (no run-time library state is needed, so this works before any initialisation, as in
// a program file that another process has loaded as a library).
struct processor_features {
    bool ssse3 = false;
    bool avx2 = false;
    bool avx512 = false;
};

uint64_t saved_register_state() {
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<uint64_t>(high) << 32 | low;
}

processor_features read_processor_features() {
    processor_features f;
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1) {
        return f;
    }
    __cpuid(1, eax, ebx, ecx, edx);
    f.ssse3 = (ecx & bit_SSSE3) != 0;
    // The wide registers count only when the operating system saves them on a switch (XCR0):
    // XMM and YMM for AVX2, and besides the mask registers and both halves of the ZMM file for
    // AVX-512.
    const bool os_saves_state = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0;
    if (!os_saves_state || max_leaf < 7) {
        return f;
    }
    const uint64_t state = saved_register_state();
    const bool ymm_saved = (state & 0x06) == 0x06;
    const bool zmm_saved = (state & 0xe6) == 0xe6;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = ymm_saved && (ebx & bit_AVX2) != 0;
    f.avx512 = zmm_saved && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 &&
               (ebx & bit_AVX512VL) != 0 && (ecx & bit_AVX512VBMI) != 0;
    return f;
}

// The path the exported functions take; -1 until the first call chooses one. Constant
// initialised, so that it holds before any constructor runs.
constinit std::atomic<int> active_path{-1};

} // namespace

const char *base64_path_name(base64_path path) {
    switch (path) {
    case base64_path::scalar:
        return "scalar";
    case base64_path::ssse3:
        return "ssse3";
    case base64_path::avx2:
        return "avx2";
    case base64_path::avx512:
        return "avx512";
    }
    return "?";
}

bool base64_path_supported(base64_path path) {
    const processor_features f = read_processor_features();
    switch (path) {
    case base64_path::scalar:
        return true;
    case base64_path::ssse3:
        return f.ssse3;
    case base64_path::avx2:
        return f.avx2;
    case base64_path::avx512:
        return f.avx512;
    }
    return false;
}

base64_path base64_best_path() {
    const processor_features f = read_processor_features();
    if (f.avx512) {
        return base64_path::avx512;
    }
    if (f.avx2) {
        return base64_path::avx2;
    }
    if (f.ssse3) {
        return base64_path::ssse3;
    }
    return base64_path::scalar;
}

base64_path base64_active_path() {
    int path = active_path.load(std::memory_order_relaxed);
    if (path < 0) {
        // Threads that race here all compute the same answer; the first store wins, and a path
        // forced meanwhile stands.
        int unset = -1;
        const int best = static_cast<int>(base64_best_path());
        path = active_path.compare_exchange_strong(unset, best, std::memory_order_relaxed) ? best
                                                                                           : unset;
    }
    return static_cast<base64_path>(path);
}

bool base64_force_path(base64_path path) {
    if (!base64_path_supported(path)) {
        return false;
    }
    active_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

char *base64_encode(const unsigned char *data, uint64_t length, uint64_t *out_length,
                    int32_t line_length) {
    switch (base64_active_path()) {
    case base64_path::ssse3:
        return encode_with(base64_encode_groups_ssse3, data, length, out_length, line_length);
    case base64_path::avx2:
        return encode_with(base64_encode_groups_avx2, data, length, out_length, line_length);
    case base64_path::avx512:
        return encode_with(base64_encode_groups_avx512, data, length, out_length, line_length);
    case base64_path::scalar:
        break;
    }
    return encode_with(
        [](const uint8_t *, const uint8_t *, size_t, char *, const char *) -> size_t { return 0; },
        data, length, out_length, line_length);
}

unsigned char *base64_decode(const char *text, uint64_t length, uint64_t *out_length) {
    if (text == nullptr || out_length == nullptr) {
        return nullptr;
    }
    // The tables are built afresh on every call: the decoder shares no state. The vector paths
    // need only the table of the rules, the scalar one its place tables too.
    const base64_path path = base64_active_path();
    if (path == base64_path::scalar && length >= place_tables_from) {
        decoding_tables tables;
        memcpy(&tables, &decoding_model, sizeof tables);
        return decode_with(
            [&tables](const unsigned char *, const unsigned char *in, size_t n, unsigned char *out,
                      const unsigned char *out_end) {
                return decode_plain_scalar(tables, in, n, out, out_end);
            },
            tables.value, text, length, out_length);
    }
    uint8_t value_of[256];
    memcpy(value_of, decoding_model.value, sizeof value_of);
    switch (path) {
    case base64_path::scalar:
        return decode_with(
            [&value_of](const unsigned char *, const unsigned char *in, size_t n,
                        unsigned char *out, const unsigned char *) {
                return decode_plain_values(value_of, in, n, out);
            },
            value_of, text, length, out_length);
    case base64_path::ssse3:
        return decode_with(base64_decode_plain_ssse3, value_of, text, length, out_length);
    case base64_path::avx2:
        return decode_with(base64_decode_plain_avx2, value_of, text, length, out_length);
    case base64_path::avx512:
        break;
    }
    return decode_with(base64_decode_plain_avx512, value_of, text, length, out_length);
}
