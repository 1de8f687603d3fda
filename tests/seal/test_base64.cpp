/*
 * Tests base64_encode and base64_decode through their exported C interface: known answers, the
 * line-feed layout, the size and zero fill of the block handed out, refusals, and random checks
 * against OpenSSL's URL-safe encoder and the reference decoder. The encode and decode helpers seed
 * out_length with a sentinel so that a refused call can be shown to leave it alone, copy the
 * result and free the block. The last test repeats a round trip from a C translation unit.
 */
#include "base64.h"
#include "base64_reference.h"
#include "hex.h"
#include "openssl_oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Defined in the C source; returns 1 when "defg" encodes to "ZGVmZw==" and decodes back to the
// same four bytes.
extern "C" int base64_c_round_trip(void);

namespace {

// With INT32_MAX as the line length, (q + 4) / one_line is 0 for every size used here, and the
// texts carry no line feed.
constexpr int32_t one_line = 2147483647;
// Written into out_length before each call; a refused call must leave it unchanged.
constexpr uint64_t untouched = 0xdeadbeefcafef00dULL;

struct Encoded {
    bool ok;
    std::string text;
    uint64_t out_length;
};

Encoded encode(const std::vector<uint8_t> &data, int32_t line_length) {
    uint64_t out_length = untouched;
    char *text = base64_encode(data.data(), data.size(), &out_length, line_length);
    if (text == nullptr) {
        return {false, {}, out_length};
    }
    // text is copied up to the first NUL, which ends the encoding since the block is zero-filled
    // behind it.
    Encoded result{true, text, out_length};
    free(text);
    return result;
}

struct Decoded {
    bool ok;
    std::vector<uint8_t> bytes;
    uint64_t out_length;
};

// The block of a successful decode is (count / 4) * 3 bytes, count being the valid characters;
// reading all of it shows, under AddressSanitizer, that it is no shorter.
Decoded decode(const std::string &text) {
    uint64_t out_length = untouched;
    unsigned char *bytes = base64_decode(text.data(), text.size(), &out_length);
    if (bytes == nullptr) {
        return {false, {}, out_length};
    }
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";
    size_t count = 0;
    for (char c : text) {
        // '=' counts as valid, as it does in the reference decoder; for "QQ==QUJD" count is 8, the
        // block must hold 6 bytes, and out_length is 1.
        count += c != '\0' && alphabet.find(c) != std::string_view::npos;
    }
    EXPECT_LE(out_length, count / 4 * 3);
    // volatile keeps the reads from being dropped, so every byte of the block is touched.
    volatile unsigned char sink = 0;
    for (size_t i = 0; i < count / 4 * 3; ++i) {
        sink = sink ^ bytes[i];
    }
    Decoded result{true, std::vector<uint8_t>(bytes, bytes + out_length), out_length};
    free(bytes);
    return result;
}

std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// RFC 4648 section 10, plus rows whose characters differ in the URL-safe alphabet; lengths 0,
// 1 and 2 mod 3 each end in their own padding.
struct EncodeRow {
    const char *why;
    std::vector<uint8_t> data;
    const char *text;
};
// Example: 0xfb 0xff splits into 111110 111111 1111, padded to 111100, values 62, 63 and 60, which
// give "-_8" and one "=".
const EncodeRow encode_rows[] = {
    {"RFC 4648 s10: empty", {}, ""},
    {"RFC 4648 s10: 1 byte", bytes_of("f"), "Zg=="},
    {"RFC 4648 s10: 2 bytes", bytes_of("fo"), "Zm8="},
    {"RFC 4648 s10: 3 bytes", bytes_of("foo"), "Zm9v"},
    {"RFC 4648 s10: 4 bytes", bytes_of("foob"), "Zm9vYg=="},
    {"RFC 4648 s10: 5 bytes", bytes_of("fooba"), "Zm9vYmE="},
    {"RFC 4648 s10: 6 bytes", bytes_of("foobar"), "Zm9vYmFy"},
    {"values 62 and 63 are - and _", {0xfb, 0xff}, "-_8="},
    {"all ones", {0xff, 0xff, 0xff}, "____"},
    {"all 62", {0xfb, 0xef, 0xbe}, "----"},
    {"one byte 0x64", {0x64}, "ZA=="},
    {"two bytes 0x64 0x65", {0x64, 0x65}, "ZGU="},
};

TEST(Base64Encode, KnownAnswersOnOneLine) {
    for (const EncodeRow &row : encode_rows) {
        SCOPED_TRACE(row.why);
        const Encoded e = encode(row.data, one_line);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.text, row.text);
        // out_length counts the characters, not the terminating NUL.
        EXPECT_EQ(e.out_length, strlen(row.text));
    }
}

