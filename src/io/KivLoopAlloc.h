#pragma once
// Small zero-filled records of the event loop (entries, commands, queue nodes).
// One allocation point, so the whole loop can move to pooled records at once and
// tests can make allocation fail on demand.

#include <cstddef>

void* kiv_loop_calloc(size_t size);
// Not zero-filled, for records the caller fills completely.
void* kiv_loop_malloc(size_t size);
void kiv_loop_free(void* p);

// Tests only: lets skip allocations succeed, then makes the next n fail.
void kiv_loop_alloc_fail_next(int n, int skip = 0);
