#pragma once
// A fixed set of worker threads with lock-free job queues and timers, with
// round-robin and keyed posting.

#include <cstdint>

#include "tembrix/KivDefs.h"

typedef void (*KivPoolFunc)(void* arg);

class IKivThreadPool {
public:
    virtual int GetThreadCount() = 0;
    // 1 when queued; 0 for a null function or after Destroy began.
    virtual int Post(KivPoolFunc fn, void* arg) = 0;
    // Jobs with one key run in posting order on one worker.
    virtual int PostEx(uint64_t key, KivPoolFunc fn, void* arg) = 0;
    // Handle = timer id | (worker index << 56), 0 on failure. Key 0: next worker.
    virtual uint64_t AddTimer(int ms, int periodic, KivPoolFunc cb, void* arg, uint64_t key) = 0;
    virtual int DelTimer(uint64_t handle) = 0;
    virtual int64_t GetJobCount() = 0;
    // Negative: waits until idle and returns 1; else 1 when idle in time, 0 when not.
    virtual int WaitIdle(int ms) = 0;
    // Stops and joins the workers and frees the pool. Called from one of its own
    // jobs or timers it returns at once and that worker finishes the teardown.
    virtual void Destroy() = 0;

protected:
    ~IKivThreadPool() = default;
};

// n < 1: online processors clamped to 1..4; at most 255. Null when no thread started.
KIV_API IKivThreadPool* CreateKivThreadPool(int n, const char* prefix, int stack_size);
