#pragma once
// The public poller object and thread-pool object behind IKivPoller and
// IKivThreadPool. Independent of the engine's worker pool and receive pollers.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "io/MpscQueue.h"
#include "tembrix/IKivPoller.h"
#include "tembrix/IKivThreadPool.h"

struct kiv_poller;
struct kiv_timer;

class CKivPollerApi : public IKivPoller {
public:
    explicit CKivPollerApi(const char* name);
    bool IsValid() const { return m_poller && m_timer; }

    int Add(int fd, int events, KivPollerFdCallback cb, void* arg) override;
    int Mod(int fd, int events) override;
    int Del(int fd) override;
    int Post(KivPollerFunc fn, void* arg) override;
    uint64_t AddTimer(int ms, int periodic, KivPollerFunc cb, void* arg) override;
    int DelTimer(uint64_t id) override;
    int IsLoopThread() override;
    int GetSize() override;
    int Run(int timeout_ms) override;
    int StartThread(const char* name, int stack_size) override;
    void Stop() override;
    void Wakeup() override;
    void Destroy() override;

    virtual ~CKivPollerApi();

    struct FdRec;
    struct TimerRec;
    struct JobRec;

private:
    static void* ThreadEntry(void* arg);
    static void OnFd(int fd, int events, void* arg);
    static void OnJob(void* arg);
    static void OnTimer(void* arg);
    static void FreeFdRec(void* arg);
    void FreeGarbage();
    void DestroyNow();

    kiv_poller* m_poller = nullptr;
    kiv_timer* m_timer = nullptr;
    char m_name[64] = {};
    pthread_t m_thread{};
    bool m_has_thread = false;  // m_mu
    std::atomic<int64_t> m_stop{0};
    std::atomic<int64_t> m_running{0};
    std::atomic<int> m_destroy_pending{0};
    pthread_mutex_t m_mu;
    FdRec* m_fds = nullptr;
    FdRec* m_deadFds = nullptr;  // removed, waiting for their release on the loop
    TimerRec* m_timers = nullptr;
    JobRec* m_jobs = nullptr;
    TimerRec* m_garbage = nullptr;  // deleted timers, freed by the loop after its dispatch
    int m_fd_count = 0;
};

class CKivThreadPool : public IKivThreadPool {
public:
    CKivThreadPool(int threads, int stack_size, const char* prefix);

    int GetThreadCount() override;
    int Post(KivPoolFunc fn, void* arg) override;
    int PostEx(uint64_t key, KivPoolFunc fn, void* arg) override;
    uint64_t AddTimer(int ms, int periodic, KivPoolFunc cb, void* arg, uint64_t key) override;
    int DelTimer(uint64_t handle) override;
    int64_t GetJobCount() override;
    int WaitIdle(int ms) override;
    void Destroy() override;

    virtual ~CKivThreadPool();

    struct TimerRec;
    struct CWorker;

    const char* WorkerName(int idx) const;

private:
    static void* WorkerEntry(void* arg);
    static void OnTimer(void* arg);
    int PostTo(int idx, KivPoolFunc fn, void* arg);
    int NextWorker();
    void WorkerLoop(CWorker* w);
    void StopAndJoin(int self_idx);
    void FreeWorkers(int n);
    void WaitCallsDone();

    class CallScope;

    CWorker* m_workers = nullptr;
    int m_worker_count = 0;  // workers set up
    std::atomic<int> m_thread_count{0};
    char m_prefix[32] = {};
    std::atomic<uint64_t> m_rr{0};
    std::atomic<int64_t> m_pending{0};
    std::atomic<int64_t> m_destroyed{0};
    std::atomic<int> m_destroy_on{-1};  // worker that finishes a Destroy called on it
    // Posts and timer calls still touching the workers. A job may destroy the
    // pool before the Post that queued it has returned; the teardown waits
    // for them before it frees the workers.
    std::atomic<int64_t> m_calls{0};
};
