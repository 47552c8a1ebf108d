#pragma once
// Two in-memory replacement transports joined back to back: what one end
// sends to the other's address, the other receives from RecvFrom, through a
// seeded impairment schedule per direction (drop, reorder, duplicate,
// delay). Datagrams to any other address are counted and discarded. Time is
// the steady clock, since the sockets pull on their own 10 ms timers.

#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/SimDatagramQueue.h"
#include "tembrix/IKivUdpIOBase.h"

class UdpIOPair {
public:
    class End : public IKivUdpIOBase {
    public:
        int32_t RecvFrom(sockaddr* from, unsigned char* buf, int32_t capacity) override {
            uint8_t tmp[kAddr + kMaxDatagram];
            int n = m_in->Pop(m_pair->Now(), tmp, sizeof tmp);
            if (n < kAddr)
                return 0;
            memcpy(from, tmp, kAddr);
            const int len = n - kAddr;
            // Like recvfrom with MSG_TRUNC: the full length of a datagram that did not fit.
            memcpy(buf, tmp + kAddr, static_cast<size_t>(len < capacity ? len : capacity));
            m_received.fetch_add(1, std::memory_order_relaxed);
            return len;
        }
        int32_t SendTo(const sockaddr* to, const unsigned char* data, int32_t len) override {
            if (!to || len < 0 || len > kMaxDatagram)
                return -1;
            m_sent.fetch_add(1, std::memory_order_relaxed);
            if (!SameAddr(to, m_peer->Current())) {
                m_misrouted.fetch_add(1, std::memory_order_relaxed);
                return len;
            }
            // The 28-byte address block: the IPv4 address, zero beyond it.
            std::vector<uint8_t> tmp(kAddr + static_cast<size_t>(len), 0);
            // Stamped and queued in one step, so no datagram from before a
            // move is queued behind one from after it.
            std::lock_guard<std::mutex> g(m_sendMu);
            if (m_tap)
                m_tap(data, len);
            const sockaddr_in self = Current();
            memcpy(tmp.data(), &self, sizeof self);
            memcpy(tmp.data() + kAddr, data, static_cast<size_t>(len));
            m_out->Push(m_pair->Now(), tmp.data(), tmp.size());
            return len;
        }

        const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
        // Sees every datagram this end sends to its peer (in wire order,
        // before the schedule), on the sending thread; empty: none.
        void SetTap(std::function<void(const unsigned char*, int)> tap) {
            std::lock_guard<std::mutex> g(m_sendMu);
            m_tap = std::move(tap);
        }
        // Queues a datagram to the peer as if this end had sent it.
        void Inject(const unsigned char* data, int len) {
            std::vector<uint8_t> tmp(kAddr + static_cast<size_t>(len), 0);
            std::lock_guard<std::mutex> g(m_sendMu);
            const sockaddr_in self = Current();
            memcpy(tmp.data(), &self, sizeof self);
            memcpy(tmp.data() + kAddr, data, static_cast<size_t>(len));
            m_out->Push(m_pair->Now(), tmp.data(), tmp.size());
        }
        // Moves this end to another port, as a peer behind a NAT that
        // changed its mapping: what it sends comes from the new port, and
        // only datagrams to the new port still reach it.
        void MoveTo(uint16_t port) { m_port.store(htons(port), std::memory_order_relaxed); }
        uint64_t Sent() const { return m_sent.load(std::memory_order_relaxed); }
        uint64_t Received() const { return m_received.load(std::memory_order_relaxed); }
        uint64_t Misrouted() const { return m_misrouted.load(std::memory_order_relaxed); }
        // What this end's outgoing schedule decided so far.
        sim::ImpairmentCounts OutCounts() const { return m_out->Counts(); }

    private:
        friend class UdpIOPair;
        static bool SameAddr(const sockaddr* a, const sockaddr_in& b) {
            if (a->sa_family != AF_INET)
                return false;
            const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(a);
            return x->sin_port == b.sin_port && x->sin_addr.s_addr == b.sin_addr.s_addr;
        }
        sockaddr_in Current() const {
            sockaddr_in a = m_addr;
            // Relaxed: a port on its own; a datagram racing a move may use either.
            a.sin_port = m_port.load(std::memory_order_relaxed);
            return a;
        }

        UdpIOPair* m_pair = nullptr;
        End* m_peer = nullptr;
        sockaddr_in m_addr{};             // as made; the current port is m_port
        std::atomic<uint16_t> m_port{0};  // network order
        std::mutex m_sendMu;
        std::function<void(const unsigned char*, int)> m_tap;
        sim::SimDatagramQueue* m_in = nullptr;
        sim::SimDatagramQueue* m_out = nullptr;
        std::atomic<uint64_t> m_sent{0}, m_received{0}, m_misrouted{0};
    };

    static constexpr int kAddr = 28;
    static constexpr int kMaxDatagram = 65536;

    // a and b are the IPv4 addresses (host order) and ports each end claims.
    UdpIOPair(uint32_t a_ip, uint16_t a_port, uint32_t b_ip, uint16_t b_port, const sim::ImpairmentConfig& a_to_b = {},
              const sim::ImpairmentConfig& b_to_a = {}, uint64_t seed = 1)
        : m_start(std::chrono::steady_clock::now()),
          m_ab(new sim::SimDatagramQueue(a_to_b, seed, sim::SimSide::kA)),
          m_ba(new sim::SimDatagramQueue(b_to_a, seed + 1, sim::SimSide::kB)) {
        Setup(m_a, a_ip, a_port, m_ba.get(), m_ab.get(), &m_b);
        Setup(m_b, b_ip, b_port, m_ab.get(), m_ba.get(), &m_a);
    }

    End& A() { return m_a; }
    End& B() { return m_b; }
    sim::SimTime Now() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    void Setup(End& e, uint32_t ip, uint16_t port, sim::SimDatagramQueue* in, sim::SimDatagramQueue* out, End* peer) {
        e.m_pair = this;
        e.m_peer = peer;
        e.m_addr.sin_family = AF_INET;
        e.m_addr.sin_port = htons(port);
        e.m_addr.sin_addr.s_addr = htonl(ip);
        e.m_port.store(e.m_addr.sin_port, std::memory_order_relaxed);
        e.m_in = in;
        e.m_out = out;
    }

    std::chrono::steady_clock::time_point m_start;
    std::unique_ptr<sim::SimDatagramQueue> m_ab, m_ba;
    End m_a, m_b;
};
