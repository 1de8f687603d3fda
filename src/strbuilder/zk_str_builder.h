// zk_str_builder: a growable byte buffer that always keeps a zero byte behind its text.
//
// Exported from the program file under these plain C names. Every operation accepts a null
// builder and then does nothing and returns its neutral value (0, null or false); the one
// exception is zk_str_builder_compare, which gives -1. Texts and arrays returned by the family
// are new heap blocks that the caller releases with free(); a builder is released with
// zk_str_builder_destroy().
//
// Invariants after every operation: capacity >= length + 1 and text[length] == 0. The text is a
// plain byte string: a zero byte may stand inside it. Operations that work by length (append,
// truncate, drop, dump, line counting, wrapping, padding, saving) treat it like any other byte;
// the ones that treat the text as a C string (line lookup, iteration, split, whitespace
// removal, compare, contains) see only the part in front of the first zero byte.
//
// Growth rule, for k bytes about to be added: need = length + k + 1; when capacity < need the
// capacity doubles (saturating at SIZE_MAX) until it is at least need, and the block is
// reallocated. When the heap cannot supply a block, the builder stays valid and unchanged and
// the operation that needed the room does nothing.
#ifndef ZK_STR_BUILDER_H
#define ZK_STR_BUILDER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Callers rely on this layout: text, capacity, length, in this order.
typedef struct zk_str_builder {
    char *text;      // heap block of capacity bytes: the text and one zero byte
    size_t capacity; // size of the block in bytes, the terminator's byte included
    size_t length;   // bytes of text in front of the terminator
} zk_str_builder_t;

// Core.

// A new builder: capacity 32, length 0, empty text. Null when the heap has no room.
ZK_EXPORT zk_str_builder_t *zk_str_builder_new(void);
// Frees the block, then the record.
ZK_EXPORT void zk_str_builder_destroy(zk_str_builder_t *sb);
// Appends n bytes of str as they stand, zero bytes included (str must have n readable bytes);
// n == 0 measures str up to its first zero byte. Nothing for a null str. str may point into the
// builder's own text (from zk_str_builder_peek), also when the block moves.
ZK_EXPORT void zk_str_builder_add_str(zk_str_builder_t *sb, const char *str, size_t n);
// Appends one byte; a zero byte is stored like any other.
ZK_EXPORT void zk_str_builder_add_char(zk_str_builder_t *sb, char ch);
// Appends value in plain decimal ("%d").
ZK_EXPORT void zk_str_builder_add_int(zk_str_builder_t *sb, int32_t value);
// Appends a non-empty text and a line feed; a null or empty text appends nothing at all.
ZK_EXPORT void zk_str_builder_add_line(zk_str_builder_t *sb, const char *line);
// Empties the text; the capacity stays.
ZK_EXPORT void zk_str_builder_clear(zk_str_builder_t *sb);
// Keeps the first n bytes; nothing when n >= length.
ZK_EXPORT void zk_str_builder_truncate(zk_str_builder_t *sb, size_t n);
// Removes the first n bytes; n >= length empties the text.
ZK_EXPORT void zk_str_builder_drop(zk_str_builder_t *sb, size_t n);
// The length; 0 for a null builder.
ZK_EXPORT size_t zk_str_builder_len(const zk_str_builder_t *sb);
// The builder's own block, valid until the next change of the builder; not to be freed.
ZK_EXPORT char *zk_str_builder_peek(const zk_str_builder_t *sb);
// A new heap copy of all length bytes and the terminator; *out_length (when not null)
// receives the length. Null, and out_length untouched, for a null builder or no heap.
ZK_EXPORT char *zk_str_builder_dump(const zk_str_builder_t *sb, size_t *out_length);
// Capacity for a text of n bytes: nothing when n <= capacity, else the growth rule with
// need n + 1.
ZK_EXPORT void zk_str_builder_reserve(zk_str_builder_t *sb, size_t n);
// Room for n more bytes by the growth rule; n == 0 does nothing.
ZK_EXPORT void zk_str_builder_ensure_space(zk_str_builder_t *sb, size_t n);
// Cuts the block down to length + 1 bytes.
ZK_EXPORT void zk_str_builder_shrink(zk_str_builder_t *sb);

// Lines and text.

// Line i runs from the start of the text (i == 0) or behind the i-th line feed to the next
// line feed or the first zero byte. A negative index or a missing line finds nothing.

