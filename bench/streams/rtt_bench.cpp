// Idle round trip on loopback: one 64-byte message at a time over a
// connected stream of this library (the peer echoes it, the sender waits
// for the echo before sending the next), beside a raw UDP ping-pong and TCP
// with TCP_NODELAY. The two ends run in separate processes. The stream is
// measured twice: the next message sent from the read callback itself, and
// sent by an application thread that waits for the echo.
//
// Usage: rtt_bench [--smoke] [--trips N] [--runs R] [--size B] [--out DIR] [-v]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streams/PeerEnd.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using kivbench::MonoNs;

// Passed to Connect by the stream's measuring end, KivPing; the UDP and TCP ends do not use it.
constexpr int kConnectCfgValue = 100;
// Longest that callback mode waits for its chain of trips. RunOnce allows 10 s more for the done
// line, which covers the connect wait of up to 10 s that comes first in KivPing.
constexpr int kEndLimitMs = 60000;
// Trips made before recording starts. Each measuring loop makes kWarmTrips plus the requested
// trips and keeps only the later ones, so --trips 200 sends 700 messages and yields 200 samples.
constexpr int kWarmTrips = 500;
// The goal: the stream's median round trip within this of raw UDP's.
constexpr double kGoalOverUdpUs = 30.0;

// Set by -v in main. The ends are separate processes and do not share it, so RunOnce passes -v on
// to both of them.
bool g_verbose = false;

// Upper bounds (us) of the round-trip histogram a measuring end reports.
constexpr double kHistBounds[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000};

// Round trips in microseconds -> "p50=.. p99=.. min=.. max=.. n=.. hist=a/b/..",
// the histogram counting trips below each bound and (last) the rest.
std::string Report(std::vector<double> us) {
    // The indexing, front() and back() below need at least one sample.
    if (us.empty())
        return "n=0";
    // Both the percentiles and the histogram rely on ascending order. With n=200 the median is
    // us[100] and p99 is us[198].
    std::sort(us.begin(), us.end());
    const size_t n = us.size();
    char b[200];
    snprintf(b, sizeof b, "p50=%.2f p99=%.2f min=%.2f max=%.2f n=%zu hist=", us[n / 2],
             us[std::min(n - 1, n * 99 / 100)], us.front(), us.back(), n);
    std::string r = b;
    // The position carries over from one bound to the next, so each sample is counted once. Trips
    // of 40, 60, 60 and 12000 us give 1/2/0/0/0/0/0/0/1; a trip exactly on a bound falls into the
    // next bucket.
    size_t at = 0;
    for (double bound : kHistBounds) {
        size_t c = 0;
        while (at < n && us[at] < bound) {
            ++at;
            ++c;
        }
        r += std::to_string(c) + "/";
    }
    return r + std::to_string(n - at);
}

// Port 0 leaves the choice of a free port to the kernel, which is how the echoing ends bind;
// BoundPort then finds out which one it was.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// An echoing end serves on a thread of its own until the parent lets it go.
int ServeUntilParentCloses(std::thread& echo) {
    kivbench::AwaitParent();
    // The echo thread may be blocked in a socket call with nothing to end it, so it cannot be
    // joined, and destroying a std::thread that is still joinable would terminate the process.
    echo.detach();
    fflush(stdout);
    // Ends the process without running static destructors while the echo thread may still be
    // active. _exit does not flush stdio either, hence the flush before it.
    _exit(0);
}

// ---- the stream ends ----

class EchoSink : public IKivTcpSink {
public:
    // Sends the bytes back from inside the read callback, so no thread hand-over is added on the
    // echoing side.
    void OnStreamMsgRead(IKivTcp* t, const unsigned char* d, int n) override {
        if (getenv("RTT_DUMP"))
            fprintf(stderr, "%lld ECHO-CB\n", static_cast<long long>(MonoNs() / 1000));
        t->SendMsg(d, n);
    }
};

int KivEcho() {
    kivbench::QuietLibrary(g_verbose);
    // Declared ahead of the engine's use and alive until after Destroy, because the engine holds a
    // pointer to it.
    EchoSink sink;
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    if (e->Create("127.0.0.1", 0) != 1) {
        printf("error=create\n");
        return 1;
    }
    // RunOnce waits for this line to learn where the measuring end must connect. The flush after
    // it matters because stdout is fully buffered when it is not a terminal.
    printf("port=%u\n", ntohs(reinterpret_cast<const sockaddr_in*>(e->GetLocalAddr())->sin_port));
    fflush(stdout);
    kivbench::AwaitParent();
    e->Destroy();
    return 0;
}

