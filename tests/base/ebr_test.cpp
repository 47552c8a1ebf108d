#include "base/ebr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/NodeFreelist.h"
#include "support/VirtualClock.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
std::atomic<int> g_deleted{0};
void CountDelete(void* p) {
    g_deleted.fetch_add(1);
    delete static_cast<int*>(p);
}

void Advance(int n) {
    for (int i = 0; i < n; ++i)
        ebar_advance_epoch();
}

std::string g_lastLine;
void Capture(const char* line) { g_lastLine = line; }

// Runs f on a fresh thread and waits for it.
template <typename F>
void OnThread(F f) {
    std::thread t(f);
    t.join();
}
}  // namespace

TEST(Ebr, FirstEntryBuildsRecordAndRefreshesEvery32nd) {
    OnThread([] {
        Advance(3);
        ebar_enter();
        ThreadEBR* r = tls_ebr;
        ASSERT_NE(r, nullptr);
        ebr_list_lock();
        EXPECT_EQ(g_ebr_thread_list, r);
        ebr_list_unlock();
        int64_t g0 = g_global_epoch.load();
        EXPECT_EQ(r->local_epoch, g0);
        EXPECT_EQ(r->section_epoch.load(), g0);
        EXPECT_EQ(r->depth.load(), 1);
        ebar_leave();
        EXPECT_EQ(r->section_epoch.load(), kEbrNoSection);
        Advance(1);
        for (int i = 1; i < 32; ++i) {
            ebar_enter();
            ebar_leave();
        }
        EXPECT_EQ(r->local_epoch, g0);  // entries 2..32 do not copy
        ebar_enter();                   // the 33rd does
        EXPECT_EQ(r->local_epoch, g0 + 1);
        ebar_leave();
        EXPECT_EQ(r->entry_count, 33u);
    });
}

TEST(Ebr, AdvanceSkippedWhileGuardHeld) {
    int64_t g = g_global_epoch.load();
    g_epoch_advance_in_progress.store(1);
    ebar_advance_epoch();
    EXPECT_EQ(g_global_epoch.load(), g);
    g_epoch_advance_in_progress.store(0);
    ebar_advance_epoch();
    EXPECT_EQ(g_global_epoch.load(), g + 1);
}

// Released by the first pass reading e + 16, not by one reading e + 15.
TEST(Ebr, ReleasedSixteenAdvancesAfterRetire) {
    OnThread([] {
        g_deleted = 0;
        ThreadEBR* r = ebr_get_thread_ebr();
        int64_t e = g_global_epoch.load();
        r->retire(new int(1), &CountDelete);
        Advance(15);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 0);
        Advance(1);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 1);
        EXPECT_EQ(g_global_epoch.load(), e + 16);
    });
}

// Stamps e - 64 and e share a bucket; it is released only when e qualifies.
TEST(Ebr, BucketWaitsForItsNewestStamp) {
    OnThread([] {
        g_deleted = 0;
        ThreadEBR* r = ebr_get_thread_ebr();
        r->retire(new int(1), &CountDelete);
        int64_t old = g_global_epoch.load();
        Advance(64);
        r->retire(new int(2), &CountDelete);
        EXPECT_EQ(r->buckets[old & 63].maxEpoch.load(), old + 64);
        Advance(15);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 0);
        Advance(1);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 2);
    });
}

// A thread that entered once long ago still stamps its retire with the
// current epoch, so the object gets its full grace period.
TEST(Ebr, LaggingLocalEpochDoesNotShortenGrace) {
    OnThread([] {
        g_deleted = 0;
        ebar_enter();
        ebar_leave();
        ThreadEBR* r = tls_ebr;
        int64_t stale = r->local_epoch;
        Advance(100);
        r->retire(new int(1), &CountDelete);
        EXPECT_EQ(r->local_epoch, stale + 100);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 0);
        Advance(16);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 1);
    });
}

// A burst of 26 advances does not release what an open section may hold.
TEST(Ebr, BurstDoesNotReleaseUnderOpenSection) {
    g_deleted = 0;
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
    OnThread([&] {
        ebr_get_thread_ebr()->retire(new int(1), &CountDelete);
        Advance(26);
        ebr_global_reclaim_nodes();
        Advance(16);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 0);
        EXPECT_GT(ebr_stats().held_back, 0u);
    });
    phase = 2;
    while (phase.load() != 3)
        std::this_thread::yield();
    reader.join();
    ebr_global_reclaim_nodes();
    EXPECT_EQ(g_deleted.load(), 1);
}

