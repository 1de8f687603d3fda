// The UTF-8 encoder of the Linux stand-ins and the tools (src/utf8.h), and the tests' oracle
// that other tests compare with, both against the known sequences.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "utf8.h"
#include "utf8_oracle.h"

namespace {

std::string hex_of(std::string_view bytes) {
    return to_hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

TEST(Utf8, KnownSequences) {
    for (const utf8_known_sequence &known : utf8_known_sequences) {
        SCOPED_TRACE(known.why);
        std::string encoded;
        append_utf8(encoded, known.code_point);
        EXPECT_EQ(hex_of(encoded), hex_of(known.bytes)) << "src/utf8.h";
        EXPECT_EQ(hex_of(utf8_oracle(known.code_point)), hex_of(known.bytes)) << "oracle";
    }
}

// The oracle has no form for what UTF-8 leaves out, so a test cannot take one from it.
TEST(Utf8, OracleRefusesWhatUtf8LeavesOut) {
    for (const uint32_t code_point : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u}) {
        EXPECT_EQ(utf8_oracle(code_point), "") << std::hex << code_point;
    }
}

} // namespace
