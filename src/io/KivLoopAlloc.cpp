#include "io/KivLoopAlloc.h"

#include <stdlib.h>

#include <atomic>

namespace {
// Relaxed: a test arms it before the code under test runs; the count itself is atomic.
std::atomic<int> s_fail_next{0};
std::atomic<int> s_fail_skip{0};
}  // namespace

void* kiv_loop_calloc(size_t size) {
    if (s_fail_next.load(std::memory_order_relaxed) > 0) {
        if (s_fail_skip.load(std::memory_order_relaxed) > 0 && s_fail_skip.fetch_sub(1, std::memory_order_relaxed) > 0)
            return calloc(1, size);
        if (s_fail_next.fetch_sub(1, std::memory_order_relaxed) > 0)
            return nullptr;
    }
    return calloc(1, size);
}

void* kiv_loop_malloc(size_t size) {
    if (s_fail_next.load(std::memory_order_relaxed) > 0)
        return kiv_loop_calloc(size);  // the failure bookkeeping lives there
    return malloc(size);
}

void kiv_loop_free(void* p) { free(p); }

void kiv_loop_alloc_fail_next(int n, int skip) {
    s_fail_skip.store(skip < 0 ? 0 : skip, std::memory_order_relaxed);
    s_fail_next.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}
