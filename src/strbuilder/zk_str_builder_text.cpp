// The string builder's line and text operations. The contract of each exported function is in
// zk_str_builder.h; the record, the growth rule and the heap seam are the core's.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zk_sb_heap.h"
#include "zk_sb_internal.h"
#include "zk_str_builder.h"

namespace {

// Line index of the text in front of its first zero byte: [*start, *end), where *end is the
// offset of the line feed that ends it or of the first zero byte. False when index is negative or
// the text has fewer line feeds than index.
bool find_line(const zk_str_builder_t *sb, int32_t index, size_t *start, size_t *end) {
    if (index < 0) {
        return false;
    }
    const char *text = sb->text;
    size_t position = 0;
    for (int32_t counter = 0; counter < index; ++counter) {
        const char *line_feed = std::strchr(text + position, '\n');
        if (line_feed == nullptr) {
            return false;
        }
        position = static_cast<size_t>(line_feed - text) + 1;
    }
    *start = position;
    *end = position + std::strcspn(text + position, "\n");
    return true;
}

// A heap copy of n bytes and a terminator, through the heap seam; null when there is no room.
char *copy_bytes(const char *bytes, size_t n) {
    char *copy = static_cast<char *>(zk_sb_heap_alloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, bytes, n);
        copy[n] = '\0';
    }
    return copy;
}

// The line that insert_line and replace_line are given may be the builder's own text (from
// zk_str_builder_peek); the moves they make would change it under them, so they work on a copy.
struct own_line {
    const char *text;
    char *copy; // freed by the caller
};

bool take_line(const zk_str_builder_t *sb, const char *line, size_t n, own_line *out) {
    out->text = line;
    out->copy = nullptr;
    if (!zk_sb_points_into(sb, line)) {
        return true;
    }
    out->copy = copy_bytes(line, n);
    out->text = out->copy;
    return out->copy != nullptr;
}

// Line feeds among n bytes, eight at a time: a byte of x = word ^ "\n\n\n\n\n\n\n\n" is zero
// exactly at a line feed, and ((x & 0x7f..) + 0x7f..) | x has its top bit clear exactly there
// (the sum cannot carry into the next byte). The counts pile up per byte lane for at most 255
// words before the lanes are added up.
size_t count_line_feeds(const char *bytes, size_t n) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t line_feeds = ones * '\n';
    constexpr uint64_t low_bits = ones * 0x7f;
    size_t count = 0;
    size_t i = 0;
    while (n - i >= 8) {
        uint64_t lanes = 0;
        for (int words = 0; words < 255 && n - i >= 8; ++words, i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            const uint64_t x = word ^ line_feeds;
            lanes += (~(((x & low_bits) + low_bits) | x) >> 7) & ones;
        }
        // Eight lanes of up to 255 add up to 2040: widen to four 16-bit lanes before the sum.
        constexpr uint64_t even_bytes = 0x00ff00ff00ff00ffu;
        const uint64_t pairs = (lanes & even_bytes) + ((lanes >> 8) & even_bytes);
        count += static_cast<size_t>((pairs * 0x0001000100010001u) >> 48);
    }
    for (; i < n; ++i) {
        count += bytes[i] == '\n';
    }
    return count;
}

} // namespace

char *zk_str_builder_get_line(const zk_str_builder_t *sb, int32_t index) {
    size_t start, end;
    if (sb == nullptr || !find_line(sb, index, &start, &end)) {
        return nullptr;
    }
    return copy_bytes(sb->text + start, end - start);
}

void zk_str_builder_insert_line(zk_str_builder_t *sb, int32_t index, const char *line) {
    size_t start, end;
    if (sb == nullptr || line == nullptr || !find_line(sb, index, &start, &end)) {
        return;
    }
    const size_t n = std::strlen(line);
    own_line source;
    if (!take_line(sb, line, n, &source)) {
        return;
    }
    // start is an offset, so it still holds after the growth rule moved the block.
    if (zk_sb_make_room(sb, n + 1)) {
        char *text = sb->text;
        std::memmove(text + start + n + 1, text + start, sb->length - start + 1);
        std::memcpy(text + start, source.text, n);
        text[start + n] = '\n';
        sb->length += n + 1;
    }
    std::free(source.copy);
}

void zk_str_builder_remove_line(zk_str_builder_t *sb, int32_t index) {
    size_t start, end;
    if (sb == nullptr || !find_line(sb, index, &start, &end)) {
        return;
    }
    // A last line with no line feed behind it goes alone; the line feed in front of it stays.
    const size_t gap_end = sb->text[end] == '\n' ? end + 1 : end;
    if (gap_end == start) {
        return;
    }
    std::memmove(sb->text + start, sb->text + gap_end, sb->length - gap_end + 1);
    sb->length -= gap_end - start;
}

