// The AVX2 kernels of the Base64 codec: 24 bytes to 32 characters and back per step, the
// techniques of the SSSE3 kernels (base64_ssse3_steps.h) in both 16-byte lanes at once. Compiled
// for AVX2 by the target attribute alone, so that nothing outside these functions can pick up
// AVX2 instructions.
#include "base64_paths.h"
#include "base64_ssse3_steps.h"

#include <immintrin.h>

#include <cstring>

#define KV_AVX2 __attribute__((target("avx2")))

namespace {

constexpr size_t step_bytes = 24; // encoded per step
constexpr size_t step_chars = 32;

KV_AVX2 inline __m256i both_lanes(__m128i v) {
    return _mm256_broadcastsi128_si256(v);
}

// The characters of the four groups in bytes 0 to 11 of each lane (see base64_ssse3.cpp).
KV_AVX2 inline __m256i encode_step(__m256i bytes) {
    const __m256i spread = _mm256_shuffle_epi8(
        bytes, both_lanes(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
    const __m256i fields_0_2 = _mm256_mulhi_epu16(
        _mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i fields_1_3 = _mm256_mullo_epi16(
        _mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(fields_0_2, fields_1_3);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                    _mm256_set1_epi8(13)));
    const __m256i offsets = both_lanes(
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0));
    return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// Bytes 0 to 11 and 12 to 23 of in, one half in each lane; reads in[0, 28).
KV_AVX2 inline __m256i load_groups(const uint8_t *in) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Translates 32 characters and packs their values into 24 bytes (bytes 0 to 23 of *bytes).
// Returns a bit for each character that is not in the alphabet, "=" included.
KV_AVX2 inline uint32_t decode_step(__m256i chars, __m256i *bytes) {
    const __m256i low = _mm256_and_si256(chars, _mm256_set1_epi8(0x0f));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), _mm256_set1_epi8(0x0f));
    const __m256i low_classes =
        both_lanes(_mm_setr_epi8(0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x23,
                                 0x3b, 0x3b, 0x3a, 0x3b, 0x33));
    const __m256i high_classes =
        both_lanes(_mm_setr_epi8(0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20, 0x20, 0x20,
                                 0x20, 0x20, 0x20, 0x20, 0x20));
    const __m256i clash = _mm256_and_si256(_mm256_shuffle_epi8(low_classes, low),
                                           _mm256_shuffle_epi8(high_classes, high));
    const uint32_t bad = ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(clash, _mm256_setzero_si256())));
    const __m256i offsets = both_lanes(_mm_setr_epi8(0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a',
                                                     26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0));
    __m256i values = _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, high));
    values =
        _mm256_add_epi8(values, _mm256_and_si256(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('_')),
                                                 _mm256_set1_epi8(63 - ('_' - 'A'))));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    // 12 bytes in each lane, then the two lanes' dwords 0 to 2 next to each other.
    const __m256i packed = _mm256_shuffle_epi8(
        groups, both_lanes(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
    *bytes = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    return bad;
}

} // namespace

KV_AVX2 size_t base64_encode_groups_avx2(const uint8_t *in, const uint8_t *in_end, size_t groups,
                                         char *out, const char *out_end) {
    // Whole steps of eight groups, then one for the last groups of a run while the bytes and
    // the block go on, or one of 16 bytes where only that fits.
    size_t done = 0;
    while (groups - done >= 8 && in_end - in >= 28) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encode_step(load_groups(in)));
        in += step_bytes;
        out += step_chars;
        done += 8;
    }
    if (done < groups && in_end - in >= 28 && out_end - out >= 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encode_step(load_groups(in)));
        done = groups;
    } else if (done < groups && in_end - in >= 16 && out_end - out >= 16) {
        const __m256i bytes =
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm256_castsi256_si128(encode_step(bytes)));
        done += groups - done < 4 ? groups - done : 4;
    }
    return done;
}

KV_AVX2 size_t base64_decode_plain_avx2(const uint8_t *text, const uint8_t *in, size_t length,
                                        uint8_t *out, const uint8_t *out_end) {
    size_t groups = 0;
    // Plain steps with room for whole stores; the first other one is taken again below.
    while (length >= 32 && out_end - out >= 32) {
        __m256i bytes;
        if (decode_step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)), &bytes) != 0) {
            break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
        in += step_chars;
        length -= step_chars;
        out += step_bytes;
        groups += 8;
    }
    while (length >= 32) {
        __m256i bytes;
        const uint32_t bad =
            decode_step(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)), &bytes);
        const size_t plain = bad == 0 ? 32 : static_cast<size_t>(__builtin_ctz(bad));
        const size_t n = plain / 4;
        if (out_end - out >= 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
        } else {
            uint8_t decoded[32];
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(decoded), bytes);
            memcpy(out, decoded, 3 * n);
        }
        groups += n;
        if (n < 8) {
            return groups;
        }
        in += step_chars;
        length -= step_chars;
        out += step_bytes;
    }
    // The rest of up to 31 characters in steps of 16.
    return groups + base64_ssse3::decode_plain(text, in, length, out, out_end);
}
