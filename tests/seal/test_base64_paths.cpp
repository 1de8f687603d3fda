// Every vector path of the Base64 codec against the scalar one: the same text, length and block
// for every input and line length, the same verdict, bytes and length for every text. A path
// that this processor lacks is reported as skipped.
#include "base64.h"
#include "base64_paths.h"
#include "base64_reference.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t untouched = 0xdeadbeefcafef00dULL;

std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The whole block that base64_encode hands out, as many bytes as the size formula gives (read
// in full, so that AddressSanitizer sees a shorter block), or "null".
struct encoded {
    bool ok;
    std::string block;
    uint64_t out_length;
};

encoded encode_on(base64_path path, const std::vector<uint8_t> &data, int32_t line_length) {
    EXPECT_TRUE(base64_force_path(path));
    // A block of exactly the input's size, so that reading past it is caught.
    auto *exact = static_cast<uint8_t *>(malloc(data.size() + 1));
    if (!data.empty()) {
        memcpy(exact, data.data(), data.size());
    }
    uint64_t out_length = untouched;
    char *text = base64_encode(exact, data.size(), &out_length, line_length);
    free(exact);
    if (text == nullptr) {
        return {false, {}, out_length};
    }
    const uint64_t q = 4 * data.size() / 3;
    const uint64_t line = line_length > 0 ? static_cast<uint64_t>(line_length) : 0;
    const uint64_t size = q + 5 + (line != 0 ? (q + 4) / line : 0);
    encoded result{true, std::string(text, size), out_length};
    free(text);
    return result;
}

struct decoded {
    bool ok;
    std::vector<uint8_t> bytes;
    uint64_t out_length;
};

decoded decode_on(base64_path path, const std::string &text) {
    EXPECT_TRUE(base64_force_path(path));
    auto *exact = static_cast<char *>(malloc(text.size() + 1));
    memcpy(exact, text.data(), text.size());
    uint64_t out_length = untouched;
    unsigned char *bytes = base64_decode(exact, text.size(), &out_length);
    free(exact);
    if (bytes == nullptr) {
        return {false, {}, out_length};
    }
    // The block holds (count / 4) * 3 bytes: touching the last one shows that it is no shorter.
    size_t count = 0;
    for (char c : text) {
        count += strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=", c) !=
                     nullptr &&
                 c != '\0';
    }
    if (count / 4 * 3 != 0) {
        volatile unsigned char last = bytes[count / 4 * 3 - 1];
        (void)last;
    }
    decoded result{true, std::vector<uint8_t>(bytes, bytes + out_length), out_length};
    free(bytes);
    return result;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> data(n);
    for (uint8_t &b : data) {
        b = static_cast<uint8_t>(random());
    }
    return data;
}

std::string text_of(const std::vector<uint8_t> &data, int32_t line_length) {
    base64_force_path(base64_path::scalar);
    uint64_t n = 0;
    char *text = base64_encode(data.data(), data.size(), &n, line_length);
    std::string copy(text, n);
    free(text);
    return copy;
}

// The lengths: every one to 300, which passes each vector width and the short rests of each,
// and larger ones on both sides of a multiple of the 48 bytes (64 characters) of the widest
// step.
std::vector<size_t> lengths() {
    std::vector<size_t> n;
    for (size_t i = 0; i <= 300; ++i) {
        n.push_back(i);
    }
    for (size_t big : {383u, 384u, 385u, 1023u, 1024u, 1025u, 4607u, 4608u, 4609u, 65537u}) {
        n.push_back(big);
    }
    return n;
}

// Each class of line length: none (0, below 0, the largest), a line feed after every group (1
// to 4), two groups a line (5), lines shorter and longer than a vector step, and 76.
const int32_t line_lengths[] = {0,  -1, INT32_MIN, 1,  2,  3,  4,    5,        7,
                                12, 16, 63,        64, 76, 77, 1000, INT32_MAX};

class Base64PathTest : public testing::TestWithParam<base64_path> {
  protected:
    void SetUp() override {
        if (!base64_path_supported(GetParam())) {
            GTEST_SKIP() << "this processor lacks the " << base64_path_name(GetParam()) << " path";
        }
    }
    void TearDown() override {
        base64_force_path(base64_best_path());
    }

    void expect_same_encoding(const std::vector<uint8_t> &data, int32_t line_length) {
        const encoded want = encode_on(base64_path::scalar, data, line_length);
        const encoded got = encode_on(GetParam(), data, line_length);
        ASSERT_EQ(got.ok, want.ok);
        ASSERT_EQ(got.out_length, want.out_length);
        if (got.block != want.block) {
            ADD_FAILURE() << "block differs\n  got  " << got.block.substr(0, 200) << "\n  want "
                          << want.block.substr(0, 200);
        }
    }

    void expect_same_decoding(const std::string &text) {
        const decoded want = decode_on(base64_path::scalar, text);
        const decoded got = decode_on(GetParam(), text);
        ASSERT_EQ(got.ok, want.ok)
            << "text " << hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        ASSERT_EQ(got.out_length, want.out_length);
        ASSERT_EQ(hex(got.bytes.data(), got.bytes.size()),
                  hex(want.bytes.data(), want.bytes.size()));
    }
};

TEST_P(Base64PathTest, EncodesLikeTheScalarPath) {
    // Every byte value, in random order, at every place of a group.
    const std::vector<uint8_t> all = random_bytes(65537, 1);
    for (size_t n : lengths()) {
        const std::vector<uint8_t> data(all.begin(), all.begin() + static_cast<long>(n));
        for (int32_t line_length : line_lengths) {
            SCOPED_TRACE(std::to_string(n) + " bytes, line " + std::to_string(line_length));
            ASSERT_NO_FATAL_FAILURE(expect_same_encoding(data, line_length));
        }
    }
    std::vector<uint8_t> every_value(256 * 3);
    for (size_t i = 0; i < every_value.size(); ++i) {
        every_value[i] = static_cast<uint8_t>(i / 3 + i % 3 * 85);
    }
    expect_same_encoding(every_value, INT32_MAX);
    expect_same_encoding(random_bytes((1 << 20) + 2, 2), INT32_MAX);
    expect_same_encoding(random_bytes((1 << 20) + 1, 3), 76);
}

TEST_P(Base64PathTest, DecodesEncodedTextsLikeTheScalarPath) {
    const std::vector<uint8_t> all = random_bytes(65537, 4);
    for (size_t n : lengths()) {
        const std::vector<uint8_t> data(all.begin(), all.begin() + static_cast<long>(n));
        for (int32_t line_length : {INT32_MAX, 1, 5, 76}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, line " + std::to_string(line_length));
            ASSERT_NO_FATAL_FAILURE(expect_same_decoding(text_of(data, line_length)));
        }
    }
    expect_same_decoding(text_of(random_bytes((1 << 20) + 1, 5), INT32_MAX));
}

// "=" in each place, alone and in runs of two to four, everywhere in a text that spans several
// steps of the widest path; and the failures that a padded group brings.
TEST_P(Base64PathTest, DecodesPaddingAnywhereLikeTheScalarPath) {
    const std::string text = text_of(random_bytes(150, 6), INT32_MAX); // 200 characters
    for (size_t at = 0; at < text.size(); ++at) {
        for (size_t run = 1; run <= 4 && at + run <= text.size(); ++run) {
            SCOPED_TRACE(std::to_string(run) + " \"=\" at " + std::to_string(at));
            std::string padded = text;
            padded.replace(at, run, run, '=');
            ASSERT_NO_FATAL_FAILURE(expect_same_decoding(padded));
            // Padding in the last group only, and a text that goes on after it.
            ASSERT_NO_FATAL_FAILURE(expect_same_decoding(padded.substr(0, (at / 4 + 1) * 4)));
            ASSERT_NO_FATAL_FAILURE(expect_same_decoding(padded.substr(0, (at / 4 + 1) * 4) + "Q"));
        }
    }
}

// A byte outside the alphabet at every offset (each byte value in turn), inserted or in place
// of a character, so that the count of valid characters is or is not a multiple of 4; and each
// byte value at every place of the widest step.
TEST_P(Base64PathTest, SkipsBytesOutsideTheAlphabetLikeTheScalarPath) {
    std::vector<char> outside;
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        if (c == '=' || c == '\0' ||
            strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", c) ==
                nullptr) {
            outside.push_back(c);
        }
    }
    const std::string text = text_of(random_bytes(150, 7), INT32_MAX);
    for (size_t at = 0; at <= text.size(); ++at) {
        const char c = outside[at % outside.size()];
        SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(c)) + " at " +
                     std::to_string(at));
        std::string inserted = text;
        inserted.insert(at, 1, c);
        ASSERT_NO_FATAL_FAILURE(expect_same_decoding(inserted));
        if (at < text.size()) {
            std::string replaced = text;
            replaced[at] = c;
            ASSERT_NO_FATAL_FAILURE(expect_same_decoding(replaced));
        }
    }
    const std::string plain(64 * 3, 'Q');
    for (int b = 0; b < 256; ++b) {
        for (size_t at : {0u, 1u, 15u, 16u, 31u, 32u, 47u, 63u, 64u, 100u, 191u}) {
            SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
            std::string one = plain;
            one[at] = static_cast<char>(b);
            ASSERT_NO_FATAL_FAILURE(expect_same_decoding(one));
        }
    }
}

