#pragma once
// A thread that runs an application's body.

#include <cstdint>

#include "tembrix/KivDefs.h"

// Implemented by the application.
class IKivThreadSink {
public:
    // The thread body; it must return by itself for Stop to return.
    virtual void KivRun() {}
    // Called on the thread when an auto-released thread has ended; the
    // default deletes the sink.
    virtual void FreeSelf() { delete this; }
    virtual ~IKivThreadSink() = default;
};

class IKivThread {
public:
    // Joins a previous run, then starts one thread named "P2P_ONULL-<n>" with
    // the system's default stack. 1 started, 0 not.
    virtual int32_t Start() = 0;
    // Joins the started thread.
    virtual void Stop() = 0;
    // Call before Start; the sink is not owned.
    virtual void SetCB(IKivThreadSink* sink) = 0;
    // Stop, then delete. An auto-released object that was started belongs to
    // its thread: do not call Destroy (or anything else) on it any more.
    virtual void Destroy() = 0;
    // As Start with a stack size (0 system default, other sizes below
    // 102400 become 102400) and a name.
    virtual int32_t StartEx(int32_t stack_size, const char* name) = 0;
    // 1 when every started thread has ended (also before the first start).
    virtual int32_t IsAllExit() = 0;
    // Switches auto-release on for threads started afterwards (the argument
    // is ignored): the thread detaches and, when its body returns, calls the
    // sink's FreeSelf and deletes this object.
    virtual void AutoRelease(int64_t unused) = 0;

protected:
    ~IKivThread() = default;
};

// A new idle thread object with no sink; it starts nothing. Null when out of memory.
KIV_API IKivThread* CreateKivThread();
