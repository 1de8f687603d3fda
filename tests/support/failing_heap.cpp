/*
 * Counts and logs each heap request of the string builder in the shared script, refuses it when
 * scripted or above heap_limit, and otherwise passes it to malloc or realloc.
 */
#include "failing_heap.h"

#include <cstdlib>

#include "zk_sb_heap.h"

heap_script heap;

void heap_reset() {
    heap = heap_script{};
}

void heap_fail_from(size_t n, bool every_later) {
    // Counted from the requests made so far, so n = 0 makes the very next request fail.
    heap.fail_at = static_cast<long long>(heap.requests + n);
    heap.fail_after = every_later;
}

static bool request_fails(size_t size) {
    const auto index = static_cast<long long>(heap.requests++);
    heap.last_size = size;
    heap.sizes.push_back(size);
    const bool scripted =
        heap.fail_at >= 0 && (heap.fail_after ? index >= heap.fail_at : index == heap.fail_at);
    if (scripted || size > heap_limit) {
        ++heap.failures;
        return true;
    }
    return false;
}

void *zk_sb_heap_alloc(size_t size) {
    return request_fails(size) ? nullptr : std::malloc(size);
}

void *zk_sb_heap_resize(void *block, size_t size) {
    // A refused resize never reaches realloc, so block stays allocated and unchanged.
    return request_fails(size) ? nullptr : std::realloc(block, size);
}