// The connecting end. In callback mode the read callback stamps the echo
// and sends the next message itself; in wait mode an application thread
// sends and sleeps until the callback has seen the echo.
class PingSink : public IKivTcpSink {
public:
    PingSink(int trips, int size, bool fromCallback)
        : m_msg(static_cast<size_t>(size), 'p'), m_trips(trips), m_fromCallback(fromCallback) {
        // Reserving up front keeps push_back from reallocating in the middle of a measurement.
        m_us.reserve(static_cast<size_t>(trips));
    }
    void OnStreamConnect(IKivTcp*, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        // Any non-zero code counts as a failed connect; KivPing waits for the value to leave 0.
        m_connect = code == 0 ? 1 : 2;
        m_cv.notify_all();
    }
    void OnStreamMsgRead(IKivTcp* t, const unsigned char*, int n) override {
        // Taken before anything else, so the size check, locking and logging below do not count
        // towards this trip.
        const int64_t now = MonoNs();
        // A wrong length does not stop the run; it is counted, and KivPing fails the whole run at
        // the end if the count is not zero. Only the length is checked, not the content.
        if (n != static_cast<int>(m_msg.size()))
            m_bad.fetch_add(1, std::memory_order_relaxed);
        // Wait mode: the count changes under the mutex that RunWaiting's predicate is evaluated
        // under, so the wake-up cannot be missed.
        if (!m_fromCallback) {
            std::lock_guard<std::mutex> g(m_mu);
            m_echoNs = now;
            m_echoes++;
            m_cv.notify_all();
            return;
        }
        // From here on only callback mode runs. m_done, m_sentNs and m_us are used without m_mu,
        // which relies on a single message being in flight: the next echo cannot arrive before the
        // send below.
        const int done = ++m_done;
        if (getenv("RTT_DUMP"))
            fprintf(stderr, "%lld PING-RECV %d %.1f\n", static_cast<long long>(now / 1000), done,
                    static_cast<double>(now - m_sentNs) / 1e3);
        // Echoes 1 to 500 are warm-up and 501 is the first one recorded. With 200 trips the chain
        // stops at echo 700, leaving exactly 200 samples.
        if (done > kWarmTrips)
            m_us.push_back(static_cast<double>(now - m_sentNs) / 1e3);
        if (done < kWarmTrips + m_trips) {
            // Stamped before the send, since the time spent in SendMsg is part of the trip.
            m_sentNs = MonoNs();
            t->SendMsg(m_msg.data(), static_cast<int>(m_msg.size()));
            return;
        }
        // The last echo sends nothing more and releases RunFromCallback.
        std::lock_guard<std::mutex> g(m_mu);
        m_finished = true;
        m_cv.notify_all();
    }
    // Sets both flags so that every wait ends early: the connect wait and RunWaiting look at
    // m_connect, RunFromCallback at m_finished. RunFromCallback then sees m_connect is not 1 and
    // returns false.
    void OnStreamBroken(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_connect = 2;
        m_finished = true;
        m_cv.notify_all();
    }

    template <class P>
    bool Wait(P pred, int ms) {
        // The predicate runs with m_mu held, so it may read the guarded fields but must not lock
        // the mutex itself. If the event has already happened the wait returns at once; on timeout
        // the result is the predicate's last value.
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }

    // Callback mode: the first message starts the chain.
    bool RunFromCallback(IKivTcp* t) {
        // Must precede the send, because the callback subtracts this stamp as soon as the echo
        // arrives.
        m_sentNs = MonoNs();
        t->SendMsg(m_msg.data(), static_cast<int>(m_msg.size()));
        return Wait([&] { return m_finished; }, kEndLimitMs) && m_connect == 1;
    }

    // Makes one trip per pass on the calling thread. Unlike callback mode, each sample includes
    // waking this thread up.
    bool RunWaiting(IKivTcp* t) {
        for (int i = 0; i < kWarmTrips + m_trips; ++i) {
            uint64_t seen;
            {
                std::lock_guard<std::mutex> g(m_mu);
                // Read before sending. If it were read afterwards, a fast echo might already be
                // counted and the wait below would sit out its full 5 s.
                seen = m_echoes;
            }
            const int64_t sent = MonoNs();
            t->SendMsg(m_msg.data(), static_cast<int>(m_msg.size()));
            // Wakes on a new echo or on a lost connection; the second test tells the two apart. A
            // timeout or a broken stream ends the run.
            if (!Wait([&] { return m_echoes != seen || m_connect != 1; }, 5000) || m_connect != 1)
                return false;
            // Stamped on this thread once it runs again: the wake-up counts.
            const int64_t back = MonoNs();
            if (i >= kWarmTrips)
                m_us.push_back(static_cast<double>(back - sent) / 1e3);
        }
        return true;
    }

