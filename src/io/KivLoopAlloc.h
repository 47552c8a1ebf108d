#pragma once
// Small records of the event loop (entries, commands, queue nodes). One
// allocation point, so tests can make allocation fail on demand.

#include <cstddef>

// Zero-filled record carried in a pooled packet buffer (descriptor entries,
// commands, closures, timer entries, event arrays).
void* kiv_loop_calloc(size_t size);
// Not zero-filled, from the general allocator, for queue nodes the caller
// fills completely.
void* kiv_loop_malloc(size_t size);
// Gives back a block of either kind; nothing for null.
void kiv_loop_free(void* p);

// Tests only: lets skip allocations succeed, then makes the next n fail.
void kiv_loop_alloc_fail_next(int n, int skip = 0);
