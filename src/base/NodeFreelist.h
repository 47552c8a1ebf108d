#pragma once
// Node free lists: EpochRingFreelist<64,16>, 64 lock-free stacks
// ("slots") in a ring indexed by a ring epoch. A freed node enters one of the
// five slots 0..4 behind the ring epoch E; nodes are handed out again, and
// released by shrinking, only from the slots 16..63 behind E, so a parked node
// rests for at least 12 ring epochs.
//
// Two safeguards on top of the aging:
//  - Reuse gate (instances built with gated = true: queue, FIFO and map
//    nodes). Each slot remembers the newest global reclamation epoch at which
//    a node was parked in it; a node is handed out (or shrunk) only when every
//    reclamation section open on any thread started after that epoch
//    (ebr_node_reuse_bound()). So a reader stalled for any length
//    of time inside its section never sees a node it may still hold reused.
//  - Pop guard: pops announce
//    themselves on one of 16 striped counters; a shrink unlinks its nodes
//    first and gives their memory back only after seeing every stripe at zero,
//    so a pop never reads the link word of a node a shrink has already freed.
//    Nodes that cannot be freed yet wait in a limbo chain for the next shrink
//    or drain.

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/TaggedWord.h"

// Provided by the reclamation module (ebr.cpp).
int64_t ebr_current_epoch();
int64_t ebr_node_reuse_bound();

typedef void (*FreelistReleaseFn)(void* node);

// Process-wide seed counter of the pops' random starts.
extern std::atomic<uint64_t> s_pop_seed_issue;
extern thread_local uint64_t s_pop_rnd;
int KivFreelistStripe();

// The first word of a parked node: accessed atomically because a stale pop
// may read it while the node's new owner writes it.
inline std::atomic<uint64_t>& KivNodeLink(void* node) { return *reinterpret_cast<std::atomic<uint64_t>*>(node); }

template <int N, int MinAge>
class EpochRingFreelist {
    static_assert(N == 64 && MinAge == 16, "only the <64,16> ring is supported");

public:
    static constexpr int kPushSpread = 5;
    static constexpr int kStripes = 16;
    // Work bounds of one shrink, whatever the list holds and however busy the
    // pops are; what is left waits for the next shrink. A list of millions of
    // nodes would otherwise keep the shrinking thread for seconds.
    static constexpr int64_t kShrinkMaxPerCall = 1 << 17;
    static constexpr int kLimboWaitYields = 64;

    constexpr EpochRingFreelist(FreelistReleaseFn release, bool gated) : m_release(release), m_gated(gated) {}
    EpochRingFreelist(const EpochRingFreelist&) = delete;
    EpochRingFreelist& operator=(const EpochRingFreelist&) = delete;

    // Mathematical modulo: never negative.
    static int Mod(int64_t x) {
        int64_t r = x % N;
        return static_cast<int>(r < 0 ? r + N : r);
    }
    // Index of the slot d behind ring epoch e.
    static int SlotBehind(int64_t e, int d) { return Mod(e - d); }
    // Slot of a single push of node at ring epoch e: (e + addr mod 5 - 4) mod 64.
    static int PushSlot(int64_t e, const void* node) {
        uint64_t a = kiv_tag::Plain(node);
        return Mod(e + static_cast<int64_t>(a % kPushSpread) - 4);
    }

    int64_t RingEpoch() const { return m_ring.load(std::memory_order_seq_cst); }
    void Advance() { m_ring.fetch_add(1, std::memory_order_seq_cst); }

