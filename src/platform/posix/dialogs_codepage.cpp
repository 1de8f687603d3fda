/*
 * Converts text between Windows-1252 and Unicode. Bytes 0x80 to 0x9F map through cp1252_high, and
 * every other byte maps to the code point of the same value; the reverse map searches that same
 * table. The UTF-8 converters apply these per-character maps, and decode_utf8 checks each UTF-8
 * sequence before it is mapped back to a byte. kv_text_to_utf16 applies the byte map to a
 * null-terminated string, or only reports the size it needs.
 */
#include "platform/posix/dialogs_codepage.h"
#include "utf8.h"

#include <array>

#include "platform/dialogs.h"

namespace {

// Bytes 0x80 to 0x9F of Windows-1252 (unicode.org, MAPPINGS/VENDORS/MICSFT/WINDOWS/CP1252.TXT);
// 0x00 marks the five undefined bytes. Every other byte is the code point of the same value.
constexpr std::array<char16_t, 32> cp1252_high = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
};

// Decodes one well-formed UTF-8 sequence at text[at]; gives its length, or 0 when malformed.
size_t decode_utf8(std::string_view text, size_t at, uint32_t &cp) {
    const auto lead = static_cast<uint8_t>(text[at]);
    size_t n = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop so no continuation byte is read past the end; callers keep at below
    // the size, so the subtraction cannot wrap.
    if (text.size() - at < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<uint8_t>(text[at + i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

} // namespace

char16_t kv_cp1252_to_unicode(uint8_t byte) {
    // The zero test sends the five undefined bytes to the fallthrough, so 0x81 gives 0x81.
    if (byte >= 0x80 && byte <= 0x9F && cp1252_high[byte - 0x80] != 0) {
        return cp1252_high[byte - 0x80];
    }
    return byte;
}

int kv_unicode_to_cp1252(uint32_t code_point) {
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
        return static_cast<int>(code_point);
    }
    // For example, U+20AC matches slot 0 and gives byte 0x80.
    for (size_t i = 0; i < cp1252_high.size(); ++i) {
        if (cp1252_high[i] != 0 && cp1252_high[i] == code_point) {
            return static_cast<int>(0x80 + i);
        }
    }
    return -1;
}

std::string kv_cp1252_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        append_utf8(out, kv_cp1252_to_unicode(static_cast<uint8_t>(c)));
    }
    return out;
}

std::string kv_utf8_to_cp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        uint32_t cp = 0;
        const size_t n = decode_utf8(text, at, cp);
        // A malformed sequence costs one '?' and moves on by one byte, so the next byte is tried
        // as a new lead.
        if (n == 0) {
            out += '?';
            at += 1;
            continue;
        }
        const int byte = kv_unicode_to_cp1252(cp);
        out += byte < 0 ? '?' : static_cast<char>(byte);
        at += n;
    }
    return out;
}

int kv_text_to_utf16(uint32_t code_page, const char *text, char16_t *out, int out_units) {
    // The active code page is Windows-1252 here, and no other is known.
    if (code_page != KV_CP_ACTIVE && code_page != KV_CP_WINDOWS_1252) {
        return 0;
    }
    if (text == nullptr || out_units < 0 || (out_units > 0 && out == nullptr)) {
        return 0;
    }
    size_t bytes = 0;
    while (text[bytes] != '\0') {
        ++bytes;
    }
    // One unit per byte and one for the terminator; Windows caps the count at INT_MAX.
    if (bytes >= static_cast<size_t>(INT32_MAX)) {
        return 0;
    }
    const int needed = static_cast<int>(bytes) + 1;
    // A zero count asks only for the size, so out may be null here.
    if (out_units == 0) {
        return needed;
    }
    if (out_units < needed) {
        return 0;
    }
    // The test i <= bytes copies the terminator too; byte 0 maps to unit 0.
    for (size_t i = 0; i <= bytes; ++i) {
        out[i] = kv_cp1252_to_unicode(static_cast<uint8_t>(text[i]));
    }
    return needed;
}
