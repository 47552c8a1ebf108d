#pragma once
// A simulated network link between two endpoints, run by SimScheduler.
//
// Each direction (SimPath) is a bottleneck followed by a wire: datagrams
// queue for a serialiser of fixed rate (tail drop when the queue is full),
// then meet the ImpairmentSchedule (loss, delay, jitter, reordering,
// duplication) and are handed to the receiving endpoint's OnDatagram from a
// scheduler event. Lost datagrams still use the bottleneck, as on a real
// path where loss happens after the queue.
//
//   sim::SimScheduler sched;
//   sim::SimLink link(sched, sim::SimLinkConfig::Symmetric(path, seed));
//   link.Attach(sim::SimSide::kA, &client);   // SimEndpoint subclasses
//   link.Attach(sim::SimSide::kB, &server);
//   link.Send(sim::SimSide::kA, bytes, len);  // from endpoint code
//   sched.RunUntil([&] { return server.Done(); }, sim::Sec(30));

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "support/ImpairmentSchedule.h"
#include "support/SimScheduler.h"

namespace sim {

// Largest UDP payload; anything longer is refused as a socket would.
constexpr size_t kSimMaxDatagram = 65507;

class SimEndpoint {
public:
    virtual ~SimEndpoint() = default;
    // Runs from the scheduler at the arrival time; the bytes live only for
    // the call.
    virtual void OnDatagram(const uint8_t* data, size_t len) = 0;
};

struct SimPathConfig {
    int64_t bandwidth = 0;      // bytes/s; 0: no serialisation delay, no queue
    size_t queue_bytes = 0;     // bottleneck queue limit incl. the datagram in service; 0: unbounded
    size_t overhead_bytes = 0;  // per-datagram bytes the wire adds (28 for IPv4 + UDP)
    ImpairmentConfig impair;
};

// Decision counts of the path's schedule plus what happened at delivery.
struct SimPathStats : ImpairmentCounts {
    uint64_t delivered = 0;  // handed to the receiver, duplicate copies included
    uint64_t delivered_bytes = 0;
    uint64_t out_of_order = 0;   // arrived after a datagram sent later
    uint64_t refused = 0;        // longer than kSimMaxDatagram; not counted as sent
    uint64_t undeliverable = 0;  // arrived with no endpoint attached
    size_t queue_peak_bytes = 0;
};

// One direction of a link.
class SimPath {
public:
    SimPath(SimScheduler& sched, const SimPathConfig& cfg, uint64_t seed, SimSide from)
        : m_sched(sched), m_cfg(cfg), m_from(from), m_impair(cfg.impair, seed, from) {}
    SimPath(const SimPath&) = delete;
    SimPath& operator=(const SimPath&) = delete;
    // Pending deliveries point at this path; they must not outlive it.
    ~SimPath() {
        for (Slot& s : m_slots)
            if (s.timer != kNoTimer)
                m_sched.Cancel(s.timer);
    }

    void SetReceiver(SimEndpoint* ep) { m_receiver = ep; }
    void SetDropHook(SimDropFn fn) { m_impair.SetDropHook(std::move(fn)); }
    const SimPathConfig& Config() const { return m_cfg; }
    SimPathStats Stats() const {
        SimPathStats st = m_stats;
        static_cast<ImpairmentCounts&>(st) = m_impair.Counts();
        return st;
    }
    const ImpairmentSchedule& Impairments() const { return m_impair; }

    // False only when the datagram is refused outright (too long); losses
    // stay silent, as on the network.
    bool Send(const uint8_t* data, size_t len) {
        if (len > kSimMaxDatagram || (data == nullptr && len > 0)) {
            ++m_stats.refused;
            return false;
        }
        const SimTime now = m_sched.Now();

        SimDropCause upstream = SimDropCause::kNone;
        SimTime depart = now;
        if (m_cfg.bandwidth > 0) {
            const size_t wire = len + m_cfg.overhead_bytes;
            DrainQueue(now);
            if (m_cfg.queue_bytes > 0 && m_queued_bytes + wire > m_cfg.queue_bytes) {
                upstream = SimDropCause::kQueue;
            } else {
                depart = Serialise(now, wire);
                m_queue.push_back(Queued{depart, wire});
                m_queued_bytes += wire;
                if (m_queued_bytes > m_stats.queue_peak_bytes)
                    m_stats.queue_peak_bytes = m_queued_bytes;
            }
        }

        const ImpairmentDecision d = m_impair.Decide(depart, data, len, upstream);
        if (d.drop != SimDropCause::kNone)
            return true;
        Schedule(d.deliver_at, d.index, data, len, false);
        if (d.duplicated)
            Schedule(d.duplicate_at, d.index, data, len, true);
        return true;
    }

    // Datagrams scheduled for delivery and not yet delivered.
    size_t InFlight() const { return m_slots.size() - m_free.size(); }
    // Bytes waiting for or in the serialiser.
    size_t QueuedBytes() {
        DrainQueue(m_sched.Now());
        return m_queued_bytes;
    }
    // When the serialiser falls idle given what is queued now.
    SimTime BusyUntil() const { return m_link_free; }

private:
    struct Queued {
        SimTime depart;
        size_t bytes;
    };
    struct Slot {
        std::vector<uint8_t> bytes;  // capacity is kept across reuse
        uint64_t index = 0;
        SimTimerId timer = kNoTimer;
        bool copy = false;
    };