    void Push(void* node) {
        if (!node)
            return;
        int64_t e = RingEpoch();
        int s = PushSlot(e, node);
        if (m_gated)
            RaiseStamp(s, ebr_current_epoch());
        m_hint[s].store(1, std::memory_order_relaxed);
        uint64_t h = m_heads[s].load(std::memory_order_acquire);
        for (;;) {
            KivNodeLink(node).store(kiv_tag::Addr(h), std::memory_order_relaxed);
            if (m_heads[s].compare_exchange_weak(h, kiv_tag::Next(h, node), std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                break;
        }
        m_counts[s].fetch_add(1, std::memory_order_seq_cst);
        m_hint[s].store(1, std::memory_order_relaxed);
    }

    // A chain of exactly n nodes linked through their first words.
    void PushBatch(void* first, long n) {
        if (n <= 0 || !first)
            return;
        int64_t e = RingEpoch();
        void* head[kPushSpread] = {};
        void* tail[kPushSpread] = {};
        long cnt[kPushSpread] = {};
        void* cur = first;
        for (long i = 0; i < n && cur; ++i) {
            void* nxt =
                reinterpret_cast<void*>(static_cast<uintptr_t>(KivNodeLink(cur).load(std::memory_order_relaxed)));
            int r = static_cast<int>(kiv_tag::Plain(cur) % kPushSpread);
            KivNodeLink(cur).store(0, std::memory_order_relaxed);
            if (tail[r])
                KivNodeLink(tail[r]).store(kiv_tag::Plain(cur), std::memory_order_relaxed);
            else
                head[r] = cur;
            tail[r] = cur;
            ++cnt[r];
            cur = nxt;
        }
        int64_t stamp = m_gated ? ebr_current_epoch() : 0;
        for (int r = 0; r < kPushSpread; ++r) {
            if (!head[r])
                continue;
            int s = Mod(e + r - 4);
            if (m_gated)
                RaiseStamp(s, stamp);
            m_hint[s].store(1, std::memory_order_relaxed);
            uint64_t h = m_heads[s].load(std::memory_order_acquire);
            for (;;) {
                KivNodeLink(tail[r]).store(kiv_tag::Addr(h), std::memory_order_relaxed);
                if (m_heads[s].compare_exchange_weak(h, kiv_tag::Next(h, head[r]), std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
                    break;
            }
            m_counts[s].fetch_add(cnt[r], std::memory_order_seq_cst);
            m_hint[s].store(1, std::memory_order_relaxed);
        }
    }

    void* Pop() {
        int64_t e = RingEpoch();
        if (e <= MinAge - 1)
            return nullptr;
        if (s_pop_rnd == 0) {
            uint64_t k = s_pop_seed_issue.fetch_add(1, std::memory_order_relaxed);
            s_pop_rnd = (k + 2) * 0x9E3779B9ull;
        }
        uint64_t x1 = s_pop_rnd * 1103515245ull + 12345ull;
        uint64_t x2 = x1 * 1103515245ull + 12345ull;
        s_pop_rnd = x2;
        int a = static_cast<int>((((x1 >> 16) & 0xFFFF) * 3) >> 13);
        int b = static_cast<int>((((x2 >> 16) & 0xFFFF) * 3) >> 13);
        void* got = nullptr;
        {
            PopGuard g(this);
            int64_t bound = m_gated ? ebr_node_reuse_bound() : INT64_MAX;
            for (int i = 0; i < 24 && !got; ++i)
                got = PopSlot(SlotBehind(e, 40 + (a + i) % 24), bound);
            for (int i = 0; i < 24 && !got; ++i)
                got = PopSlot(SlotBehind(e, 16 + (b + i) % 24), bound);
        }
        if (got) {
            if (m_miss.load(std::memory_order_relaxed) != 0)
                m_miss.store(0, std::memory_order_relaxed);
            return got;
        }
        int64_t m = m_miss.load(std::memory_order_relaxed) + 1;
        m_miss.store(m > 10 ? 10 : m, std::memory_order_relaxed);
        return nullptr;
    }

    // Takes up to max (<= kMaxBatch) nodes for a per-thread cache with one
    // scan in pop order: the first kLanes poppable slots (16..63 behind E,
    // reuse gate passed) each give a run of their top nodes, unlinked with
    // one compare-and-swap per slot. The runs are walked in lock-step so the
    // cache misses of the parked (cold) nodes overlap. Returns the number
    // taken; *noneEligible is set when no slot qualified at all (as opposed
    // to losing races), so the caller may skip rescans until E or the reuse
    // bound moves.
    static constexpr int kLanes = 8;
    static constexpr int kMaxBatch = 32;
    int PopBatch(void** out, int max, bool* noneEligible) {
        *noneEligible = false;
        if (max > kMaxBatch)
            max = kMaxBatch;
        int64_t e = RingEpoch();
        if (max <= 0)
            return 0;
        if (e <= MinAge - 1) {
            *noneEligible = true;
            return 0;
        }
        if (s_pop_rnd == 0) {
            uint64_t k = s_pop_seed_issue.fetch_add(1, std::memory_order_relaxed);
            s_pop_rnd = (k + 2) * 0x9E3779B9ull;
        }
        uint64_t x1 = s_pop_rnd * 1103515245ull + 12345ull;
        uint64_t x2 = x1 * 1103515245ull + 12345ull;
        s_pop_rnd = x2;
        int a = static_cast<int>((((x1 >> 16) & 0xFFFF) * 3) >> 13);
        int b = static_cast<int>((((x2 >> 16) & 0xFFFF) * 3) >> 13);
        int got = 0;
        {
            PopGuard g(this);
            int64_t bound = m_gated ? ebr_node_reuse_bound() : INT64_MAX;
            int laneSlot[kLanes];
            uint64_t laneHead[kLanes];
            int lanes = 0;
            for (int i = 0; i < 48 && lanes < kLanes; ++i) {
                int d = i < 24 ? 40 + (a + i) % 24 : 16 + (b + i - 24) % 24;
                int s = SlotBehind(e, d);
                if (m_hint[s].load(std::memory_order_relaxed) == 0)
                    continue;
                uint64_t h = m_heads[s].load(std::memory_order_acquire);
                if (kiv_tag::Empty(h))
                    continue;
                // Reuse gate, as in PopSlot.
                if (m_gated && m_stamp[s].load(std::memory_order_seq_cst) >= bound)
                    continue;
                laneSlot[lanes] = s;
                laneHead[lanes] = h;
                ++lanes;
            }
            if (lanes == 0) {
                *noneEligible = true;
            } else {
                const int per = max / lanes > 0 ? max / lanes : 1;
                const int usedLanes = lanes < max ? lanes : max;
                void* run[kLanes][kMaxBatch];
                int cnt[kLanes] = {};
                uint64_t cur[kLanes];
                for (int l = 0; l < usedLanes; ++l)
                    cur[l] = kiv_tag::Addr(laneHead[l]);
                bool lost[kLanes] = {};
                // The link loads of different lanes do not depend on each
                // other. A link read is only trusted while the slot head is
                // still the one this call read: no pop has taken any node of
                // the run then (a take always moves the head first, and no
                // push reaches these slots), so the node was parked when its
                // link was read. Otherwise the lane is dropped before the
                // link is followed: a node handed out meanwhile carries its
                // new owner's data in its first word. Parked memory is not
                // freed under a PopGuard, so the stale read itself is harmless.
                for (int r = 0; r < per; ++r) {
                    bool any = false;
                    for (int l = 0; l < usedLanes; ++l) {
                        if (!cur[l] || lost[l])
                            continue;
                        void* n = reinterpret_cast<void*>(static_cast<uintptr_t>(cur[l]));
                        run[l][cnt[l]++] = n;
                        // Acquire: the head check below must not be satisfied
                        // by a read made before this one.
                        cur[l] = kiv_tag::Addr(KivNodeLink(n).load(std::memory_order_acquire));
                        any = true;
                    }
                    if (!any)
                        break;
                    for (int l = 0; l < usedLanes; ++l)
                        if (!lost[l] && m_heads[laneSlot[l]].load(std::memory_order_acquire) != laneHead[l])
                            lost[l] = true;
                }
                for (int l = 0; l < usedLanes; ++l) {
                    if (lost[l])
                        continue;
                    int s = laneSlot[l];
                    uint64_t h = laneHead[l];
                    // No push reaches a slot 16+ behind E, so the head address
                    // cannot come back to h within this call; the tag guards
                    // against the ring wrapping regardless.
                    if (!m_heads[s].compare_exchange_strong(h, kiv_tag::NextAddr(h, cur[l]), std::memory_order_acq_rel,
                                                            std::memory_order_acquire))
                        continue;
                    int64_t before = m_counts[s].fetch_sub(cnt[l], std::memory_order_seq_cst);
                    if (before <= cnt[l]) {
                        m_hint[s].store(0, std::memory_order_relaxed);
                        if (m_counts[s].load(std::memory_order_seq_cst) != 0 ||
                            !kiv_tag::Empty(m_heads[s].load(std::memory_order_acquire)))
                            m_hint[s].store(1, std::memory_order_relaxed);
                    }
                    for (int k = 0; k < cnt[l]; ++k) {
                        KivNodeLink(run[l][k]).store(0, std::memory_order_relaxed);
                        out[got++] = run[l][k];
                    }
                }
            }
        }
        if (got) {
            if (m_miss.load(std::memory_order_relaxed) != 0)
                m_miss.store(0, std::memory_order_relaxed);
        } else {
            int64_t m = m_miss.load(std::memory_order_relaxed) + 1;
            m_miss.store(m > 10 ? 10 : m, std::memory_order_relaxed);
        }
        return got;
    }

    long Shrink() {
        std::lock_guard<std::mutex> lk(m_shrinkMutex);
        int64_t total = SumCounts();
        m_cached.store(total, std::memory_order_relaxed);
        if (total <= 0) {
            FreeLimboIfQuiet();
            return 0;
        }
        int64_t m = m_miss.load(std::memory_order_relaxed);
        if (m > 0) {
            int64_t exp = m;
            m_miss.compare_exchange_strong(exp, m / 2);
        }
        int64_t div = m <= 0 ? 4 : m == 1 ? 8 : m == 2 ? 16 : 32;
        int64_t budget = total / div + 1;
        if (budget > kShrinkMaxPerCall)
            budget = kShrinkMaxPerCall;
        int64_t released = 0;
        void* chain = nullptr;  // unlinked nodes, linked through their first words
        void* chainLast = nullptr;
        {
            PopGuard g(this);
            int64_t bound = m_gated ? ebr_node_reuse_bound() : INT64_MAX;
            for (;;) {
                int64_t e = RingEpoch();
                if (e <= MinAge - 1)
                    break;
                int64_t snap[N - MinAge];
                int64_t sum = 0;
                for (int d = MinAge; d < N; ++d) {
                    snap[d - MinAge] = m_counts[SlotBehind(e, d)].load(std::memory_order_relaxed);
                    sum += snap[d - MinAge];
                }
                if (sum == 0 || released >= budget)
                    break;
                int64_t before = released;
                for (int d = MinAge; d < N && released < budget; ++d) {
                    int64_t c = snap[d - MinAge];
                    if (c <= 0)
                        continue;
                    int64_t quota = c / div;
                    if (quota == 0)
                        quota = 1;
                    int64_t take = quota < budget - released ? quota : budget - released;
                    int s = SlotBehind(e, d);
                    for (int64_t k = 0; k < take; ++k) {
                        void* n = PopSlot(s, bound);
                        if (!n)
                            break;
                        KivNodeLink(n).store(kiv_tag::Plain(chain), std::memory_order_relaxed);
                        if (!chain)
                            chainLast = n;
                        chain = n;
                        ++released;
                    }
                }
                if (released == before || released >= budget)
                    break;
            }
        }
        if (chain)
            AddToLimbo(chain, chainLast, released);
        FreeLimboIfQuiet();
        m_cached.store(SumCounts(), std::memory_order_relaxed);
        return static_cast<long>(released);
    }

    int64_t RecalcCount() {
        int64_t t = SumCounts();
        m_cached.store(t, std::memory_order_relaxed);
        return t;
    }

    // Final cleanup only: no other thread may use the list.
    void Drain() {
        std::lock_guard<std::mutex> lk(m_shrinkMutex);
        for (int s = 0; s < N; ++s) {
            for (;;) {
                uint64_t h = m_heads[s].load(std::memory_order_acquire);
                void* n = kiv_tag::Ptr<void>(h);
                if (!n)
                    break;
                uint64_t link = KivNodeLink(n).load(std::memory_order_relaxed);
                if (!m_heads[s].compare_exchange_strong(h, kiv_tag::NextAddr(h, link)))
                    continue;
                m_counts[s].fetch_sub(1, std::memory_order_seq_cst);
                KivNodeLink(n).store(0, std::memory_order_relaxed);
                ReleaseNode(n);
            }
            m_hint[s].store(0, std::memory_order_relaxed);
        }
        void* l = m_limbo;
        m_limbo = nullptr;
        m_limboSeen = 0;
        m_limboCount.store(0, std::memory_order_relaxed);
        FreeChain(l);
        m_cached.store(SumCounts(), std::memory_order_relaxed);
    }

    // Introspection for tests and the status line.
    int64_t SlotCount(int s) const { return m_counts[s].load(std::memory_order_relaxed); }
    int SlotHint(int s) const { return m_hint[s].load(std::memory_order_relaxed); }
    int64_t SlotStamp(int s) const { return m_stamp[s].load(std::memory_order_relaxed); }
    int64_t MissStreak() const { return m_miss.load(std::memory_order_relaxed); }
    void SetMissStreak(int64_t m) { m_miss.store(m, std::memory_order_relaxed); }
    int64_t CachedTotal() const { return m_cached.load(std::memory_order_relaxed); }
    int64_t LimboCount() const { return m_limboCount.load(std::memory_order_relaxed); }
    int64_t SumCounts() const {
        int64_t t = 0;
        for (int s = 0; s < N; ++s)
            t += m_counts[s].load(std::memory_order_relaxed);
        return t;
    }
    // Tests only: put the ring epoch at a value.
    void SetRingEpochForTest(int64_t e) { m_ring.store(e, std::memory_order_seq_cst); }

private:
    struct PopGuard {
        explicit PopGuard(EpochRingFreelist* l) : c(l->m_guards[KivFreelistStripe()].n) {
            c.fetch_add(1, std::memory_order_seq_cst);
        }
        ~PopGuard() { c.fetch_sub(1, std::memory_order_release); }
        std::atomic<int64_t>& c;
    };
    struct alignas(64) Stripe {
        std::atomic<int64_t> n{0};
    };

    void RaiseStamp(int s, int64_t p) {
        int64_t cur = m_stamp[s].load(std::memory_order_relaxed);
        while (cur < p && !m_stamp[s].compare_exchange_weak(cur, p, std::memory_order_seq_cst))
            ;
    }

    // Pop step 5 on one slot (without touching the miss streak).
    void* PopSlot(int s, int64_t bound) {
        if (m_hint[s].load(std::memory_order_relaxed) == 0)
            return nullptr;
        for (;;) {
            uint64_t h = m_heads[s].load(std::memory_order_acquire);
            void* n = kiv_tag::Ptr<void>(h);
            if (!n)
                return nullptr;
            // Reuse gate: the newest node of this slot was parked at this
            // reclamation epoch; an open section that began at or before it
            // may still hold it.
            if (m_gated && m_stamp[s].load(std::memory_order_seq_cst) >= bound)
                return nullptr;
            uint64_t link = KivNodeLink(n).load(std::memory_order_relaxed);
            if (!m_heads[s].compare_exchange_weak(h, kiv_tag::NextAddr(h, link), std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
                continue;
            int64_t before = m_counts[s].fetch_sub(1, std::memory_order_seq_cst);
            if (before == 1) {
                m_hint[s].store(0, std::memory_order_relaxed);
                if (m_counts[s].load(std::memory_order_seq_cst) != 0)
                    m_hint[s].store(1, std::memory_order_relaxed);
            }
            KivNodeLink(n).store(0, std::memory_order_relaxed);
            return n;
        }
    }

    void ReleaseNode(void* n) {
        if (m_release)
            m_release(n);
        else
            free(n);
    }
    void FreeChain(void* c) {
        while (c) {
            void* nx = reinterpret_cast<void*>(static_cast<uintptr_t>(KivNodeLink(c).load(std::memory_order_relaxed)));
            ReleaseNode(c);
            c = nx;
        }
    }
    // Called with m_shrinkMutex held; chain .. last holds n nodes. The
    // limbo's stripes have to be seen idle again: the new nodes were
    // unlinked after the earlier sightings.
    void AddToLimbo(void* chain, void* last, int64_t n) {
        KivNodeLink(last).store(kiv_tag::Plain(m_limbo), std::memory_order_relaxed);
        m_limbo = chain;
        m_limboSeen = 0;
        m_limboCount.fetch_add(n, std::memory_order_relaxed);
    }
    // Frees the limbo chain once every pop that could have read one of its
    // nodes has finished: each stripe must be seen at zero after the nodes
    // were unlinked (a pop that starts later cannot reach them). Sightings
    // are kept across calls, and one call waits a bounded number of yields
    // for busy stripes: a pop preempted inside its guard on a loaded machine
    // defers the release to a later shrink instead of holding this one.
    void FreeLimboIfQuiet() {
        if (!m_limbo)
            return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        int yields = 0;
        for (int i = 0; i < kStripes; ++i) {
            const uint32_t bit = 1u << i;
            if (m_limboSeen & bit)
                continue;
            while (m_guards[i].n.load(std::memory_order_acquire) != 0) {
                if (++yields > kLimboWaitYields)
                    return;  // busy stripe: try again at the next shrink
                sched_yield();
            }
            m_limboSeen |= bit;
        }
        void* l = m_limbo;
        m_limbo = nullptr;
        m_limboSeen = 0;
        m_limboCount.store(0, std::memory_order_relaxed);
        FreeChain(l);
    }

    std::atomic<int64_t> m_ring{0};
    std::atomic<uint64_t> m_heads[N] = {};
    std::atomic<int64_t> m_counts[N] = {};
    std::atomic<uint8_t> m_hint[N] = {};
    std::atomic<int64_t> m_cached{0};
    std::atomic<int64_t> m_miss{0};
    FreelistReleaseFn m_release;
    bool m_gated;
    std::atomic<int64_t> m_stamp[N] = {};
    Stripe m_guards[kStripes];
    std::mutex m_shrinkMutex;
    void* m_limbo = nullptr;   // guarded by m_shrinkMutex
    uint32_t m_limboSeen = 0;  // stripes seen idle since the last limbo addition; m_shrinkMutex
    std::atomic<int64_t> m_limboCount{0};
};

typedef EpochRingFreelist<64, 16> KivNodeRing;

// Per-thread node cache in front of a ring (used by the queue-node and
// FIFO-node lists). It never shortens a node's rest:
//  - a freed node goes into the thread's young chain and reaches the ring
//    with one PushBatch once kKivNodeCacheBatch nodes have gathered; parking
//    it later than its release only lengthens its rest and raises its gate
//    stamp, both on the safe side;
//  - a pop takes from the thread's ready array, which is refilled only by
//    PopBatch, i.e. with nodes that were already 16+ slots behind E and past
//    the reuse gate when taken. Both conditions stay true as time goes on.
// A thread's cache goes back to the ring when the thread exits; the final
// drain empties the caches of every thread still registered.
constexpr int kKivNodeCacheBatch = 32;
// At most this many lists are cached per thread; further lists are used
// directly.
constexpr int kKivNodeCacheLists = 4;
void* KivNodeCachePop(KivNodeRing* list);
void KivNodeCachePush(KivNodeRing* list, void* node);
// Parks the calling thread's young nodes of list in the ring now.
void KivNodeCacheFlushOwn(KivNodeRing* list);
// Final cleanup only (no other thread uses list): parks every registered
// thread's cached nodes of list in the ring, young and ready alike.
void KivNodeCacheDrainAll(KivNodeRing* list);
// Nodes of list held in thread caches (approximate while threads run).
int64_t KivNodeCacheHeld(KivNodeRing* list);

extern KivNodeRing g_tnode_epoch_ring;
extern KivNodeRing g_retired_node_epoch_ring;
extern KivNodeRing g_fifo_node_epoch_ring;
extern KivNodeRing g_mapnode_epoch_ring;

// Queue node: item | next, 16 bytes, 16-byte aligned. While the
// node lies in the free list its first word is the list's link.
struct alignas(16) TNode {
    std::atomic<void*> item;
    std::atomic<uint64_t> next;
};
static_assert(sizeof(TNode) == 16, "TNode is two words");

void TNodeFreelistPush(void* node);
void TNodeFreelistPushBatch(void* first, long n);
void* TNodeFreelistPop();
long TNodeFreelistShrink();
int64_t TNodeFreelistRecalcCount();
void TNodeFreelistDrain();

void RetiredNodeFreelistPush(void* node);
void* RetiredNodeFreelistPop();
long RetiredNodeFreelistShrink();
int64_t RetiredNodeFreelistRecalcCount();
void RetiredNodeFreelistDrain();

void CFifoNodeFreelistPush(void* node);
void* CFifoNodeFreelistPop();
long CFifoNodeFreelistShrink();
int64_t CFifoNodeFreelistRecalcCount();
void CFifoNodeFreelistDrain();

void MapNodeFreelistPush(void* node);
void* MapNodeFreelistPop();
long MapNodeFreelistShrink();
int64_t MapNodeFreelistRecalcCount();
void MapNodeFreelistDrain();

// Map nodes leave the list through the hash map's MapNodeSlotRelease
// (base/MapNodeSlot.cpp), which drops the node's carrier buffer.
void MapNodeSlotRelease(void* node);

// Adds 1 to the ring epoch of the four lists, in the order queue nodes,
// retire records, map nodes, FIFO nodes. Before that it refreshes the reuse
// bound of the gated lists (ebr_refresh_reuse_bound).
void EpochRingFreelistAdvance();

// A zeroed queue node from the allocator (16-byte aligned).
TNode* KivAllocTNode();
