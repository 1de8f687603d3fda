// A scripted heap for the tests of the string builder and of the code built on it (the library
// kv_test_failing_heap), linked in place of zk_sb_heap.cpp. It passes every request on to the
// standard heap until it is told to fail, and stands for a heap with a limit: a request above
// heap_limit fails without reaching the standard heap, so that growth up to the largest 64-bit
// capacity can be tested.
#ifndef FAILING_HEAP_H
#define FAILING_HEAP_H

#include <cstddef>
#include <vector>

inline constexpr size_t heap_limit = size_t{1} << 30;

struct heap_script {
    size_t requests = 0;       // allocations and resizes asked for since the last reset
    size_t failures = 0;       // of those, the ones that failed
    size_t last_size = 0;      // size of the last request
    std::vector<size_t> sizes; // every request's size, in order
    long long fail_at = -1;    // index (from the reset) of the first request that fails; -1: none
    bool fail_after = false;   // whether every request from fail_at on fails, or only that one
};

extern heap_script heap;

// Clears the counters; no request fails except those above heap_limit.
void heap_reset();
// The request with index n from now (0: the next one) fails, and with every_later all after it.
void heap_fail_from(size_t n, bool every_later);

#endif
