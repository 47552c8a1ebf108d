#pragma once
// Process-wide worker pool: seven roles of lazily started threads. An owner
// registers a shard (six callbacks) on the thread its key selects and posts
// opaque jobs to it; everything one owner does through one key is serialised.

#include <cstdint>

enum {
    KIV_ROLE_ALGO = 0,   // "kiv-algo-": full loop
    KIV_ROLE_EVT = 1,    // "kiv-evt-"
    KIV_ROLE_P2P = 2,    // "kiv-p2p-"
    KIV_ROLE_MEM = 3,    // "kiv-mem-"
    KIV_ROLE_FILE = 4,   // "kiv-file-"
    KIV_ROLE_TIMER = 5,  // "kiv-timer-"
    KIV_ROLE_LOG = 6,    // "kiv-log-"
    KIV_ROLE_COUNT = 7
};

// Shards one thread can carry.
constexpr int kKivShardsPerThread = 64;

struct kiv_thread_shard_ops {
    int32_t (*poll)(void* owner);           // full loop, every pass; non-zero: worked
    int32_t (*interval_tick)(void* owner);  // full loop, once the role's wait elapsed
    void (*tick)(void* owner);              // tick-and-job loop, >= 50 ms apart or requested
    void (*run_job)(void* owner, void* job);
    void (*free_job)(void* job);        // jobs that will never run
    uint64_t (*next_due)(void* owner);  // next due tick in ms, 0 for none
};

void kiv_thread_pool_set_size(int role, int count);
void kiv_thread_pool_set_wait_ms(int role, int ms);
int kiv_thread_pool_is_configured(int role);
int kiv_thread_pool_cpu_count();

// 0, or -1. evt_out (optional) receives the address of the thread's eventfd.
int kiv_thread_pool_shard_register(int role, uint64_t key, const kiv_thread_shard_ops* ops, void* owner, int** evt_out);
// Removes every registration of owner on that thread; queued jobs go to free_job.
// Called from one of owner's own callbacks it returns at once and the thread
// finishes the removal as soon as that callback returns.
int kiv_thread_pool_shard_unregister(int role, uint64_t key, void* owner);
// Lock-free. -1 when the job was not queued; the caller keeps it then.
int kiv_thread_pool_shard_post(int role, uint64_t key, void* owner, void* job);
void kiv_thread_pool_evt_signal(int* evt);
// Stops and joins every pool thread; jobs of shards still registered go to free_job.
void kiv_thread_pool_shutdown();

// Introspection for tests and diagnostics.
int kiv_thread_pool_thread_count(int role);  // 0 before the role started
int kiv_thread_pool_thread_running(int role, int idx);
int kiv_thread_pool_get_wait_ms(int role);
int64_t kiv_thread_pool_event_writes(int role, int idx);  // eventfd writes by posters
// Makes the next n thread starts fail (tests only).
void kiv_thread_pool_fail_thread_start(int n);
// 1 from the moment a shutdown has told every thread to stop until it ends.
int kiv_thread_pool_shutting_down();
// Tests only: called on a pool thread just before each sleep of its loop,
// with the time-out it is about to wait (-1: until woken); null stops it.
typedef void (*kiv_thread_sleep_observer)(int role, int idx, int timeout_ms);
void kiv_thread_pool_set_sleep_observer(kiv_thread_sleep_observer fn);
