#include "base/NodeFreelist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/ebr.h"

namespace {
// A block of 16-byte nodes; consecutive nodes have consecutive residues mod 5
// (16 = 1 mod 5).
struct NodeBlock {
    explicit NodeBlock(int n) : raw(static_cast<char*>(aligned_alloc(16, 16 * (n + 8)))), count(n + 8) {
        memset(raw, 0, 16 * count);
    }
    ~NodeBlock() { free(raw); }
    void* At(int i) { return raw + 16 * i; }
    // The first node with address = r (mod 5) at or after index from.
    void* WithResidue(int r, int from = 0) {
        for (int i = from; i < count; ++i)
            if (reinterpret_cast<uintptr_t>(At(i)) % 5 == static_cast<uintptr_t>(r))
                return At(i);
        return nullptr;
    }
    char* raw;
    int count;
};

void NoRelease(void*) {}
}  // namespace

TEST(NodeFreelist, SlotArithmeticIsAMathematicalModulo) {
    for (int64_t e = 0; e < 200; ++e)
        for (int d = 0; d < 64; ++d) {
            int s = KivNodeRing::SlotBehind(e, d);
            EXPECT_GE(s, 0);
            EXPECT_LT(s, 64);
            EXPECT_EQ(KivNodeRing::Mod(e - s), d);
        }
    EXPECT_EQ(KivNodeRing::Mod(-1), 63);
    EXPECT_EQ(KivNodeRing::Mod(-4), 60);
    EXPECT_EQ(KivNodeRing::Mod(-64), 0);
    NodeBlock blk(8);
    for (int r = 0; r < 5; ++r) {
        void* n = blk.WithResidue(r);
        // At ring epoch 0 a push goes to the slot 4 - r behind, i.e. 60 + r
        // (mod 64): never a negative index.
        EXPECT_EQ(KivNodeRing::PushSlot(0, n), KivNodeRing::Mod(r - 4));
        EXPECT_EQ(KivNodeRing::Mod(0 - KivNodeRing::PushSlot(0, n)), 4 - r);
    }
}

// The table: for pushes at ring epochs 0..40 (the first ring epochs
// included) and every residue, the ring epoch at which the node first becomes
// poppable is max(16, E + 12 + r): slot 4 - r behind E at push, handed out
// from 16 behind, and nothing before ring epoch 16.
TEST(NodeFreelist, FirstPoppableEpochTable) {
    NodeBlock blk(8);
    for (int64_t pushE = 0; pushE <= 40; ++pushE) {
        for (int r = 0; r < 5; ++r) {
            KivNodeRing list(&NoRelease, false);
            list.SetRingEpochForTest(pushE);
            void* n = blk.WithResidue(r);
            list.Push(n);
            int s = KivNodeRing::PushSlot(pushE, n);
            EXPECT_EQ(KivNodeRing::Mod(pushE - s), 4 - r);
            EXPECT_EQ(list.SlotCount(s), 1);
            EXPECT_EQ(list.SlotHint(s), 1);
            int64_t expected = std::max<int64_t>(16, pushE + 12 + r);
            int64_t first = -1;
            for (int64_t e = pushE; e <= pushE + 70; ++e) {
                list.SetRingEpochForTest(e);
                void* got = list.Pop();
                if (got) {
                    EXPECT_EQ(got, n);
                    first = e;
                    break;
                }
            }
            EXPECT_EQ(first, expected) << "push at " << pushE << " residue " << r;
            EXPECT_EQ(list.SlotHint(s), 0);
            EXPECT_EQ(KivNodeLink(n).load(), 0u);
        }
    }
}

TEST(NodeFreelist, NothingDuringFirstSixteenRingEpochs) {
    NodeBlock blk(64);
    KivNodeRing list(&NoRelease, false);
    for (int i = 0; i < 40; ++i)
        list.Push(blk.At(i));
    for (int64_t e = 0; e <= 15; ++e) {
        list.SetRingEpochForTest(e);
        EXPECT_EQ(list.Pop(), nullptr) << e;
    }
    list.SetRingEpochForTest(16);
    EXPECT_NE(list.Pop(), nullptr);
}

TEST(NodeFreelist, MissStreakCapsAtTenAndResets) {
    NodeBlock blk(4);
    KivNodeRing list(&NoRelease, false);
    list.SetRingEpochForTest(20);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.MissStreak(), 10);
    list.SetRingEpochForTest(0);
    list.Push(blk.At(0));
    list.SetRingEpochForTest(30);
    EXPECT_EQ(list.Pop(), blk.At(0));
    EXPECT_EQ(list.MissStreak(), 0);
}

