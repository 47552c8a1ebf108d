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

// The process-wide clock object, built on first use. Inline: the per-packet
// paths ask for it many times, and the call cost more than the guard.
inline CFrameTimer* GetTimer() {
    static CFrameTimer timer;
    return &timer;
}

// One clock reading shared by the steps of one operation: inside a scope the
// first KivOpTick reads GetTimer()->GetTickCount() and later ones reuse it
// (a final release stamps both the buffer's reset time and the release tick
// with one reading). Outside a scope KivOpTick reads the clock every time.
// Scopes nest; an inner one takes its own reading.
class CKivOpTickScope {
public:
    CKivOpTickScope();
    ~CKivOpTickScope();
    CKivOpTickScope(const CKivOpTickScope&) = delete;
    CKivOpTickScope& operator=(const CKivOpTickScope&) = delete;

private:
    uint64_t m_prevTick;
    uint8_t m_prevState;
};
uint64_t KivOpTick();

// One clock reading for a whole pass of a worker (a received datagram's
// dispatch, a pacer turn, the packets of one message): inside it every
// KivOpTick, also within operation scopes, returns the pass's reading, so
// the buffers a pass takes and frees cost no clock reading each. Passes
// nest; the outermost one's reading holds.
class CKivPassTick {
public:
    CKivPassTick();
    explicit CKivPassTick(uint64_t now);
    ~CKivPassTick();
    CKivPassTick(const CKivPassTick&) = delete;
    CKivPassTick& operator=(const CKivPassTick&) = delete;
    uint64_t Now() const;

private:
    bool m_outer;
};

// Absolute distance between now and tick, in ms.
uint64_t KivGetSpanTime(unsigned long tick);

// The monotonic clock itself, ignoring any override.
uint64_t KivMonotonicMs();
