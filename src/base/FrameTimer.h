#pragma once
// Millisecond time base of the monotonic clock.

#include <atomic>
#include <cstdint>

class CFrameTimer {
public:
    virtual ~CFrameTimer() = default;

    uint64_t GetTickCount() const;
    // Milliseconds as well; only the public time object uses it.
    uint64_t GetUSTickCount() const { return GetTickCount(); }

    // The receive path refreshes this once per datagram so protocol code can
    // read "now" without a system call; a few ms of staleness is fine.
    void UpdateCachedTickCount();
    int64_t GetCachedTickCount();

    // Tests drive protocol time through this; null restores the real clock.
    typedef uint64_t (*ClockFn)();
    static void SetClockOverride(ClockFn fn);

private:
    std::atomic<int64_t> m_cached{0};
};

CFrameTimer* GetTimer();

// Absolute distance between now and tick, in ms.
uint64_t KivGetSpanTime(unsigned long tick);

// The monotonic clock itself, ignoring any override.
uint64_t KivMonotonicMs();