    void DrainQueue(SimTime now) {
        while (!m_queue.empty() && m_queue.front().depart <= now) {
            m_queued_bytes -= m_queue.front().bytes;
            m_queue.pop_front();
        }
    }

    // Departure time of a datagram of wire bytes entering at now. The
    // fractional nanoseconds carry over so the long-run rate is exact.
    SimTime Serialise(SimTime now, size_t wire) {
        const SimTime start = now > m_link_free ? now : m_link_free;
        const unsigned __int128 num =
            static_cast<unsigned __int128>(wire) * kNsPerSec + static_cast<unsigned __int128>(m_carry);
        const uint64_t bw = static_cast<uint64_t>(m_cfg.bandwidth);
        const SimTime ns = static_cast<SimTime>(num / bw);
        m_carry = static_cast<uint64_t>(num % bw);
        m_link_free = start + ns;
        return m_link_free;
    }

    void Schedule(SimTime at, uint64_t index, const uint8_t* data, size_t len, bool copy) {
        uint32_t slot;
        if (!m_free.empty()) {
            slot = m_free.back();
            m_free.pop_back();
        } else {
            slot = static_cast<uint32_t>(m_slots.size());
            m_slots.emplace_back();
        }
        Slot& s = m_slots[slot];
        s.bytes.assign(data, data + len);
        s.index = index;
        s.copy = copy;
        s.timer = m_sched.At(at, [this, slot] { Deliver(slot); });
    }

    void Deliver(uint32_t slot) {
        Slot& s = m_slots[slot];
        s.timer = kNoTimer;
        if (!s.copy) {
            if (m_any_delivered && s.index < m_max_delivered)
                ++m_stats.out_of_order;
            if (!m_any_delivered || s.index > m_max_delivered)
                m_max_delivered = s.index;
            m_any_delivered = true;
        }
        if (m_receiver == nullptr) {
            ++m_stats.undeliverable;
            m_free.push_back(slot);
            return;
        }
        ++m_stats.delivered;
        m_stats.delivered_bytes += s.bytes.size();
        // The receiver may send (and so schedule into m_slots) from inside
        // the call: hand it a buffer that cannot move, and free the slot after.
        m_deliver_buf.swap(s.bytes);
        m_free.push_back(slot);
        m_receiver->OnDatagram(m_deliver_buf.data(), m_deliver_buf.size());
    }

    SimScheduler& m_sched;
    SimPathConfig m_cfg;
    SimSide m_from;
    ImpairmentSchedule m_impair;
    SimEndpoint* m_receiver = nullptr;
    SimPathStats m_stats;

    std::deque<Queued> m_queue;
    size_t m_queued_bytes = 0;
    SimTime m_link_free = 0;
    uint64_t m_carry = 0;

    std::vector<Slot> m_slots;
    std::vector<uint32_t> m_free;
    std::vector<uint8_t> m_deliver_buf;
    uint64_t m_max_delivered = 0;
    bool m_any_delivered = false;
};

struct SimLinkConfig {
    SimPathConfig a_to_b;
    SimPathConfig b_to_a;
    uint64_t seed = 1;

    static SimLinkConfig Symmetric(const SimPathConfig& path, uint64_t seed = 1) {
        SimLinkConfig c;
        c.a_to_b = path;
        c.b_to_a = path;
        c.seed = seed;
        return c;
    }
};

// Two directions between endpoint A and endpoint B; each direction draws from
// its own generator derived from the link's seed.
class SimLink {
public:
    SimLink(SimScheduler& sched, const SimLinkConfig& cfg)
        : m_sched(sched),
          m_paths{{sched, cfg.a_to_b, MixSeed(cfg.seed, 1), SimSide::kA},
                  {sched, cfg.b_to_a, MixSeed(cfg.seed, 2), SimSide::kB}} {}

    // The endpoint receives what the other side sends; null detaches.
    void Attach(SimSide side, SimEndpoint* ep) { Path(Peer(side)).SetReceiver(ep); }

    bool Send(SimSide from, const uint8_t* data, size_t len) { return Path(from).Send(data, len); }

    // The direction whose sender is from.
    SimPath& Path(SimSide from) { return m_paths[static_cast<size_t>(from)]; }
    SimPathStats Stats(SimSide from) const { return m_paths[static_cast<size_t>(from)].Stats(); }

    // One hook for both directions; it sees the sending side.
    void SetDropHook(const SimDropFn& fn) {
        m_paths[0].SetDropHook(fn);
        m_paths[1].SetDropHook(fn);
    }

    size_t InFlight() const { return m_paths[0].InFlight() + m_paths[1].InFlight(); }
    SimScheduler& Scheduler() { return m_sched; }

private:
    SimScheduler& m_sched;
    SimPath m_paths[2];
};

}  // namespace sim
