// Epoch-based reclamation, its releasing passes and shutdown.
//
// How three hazards of a purely time-based scheme are handled, so that no retired object is released while a section
// that could reach it is open, none is lost and none is released twice:
//
// (1) Lagging local epoch. A retire is stamped with the global epoch read at
//     retire time (after the caller unlinked the object), not with the local
//     copy that is refreshed only on every 32nd entry; the owner's local
//     epoch is raised to that value and the record filed in bucket
//     stamp mod 64. A rarely entering thread therefore cannot file a fresh
//     object as old.
// (2) Bursts of 16 or 26 advances. Besides the time rule (the bucket's and
//     the record's stamp at most G - 16) a record is released only when its
//     stamp is below the reuse bound: the oldest epoch at which any section
//     still open on any thread began. Every outermost ebar_enter publishes
//     the epoch it began at (section_epoch); a pass computes the bound after
//     an asymmetric full barrier (membarrier, or a fence on the entry side
//     where membarrier is not available). A section that began at or before
//     the retire may have found the object; one that began later cannot have.
//     So however many advances happen and however long a section lasts, its
//     objects wait. The same bound gates the reuse of queue, FIFO and map
//     nodes in the node free lists.
// (3) A pass emptying a bucket its owner is filing into. Bucket heads are
//     atomic: the owner files with one compare-and-swap; a pass takes the
//     whole chain with one atomic exchange, releases what may be released and
//     files the rest back (compare-and-swap again). Min and max epochs are
//     hints only; every record carries its own stamp, which decides.
//
// Also mended: a retire on a record already marked dead no longer runs the
// deleter at once; the record is filed like any other, and the passes handle
// dead records' buckets too (they stay listed until shutdown). A section
// entered on a dead record at depth 0 moves to a fresh record instead of
// running without a section.

#include "base/ebr.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/NodeFreelist.h"

std::atomic<int64_t> g_global_epoch{0};
std::atomic<int64_t> g_ebr_cleanup_mode{0};
ThreadEBR* g_ebr_thread_list = nullptr;
std::atomic<int> g_ebr_list_lock{0};
std::atomic<int> g_epoch_advance_in_progress{0};
std::atomic<uint64_t> g_thread_create_counter{0};
thread_local ThreadEBR* tls_ebr = nullptr;

namespace {
constexpr int kMaxSnapshot = 2048;
constexpr size_t kScratchBytes = 16384;

std::atomic<int64_t> g_reuse_bound{0};
std::atomic<int> g_use_membarrier{0};
std::atomic<uint64_t> g_stat_released{0};
std::atomic<uint64_t> g_stat_held{0};
std::atomic<uint64_t> g_stat_passes{0};

// Serialises the passes and the destruction of records, so a pass never uses
// a record another thread is deleting. Recursive: a deleter may run a pass.
// Never destroyed: the process-exit teardown uses it.
std::recursive_mutex& PassMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

// Entry side of the section publication.
inline void LightFence() {
    if (g_use_membarrier.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Releasing side: makes every open section's publication visible.
void HeavyFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_use_membarrier.load(std::memory_order_acquire))
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The scratch buffer of the passes: meant to be borrowed from the
// packet-buffer pool; until the pool exists it is a plain zeroed allocation.
void* ScratchTake() { return calloc(1, kScratchBytes); }
void ScratchGive(void* p) { free(p); }

void RaiseMax(std::atomic<int64_t>& a, int64_t v) {
    int64_t cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed))
        ;
}
void LowerMin(std::atomic<int64_t>& a, int64_t v) {
    int64_t cur = a.load(std::memory_order_relaxed);
    while (cur > v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed))
        ;
}

void FileRecord(ThreadEBR* owner, EbrRetireRec* rec) {
    EbrBucket& b = owner->buckets[static_cast<uint64_t>(rec->stamp) & 63];
    RaiseMax(b.maxEpoch, rec->stamp);
    LowerMin(b.minEpoch, rec->stamp);
    EbrRetireRec* h = b.head.load(std::memory_order_relaxed);
    do {
        rec->next = h;
    } while (!b.head.compare_exchange_weak(h, rec, std::memory_order_release, std::memory_order_relaxed));
}