// A new heap copy of line index without its line feed; null when there is no such line or no
// heap for the copy.
ZK_EXPORT char *zk_str_builder_get_line(const zk_str_builder_t *sb, int32_t index);
// Inserts line and a line feed at the start of line index; behind a last line that has no line
// feed nothing can be inserted. line may be the builder's own text.
ZK_EXPORT void zk_str_builder_insert_line(zk_str_builder_t *sb, int32_t index, const char *line);
// Removes line index and the line feed behind it (a last line keeps the line feed in front).
ZK_EXPORT void zk_str_builder_remove_line(zk_str_builder_t *sb, int32_t index);
// Replaces the bytes of line index (not its line feed) by line; a line feed in line splits the
// line. line may be the builder's own text.
ZK_EXPORT void zk_str_builder_replace_line(zk_str_builder_t *sb, int32_t index, const char *line);
// Line feeds among all length bytes plus 1; 0 for an empty text. Saturates at INT32_MAX.
ZK_EXPORT int32_t zk_str_builder_line_count(const zk_str_builder_t *sb);
// Calls fn once per line of the text in front of its first zero byte, in order, with a text
// valid only during the call: a heap copy for a line ended by a line feed, the builder's own text
// for a last line without one. A line feed at the very end gives no call for the empty rest. A
// line whose copy the heap cannot supply is skipped.
ZK_EXPORT void zk_str_builder_iterate_lines(const zk_str_builder_t *sb, void (*fn)(const char *));
// Example for zk_str_builder_iterate_lines: prints line and a line feed to standard output.
ZK_EXPORT void zk_str_builder_sample_print_line_callback(const char *line);
// A heap array of exactly *count_out heap pieces (delimiters + 1, no terminating entry) of the
// text in front of its first zero byte; a piece that could not be allocated is null. For a null
// builder, or when the array cannot be allocated, *count_out becomes 0 and the result is null; a
// null count_out gives null. The delimiter 0 gives one piece. Free each piece, then the array.
ZK_EXPORT char **zk_str_builder_split(const zk_str_builder_t *sb, char delimiter,
                                      int32_t *count_out);
// Replaces the text by items[0..count) joined with separator; null items count as empty, and
// count <= 0 empties the text. Nothing at all for null items or separator, or when the heap has
// no room for the result. Items and separator may be the builder's own text.
ZK_EXPORT void zk_str_builder_join(zk_str_builder_t *sb, const char *const *items, int32_t count,
                                   const char *separator);
// A new heap text of n + 1 bytes: up to n bytes from start (n cut to length - start), stopping
// early at a zero byte and zero-filled behind it. Null when start >= length or no heap.
ZK_EXPORT char *zk_str_builder_substring(const zk_str_builder_t *sb, size_t start, size_t n);
// Fills in front with fill up to width bytes; nothing when length >= width (or width is
// SIZE_MAX, whose terminator has no place).
ZK_EXPORT void zk_str_builder_pad_left(zk_str_builder_t *sb, size_t width, char fill);
// Fills behind with fill up to width bytes; nothing when length >= width (or width is
// SIZE_MAX).
ZK_EXPORT void zk_str_builder_pad_right(zk_str_builder_t *sb, size_t width, char fill);
// Removes every isspace() byte in front of the first zero byte; bytes behind it are dropped.
ZK_EXPORT void zk_str_builder_remove_whitespace(zk_str_builder_t *sb);
// Turns the first space at or beyond column width of each wrapped line into a line feed.
ZK_EXPORT void zk_str_builder_wrap_text(zk_str_builder_t *sb, int32_t width);
// Unsigned byte comparison with other: -1, 0 or 1; -1 for a null builder or other.
ZK_EXPORT int32_t zk_str_builder_compare(const zk_str_builder_t *sb, const char *other);
// Whether needle occurs in the text; an empty needle always does; false for a null needle.
ZK_EXPORT bool zk_str_builder_contains(const zk_str_builder_t *sb, const char *needle);
// Appends the contents of a text file (mode "r"), read in pieces of at most 1023 bytes that
// each end at a zero byte read from the file; nothing when it cannot be opened, and the text as
// it was when the heap runs out part way.
ZK_EXPORT void zk_str_builder_load_file(zk_str_builder_t *sb, const char *path);
// Writes all length bytes, zero bytes included, to a text file (mode "w"), which is created or
// emptied; nothing when it cannot be opened.
ZK_EXPORT void zk_str_builder_save_to_file(const zk_str_builder_t *sb, const char *path);

#ifdef __cplusplus
}
#endif

#endif
