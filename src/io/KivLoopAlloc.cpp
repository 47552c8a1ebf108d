#include "io/KivLoopAlloc.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "io/kiv_pool_obj.h"

namespace {
// Relaxed: a test arms it before the code under test runs; the count itself is atomic.
std::atomic<int> s_fail_next{0};
std::atomic<int> s_fail_skip{0};

// Every block starts with this: the pool handle of a pooled record, or null
// for a block of the general allocator, so one free serves both. Its size
// keeps the record as aligned as malloc would.
struct alignas(16) BlockHead {
    void* handle;
};
constexpr size_t kHeadSize = sizeof(BlockHead);

bool FailThisOne() {
    if (s_fail_next.load(std::memory_order_relaxed) <= 0)
        return false;
    if (s_fail_skip.load(std::memory_order_relaxed) > 0 && s_fail_skip.fetch_sub(1, std::memory_order_relaxed) > 0)
        return false;
    return s_fail_next.fetch_sub(1, std::memory_order_relaxed) > 0;
}

void* Body(void* block) { return static_cast<unsigned char*>(block) + kHeadSize; }
}  // namespace

void* kiv_loop_calloc(size_t size) {
    if (FailThisOne() || size > SIZE_MAX - kHeadSize)
        return nullptr;
    void* handle = nullptr;
    void* block = kiv_pool_alloc_obj(size + kHeadSize, &handle);
    if (!block)
        return nullptr;
    static_cast<BlockHead*>(block)->handle = handle;
    return Body(block);
}

void* kiv_loop_malloc(size_t size) {
    if (FailThisOne() || size > SIZE_MAX - kHeadSize)
        return nullptr;
    void* block = malloc(size + kHeadSize);
    if (!block)
        return nullptr;
    static_cast<BlockHead*>(block)->handle = nullptr;
    return Body(block);
}

void kiv_loop_free(void* p) {
    if (!p)
        return;
    BlockHead* head = reinterpret_cast<BlockHead*>(static_cast<unsigned char*>(p) - kHeadSize);
    if (head->handle)
        kiv_pool_free_obj(head->handle);
    else
        free(head);
}

void kiv_loop_alloc_fail_next(int n, int skip) {
    s_fail_skip.store(skip < 0 ? 0 : skip, std::memory_order_relaxed);
    s_fail_next.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}
