#pragma once
// Pins over two real engines on loopback: plain TCP helpers (listener,
// client, blocking reads and writes on real sockets) and a fixture that
// opens an engine pair and hands each side a pin bound to its stream.
// Waits are on socket readiness (poll) and on log lines, never on sleeps.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/Sha256.h"
#include "support/SimRng.h"
#include "tembrix/ITCPInOutPin.h"
#include "tembrix/IUDPInOutPin.h"

namespace pintest {

// Guards against a hang only.
constexpr int kLimitMs = 60000;

inline uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP port on 127.0.0.1 that nobody listens on (bound, never listening).
class DeadPort {
public:
    DeadPort() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        port = LocalPort(m_fd);
    }
    ~DeadPort() { close(m_fd); }
    uint16_t port = 0;

private:
    int m_fd = -1;
};

class Listener {
public:
    Listener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = Loopback(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 128);
        port = LocalPort(m_fd);
    }
    ~Listener() { close(m_fd); }
    // The next client, -1 after limitMs.
    int Accept(int limitMs = kLimitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0)
            return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    uint16_t port = 0;

private:
    int m_fd = -1;
};

// A blocking client of 127.0.0.1:port; -1 when refused.
inline int Connect(uint16_t port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What a reader saw until end of input or an error.
struct ReadOutcome {
    uint64_t bytes = 0;
    Sha256::Digest digest{};
    int error = 0;     // 0: end of input; else the errno (ECONNRESET, ETIMEDOUT for the limit)
    std::string data;  // kept when asked for
};

// Reads until end of input; chunk/pauseMs model a slow reader (a poll
// time-out on a socket nobody writes to, not a sleep). keep stores the data.
inline ReadOutcome ReadToEnd(int fd, bool keep = false, size_t chunk = 65536, int pauseMs = 0) {
    ReadOutcome o;
    Sha256 h;
    std::vector<unsigned char> buf(chunk);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kLimitMs) <= 0) {
            o.error = ETIMEDOUT;
            break;
        }
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            o.error = errno;
            break;
        }
        h.Update(buf.data(), static_cast<size_t>(r));
        o.bytes += static_cast<uint64_t>(r);
        if (keep)
            o.data.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
        if (pauseMs > 0)
            poll(nullptr, 0, pauseMs);
    }
    o.digest = h.Final();
    return o;
}

// Reads exactly n bytes (false on end of input or error first).
inline bool ReadExactly(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, kLimitMs) <= 0)
            return false;
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline std::vector<unsigned char> RandomBytes(size_t n, uint64_t seed) {
    std::vector<unsigned char> v(n);
    sim::SimRng rng(seed);
    for (unsigned char& c : v)
        c = static_cast<unsigned char>(rng.Next());
    return v;
}

inline Sha256::Digest Hash(const std::vector<unsigned char>& v) {
    Sha256 h;
    h.Update(v.data(), v.size());
    return h.Final();
}

// Accepts one client and echoes until end of input, then closes.
class EchoServer {
public:
    EchoServer() {
        m_t = std::thread([this] {
            const int c = l.Accept();
            if (c < 0)
                return;
            std::vector<unsigned char> buf(65536);
            for (;;) {
                const ssize_t r = recv(c, buf.data(), buf.size(), 0);
                if (r <= 0)
                    break;
                if (!WriteAll(c, buf.data(), static_cast<size_t>(r)))
                    break;
                echoed += static_cast<uint64_t>(r);
            }
            close(c);
        });
    }
    ~EchoServer() { Join(); }
    void Join() {
        if (m_t.joinable())
            m_t.join();
    }
    Listener l;
    uint64_t echoed = 0;

private:
    std::thread m_t;
};

// An engine pair with one stream and a TCP pin bound at each end.
class PinPairTest : public ::testing::Test {
protected:
    void SetUp() override { OpenPair(); }
    void TearDown() override {
        ClosePair();
        if (HasFailure())
            for (const std::string& l : log.Lines())
                if (l.find("[GATE]") == std::string::npos)
                    fprintf(stderr, "log: %s", l.c_str());
    }
    void OpenPair() {
        std::string err;
        ASSERT_TRUE(ep.Open(kivtest::PairConfig{}, &err)) << err;
        pinA = CreateTCPInOutPin();
        pinB = CreateTCPInOutPin();
        ASSERT_NE(pinA, nullptr);
        ASSERT_NE(pinB, nullptr);
        pinA->BindSink(ep.a, nullptr, 0);
        pinB->BindSink(ep.b, nullptr, 0);
    }
    void ClosePair() {
        if (pinA)
            pinA->Destroy();
        if (pinB)
            pinB->Destroy();
        pinA = pinB = nullptr;
        ep.ReleaseStreams();
        ep.DestroyEngines();
    }
    // Both pin threads ended (each logs its exit line once).
    bool BothEnded(int want = 2) {
        return log.WaitLines(
            [&](const std::vector<std::string>& lines) {
                int n = 0;
                for (const std::string& l : lines)
                    if (l.find("Thread Exit") != std::string::npos)
                        ++n;
                return n >= want;
            },
            kLimitMs);
    }
    LogCapture log;
    kivtest::EnginePair ep;
    ITCPInOutPin* pinA = nullptr;
    ITCPInOutPin* pinB = nullptr;
};

}  // namespace pintest

// ---- child programs ----

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pintest {

// A child program with its standard output on a pipe.
class Child {
public:
    // False when the program could not be started.
    bool Start(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int r = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        m_out = fds[0];
        if (r != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    // Reads output until a line holds needle (the output so far in *seen).
    bool WaitOutput(const std::string& needle, std::string* seen, int limitMs = kLimitMs) {
        char buf[4096];
        for (;;) {
            if (m_text.find(needle) != std::string::npos)
                break;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, limitMs) <= 0)
                break;
            const ssize_t r = read(m_out, buf, sizeof buf);
            if (r <= 0)
                break;
            m_text.append(buf, static_cast<size_t>(r));
        }
        if (seen)
            *seen = m_text;
        return m_text.find(needle) != std::string::npos;
    }
    // The exit status (-1 when it did not exit normally).
    int Wait() {
        if (m_pid < 0)
            return -1;
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            Wait();
        }
    }
    ~Child() {
        Kill();
        if (m_out >= 0)
            close(m_out);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// The first of these paths that is executable, or empty.
inline std::string Program(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

}  // namespace pintest
