// Shared by the two halves of the string builder (internal, not exported).
#ifndef ZK_SB_INTERNAL_H
#define ZK_SB_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zk_str_builder.h"

// The capacity that the growth rule picks for need bytes, starting from capacity: doubled in
// 64-bit arithmetic until it is at least need, a doubling that wraps to 0 saturating at
// SIZE_MAX. Expects capacity >= 1.
size_t zk_sb_next_capacity(size_t capacity, size_t need);

// Grows the block, when it is too small, to the capacity the growth rule picks for need bytes.
// False, with the builder unchanged, when the heap cannot supply the block.
bool zk_sb_grow_to(zk_str_builder_t *sb, size_t need);

// The growth rule for k bytes about to be appended: true when the block has room for them behind
// the text and its terminator, after growing it if needed. False, with the builder unchanged,
// when length + k + 1 does not fit in 64 bits or the heap cannot supply the block. The check in
// front is what the hot paths pay: capacity > length always holds, so it cannot wrap.
bool zk_sb_grow_slow(zk_str_builder_t *sb, size_t k);
inline bool zk_sb_make_room(zk_str_builder_t *sb, size_t k) {
    if (k < sb->capacity - sb->length) {
        return true;
    }
    return zk_sb_grow_slow(sb, k);
}

// Whether p points into the builder's own block (a caller may pass text obtained from
// zk_str_builder_peek back in).
bool zk_sb_points_into(const zk_str_builder_t *sb, const char *p);

#endif
