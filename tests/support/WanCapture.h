/*
 * Start launches a thread that enters the namespace, opens the socket and reports the outcome
 * through m_state before Start returns. The thread then polls until Stop, and Parse reduces each
 * frame to a WanDatagram or discards it. Datagrams copies the list under the mutex, so it can be
 * called during capture. An object serves one Start, as neither m_stop nor m_state is reset.
 */
#pragma once
// Records the P2P control datagrams that cross the NAT bed's wan bridge: a
// packet socket of the test program, on a thread inside the wan namespace,
// sees every frame that enters the bridge from one of its ports (frames the
// bridge sends out are skipped, so each datagram is seen once).

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/VethPair.h"

namespace kivtest {

struct WanDatagram {
    std::string src, dst;  // dotted IP
    uint16_t sport = 0, dport = 0;
    std::vector<unsigned char> payload;
    // Parse records no payload under 25 bytes, so the 0 is for datagrams built elsewhere.
    uint8_t Code() const { return payload.size() > 24 ? payload[24] : 0; }
};

class WanCapture {
public:
    ~WanCapture() { Stop(); }

    bool Start(const std::string& ns, std::string* why) {
        std::unique_lock<std::mutex> g(m_mu);
        m_thread = std::thread([this, ns] { Run(ns); });
        // Waiting releases m_mu, which Run needs to set m_state, so the report cannot slip past
        // unseen.
        m_cv.wait(g, [&] { return m_state != 0; });
        if (m_state < 0) {
            *why = "no packet socket in " + ns;
            return false;
        }
        return true;
    }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<WanDatagram> Datagrams() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_got;
    }

private:
    void Run(const std::string& ns) {
        int fd = -1;
        if (VethPair::Enter(ns))
            fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_state = fd >= 0 ? 1 : -1;
            m_cv.notify_all();
        }
        if (fd < 0)
            return;
        unsigned char buf[65536];
        while (!m_stop.load()) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout lets the loop notice Stop on a silent bridge.
            if (poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            Parse(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
    void Parse(const unsigned char* f, size_t n) {
        // Ethernet, minimal IPv4 and UDP headers make 42 bytes, which keeps the fixed offsets
        // below in bounds.
        if (n < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00)
            return;
        const unsigned char* ip = f + 14;
        // The header length counts 4-byte words: 5 means 20 bytes, 6 means 24 with options.
        // Options push the UDP header back, hence the second length check.
        const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
        if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || n < 14 + ihl + 8)
            return;
        const unsigned char* udp = ip + ihl;
        // Includes the 8 header bytes, so 33 means a 25-byte payload. The payload is cut by this
        // length, not by n, because short Ethernet frames may carry padding.
        const size_t ulen = static_cast<size_t>((udp[4] << 8) | udp[5]);
        if (ulen < 8 || 14 + ihl + ulen > n)
            return;
        WanDatagram d;
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, ip + 12, t, sizeof t);
        d.src = t;
        inet_ntop(AF_INET, ip + 16, t, sizeof t);
        d.dst = t;
        d.sport = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
        d.dport = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
        d.payload.assign(udp + 8, udp + ulen);
        // P2P control packets only: the header's flag 0x02.
        if (d.payload.size() < 25 || !(d.payload[21] & 0x02))
            return;
        std::lock_guard<std::mutex> g(m_mu);
        m_got.push_back(std::move(d));
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_state = 0;
    std::vector<WanDatagram> m_got;
};

}  // namespace kivtest
