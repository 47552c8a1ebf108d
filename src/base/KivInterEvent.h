#pragma once
// Auto-reset wake-up event on an eventfd: any thread signals, one thread
// waits, and every successful wait drains the counter.
//
// The eventfd is made by the first wait (or GetFd): a stream holds three of
// these and most are only ever signalled, so thousands of idle streams do
// not use up the process's descriptors. A signal before that is kept as a
// flag and becomes the counter's first count when the eventfd is made.

#include <atomic>

class CKivInterEvent {
public:
    CKivInterEvent() = default;
    virtual ~CKivInterEvent();

    CKivInterEvent(const CKivInterEvent&) = delete;
    CKivInterEvent& operator=(const CKivInterEvent&) = delete;

    void SetEvent();
    // 1 when signalled (the event is then reset), 0 on failure.
    int Wait();
    // 1 when signalled within ms, 0 on time-out or failure.
    int Wait(unsigned long ms);
    // Nothing to do: waits reset the event.
    void ResetEvent() {}
    // Wait(0) that makes no eventfd: 1 when a signal was taken.
    int TakeSignal();

    bool IsValid() const { return GetFd() >= 0; }
    // The eventfd, -1 when it could not be created; for waits on several descriptors.
    int GetFd() const;

private:
    int WaitFor(int timeout_ms);

    // -2: not made yet; -1: could not be made.
    mutable std::atomic<int> m_fd{-2};
    mutable std::atomic<bool> m_bPending{false};
};
