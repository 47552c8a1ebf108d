#pragma once
// Send-side figures of a packet buffer's owner. Several sender threads run
// the send bookkeeping of one owner's buffers at the same moment, so every
// figure changes by one atomic step and time stamps never move backwards.

#include <atomic>
#include <cstdint>

// Relaxed: the figures publish nothing else; readers take a recent value.
inline void KivAtomicStoreMax(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// For a wrapping 32-bit count copied by several threads: keeps the value
// furthest ahead modulo 2^32, so a slower thread cannot store an older count.
inline void KivAtomicStoreAhead32(std::atomic<uint32_t>& a, uint32_t v) {
    uint32_t cur = a.load(std::memory_order_relaxed);
    while (static_cast<int32_t>(v - cur) > 0 && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

class CKivSendAccount {
public:
    // One transmission of payload bytes; returns the new count (wraps like
    // the 32-bit count on the wire).
    uint32_t AddSent(int payload) {
        uint32_t d = static_cast<uint32_t>(payload > 0 ? payload : 0);
        return m_nSentBytes.fetch_add(d, std::memory_order_relaxed) + d;
    }
    uint32_t GetSent() const { return m_nSentBytes.load(std::memory_order_relaxed); }
    // Publishes a count returned by AddSent into a copy other code reads.
    static void PublishSent(std::atomic<uint32_t>& copy, uint32_t count) { KivAtomicStoreAhead32(copy, count); }

    void Touch(uint64_t tick) { KivAtomicStoreMax(m_tLastActive, tick); }
    uint64_t GetLastActive() const { return m_tLastActive.load(std::memory_order_relaxed); }

    void Reset() {
        m_nSentBytes.store(0, std::memory_order_relaxed);
        m_tLastActive.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<uint32_t> m_nSentBytes{0};
    std::atomic<uint64_t> m_tLastActive{0};
};
