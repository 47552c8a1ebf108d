// Library bootstrap: the once-only initialisation and the global configuration.

#include "engine/KivInit.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivBuffPool.h"
#include "base/KivLogFile.h"
#include "base/KivTools.h"
#include "base/NodeFreelist.h"
#include "base/RefPool.h"
#include "base/ebr.h"
#include "io/kiv_poller_pool.h"
#include "io/kiv_thread_pool.h"
#include "link/KivLost.h"
#include "link/galois.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
// Constant-initialised, so the guard works before any static initialiser runs.
CKivOnceGuard g_initkiv;
std::atomic<KivTcpPoolFinalClearFn> s_tcpPoolFinalClear{nullptr};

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
    // A thread that comes while another runs the work waits for it: the
    // pools and defaults exist when KivInit returns. The nested calls the
    // work makes (through GetKivGlobalCfg) return at once.
    g_initkiv.Run([] {
        // Reclamation first, before anything can use it.
        ebr_global_init();
        GetKivBuffPool();
        KivGetKivTools();
        WriteDefaults();
        GetKivInitInstance();
        ugf_init();
    });
}

void KivSetTcpPoolFinalClear(KivTcpPoolFinalClearFn fn) { s_tcpPoolFinalClear.store(fn, std::memory_order_release); }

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

int CKivInit::DefaultPoolThreads(int cpus) {
    int n = cpus / 2;
    if (n < kMinPoolThreads)
        n = kMinPoolThreads;
    if (n > kMaxPoolThreads)
        n = kMaxPoolThreads;
    return n;
}

CKivInit::CKivInit() {
    // Built first so it is destroyed after this object: the teardown
    // releases buffers (map-node carriers), and their reset reads the clock.
    GetTimer();
    ebr_set_cleanup_mode(0);
    kiv_thread_pool_set_wait_ms(KIV_ROLE_MEM, kMemRoleWaitMs);
    if (!kiv_poller_pool_is_configured(0))
        kiv_poller_pool_set_size(0, DefaultPoolThreads(kiv_poller_pool_cpu_count()));
    for (int role : {KIV_ROLE_ALGO, KIV_ROLE_EVT})
        if (!kiv_thread_pool_is_configured(role))
            kiv_thread_pool_set_size(role, DefaultPoolThreads(kiv_thread_pool_cpu_count()));
    // Built inside this constructor so it outlives this object: the
    // destructor closes it.
    GetKivLogFile();
}

void CKivInit::StartLazyServices(bool sender) {
    if (m_lazyStarted.load(std::memory_order_seq_cst) && (!sender || m_senderStarted.load(std::memory_order_seq_cst)))
        return;
    std::lock_guard<std::mutex> lock(m_startMu);
    if (!m_lazyStarted.load(std::memory_order_seq_cst)) {
        GetKivLostM();
        if (!m_reclaimRegistered.load(std::memory_order_seq_cst)) {
            kiv_thread_shard_ops ops = {};
            ops.tick = &CKivInit::EbrReclaimTimerCb;
            if (kiv_thread_pool_shard_register(KIV_ROLE_MEM, kReclaimShardKey, &ops, nullptr, nullptr) == 0)
                m_reclaimRegistered.store(1, std::memory_order_seq_cst);
        }
        // Also after a failed registration: the process then runs without the
        // tick, and each engine's close still advances the epoch.
        m_lazyStarted.store(1, std::memory_order_seq_cst);
    }
    if (sender && !m_senderStarted.load(std::memory_order_seq_cst)) {
        m_SendEngine.Start();
        m_senderStarted.store(1, std::memory_order_seq_cst);
    }
}

void KivStartLazyServices(bool sender) {
    KivInit();
    GetKivInitInstance()->StartLazyServices(sender);
}

int CKivInit::MarkFirstClose() {
    uint64_t now = GetTimer()->GetTickCount();
    if (now == 0)
        now = 1;  // 0 means "not armed"
    uint64_t was = 0;
    if (!m_firstCloseTick.compare_exchange_strong(was, now, std::memory_order_acq_rel))
        return 0;
    DebugStr("*** CKivInit CLOSE BEGIN: close-to-end timing armed (ms) ***\n");
    return 1;
}