// Takes the chains of the buckets of r that qualify at bound G - 16, joined
// into one chain.
EbrRetireRec* TakeQualifying(ThreadEBR* r, int64_t G) {
    EbrRetireRec* all = nullptr;
    for (int i = 0; i < 64; ++i) {
        EbrBucket& b = r->buckets[i];
        if (!b.head.load(std::memory_order_acquire))
            continue;
        if (!(G - 16 >= b.maxEpoch.load(std::memory_order_relaxed)))
            continue;
        EbrRetireRec* c = b.head.exchange(nullptr, std::memory_order_acq_rel);
        if (!c)
            continue;
        b.minEpoch.store(0x7fffffff, std::memory_order_relaxed);
        b.maxEpoch.store(-1, std::memory_order_relaxed);
        EbrRetireRec* last = c;
        while (last->next)
            last = last->next;
        last->next = all;
        all = c;
    }
    return all;
}

// Releases what may be released of the taken chains, files the rest back.
void ReleaseTaken(ThreadEBR** recs, EbrRetireRec** chains, int n, int64_t G) {
    bool any = false;
    for (int i = 0; i < n && !any; ++i)
        any = chains[i] != nullptr;
    if (!any)
        return;
    // Computed after the chains were taken: every taken object was unlinked
    // before this point.
    int64_t bound = ebr_refresh_reuse_bound();
    for (int i = 0; i < n; ++i) {
        EbrRetireRec* c = chains[i];
        int64_t released = 0;
        while (c) {
            EbrRetireRec* nx = c->next;
            if (G - 16 >= c->stamp && c->stamp < bound) {
                void* obj = c->obj.load(std::memory_order_relaxed);
                EbrDeleter fn = c->fn;
                c->next = nullptr;
                c->fn = nullptr;
                if (fn)
                    fn(obj);
                RetiredNodeFreelistPush(c);
                ++released;
            } else {
                c->next = nullptr;
                FileRecord(recs[i], c);
                g_stat_held.fetch_add(1, std::memory_order_relaxed);
            }
            c = nx;
        }
        if (released) {
            recs[i]->pending.fetch_sub(released, std::memory_order_seq_cst);
            g_stat_released.fetch_add(static_cast<uint64_t>(released), std::memory_order_relaxed);
        }
    }
}

void ReleasePass(ThreadEBR** recs, int n, int64_t G) {
    EbrRetireRec** chains = static_cast<EbrRetireRec**>(calloc(n > 0 ? n : 1, sizeof(EbrRetireRec*)));
    if (!chains)
        return;
    for (int i = 0; i < n; ++i)
        chains[i] = TakeQualifying(recs[i], G);
    ReleaseTaken(recs, chains, n, G);
    free(chains);
}

// Deletes everything filed in r, whatever the epochs (teardown only).
int64_t EmptyAllBuckets(ThreadEBR* r) {
    int64_t n = 0;
    for (int i = 0; i < 64; ++i) {
        EbrRetireRec* c = r->buckets[i].head.exchange(nullptr, std::memory_order_acq_rel);
        while (c) {
            EbrRetireRec* nx = c->next;
            void* obj = c->obj.load(std::memory_order_relaxed);
            EbrDeleter fn = c->fn;
            c->next = nullptr;
            c->fn = nullptr;
            if (fn)
                fn(obj);
            RetiredNodeFreelistPush(c);
            ++n;
            c = nx;
        }
    }
    if (n)
        g_stat_released.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
}

void Unlink(ThreadEBR* rec) {
    ebr_list_lock();
    ThreadEBR** pp = &g_ebr_thread_list;
    while (*pp && *pp != rec)
        pp = &(*pp)->next;
    if (*pp)
        *pp = rec->next;
    rec->next = nullptr;
    ebr_list_unlock();
}

bool HasFiled(ThreadEBR* r) {
    for (int i = 0; i < 64; ++i)
        if (r->buckets[i].head.load(std::memory_order_acquire))
            return true;
    return false;
}
}  // namespace

void ebr_list_lock() {
    int expected = 0;
    while (!g_ebr_list_lock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        sched_yield();
    }
}

void ebr_list_unlock() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_ebr_list_lock.store(0, std::memory_order_release);
}

uint64_t ebr_tick_now() { return GetTimer()->GetTickCount(); }

int64_t ebr_current_epoch() { return g_global_epoch.load(std::memory_order_seq_cst); }

int64_t ebr_node_reuse_bound() { return g_reuse_bound.load(std::memory_order_acquire); }

int64_t ebr_refresh_reuse_bound() {
    HeavyFence();
    int64_t G = g_global_epoch.load(std::memory_order_seq_cst);
    int64_t b = G;
    ebr_list_lock();
    for (ThreadEBR* r = g_ebr_thread_list; r; r = r->next) {
        int64_t s = r->section_epoch.load(std::memory_order_acquire);
        if (s < b)
            b = s;
    }
    ebr_list_unlock();
    // Monotonic: a section that is not counted here began after this scan and
    // can only reach objects unlinked, and nodes parked, at epoch G or later.
    int64_t cur = g_reuse_bound.load(std::memory_order_relaxed);
    while (cur < b && !g_reuse_bound.compare_exchange_weak(cur, b, std::memory_order_acq_rel))
        ;
    return cur > b ? cur : b;
}

