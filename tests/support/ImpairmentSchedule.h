#pragma once
// What happens to each datagram on one direction of a simulated path after
// it leaves the bottleneck: loss (random, burst, targeted), propagation delay,
// jitter, explicit reordering and duplication. It knows nothing of
// schedulers or bandwidth, so the simulated link and the in-memory datagram
// queue share it.
//
// Every impairment draws from its own generator forked from the seed, and
// draws for every datagram whether or not another impairment hit it: the
// loss pattern of a seed stays the same when, say, duplication is switched
// on, and a datagram's fate depends only on (seed, index).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/SimRng.h"
#include "support/SimScheduler.h"

namespace sim {

// The two ends of a simulated link; a direction is named by its sender.
enum class SimSide : uint8_t { kA = 0, kB = 1 };
inline SimSide Peer(SimSide s) { return s == SimSide::kA ? SimSide::kB : SimSide::kA; }

enum class SimDropCause : uint8_t {
    kNone = 0,
    kRandom,    // Bernoulli loss
    kBurst,     // Gilbert-Elliott loss
    kTargeted,  // the test's drop hook
    kQueue,     // bottleneck queue full (decided by the path, not here)
    kCount
};

// Two-state burst loss: a Markov chain stepped once per datagram. Off unless
// enabled; p_good_to_bad = 0 keeps it in the good state for ever.
struct GilbertElliott {
    bool enabled = false;
    double p_good_to_bad = 0.0;
    double p_bad_to_good = 1.0;
    double loss_in_good = 0.0;
    double loss_in_bad = 1.0;
};

struct ImpairmentConfig {
    SimTime delay = 0;              // propagation delay
    SimTime jitter = 0;             // extra delay uniform in [0, jitter]
    bool jitter_reorders = false;   // false: arrivals keep send order
    double loss = 0.0;              // Bernoulli loss probability
    GilbertElliott burst;           //
    double reorder = 0.0;           // probability of holding a datagram back
    SimTime reorder_delay = Ms(5);  // how long it is held back
    double duplicate = 0.0;         // probability of a second copy
    SimTime duplicate_delay = 0;    // the copy's lag behind the original
};

// Targeted drop: true drops the datagram. index counts every datagram offered
// to this direction from 0, in send order.
using SimDropFn = std::function<bool(SimSide from, uint64_t index, const uint8_t* data, size_t len)>;

// What the schedule decided so far, datagrams dropped upstream included.
struct ImpairmentCounts {
    uint64_t sent = 0;  // every datagram offered, dropped or not
    uint64_t sent_bytes = 0;
    uint64_t dropped[static_cast<size_t>(SimDropCause::kCount)] = {};
    uint64_t duplicated = 0;
    uint64_t reordered = 0;  // held back by the reorder draw

    uint64_t Dropped(SimDropCause c) const { return dropped[static_cast<size_t>(c)]; }
    uint64_t Dropped() const {
        uint64_t n = 0;
        for (uint64_t v : dropped)
            n += v;
        return n;
    }
};

struct ImpairmentDecision {
    uint64_t index = 0;
    SimDropCause drop = SimDropCause::kNone;
    SimTime deliver_at = 0;  // valid when not dropped
    bool reordered = false;  // held back by the reorder draw
    bool duplicated = false;
    SimTime duplicate_at = 0;  // valid when duplicated
};

class ImpairmentSchedule {
public:
    ImpairmentSchedule(const ImpairmentConfig& cfg, uint64_t seed, SimSide from = SimSide::kA)
        : m_cfg(cfg), m_from(from) {
        const SimRng root(seed);
        m_loss = root.Fork(kStreamLoss);
        m_burst = root.Fork(kStreamBurst);
        m_jitter = root.Fork(kStreamJitter);
        m_reorder = root.Fork(kStreamReorder);
        m_dup = root.Fork(kStreamDuplicate);
    }

    const ImpairmentConfig& Config() const { return m_cfg; }
    void SetDropHook(SimDropFn fn) { m_hook = std::move(fn); }

    // Decides the fate of the next datagram, which leaves the bottleneck at
    // depart. upstream names a drop already decided before this stage (a
    // full queue); the datagram still takes its index and draws so later
    // datagrams meet the same fate either way.
    ImpairmentDecision Decide(SimTime depart, const uint8_t* data, size_t len,
                              SimDropCause upstream = SimDropCause::kNone) {
        ImpairmentDecision d;
        d.index = m_counts.sent++;
        m_counts.sent_bytes += len;

        const bool targeted = m_hook && m_hook(m_from, d.index, data, len);
        const bool burst_lost = DrawBurst();
        const bool random_lost = m_cfg.loss > 0.0 && m_loss.Bernoulli(m_cfg.loss);
        const SimTime jitter = m_cfg.jitter > 0 ? m_jitter.Range(0, m_cfg.jitter) : 0;
        const bool reordered = m_cfg.reorder > 0.0 && m_reorder.Bernoulli(m_cfg.reorder);
        const bool duplicated = m_cfg.duplicate > 0.0 && m_dup.Bernoulli(m_cfg.duplicate);

        if (upstream != SimDropCause::kNone)
            d.drop = upstream;
        else if (targeted)
            d.drop = SimDropCause::kTargeted;
        else if (burst_lost)
            d.drop = SimDropCause::kBurst;
        else if (random_lost)
            d.drop = SimDropCause::kRandom;
        if (d.drop != SimDropCause::kNone) {
            ++m_counts.dropped[static_cast<size_t>(d.drop)];
            return d;
        }

        SimTime at = depart + m_cfg.delay + jitter;
        if (!m_cfg.jitter_reorders && at < m_fifo_tail)
            at = m_fifo_tail;
        if (reordered) {
            // Held back on its own: later datagrams may pass it, so it does
            // not move the in-order tail.
            d.reordered = true;
            ++m_counts.reordered;
            at += m_cfg.reorder_delay;
        } else {
            m_fifo_tail = at;
        }
        d.deliver_at = at;
        if (duplicated) {
            d.duplicated = true;
            ++m_counts.duplicated;
            d.duplicate_at = at + m_cfg.duplicate_delay;
        }
        return d;
    }

    const ImpairmentCounts& Counts() const { return m_counts; }
    bool InBadState() const { return m_bad; }

private:
    static constexpr uint64_t kStreamLoss = 1;
    static constexpr uint64_t kStreamBurst = 2;
    static constexpr uint64_t kStreamJitter = 3;
    static constexpr uint64_t kStreamReorder = 4;
    static constexpr uint64_t kStreamDuplicate = 5;

    // Transition first, then the loss draw of the state the datagram meets.
    bool DrawBurst() {
        const GilbertElliott& g = m_cfg.burst;
        if (!g.enabled)
            return false;
        const double flip = m_burst.Uniform();
        if (m_bad ? flip < g.p_bad_to_good : flip < g.p_good_to_bad)
            m_bad = !m_bad;
        return m_burst.Bernoulli(m_bad ? g.loss_in_bad : g.loss_in_good);
    }

    ImpairmentConfig m_cfg;
    SimSide m_from;
    SimDropFn m_hook;
    SimRng m_loss, m_burst, m_jitter, m_reorder, m_dup;
    ImpairmentCounts m_counts;
    SimTime m_fifo_tail = 0;
    bool m_bad = false;
};

}  // namespace sim
