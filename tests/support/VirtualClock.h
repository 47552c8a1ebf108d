/*
 * Hands CFrameTimer a static millisecond counter as its clock, which moves only through Advance
 * and Set.
 */
#pragma once
// A process-wide virtual clock for tests that check protocol timing.

#include <atomic>
#include <cstdint>

#include "base/FrameTimer.h"

// Use one instance at a time: s_now is shared, and each destructor passes a null override.
class VirtualClock {
public:
    explicit VirtualClock(uint64_t start_ms = 1000000) {
        s_now.store(start_ms);
        CFrameTimer::SetClockOverride(&Now);
    }
    ~VirtualClock() { CFrameTimer::SetClockOverride(nullptr); }
    void Advance(uint64_t ms) { s_now.fetch_add(ms); }
    void Set(uint64_t ms) { s_now.store(ms); }
    static uint64_t Now() { return s_now.load(); }

private:
    static inline std::atomic<uint64_t> s_now{0};
};
