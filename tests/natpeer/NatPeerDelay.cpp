// udp-delay: a user-space forwarder that delays every datagram in both
// directions (this kernel has no netem). Clients send to its port; each
// client gets an upstream socket of its own towards the target, so replies
// find their way back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "natpeer/NatPeerCommands.h"

namespace {

using Clock = std::chrono::steady_clock;

class DelayForwarder {
public:
    ~DelayForwarder() {
        m_stop.store(true);
        if (m_t.joinable())
            m_t.join();
        for (auto& c : m_clients)
            close(c.second.fd);
        if (m_listen >= 0)
            close(m_listen);
    }
    bool Start(uint16_t port, const sockaddr_in& target, int delayMs) {
        m_target = target;
        m_delay = std::chrono::milliseconds(delayMs);
        m_listen = Bound(port);
        if (m_listen < 0)
            return false;
        socklen_t n = sizeof m_self;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&m_self), &n);
        m_t = std::thread([this] { Run(); });
        return true;
    }
    uint16_t Port() const { return ntohs(m_self.sin_port); }

private:
    struct Held {
        Clock::time_point due;
        int fd;
        sockaddr_in to;
        std::vector<unsigned char> data;
    };
    struct Client {
        int fd;
        sockaddr_in addr;
    };
    static int Bound(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    }
    static uint64_t Key(const sockaddr_in& a) { return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port; }
    void Run() {
        std::vector<unsigned char> buf(65536);
        while (!m_stop.load(std::memory_order_relaxed)) {
            std::vector<pollfd> p{{m_listen, POLLIN, 0}};
            std::vector<uint64_t> keys{0};
            for (auto& c : m_clients) {
                p.push_back({c.second.fd, POLLIN, 0});
                keys.push_back(c.first);
            }
            int wait = 20;
            if (!m_held.empty()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(m_held.front().due - Clock::now());
                wait = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 20));
            }
            poll(p.data(), p.size(), wait);
            for (size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n =
                    recvfrom(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0)
                    continue;
                Held h;
                h.due = Clock::now() + m_delay;
                h.data.assign(buf.begin(), buf.begin() + n);
                if (i == 0) {
                    auto it = m_clients.find(Key(from));
                    if (it == m_clients.end()) {
                        const int up = Bound(0);
                        if (up < 0)
                            continue;
                        it = m_clients.emplace(Key(from), Client{up, from}).first;
                    }
                    h.fd = it->second.fd;
                    h.to = m_target;
                } else {
                    h.fd = m_listen;
                    h.to = m_clients[keys[i]].addr;
                }
                m_held.push_back(std::move(h));
            }
            const auto now = Clock::now();
            while (!m_held.empty() && m_held.front().due <= now) {
                Held& h = m_held.front();
                sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&h.to), sizeof h.to);
                m_held.pop_front();
            }
        }
    }

    int m_listen = -1;
    sockaddr_in m_self{}, m_target{};
    std::chrono::milliseconds m_delay{0};
    std::map<uint64_t, Client> m_clients;
    std::deque<Held> m_held;  // in order of arrival, so of due time
    std::atomic<bool> m_stop{false};
    std::thread m_t;
};

}  // namespace

KIV_NAT_PEER_COMMAND("udp-delay", "PORT TO_IP TO_PORT MS: forward both ways, each datagram held MS -> port=") {
    if (args.size() != 4)
        return Err("usage: udp-delay PORT TO_IP TO_PORT MS");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(args[2].c_str())));
    if (inet_pton(AF_INET, args[1].c_str(), &to.sin_addr) != 1)
        return Err("bad address");
    auto f = std::make_shared<DelayForwarder>();
    if (!f->Start(static_cast<uint16_t>(atoi(args[0].c_str())), to, atoi(args[3].c_str())))
        return Err("bind failed");
    state.extra["udp-delay:" + std::to_string(f->Port())] = f;
    return Ok("port=" + std::to_string(f->Port()));
}
