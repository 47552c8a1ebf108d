#pragma once
// Application event loop: descriptors with callbacks, posted functions and
// timers, run on a thread of its own (StartThread) or on the caller's (Run).

#include <cstdint>

#include "tembrix/KivDefs.h"

// Event bits: 1 readable, 2 writable, 4 error or hang-up. Always edge-triggered.
typedef void (*KivPollerFdCallback)(int fd, int events, void* arg);
typedef void (*KivPollerFunc)(void* arg);

class IKivPoller {
public:
    // Results are 1 for success and 0 for failure unless stated.
    virtual int Add(int fd, int events, KivPollerFdCallback cb, void* arg) = 0;
    virtual int Mod(int fd, int events) = 0;
    virtual int Del(int fd) = 0;
    // Runs fn(arg) once on the loop thread; at once when called there.
    virtual int Post(KivPollerFunc fn, void* arg) = 0;
    // The timer id, 0 on failure.
    virtual uint64_t AddTimer(int ms, int periodic, KivPollerFunc cb, void* arg) = 0;
    virtual int DelTimer(uint64_t id) = 0;
    virtual int IsLoopThread() = 0;
    virtual int GetSize() = 0;
    // Negative time-out: loops until Stop. Returns the last poll's result, -1 when
    // another Run is active.
    virtual int Run(int timeout_ms) = 0;
    virtual int StartThread(const char* name, int stack_size) = 0;
    virtual void Stop() = 0;
    virtual void Wakeup() = 0;
    // Stops, joins and frees. Called on the loop thread itself it returns at once
    // and the object goes away when the running loop returns.
    virtual void Destroy() = 0;

protected:
    ~IKivPoller() = default;
};

// A new loop named name ("kiv-app-poll" when null or empty), or null.
KIV_API IKivPoller* CreateKivPoller(const char* name);