TEST(NodeFreelist, HintClearedWhenLastNodeTakenAndSetAgainByPush) {
    NodeBlock blk(4);
    KivNodeRing list(&NoRelease, false);
    list.SetRingEpochForTest(20);
    void* n = blk.WithResidue(4);
    list.Push(n);
    int s = KivNodeRing::PushSlot(20, n);
    list.SetRingEpochForTest(36);
    EXPECT_EQ(list.Pop(), n);
    EXPECT_EQ(list.SlotHint(s), 0);
    list.SetRingEpochForTest(20 + 64);
    list.Push(n);
    EXPECT_EQ(list.SlotHint(s), 1);
}

namespace {
std::atomic<int> g_released{0};
void CountRelease(void* p) {
    g_released.fetch_add(1);
    free(p);
}
}  // namespace

TEST(NodeFreelist, ShrinkBudgetAndNeverYoungSlots) {
    g_released = 0;
    KivNodeRing list(&CountRelease, false);
    // 80 old nodes (pushed at ring epoch 0) and 20 young ones (pushed at 40).
    for (int i = 0; i < 80; ++i)
        list.Push(aligned_alloc(16, 16));
    list.SetRingEpochForTest(40);
    std::vector<void*> young;
    for (int i = 0; i < 20; ++i) {
        young.push_back(aligned_alloc(16, 16));
        list.Push(young.back());
    }
    EXPECT_EQ(list.SumCounts(), 100);
    long r = list.Shrink();
    EXPECT_LE(r, 26);
    EXPECT_GT(r, 0);
    EXPECT_EQ(g_released.load(), r);
    // Young slots (0..4 behind 40) untouched.
    int64_t youngCount = 0;
    for (int d = 0; d <= 4; ++d)
        youngCount += list.SlotCount(KivNodeRing::SlotBehind(40, d));
    EXPECT_EQ(youngCount, 20);
    EXPECT_EQ(list.CachedTotal(), 100 - r);
    // Miss streak of 3: budget total/32 + 1, streak halved.
    list.SetMissStreak(3);
    int64_t total = list.SumCounts();
    long r2 = list.Shrink();
    EXPECT_LE(r2, total / 32 + 1);
    EXPECT_EQ(list.MissStreak(), 1);
    list.Drain();
    EXPECT_EQ(list.SumCounts(), 0);
    EXPECT_EQ(g_released.load(), 100);
}

TEST(NodeFreelist, PushBatchSpreadsOverFiveSlots) {
    NodeBlock blk(16);
    KivNodeRing list(&NoRelease, false);
    list.PushBatch(nullptr, 3);
    list.PushBatch(blk.At(0), 0);
    EXPECT_EQ(list.SumCounts(), 0);
    list.SetRingEpochForTest(7);
    for (int i = 0; i < 6; ++i)
        KivNodeLink(blk.At(i)).store(reinterpret_cast<uintptr_t>(blk.At(i + 1)));
    KivNodeLink(blk.At(6)).store(0);
    list.PushBatch(blk.At(0), 7);
    int slots = 0;
    for (int s = 0; s < 64; ++s)
        if (list.SlotCount(s)) {
            ++slots;
            EXPECT_LE(KivNodeRing::Mod(7 - s), 4);
        }
    EXPECT_EQ(slots, 5);
    EXPECT_EQ(list.SumCounts(), 7);
    // Each node sits in the slot a single push would have chosen.
    std::set<void*> seen;
    list.SetRingEpochForTest(7 + 16);
    while (void* n = list.Pop())
        seen.insert(n);
    EXPECT_EQ(seen.size(), 7u);
}

