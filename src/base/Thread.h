#pragma once
// Named thread groups. A group runs one of the three work entries of an
// IThreadCall target on one or more threads; every thread is numbered from
// one process-wide counter and named "<group>-<number>".

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/LockBase.h"

class IThreadCall {
public:
    virtual void DoThreadWork0() {}
    virtual void DoThreadWork1() {}
    virtual void DoThreadWork2() {}
    // Release hook of a detached group's target, called when its work is done.
    virtual void FreeSelf() {}

protected:
    ~IThreadCall() = default;
};

// Stack of small library threads; smaller requests are raised to it.
constexpr int kKivMinThreadStack = 102400;
// Size of the buffer holding a thread's full name.
constexpr int kKivThreadNameSize = 128;
// Operating systems keep this many characters of a thread name.
constexpr int kKivOsThreadNameLen = 15;

// Names the calling thread for the OS with the first 15 characters of name.
void KivNameThisThread(const char* name);

// The stack size a thread is created with; 0 is the system default.
int KivThreadStackSize(int stack_size);

class CKivInterThread {
public:
    typedef int32_t (*CompletionFn)(uint64_t arg);

    CKivInterThread() = default;
    // Does not join: owners call Wait first.
    virtual ~CKivInterThread() = default;

    CKivInterThread(const CKivInterThread&) = delete;
    CKivInterThread& operator=(const CKivInterThread&) = delete;

    // Starts count threads (one for a detached group) named name-<n> and
    // returns how many were created. A detached group must not be touched by
    // its owner once started: it may already have deleted itself.
    int Start(int count, int stack_size, const char* name);
    // Joins the threads started since the last Wait.
    void Wait();

    virtual int Run() = 0;
    // End of a detached thread's work.
    virtual void Delete() {}

    void SetCompletion(CompletionFn fn, uint64_t arg) {
        m_completion = fn;
        m_completionArg = arg;
    }
    int32_t GetCompletionResult() const { return m_completionResult.load(std::memory_order_relaxed); }
    void SetDetached(long detached) { m_detached.store(detached, std::memory_order_relaxed); }
    long IsDetached() const { return static_cast<long>(m_detached.load(std::memory_order_relaxed)); }
    // Threads whose Run returned since the last Start.
    int GetFinishedCount();
    int GetRequestedCount();

protected:
    void RunCompletion() {
        // Relaxed: readers learn the work is done through the finished count
        // (under the group lock) or a join, which order this store.
        if (m_completion)
            m_completionResult.store(m_completion(m_completionArg), std::memory_order_relaxed);
    }

private:
    static void* ThreadFunction(void* param);
    pthread_t CreateOneThread(int stack_size, const char* name);
    void OnThreadFinished();

    CompletionFn m_completion = nullptr;
    uint64_t m_completionArg = 0;
    std::atomic<int32_t> m_completionResult{0};
    // Relaxed: set by the owner before Start; the thread creation orders it
    // for the threads, which read it once.
    std::atomic<int64_t> m_detached{0};
    std::vector<pthread_t> m_threads;
    CLockBase m_lock;
    int32_t m_finished = 0;
    int32_t m_requested = 0;
    pid_t m_ownerPid = 0;
};

template <class T>
class CCustCallThread : public CKivInterThread {
public:
    CCustCallThread() = default;
    CCustCallThread(T* target, int mode) : m_target(target), m_mode(mode) {}

    int Run() override {
        if (m_target) {
            switch (m_mode) {
                case 0:
                    m_target->DoThreadWork0();
                    break;
                case 1:
                    m_target->DoThreadWork1();
                    break;
                case 2:
                    m_target->DoThreadWork2();
                    break;
                default:
                    break;
            }
        }
        RunCompletion();
        return 0;
    }

    void Delete() override {
        if (m_target)
            m_target->FreeSelf();
        if (m_autoDelete)
            delete this;
    }

    // Waits for a previous start, then runs the target's work entry mode.
    // Returns the number of threads created; a null target starts nothing.
    int StartEx(T* target, int mode, int count, int stack_size, const char* name) {
        if (!target)
            return 0;
        Wait();
        m_target = target;
        m_mode = mode;
        return Start(count, stack_size, name);
    }

    void SetAutoDelete(long auto_delete) { m_autoDelete = auto_delete; }

private:
    T* m_target = nullptr;
    int64_t m_autoDelete = 0;
    int32_t m_mode = 0;
};
