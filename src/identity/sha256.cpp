/*
 * Computes SHA-256 in one pass over a whole message. sha256_digest seeds the chaining value from
 * H0, copies the message byte by byte into the 64-byte block and calls sha256_compress each time
 * the block fills. sha256_finish then pads the partial block, adds the length and writes the hash
 * words out. The sha256_state is the only shared data; compress expects a full block, so finish
 * must follow the last input byte.
 */
#include "identity/sha256.h"

#include <array>
#include <cstring>

namespace {

// FIPS 180-4, 5.3.3: the initial hash value.
constexpr std::array<uint32_t, 8> H0 = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// FIPS 180-4, 4.2.2: the 64 round constants.
constexpr std::array<uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n is only 2 to 25 in this file, so the left shift by 32 - n stays below 32.
constexpr uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

// FIPS 180-4, 4.1.2.
constexpr uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) ^ (~x & z);
}
constexpr uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) ^ (x & z) ^ (y & z);
}
constexpr uint32_t Sigma0(uint32_t x) {
    return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
constexpr uint32_t Sigma1(uint32_t x) {
    return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
constexpr uint32_t sigma0(uint32_t x) {
    return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
constexpr uint32_t sigma1(uint32_t x) {
    return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

// Reads most significant byte first: bytes 01 02 03 04 give 0x01020304 on any host.
uint32_t load32_be(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store32_be(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

void sha256_compress(sha256_state *state) {
    uint32_t W[64];
    for (int t = 0; t < 16; ++t)
        W[t] = load32_be(state->block + 4 * t);
    // Unsigned additions wrap modulo 2^32, as the standard's sums require.
    for (int t = 16; t < 64; ++t)
        W[t] = sigma1(W[t - 2]) + W[t - 7] + sigma0(W[t - 15]) + W[t - 16];

    uint32_t a = state->hash[0], b = state->hash[1], c = state->hash[2], d = state->hash[3];
    uint32_t e = state->hash[4], f = state->hash[5], g = state->hash[6], h = state->hash[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t T1 = h + Sigma1(e) + Ch(e, f, g) + K[t] + W[t];
        uint32_t T2 = Sigma0(a) + Maj(a, b, c);
        h = g;
        g = f;
        f = e;
        e = d + T1;
        d = c;
        c = b;
        b = a;
        a = T1 + T2;
    }
    // Adding the working variables back into the chaining value is what carries one block into the
    // next.
    state->hash[0] += a;
    state->hash[1] += b;
    state->hash[2] += c;
    state->hash[3] += d;
    state->hash[4] += e;
    state->hash[5] += f;
    state->hash[6] += g;
    state->hash[7] += h;
}

void sha256_finish(sha256_state *state, uint8_t digest[sha256_digest_size]) {
    // FIPS 180-4, 5.1.1: one 1 bit, zeros, and the 64-bit length so that the last block ends
    // exactly; with 56 or more bytes in the block the length needs a block of its own.
    uint32_t fill = state->fill;
    state->block[fill] = 0x80;
    // Room for the 8-byte length decides the case. With fill 55, 0x80 lands at 55 and the length
    // at 56..63: one block. With fill 56, bytes 57..63 are zeroed, that block is compressed, and a
    // second block gets zeros plus the length.
    if (fill < 56) {
        memset(state->block + fill + 1, 0, 55 - fill);
    } else {
        memset(state->block + fill + 1, 0, 63 - fill);
        sha256_compress(state);
        memset(state->block, 0, 56);
    }
    // Until now bit_count held only full blocks; the leftover bytes join here. For "abc", 0 + 8 *
    // 3 = 24.
    state->bit_count += 8 * uint64_t{fill};
    store32_be(state->block + 56, static_cast<uint32_t>(state->bit_count >> 32));
    store32_be(state->block + 60, static_cast<uint32_t>(state->bit_count));
    sha256_compress(state);
    for (int i = 0; i < 8; ++i)
        store32_be(digest + 4 * i, state->hash[i]);
}

void sha256_digest(const uint8_t *message, uint64_t length, uint8_t digest[sha256_digest_size]) {
    // Value-initialization starts fill and bit_count at zero.
    sha256_state state{};
    for (int i = 0; i < 8; ++i)
        state.hash[i] = H0[i];
    for (uint64_t i = 0; i < length; ++i) {
        state.block[state.fill++] = message[i];
        // Resetting fill after each compress keeps it within 0 to 63, so sha256_finish can write
        // block[fill].
        if (state.fill == 64) {
            sha256_compress(&state);
            state.bit_count += 512;
            state.fill = 0;
        }
    }
    sha256_finish(&state, digest);
}
