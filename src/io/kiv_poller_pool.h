#pragma once
// The process-wide receive pollers "SDK_Recv<i>", each driven by its own thread,
// created on first use. The pool has one role, 0.

#include <cstdint>

struct kiv_poller;

void kiv_poller_pool_set_size(int role, int count);
int kiv_poller_pool_is_configured(int role);
int kiv_poller_pool_size(int role);
int kiv_poller_pool_cpu_count();
// The poller at id mod count, with its thread started; null on failure.
kiv_poller* kiv_poller_pool_get_by_id(int role, uint64_t id);
void kiv_poller_pool_shutdown();

// Introspection for tests: 1 when slot idx's thread runs.
int kiv_poller_pool_thread_running(int role, int idx);
