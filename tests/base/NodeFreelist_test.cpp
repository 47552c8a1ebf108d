#include "base/NodeFreelist.h"

#include <gtest/gtest.h>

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

// A concurrent shrink never frees a node a pop is still reading: hammer pops
// and pushes against shrinks (ASan would catch a read of freed memory).
TEST(NodeFreelist, ShrinkDoesNotFreeUnderConcurrentPop) {
    static KivNodeRing list(nullptr, false);
    list.SetRingEpochForTest(100);
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t)
        th.emplace_back([&] {
            while (!stop.load()) {
                void* n = list.Pop();
                if (!n)
                    n = calloc(1, 16);
                list.Push(n);
            }
        });
    std::thread adv([&] {
        // Bounded in time as well: on a loaded machine a shrink may wait long
        // for the pops' stripes to be seen idle.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
            list.Advance();
            list.Shrink();
        }
        stop = true;
    });
    adv.join();
    for (auto& x : th)
        x.join();
    list.Drain();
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
