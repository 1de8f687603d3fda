// The tests' UTF-8 oracle, apart from the encoder of src/utf8.h: known byte sequences (the
// examples of RFC 3629 section 7 and the boundaries of each sequence length), and glibc's own
// encoder (iconv) for any other code point. Tests compare texts with utf8_oracle; utf8_test.cpp
// holds both it and src/utf8.h to the known sequences.
#ifndef KV_TESTS_UTF8_ORACLE_H
#define KV_TESTS_UTF8_ORACLE_H

#include <cstdint>
#include <iconv.h>
#include <string>
#include <string_view>

struct utf8_known_sequence {
    uint32_t code_point;
    std::string_view bytes;
    const char *why;
};

inline constexpr utf8_known_sequence utf8_known_sequences[] = {
    // RFC 3629 section 7: "A<NOT IDENTICAL TO><ALPHA>.", the Korean word "hangugeo", the
    // Japanese word "nihongo", and U+233B4 (a Chinese character) after the byte order mark.
    {0x0041, "\x41", "RFC 3629: A"},
    {0x2262, "\xE2\x89\xA2", "RFC 3629: NOT IDENTICAL TO"},
    {0x0391, "\xCE\x91", "RFC 3629: GREEK CAPITAL LETTER ALPHA"},
    {0x002E, "\x2E", "RFC 3629: FULL STOP"},
    {0xD55C, "\xED\x95\x9C", "RFC 3629: hangugeo, first syllable"},
    {0xAD6D, "\xEA\xB5\xAD", "RFC 3629: hangugeo, second syllable"},
    {0xC5B4, "\xEC\x96\xB4", "RFC 3629: hangugeo, third syllable"},
    {0x65E5, "\xE6\x97\xA5", "RFC 3629: nihongo, first character"},
    {0x672C, "\xE6\x9C\xAC", "RFC 3629: nihongo, second character"},
    {0x8A9E, "\xE8\xAA\x9E", "RFC 3629: nihongo, third character"},
    {0xFEFF, "\xEF\xBB\xBF", "RFC 3629: byte order mark"},
    {0x233B4, "\xF0\xA3\x8E\xB4", "RFC 3629: U+233B4"},
    // The ends of each length (RFC 3629 section 3's table), and the code points around the
    // surrogates, which UTF-8 leaves out.
    {0x0001, "\x01", "first code point after NUL"},
    {0x007F, "\x7F", "last of one byte"},
    {0x0080, "\xC2\x80", "first of two bytes"},
    {0x07FF, "\xDF\xBF", "last of two bytes"},
    {0x0800, "\xE0\xA0\x80", "first of three bytes"},
    {0xD7FF, "\xED\x9F\xBF", "last before the surrogates"},
    {0xE000, "\xEE\x80\x80", "first after the surrogates"},
    {0xFFFD, "\xEF\xBF\xBD", "replacement character"},
    {0xFFFF, "\xEF\xBF\xBF", "last of three bytes"},
    {0x10000, "\xF0\x90\x80\x80", "first of four bytes"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF", "last code point"},
};

// The UTF-8 form of code_point by glibc's iconv (from UTF-32LE). Empty for a code point that
// has none: a surrogate, or one above U+10FFFF.
inline std::string utf8_oracle(uint32_t code_point) {
    static const iconv_t converter = iconv_open("UTF-8", "UTF-32LE");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return {};
    }
    char in[4] = {static_cast<char>(code_point), static_cast<char>(code_point >> 8),
                  static_cast<char>(code_point >> 16), static_cast<char>(code_point >> 24)};
    char out[8];
    char *from = in;
    char *to = out;
    size_t from_left = sizeof in;
    size_t to_left = sizeof out;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &from, &from_left, &to, &to_left) == static_cast<size_t>(-1)) {
        return {};
    }
    return std::string(out, sizeof out - to_left);
}

#endif
