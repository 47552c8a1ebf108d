/*
 * Supplies millisecond times and lets one clock reading serve many callers on a thread. KivOpTick
 * looks first for a running pass, then for a reading already taken in the innermost operation
 * scope, and reads the clock last. Both kinds of scope keep their state in thread-local variables,
 * so they must end on the thread that began them, in reverse order.
 */
#include "base/FrameTimer.h"

#include <time.h>

namespace {
// Relaxed: the override is installed by tests before the code under test runs.
std::atomic<CFrameTimer::ClockFn> s_clock_override{nullptr};

// Per-thread state of the innermost operation scope.
enum : uint8_t { kNoScope = 0, kScopeUnread = 1, kScopeRead = 2 };
thread_local uint8_t t_op_state = kNoScope;
thread_local uint64_t t_op_tick = 0;
// The reading of the outermost pass of this thread; valid while t_in_pass.
thread_local bool t_in_pass = false;
thread_local uint64_t t_pass_tick = 0;
}  // namespace

CKivPassTick::CKivPassTick() : CKivPassTick(t_in_pass ? t_pass_tick : GetTimer()->GetTickCount()) {}

CKivPassTick::CKivPassTick(uint64_t now) : m_outer(!t_in_pass) {
    if (m_outer) {
        t_pass_tick = now;
        t_in_pass = true;
    }
}

CKivPassTick::~CKivPassTick() {
    if (m_outer)
        t_in_pass = false;
}

uint64_t CKivPassTick::Now() const { return t_pass_tick; }

// The old tick need not be cleared: kScopeUnread makes KivOpTick ignore it until a new reading is
// stored.
CKivOpTickScope::CKivOpTickScope() : m_prevTick(t_op_tick), m_prevState(t_op_state) { t_op_state = kScopeUnread; }

CKivOpTickScope::~CKivOpTickScope() {
    t_op_tick = m_prevTick;
    t_op_state = m_prevState;
}

uint64_t KivOpTick() {
    if (t_in_pass)
        return t_pass_tick;
    if (t_op_state == kScopeRead)
        return t_op_tick;
    uint64_t t = GetTimer()->GetTickCount();
    if (t_op_state == kScopeUnread) {
        t_op_tick = t;
        t_op_state = kScopeRead;
    }
    return t;
}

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
    // Zero means not filled yet. If another thread stores a value first, the exchange fails and
    // leaves that value in expected, which is returned instead.
    if (v == 0) {
        v = static_cast<int64_t>(GetTickCount());
        int64_t expected = 0;
        if (!m_cached.compare_exchange_strong(expected, v, std::memory_order_relaxed))
            v = expected;
    }
    return v;
}

void CFrameTimer::SetClockOverride(ClockFn fn) { s_clock_override.store(fn, std::memory_order_relaxed); }

uint64_t KivGetSpanTime(unsigned long tick) {
    uint64_t now = GetTimer()->GetTickCount();
    // Subtracts the smaller from the larger so the unsigned result cannot wrap: now 100 and tick
    // 130 give 30.
    return now >= tick ? now - tick : tick - now;
}
