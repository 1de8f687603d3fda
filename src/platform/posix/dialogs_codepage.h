// Windows-1252, the ANSI code page of the Linux dialog stand-in, and its UTF-8 forms.
// Part of the dialog service (kv_text_to_utf16 of platform/dialogs.h lives beside these).
#ifndef KV_PLATFORM_POSIX_DIALOGS_CODEPAGE_H
#define KV_PLATFORM_POSIX_DIALOGS_CODEPAGE_H

#include <cstdint>
#include <string>
#include <string_view>

// The UTF-16 unit of a Windows-1252 byte. The five undefined bytes 0x81, 0x8D, 0x8F, 0x90 and
// 0x9D give the C1 control of the same number, as MultiByteToWideChar does.
char16_t kv_cp1252_to_unicode(uint8_t byte);
// The Windows-1252 byte of a code point; -1 when it has none (the five C1 controls above
// have none either: they are no characters of the code page).
int kv_unicode_to_cp1252(uint32_t code_point);
// The UTF-8 form of a Windows-1252 text, byte for byte by kv_cp1252_to_unicode.
std::string kv_cp1252_to_utf8(std::string_view text);
// The Windows-1252 form of a UTF-8 text: "?" for each character without a Windows-1252 byte
// and for each byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are malformed).
std::string kv_utf8_to_cp1252(std::string_view text);

#endif
