/*
 * Checks the AES key expansion and block encryption against the FIPS 197 tables, the GF(2^8)
 * product and column mixing, and OpenSSL's AES-ECB on random keys and blocks. Each test expands a
 * key through expand, which calls aes_prepare for the schedule block and then aes_expand_key to
 * fill it. The tests then read aes_rounds and aes_key_words, expecting them to match the key size
 * last prepared. Each test frees every schedule it asked for once it is done with it.
 */
#include "aes.h"
#include "hex.h"
#include "openssl_oracle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// A schedule block from aes_prepare and its size in bytes; the holder owns bytes and must free it.
struct Schedule {
    uint8_t *bytes;
    size_t size;
};

// The size is taken from aes_rounds after aes_prepare has run, so the two calls must come in this
// order: 10 rounds give 16 * 11 = 176 bytes, 14 rounds give 240. On a null block the key is not
// expanded, and callers assert on null before reading.
Schedule expand(const std::vector<uint8_t> &key, size_t key_size) {
    uint8_t *schedule = aes_prepare(key_size);
    if (schedule != nullptr) {
        aes_expand_key(key.data(), schedule);
    }
    return {schedule, 16 * static_cast<size_t>(aes_rounds + 1)};
}

// OpenSSL's AES-ECB, without padding, as the independent encryption of one block.
std::vector<uint8_t> openssl_encrypt(const std::vector<uint8_t> &key, const uint8_t block[16]) {
    std::vector<uint8_t> out(16);
    // A failed OpenSSL call is reported here, and the zero-filled out is still returned, so the
    // comparison that follows fails as well.
    EXPECT_TRUE(openssl_aes_ecb(true, key.data(), key.size(), block, 16, out.data()));
    return out;
}

// FIPS 197 Appendix C (C.1, C.2, C.3) and Appendix B: key, plaintext, ciphertext, and the last
// round key of the expansion (round[Nr].k_sch in Appendix C).
struct KnownAnswer {
    const char *source;
    const char *key;
    const char *plaintext;
    const char *ciphertext;
    const char *last_round_key;
    // Expected aes_rounds after expanding this key: 10, 12 or 14 for a 16-, 24- or 32-byte key.
    int32_t rounds;
};
const KnownAnswer known_answers[] = {
    {"FIPS 197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", "13111d7fe3944a17f307a78b4d2b30c5", 10},
    {"FIPS 197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191",
     "a4970a331a78dc09c418c271e3a41d5d", 12},
    {"FIPS 197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089",
     "24fc79ccbf0979e9371ac23c6d68de36", 14},
    {"FIPS 197 B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32", "d014f9a8c9ee2589e13f0cc8b6630ca6", 10},
};

TEST(Aes, FipsKnownAnswersEncryptAndEndInTheLastRoundKey) {
    for (const KnownAnswer &row : known_answers) {
        SCOPED_TRACE(row.source);
        const std::vector<uint8_t> key = from_hex(row.key);
        const std::vector<uint8_t> plaintext = from_hex(row.plaintext);
        const Schedule schedule = expand(key, key.size());
        ASSERT_NE(schedule.bytes, nullptr);
        EXPECT_EQ(aes_rounds, row.rounds);
        EXPECT_EQ(aes_key_words, static_cast<int32_t>(key.size() / 4));
        // The last round key is the final 16 bytes of the schedule, bytes 160 to 175 for a 16-byte
        // key.
        EXPECT_EQ(to_hex(schedule.bytes + schedule.size - 16, 16), row.last_round_key);

        uint8_t out[16];
        aes_encrypt_block(plaintext.data(), out, schedule.bytes);
        EXPECT_EQ(to_hex(out, 16), row.ciphertext);

        // In place: input and output are the same 16 bytes.
        uint8_t block[16];
        std::copy(plaintext.begin(), plaintext.end(), block);
        aes_encrypt_block(block, block, schedule.bytes);
        EXPECT_EQ(to_hex(block, 16), row.ciphertext);
        free(schedule.bytes);
    }
}

// FIPS 197 Appendix A: the key expansions, words w[0..3], the first expanded words and the
// last word of each schedule.
struct Expansion {
    const char *source;
    const char *key;
    // Index of the first 32-bit word compared; it starts at byte 4 * word of the schedule.
    size_t word;
    const char *words;
};
const Expansion expansions[] = {
    {"FIPS 197 A.1 w4..w7", "2b7e151628aed2a6abf7158809cf4f3c", 4,
     "a0fafe1788542cb123a339392a6c7605"},
    {"FIPS 197 A.1 w43", "2b7e151628aed2a6abf7158809cf4f3c", 43, "b6630ca6"},
    {"FIPS 197 A.2 w6..w7", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 6,
     "fe0c91f72402f5a5"},
    {"FIPS 197 A.2 w51", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 51, "01002202"},
    {"FIPS 197 A.3 w8..w9", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 8,
     "9ba354118e6925af"},
    {"FIPS 197 A.3 w12 (SubWord only)",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 12, "a8b09c1a"},
    {"FIPS 197 A.3 w59", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 59,
     "706c631e"},
};

