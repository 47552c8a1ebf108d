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

// Runs work once per guard. Other threads that call meanwhile wait until it
// has finished, so none returns before what it builds exists; a call that
// the work makes on its own thread returns at once. Constant-initialised:
// usable before any static initialiser runs.
class CKivOnceGuard {
public:
    constexpr CKivOnceGuard() = default;
    CKivOnceGuard(const CKivOnceGuard&) = delete;
    CKivOnceGuard& operator=(const CKivOnceGuard&) = delete;

    template <typename F>
    void Run(F&& work) {
        if (m_done.load(std::memory_order_acquire) || t_running == this)
            return;
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_done.load(std::memory_order_relaxed))
            return;
        const CKivOnceGuard* outer = t_running;
        t_running = this;
        work();
        t_running = outer;
        // Release: a caller that sees the flag sees everything the work built.
        m_done.store(1, std::memory_order_release);
    }
    int Done() const { return m_done.load(std::memory_order_acquire); }

private:
    std::atomic<int> m_done{0};
    std::mutex m_mu;
    static inline thread_local const CKivOnceGuard* t_running = nullptr;
};

void KivInit();
// Registration of the stream pool's final clear (teardown step 7); the
// stream pool installs it when it is first built. Null: nothing to clear.
typedef void (*KivTcpPoolFinalClearFn)();
void KivSetTcpPoolFinalClear(KivTcpPoolFinalClearFn fn);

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

    // The services every factory needs before its first object (step A):
    // the per-peer loss table and the reclamation tick on worker role 3.
    // With sender set also step B, the sender's threads, which only engines
    // and pins take. Each step once per process; concurrent callers wait
    // for the first.
    void StartLazyServices(bool sender = false);
    int32_t ReclaimShardRegistered() const { return m_reclaimRegistered.load(std::memory_order_seq_cst); }
    int64_t LazyServicesStarted() const { return m_lazyStarted.load(std::memory_order_seq_cst); }
    int64_t SenderStarted() const { return m_senderStarted.load(std::memory_order_seq_cst); }

    // The first engine Close or Destroy of the process arms the close-to-end
    // timing: the first call stamps the tick and logs "CLOSE BEGIN"; 1 for
    // that call, 0 for every later one.
    int MarkFirstClose();
    uint64_t FirstCloseTick() const { return m_firstCloseTick.load(std::memory_order_acquire); }
    // The "CLOSE-TO-END" line of the teardown's step 11.
    void CloseToEndReport();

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
    std::atomic<int64_t> m_senderStarted{0};
    std::atomic<uint64_t> m_firstCloseTick{0};
    // Serialises both start steps: two factories on two threads would each
    // register a reclamation shard, or start the sender twice.
    std::mutex m_startMu;
};

CKivInit* GetKivInitInstance();

// Runs KivInit and starts the process services (step A); the factories
// call it first. CreateTembrix and the pin factories pass sender, which adds
// step B, the sender's threads.
void KivStartLazyServices(bool sender = false);