namespace {
// Fails the test (aborting the process) when the scope is not left within
// the limit, so a shrink that stops making progress cannot hang the suite.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : m_thread([this, what, limit] {
              std::unique_lock<std::mutex> lk(m_mu);
              if (!m_cv.wait_for(lk, limit, [this] { return m_done; })) {
                  fprintf(stderr, "watchdog: %s did not finish within %llds\n", what,
                          static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};
}  // namespace

// One shrink does a bounded amount of work whatever the list holds: the
// budget of a huge list is cut to kShrinkMaxPerCall and the rest is left to
// the next shrinks.
TEST(NodeFreelist, ShrinkWorkPerCallIsBounded) {
    const int64_t cap = KivNodeRing::kShrinkMaxPerCall;
    const int n = static_cast<int>(5 * cap);
    NodeBlock blk(n);
    KivNodeRing list(&NoRelease, false);
    for (int i = 0; i + 1 < n; ++i)
        KivNodeLink(blk.At(i)).store(kiv_tag::Plain(blk.At(i + 1)), std::memory_order_relaxed);
    KivNodeLink(blk.At(n - 1)).store(0, std::memory_order_relaxed);
    list.PushBatch(blk.At(0), n);
    list.SetRingEpochForTest(40);
    ASSERT_EQ(list.SumCounts(), n);
    Watchdog dog("shrinking a huge list", std::chrono::seconds(120));
    int64_t left = n;
    int calls = 0;
    while (left > 0 && calls < 100) {
        long r = list.Shrink();
        EXPECT_LE(r, cap);
        EXPECT_GT(r, 0);
        left -= r;
        ++calls;
        EXPECT_EQ(list.SumCounts(), left);
        EXPECT_EQ(list.LimboCount(), 0);  // no pops: freed at once
    }
    EXPECT_EQ(list.Shrink(), 0);
    EXPECT_EQ(list.SumCounts(), 0);
}

// A concurrent shrink never frees a node a pop is still reading: hammer pops
// and pushes against shrinks (ASan would catch a read of freed memory). The
// pops allocate a bounded number of nodes, so the list cannot grow without
// bound while the ring advances faster than they recycle; a shrink never
// waits unboundedly for busy pops, so the loop stays bounded in time. What
// the shrinks took waits in the limbo for as long as pops stay busy, so only
// the list itself is bounded; every node is accounted for exactly.
std::atomic<long> g_shrinkReleased{0};

TEST(NodeFreelist, ShrinkDoesNotFreeUnderConcurrentPop) {
    static KivNodeRing list(
        [](void* n) {
            g_shrinkReleased.fetch_add(1);
            free(n);
        },
        false);
    list.SetRingEpochForTest(100);
    constexpr long kMaxLive = 1 << 14;
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> live{0};  // allocated and not yet taken by a shrink
    std::atomic<long> allocated{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&] {
            while (!stop.load()) {
                void* n = list.Pop();
                if (!n) {
                    if (live.load() >= kMaxLive) {
                        std::this_thread::yield();
                        continue;
                    }
                    live.fetch_add(1);
                    allocated.fetch_add(1);
                    n = calloc(1, 16);
                }
                list.Push(n);
            }
        });
    {
        Watchdog dog("shrinking against concurrent pops", std::chrono::seconds(60));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
            list.Advance();
            live.fetch_sub(list.Shrink());
        }
        stop = true;
        for (auto& x : th)
            x.join();
    }
    // Each thread may pass the bound check once before its increment lands.
    EXPECT_LE(live.load(), kMaxLive + kThreads);
    // Quiet now, so the counts are exact: the list holds what no shrink took,
    // and the limbo what the shrinks took and could not free yet.
    EXPECT_EQ(list.SumCounts(), live.load());
    EXPECT_EQ(list.LimboCount() + g_shrinkReleased.load(), allocated.load() - live.load());
    list.Drain();
    EXPECT_EQ(g_shrinkReleased.load(), allocated.load());
    EXPECT_EQ(list.SumCounts(), 0);
    EXPECT_EQ(list.LimboCount(), 0);
}

