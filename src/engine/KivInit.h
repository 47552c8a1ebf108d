#pragma once
// The process-wide initialisation object: it sizes the worker and poller
// pools, starts the process services on first demand, owns the reclamation
// tick and runs the process-exit teardown.

#include <atomic>
#include <cstdint>
#include <mutex>

class CKivLostManage;

#include "engine/StreamID.h"
#include "io/SendEngine.h"

void KivInit();

class CKivInit {
public:
    // Poller pool and worker roles 0 and 1 default to half the processors
    // within these bounds; the memory role idles this long between ticks.
    static constexpr int kMinPoolThreads = 1;
    static constexpr int kMaxPoolThreads = 4;
    static constexpr int kMemRoleWaitMs = 100;
    static constexpr uint64_t kReclaimShardKey = 0;

    CKivInit();
    ~CKivInit();
    CKivInit(const CKivInit&) = delete;
    CKivInit& operator=(const CKivInit&) = delete;

    // Half of cpus, clamped to kMinPoolThreads..kMaxPoolThreads.
    static int DefaultPoolThreads(int cpus);

    // The services every factory needs before its first object: the
    // reclamation tick on worker role 3. Once per process; concurrent callers
    // wait for the first.
    void StartLazyServices();
    int32_t ReclaimShardRegistered() const { return m_reclaimRegistered.load(std::memory_order_seq_cst); }
    int64_t LazyServicesStarted() const { return m_lazyStarted.load(std::memory_order_seq_cst); }

    // The reclamation tick, run on worker role 3 about every 100 ms. It
    // ignores its argument.
    static void EbrReclaimTimerCb(void*);

    // The reclamation and pool part of the process-exit teardown: status
    // lines, cleanup mode, forced teardown of every thread record, drains of
    // the pools and node free lists. The destructor runs its two halves
    // around the stop of every library thread; tests call it directly.
    static void EbrTeardown();
    // The "PRE-CLOSE" figures.
    static void PreCloseReport();
    // Everything after the library threads stopped.
    static void FinalCleanup();

    // Tests only: forget the tick's five last-run times (its next call then
    // takes them all from the clock, as its first call does).
    static void ResetTickForTest();

    // The per-peer loss table, made on the first call (any thread).
    static CKivLostManage* GetKivLostM();
    // Sweep of the table, run by the engine's 50 ms timer.
    static void MaintainLostM();
    // Deletes the table at library shutdown.
    static void FreeLostM();

    int32_t m_nIPMode = 1;
    // The process-wide sender; stopped by the destructor after the pollers.
    CSendEngine m_SendEngine;
    // Numbers of the port-mapping pins and P2P request indexes. Declared
    // after the sender: the teardown's last step destroys it, then the sender.
    CStreamID m_StreamID;

private:
    // Full fences on both sides: any application thread may run a factory.
    std::atomic<int32_t> m_reclaimRegistered{0};
    std::atomic<int64_t> m_lazyStarted{0};
    // Serialises the first start: two factories on two threads would each
    // register a reclamation shard.
    std::mutex m_startMu;
};

CKivInit* GetKivInitInstance();

// Runs KivInit and starts the process services; the factories call it first.
void KivStartLazyServices();