void zk_str_builder_replace_line(zk_str_builder_t *sb, int32_t index, const char *line) {
    size_t start, end;
    if (sb == nullptr || line == nullptr || !find_line(sb, index, &start, &end)) {
        return;
    }
    const size_t old_n = end - start;
    const size_t new_n = std::strlen(line);
    own_line source;
    if (!take_line(sb, line, new_n, &source)) {
        return;
    }
    if (new_n <= old_n || zk_sb_make_room(sb, new_n - old_n)) {
        char *text = sb->text;
        std::memmove(text + start + new_n, text + end, sb->length - end + 1);
        std::memcpy(text + start, source.text, new_n);
        sb->length = sb->length - old_n + new_n;
    }
    std::free(source.copy);
}

int32_t zk_str_builder_line_count(const zk_str_builder_t *sb) {
    if (sb == nullptr || sb->length == 0) {
        return 0;
    }
    // Saturates where line feeds + 1 no longer fits the 32-bit result (a text of 2 GiB or more).
    const size_t line_feeds = count_line_feeds(sb->text, sb->length);
    return line_feeds >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(line_feeds + 1);
}

void zk_str_builder_iterate_lines(const zk_str_builder_t *sb, void (*fn)(const char *)) {
    if (sb == nullptr || fn == nullptr) {
        return;
    }
    // A line ended by a line feed goes out as a temporary heap copy, valid only during the call.
    // One heap block serves as that copy for every line, grown to the longest one, so that the
    // walk does not pay an allocation per line. Without room for a line's copy, fn does not see
    // that line and the walk goes on.
    char *copy = nullptr;
    size_t copy_size = 0;
    const char *position = sb->text;
    while (*position != '\0') {
        const char *line_feed = std::strchr(position, '\n');
        if (line_feed == nullptr) {
            fn(position); // the last line, in place: it is already zero-terminated
            break;
        }
        const auto n = static_cast<size_t>(line_feed - position);
        if (n + 1 > copy_size) {
            const size_t size = n + 1 > 2 * copy_size ? (n + 1 > 64 ? n + 1 : 64) : 2 * copy_size;
            char *larger = static_cast<char *>(zk_sb_heap_resize(copy, size));
            if (larger != nullptr) {
                copy = larger;
                copy_size = size;
            }
        }
        if (n + 1 <= copy_size) {
            std::memcpy(copy, position, n);
            copy[n] = '\0';
            fn(copy);
        }
        position = line_feed + 1;
    }
    std::free(copy);
}

void zk_str_builder_sample_print_line_callback(const char *line) {
    if (line == nullptr) {
        return;
    }
    std::printf("%s\n", line);
}

char **zk_str_builder_split(const zk_str_builder_t *sb, char delimiter, int32_t *count_out) {
    if (count_out == nullptr) {
        return nullptr;
    }
    *count_out = 0;
    if (sb == nullptr) {
        return nullptr;
    }
    // Only the text in front of the first zero byte is cut, so the delimiter 0 never occurs in it
    // and gives one piece: that whole text.
    const char *text = sb->text;
    const size_t text_n = std::strlen(text);
    size_t pieces = 1;
    for (size_t i = 0; i < text_n; ++i) {
        pieces += text[i] == delimiter;
    }
    if (pieces > INT32_MAX) {
        return nullptr;
    }
    // The array is allocated once, at its final size of exactly pieces entries.
    auto **array = static_cast<char **>(zk_sb_heap_alloc(pieces * sizeof(char *)));
    if (array == nullptr) {
        return nullptr;
    }
    const char *piece = text;
    for (size_t i = 0; i < pieces; ++i) {
        const char *stop = i + 1 < pieces ? std::strchr(piece, delimiter) : text + text_n;
        array[i] = copy_bytes(piece, static_cast<size_t>(stop - piece));
        piece = stop + 1;
    }
    *count_out = static_cast<int32_t>(pieces);
    return array;
}

void zk_str_builder_join(zk_str_builder_t *sb, const char *const *items, int32_t count,
                         const char *separator) {
    if (sb == nullptr || items == nullptr || separator == nullptr) {
        return;
    }
    // The room for the whole result is made first, so that a failing heap leaves the old text in
    // place. Doubling from the same capacity reaches the same size as growing item by item.
    const size_t separator_n = std::strlen(separator);
    size_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        const size_t item_n = items[i] == nullptr ? 0 : std::strlen(items[i]);
        const size_t add = item_n + (i + 1 < count ? separator_n : 0);
        if (add > SIZE_MAX - 1 - total) {
            return;
        }
        total += add;
    }
    // Items and separator may be the builder's own text (from zk_str_builder_peek). Writing the
    // result over the old text, or growing the block first, would change them while they are
    // read, so then the result goes into a new block of the capacity that growth would give,
    // and the old block is freed only behind it.
    bool own = zk_sb_points_into(sb, separator);
    for (int32_t i = 0; i < count && !own; ++i) {
        own = items[i] != nullptr && zk_sb_points_into(sb, items[i]);
    }
    char *old_block = nullptr;
    if (own) {
        const size_t capacity = zk_sb_next_capacity(sb->capacity, total + 1);
        char *block = static_cast<char *>(zk_sb_heap_alloc(capacity));
        if (block == nullptr) {
            return;
        }
        old_block = sb->text;
        sb->text = block;
        sb->capacity = capacity;
    } else if (!zk_sb_grow_to(sb, total + 1)) {
        return;
    }
    char *out = sb->text;
    for (int32_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) {
            const size_t item_n = std::strlen(items[i]);
            std::memcpy(out, items[i], item_n);
            out += item_n;
        }
        if (i + 1 < count) {
            std::memcpy(out, separator, separator_n);
            out += separator_n;
        }
    }
    *out = '\0';
    sb->length = total;
    std::free(old_block);
}