void CKivInit::CloseToEndReport() {
    uint64_t t = m_firstCloseTick.load(std::memory_order_acquire);
    if (!t) {
        DebugStr("*** CKivInit CLOSE-TO-END: n/a (no Close/Destroy seen) ***\n");
        return;
    }
    uint64_t now = GetTimer()->GetTickCount();
    uint64_t span = now > t ? now - t : t - now;
    DebugStr("*** CKivInit CLOSE-TO-END: total %d ms (first Close/Destroy -> cleanup end) ***\n",
             static_cast<int>(span));
}

CKivInit::~CKivInit() {
    if (m_reclaimRegistered.load(std::memory_order_seq_cst)) {
        kiv_thread_pool_shard_unregister(KIV_ROLE_MEM, kReclaimShardKey, nullptr);
        m_reclaimRegistered.store(0, std::memory_order_seq_cst);
    }
    PreCloseReport();
    GetKivLogFile()->Close();
    kiv_thread_pool_shutdown();
    kiv_poller_pool_shutdown();
    // The sender stops once the pollers no longer hand it datagrams.
    m_SendEngine.Stop();
    GetKivGlobalCfg()->alive = 0;
    // After every thread that could look a loss record up has stopped.
    FreeLostM();
    FinalCleanup();
    CloseToEndReport();
    // Step 12 follows as the members go: the identifier allocator, then the sender.
}

// The process-wide loss table, built on first use.
namespace {
std::mutex s_lostMu;
std::atomic<CKivLostManage*> s_lost{nullptr};
}  // namespace

CKivLostManage* CKivInit::GetKivLostM() {
    CKivLostManage* m = s_lost.load(std::memory_order_acquire);
    if (m)
        return m;
    std::lock_guard<std::mutex> lock(s_lostMu);
    m = s_lost.load(std::memory_order_relaxed);  // the mutex orders it after any earlier store
    if (!m) {
        m = new CKivLostManage();
        s_lost.store(m, std::memory_order_release);
    }
    return m;
}

void CKivInit::MaintainLostM() {
    if (CKivLostManage* m = s_lost.load(std::memory_order_acquire))
        m->Maintain();
}

void CKivInit::FreeLostM() {
    std::lock_guard<std::mutex> lock(s_lostMu);
    delete s_lost.exchange(nullptr, std::memory_order_acq_rel);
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

namespace {
int64_t ParkedBuffers() {
    int64_t n = 0;
    for (int c = 0; c < kKivBuffClasses; ++c)
        n += GetKivBuffPool()->GetParkedCount(c);
    return n;
}

void LogPoolFigures(const char* stage) {
    CKivTools* tools = KivGetKivTools();
    DebugStr("*** CKivInit %s: POOL COUNT=%d, LIVE KIVBUFF=%d, %s***\n", stage, static_cast<int>(ParkedBuffers()),
             static_cast<int>(tools->GetKivBuffCount()), tools->GetBuffSizeInfo());
}
}  // namespace

void CKivInit::PreCloseReport() {
    LogPoolFigures("PRE-CLOSE");
    ebr_print_node_memory_status();
    KivBuffReqHistDump("PRE-CLOSE");
}

void CKivInit::FinalCleanup() {
    ebr_set_cleanup_mode(1);
    ugf_shutdown();
    ebr_force_delete_all_threads();
    ebr_global_cleanup();
    MapNodeFreelistDrain();
    if (KivTcpPoolFinalClearFn clear = s_tcpPoolFinalClear.load(std::memory_order_acquire))
        clear();
    KivBuffPoolFinalClear();
    TNodeFreelistDrain();
    RetiredNodeFreelistDrain();
    CFifoNodeFreelistDrain();
    LogPoolFigures("FINAL CHECK");
    ebr_print_node_memory_status();
    KivBuffReqHistDump("FINAL");
}

void CKivInit::EbrTeardown() {
    PreCloseReport();
    FinalCleanup();
}

CKivInit* GetKivInitInstance() {
    static CKivInit s_init;
    return &s_init;
}