// Line breaks of every kind, bytes outside the alphabet in clusters, and the failure cases:
// random edits of encoded texts, checked against the scalar path and the decoder written from
// the rules.
TEST_P(Base64PathTest, DecodesMangledTextsLikeTheScalarPath) {
    std::mt19937_64 random(8);
    static const char noise_bytes[] = "=\n \r\t+/.\0\x80\xff"
                                      "AZaz09-_";
    const std::string noise(noise_bytes, sizeof noise_bytes - 1);
    for (int n = 0; n < 3000; ++n) {
        std::string text = text_of(random_bytes(random() % 400, random()),
                                   static_cast<int32_t>(random() % 90) - 2);
        for (int edits = static_cast<int>(random() % 5); edits > 0; --edits) {
            const size_t at = random() % (text.size() + 1);
            const std::string cluster(random() % 3 + 1, noise[random() % noise.size()]);
            if (random() % 2 == 0 || at == text.size()) {
                text.insert(at, cluster);
            } else {
                text.replace(at, 1, cluster);
            }
        }
        SCOPED_TRACE("text " + hex(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        ASSERT_NO_FATAL_FAILURE(expect_same_decoding(text));
        const decoded got = decode_on(GetParam(), text);
        const auto expected = reference::base64_decode(text);
        ASSERT_EQ(got.ok, expected.has_value());
        if (expected) {
            ASSERT_EQ(hex(got.bytes.data(), got.bytes.size()),
                      hex(expected->data(), expected->size()));
        }
    }
}

TEST_P(Base64PathTest, FailsLikeTheScalarPath) {
    const char *const failing[] = {
        "",              // empty
        "\n\n\n\n",      // no valid character
        "QUJ",           // 3 valid characters
        "Q===",          // three "="
        "====",          // four "="
        "QUJDRA==extra", // 13 valid characters
    };
    for (const char *text : failing) {
        SCOPED_TRACE(text);
        ASSERT_NO_FATAL_FAILURE(expect_same_decoding(text));
        EXPECT_FALSE(decode_on(GetParam(), text).ok);
        EXPECT_EQ(decode_on(GetParam(), text).out_length, untouched);
    }
    // 64 and 128 valid characters and one more, in a text long enough for the widest step.
    const std::string long_text = text_of(random_bytes(96, 9), INT32_MAX);
    expect_same_decoding(long_text + "A");
    EXPECT_FALSE(decode_on(GetParam(), long_text + "A").ok);
    // Null arguments.
    ASSERT_TRUE(base64_force_path(GetParam()));
    uint64_t out_length = untouched;
    EXPECT_EQ(base64_decode(nullptr, 4, &out_length), nullptr);
    EXPECT_EQ(base64_encode(nullptr, 3, &out_length, 76), nullptr);
    EXPECT_EQ(
        base64_encode(reinterpret_cast<const unsigned char *>("abc"), UINT64_MAX, &out_length, 76),
        nullptr);
    EXPECT_EQ(out_length, untouched);
}

INSTANTIATE_TEST_SUITE_P(VectorPaths, Base64PathTest,
                         testing::Values(base64_path::ssse3, base64_path::avx2,
                                         base64_path::avx512),
                         [](const testing::TestParamInfo<base64_path> &info) {
                             return std::string(base64_path_name(info.param));
                         });

// The paths that the codec finds are those that the compiler's own reading of CPUID finds (which
// also asks the operating system about the wide registers), and it takes the best of them.
TEST(Base64PathChoice, FollowsTheProcessor) {
    EXPECT_TRUE(base64_path_supported(base64_path::scalar));
    EXPECT_EQ(base64_path_supported(base64_path::ssse3), __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(base64_path_supported(base64_path::avx2), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(base64_path_supported(base64_path::avx512),
              __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi"));
    base64_path best = base64_path::scalar;
    for (int p = 0; p < base64_path_count; ++p) {
        if (base64_path_supported(static_cast<base64_path>(p))) {
            best = static_cast<base64_path>(p);
        }
    }
    EXPECT_EQ(base64_best_path(), best);
    // The codec chose the best path on its first call (every test that forces another puts the
    // best one back).
    EXPECT_EQ(base64_active_path(), best);
    EXPECT_STREQ(base64_path_name(base64_best_path()), base64_path_name(best));
    // Forcing moves the exported functions to the path; an unsupported path is refused.
    ASSERT_TRUE(base64_force_path(base64_path::scalar));
    EXPECT_EQ(base64_active_path(), base64_path::scalar);
    ASSERT_TRUE(base64_force_path(best));
    EXPECT_EQ(base64_active_path(), best);
    for (int p = 0; p < base64_path_count; ++p) {
        if (!base64_path_supported(static_cast<base64_path>(p))) {
            EXPECT_FALSE(base64_force_path(static_cast<base64_path>(p)));
            EXPECT_EQ(base64_active_path(), best);
        }
    }
}

} // namespace
