// The processor paths of the Base64 codec. base64_encode and base64_decode give the same results
// on every path; the paths differ only in the instructions that do the bulk of the work. The
// path is chosen once, from what the processor and the operating system support, the first time
// either function runs; every thread sees the same choice.
//
// Internal to the codec and its tests: nothing here is exported from the program file.
#ifndef KV_SEAL_BASE64_PATHS_H
#define KV_SEAL_BASE64_PATHS_H

#include <cstddef>
#include <cstdint>

enum class base64_path : int {
    scalar, // plain C++, any x86-64 processor
    ssse3,  // 16-byte vectors
    avx2,   // 32-byte vectors
    avx512, // 64-byte vectors with AVX-512 F, BW, VL and VBMI
};
inline constexpr int base64_path_count = 4;

// "scalar", "ssse3", "avx2" or "avx512"; "?" for a value outside the enumeration.
const char *base64_path_name(base64_path path);

// Whether this processor has the instructions of path and the operating system saves the
// registers it uses. The scalar path is always supported.
bool base64_path_supported(base64_path path);

// The fastest supported path: the one the codec chooses for itself.
base64_path base64_best_path();

// The path that base64_encode and base64_decode take now (chosen on the first call).
base64_path base64_active_path();

// Test-only seam: makes every later call of base64_encode and base64_decode, on every thread,
// take path. Returns false and changes nothing when path is not supported here. The program
// never calls it; tests, the fuzz target and the benchmark do.
bool base64_force_path(base64_path path);

// The vector kernels, one set per path (base64_ssse3.cpp, base64_avx2.cpp, base64_avx512.cpp).
// Each is compiled for its own instruction set and may be called only when
// base64_path_supported says so.
//
// encode_groups: writes the 4 characters of each of the first groups of three bytes at in (at
// most groups of them) to out, and returns how many groups it wrote; the scalar code does the
// rest. Reads no byte at or past in_end, which is at least in + 3 * groups, and writes no byte
// at or past out_end, which is at least out + 4 * groups; so a kernel may read ahead into the
// bytes of the next line and write whole vectors past the groups it was given, over bytes that
// the caller writes afterwards.
//
// decode_plain: decodes groups of four alphabet characters ("=" and bytes outside the alphabet
// excluded) from the start of in[0, length) to three bytes each at out, and returns their
// number. It stops before the first group that holds another byte, and may stop earlier; it
// writes no byte at or past out_end, which leaves room for every such group. It may read the
// bytes from text (the start of the whole text) on, up to in + length.
size_t base64_encode_groups_ssse3(const uint8_t *in, const uint8_t *in_end, size_t groups,
                                  char *out, const char *out_end);
size_t base64_decode_plain_ssse3(const uint8_t *text, const uint8_t *in, size_t length,
                                 uint8_t *out, const uint8_t *out_end);
size_t base64_encode_groups_avx2(const uint8_t *in, const uint8_t *in_end, size_t groups, char *out,
                                 const char *out_end);
size_t base64_decode_plain_avx2(const uint8_t *text, const uint8_t *in, size_t length, uint8_t *out,
                                const uint8_t *out_end);
size_t base64_encode_groups_avx512(const uint8_t *in, const uint8_t *in_end, size_t groups,
                                   char *out, const char *out_end);
size_t base64_decode_plain_avx512(const uint8_t *text, const uint8_t *in, size_t length,
                                  uint8_t *out, const uint8_t *out_end);

#endif
