/*
 * Runs AES encryption on byte arrays with no lookup tables but the S-box. aes_prepare chooses Nk
 * and Nr into the process-wide globals and allocates the schedule, aes_expand_key fills it word by
 * word from the key, and aes_encrypt_block reads it 16 bytes per round. The block is held in a
 * row-major state between a column-major input transpose and the inverse output transpose.
 * Expansion and encryption both read the globals, so a later aes_prepare for another size
 * invalidates earlier schedules.
 */
#include "aes.h"

#include <cstdlib>

int32_t aes_key_words = 0;
int32_t aes_rounds = 0;
uint8_t aes_round_constant[4] = {0, 0, 0, 0};

namespace {

// The SubBytes table, FIPS 197 Figure 7.
constexpr uint8_t sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// MixColumns coefficients {02, 01, 01, 03}, FIPS 197 section 5.1.3.
constexpr uint8_t mix_coefficients[4] = {0x02, 0x01, 0x01, 0x03};

// Rcon[j] of FIPS 197 section 5.2: x^(j-1) in GF(2^8), recomputed from scratch at every use so
// that no expansion depends on an earlier one.
uint8_t round_constant(int32_t j) {
    // Starts at x^0 and doubles j-2 times past j=1: j=4 gives 2, 4, 8; j=10 gives 0x80 then 0x1b
    // and 0x36 after the reduction in gf256_mul.
    uint8_t rc = 1;
    if (j > 1) {
        rc = 2;
        for (int32_t k = 2; k < j; ++k) {
            rc = gf256_mul(rc, 2);
        }
    }
    return rc;
}

void add_round_key(uint8_t state[16], const uint8_t *schedule, int32_t round) {
    // Each round key is 16 bytes, four schedule words; word c is column c, so round_key[4c+r]
    // lands on state[4r+c].
    const uint8_t *round_key = schedule + 16 * round;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            state[4 * r + c] ^= round_key[4 * c + r];
        }
    }
}

void sub_bytes(uint8_t state[16]) {
    for (int i = 0; i < 16; ++i) {
        state[i] = sbox[state[i]];
    }
}

// Row r is turned left by r places, one place at a time.
void shift_rows(uint8_t state[16]) {
    // Row 0 is left as it is; row 3 takes three single-place turns, which equals one turn right.
    for (int r = 1; r < 4; ++r) {
        uint8_t *row = state + 4 * r;
        for (int turn = 0; turn < r; ++turn) {
            const uint8_t first = row[0];
            row[0] = row[1];
            row[1] = row[2];
            row[2] = row[3];
            row[3] = first;
        }
    }
}

void mix_columns(uint8_t state[16]) {
    for (int c = 0; c < 4; ++c) {
        // The state is row-major, so column c is gathered from indexes c, 4+c, 8+c and 12+c.
        const uint8_t column[4] = {state[c], state[4 + c], state[8 + c], state[12 + c]};
        uint8_t mixed[4];
        aes_mix_column(mix_coefficients, column, mixed);
        for (int r = 0; r < 4; ++r) {
            state[4 * r + c] = mixed[r];
        }
    }
}

} // namespace

// Shift-and-add multiplication: the product gains a for each set bit of b while a is doubled.
// Example 0x80 * 2: step 0 doubles a to 0x1b after reduction, step 1 adds it, giving 0x1b.
uint8_t gf256_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (int step = 0; step < 8; ++step) {
        if (b & 1) {
            product ^= a;
        }
        // A carry out of bit 7 means a degree-8 term; XOR with 0x1b reduces it modulo x^8 + x^4 +
        // x^3 + x + 1.
        const bool carry = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (carry) {
            a ^= 0x1b;
        }
        b >>= 1;
    }
    return product;
}

