#pragma once
// One direction of an in-memory datagram pipe with impairments, for code
// that pulls datagrams itself (a replacement socket polled by a receive
// loop) rather than being called by SimScheduler. Push at the send time, Pop
// whatever has arrived by the receive time; the caller supplies both times,
// so it works with the virtual clock or the real one. Thread-safe: a sender
// thread and a receiving poller may use it at once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "support/ImpairmentSchedule.h"

namespace sim {

class SimDatagramQueue {
public:
    SimDatagramQueue(const ImpairmentConfig& cfg, uint64_t seed, SimSide from = SimSide::kA)
        : m_impair(cfg, seed, from) {}

    void SetDropHook(SimDropFn fn) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_impair.SetDropHook(std::move(fn));
    }

    void Push(SimTime now, const uint8_t* data, size_t len) {
        std::lock_guard<std::mutex> lock(m_mu);
        const ImpairmentDecision d = m_impair.Decide(now, data, len);
        if (d.drop != SimDropCause::kNone)
            return;
        Enqueue(d.deliver_at, data, len);
        if (d.duplicated)
            Enqueue(d.duplicate_at, data, len);
    }

    // Copies the earliest datagram due by now into out and returns its
    // length; -1 when none is due. A datagram longer than cap is cut to cap,
    // as recvfrom does.
    int Pop(SimTime now, uint8_t* out, size_t cap) {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_heap.empty() || m_heap.top().at > now)
            return -1;
        const Item& top = m_heap.top();
        const size_t n = top.bytes.size() < cap ? top.bytes.size() : cap;
        if (n > 0)
            std::memcpy(out, top.bytes.data(), n);
        m_heap.pop();
        return static_cast<int>(n);
    }

    // Arrival time of the next datagram, kSimForever when none is queued.
    SimTime NextDue() const {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_heap.empty() ? kSimForever : m_heap.top().at;
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_heap.size();
    }
    ImpairmentCounts Counts() const {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_impair.Counts();
    }

private:
    struct Item {
        SimTime at;
        uint64_t seq;
        std::vector<uint8_t> bytes;
    };
    struct Later {
        bool operator()(const Item& a, const Item& b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
    };

    void Enqueue(SimTime at, const uint8_t* data, size_t len) {
        m_heap.push(Item{at, m_seq++, std::vector<uint8_t>(data, data + len)});
    }

    mutable std::mutex m_mu;
    ImpairmentSchedule m_impair;
    std::priority_queue<Item, std::vector<Item>, Later> m_heap;
    uint64_t m_seq = 0;
};

}  // namespace sim