// A padded last group never gets a line feed, even when its 4 characters fill a line, while a full
// last line does, as the 24-byte row below shows.
TEST(Base64Encode, ShortLastGroupsNeverTakeALineFeed) {
    for (int32_t line_length : {1, 2, 4, 5, 10, 76, one_line}) {
        SCOPED_TRACE(line_length);
        EXPECT_EQ(encode({0x64}, line_length).text, "ZA==");
        EXPECT_EQ(encode({0x64, 0x65}, line_length).text, "ZGU=");
    }
}

TEST(Base64Encode, LineFeedsAfterFullLines) {
    // 48 bytes give 64 characters on one line, and every expected layout is cut from that text.
    std::vector<uint8_t> data(48);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 37 + 1);
    }
    const std::string flat = encode(data, one_line).text;
    ASSERT_EQ(flat.size(), 64u);
    struct Row {
        const char *why;
        size_t bytes;
        int32_t line_length;
        std::string text;
    };
    // A line holds the smallest multiple of 4 at or above line_length: 10 gives 12, 16 gives 16, 1
    // to 4 give 4 and 5 gives 8. 30 bytes make 40 characters, three lines of 12 and a last line of
    // 4 with no feed.
    const Row rows[] = {
        {"30 bytes, line 10: lines of 12, a 4-character last line", 30, 10,
         flat.substr(0, 12) + "\n" + flat.substr(12, 12) + "\n" + flat.substr(24, 12) + "\n" +
             flat.substr(36, 4)},
        {"24 bytes, line 16: the text ends in a line feed", 24, 16,
         flat.substr(0, 16) + "\n" + flat.substr(16, 16) + "\n"},
        {"line 1 to 4: a line feed after every group", 6, 1,
         flat.substr(0, 4) + "\n" + flat.substr(4, 4) + "\n"},
        {"line 5: two groups a line", 9, 5, flat.substr(0, 8) + "\n" + flat.substr(8, 4)},
        {"line 0 is taken as one line", 30, 0, flat.substr(0, 40)},
        {"a negative line is taken as one line", 30, -5, flat.substr(0, 40)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(row.bytes));
        const Encoded e = encode(part, row.line_length);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.text, row.text);
        EXPECT_EQ(e.out_length, e.text.size());
    }
    // 40 characters and 3 feeds make 43; 32 characters and 2 feeds make 34.
    EXPECT_EQ(encode(std::vector<uint8_t>(data.begin(), data.begin() + 30), 10).out_length, 43u);
    EXPECT_EQ(encode(std::vector<uint8_t>(data.begin(), data.begin() + 24), 16).out_length, 34u);
}

// The block is q + 5 + (q + 4) / line_length bytes, zero-filled behind the text. Reading every
// byte of it shows, under AddressSanitizer, that the block is at least that long.
TEST(Base64Encode, BlockHasTheFormulaSizeAndIsZeroFilled) {
    std::vector<uint8_t> data(1024, 0xa5);
    for (uint64_t length : {0, 1, 2, 3, 4, 5, 47, 48, 512, 1024}) {
        for (int32_t line_length : {1, 3, 10, 76, one_line}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, line " + std::to_string(line_length));
            uint64_t out_length = 0;
            char *text = base64_encode(data.data(), length, &out_length, line_length);
            ASSERT_NE(text, nullptr);
            const uint64_t q = 4 * length / 3;
            const uint64_t size = q + 5 + (q + 4) / static_cast<uint64_t>(line_length);
            // Strictly less, so that at least one zero byte ends the text as a C string.
            ASSERT_LT(out_length, size);
            EXPECT_EQ(strlen(text), out_length);
            for (uint64_t i = out_length; i < size; ++i) {
                ASSERT_EQ(text[i], 0) << "at " << i;
            }
            free(text);
        }
    }
    // The sealed areas: 1024 bytes give 1368 characters in 1370 bytes, 512 give 684 in 687.
    EXPECT_EQ(4 * 1024 / 3 + 5 + (4 * 1024 / 3 + 4) / one_line, 1370);
    EXPECT_EQ(encode(std::vector<uint8_t>(1024), one_line).out_length, 1368u);
    EXPECT_EQ(4 * 512 / 3 + 5 + (4 * 512 / 3 + 4) / one_line, 687);
    EXPECT_EQ(encode(std::vector<uint8_t>(512), one_line).out_length, 684u);
}

