/*
 * Checks sha256_digest against fixed known answers, against OpenSSL's SHA256 for every length from
 * 0 to 1000 bytes, and by driving sha256_compress and sha256_finish by hand on a sha256_state.
 * digest_hex is the shared path: it hashes a std::string's bytes and renders them with to_hex, so
 * each expectation compares hex strings. The hand-driven test needs its steps in order: seed the
 * state's hash words, compress one full block, set bit_count and fill for the bytes still
 * buffered, then finish.
 */
#include "identity/sha256.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// One row of the known-answer table; why is streamed with a failing comparison, so the row that
// broke is named.
struct known_answer {
    const char *why;
    std::string message;
    const char *digest;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// Turns a hex spelling such as "d3" into the one raw byte 0xd3, so the byte-oriented cases can be
// written as text.
std::string bytes_of(std::string_view hex) {
    std::vector<uint8_t> b = from_hex(hex);
    return std::string(b.begin(), b.end());
}

// The std::string's bytes are hashed as they are, with no terminator, so an empty string hashes
// zero bytes.
std::string digest_hex(const std::string &message) {
    uint8_t digest[sha256_digest_size];
    sha256_digest(reinterpret_cast<const uint8_t *>(message.data()), message.size(), digest);
    return to_hex(digest, sizeof digest);
}

TEST(Sha256, KnownAnswers) {
    const known_answer cases[] = {
        // FIPS 180-4 examples (NIST "SHA256.pdf" example values): one block, two blocks.
        {"FIPS 180-4 example: abc", "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"FIPS 180-4 example: 448-bit message, length needs a second block",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"FIPS 180-4 example: one million 'a'", repeat('a', 1000000),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // NIST SHAVS SHA256ShortMsg.rsp (byte-oriented), Len = 0, 8, 16, 24, 32 bits. Written
        // from memory of the published file and checked here with `openssl dgst -sha256`.
        {"SHAVS Len=0", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHAVS Len=8", bytes_of("d3"),
         "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
        {"SHAVS Len=16", bytes_of("11af"),
         "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
        {"SHAVS Len=24", bytes_of("b4190e"),
         "dff2e73091f6c05e528896c4c831b9448653dc2ff043528f6769437bc7b975c2"},
        {"SHAVS Len=32", bytes_of("74ba2521"),
         "b16aa56be3880d18cd41e68384cf1ec8c17680c45a02b1575dc1518923ae8b0e"},
        // Padding boundaries, 'a' repeated; values computed with `openssl dgst -sha256`.
        {"55 bytes: 0x80 and the length still fit the block", repeat('a', 55),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes: the length needs one more compression", repeat('a', 56),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 bytes: only 0x80 fits behind the message", repeat('a', 63),
         "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 bytes: a full block, padding in a block of its own", repeat('a', 64),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"119 bytes: 55 left in the second block", repeat('a', 119),
         "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {"120 bytes: 56 left in the second block", repeat('a', 120),
         "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    // EXPECT rather than ASSERT, so one wrong digest still lets the remaining rows report.
    for (const known_answer &c : cases)
        EXPECT_EQ(digest_hex(c.message), c.digest) << c.why;
}

// A null pointer with length 0 must be accepted and give the same digest as the empty string in
// the table above.
TEST(Sha256, NullMessageOfLengthZeroIsTheEmptyDigest) {
    uint8_t digest[sha256_digest_size];
    sha256_digest(nullptr, 0, digest);
    EXPECT_EQ(to_hex(digest, sizeof digest),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Differential: OpenSSL's SHA-256 for every length 0..1000 of pseudo-random bytes, so every
// fill of the last block is met many times.
TEST(Sha256, AgreesWithOpenSslForEveryLengthUpTo1000) {
    // A fixed seed makes the bytes, and so any failing length, the same on every run.
    std::mt19937 rng(20261216);
    std::vector<uint8_t> message(1000);
    for (uint8_t &b : message)
        b = static_cast<uint8_t>(rng());
    // The bound is inclusive, so 1001 lengths are hashed; ASSERT_EQ stops at the first length that
    // disagrees, which the message names.
    for (size_t n = 0; n <= message.size(); ++n) {
        uint8_t ours[sha256_digest_size];
        uint8_t theirs[SHA256_DIGEST_LENGTH];
        sha256_digest(message.data(), n, ours);
        SHA256(message.data(), n, theirs);
        ASSERT_EQ(to_hex(ours, sizeof ours), to_hex(theirs, sizeof theirs)) << "length " << n;
    }
}

// The inner steps, driven by hand: finish with 56 bytes in the block compresses twice, so the
// state's bit count must take the whole message into account.
TEST(Sha256, FinishOnAHandFilledStateCountsCompressedBlocks) {
    // 120 bytes: one full 64-byte block, then 56 left over, the first fill at which 0x80 and the
    // 8-byte length no longer fit behind the data.
    const std::string message = repeat('a', 64 + 56);
    sha256_state state{};
    // SHA-256's initial hash value, which the state must hold before its first compression for the
    // result to match digest_hex.
    const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(state.hash, h0, sizeof h0);
    memcpy(state.block, message.data(), 64);
    sha256_compress(&state);
    // Set after the compression, to the 512 bits of the one block already hashed; sha256_finish
    // must add the 56 buffered bytes itself.
    state.bit_count = 512;
    memcpy(state.block, message.data() + 64, 56);
    state.fill = 56;
    uint8_t digest[sha256_digest_size];
    // With fill at 56, finishing needs two compressions: one for the data and 0x80, one more for
    // the length.
    sha256_finish(&state, digest);
    EXPECT_EQ(to_hex(digest, sizeof digest), digest_hex(message));
    // 512 + 56 × 8 = 960 = 8 × 120, so finish leaves the count at the whole message's bits.
    EXPECT_EQ(state.bit_count, 8u * message.size());
}

} // namespace
