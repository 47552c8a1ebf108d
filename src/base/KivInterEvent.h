#pragma once
// Auto-reset wake-up event on an eventfd: any thread signals, one thread
// waits, and every successful wait drains the counter.

class CKivInterEvent {
public:
    CKivInterEvent();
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

    bool IsValid() const { return m_fd >= 0; }
    // The eventfd, -1 when it could not be created; for waits on several descriptors.
    int GetFd() const { return m_fd; }

private:
    int WaitFor(int timeout_ms);

    int m_fd;
};
