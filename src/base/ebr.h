#pragma once
// Epoch-based reclamation, its releasing passes and shutdown.
//
// Soundness beyond the time rule (see the notes in ebr.cpp):
//  - every retire is stamped with the global epoch read at retire time, after
//    the object was unlinked (a lagging local epoch cannot make it old);
//  - every outermost section entry publishes the global epoch it began at;
//    a record is released only when the time rule holds (G - 16 >= stamp)
//    and, in addition, every section open anywhere began after the stamp, so
//    bursts of 16 or 26 advances and arbitrarily long sections are safe;
//  - a pass takes a bucket's chain with one atomic exchange and puts back the
//    records it may not release yet, so the owner may file into the same
//    bucket at the same moment.

#include <atomic>
#include <cstdint>

typedef void (*EbrDeleter)(void* obj);

// Retire record: {object; deleter; next; stamp}. The stamp (global epoch at
// retire) is a fourth word. While the record lies in
// the retire-record free list its first word is that list's link.
struct alignas(16) EbrRetireRec {
    std::atomic<void*> obj;
    EbrDeleter fn;
    EbrRetireRec* next;
    int64_t stamp;
};

struct EbrBucket {
    std::atomic<EbrRetireRec*> head;
    std::atomic<int64_t> minEpoch;
    std::atomic<int64_t> maxEpoch;
};

constexpr int64_t kEbrNoSection = INT64_MAX;

class ThreadEBR {
public:
    ThreadEBR();
    ~ThreadEBR();

    // Hands an unlinked object over for later release.
    void retire(void* p, EbrDeleter fn);

    // Owner-only fields.
    int64_t local_epoch = 0;
    uint64_t entry_count = 0;
    uint64_t retire_count = 0;
    // Read by the idle-thread pass: relaxed atomics written by the owner only.
    std::atomic<int64_t> depth{0};
    std::atomic<uint64_t> dead{0};
    std::atomic<int64_t> pending{0};
    std::atomic<uint64_t> idle_tick{0};
    EbrRetireRec* cache_head = nullptr;
    int32_t cache_count = 0;
    ThreadEBR* next = nullptr;  // guarded by g_ebr_list_lock
    int64_t thread_id = 0;
    uint64_t serial = 0;
    EbrBucket buckets[64];
    // Global epoch at which the current outermost section began, or
    // kEbrNoSection outside a section.
    std::atomic<int64_t> section_epoch{kEbrNoSection};
};

extern std::atomic<int64_t> g_global_epoch;
extern std::atomic<int64_t> g_ebr_cleanup_mode;
extern ThreadEBR* g_ebr_thread_list;
extern std::atomic<int> g_ebr_list_lock;
extern std::atomic<int> g_epoch_advance_in_progress;
extern std::atomic<uint64_t> g_thread_create_counter;
extern thread_local ThreadEBR* tls_ebr;

// Sections and retire.
void ebr_global_init();
ThreadEBR* ebr_get_thread_ebr();
void ebar_enter();
void ebar_leave();
void ebar_advance_epoch();
uint64_t ebr_tick_now();

// Releasing passes and shutdown.
void ebr_global_reclaim_nodes();
void ebr_reclaim_dead_threads(int n);
void ebr_set_cleanup_mode(int mode);
void ebr_cleanup_thread(ThreadEBR* rec);
void ebr_force_delete_all_threads();
void ebr_global_cleanup();
void ebr_print_node_memory_status();

// Helpers of this implementation.
void ebr_list_lock();
void ebr_list_unlock();
int64_t ebr_current_epoch();
// The oldest epoch any open section may have begun at (the reuse bound):
// a node parked, or an object retired, at an epoch below it is unreachable.
int64_t ebr_node_reuse_bound();
// Recomputes that bound from all records and publishes it; returns it.
int64_t ebr_refresh_reuse_bound();
// Retires through the caller's record, or deletes at once in cleanup mode.
void ebr_retire(void* p, EbrDeleter fn);
// Counts of released / put-back records, for tests.
struct EbrStats {
    uint64_t released;
    uint64_t held_back;
    uint64_t passes;
};
EbrStats ebr_stats();

// RAII section.
class CEbrSection {
public:
    CEbrSection() { ebar_enter(); }
    ~CEbrSection() { ebar_leave(); }
    CEbrSection(const CEbrSection&) = delete;
    CEbrSection& operator=(const CEbrSection&) = delete;
};
