// The block cipher of FIPS 197 (AES), encryption only, for 128-, 192- and 256-bit keys.
//
// Byte-oriented and small on purpose: one S-box, every GF(2^8) product computed bit by bit, no
// round tables and no processor AES instructions. Record sealing is the only user.
//
// Not reentrant: the round parameters below are process-wide. A key schedule works only with
// the parameters of the most recent aes_prepare, so prepare, expand and encrypt for one key size
// before another aes_prepare, and use the cipher from one thread at a time.
//
// Calling order: aes_prepare, aes_expand_key with a key of the prepared size, aes_encrypt_block
// any number of times, then free() of the schedule.
#ifndef KV_SEAL_AES_H
#define KV_SEAL_AES_H

#include <cstddef>
#include <cstdint>

// Nk of FIPS 197 (4, 6 or 8); 0 until the first aes_prepare.
extern int32_t aes_key_words;
// Nr of FIPS 197 (10, 12 or 14); 0 until the first aes_prepare.
extern int32_t aes_rounds;
// Working word of aes_expand_key: byte 0 is the current round constant, bytes 1 to 3 stay 0.
extern uint8_t aes_round_constant[4];

// Sets aes_key_words and aes_rounds for a key of key_size bytes (16, 24 or 32; any other size is
// taken as 16) and returns a new, uninitialised key schedule of 16 * (Nr + 1) bytes (176, 208 or
// 240), which the caller releases with free(). Returns null when the heap cannot supply it; the
// round parameters are set either way.
uint8_t *aes_prepare(size_t key_size);

// Fills all 16 * (Nr + 1) bytes of schedule from the 4 * Nk bytes of key (FIPS 197 section 5.2).
// Neither argument is checked: both must be valid for the prepared key size.
void aes_expand_key(const uint8_t *key, uint8_t *schedule);

// Encrypts the 16 bytes at in into the 16 bytes at out under schedule (FIPS 197 section 5.1).
// The input is read whole before out is written, so in and out may be the same block. Nothing is
// checked: schedule must have been filled by aes_expand_key after the latest aes_prepare.
void aes_encrypt_block(const uint8_t *in, uint8_t *out, const uint8_t *schedule);

// d = a * b for two 4-byte words taken as polynomials over GF(2^8) modulo x^4 + 1 (FIPS 197
// section 4.3); a is the coefficient word, b the column. d must not overlap a or b.
void aes_mix_column(const uint8_t a[4], const uint8_t b[4], uint8_t d[4]);

// The product of a and b in GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x + 1.
uint8_t gf256_mul(uint8_t a, uint8_t b);

#endif