EbrStats ebr_stats() { return EbrStats{g_stat_released.load(), g_stat_held.load(), g_stat_passes.load()}; }

void ebr_global_init() {
    g_global_epoch.store(0, std::memory_order_seq_cst);
    g_ebr_cleanup_mode.store(0, std::memory_order_seq_cst);
    // Asymmetric fences: with membarrier a section entry needs no fence.
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
        g_use_membarrier.store(1, std::memory_order_release);
}

ThreadEBR::ThreadEBR() {
    for (auto& b : buckets) {
        b.head.store(nullptr, std::memory_order_relaxed);
        b.minEpoch.store(0x7fffffff, std::memory_order_relaxed);
        b.maxEpoch.store(-1, std::memory_order_relaxed);
    }
    thread_id = static_cast<int64_t>(syscall(SYS_gettid));
    idle_tick.store(ebr_tick_now(), std::memory_order_relaxed);
    serial = g_thread_create_counter.fetch_add(1, std::memory_order_seq_cst) + 1;
}

ThreadEBR::~ThreadEBR() {
    for (int i = 0; i < 64; ++i) {
        EbrRetireRec* c = buckets[i].head.exchange(nullptr, std::memory_order_acq_rel);
        while (c) {
            EbrRetireRec* nx = c->next;
            void* obj = c->obj.load(std::memory_order_relaxed);
            EbrDeleter fn = c->fn;
            c->next = nullptr;
            c->fn = nullptr;
            if (fn)
                fn(obj);
            RetiredNodeFreelistPush(c);
            g_stat_released.fetch_add(1, std::memory_order_relaxed);
            c = nx;
        }
    }
    next = nullptr;
    while (cache_head) {
        EbrRetireRec* nx = cache_head->next;
        cache_head->next = nullptr;
        RetiredNodeFreelistPush(cache_head);
        cache_head = nx;
    }
    cache_count = 0;
}

namespace {
// An ending thread passes through the list lock once, so the process-exit
// teardown, which deletes every record under that lock, is ordered after all
// the thread did, also for a detached thread that nobody joins.
struct EbrThreadExitMark {
    ~EbrThreadExitMark() {
        ebr_list_lock();
        ebr_list_unlock();
    }
};
thread_local EbrThreadExitMark tls_exit_mark;
}  // namespace

ThreadEBR* ebr_get_thread_ebr() {
    if (g_ebr_cleanup_mode.load(std::memory_order_acquire))
        return nullptr;
    ThreadEBR* r = tls_ebr;
    if (r) {
        if (!r->dead.load(std::memory_order_acquire)) {
            r->idle_tick.store(ebr_tick_now(), std::memory_order_relaxed);
            return r;
        }
        // Marked dead while a section is still open on it: keep it until the
        // section ends, so the leave matches the entry.
        if (r->depth.load(std::memory_order_relaxed) > 0)
            return r;
        tls_ebr = nullptr;  // the dead record stays on the list
    }
    r = new ThreadEBR();
    (void)&tls_exit_mark;  // arms the mark's destructor for this thread
    ebr_list_lock();
    r->next = g_ebr_thread_list;
    g_ebr_thread_list = r;
    ebr_list_unlock();
    tls_ebr = r;
    return r;
}