// The reuse gate: a node parked while a section is open on another thread is
// not handed out, however old its slot, until that section ends.
TEST(NodeFreelist, GatedListHoldsNodesWhileOlderSectionIsOpen) {
    static KivNodeRing list(nullptr, true);
    std::atomic<int> phase{0};
    std::thread reader([&] {
        ebar_enter();
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        ebar_leave();
        phase = 3;
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    void* n = calloc(1, 16);
    list.Push(n);
    for (int i = 0; i < 40; ++i) {
        ebar_advance_epoch();
        ebr_refresh_reuse_bound();
        list.Advance();
    }
    EXPECT_EQ(list.Pop(), nullptr);  // 40 ring epochs old, but the section is open
    phase = 2;
    while (phase.load() != 3)
        std::this_thread::yield();
    reader.join();
    ebar_advance_epoch();
    ebr_refresh_reuse_bound();
    EXPECT_EQ(list.Pop(), n);
    free(n);
}

// PopBatch hands out only nodes of slots 16..63 behind E, each once, with
// their first word cleared, and keeps the slot counts in step.
TEST(NodeFreelist, PopBatchTakesOnlyAgedNodesOnce) {
    NodeBlock blk(200);
    KivNodeRing list(&NoRelease, false);
    bool none = false;
    void* out[KivNodeRing::kMaxBatch];
    EXPECT_EQ(list.PopBatch(out, 32, &none), 0);
    EXPECT_TRUE(none);  // ring epoch 0: nothing may leave
    // 200 nodes pushed over ring epochs 0..39, five per epoch.
    std::map<void*, int64_t> pushedAt;
    for (int i = 0; i < 200; ++i) {
        list.SetRingEpochForTest(i / 5);
        list.Push(blk.At(i));
        pushedAt[blk.At(i)] = i / 5;
    }
    std::set<void*> seen;
    for (int64_t e = 39; e <= 39 + 70; ++e) {
        list.SetRingEpochForTest(e);
        for (;;) {
            int64_t before = list.SumCounts();
            int got = list.PopBatch(out, 32, &none);
            EXPECT_EQ(list.SumCounts(), before - got);
            if (!got)
                break;
            for (int k = 0; k < got; ++k) {
                EXPECT_TRUE(seen.insert(out[k]).second);
                int64_t p = pushedAt[out[k]];
                int r = static_cast<int>(reinterpret_cast<uintptr_t>(out[k]) % 5);
                EXPECT_GE(e, p + 12 + r) << "handed out before its rest ended";
                EXPECT_EQ(KivNodeLink(out[k]).load(), 0u);
            }
        }
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(list.SumCounts(), 0);
    EXPECT_EQ(list.PopBatch(out, 32, &none), 0);
    EXPECT_TRUE(none);
}

namespace {
// Runs f on a fresh thread, so the thread's node caches start empty.
template <class F>
void OnFreshThread(F f) {
    std::thread t(f);
    t.join();
}
}  // namespace

// The per-thread cache never hands out a node before the ring would: young
// nodes reach the ring only when parked (batch full or flush), and the first
// poppable ring epoch counts from that parking.
TEST(NodeFreelist, CacheRespectsAgingFromTheParking) {
    static KivNodeRing list(&NoRelease, false);
    static NodeBlock blk(40);
    OnFreshThread([] {
        list.SetRingEpochForTest(100);
        std::map<void*, int64_t> parkedAt;
        for (int i = 0; i < 40; ++i) {
            KivNodeCachePush(&list, blk.At(i));
            if (i < kKivNodeCacheBatch)
                parkedAt[blk.At(i)] = 100;  // the 32nd push parks the first batch
        }
        EXPECT_EQ(list.SumCounts(), kKivNodeCacheBatch);
        EXPECT_EQ(KivNodeCacheHeld(&list), 40 - kKivNodeCacheBatch);
        list.SetRingEpochForTest(105);
        KivNodeCacheFlushOwn(&list);
        for (int i = kKivNodeCacheBatch; i < 40; ++i)
            parkedAt[blk.At(i)] = 105;
        EXPECT_EQ(list.SumCounts(), 40);
        std::set<void*> seen;
        for (int64_t e = 105; e <= 140; ++e) {
            list.SetRingEpochForTest(e);
            while (void* n = KivNodeCachePop(&list)) {
                EXPECT_TRUE(seen.insert(n).second);
                int r = static_cast<int>(reinterpret_cast<uintptr_t>(n) % 5);
                EXPECT_GE(e, parkedAt[n] + 12 + r) << "cache handed a node out before its rest ended";
                EXPECT_EQ(KivNodeLink(n).load(), 0u);
            }
        }
        EXPECT_EQ(seen.size(), 40u);
        EXPECT_EQ(KivNodeCacheHeld(&list), 0);
    });
}

// Through the cache, too, a gated node stays parked while a section that was
// open when it was parked is still open.
TEST(NodeFreelist, CacheHonoursTheReuseGate) {
    static KivNodeRing list(nullptr, true);
    std::atomic<int> phase{0};
    std::thread reader([&] {
        ebar_enter();
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        ebar_leave();
        phase = 3;
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    void* n = calloc(1, 16);
    OnFreshThread([&] {
        KivNodeCachePush(&list, n);
        KivNodeCacheFlushOwn(&list);
        for (int i = 0; i < 40; ++i) {
            ebar_advance_epoch();
            ebr_refresh_reuse_bound();
            list.Advance();
        }
        EXPECT_EQ(KivNodeCachePop(&list), nullptr);
        phase = 2;
        while (phase.load() != 3)
            std::this_thread::yield();
        ebar_advance_epoch();
        ebr_refresh_reuse_bound();
        EXPECT_EQ(KivNodeCachePop(&list), n);
    });
    reader.join();
    free(n);
}

// At thread exit the cache goes back to the ring: young nodes parked, ready
// nodes parked again (so they rest once more), nothing lost.
TEST(NodeFreelist, CacheGoesBackToTheRingAtThreadExit) {
    static KivNodeRing list(&NoRelease, false);
    static NodeBlock blk(32);
    int64_t ready = 0;
    OnFreshThread([&] {
        for (int i = 0; i < 32; ++i)
            KivNodeCachePush(&list, blk.At(i));
        list.SetRingEpochForTest(40);
        EXPECT_NE(KivNodeCachePop(&list), nullptr);  // refills the ready array
        for (int i = 0; i < 5; ++i)
            KivNodeCachePush(&list, calloc(1, 16));
        ready = KivNodeCacheHeld(&list) - 5;
        EXPECT_GT(ready, 0);
    });
    EXPECT_EQ(KivNodeCacheHeld(&list), 0);
    EXPECT_EQ(list.SumCounts(), 31 + 5);
    // Still poppable at 40: only what the refill left in old slots.
    int old = 0;
    while (list.Pop())
        ++old;
    EXPECT_EQ(old, 31 - ready);
    list.SetRingEpochForTest(40 + 16);
    int again = 0;
    while (void* n = list.Pop()) {
        if (reinterpret_cast<char*>(n) < blk.raw || reinterpret_cast<char*>(n) >= blk.raw + 16 * blk.count)
            free(n);
        ++again;
    }
    EXPECT_EQ(again, ready + 5);
}

// The final drain empties the caches of threads that are still alive.
TEST(NodeFreelist, FinalDrainEmptiesLiveThreadCaches) {
    static KivNodeRing list(&CountRelease, false);
    g_released = 0;
    std::atomic<int> phase{0};
    std::thread t([&] {
        for (int i = 0; i < 10; ++i)
            KivNodeCachePush(&list, calloc(1, 16));
        phase.store(1, std::memory_order_release);
        while (phase.load(std::memory_order_acquire) != 2)
            std::this_thread::yield();
    });
    while (phase.load(std::memory_order_acquire) != 1)
        std::this_thread::yield();
    EXPECT_EQ(KivNodeCacheHeld(&list), 10);
    EXPECT_EQ(list.SumCounts(), 0);
    KivNodeCacheDrainAll(&list);
    list.Drain();
    EXPECT_EQ(g_released.load(), 10);
    EXPECT_EQ(KivNodeCacheHeld(&list), 0);
    phase.store(2, std::memory_order_release);
    t.join();
    EXPECT_EQ(list.SumCounts(), 0);
    EXPECT_EQ(g_released.load(), 10);
}

// Cached pops and pushes on several threads against advances and shrinks:
// no node is handed to two holders at once (the second word marks the
// holder), and ASan sees no read of a shrunk node.
TEST(NodeFreelist, CachedPopsNeverShareANode) {
    static KivNodeRing list(nullptr, false);
    list.SetRingEpochForTest(1000);
    std::atomic<bool> stop{false};
    std::atomic<long> shared{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t)
        th.emplace_back([&] {
            std::vector<void*> held;
            for (int i = 0; i < 200000 && !stop.load(std::memory_order_relaxed); ++i) {
                void* n = KivNodeCachePop(&list);
                if (!n)
                    n = calloc(1, 16);
                auto* mark = reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(n) + 8);
                if (mark->exchange(1) != 0)
                    shared.fetch_add(1);
                held.push_back(n);
                if (held.size() > 40 || i % 3 == 0) {
                    void* back = held.front();
                    held.erase(held.begin());
                    reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(back) + 8)->store(0);
                    KivNodeCachePush(&list, back);
                }
            }
            for (void* n : held) {
                reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(n) + 8)->store(0);
                KivNodeCachePush(&list, n);
            }
        });
    std::thread adv([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
            list.Advance();
            if (i % 8 == 0)
                list.Shrink();
            std::this_thread::yield();
        }
        stop = true;
    });
    adv.join();
    for (auto& x : th)
        x.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(KivNodeCacheHeld(&list), 0);  // the workers exited
    list.Drain();
    EXPECT_EQ(list.SumCounts(), 0);
    EXPECT_EQ(list.LimboCount(), 0);
}
