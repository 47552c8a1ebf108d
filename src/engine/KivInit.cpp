// Library bootstrap: the once-only initialisation and the global configuration.

#include <string.h>

#include <atomic>
#include <mutex>

#include "tembrix/KivGlobalCfg.h"

#include <malloc.h>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/NodeFreelist.h"
#include "base/ebr.h"
#include "engine/KivInit.h"

namespace {
// Constant-initialised, so the guard works before any static initialiser runs.
std::atomic<int> s_initFlag{0};
std::mutex s_initMutex;

KivGlobalCfg* CfgRecord() {
    static KivGlobalCfg s_cfg;  // zero-filled as a static
    return &s_cfg;
}

void WriteDefaults() {
    KivGlobalCfg* c = CfgRecord();
    c->verMajor = 3;
    c->verMinor = 3;
    c->algoWaitMs = 1;
    c->datagramSize = 1300;
    c->p2pStatusFast = 0;
    c->streamStatsLog = 0;
    c->sendThreads = 0;
    c->reserved1 = 0;
    c->reserved2 = 0;
    c->reserved3 = 0;
    c->timerShards = 0;
    c->reserved4 = 0;
    c->p2pOwnSockets = 0;
    memset(c->recvSuffix, 0, sizeof c->recvSuffix);
    strcpy(c->recvSuffix, ".TKIV");
    c->logSink = nullptr;
    c->logOff = 0;
    c->alive = 1;
    c->logCallback = nullptr;
}
}  // namespace

void KivInit() {
    if (s_initFlag.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> lock(s_initMutex);
        if (s_initFlag.load(std::memory_order_relaxed))
            return;
        // Set before the work so the nested calls the work makes return at once.
        s_initFlag.store(1, std::memory_order_release);
    }
    // Reclamation first, before anything can use it.
    ebr_global_init();
    // (packet-buffer pool and utilities singleton: not built yet)
    WriteDefaults();
    GetKivInitInstance();
    // (ugf_init: not built yet)
}

KivGlobalCfg* GetKivGlobalCfg() {
    KivGlobalCfg* c = CfgRecord();
    KivInit();
    return c;
}

namespace {
struct KivAutoInit {
    KivAutoInit() { KivInit(); }
} s_kiv_auto_init;
}  // namespace

// ---- CKivInit -------------------------------------------------------------

namespace {
// The tick's five last-run times (at namespace scope so tests can reset
// them). Only the tick thread uses
// them; relaxed atomics keep a test's reset race-free.
std::atomic<uint64_t> t_epoch{0}, t_reclaim{0}, t_dead{0}, t_count{0}, t_shrink{0};
}  // namespace

CKivInit::CKivInit() {
    // Built first so it is destroyed after this object: the teardown
    // releases buffers (map-node carriers), and their reset reads the clock.
    GetTimer();
    ebr_set_cleanup_mode(0);
    // (kiv_thread_pool_set_wait_ms(3, 100) and the pool sizing: the worker
    // pool and the poller pool do not exist yet)
}

CKivInit::~CKivInit() {
    // (unregistering the reclamation shard: no worker pool yet)
    m_SendEngine.Stop();
    EbrTeardown();
}

void CKivInit::EbrReclaimTimerCb(void*) {
    uint64_t now = GetTimer()->GetTickCount();
    if (t_epoch.load(std::memory_order_relaxed) == 0) {
        t_epoch.store(now, std::memory_order_relaxed);
        t_reclaim.store(now, std::memory_order_relaxed);
        t_dead.store(now, std::memory_order_relaxed);
        t_count.store(now, std::memory_order_relaxed);
        t_shrink.store(now, std::memory_order_relaxed);
    }
    if (now - t_epoch.load(std::memory_order_relaxed) > 99) {
        t_epoch.store(now, std::memory_order_relaxed);
        ebar_advance_epoch();
        EpochRingFreelistAdvance();
    }
    if (now - t_reclaim.load(std::memory_order_relaxed) > 1999) {
        t_reclaim.store(now, std::memory_order_relaxed);
        ebr_global_reclaim_nodes();
    }
    if (now - t_dead.load(std::memory_order_relaxed) > 9999) {
        t_dead.store(now, std::memory_order_relaxed);
        ebr_reclaim_dead_threads(30);
    }
    if (now - t_count.load(std::memory_order_relaxed) > 999) {
        t_count.store(now, std::memory_order_relaxed);
        TNodeFreelistRecalcCount();
        RetiredNodeFreelistRecalcCount();
        MapNodeFreelistRecalcCount();
        CFifoNodeFreelistRecalcCount();
    }
    if (now - t_shrink.load(std::memory_order_relaxed) > 4999) {
        t_shrink.store(now, std::memory_order_relaxed);
        TNodeFreelistShrink();
        RetiredNodeFreelistShrink();
        MapNodeFreelistShrink();
        CFifoNodeFreelistShrink();
        malloc_trim(0);
    }
}

void CKivInit::ResetTickForTest() {
    t_epoch.store(0, std::memory_order_relaxed);
    t_reclaim.store(0, std::memory_order_relaxed);
    t_dead.store(0, std::memory_order_relaxed);
    t_count.store(0, std::memory_order_relaxed);
    t_shrink.store(0, std::memory_order_relaxed);
}

void CKivInit::EbrTeardown() {
    // Step 2 (the buffer-pool figures join with the pool).
    ebr_print_node_memory_status();
    // Steps 3-6: log file, worker pool, pollers, sender, loss table: not yet.
    // Step 7 (ugf_shutdown and the stream pool join later).
    ebr_set_cleanup_mode(1);
    ebr_force_delete_all_threads();
    ebr_global_cleanup();
    MapNodeFreelistDrain();
    // Step 8, the buffer pool: not yet.
    // Step 9.
    TNodeFreelistDrain();
    RetiredNodeFreelistDrain();
    CFifoNodeFreelistDrain();
    // Step 10.
    ebr_print_node_memory_status();
}

CKivInit* GetKivInitInstance() {
    static CKivInit s_init;
    return &s_init;
}
