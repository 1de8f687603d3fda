// SHA-256 as FIPS 180-4 (section 6.2) defines it, for the hardware digest.
#ifndef KV_IDENTITY_SHA256_H
#define KV_IDENTITY_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr size_t sha256_digest_size = 32;

// The working state of one digest computation.
struct sha256_state {
    uint8_t block[64];  // the message block being filled
    uint32_t fill;      // bytes now in block: 0 to 63 between input bytes
    uint64_t bit_count; // message bits already compressed (512 per full block)
    uint32_t hash[8];   // the chaining value H0 to H7
};

// Writes the SHA-256 digest of the length bytes at message into digest (32 bytes). message may
// be null when length is 0; digest must not be null.
void sha256_digest(const uint8_t *message, uint64_t length, uint8_t digest[sha256_digest_size]);

// Compresses the full 64-byte block into the hash words (FIPS 180-4, 6.2.2). Leaves fill and
// bit_count alone.
void sha256_compress(sha256_state *state);

// Pads the fill bytes in the block with 0x80, zeros and the message length in bits
// (big-endian), compresses the last one or two blocks and writes the hash words, H0 first and
// each most significant byte first, into digest (32 bytes).
void sha256_finish(sha256_state *state, uint8_t digest[sha256_digest_size]);

#endif