void ebar_enter() {
    ThreadEBR* r = tls_ebr;
    if (!r) {
        r = ebr_get_thread_ebr();
        if (!r)
            return;
    }
    int64_t d = r->depth.load(std::memory_order_relaxed);
    if (d <= 0 && r->dead.load(std::memory_order_acquire)) {
        // Entering no section here would let the reader follow links
        // unprotected. Move to a fresh record instead.
        tls_ebr = nullptr;
        r = ebr_get_thread_ebr();
        if (!r)
            return;
        d = r->depth.load(std::memory_order_relaxed);
    }
    r->depth.store(d + 1, std::memory_order_relaxed);
    uint64_t c = r->entry_count;
    if (c % 64 == 0)
        r->idle_tick.store(ebr_tick_now(), std::memory_order_relaxed);
    r->entry_count = c + 1;
    if (c % 32 == 0)
        r->local_epoch = g_global_epoch.load(std::memory_order_relaxed);
    if (d <= 0) {
        // Publish the epoch this section began at before reading any link.
        r->section_epoch.store(g_global_epoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
        LightFence();
    }
}

void ebar_leave() {
    ThreadEBR* r = tls_ebr;
    if (!r)
        return;
    int64_t d = r->depth.load(std::memory_order_relaxed) - 1;
    r->depth.store(d, std::memory_order_relaxed);
    if (d <= 0)
        r->section_epoch.store(kEbrNoSection, std::memory_order_release);
}

void ThreadEBR::retire(void* p, EbrDeleter fn) {
    if (!p)
        return;
    if (g_ebr_cleanup_mode.load(std::memory_order_acquire)) {
        // Shutdown: every other thread has stopped.
        if (fn)
            fn(p);
        return;
    }
    if (!cache_head) {
        for (int i = 0; i < 32; ++i) {
            void* n = RetiredNodeFreelistPop();
            if (!n)
                break;
            EbrRetireRec* rec = static_cast<EbrRetireRec*>(n);
            rec->next = cache_head;
            cache_head = rec;
            ++cache_count;
        }
    }
    EbrRetireRec* rec = cache_head;
    if (rec) {
        cache_head = rec->next;
        --cache_count;
    } else {
        rec = static_cast<EbrRetireRec*>(calloc(1, sizeof(EbrRetireRec)));
        if (!rec) {
            // No memory for a record: the object stays unreleased rather than
            // being released without a grace period.
            return;
        }
    }
    // Stamp with the global epoch now (the object is already unlinked).
    int64_t e = g_global_epoch.load(std::memory_order_seq_cst);
    if (e > local_epoch)
        local_epoch = e;
    rec->obj.store(p, std::memory_order_relaxed);
    rec->fn = fn;
    rec->next = nullptr;
    rec->stamp = e;
    FileRecord(this, rec);
    retire_count = retire_count + 1;
    if (retire_count % 32 == 0)
        pending.fetch_add(32, std::memory_order_seq_cst);
}

void ebr_retire(void* p, EbrDeleter fn) {
    if (!p)
        return;
    ThreadEBR* r = ebr_get_thread_ebr();
    if (r)
        r->retire(p, fn);
    else if (fn)
        fn(p);
}

void ebar_advance_epoch() {
    int expected = 0;
    if (!g_epoch_advance_in_progress.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return;
    int64_t g = g_global_epoch.load(std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_global_epoch.store(g + 1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_epoch_advance_in_progress.store(0, std::memory_order_release);
}

void ebr_global_reclaim_nodes() {
    if (g_ebr_cleanup_mode.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> pass(PassMutex());
    void* scratch = ScratchTake();
    if (!scratch)
        return;
    ThreadEBR** recs = static_cast<ThreadEBR**>(scratch);
    int n = 0;
    ebr_list_lock();
    for (ThreadEBR* r = g_ebr_thread_list; r && n < kMaxSnapshot; r = r->next)
        recs[n++] = r;
    ebr_list_unlock();
    int64_t G = g_global_epoch.load(std::memory_order_seq_cst);
    // Dead records are included: what was filed on them is released with the
    // same grace as on any other record.
    ReleasePass(recs, n, G);
    g_stat_passes.fetch_add(1, std::memory_order_relaxed);
    ScratchGive(scratch);
}

void ebr_reclaim_dead_threads(int n) {
    if (g_ebr_cleanup_mode.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> pass(PassMutex());
    uint64_t now = ebr_tick_now();
    void* scratch = ScratchTake();
    if (!scratch)
        return;
    ThreadEBR** recs = static_cast<ThreadEBR**>(scratch);
    int cnt = 0;
    const uint64_t idleLimit = static_cast<uint64_t>(n) * 2000u;
    ebr_list_lock();
    for (ThreadEBR* r = g_ebr_thread_list; r && cnt < kMaxSnapshot; r = r->next) {
        if (r->dead.load(std::memory_order_acquire))
            continue;
        uint64_t it = r->idle_tick.load(std::memory_order_relaxed);
        uint64_t idle = now > it ? now - it : 0;  // an owner may stamp after `now`
        if (idle > idleLimit && r->depth.load(std::memory_order_relaxed) <= 0)
            recs[cnt++] = r;
    }
    ebr_list_unlock();
    if (cnt == 0) {
        ScratchGive(scratch);
        return;
    }
    for (int i = 0; i < 16; ++i)
        ebar_advance_epoch();
    int64_t G = g_global_epoch.load(std::memory_order_seq_cst);
    ReleasePass(recs, cnt, G);
    int marked = 0;
    const uint64_t keepLimit = static_cast<uint64_t>(n) * 1000u;
    for (int i = 0; i < cnt; ++i) {
        ThreadEBR* r = recs[i];
        if (r->dead.load(std::memory_order_acquire))
            continue;
        uint64_t t = ebr_tick_now();
        uint64_t it = r->idle_tick.load(std::memory_order_relaxed);
        uint64_t idle = t > it ? t - it : 0;
        if (r->pending.load(std::memory_order_seq_cst) > 0 || r->depth.load(std::memory_order_relaxed) > 0 ||
            idle < keepLimit)
            continue;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        r->dead.store(1, std::memory_order_seq_cst);
        ++marked;
    }
    if (marked) {
        TNodeFreelistShrink();
        RetiredNodeFreelistShrink();
    }
    ScratchGive(scratch);
}

void ebr_set_cleanup_mode(int mode) {
    if (mode) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g_ebr_cleanup_mode.store(1, std::memory_order_seq_cst);
        for (int i = 0; i < 16; ++i)
            ebar_advance_epoch();
        return;
    }
    g_ebr_cleanup_mode.store(0, std::memory_order_seq_cst);
    ThreadEBR* r = tls_ebr;
    if (!r)
        return;
    if (r->depth.load(std::memory_order_relaxed) > 0)
        return;  // called inside a section: the record must outlive it
    std::lock_guard<std::recursive_mutex> pass(PassMutex());
    tls_ebr = nullptr;
    if (HasFiled(r)) {
        // Its objects still need their grace period: leave it to the passes.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        r->dead.store(1, std::memory_order_seq_cst);
        return;
    }
    Unlink(r);
    delete r;
}

void ebr_cleanup_thread(ThreadEBR* rec) {
    if (!rec)
        return;
    std::lock_guard<std::recursive_mutex> pass(PassMutex());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    rec->dead.store(1, std::memory_order_seq_cst);
    int64_t n = EmptyAllBuckets(rec);
    n += EmptyAllBuckets(rec);
    if (n)
        rec->pending.store(0, std::memory_order_seq_cst);
    Unlink(rec);
    if (tls_ebr == rec)
        tls_ebr = nullptr;
    delete rec;
}

void ebr_force_delete_all_threads() {
    for (int i = 0; i < 26; ++i)
        ebar_advance_epoch();
    ebr_global_reclaim_nodes();
    for (;;) {
        ebr_list_lock();
        ThreadEBR* h = g_ebr_thread_list;
        ebr_list_unlock();
        if (!h)
            break;
        ebr_cleanup_thread(h);
    }
    tls_ebr = nullptr;
}

void ebr_global_cleanup() {
    ebr_list_lock();
    ThreadEBR* cur = g_ebr_thread_list;
    while (cur) {
        ThreadEBR* nx = cur->next;
        ebr_list_unlock();
        ebr_cleanup_thread(cur);
        ebr_list_lock();
        cur = nx;
    }
    g_ebr_thread_list = nullptr;
    ebr_list_unlock();
}

void ebr_print_node_memory_status() {
    // Nodes waiting in a shrink's limbo or in thread caches are still held
    // memory: counted too.
    long tn = static_cast<long>(TNodeFreelistRecalcCount() + g_tnode_epoch_ring.LimboCount() +
                                KivNodeCacheHeld(&g_tnode_epoch_ring));
    long rn = static_cast<long>(RetiredNodeFreelistRecalcCount() + g_retired_node_epoch_ring.LimboCount());
    long map = static_cast<long>(MapNodeFreelistRecalcCount() + g_mapnode_epoch_ring.LimboCount());
    long pend = 0;
    int thr = 0;
    ebr_list_lock();
    for (ThreadEBR* r = g_ebr_thread_list; r; r = r->next) {
        pend += static_cast<long>(r->pending.load(std::memory_order_relaxed));
        ++thr;
    }
    ebr_list_unlock();
    const char* verdict;
    if (thr > 0)
        verdict = "NONZERO(check breakdown)";
    else if (tn == 0 && rn == 0 && map == 0)
        verdict = "CLEAN(all EBR node memory released)";
    else
        verdict = "NONZERO(check breakdown)";
    long est = (12 * rn + 24 * map + 8 * tn + 8 * pend) / 1024;
    DebugStr("[EBR Nodes] tn=%ld rn=%ld map=%ld pend=%ld thr=%d ~mem=%ldKB -> %s\n", tn, rn, map, pend, thr, est,
             verdict);
}