    // Guards m_connect, m_finished and m_echoes where callbacks change them, and is the mutex m_cv
    // waits with.
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<unsigned char> m_msg;
    // Samples in microseconds, filled by the read callback in callback mode and by the application
    // thread in wait mode.
    std::vector<double> m_us;
    // Atomic because the callback increments it without taking m_mu.
    std::atomic<int> m_bad{0};
    int m_trips;
    bool m_fromCallback;
    // 0 while connecting, 1 once connected, 2 after a failed connect or a broken stream.
    int m_connect = 0;
    bool m_finished = false;
    int m_done = 0;
    int64_t m_sentNs = 0, m_echoNs = 0;
    uint64_t m_echoes = 0;
};

int KivPing(int port, int trips, int size, bool fromCallback) {
    kivbench::QuietLibrary(g_verbose);
    PingSink sink(trips, size, fromCallback);
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    if (e->Create("127.0.0.1", 0) != 1) {
        printf("error=create\n");
        return 1;
    }
    IKivTcp* t = e->Connect("127.0.0.1", static_cast<unsigned short>(port), 0, 0, 0, kConnectCfgValue, nullptr, nullptr,
                            nullptr, 0);
    // The tests run left to right, so a null stream skips the wait, and a connect without a result
    // within 10 s fails the run.
    bool ok = t && sink.Wait([&] { return sink.m_connect != 0; }, 10000) && sink.m_connect == 1;
    if (ok)
        ok = fromCallback ? sink.RunFromCallback(t) : sink.RunWaiting(t);
    // A run counts only if no echo had a wrong length and exactly the requested number of samples
    // was taken.
    ok = ok && sink.m_bad.load() == 0 && static_cast<int>(sink.m_us.size()) == trips;
    // Printed on failure too, with whatever samples exist. RunOnce reads ok, p50 and p99 from this
    // line.
    printf("done ok=%d %s\n", ok ? 1 : 0, Report(sink.m_us).c_str());
    fflush(stdout);
    kivbench::AwaitParent();
    // The stream is destroyed before the engine that created it.
    if (t)
        t->Destroy();
    e->Destroy();
    return ok ? 0 : 1;
}

// ---- the UDP ends ----

int UdpEcho(int size) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        printf("error=bind %s\n", strerror(errno));
        return 1;
    }
    printf("port=%d\n", BoundPort(fd));
    fflush(stdout);
    std::thread echo([fd, size] {
        // A datagram longer than the buffer would be cut off. The 64 spare bytes let a somewhat
        // oversized one come back with its wrong length still visible; UdpPing's receive buffer
        // has the same margin.
        std::vector<char> b(static_cast<size_t>(size) + 64);
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0)
                sendto(fd, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    return ServeUntilParentCloses(echo);
}

int UdpPing(int port, int trips, int size) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    // UDP may lose a datagram. With a 1 s receive timeout recv then fails and the run ends with
    // ok=0 instead of blocking for good.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // On a UDP socket this only fixes the peer address, so that send and recv need none and
    // datagrams from other senders are filtered out. No packet is exchanged, so success does not
    // show that the echo is running.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        printf("done ok=0 error=connect\n");
        return 1;
    }
    std::vector<char> m(static_cast<size_t>(size), 'p'), b(static_cast<size_t>(size) + 64);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(trips));
    bool ok = true;
    for (int i = 0; i < kWarmTrips + trips && ok; ++i) {
        const int64_t s = MonoNs();
        // Send and receive must both move exactly one full message; the first trip that does not
        // clears ok and ends the loop.
        ok = send(fd, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size()) &&
             recv(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(m.size());
        if (i >= kWarmTrips)
            us.push_back(static_cast<double>(MonoNs() - s) / 1e3);
    }
    printf("done ok=%d %s\n", ok ? 1 : 0, Report(us).c_str());
    fflush(stdout);
    kivbench::AwaitParent();
    close(fd);
    return ok ? 0 : 1;
}

// ---- the TCP ends ----

