// The AVX-512 kernels of the Base64 codec (F, BW and VBMI): 48 bytes to 64 characters and back
// per step. The encoder spreads the groups with one byte permutation across the whole register,
// cuts out the four 6-bit fields of each group with one multishift, and looks the characters up
// with a second permutation in the 64-character alphabet. The decoder looks every character up
// in a 128-entry table held in two registers, which marks the bytes outside the alphabet, packs
// the fields with multiply-adds and closes the gaps with a permutation. Masked loads and stores
// take the short rests, so these kernels never fall back to scalar code. Compiled for these
// instructions by the target attribute alone.
#include "base64_paths.h"

// GCC 12's AVX-512 intrinsics pass an undefined vector as the merge source that they do not use,
// which its own warnings then report as uninitialised (GCC bug 105593, fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <iterator>

#define KV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace {

constexpr size_t step_bytes = 48; // encoded per step
constexpr size_t step_chars = 64;

// Each group b0 b1 b2 of the 16 in a step becomes the four bytes b1 b0 b2 b1.
struct spread_table {
    alignas(64) uint8_t index[64];
};
constexpr spread_table make_spread() {
    spread_table t{};
    for (int k = 0; k < 16; ++k) {
        t.index[4 * k + 0] = static_cast<uint8_t>(3 * k + 1);
        t.index[4 * k + 1] = static_cast<uint8_t>(3 * k);
        t.index[4 * k + 2] = static_cast<uint8_t>(3 * k + 2);
        t.index[4 * k + 3] = static_cast<uint8_t>(3 * k + 1);
    }
    return t;
}
constexpr spread_table spread = make_spread();

// RFC 4648 section 5.
alignas(64) constexpr char alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character 0 to 127, 0x80 for one outside the alphabet and for "=".
struct value_table {
    alignas(64) uint8_t value[128];
};
constexpr value_table make_values() {
    value_table t{};
    std::fill(std::begin(t.value), std::end(t.value), 0x80);
    for (int v = 0; v < 64; ++v) {
        t.value[static_cast<unsigned char>(alphabet[v])] = static_cast<uint8_t>(v);
    }
    return t;
}
constexpr value_table values = make_values();

// The three bytes of each 32-bit group word (high byte first), next to each other.
constexpr spread_table make_pack() {
    spread_table t{};
    for (int k = 0; k < 16; ++k) {
        t.index[3 * k + 0] = static_cast<uint8_t>(4 * k + 2);
        t.index[3 * k + 1] = static_cast<uint8_t>(4 * k + 1);
        t.index[3 * k + 2] = static_cast<uint8_t>(4 * k);
    }
    return t;
}
constexpr spread_table pack = make_pack();

// The lowest n bits, n from 0 to 64.
inline uint64_t low_bits(size_t n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

KV_AVX512 inline __m512i encode_step(__m512i bytes) {
    const __m512i spread_bytes = _mm512_permutexvar_epi8(_mm512_load_si512(spread.index), bytes);
    // In the little-endian word b1 b0 b2 b1 the fields start at bits 10, 4, 22 and 16; the
    // multishift takes the 8 bits from each such place, and the lookup uses their low 6.
    const __m512i fields =
        _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x3036242a1016040a), spread_bytes);
    return _mm512_permutexvar_epi8(fields, _mm512_load_si512(alphabet));
}

// Translates 64 characters and packs their values into 48 bytes (bytes 0 to 47 of *bytes).
// Returns a bit for each character that is not in the alphabet, "=" included.
KV_AVX512 inline uint64_t decode_step(__m512i chars, __m512i *bytes) {
    const __m512i v = _mm512_permutex2var_epi8(_mm512_load_si512(values.value), chars,
                                               _mm512_load_si512(values.value + 64));
    // The table marks its own misses; bytes above 0x7F carry the mark themselves.
    const uint64_t bad = _mm512_movepi8_mask(_mm512_or_si512(v, chars));
    const __m512i pairs = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
    const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    *bytes = _mm512_permutexvar_epi8(_mm512_load_si512(pack.index), groups);
    return bad;
}

} // namespace

KV_AVX512 size_t base64_encode_groups_avx512(const uint8_t *in, const uint8_t *in_end,
                                             size_t groups, char *out, const char *out_end) {
    // Whole steps of 16 groups, then one for the last groups of a run while the bytes and the
    // block go on, or masked ones.
    size_t done = 0;
    while (groups - done >= 16 && in_end - in >= 64) {
        _mm512_storeu_si512(out, encode_step(_mm512_loadu_si512(in)));
        in += step_bytes;
        out += step_chars;
        done += 16;
    }
    if (done < groups && in_end - in >= 64 && out_end - out >= 64) {
        _mm512_storeu_si512(out, encode_step(_mm512_loadu_si512(in)));
        return groups;
    }
    while (done < groups) {
        const size_t n = groups - done < 16 ? groups - done : 16;
        const __m512i bytes = _mm512_maskz_loadu_epi8(low_bits(3 * n), in);
        _mm512_mask_storeu_epi8(out, low_bits(4 * n), encode_step(bytes));
        in += 3 * n;
        out += 4 * n;
        done += n;
    }
    return done;
}

KV_AVX512 size_t base64_decode_plain_avx512(const uint8_t *, const uint8_t *in, size_t length,
                                            uint8_t *out, const uint8_t *out_end) {
    size_t groups = 0;
    // Plain steps with room for whole stores; the first other one is taken again below.
    while (length >= 64 && out_end - out >= 64) {
        __m512i bytes;
        if (decode_step(_mm512_loadu_si512(in), &bytes) != 0) {
            break;
        }
        _mm512_storeu_si512(out, bytes);
        in += step_chars;
        length -= step_chars;
        out += step_bytes;
        groups += 16;
    }
    for (;;) {
        // Past a short rest the masked load gives zeros, which are not plain.
        const __m512i chars =
            length >= 64 ? _mm512_loadu_si512(in) : _mm512_maskz_loadu_epi8(low_bits(length), in);
        __m512i bytes;
        const uint64_t bad = decode_step(chars, &bytes);
        const size_t plain = bad == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(bad));
        const size_t n = plain / 4;
        if (n == 16 && out_end - out >= 64) {
            _mm512_storeu_si512(out, bytes);
        } else {
            _mm512_mask_storeu_epi8(out, low_bits(3 * n), bytes);
        }
        groups += n;
        if (n < 16) {
            return groups;
        }
        in += step_chars;
        length -= step_chars;
        out += step_bytes;
    }
}