TEST(Aes, FipsKeyExpansionWords) {
    for (const Expansion &row : expansions) {
        SCOPED_TRACE(row.source);
        const std::vector<uint8_t> key = from_hex(row.key);
        const std::vector<uint8_t> words = from_hex(row.words);
        const Schedule schedule = expand(key, key.size());
        ASSERT_NE(schedule.bytes, nullptr);
        // Keeps the read inside the schedule: w43 of a 16-byte key ends at 4 * 43 + 4 = 176, w51
        // of a 24-byte key at 208 and w59 of a 32-byte key at 240, exactly the schedule sizes.
        ASSERT_LE(4 * row.word + words.size(), schedule.size);
        // The schedule begins with the key bytes themselves.
        EXPECT_EQ(to_hex(schedule.bytes, key.size()), row.key);
        EXPECT_EQ(to_hex(schedule.bytes + 4 * row.word, words.size()), row.words);
        free(schedule.bytes);
    }
}

TEST(Aes, UnknownKeySizesAreTakenAs16Bytes) {
    // Only the first 16 key bytes may be read: the rest of the key differs between the runs.
    std::vector<uint8_t> key = from_hex(known_answers[0].key);
    for (size_t size : {size_t{20}, size_t{0}, size_t{64}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> longer = key;
        // Filled up to 64 bytes with size + 1 (21, 1 and 65), so each run has different bytes past
        // the first 16; matching C.1 shows they were ignored.
        longer.resize(64, static_cast<uint8_t>(size + 1));
        const Schedule schedule = expand(longer, size);
        ASSERT_NE(schedule.bytes, nullptr);
        EXPECT_EQ(aes_key_words, 4);
        EXPECT_EQ(aes_rounds, 10);
        EXPECT_EQ(schedule.size, 176u);
        EXPECT_EQ(to_hex(schedule.bytes + 160, 16), known_answers[0].last_round_key);
        free(schedule.bytes);
    }
}

// The 32-byte schedule is built, keys of every size are expanded in between, and then it is built
// again; both must match byte for byte, so nothing left by an earlier key may change a later
// expansion.
TEST(Aes, RepeatedExpansionGivesTheSameSchedule) {
    const std::vector<uint8_t> key = from_hex(known_answers[2].key);
    const Schedule first = expand(key, 32);
    ASSERT_NE(first.bytes, nullptr);
    // Copied before the free, because the comparison comes after the block is released.
    const std::vector<uint8_t> before(first.bytes, first.bytes + first.size);
    free(first.bytes);
    for (const KnownAnswer &other : known_answers) {
        const std::vector<uint8_t> other_key = from_hex(other.key);
        free(expand(other_key, other_key.size()).bytes);
    }
    const Schedule again = expand(key, 32);
    ASSERT_NE(again.bytes, nullptr);
    EXPECT_EQ(to_hex(again.bytes, again.size), to_hex(before.data(), before.size()));
    free(again.bytes);
}

TEST(Aes, Gf256MultiplicationAndColumnMixing) {
    // FIPS 197 section 4.2: {57} * {83} = {c1}, {57} * {13} = {fe}; section 4.2.1 xtime steps.
    EXPECT_EQ(gf256_mul(0x57, 0x83), 0xc1);
    EXPECT_EQ(gf256_mul(0x57, 0x13), 0xfe);
    // 0x57 * 0x02 = 0xae and 0x57 * 0x10 = 0x07 are the steps behind 0x57 * 0x13: 0x07 ^ 0xae ^
    // 0x57 = 0xfe.
    EXPECT_EQ(gf256_mul(0x57, 0x02), 0xae);
    EXPECT_EQ(gf256_mul(0x57, 0x10), 0x07);
    // For every a, 1 is the identity and 0 gives 0; all 65536 pairs are checked for commutativity,
    // with ASSERT so that the first mismatch ends the test.
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(gf256_mul(static_cast<uint8_t>(a), 1), a);
        EXPECT_EQ(gf256_mul(static_cast<uint8_t>(a), 0), 0);
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(gf256_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                      gf256_mul(static_cast<uint8_t>(b), static_cast<uint8_t>(a)))
                << a << " * " << b;
        }
    }
    // The classic MixColumns test column: db 13 53 45 -> 8e 4d a1 bc.
    const uint8_t coefficients[4] = {0x02, 0x01, 0x01, 0x03};
    const uint8_t column[4] = {0xdb, 0x13, 0x53, 0x45};
    uint8_t mixed[4];
    aes_mix_column(coefficients, column, mixed);
    EXPECT_EQ(to_hex(mixed, 4), "8e4da1bc");
}

TEST(Aes, MatchesOpenSslForRandomKeysAndBlocks) {
    // A fixed seed makes each failing key and block reproducible; every byte is the low 8 bits of
    // a 64-bit draw.
    std::mt19937_64 random(0x5ea1);
    for (size_t key_size : {size_t{16}, size_t{24}, size_t{32}}) {
        SCOPED_TRACE(key_size);
        // A fresh key for every block, so the expansion is compared against OpenSSL as well as the
        // rounds.
        for (int n = 0; n < 10000; ++n) {
            std::vector<uint8_t> key(key_size);
            uint8_t block[16];
            for (uint8_t &b : key) {
                b = static_cast<uint8_t>(random());
            }
            for (uint8_t &b : block) {
                b = static_cast<uint8_t>(random());
            }
            const Schedule schedule = expand(key, key_size);
            ASSERT_NE(schedule.bytes, nullptr);
            uint8_t out[16];
            aes_encrypt_block(block, out, schedule.bytes);
            free(schedule.bytes);
            const std::vector<uint8_t> expected = openssl_encrypt(key, block);
            ASSERT_EQ(to_hex(out, 16), to_hex(expected.data(), expected.size()))
                << "key " << to_hex(key.data(), key.size()) << " block " << to_hex(block, 16);
        }
    }
}

} // namespace
