// The SSSE3 kernels of the Base64 codec: 12 bytes to 16 characters and back per step. The
// encoder spreads each group of three bytes over four bytes with a byte shuffle and cuts out
// the 6-bit fields with a multiply pair; the decoder checks and translates each character
// through two 16-entry tables indexed by its two nibbles, then packs the fields with
// multiply-adds. Compiled for SSSE3 by the target attribute alone, so that nothing outside these
// functions can pick up SSSE3 instructions.
#include "base64_paths.h"
#include "base64_ssse3_steps.h"

using namespace base64_ssse3;

KV_SSSE3 size_t base64_encode_groups_ssse3(const uint8_t *in, const uint8_t *in_end, size_t groups,
                                           char *out, const char *out_end) {
    // Whole steps of four groups, then one for the last one to three groups of a run while the
    // bytes and the block go on.
    size_t done = 0;
    while (groups - done >= 4 && in_end - in >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), encode_step(bytes));
        in += step_bytes;
        out += step_chars;
        done += 4;
    }
    if (done < groups && in_end - in >= 16 && out_end - out >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), encode_step(bytes));
        done = groups;
    }
    return done;
}

KV_SSSE3 size_t base64_decode_plain_ssse3(const uint8_t *text, const uint8_t *in, size_t length,
                                          uint8_t *out, const uint8_t *out_end) {
    return decode_plain(text, in, length, out, out_end);
}
