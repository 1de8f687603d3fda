// The SSSE3 steps of the Base64 codec, shared by the SSSE3 kernels and the AVX2 ones (for the
// rests shorter than their 32-byte step). Functions of internal linkage, each compiled for SSSE3
// by its target attribute, so that an including file takes no flags of its own.
#ifndef KV_SEAL_BASE64_SSSE3_STEPS_H
#define KV_SEAL_BASE64_SSSE3_STEPS_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define KV_SSSE3 __attribute__((target("ssse3")))

namespace base64_ssse3 {
namespace {

constexpr size_t step_bytes = 12; // encoded per step
constexpr size_t step_chars = 16;

// The characters of the four groups of three bytes in bytes 0 to 11.
KV_SSSE3 inline __m128i encode_step(__m128i bytes) {
    // Each group b0 b1 b2 becomes the four bytes b1 b0 b2 b1: the little-endian 16-bit words
    // b0:b1 and b1:b2 then hold the first two and the last two 6-bit fields.
    const __m128i spread =
        _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // Fields 0 and 2 move down by 10 and 6 bits (the high half of a product), fields 1 and 3 up
    // to bit 8 of their word (the low half), each into its own byte.
    const __m128i fields_0_2 = _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0fc0fc00)),
                                               _mm_set1_epi32(0x04000040));
    const __m128i fields_1_3 = _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003f03f0)),
                                               _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(fields_0_2, fields_1_3);
    // The character is the value plus an offset of its range: 0..25 "A", 26..51 "a", 52..61
    // "0", 62 "-", 63 "_". The saturated value - 51 tells the last three ranges apart (1..10,
    // 11, 12) and leaves 0 for the first two; values below 26 are then marked as 13.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
    return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
}

// Translates 16 characters and packs their values into 12 bytes (bytes 0 to 11 of *bytes).
// Returns a bit for each character that is not in the alphabet, "=" included.
KV_SSSE3 inline unsigned decode_step(__m128i chars, __m128i *bytes) {
    // A character is in the alphabet when the class bits of its low nibble and of its high
    // nibble have none in common: each bit stands for a high nibble's set of valid low nibbles
    // (2: D; 3: 0-9; 4 and 6: 1-F; 5: 0-A and F; 7: 0-A), and the last bit for high nibbles
    // without any (0, 1, 8-F, so every byte above 0x7F).
    const __m128i low = _mm_and_si128(chars, _mm_set1_epi8(0x0f));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), _mm_set1_epi8(0x0f));
    const __m128i low_classes = _mm_setr_epi8(0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21,
                                              0x21, 0x23, 0x3b, 0x3b, 0x3a, 0x3b, 0x33);
    const __m128i high_classes = _mm_setr_epi8(0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20,
                                               0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20);
    const __m128i clash =
        _mm_and_si128(_mm_shuffle_epi8(low_classes, low), _mm_shuffle_epi8(high_classes, high));
    const auto bad = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(clash, _mm_setzero_si128())) ^ 0xffff);
    // The value is the character plus the offset of its high nibble; "_" shares its high nibble
    // with the capitals and takes 33 more.
    const __m128i offsets = _mm_setr_epi8(0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a',
                                          0, 0, 0, 0, 0, 0, 0, 0);
    __m128i values = _mm_add_epi8(chars, _mm_shuffle_epi8(offsets, high));
    values = _mm_add_epi8(values, _mm_and_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8('_')),
                                                _mm_set1_epi8(63 - ('_' - 'A'))));
    // v0 v1 v2 v3 -> 16-bit v0 << 6 | v1 and v2 << 6 | v3 -> 32-bit of 24 bits, high byte first
    // in the output.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    *bytes = _mm_shuffle_epi8(
        groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return bad;
}

// The rest of length bytes (fewer than 16) at in as the first bytes of a vector, zeros behind
// it, which are not plain. Where 16 bytes that end with the rest lie inside the text (from
// text on), one load and a shuffle; else a copy through the stack.
KV_SSSE3 inline __m128i load_rest(const uint8_t *text, const uint8_t *in, size_t length) {
    if (static_cast<size_t>(in - text) + length >= 16) {
        alignas(16) static constexpr int8_t slide[32] = {
            0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
            11,   12,   13,   14,   15,   -128, -128, -128, -128, -128, -128,
            -128, -128, -128, -128, -128, -128, -128, -128, -128, -128};
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + length - 16));
        return _mm_shuffle_epi8(
            last, _mm_loadu_si128(reinterpret_cast<const __m128i *>(slide + 16 - length)));
    }
    uint8_t block[16] = {};
    memcpy(block, in, length);
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
}

// The decoding loop of 16-character steps (see base64_decode_plain_ssse3).
KV_SSSE3 inline size_t decode_plain(const uint8_t *text, const uint8_t *in, size_t length,
                                    uint8_t *out, const uint8_t *out_end) {
    size_t groups = 0;
    // Plain steps with room for whole stores; the first other one is taken again below.
    while (length >= 16 && out_end - out >= 16) {
        __m128i bytes;
        if (decode_step(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), &bytes) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
        in += step_chars;
        length -= step_chars;
        out += step_bytes;
        groups += 4;
    }
    for (;;) {
        const __m128i chars = length >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(in))
                                           : load_rest(text, in, length);
        __m128i bytes;
        const unsigned bad = decode_step(chars, &bytes);
        // The plain groups before the first character that is not plain.
        const size_t plain = bad == 0 ? 16 : static_cast<size_t>(__builtin_ctz(bad));
        const size_t n = plain / 4;
        if (out_end - out >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
        } else {
            uint8_t decoded[16];
            _mm_storeu_si128(reinterpret_cast<__m128i *>(decoded), bytes);
            memcpy(out, decoded, 3 * n);
        }
        groups += n;
        if (n < 4) {
            return groups;
        }
        in += step_chars;
        length -= step_chars;
        out += step_bytes;
    }
}

} // namespace
} // namespace base64_ssse3

#endif
