#pragma once
// Small synchronisation objects for applications: a recursive lock and an
// auto-reset wake-up event. Release them with Destroy.

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivLock {
public:
    // Recursive: the locking thread may lock again. Results are the mutex
    // call's (0 on success).
    virtual int32_t Lock() = 0;
    // Called by the thread that locked, once per Lock.
    virtual int32_t Unlock() = 0;
    virtual void Destroy() = 0;

protected:
    ~IKivLock() = default;
};

class IKivEvent {
public:
    // Any thread may signal; one thread waits at a time.
    virtual void SetEvent() = 0;
    // Nothing to do: a successful wait consumes the signal.
    virtual void ResetEvent() = 0;
    // Waits up to ms milliseconds (negative: without limit); 1 signalled,
    // 0 on time-out or failure.
    virtual int32_t Wait(int32_t ms) = 0;
    virtual void Destroy() = 0;

protected:
    ~IKivEvent() = default;
};

// A new lock; null when out of memory.
KIV_API IKivLock* CreateKivLock();
// A new event, not signalled; null when out of memory or no event could be made.
KIV_API IKivEvent* CreateKivEvent();
