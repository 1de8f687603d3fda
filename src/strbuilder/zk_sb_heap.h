// The string builder's one seam to the heap (internal, not exported).
//
// Every block the family allocates or resizes goes through these two calls, and nothing else in
// zk_sb_heap.cpp, so a test can link its own object in place of that file and make the heap
// fail on demand. Blocks are the standard heap's: they are released with free(), which is also
// what callers use for the copies the family hands out.
#ifndef ZK_SB_HEAP_H
#define ZK_SB_HEAP_H

#include <stddef.h>

// malloc(size): a new block, or null when the heap has none.
void *zk_sb_heap_alloc(size_t size);
// realloc(block, size): the block moved or resized with its contents, or null (and block left
// as it was) when the heap has none.
void *zk_sb_heap_resize(void *block, size_t size);

#endif
