/*
 * A single worker thread reads both sockets, and each datagram passes through one verdict, then is
 * either sent at once or kept in a queue with a due time that the top of the loop drains. The
 * server's address is fixed at construction, while the client's is learned from what arrives on
 * the front socket. Settings and counters may be used from other threads while the worker runs,
 * through atomics or the mutex. The constructor starts the worker and the destructor joins it.
 */
#pragma once
// A user-space UDP forwarder on loopback, one path of a test: datagrams a
// client sends to its port go on to the server, the server's answers back to
// the client that spoke last. Seeded loss, a fixed delay, a blackhole, and
// targeted drops by a predicate over the datagram, each per direction.
// Timing is the wall clock's: the forwarder stands for a network.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SimRng.h"

namespace kivtest {

class UdpForwarder {
public:
    // Both directions: true drops the datagram (to the server when toServer).
    typedef std::function<bool(const uint8_t* data, int len, bool toServer)> Filter;

    UdpForwarder(const std::string& serverAddr, uint16_t serverPort, uint64_t seed,
                 const std::string& bindAddr = "127.0.0.1")
        : m_rng(seed) {
        memset(&m_server, 0, sizeof m_server);
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(serverPort);
        inet_pton(AF_INET, serverAddr.c_str(), &m_server.sin_addr);
        m_front = Open(bindAddr, &m_port);
        uint16_t unused = 0;
        // The server sees this socket's address as the sender of everything forwarded, so its
        // answers arrive here and not on the front port.
        m_back = Open(bindAddr, &unused);
        // Started only after m_server and both descriptors are set, because Run reads them without
        // a lock.
        if (m_front >= 0 && m_back >= 0)
            m_thread = std::thread([this] { Run(); });
    }
    ~UdpForwarder() {
        // Stop and join come before the closes: Run must not poll a descriptor that is closed or
        // already reused. Datagrams still held at this point are discarded.
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_front >= 0)
            close(m_front);
        if (m_back >= 0)
            close(m_back);
    }
    UdpForwarder(const UdpForwarder&) = delete;
    UdpForwarder& operator=(const UdpForwarder&) = delete;

    bool Ok() const { return m_front >= 0 && m_back >= 0 && m_port != 0; }
    // The port clients send to.
    uint16_t Port() const { return m_port; }

    void SetDropPercent(double p) {
        std::lock_guard<std::mutex> g(m_mu);
        m_dropPercent = p;
    }
    void SetDelayMs(int ms) { m_delayMs.store(ms); }
    void SetBlackhole(bool on) { m_blackhole.store(on); }
    // The filter runs on the worker thread with m_mu held, so it must not call SetFilter or
    // SetDropPercent on this object, which would deadlock.
    void SetFilter(Filter f) {
        std::lock_guard<std::mutex> g(m_mu);
        m_filter = std::move(f);
    }
    uint64_t Forwarded() const { return m_forwarded.load(); }
    uint64_t Dropped() const { return m_dropped.load(); }
    uint64_t Filtered() const { return m_filtered.load(); }

private:
    typedef std::chrono::steady_clock Clock;
    // Owns a copy of the bytes, since Run's buffer is overwritten by the next receive.
    struct Held {
        Clock::time_point due;
        bool toServer;
        std::vector<uint8_t> data;
    };

    // Returns a bound socket, or -1 with nothing left open. The port stays 0 in the bind address,
    // so the kernel picks a free one and getsockname reports it.
    static int Open(const std::string& addr, uint16_t* port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return -1;
        // Asks for 8 MiB each way so bursts are not lost in the socket itself; the kernel may
        // grant less.
        const int buf = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            return -1;
        }
        *port = ntohs(a.sin_port);
        return fd;
    }

    // True when the datagram goes on.
    bool Pass(const uint8_t* d, int n, bool toServer) {
        // Checked first, so during a blackhole the filter is not called and the random sequence
        // does not advance.
        if (m_blackhole.load()) {
            m_dropped.fetch_add(1);
            return false;
        }
        std::lock_guard<std::mutex> g(m_mu);
        // Comes before the random loss: a filtered datagram uses no draw and counts in m_filtered
        // alone.
        if (m_filter && m_filter(d, n, toServer)) {
            m_filtered.fetch_add(1);
            return false;
        }
        // The draw is 0 to 999999, compared with percent times 10000: 2.5 percent gives 25000, so
        // draws 0 to 24999 drop, and 100 percent drops every draw. At 0 no number is drawn.
        if (m_dropPercent > 0 && static_cast<double>(m_rng.Next() % 1000000) < m_dropPercent * 10000.0) {
            m_dropped.fetch_add(1);
            return false;
        }
        return true;
    }

    void Send(bool toServer, const uint8_t* d, int n) {
        if (toServer) {
            sendto(m_back, d, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
        } else if (m_haveClient) {
            sendto(m_front, d, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&m_client),
                   sizeof m_client);
        }
        m_forwarded.fetch_add(1);
    }

    void Run() {
        std::vector<uint8_t> buf(65536);
        std::deque<Held> held;
        while (!m_stop.load()) {
            const auto now = Clock::now();
            // Looking at the front alone keeps arrival order: after the delay is lowered, a
            // datagram due sooner still waits behind the older ones.
            while (!held.empty() && held.front().due <= now) {
                Send(held.front().toServer, held.front().data.data(), static_cast<int>(held.front().data.size()));
                held.pop_front();
            }
            int wait = 5;
            if (!held.empty()) {
                // Truncated to whole milliseconds: 3.7 ms left waits 3, and under 1 ms polls
                // without sleeping, so the wait itself does not overshoot the due time. The cap of
                // 5 also bounds how long a stop request goes unnoticed in poll.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count();
                wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, 5)));
            }
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if (poll(p, 2, wait) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                // At most 256 datagrams per socket and round, so a flood on one side cannot starve
                // the other side, the held queue or the stop check.
                for (int k = 0; k < 256; ++k) {
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    const ssize_t n = recvfrom(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&from), &fl);
                    // Negative also covers an emptied socket, as the receive does not block. Zero
                    // is a valid empty datagram and goes on.
                    if (n < 0)
                        break;
                    const bool toServer = i == 0;
                    if (toServer) {
                        // Recorded before the verdict, so even a dropped datagram redirects later
                        // answers to its sender.
                        m_client = from;
                        m_haveClient = true;
                    }
                    if (!Pass(buf.data(), static_cast<int>(n), toServer))
                        continue;
                    const int delay = m_delayMs.load();
                    // With the delay back at 0, new datagrams still queue while older ones are
                    // held, or they would overtake them.
                    if (delay <= 0 && held.empty()) {
                        Send(toServer, buf.data(), static_cast<int>(n));
                    } else {
                        held.push_back(Held{Clock::now() + std::chrono::milliseconds(delay), toServer,
                                            std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
                    }
                }
            }
        }
    }

    sockaddr_in m_server{};
    // Touched by the worker thread alone, like m_haveClient, hence no lock.
    sockaddr_in m_client{};
    bool m_haveClient = false;
    int m_front = -1, m_back = -1;
    uint16_t m_port = 0;
    // Guards m_rng, m_dropPercent and m_filter.
    std::mutex m_mu;
    sim::SimRng m_rng;
    double m_dropPercent = 0;
    Filter m_filter;
    std::atomic<int> m_delayMs{0};
    std::atomic<bool> m_blackhole{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_forwarded{0}, m_dropped{0}, m_filtered{0};
    std::thread m_thread;
};

}  // namespace kivtest
