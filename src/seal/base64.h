// Base64 over the URL- and filename-safe alphabet of RFC 4648 section 5 ("-" and "_" in place of
// "+" and "/"), with "=" padding as in RFC 4648 section 4 and optional line feeds.
//
// Exported from the program file under these plain C names; this header compiles as C and C++.
// Both functions keep their working state on the stack and may run on several threads at once.
// Both return a new heap block that the caller releases with free(), or null on failure, in
// which case *out_length is left unchanged. Neither prints or reports anything.
#ifndef KV_SEAL_BASE64_H
#define KV_SEAL_BASE64_H

#include <stdint.h>

#include "zk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Encodes length bytes of data as a NUL-terminated text at the start of a zero-filled block of
// q + 5 + (q + 4) / line_length bytes, q = (4 * length) / 3.
//
// A line feed (0x0A, never CR) follows every complete group of four characters that brings the
// line to line_length characters or more, so a full line holds the smallest multiple of 4 that
// is at least line_length; no line feed ever follows a padded last group. line_length 2147483647
// gives one line. A line_length of 0 or below is taken as "no line feeds".
//
// On success stores the number of characters before the terminator (line feeds counted) in
// *out_length unless out_length is null. Returns null when the size computation overflows or the
// heap cannot supply the block, and when data is null with a non-zero length. length 0 gives an
// empty text (data may then be null).
ZK_EXPORT char *base64_encode(const unsigned char *data, uint64_t length, uint64_t *out_length,
                              int32_t line_length);

// Decodes length bytes of text (a NUL byte does not end it). Bytes outside the alphabet and "="
// are skipped. The valid characters are taken in groups of four; the first group that holds an
// "=" (anywhere in it; "=" has the value 0) ends the decoding: one "=" keeps two bytes of that
// group, two keep one, three or four fail. The rest of the text is then not decoded, but all
// valid characters count towards the test below.
//
// Returns a block of (count / 4) * 3 bytes, count being the number of valid characters, with the
// decoded bytes at its start and no terminator, and stores their number in *out_length. Returns
// null when length is 0, count is 0 or not a multiple of 4, a group has three or four "=", the
// heap cannot supply the block, or text or out_length is null.
ZK_EXPORT unsigned char *base64_decode(const char *text, uint64_t length, uint64_t *out_length);

#ifdef __cplusplus
}
#endif

#endif