void aes_mix_column(const uint8_t a[4], const uint8_t b[4], uint8_t d[4]) {
    // d[i] is the sum of a[(i - j) mod 4] * b[j]; with {02, 01, 01, 03} this gives d0 = 2*b0 ^
    // 3*b1 ^ b2 ^ b3.
    d[0] = gf256_mul(a[0], b[0]) ^ gf256_mul(a[3], b[1]) ^ gf256_mul(a[2], b[2]) ^
           gf256_mul(a[1], b[3]);
    d[1] = gf256_mul(a[1], b[0]) ^ gf256_mul(a[0], b[1]) ^ gf256_mul(a[3], b[2]) ^
           gf256_mul(a[2], b[3]);
    d[2] = gf256_mul(a[2], b[0]) ^ gf256_mul(a[1], b[1]) ^ gf256_mul(a[0], b[2]) ^
           gf256_mul(a[3], b[3]);
    d[3] = gf256_mul(a[3], b[0]) ^ gf256_mul(a[2], b[1]) ^ gf256_mul(a[1], b[2]) ^
           gf256_mul(a[0], b[3]);
}

uint8_t *aes_prepare(size_t key_size) {
    switch (key_size) {
    case 24:
        aes_key_words = 6;
        aes_rounds = 12;
        break;
    case 32:
        aes_key_words = 8;
        aes_rounds = 14;
        break;
    default: // 16, and every size the cipher does not know
        aes_key_words = 4;
        aes_rounds = 10;
        break;
    }
    // Nr + 1 round keys: the initial AddRoundKey plus one per round, e.g. 11 * 16 = 176 bytes for
    // a 16-byte key.
    return static_cast<uint8_t *>(malloc(16 * static_cast<size_t>(aes_rounds + 1)));
}

void aes_expand_key(const uint8_t *key, uint8_t *schedule) {
    const int32_t nk = aes_key_words;
    const int32_t total_words = 4 * (aes_rounds + 1);
    // The first Nk words are the key bytes unchanged.
    for (int32_t i = 0; i < 4 * nk; ++i) {
        schedule[i] = key[i];
    }
    // Each later word is word i - Nk XOR temp. For Nk = 8, word 8 gets RotWord, SubWord and
    // Rcon[1], word 12 SubWord alone, the rest the plain previous word.
    for (int32_t i = nk; i < total_words; ++i) {
        const uint8_t *previous = schedule + 4 * (i - 1);
        uint8_t temp[4] = {previous[0], previous[1], previous[2], previous[3]};
        if (i % nk == 0) {
            // RotWord, SubWord, then Rcon[i / Nk].
            const uint8_t rotated[4] = {temp[1], temp[2], temp[3], temp[0]};
            // For Nk = 4 the last use is i = 40, Rcon[10] = 0x36.
            aes_round_constant[0] = round_constant(i / nk);
            for (int j = 0; j < 4; ++j) {
                // Bytes 1 to 3 of aes_round_constant are never written, so the XOR changes only
                // the first byte.
                temp[j] = sbox[rotated[j]] ^ aes_round_constant[j];
            }
        } else if (nk > 6 && i % nk == 4) {
            for (int j = 0; j < 4; ++j) {
                temp[j] = sbox[temp[j]];
            }
        }
        const uint8_t *back = schedule + 4 * (i - nk);
        uint8_t *word = schedule + 4 * i;
        for (int j = 0; j < 4; ++j) {
            word[j] = back[j] ^ temp[j];
        }
    }
}

void aes_encrypt_block(const uint8_t *in, uint8_t *out, const uint8_t *schedule) {
    // Input byte r + 4c is row r, column c (FIPS 197 section 3.4); the state is kept row by row.
    uint8_t state[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            state[4 * r + c] = in[r + 4 * c];
        }
    }
    // Round 0 is the key alone; rounds 1 to Nr - 1 are full rounds.
    add_round_key(state, schedule, 0);
    for (int32_t round = 1; round < aes_rounds; ++round) {
        sub_bytes(state);
        shift_rows(state);
        mix_columns(state);
        add_round_key(state, schedule, round);
    }
    // The last round leaves out MixColumns, as the cipher defines it.
    sub_bytes(state);
    shift_rows(state);
    add_round_key(state, schedule, aes_rounds);
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            out[r + 4 * c] = state[4 * r + c];
        }
    }
}