bool ReadAll(int fd, char* p, size_t n) {
    // TCP keeps no message boundaries, so 64 bytes may arrive as 40 and then 24; the loop goes on
    // until all n are in. A closed connection (0) and an error (-1) both return false.
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void NoDelay(int fd) {
    // Turns off Nagle's algorithm, which can hold back small writes while earlier data is
    // unacknowledged. The option belongs to one socket, so both ends set it.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int TcpEcho(int size) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) {
        printf("error=listen %s\n", strerror(errno));
        return 1;
    }
    // Printed only after listen has succeeded: from then on the kernel queues a connection even if
    // the echo thread has not reached accept yet.
    printf("port=%d\n", BoundPort(ls));
    fflush(stdout);
    std::thread echo([ls, size] {
        // Serves a single connection, which is all that one run makes.
        const int fd = accept(ls, nullptr, nullptr);
        NoDelay(fd);
        std::vector<char> b(static_cast<size_t>(size));
        // Echoes in blocks of exactly size bytes, so both ends must be started with the same
        // --size. The loop ends when the peer closes or a write falls short.
        while (ReadAll(fd, b.data(), b.size()) && write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size())) {
        }
    });
    return ServeUntilParentCloses(echo);
}

int TcpPing(int port, int trips, int size) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        printf("done ok=0 error=connect\n");
        return 1;
    }
    NoDelay(fd);
    std::vector<char> m(static_cast<size_t>(size), 'p'), b(static_cast<size_t>(size));
    std::vector<double> us;
    us.reserve(static_cast<size_t>(trips));
    bool ok = true;
    for (int i = 0; i < kWarmTrips + trips && ok; ++i) {
        const int64_t s = MonoNs();
        ok = write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size()) && ReadAll(fd, b.data(), b.size());
        if (i >= kWarmTrips)
            us.push_back(static_cast<double>(MonoNs() - s) / 1e3);
    }
    printf("done ok=%d %s\n", ok ? 1 : 0, Report(us).c_str());
    fflush(stdout);
    kivbench::AwaitParent();
    close(fd);
    return ok ? 0 : 1;
}

// ---- the driver ----

struct Peer {
    const char* name;
    const char* serve;  // the echoing end's role
    const char* ping;   // the measuring end's role
};

// The order matters: Drive takes entry 0 as the stream and entry 2 as raw UDP when it judges the
// goal. The role strings must match those main compares against.
constexpr Peer kPeers[] = {
    {"stream (callback)", "kiv-echo", "kiv-ping-callback"},
    {"stream (waiting)", "kiv-echo", "kiv-ping-wait"},
    {"udp", "udp-echo", "udp-ping"},
    {"tcp nodelay", "tcp-echo", "tcp-ping"},
};

// Results of one peer over all runs. A failed run adds to failures only, so p50 and p99 hold
// successful runs.
struct Series {
    std::vector<double> p50, p99;
    int failures = 0;
};

// Starts the echoing end, learns its port, then starts the measuring end against it and parses its
// done line. *p50 and *p99 are written only on success, *err only on failure.
bool RunOnce(const Peer& p, int trips, int size, double* p50, double* p99, std::string* err) {
    kivbench::PeerEnd echo, ping;
    std::string line;
    const std::vector<std::string> common{"--trips", std::to_string(trips), "--size", std::to_string(size)};
    std::vector<std::string> a{"--role", p.serve};
    a.insert(a.end(), common.begin(), common.end());
    if (g_verbose)
        a.push_back("-v");
    if (!echo.Start(a) || !echo.Expect("port=", &line, 10000)) {
        *err = "echoing end did not start";
        return false;
    }
    // The port is taken from line here, before the next Expect reuses the string.
    std::vector<std::string> b{"--role", p.ping, "--port",
                               std::to_string(static_cast<int>(kivbench::Field(line, "port")))};
    b.insert(b.end(), common.begin(), common.end());
    if (g_verbose)
        b.push_back("-v");
    const bool reported = ping.Start(b) && ping.Expect("done", &line, kEndLimitMs + 10000);
    // The measuring end is finished first, so the echoing end is still there while it shuts down.
    const kivbench::ProcResult pr = ping.Finish();
    echo.Finish();
    // Three things must hold: a done line came, it says ok=1, and the process exited with status
    // 0.
    if (!reported || kivbench::Field(line, "ok") != 1 || pr.status != 0) {
        *err = reported ? line : "measuring end did not report";
        return false;
    }
    *p50 = kivbench::Field(line, "p50");
    *p99 = kivbench::Field(line, "p99");
    return true;
}

