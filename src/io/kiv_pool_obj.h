#pragma once
// Zero-filled small records carried in pooled packet buffers, so the event
// loop's records and scratch blocks come from the buffer pool.

#include <cstddef>

// Zero-filled memory of size bytes; *handle receives what kiv_pool_free_obj
// needs. Null for size 0 or a null handle.
void* kiv_pool_alloc_obj(size_t size, void** handle);
// Gives the memory back; nothing for null.
void kiv_pool_free_obj(void* handle);
