#include "engine/KivInit.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/NodeFreelist.h"
#include "base/ebr.h"
#include "io/kiv_poller_pool.h"
#include "io/kiv_thread_pool.h"
#include "support/VirtualClock.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.push_back(line); }
}  // namespace

// The tick's schedule in virtual time: epoch and ring every 100 ms (more
// than 99), a global pass after more than 1999 ms, the idle pass after more
// than 9999 ms, shrinking at 5000 ms or more.
TEST(KivInit, ReclaimTickSchedule) {
    VirtualClock clock(1000000);
    CKivInit::ResetTickForTest();
    int64_t g0 = g_global_epoch.load();
    int64_t r0 = g_tnode_epoch_ring.RingEpoch();
    CKivInit::EbrReclaimTimerCb(nullptr);  // first call: takes the times only
    EXPECT_EQ(g_global_epoch.load(), g0);
    clock.Advance(99);
    CKivInit::EbrReclaimTimerCb(nullptr);
    EXPECT_EQ(g_global_epoch.load(), g0);
    clock.Advance(1);
    CKivInit::EbrReclaimTimerCb(nullptr);
    EXPECT_EQ(g_global_epoch.load(), g0 + 1);
    EXPECT_EQ(g_tnode_epoch_ring.RingEpoch(), r0 + 1);
    EXPECT_EQ(g_retired_node_epoch_ring.RingEpoch(), r0 + 1);
    EXPECT_EQ(g_mapnode_epoch_ring.RingEpoch(), r0 + 1);
    EXPECT_EQ(g_fifo_node_epoch_ring.RingEpoch(), r0 + 1);
    uint64_t passes = ebr_stats().passes;
    // At 1999 ms after the first call no pass; at 2000 ms one.
    for (int i = 0; i < 18; ++i) {
        clock.Advance(100);
        CKivInit::EbrReclaimTimerCb(nullptr);
    }
    clock.Advance(99);
    CKivInit::EbrReclaimTimerCb(nullptr);
    EXPECT_EQ(ebr_stats().passes, passes);
    clock.Advance(1);
    CKivInit::EbrReclaimTimerCb(nullptr);
    EXPECT_EQ(ebr_stats().passes, passes + 1);
    EXPECT_EQ(g_global_epoch.load(), g0 + 20);
    // Shrink after 5000 ms: nodes pushed long ago are released.
    for (int i = 0; i < 40; ++i)
        TNodeFreelistPush(KivAllocTNode());
    int64_t before = TNodeFreelistRecalcCount();
    for (int i = 0; i < 30; ++i) {
        clock.Advance(100);
        CKivInit::EbrReclaimTimerCb(nullptr);
    }
    EXPECT_LT(TNodeFreelistRecalcCount(), before);
}

TEST(KivInit, TeardownEndsClean) {
    ebar_enter();
    ebar_leave();
    TNodeFreelistPush(KivAllocTNode());
    GetKivGlobalCfg()->logCallback = &Capture;
    CKivInit::EbrTeardown();
    GetKivGlobalCfg()->logCallback = nullptr;
    std::vector<std::string> ebr;
    for (const std::string& l : g_lines)
        if (l.find("[EBR Nodes]") != std::string::npos)
            ebr.push_back(l);
    ASSERT_EQ(ebr.size(), 2u);
    EXPECT_NE(ebr[0].find("-> NONZERO(check breakdown)"), std::string::npos) << ebr[0];
    EXPECT_NE(ebr[1].find("tn=0 rn=0 map=0 pend=0 thr=0 ~mem=0KB -> CLEAN(all EBR node memory released)"),
              std::string::npos)
        << ebr[1];
    EXPECT_NE(g_lines.front().find("*** CKivInit PRE-CLOSE: POOL COUNT="), std::string::npos) << g_lines.front();
    ebr_set_cleanup_mode(0);
}

TEST(KivInit, PoolSizesAreHalfTheProcessorsWithinOneToFour) {
    struct Case {
        int cpus, threads;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {9, 4}, {16, 4}, {64, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(CKivInit::DefaultPoolThreads(c.cpus), c.threads) << c.cpus;
    // Applied at start-up, and the memory role idles 100 ms between ticks.
    EXPECT_EQ(kiv_poller_pool_size(0), CKivInit::DefaultPoolThreads(kiv_poller_pool_cpu_count()));
    EXPECT_EQ(kiv_thread_pool_is_configured(KIV_ROLE_ALGO), 1);
    EXPECT_EQ(kiv_thread_pool_is_configured(KIV_ROLE_EVT), 1);
    EXPECT_EQ(kiv_thread_pool_get_wait_ms(KIV_ROLE_MEM), CKivInit::kMemRoleWaitMs);
}

// Two threads reach first use at once: the one that does not run the work
// waits for it, so it never sees the pool or the defaults missing. A call
// the work makes on its own thread passes at once.
TEST(KivInit, OnceGuardMakesRacersWaitForTheWork) {
    for (int round = 0; round < 5; ++round) {
        CKivOnceGuard guard;
        std::atomic<int> ready{0}, runs{0}, nested{0};
        std::atomic<bool> workStarted{false}, otherCalled{false}, otherReturned{false};
        std::atomic<int> sawReady{-1};
        auto work = [&] {
            runs.fetch_add(1);
            workStarted = true;
            guard.Run([&] { nested.fetch_add(1); });  // same thread: passes
            // Hold the work until the other thread is inside Run; give a
            // wrongly early return ample room to happen before finishing.
            while (!otherCalled.load())
                std::this_thread::yield();
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (!otherReturned.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            ready = 1;
        };
        std::thread first([&] { guard.Run(work); });
        while (!workStarted.load())
            std::this_thread::yield();
        std::thread second([&] {
            otherCalled = true;
            guard.Run(work);
            sawReady = ready.load();
            otherReturned = true;
        });
        first.join();
        second.join();
        EXPECT_EQ(sawReady.load(), 1) << "the second caller returned before the work was done";
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(nested.load(), 0);
        EXPECT_EQ(guard.Done(), 1);
    }
}

// Both threads race KivInit itself here after load; each returns with the
// defaults in place.
TEST(KivInit, ConcurrentFirstUseSeesDefaults) {
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            KivInit();
            KivGlobalCfg* c = GetKivGlobalCfg();
            if (c->alive != 1 || c->verMajor != 3 || strcmp(c->recvSuffix, ".TKIV") != 0 || !GetKivInitInstance())
                bad.fetch_add(1);
        });
    for (std::thread& t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(KivInit, FirstCloseArmsOnce) {
    CKivInit* init = GetKivInitInstance();
    g_lines.clear();
    GetKivGlobalCfg()->logCallback = &Capture;
    int first = init->MarkFirstClose();
    int again = init->MarkFirstClose();
    GetKivGlobalCfg()->logCallback = nullptr;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(again, 0);
    EXPECT_NE(init->FirstCloseTick(), 0u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("*** CKivInit CLOSE BEGIN: close-to-end timing armed (ms) ***\n"), std::string::npos)
        << g_lines[0];
}