int Drive(bool smoke, int trips, int runs, int size, const std::string& outDir) {
    printf(
        "rtt_bench: %d round trips of %d bytes, one at a time, on 127.0.0.1; %d runs; nproc=%ld, load average "
        "%.2f\n",
        trips, size, runs, sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
    std::vector<Series> all(sizeof kPeers / sizeof kPeers[0]);
    // Runs interleave the peers, so a load change on the machine touches all.
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < all.size(); ++i) {
            double p50 = 0, p99 = 0;
            std::string err;
            if (RunOnce(kPeers[i], trips, size, &p50, &p99, &err)) {
                all[i].p50.push_back(p50);
                all[i].p99.push_back(p99);
            } else {
                all[i].failures++;
                fprintf(stderr, "  %s run %d failed: %s\n", kPeers[i].name, r + 1, err.c_str());
            }
        }
    printf("  %-18s %-26s %-26s\n", "peer", "p50 us median [min-max]", "p99 us median [min-max]");
    bool allRan = true;
    for (size_t i = 0; i < all.size(); ++i) {
        allRan = allRan && all[i].failures == 0;
        printf("  %-18s %-26s %-26s%s\n", kPeers[i].name,
               kivbench::Show(kivbench::Summarise(all[i].p50), "%.1f").c_str(),
               kivbench::Show(kivbench::Summarise(all[i].p99), "%.1f").c_str(),
               all[i].failures ? (" (" + std::to_string(all[i].failures) + " failed runs)").c_str() : "");
    }
    // Each figure is the median across runs of the per-run medians, so one odd run has little
    // effect.
    const double kiv = kivbench::Summarise(all[0].p50).median, udp = kivbench::Summarise(all[2].p50).median;
    // With a UDP median of 20.0 us the limit is 50.0 us, so a stream at 45.0 us meets the goal. A
    // failed run of any peer makes it "missed" whatever the figures say.
    printf("  goal: stream p50 <= raw UDP p50 + %.0f us: %.1f us vs %.1f us -> %s\n", kGoalOverUdpUs, kiv,
           udp + kGoalOverUdpUs, allRan && kiv <= udp + kGoalOverUdpUs ? "met" : "missed");
    if (!outDir.empty()) {
        const std::string path = outDir + "/rtt_bench.txt";
        if (FILE* f = fopen(path.c_str(), "w")) {
            fprintf(f, "trips=%d size=%d runs=%d nproc=%ld load=%.2f\n", trips, size, runs,
                    sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
            // Keyed by the measuring role because it is unique per row, while both stream rows
            // share the role kiv-echo.
            for (size_t i = 0; i < all.size(); ++i)
                fprintf(f, "%s p50=%.2f p99=%.2f\n", kPeers[i].ping, kivbench::Summarise(all[i].p50).median,
                        kivbench::Summarise(all[i].p99).median);
            fclose(f);
        }
    }
    // The goal is reported, not enforced: a run fails only when trips failed.
    (void)smoke;
    return allRan ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int trips = 10000, runs = 5, size = 64, port = 0;
    std::string role, outDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches no branch and ends in the usage
        // message with status 2.
        const bool more = i + 1 < argc;
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "-v") {
            g_verbose = true;
        } else if (a == "--trips" && more) {
            // atoi gives 0 for text that is not a number, so such input becomes 1, as do zero and
            // negative values.
            trips = std::max(1, atoi(argv[++i]));
        } else if (a == "--runs" && more) {
            runs = std::max(1, atoi(argv[++i]));
        } else if (a == "--size" && more) {
            // Clamped to 1..1024: 0 becomes 1 and 5000 becomes 1024. The lower bound matters to
            // TcpEcho, whose loop would spin without reading anything if size were 0.
            size = std::max(1, std::min(1024, atoi(argv[++i])));
        } else if (a == "--port" && more) {
            port = atoi(argv[++i]);
        } else if (a == "--role" && more) {
            role = argv[++i];
        } else if (a == "--out" && more) {
            outDir = argv[++i];
        } else {
            fprintf(stderr, "usage: rtt_bench [--smoke] [--trips N] [--runs R] [--size B] [--out DIR] [-v]\n");
            return 2;
        }
    }
    // Every role links the library, whose exit report would land in the
    // role's stdout.
    kivbench::QuietLibrary(g_verbose);
    // The driver starts this same program again with --role for each end; without a role the
    // process is the driver itself.
    if (role == "kiv-echo")
        return KivEcho();
    if (role == "kiv-ping-callback" || role == "kiv-ping-wait")
        return KivPing(port, trips, size, role == "kiv-ping-callback");
    if (role == "udp-echo")
        return UdpEcho(size);
    if (role == "udp-ping")
        return UdpPing(port, trips, size);
    if (role == "tcp-echo")
        return TcpEcho(size);
    if (role == "tcp-ping")
        return TcpPing(port, trips, size);
    if (!role.empty()) {
        fprintf(stderr, "unknown role %s\n", role.c_str());
        return 2;
    }
    // Applied after parsing, so --smoke overrides --trips and --runs wherever they stand on the
    // command line. The ends receive the reduced count through --trips.
    if (smoke) {
        trips = 200;
        runs = 1;
    }
    return Drive(smoke, trips, runs, size, outDir);
}