char *zk_str_builder_substring(const zk_str_builder_t *sb, size_t start, size_t n) {
    if (sb == nullptr || start >= sb->length) {
        return nullptr;
    }
    if (n > sb->length - start) {
        n = sb->length - start;
    }
    char *copy = static_cast<char *>(zk_sb_heap_alloc(n + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    const char *from = sb->text + start;
    const void *zero = std::memchr(from, '\0', n);
    const size_t copied =
        zero == nullptr ? n : static_cast<size_t>(static_cast<const char *>(zero) - from);
    std::memcpy(copy, from, copied);
    std::memset(copy + copied, 0, n - copied + 1);
    return copy;
}

void zk_str_builder_pad_left(zk_str_builder_t *sb, size_t width, char fill) {
    if (sb == nullptr || sb->length >= width) {
        return;
    }
    const size_t d = width - sb->length;
    if (!zk_sb_make_room(sb, d)) {
        return;
    }
    std::memmove(sb->text + d, sb->text, sb->length + 1);
    std::memset(sb->text, fill, d);
    sb->length = width;
}

void zk_str_builder_pad_right(zk_str_builder_t *sb, size_t width, char fill) {
    if (sb == nullptr || sb->length >= width) {
        return;
    }
    const size_t d = width - sb->length;
    if (!zk_sb_make_room(sb, d)) {
        return;
    }
    std::memset(sb->text + sb->length, fill, d);
    sb->length = width;
    sb->text[width] = '\0';
}

void zk_str_builder_remove_whitespace(zk_str_builder_t *sb) {
    if (sb == nullptr) {
        return;
    }
    char *text = sb->text;
    size_t kept = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        // isspace takes the byte as an unsigned char value; a negative char would be undefined.
        if (!std::isspace(static_cast<unsigned char>(text[i]))) {
            text[kept++] = text[i];
        }
    }
    text[kept] = '\0';
    sb->length = kept;
}

void zk_str_builder_wrap_text(zk_str_builder_t *sb, int32_t width) {
    if (sb == nullptr || width <= 0) {
        return;
    }
    const auto limit = static_cast<size_t>(width);
    size_t column = 0;
    for (size_t i = 0; i < sb->length; ++i) {
        if (column >= limit && sb->text[i] == ' ') {
            sb->text[i] = '\n';
            column = 0;
        } else {
            ++column;
        }
    }
}

int32_t zk_str_builder_compare(const zk_str_builder_t *sb, const char *other) {
    if (sb == nullptr || other == nullptr) {
        return -1;
    }
    // strcmp compares the bytes as unsigned char values.
    const int order = std::strcmp(sb->text, other);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool zk_str_builder_contains(const zk_str_builder_t *sb, const char *needle) {
    if (sb == nullptr || sb->text == nullptr || needle == nullptr) {
        return false;
    }
    return std::strstr(sb->text, needle) != nullptr;
}

void zk_str_builder_load_file(zk_str_builder_t *sb, const char *path) {
    if (sb == nullptr || path == nullptr) {
        return;
    }
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return;
    }
    // fgets stops behind a line feed or after 1023 bytes; a zero byte read from the file cuts
    // its piece, since the piece is measured as a C string.
    char piece[1024];
    const size_t original_length = sb->length;
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        const size_t n = std::strlen(piece);
        if (!zk_sb_make_room(sb, n)) {
            // No half-loaded file: the text goes back to what it was.
            zk_str_builder_truncate(sb, original_length);
            break;
        }
        std::memcpy(sb->text + sb->length, piece, n);
        sb->length += n;
        sb->text[sb->length] = '\0';
    }
    std::fclose(file);
}

void zk_str_builder_save_to_file(const zk_str_builder_t *sb, const char *path) {
    if (sb == nullptr || path == nullptr) {
        return;
    }
    std::FILE *file = std::fopen(path, "w");
    if (file == nullptr) {
        return;
    }
    if (sb->length > 0) {
        std::fwrite(sb->text, 1, sb->length, file);
    }
    std::fclose(file);
}
