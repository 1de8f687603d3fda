#include "zk_sb_heap.h"

#include <cstdlib>

void *zk_sb_heap_alloc(size_t size) {
    return std::malloc(size);
}

void *zk_sb_heap_resize(void *block, size_t size) {
    return std::realloc(block, size);
}