TEST(Base64Encode, RefusesSizesThatWrapAndNullData) {
    const unsigned char data[4] = {1, 2, 3, 4};
    struct Row {
        const char *why;
        const unsigned char *data;
        uint64_t length;
        int32_t line_length;
    };
    const Row rows[] = {
        {"4 * length wraps to a small size", data, UINT64_MAX, one_line},
        {"4 * length is exactly 2^64", data, uint64_t{1} << 62, one_line},
        {"wraps, yet with line 1 the size passes the size >= length test", data,
         (uint64_t{1} << 63) - 16, 1},
        {"null data with a length", nullptr, 3, one_line},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        uint64_t out_length = untouched;
        EXPECT_EQ(base64_encode(row.data, row.length, &out_length, row.line_length), nullptr);
        EXPECT_EQ(out_length, untouched);
    }
    // Zero bytes: an empty text, and a null out_length is allowed.
    char *empty = base64_encode(nullptr, 0, nullptr, one_line);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

struct DecodeRow {
    const char *why;
    std::string text;
    bool ok;
    std::vector<uint8_t> bytes;
};
// The valid characters, '=' included, must be a nonzero multiple of 4, and the first group with
// one or two '=' ends the decoding. Example "A=BC": the values 0, 0, 1, 2 give 00 00 42, and the
// single '=' drops the last byte. "QQ==A" has 5 valid characters and fails, even though its padded
// group comes first.
const DecodeRow decode_rows[] = {
    {"three bytes", "QUJD", true, {0x41, 0x42, 0x43}},
    {"one =", "QUI=", true, {0x41, 0x42}},
    {"two =", "QQ==", true, {0x41}},
    {"RFC 4648 s10", "Zm9vYmFy", true, bytes_of("foobar")},
    {"URL-safe characters", "-_8=", true, {0xfb, 0xff}},
    {"space and line feed are skipped", "QU JD\nRA==", true, {0x41, 0x42, 0x43, 0x44}},
    {"+ and / are not in the alphabet", "QUJD+/", true, {0x41, 0x42, 0x43}},
    {"a NUL byte is skipped, not an end", std::string("QU\0JD", 5), true, {0x41, 0x42, 0x43}},
    {"bytes above 0x7f are skipped", "Q\xc3\xa9UJD\xff", true, {0x41, 0x42, 0x43}},
    {"= in the second place counts as padding with value 0", "A=BC", true, {0x00, 0x00}},
    {"the first padded group ends the decoding", "QQ==QUJD", true, {0x41}},
    {"a group split by skipped bytes", "Q\nU\nJ\nD\n", true, {0x41, 0x42, 0x43}},
    {"empty text", "", false, {}},
    {"no valid character", " \n\r+/", false, {}},
    {"three valid characters", "QUJ", false, {}},
    {"three =", "Q===", false, {}},
    {"four =", "====", false, {}},
    {"13 valid characters, though the padded group comes first", "QUJDRA==extra", false, {}},
    {"5 valid characters behind a padded group", "QQ==A", false, {}},
};

TEST(Base64Decode, KnownAnswersAndFailures) {
    for (const DecodeRow &row : decode_rows) {
        SCOPED_TRACE(row.why);
        const Decoded d = decode(row.text);
        ASSERT_EQ(d.ok, row.ok);
        if (row.ok) {
            EXPECT_EQ(to_hex(d.bytes), to_hex(row.bytes));
            EXPECT_EQ(d.out_length, row.bytes.size());
        } else {
            EXPECT_EQ(d.out_length, untouched);
        }
        // The reference decoder is held to the same table, so the table and the reference check
        // each other.
        const auto expected = reference::base64_decode(row.text);
        ASSERT_EQ(expected.has_value(), row.ok) << "the reference disagrees with the table";
        if (expected) {
            EXPECT_EQ(to_hex(*expected), to_hex(row.bytes));
        }
    }
}

TEST(Base64Decode, NullArgumentsGiveNull) {
    uint64_t out_length = untouched;
    EXPECT_EQ(base64_decode(nullptr, 4, &out_length), nullptr);
    EXPECT_EQ(out_length, untouched);
    // A null out_length is refused, even with a valid text.
    EXPECT_EQ(base64_decode("QUJD", 4, nullptr), nullptr);
}

TEST(Base64Decode, ReadsOnlyLengthBytes) {
    // The text goes on past length: only the first 4 bytes count.
    const char text[] = "QUJDRA==";
    uint64_t out_length = 0;
    // A length of 4 stops before "RA==", so only "QUJD" is decoded.
    unsigned char *bytes = base64_decode(text, 4, &out_length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(out_length, 3u);
    EXPECT_EQ(memcmp(bytes, "ABC", 3), 0);
    free(bytes);
}

TEST(Base64Properties, RandomDataRoundTripsAndMatchesOpenSsl) {
    std::mt19937_64 random(0xb64);
    for (int n = 0; n < 2000; ++n) {
        std::vector<uint8_t> data(random() % 300);
        for (uint8_t &b : data) {
            b = static_cast<uint8_t>(random());
        }
        const int32_t line_length =
            n % 3 == 0 ? one_line : static_cast<int32_t>(random() % 100) - 2;
        SCOPED_TRACE("data " + to_hex(data) + " line " + std::to_string(line_length));
        const Encoded e = encode(data, line_length);
        ASSERT_TRUE(e.ok);
        ASSERT_EQ(e.out_length, e.text.size());
        std::string flat;
        for (char c : e.text) {
            if (c != '\n') {
                flat += c;
            }
        }
        ASSERT_EQ(flat, openssl_base64url_encode(data.data(), data.size()));
        // Every line but the last holds the smallest multiple of 4 that is >= line_length.
        if (line_length > 0 && line_length != one_line) {
            const size_t full = (static_cast<size_t>(line_length) + 3) / 4 * 4;
            size_t start = 0;
            for (size_t feed = e.text.find('\n'); feed != std::string::npos;
                 feed = e.text.find('\n', start)) {
                ASSERT_EQ(feed - start, full);
                start = feed + 1;
            }
            ASSERT_LE(e.text.size() - start, full);
        } else {
            ASSERT_EQ(e.text.find('\n'), std::string::npos);
        }
        // The decoder refuses an empty text, so empty data cannot make the round trip.
        if (data.empty()) {
            continue;
        }
        const Decoded d = decode(e.text);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(to_hex(d.bytes), to_hex(data));
    }
}

TEST(Base64Properties, DecoderMatchesTheReferenceOnMangledTexts) {
    std::mt19937_64 random(0xdec0de);
    static const char noise_bytes[] = "=\n \r+/.\0\xff"
                                      "AZaz09-_";
    // The noise mixes bytes that are skipped (line feed, space, CR, +, /, ., NUL, a byte above
    // 0x7f), '=' and alphabet characters, so an edit can change the count of valid characters, add
    // padding or leave the verdict as it was.
    const std::string noise(noise_bytes, sizeof noise_bytes - 1);
    for (int n = 0; n < 20000; ++n) {
        std::vector<uint8_t> data(random() % 40);
        for (uint8_t &b : data) {
            b = static_cast<uint8_t>(random());
        }
        std::string text = encode(data, static_cast<int32_t>(random() % 20)).text;
        for (int edits = static_cast<int>(random() % 4); edits > 0; --edits) {
            // Positions run from 0 to text.size(); at the end only an insert is possible, since no
            // character is there to replace.
            const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            const char c = noise[random() % noise.size()];
            if (random() % 2 == 0 || at == text.size()) {
                text.insert(text.begin() + static_cast<long>(at), c);
            } else {
                text[at] = c;
            }
        }
        SCOPED_TRACE("text " + to_hex(bytes_of(text)));
        const auto expected = reference::base64_decode(text);
        const Decoded d = decode(text);
        // The verdicts must agree, and a refusal must leave out_length untouched.
        ASSERT_EQ(d.ok, expected.has_value());
        if (expected) {
            ASSERT_EQ(to_hex(d.bytes), to_hex(*expected));
        } else {
            ASSERT_EQ(d.out_length, untouched);
        }
    }
}

TEST(Base64Header, CompilesAndWorksFromC) {
    EXPECT_EQ(base64_c_round_trip(), 1);
}

} // namespace
