// The string builder's record, growth rule and core operations. The contract of each exported
// function is in zk_str_builder.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zk_sb_heap.h"
#include "zk_sb_internal.h"
#include "zk_str_builder.h"

static_assert(sizeof(size_t) == 8, "counts and capacities are unsigned 64-bit");

namespace {

constexpr size_t initial_capacity = 32;

// Makes room for k bytes behind the text and copies n <= k bytes of str there. str may point
// into the builder's own block (text a caller took from zk_str_builder_peek): its offset is kept
// across the move of the block, and the copy is a move because the ranges can then overlap.
bool append_bytes(zk_str_builder_t *sb, const char *str, size_t n, size_t k) {
    if (k >= sb->capacity - sb->length) {
        const bool own = zk_sb_points_into(sb, str);
        const size_t offset = own ? static_cast<size_t>(str - sb->text) : 0;
        if (!zk_sb_grow_slow(sb, k)) {
            return false;
        }
        if (own) {
            str = sb->text + offset;
        }
    }
    char *dst = sb->text + sb->length;
    if (n == 1) {
        *dst = *str;
    } else {
        std::memmove(dst, str, n);
    }
    sb->length += n;
    sb->text[sb->length] = '\0';
    return true;
}

} // namespace

size_t zk_sb_next_capacity(size_t capacity, size_t need) {
    size_t candidate = capacity;
    while (candidate < need) {
        candidate *= 2;
        if (candidate == 0) {
            candidate = SIZE_MAX;
        }
    }
    return candidate;
}

bool zk_sb_grow_to(zk_str_builder_t *sb, size_t need) {
    if (sb->capacity >= need) {
        return true;
    }
    const size_t capacity = zk_sb_next_capacity(sb->capacity, need);
    char *block = static_cast<char *>(zk_sb_heap_resize(sb->text, capacity));
    if (block == nullptr) {
        return false;
    }
    sb->text = block;
    sb->capacity = capacity;
    return true;
}

bool zk_sb_grow_slow(zk_str_builder_t *sb, size_t k) {
    if (k == 0) {
        return true;
    }
    // length + k + 1 must not wrap: a wrapped need would pass the capacity check and let the
    // caller write k bytes into a block that is far too small.
    if (k > SIZE_MAX - 1 - sb->length) {
        return false;
    }
    return zk_sb_grow_to(sb, sb->length + k + 1);
}

bool zk_sb_points_into(const zk_str_builder_t *sb, const char *p) {
    const auto begin = reinterpret_cast<uintptr_t>(sb->text);
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && at - begin < sb->capacity;
}

zk_str_builder_t *zk_str_builder_new(void) {
    auto *sb = static_cast<zk_str_builder_t *>(zk_sb_heap_alloc(sizeof(zk_str_builder_t)));
    if (sb == nullptr) {
        return nullptr;
    }
    char *block = static_cast<char *>(zk_sb_heap_alloc(initial_capacity));
    if (block == nullptr) {
        std::free(sb);
        return nullptr;
    }
    block[0] = '\0';
    sb->text = block;
    sb->capacity = initial_capacity;
    sb->length = 0;
    return sb;
}

void zk_str_builder_destroy(zk_str_builder_t *sb) {
    if (sb == nullptr) {
        return;
    }
    std::free(sb->text);
    std::free(sb);
}

void zk_str_builder_add_str(zk_str_builder_t *sb, const char *str, size_t n) {
    if (sb == nullptr || str == nullptr) {
        return;
    }
    if (n == 0) {
        n = std::strlen(str);
        if (n == 0) {
            return;
        }
    }
    append_bytes(sb, str, n, n);
}

void zk_str_builder_add_char(zk_str_builder_t *sb, char ch) {
    if (sb == nullptr || !zk_sb_make_room(sb, 1)) {
        return;
    }
    sb->text[sb->length] = ch;
    sb->length += 1;
    sb->text[sb->length] = '\0';
}

void zk_str_builder_add_int(zk_str_builder_t *sb, int32_t value) {
    if (sb == nullptr) {
        return;
    }
    // Eleven characters for -2147483648 and the terminator.
    char digits[12];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
    zk_str_builder_add_str(sb, digits, std::strlen(digits));
}

void zk_str_builder_add_line(zk_str_builder_t *sb, const char *line) {
    if (sb == nullptr || line == nullptr || line[0] == '\0') {
        return;
    }
    // Room for the text and the line feed at once, so that a failing heap leaves no line without
    // its line feed behind. Doubling makes this the capacity that two steps would reach.
    const size_t n = std::strlen(line);
    if (!append_bytes(sb, line, n, n + 1)) {
        return;
    }
    sb->text[sb->length] = '\n';
    sb->length += 1;
    sb->text[sb->length] = '\0';
}

void zk_str_builder_clear(zk_str_builder_t *sb) {
    if (sb == nullptr || sb->length == 0) {
        return;
    }
    sb->length = 0;
    sb->text[0] = '\0';
}

void zk_str_builder_truncate(zk_str_builder_t *sb, size_t n) {
    if (sb == nullptr || n >= sb->length) {
        return;
    }
    sb->length = n;
    sb->text[n] = '\0';
}

void zk_str_builder_drop(zk_str_builder_t *sb, size_t n) {
    if (sb == nullptr || n == 0) {
        return;
    }
    if (n >= sb->length) {
        zk_str_builder_clear(sb);
        return;
    }
    std::memmove(sb->text, sb->text + n, sb->length - n + 1);
    sb->length -= n;
}

size_t zk_str_builder_len(const zk_str_builder_t *sb) {
    return sb == nullptr ? 0 : sb->length;
}

char *zk_str_builder_peek(const zk_str_builder_t *sb) {
    return sb == nullptr ? nullptr : sb->text;
}

char *zk_str_builder_dump(const zk_str_builder_t *sb, size_t *out_length) {
    if (sb == nullptr) {
        return nullptr;
    }
    char *copy = static_cast<char *>(zk_sb_heap_alloc(sb->length + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, sb->text, sb->length + 1);
    if (out_length != nullptr) {
        *out_length = sb->length;
    }
    return copy;
}

void zk_str_builder_reserve(zk_str_builder_t *sb, size_t n) {
    if (sb == nullptr || n <= sb->capacity) {
        return;
    }
    zk_sb_grow_slow(sb, n - sb->length);
}

void zk_str_builder_ensure_space(zk_str_builder_t *sb, size_t n) {
    if (sb == nullptr) {
        return;
    }
    zk_sb_make_room(sb, n);
}

void zk_str_builder_shrink(zk_str_builder_t *sb) {
    if (sb == nullptr || sb->text == nullptr) {
        return;
    }
    char *block = static_cast<char *>(zk_sb_heap_resize(sb->text, sb->length + 1));
    if (block == nullptr) {
        return;
    }
    sb->text = block;
    sb->capacity = sb->length + 1;
}
