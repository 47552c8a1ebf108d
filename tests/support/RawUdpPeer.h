#pragma once
// A bare UDP socket on loopback that speaks to an engine in crafted
// datagrams: connect requests and other headers built in wire order with a
// valid header checksum, so the engine's socket hands them to its receive
// dispatch. Waits on the socket, never on time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/UdpHead.h"
#include "link/ConnectPacket.h"

namespace kivtest {

// A step-1 connect request (header in wire order, checksummed).
struct ConnectRequest {
    uint16_t peerStreamId = 7;
    uint32_t connectId = 1000;
    uint16_t desStreamId = 0;
    uint32_t step = kConnectStepRequest;
    uint8_t internalType = 0;
    uint8_t flags = 0;
    int len = kConnectPacketSize;

    std::vector<unsigned char> Wire() const {
        std::vector<unsigned char> d(static_cast<size_t>(len), 0);
        KivStoreBe32(d.data() + 4, step);
        KivStoreBe16(d.data() + 16, desStreamId);
        d[20] = kUdpTypeConnect;
        d[21] = flags;
        if (len >= kConnectPacketSize) {
            KivStoreBe32(d.data() + kConnectIdOff, connectId);
            KivStoreBe16(d.data() + kConnectStreamIdOff, peerStreamId);
            d[kConnectInternalOff] = internalType;
        }
        KivUdpHeadSetChecksum(d.data());
        return d;
    }
};

// Any other header: type, flags, destination, sequence; len bytes in all.
inline std::vector<unsigned char> WireHeader(uint8_t type, uint16_t des, uint32_t seq, int len, uint8_t flags = 0) {
    std::vector<unsigned char> d(static_cast<size_t>(len), 0);
    KivStoreBe32(d.data() + 4, seq);
    KivStoreBe16(d.data() + 16, des);
    d[20] = type;
    d[21] = flags;
    KivUdpHeadSetChecksum(d.data());
    return d;
}

inline sockaddr_in LoopAddr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class RawUdpPeer {
public:
    // Bound to ip (any loopback address) on a free port; family AF_INET6
    // binds ip as IPv6 text.
    explicit RawUdpPeer(const char* ip = "127.0.0.1", int family = AF_INET) : m_family(family) {
        m_fd = socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET) {
            sockaddr_in a = LoopAddr(ip, 0);
            m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip, &a.sin6_addr);
            m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        socklen_t n = sizeof m_self;
        if (m_ok)
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_self), &n);
    }
    ~RawUdpPeer() {
        if (m_fd >= 0)
            close(m_fd);
    }
    RawUdpPeer(const RawUdpPeer&) = delete;
    RawUdpPeer& operator=(const RawUdpPeer&) = delete;

    bool Ok() const { return m_ok; }
    // The bound address as the engine sees it from an IPv4 or IPv6 socket.
    const sockaddr* Self() const { return reinterpret_cast<const sockaddr*>(&m_self); }
    uint16_t Port() const { return ntohs(m_self.sin6_port); }

    // To the engine's port on the loopback address of this socket's family.
    bool SendTo(uint16_t port, const std::vector<unsigned char>& d) {
        sockaddr_in6 to{};
        socklen_t n = 0;
        if (m_family == AF_INET) {
            sockaddr_in a = LoopAddr("127.0.0.1", port);
            memcpy(&to, &a, sizeof a);
            n = sizeof a;
        } else {
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            to.sin6_addr = in6addr_loopback;
            n = sizeof to;
        }
        return sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), n) ==
               static_cast<ssize_t>(d.size());
    }
    // The next datagram, waiting at most limit_ms; empty when none came.
    std::vector<unsigned char> Recv(int limit_ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, limit_ms) != 1)
            return {};
        std::vector<unsigned char> d(65536);
        const ssize_t n = recv(m_fd, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
    // Whether a datagram is waiting now.
    bool Pending() { return !Recv(0).empty(); }

private:
    int m_family;
    int m_fd = -1;
    bool m_ok = false;
    sockaddr_in6 m_self{};
};

}  // namespace kivtest