// A retire on a record already marked dead waits for its grace period.
TEST(Ebr, RetireOnDeadRecordKeepsGracePeriod) {
    OnThread([] {
        g_deleted = 0;
        ThreadEBR* r = ebr_get_thread_ebr();
        r->dead.store(1);
        r->retire(new int(1), &CountDelete);
        EXPECT_EQ(g_deleted.load(), 0);
        Advance(16);
        ebr_global_reclaim_nodes();
        EXPECT_EQ(g_deleted.load(), 1);
    });
}

// Entering on a dead record moves to a fresh one (new serial) and is a real
// section there.
TEST(Ebr, EnterOnDeadRecordMovesToFreshRecord) {
    OnThread([] {
        ebar_enter();
        ebar_leave();
        ThreadEBR* r = tls_ebr;
        r->dead.store(1);
        ebar_enter();
        ThreadEBR* n = tls_ebr;
        ASSERT_NE(n, r);
        EXPECT_GT(n->serial, r->serial);
        EXPECT_EQ(n->depth.load(), 1);
        EXPECT_NE(n->section_epoch.load(), kEbrNoSection);
        ebar_leave();
        EXPECT_EQ(r->depth.load(), 0);
    });
}

TEST(Ebr, IdleRecordMarkedDeadUnlessPending) {
    VirtualClock clock(5000000);
    ThreadEBR* idle = nullptr;
    ThreadEBR* busy = nullptr;
    OnThread([&] {
        idle = ebr_get_thread_ebr();
        ebar_enter();
        ebar_leave();
    });
    OnThread([&] {
        busy = ebr_get_thread_ebr();
        busy->pending.store(64);
    });
    clock.Advance(60001);
    ebr_reclaim_dead_threads(30);
    EXPECT_EQ(idle->dead.load(), 1u);
    EXPECT_EQ(busy->dead.load(), 0u);
    busy->pending.store(0);
}

TEST(Ebr, StatusLineFormat) {
    OnThread([] { ebr_get_thread_ebr(); });
    GetKivGlobalCfg()->logCallback = &Capture;
    ebr_print_node_memory_status();
    GetKivGlobalCfg()->logCallback = nullptr;
    // A record is listed, so NONZERO whatever the counts.
    EXPECT_NE(g_lastLine.find("[EBR Nodes] tn="), std::string::npos) << g_lastLine;
    EXPECT_NE(g_lastLine.find(" rn="), std::string::npos);
    EXPECT_NE(g_lastLine.find(" thr="), std::string::npos);
    EXPECT_NE(g_lastLine.find("KB -> NONZERO(check breakdown)\n"), std::string::npos) << g_lastLine;
}

// Last: cleanup mode. ebr_get_thread_ebr gives null, passes do nothing,
// retires run at once; the teardown empties the list and the line is CLEAN.
TEST(Ebr, ZCleanupModeAndTeardown) {
    g_deleted = 0;
    OnThread([] { ebr_get_thread_ebr()->retire(new int(1), &CountDelete); });
    ebr_set_cleanup_mode(1);
    EXPECT_EQ(ebr_get_thread_ebr(), nullptr);
    uint64_t passes = ebr_stats().passes;
    ebr_global_reclaim_nodes();
    ebr_reclaim_dead_threads(0);
    EXPECT_EQ(ebr_stats().passes, passes);
    EXPECT_EQ(g_deleted.load(), 0);
    ebr_retire(new int(2), &CountDelete);
    EXPECT_EQ(g_deleted.load(), 1);
    ebr_force_delete_all_threads();
    ebr_global_cleanup();
    EXPECT_EQ(g_deleted.load(), 2);
    MapNodeFreelistDrain();
    TNodeFreelistDrain();
    RetiredNodeFreelistDrain();
    CFifoNodeFreelistDrain();
    GetKivGlobalCfg()->logCallback = &Capture;
    ebr_print_node_memory_status();
    GetKivGlobalCfg()->logCallback = nullptr;
    EXPECT_NE(g_lastLine.find("tn=0 rn=0 map=0 pend=0 thr=0 ~mem=0KB -> CLEAN(all EBR node memory released)\n"),
              std::string::npos)
        << g_lastLine;
    ebr_set_cleanup_mode(0);
}
