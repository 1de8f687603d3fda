// What the vendor-side tools print of a record: UTF-8 with one escaping, "\u" and four
// lowercase hex digits (a UTF-16 surrogate pair of them above U+FFFF), for every character
// that could steer the terminal or hide or reorder what the reader sees, and "\\" for the
// backslash, so that the printed text reads back to the value unambiguously. The same escaping
// serves plain text (kv-identity, ucid-open, the service's listing), the console's pages, and
// JSON strings, where it is valid JSON that decodes to the value itself. Header-only, so that
// kv-identity, which is built for Windows too, takes it without the rest of tools/common.
#ifndef KV_TOOLS_TEXT_OUTPUT_H
#define KV_TOOLS_TEXT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utf8.h"

// The characters that the tools print escaped: the controls, the line and paragraph
// separators, and every character that Unicode 15 lists as Default_Ignorable_Code_Point
// (DerivedCoreProperties.txt) or as a format character (general category Cf,
// UnicodeData.txt): none of them shows as itself, and some reorder or hide what follows.
constexpr bool is_escaped_in_output(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||   // C0, DEL and C1 controls
           c == 0x00AD || c == 0x034F ||             // soft hyphen, combining grapheme joiner
           (c >= 0x0600 && c <= 0x0605) ||           // Arabic number signs (Cf)
           c == 0x061C || c == 0x06DD || c == 0x070F // Arabic letter mark, end of ayah, SAM
           || (c >= 0x0890 && c <= 0x0891) || c == 0x08E2 || // Arabic pound and piastre marks
           (c >= 0x115F && c <= 0x1160) ||                   // Hangul jamo fillers
           (c >= 0x17B4 && c <= 0x17B5) ||                   // Khmer inherent vowels
           (c >= 0x180B && c <= 0x180F) ||   // Mongolian variation selectors, vowel separator
           (c >= 0x200B && c <= 0x200F) ||   // zero-width space, (non-)joiner, LRM, RLM
           c == 0x2028 || c == 0x2029 ||     // line and paragraph separators
           (c >= 0x202A && c <= 0x202E) ||   // bidi embeddings, pop and overrides
           (c >= 0x2060 && c <= 0x206F) ||   // word joiner, invisible operators, isolates
           c == 0x3164 ||                    // Hangul filler
           (c >= 0xFE00 && c <= 0xFE0F) ||   // variation selectors
           c == 0xFEFF ||                    // zero-width no-break space
           c == 0xFFA0 ||                    // halfwidth Hangul filler
           (c >= 0xFFF0 && c <= 0xFFFB) ||   // unassigned specials, interlinear annotation
           c == 0x110BD || c == 0x110CD ||   // Kaithi number signs
           (c >= 0x13430 && c <= 0x1343F) || // Egyptian hieroglyph format controls
           (c >= 0x1BCA0 && c <= 0x1BCA3) || // shorthand format controls
           (c >= 0x1D173 && c <= 0x1D17A) || // musical symbol format controls
           (c >= 0xE0000 && c <= 0xE0FFF);   // tags, variation selectors supplement
}

// Appends the escape of code point c (at most U+10FFFF): "\u" and four lowercase hex digits,
// and for a code point above U+FFFF its UTF-16 surrogate pair so, "\udb40\udc01" for
// U+E0001, as JSON writes it; one form for every tool and page.
inline void append_code_point_escape(std::string &out, char32_t c) {
    constexpr char hex[] = "0123456789abcdef";
    const auto unit = [&](char32_t u) {
        const char escape[6] = {
            '\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
        out.append(escape, sizeof escape);
    };
    if (c >= 0x10000) {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        unit(c);
    }
}

enum class printable_form {
    text, // a line of plain text: the escapes above
    json, // inside a JSON string: the same, and '"' as \"
};

// Appends code point c (at most U+10FFFF, not a surrogate) to out as the tools print it.
inline void append_printable(std::string &out, char32_t c, printable_form form) {
    if (c == '\\') {
        out += "\\\\";
    } else if (c == '"' && form == printable_form::json) {
        out += "\\\"";
    } else if (is_escaped_in_output(c)) {
        append_code_point_escape(out, c);
    } else {
        append_utf8(out, c);
    }
}

// The code point of the UTF-16 units at units[*i], which *i then passes. An unpaired surrogate
// gives U+FFFD, or, when replace is false, 0xFFFFFFFF.
inline char32_t next_utf16_code_point(std::u16string_view units, size_t *i, bool replace) {
    const char32_t u = units[(*i)++];
    if (u >= 0xD800 && u <= 0xDBFF && *i < units.size() && units[*i] >= 0xDC00 &&
        units[*i] <= 0xDFFF) {
        return 0x10000 + ((u - 0xD800) << 10) + (units[(*i)++] - 0xDC00);
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
        return replace ? 0xFFFD : 0xFFFFFFFF;
    }
    return u;
}

// The code point of the UTF-8 text at text[*i], which *i then passes. A byte that does not
// start a well-formed sequence (RFC 3629: no overlong form, no surrogate, nothing above
// U+10FFFF) gives U+FFFD and passes that one byte.
inline char32_t next_utf8_code_point(std::string_view text, size_t *i) {
    const auto lead = static_cast<unsigned char>(text[*i]);
    size_t n = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++*i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 3, c = lead & 0x07, least = 0x10000;
    } else {
        ++*i;
        return 0xFFFD;
    }
    if (text.size() - *i <= n) {
        ++*i;
        return 0xFFFD;
    }
    for (size_t k = 1; k <= n; ++k) {
        const auto b = static_cast<unsigned char>(text[*i + k]);
        if ((b & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++*i;
        return 0xFFFD;
    }
    *i += n + 1;
    return c;
}

// Appends UTF-16 units as the tools print them; an unpaired surrogate prints as U+FFFD.
inline void append_printable_utf16(std::string &out, std::u16string_view units,
                                   printable_form form) {
    for (size_t i = 0; i < units.size();) {
        append_printable(out, next_utf16_code_point(units, &i, true), form);
    }
}

// Appends UTF-8 text as the tools print it; a malformed byte prints as U+FFFD.
inline void append_printable_utf8(std::string &out, std::string_view text, printable_form form) {
    for (size_t i = 0; i < text.size();) {
        append_printable(out, next_utf8_code_point(text, &i), form);
    }
}

// Appends a JSON string, quotes included, of UTF-8 text or of UTF-16 units.
inline void append_json_string(std::string &out, std::string_view text) {
    out += '"';
    append_printable_utf8(out, text, printable_form::json);
    out += '"';
}
inline void append_json_string(std::string &out, std::u16string_view units) {
    out += '"';
    append_printable_utf16(out, units, printable_form::json);
    out += '"';
}

// The UTF-8 form of well-formed UTF-16 units, unescaped (what the service stores). False, *out
// cleared, when the units hold an unpaired surrogate.
inline bool utf8_of_utf16(std::u16string_view units, std::string *out) {
    out->clear();
    for (size_t i = 0; i < units.size();) {
        const char32_t c = next_utf16_code_point(units, &i, false);
        if (c == 0xFFFFFFFF) {
            out->clear();
            return false;
        }
        append_utf8(*out, c);
    }
    return true;
}

#endif
