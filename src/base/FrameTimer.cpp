#include "base/FrameTimer.h"

#include <time.h>

namespace {
// Relaxed: the override is installed by tests before the code under test runs.
std::atomic<CFrameTimer::ClockFn> s_clock_override{nullptr};
}  // namespace

uint64_t KivMonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t CFrameTimer::GetTickCount() const {
    ClockFn fn = s_clock_override.load(std::memory_order_relaxed);
    return fn ? fn() : KivMonotonicMs();
}

void CFrameTimer::UpdateCachedTickCount() {
    // Relaxed: readers accept a stale value; no other data hangs off it.
    m_cached.store(static_cast<int64_t>(GetTickCount()), std::memory_order_relaxed);
}

int64_t CFrameTimer::GetCachedTickCount() {
    int64_t v = m_cached.load(std::memory_order_relaxed);
    if (v == 0) {
        v = static_cast<int64_t>(GetTickCount());
        int64_t expected = 0;
        if (!m_cached.compare_exchange_strong(expected, v, std::memory_order_relaxed))
            v = expected;
    }
    return v;
}

void CFrameTimer::SetClockOverride(ClockFn fn) {
    s_clock_override.store(fn, std::memory_order_relaxed);
}

CFrameTimer* GetTimer() {
    static CFrameTimer timer;
    return &timer;
}

uint64_t KivGetSpanTime(unsigned long tick) {
    uint64_t now = GetTimer()->GetTickCount();
    return now >= tick ? now - tick : tick - now;
}
