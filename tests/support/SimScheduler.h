#pragma once
// Discrete-event scheduler in virtual time. Time is kept in nanoseconds so a
// 1 Gbit/s link can serialise a datagram in 12 us without rounding drift; the
// process clock (GetTimer()->GetTickCount()) sees whole milliseconds through
// VirtualClock. Events at the same instant run in the order they were
// scheduled, which makes every run with the same inputs replay exactly.
//
// One scheduler at a time per process: it installs the process clock
// override for its lifetime, so a test uses it instead of its own
// VirtualClock. Single-threaded: events run on the thread that steps it.

#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "base/FrameTimer.h"
#include "support/VirtualClock.h"

namespace sim {

// Nanoseconds of virtual time since the scheduler started.
using SimTime = int64_t;

constexpr SimTime kNsPerUs = 1000;
constexpr SimTime kNsPerMs = 1000 * kNsPerUs;
constexpr SimTime kNsPerSec = 1000 * kNsPerMs;
constexpr SimTime kSimForever = INT64_MAX;

constexpr SimTime Us(int64_t us) { return us * kNsPerUs; }
constexpr SimTime Ms(int64_t ms) { return ms * kNsPerMs; }
constexpr SimTime Sec(int64_t s) { return s * kNsPerSec; }

// Handle of a scheduled event; 0 is never a live timer.
using SimTimerId = uint64_t;
constexpr SimTimerId kNoTimer = 0;

class SimScheduler {
public:
    using Fn = std::function<void()>;

    // Virtual tick count the process clock shows at time 0; far from zero so
    // code that subtracts time-outs from "now" stays positive.
    static constexpr uint64_t kDefaultStartMs = 1000000;

    explicit SimScheduler(uint64_t start_ms = kDefaultStartMs) : m_clock(start_ms), m_start_ms(start_ms) {
        SyncClock();
        // As in a fresh process: the cached tick starts at the first reading.
        GetTimer()->UpdateCachedTickCount();
    }
    SimScheduler(const SimScheduler&) = delete;
    SimScheduler& operator=(const SimScheduler&) = delete;

    SimTime Now() const { return m_now; }
    // What GetTimer()->GetTickCount() returns while events run.
    uint64_t NowMs() const { return m_start_ms + static_cast<uint64_t>(m_now / kNsPerMs); }

    // A time in the past runs at the current time, after what is already due.
    SimTimerId At(SimTime t, Fn fn) {
        if (t < m_now)
            t = m_now;
        uint32_t slot;
        if (!m_free.empty()) {
            slot = m_free.back();
            m_free.pop_back();
        } else {
            slot = static_cast<uint32_t>(m_slots.size());
            m_slots.emplace_back();
        }
        Slot& s = m_slots[slot];
        s.fn = std::move(fn);
        s.live = true;
        m_queue.push(Entry{t, m_next_seq++, slot, s.gen});
        ++m_live;
        return (static_cast<uint64_t>(s.gen) << 32) | (static_cast<uint64_t>(slot) + 1);
    }
    SimTimerId After(SimTime dt, Fn fn) {
        return At(dt > kSimForever - m_now ? kSimForever : m_now + dt, std::move(fn));
    }
    // Endpoints think in milliseconds.
    SimTimerId AfterMs(uint64_t ms, Fn fn) { return After(Ms(static_cast<int64_t>(ms)), std::move(fn)); }

    // False when the timer already ran, was cancelled or never existed.
    bool Cancel(SimTimerId id) {
        if (id == kNoTimer)
            return false;
        const uint64_t slot_plus_one = id & 0xffffffffull;
        const uint32_t gen = static_cast<uint32_t>(id >> 32);
        if (slot_plus_one == 0 || slot_plus_one > m_slots.size())
            return false;
        const uint32_t slot = static_cast<uint32_t>(slot_plus_one - 1);
        Slot& s = m_slots[slot];
        if (!s.live || s.gen != gen)
            return false;
        Free(slot);
        return true;
    }

    // Runs the next event; false when none is pending.
    bool Step() {
        while (!m_queue.empty()) {
            const Entry e = m_queue.top();
            m_queue.pop();
            Slot& s = m_slots[e.slot];
            if (!s.live || s.gen != e.gen)
                continue;  // cancelled
            Fn fn = std::move(s.fn);
            Free(e.slot);
            m_now = e.time;
            SyncClock();
            ++m_events_run;
            fn();
            return true;
        }
        return false;
    }

    // Runs every event due at or before t, then sets the time to t (when t is
    // ahead). Returns the number of events run.
    uint64_t RunUntil(SimTime t) {
        const uint64_t before = m_events_run;
        while (NextTime() <= t && Step()) {
        }
        if (t > m_now && t != kSimForever) {
            m_now = t;
            SyncClock();
        }
        return m_events_run - before;
    }
    uint64_t RunFor(SimTime dt) { return RunUntil(dt > kSimForever - m_now ? kSimForever : m_now + dt); }

    // Runs events until pred holds (checked before each event) or the next
    // event lies beyond the deadline; then the time is the deadline. Returns
    // whether pred holds.
    bool RunUntil(const std::function<bool()>& pred, SimTime deadline) {
        while (!pred()) {
            if (NextTime() > deadline || !Step()) {
                if (deadline > m_now && deadline != kSimForever) {
                    m_now = deadline;
                    SyncClock();
                }
                return pred();
            }
        }
        return true;
    }

    // Time of the earliest live event, kSimForever when none.
    SimTime NextTime() {
        while (!m_queue.empty()) {
            const Entry& e = m_queue.top();
            const Slot& s = m_slots[e.slot];
            if (s.live && s.gen == e.gen)
                return e.time;
            m_queue.pop();
        }
        return kSimForever;
    }

    size_t Pending() const { return m_live; }
    uint64_t EventsRun() const { return m_events_run; }

private:
    struct Slot {
        Fn fn;
        uint32_t gen = 1;
        bool live = false;
    };
    struct Entry {
        SimTime time;
        uint64_t seq;
        uint32_t slot;
        uint32_t gen;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.time != b.time ? a.time > b.time : a.seq > b.seq;
        }
    };

    void Free(uint32_t slot) {
        Slot& s = m_slots[slot];
        s.fn = nullptr;
        s.live = false;
        ++s.gen;
        m_free.push_back(slot);
        --m_live;
    }
    // The cached tick is left to whoever writes it in the library (the receive
    // dispatch, the timer steps and the send pass, which the harnesses stand
    // in for): a link that hears nothing sees it stand still, as it would.
    void SyncClock() { m_clock.Set(NowMs()); }

    VirtualClock m_clock;
    uint64_t m_start_ms;
    SimTime m_now = 0;
    uint64_t m_next_seq = 0;
    uint64_t m_events_run = 0;
    size_t m_live = 0;
    std::vector<Slot> m_slots;
    std::vector<uint32_t> m_free;
    std::priority_queue<Entry, std::vector<Entry>, Later> m_queue;
};

}  // namespace sim
