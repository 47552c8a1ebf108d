#pragma once
// A capture of the UDP datagrams crossing the NAT bed's wan bridge: a packet
// socket of the test process in the wan namespace, on the bridge in
// promiscuous mode (so the bridge passes up every frame it forwards), read
// by a thread of its own until Stop. Keeps the addresses, the kernel's time
// stamp and the first and last bytes of each datagram.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/NatBed.h"

namespace kivtest {

struct CapturedDatagram {
    int64_t ns = 0;                 // kernel receive time
    uint32_t srcIp = 0, dstIp = 0;  // network order
    uint16_t srcPort = 0, dstPort = 0;
    int len = 0;                  // UDP payload length
    unsigned char head[28] = {};  // first bytes of the payload (fewer when shorter)
    unsigned char tail[4] = {};   // last four bytes of the payload

    static uint32_t Ip(const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    }
};

class NatBedCapture {
public:
    ~NatBedCapture() { Stop(); }

    // Starts capturing on the bed's wan bridge; false with the reason.
    bool Start(const NatBed& bed, std::string* why) {
        bool ok = bed.RunIn(NatNode::kWan, [&] {
            m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            if (m_fd < 0)
                return;
            const int ifi = static_cast<int>(if_nametoindex(NatBed::kBridge));
            sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_ALL);
            sll.sll_ifindex = ifi;
            packet_mreq mr{};
            mr.mr_ifindex = ifi;
            mr.mr_type = PACKET_MR_PROMISC;
            const int big = 64 << 20;
            const int one = 1;
            if (ifi == 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0 ||
                setsockopt(m_fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0 ||
                setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
                close(m_fd);
                m_fd = -1;
                return;
            }
            // A large buffer keeps up with a bulk transfer; the forced form
            // ignores the system maximum (we are root).
            if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
                setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        });
        if (!ok || m_fd < 0) {
            *why = "no packet socket on the wan bridge";
            return false;
        }
        m_reader = std::thread([this] { Read(); });
        return true;
    }

    // Ends the capture; what it saw stays readable.
    void Stop() {
        m_stop.store(true, std::memory_order_relaxed);
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0) {
            tpacket_stats st{};
            socklen_t n = sizeof st;
            if (getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &st, &n) == 0)
                m_drops += st.tp_drops;
            close(m_fd);
            m_fd = -1;
        }
    }

    std::vector<CapturedDatagram> Datagrams() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_seen;
    }
    // Frames the kernel dropped for want of room (known after Stop).
    uint64_t Drops() const { return m_drops; }

private:
    void Read() {
        std::vector<unsigned char> frame(65536 + 64);
        char ctl[256];
        while (!m_stop.load(std::memory_order_relaxed)) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            iovec iov{frame.data(), frame.size()};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            const ssize_t n = recvmsg(m_fd, &mh, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            CapturedDatagram d;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    d.ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
            if (Parse(frame.data(), static_cast<size_t>(n), &d)) {
                std::lock_guard<std::mutex> g(m_mu);
                m_seen.push_back(d);
            }
        }
    }
    static bool Parse(const unsigned char* f, size_t n, CapturedDatagram* d) {
        if (n < sizeof(ether_header) + sizeof(iphdr) + sizeof(udphdr))
            return false;
        ether_header eh;
        memcpy(&eh, f, sizeof eh);
        if (ntohs(eh.ether_type) != ETHERTYPE_IP)
            return false;
        const unsigned char* ipb = f + sizeof eh;
        iphdr ip;
        memcpy(&ip, ipb, sizeof ip);
        const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
        if (ip.protocol != IPPROTO_UDP || ihl < sizeof ip || n < sizeof eh + ihl + sizeof(udphdr))
            return false;
        udphdr uh;
        memcpy(&uh, ipb + ihl, sizeof uh);
        const unsigned char* pl = ipb + ihl + sizeof uh;
        const size_t avail = n - sizeof eh - ihl - sizeof uh;
        size_t len = ntohs(uh.len) >= sizeof uh ? ntohs(uh.len) - sizeof uh : 0;
        if (len > avail)
            len = avail;
        d->srcIp = ip.saddr;
        d->dstIp = ip.daddr;
        d->srcPort = ntohs(uh.source);
        d->dstPort = ntohs(uh.dest);
        d->len = static_cast<int>(len);
        memcpy(d->head, pl, len < sizeof d->head ? len : sizeof d->head);
        if (len >= 4)
            memcpy(d->tail, pl + len - 4, 4);
        return true;
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::mutex m_mu;
    std::vector<CapturedDatagram> m_seen;
    uint64_t m_drops = 0;
};

}  // namespace kivtest
