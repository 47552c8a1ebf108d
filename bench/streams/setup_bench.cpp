// Connection set-up rate: N concurrent connects between two processes on
// loopback, streams of this library (Connect on one engine, accepted by
// another; both sides' OnStreamConnect counted) beside kernel TCP
// (non-blocking connects and an accept loop). The time runs from the first
// connect call to the last connect event on either side.
//
// Usage: setup_bench [--smoke] [--count N] [--runs R] [--rounds W] [--block B]
//                    [--window BYTES] [--out DIR] [-v]
// The stream is measured cold (fresh processes) and warm (the ends first
// connect and close W-1 rounds, 1 by default, so the measured round finds
// memory and pooled objects in use before).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "streams/PeerEnd.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using kivbench::MonoNs;

constexpr int kConnectCfgValue = 100;
// Every end gives up after this long; only a hang or a lost stream hits it.
constexpr int kEndLimitMs = 30000;
// The stream's median connect rate must reach this fraction of TCP's median. With TCP at 30000/s,
// the stream needs at least 15000/s.
constexpr double kGoalShare = 0.5;
// Time for closed streams to go back to their pools between rounds.
constexpr int kPoolSettleMs = 3000;

// Set by -v in the driver and passed on to the ends, so that every process of a run has the same
// setting.
bool g_verbose = false;

// Engine settings both ends make before Create; the report names them.
struct EngineSettings {
    int blockSize = 4;          // algorithm and event shards
    // In this bench all streams come from one loopback address, so this limit applies to the whole
    // run and has to be at least count.
    int sameSourceMax = 65535;  // streams per peer address
    int connectTimeOutS = 10;
    // 4 << 20 is 4194304 bytes. --window replaces it, and zero or less makes Apply leave both
    // buffer sizes alone.
    int socketWindow = 4 << 20;  // UDP receive and send buffer
};

void Apply(ITembrix* e, const EngineSettings& s) {
    e->SetServerBlockSize(s.blockSize);
    e->SetSameSrcMaxCount(s.sameSourceMax);
    e->SetConnectTimeOut(s.connectTimeOutS);
    if (s.socketWindow > 0) {
        e->SetSocketWindowSize(1, s.socketWindow);
        e->SetSocketWindowSize(0, s.socketWindow);
    }
}

// Counts connect outcomes and the time of the last good one.
class ConnectSink : public IKivTcpSink {
public:
    // want is the number of outcomes to wait for, good and failed together. The accepting end
    // passes the total of all rounds; the connecting end passes one round and raises m_want before
    // each further one.
    explicit ConnectSink(int want) : m_want(want) {}
    void OnStreamConnect(IKivTcp*, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        if (code == 0) {
            m_ok++;
            m_lastNs = MonoNs();
        } else {
            m_failed++;
        }
        // Failures count towards the total too, so a failed connect ends the wait at once instead
        // of using up the whole time limit.
        if (m_ok + m_failed >= m_want)
            m_cv.notify_all();
    }
    // Returns false on timeout. The ends ignore that and print the counts they have; the driver
    // then rejects a run whose counts fall short.
    bool Wait(int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_ok + m_failed >= m_want; });
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_want;
    int m_ok = 0, m_failed = 0;
    // Stays 0 until a connect succeeds. It is stamped under the lock, so it belongs to the same
    // event as the last m_ok increment.
    int64_t m_lastNs = 0;
};

// Reads only --block and --window and passes over everything else, so it works on the command line
// of the driver as well as of an end. When an option is repeated, the last value wins.
EngineSettings ParseSettings(int argc, char** argv) {
    EngineSettings s;
    for (int i = 0; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--block"))
            s.blockSize = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--window"))
            s.socketWindow = atoi(argv[i + 1]);
    }
    return s;
}

// ---- the stream ends ----

int KivAccept(int count, int rounds, const EngineSettings& s) {
    kivbench::QuietLibrary(g_verbose);
    // One sink covers all rounds: 1000 connects in 2 rounds make it wait for 2000 events.
    ConnectSink sink(count * rounds);
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    Apply(e, s);
    if (e->Create("127.0.0.1", 0) != 1) {
        printf("error=create\n");
        e->Destroy();
        return 1;
    }
    // Create was given port 0, so the port to connect to is known only now and is read back from
    // the engine. The driver waits for this line before it starts the connecting end, hence the
    // flush.
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(e->GetLocalAddr());
    printf("port=%u\n", ntohs(a->sin_port));
    fflush(stdout);
    sink.Wait(kEndLimitMs + rounds * kPoolSettleMs);
    {
        // m_ok runs over all rounds. With count 1000 and 2 rounds, 2000 accepted streams print as
        // ok=1000. If a warm-up round lost 10 of them, the line says ok=990 and the driver rejects
        // the run, so a bad warm-up does not pass unnoticed.
        std::lock_guard<std::mutex> g(sink.m_mu);
        // Earlier rounds only warm the pools: the count is the last round's.
        printf("done ok=%d failed=%d last=%lld\n", sink.m_ok - count * (rounds - 1), sink.m_failed,
               static_cast<long long>(sink.m_lastNs));
    }
    fflush(stdout);
    // The engine stays up until the driver has both reports. Destroying it earlier could disturb
    // streams the connecting end is still counting.
    kivbench::AwaitParent();
    e->Destroy();
    return 0;
}

// Connects count streams at once; true when all connected in time.
struct ConnectRound {
    // Holds just the streams Connect returned; the end that ran the round must call Destroy on
    // each of them.
    std::vector<IKivTcp*> streams;
    // t0 is taken before the first Connect call and called after the last one returns, so their
    // difference is the time spent issuing the calls, not the time until the streams are up.
    int64_t t0 = 0, called = 0;
    // CPU time of the calling thread alone, in microseconds; work done on other threads is not in
    // it.
    double callCpuUs = 0;
};

// Issues all connects back to back without waiting for any outcome; the outcomes arrive through
// the sink, and the caller waits there.
void RunConnects(ITembrix* e, int port, int count, ConnectRound* r) {
    // Reserved before the clocks start, so growing the vector does not count as connect time.
    r->streams.reserve(static_cast<size_t>(count));
    timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    r->t0 = MonoNs();
    for (int i = 0; i < count; ++i) {
        IKivTcp* t = e->Connect("127.0.0.1", static_cast<unsigned short>(port), 0, 0, 0, kConnectCfgValue, nullptr,
                                nullptr, nullptr, 0);
        // A null result is left out of the vector, and the report derives refused from the gap:
        // 1000 calls with 997 streams held give refused=3.
        if (t)
            r->streams.push_back(t);
    }
    r->called = MonoNs();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    // The nanosecond part may be negative, and the sum still comes out right: from 1 s 900000000
    // ns to 2 s 100000000 ns is 1000000 - 800000 = 200000 us.
    r->callCpuUs =
        static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e6 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e3;
}

int KivConnect(int port, int count, int rounds, const EngineSettings& s) {
    kivbench::QuietLibrary(g_verbose);
    ConnectSink sink(count);
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    Apply(e, s);
    if (e->Create("127.0.0.1", 0) != 1) {
        printf("error=create\n");
        e->Destroy();
        return 1;
    }
    // Warm-up rounds: the streams connect and close again, and their objects
    // go back to the pools (after the reclamation epochs have passed).
    for (int w = 1; w < rounds; ++w) {
        ConnectRound warm;
        RunConnects(e, port, count, &warm);
        sink.Wait(kEndLimitMs);
        for (IKivTcp* t : warm.streams)
            t->Destroy();
        usleep(kPoolSettleMs * 1000);
        std::lock_guard<std::mutex> g(sink.m_mu);
        // The counters are never reset, so the target moves instead: with count 1000 it goes from
        // 1000 to 2000 before the second round. This has to happen before the next connects, or
        // the next Wait would find its condition already true and return at once.
        sink.m_want += count;
    }
    // Only this round's t0 and call times are reported. Its streams stay open until the driver has
    // read both reports.
    ConnectRound r;
    RunConnects(e, port, count, &r);
    sink.Wait(kEndLimitMs);
    {
        std::lock_guard<std::mutex> g(sink.m_mu);
        // ok has the earlier rounds subtracted as on the accepting end, while failed covers all
        // rounds. t0 and last are raw nanosecond stamps, because the driver compares them with the
        // other process's stamp.
        printf("done ok=%d failed=%d refused=%d t0=%lld calls_us=%.0f calls_cpu_us=%.0f last=%lld\n",
               sink.m_ok - count * (rounds - 1), sink.m_failed, count - static_cast<int>(r.streams.size()),
               static_cast<long long>(r.t0), static_cast<double>(r.called - r.t0) / 1e3, r.callCpuUs,
               static_cast<long long>(sink.m_lastNs));
    }
    fflush(stdout);
    kivbench::AwaitParent();
    for (IKivTcp* t : r.streams)
        t->Destroy();
    e->Destroy();
    return 0;
}

// ---- the TCP ends ----

void RaiseFileLimit(int need) {
    // Only the soft limit is raised, and no further than the hard limit, which an ordinary process
    // cannot lift. A limit that is already high enough stays as it is.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < static_cast<rlim_t>(need)) {
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(need));
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int TcpAccept(int count) {
    // Each stream takes one descriptor here; the 64 on top leave room for the listener, the epoll
    // instance and the standard streams.
    RaiseFileLimit(count + 64);
    // The listener must be non-blocking: the accept loop below runs until accept4 fails, and on a
    // blocking socket it would hang once the queue is empty.
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname writes it back
    // into a. The backlog is count so that the whole burst can queue, though the kernel caps it at
    // its own maximum.
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, count) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        printf("error=listen %s\n", strerror(errno));
        return 1;
    }
    printf("port=%u\n", ntohs(a.sin_port));
    fflush(stdout);
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    std::vector<int> accepted;
    int64_t last = 0;
    const int64_t until = MonoNs() + static_cast<int64_t>(kEndLimitMs) * 1000000;
    while (static_cast<int>(accepted.size()) < count && MonoNs() < until) {
        epoll_event out[8];
        // The 100 ms timeout brings the loop back to its deadline check even when no connection
        // arrives.
        if (epoll_wait(ep, out, 8, 100) <= 0)
            continue;
        int fd;
        // One wake-up can stand for many queued connections, so the queue is drained before
        // waiting again.
        while ((fd = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            accepted.push_back(fd);
            last = MonoNs();
        }
    }
    printf("done ok=%zu failed=0 last=%lld\n", accepted.size(), static_cast<long long>(last));
    fflush(stdout);
    kivbench::AwaitParent();
    for (int fd : accepted)
        close(fd);
    close(ls);
    close(ep);
    return 0;
}

int TcpConnect(int port, int count) {
    RaiseFileLimit(count + 64);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int ep = epoll_create1(0);
    std::vector<int> fds;
    int ok = 0, failed = 0;
    int64_t last = 0;
    // Taken before the loop, so creating each socket counts towards TCP's time, while the
    // descriptor limit and the epoll set-up do not.
    const int64_t t0 = MonoNs();
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failed++;
            continue;
        }
        fds.push_back(fd);
        // A connect that completes at once is counted here and never added to epoll, so it cannot
        // be counted a second time below.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            ok++;
            last = MonoNs();
            continue;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final for
        // this socket.
        if (errno != EINPROGRESS) {
            failed++;
            continue;
        }
        epoll_event ev{};
        // A socket becomes writable when its connect has finished, whether it succeeded or not;
        // SO_ERROR tells the two apart below.
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    const int64_t called = MonoNs();
    const int64_t until = MonoNs() + static_cast<int64_t>(kEndLimitMs) * 1000000;
    while (ok + failed < count && MonoNs() < until) {
        epoll_event out[64];
        const int n = epoll_wait(ep, out, 64, 100);
        // When epoll_wait times out or is interrupted, n is 0 or -1; the loop body is skipped and
        // the deadline is checked again.
        for (int i = 0; i < n; ++i) {
            int err = 0;
            socklen_t l = sizeof err;
            getsockopt(out[i].data.fd, SOL_SOCKET, SO_ERROR, &err, &l);
            // Epoll is level-triggered here, and a connected socket stays writable. Left
            // registered, it would be reported and counted on every later wait, and the loop would
            // end before all connects were done.
            epoll_ctl(ep, EPOLL_CTL_DEL, out[i].data.fd, nullptr);
            if (err == 0) {
                ok++;
                last = MonoNs();
            } else {
                failed++;
            }
        }
    }
    // refused is fixed at 0 because sockets that could not be created are already in failed. The
    // keys match the stream end's line, so the driver parses both kinds the same way.
    printf("done ok=%d failed=%d refused=0 t0=%lld calls_us=%.0f last=%lld\n", ok, failed, static_cast<long long>(t0),
           (called - t0) / 1e3, static_cast<long long>(last));
    fflush(stdout);
    kivbench::AwaitParent();
    for (int fd : fds)
        close(fd);
    close(ep);
    return 0;
}

// ---- the driver ----

struct RunResult {
    bool ok = false;
    double perSecond = 0;
    double ms = 0;
    double callsMs = 0;
    // CPU time of both end processes added together, over their whole life and not just the timed
    // part.
    double cpuSeconds = 0;
    std::string error;
};

// One run: the accepting end first (it tells its port), then the
// connecting end; both report, then both are told to finish.
RunResult RunOnce(const std::string& kind, int count, const std::vector<std::string>& extra) {
    RunResult r;
    kivbench::PeerEnd acc, con;
    std::vector<std::string> a{"--role", kind + "-accept", "--count", std::to_string(count)};
    a.insert(a.end(), extra.begin(), extra.end());
    std::string line;
    if (!acc.Start(a) || !acc.Expect("port=", &line, 10000)) {
        r.error = "accepting end did not start";
        return r;
    }
    const int port = static_cast<int>(kivbench::Field(line, "port"));
    std::vector<std::string> c{"--role", kind + "-connect",   "--count", std::to_string(count),
                               "--port", std::to_string(port)};
    c.insert(c.end(), extra.begin(), extra.end());
    std::string conLine, accLine;
    const bool started = con.Start(c);
    // In a one-round run an end gives up after 30 s and still prints its counts. The 10 s on top
    // let that line arrive, so the error can say how many connected.
    const bool conDone = started && con.Expect("done", &conLine, kEndLimitMs + 10000);
    const bool accDone = acc.Expect("done", &accLine, kEndLimitMs + 10000);
    // Both lines are read before either end is told to finish, because a finishing end closes its
    // streams while the other might still be counting.
    const kivbench::ProcResult cr = con.Finish();
    const kivbench::ProcResult ar = acc.Finish();
    r.cpuSeconds = cr.cpuSeconds + ar.cpuSeconds;
    if (!conDone || !accDone) {
        r.error = "an end did not report";
        return r;
    }
    const int conOk = static_cast<int>(kivbench::Field(conLine, "ok"));
    const int accOk = static_cast<int>(kivbench::Field(accLine, "ok"));
    // The rate is computed from count, so a run with even one stream missing on either side is
    // thrown out rather than scaled.
    if (conOk != count || accOk != count) {
        r.error = "connected " + std::to_string(conOk) + " and accepted " + std::to_string(accOk) + " of " +
                  std::to_string(count) + " (" + conLine + ")";
        return r;
    }
    // Integral nanosecond stamps: read them as text, not through double.
    auto stamp = [](const std::string& l, const char* key) {
        // The leading space makes the key match as a whole word. The number starts after the
        // space, the key and the equals sign, so for t0 that is 2 + 2 = 4 characters on. A missing
        // key gives 0.
        const size_t at = l.find(std::string(" ") + key + "=");
        return at == std::string::npos ? 0ll : atoll(l.c_str() + at + strlen(key) + 2);
    };
    const long long t0 = stamp(conLine, "t0");
    // Set-up is over when the slower side has seen its last stream. If the connecting side ends 48
    // ms after t0 and the accepting side 50 ms after it, the run took 50 ms; 1000 streams then
    // make 20000/s.
    const long long last = std::max(stamp(conLine, "last"), stamp(accLine, "last"));
    r.ms = static_cast<double>(last - t0) / 1e6;
    r.perSecond = r.ms > 0 ? count / (r.ms / 1e3) : 0;
    r.callsMs = kivbench::Field(conLine, "calls_us") / 1e3;
    r.ok = cr.status == 0 && ar.status == 0 && r.ms > 0;
    if (!r.ok)
        r.error = "an end failed";
    return r;
}

// The four vectors run in parallel, with one entry per successful run. Failed runs are only
// counted, so they do not pull the medians.
struct Series {
    std::vector<double> rate, ms, calls, cpu;
    int failures = 0;
    std::string lastError;
};

Series Measure(const std::string& kind, int count, int runs, const std::vector<std::string>& extra) {
    Series s;
    for (int i = 0; i < runs; ++i) {
        RunResult r = RunOnce(kind, count, extra);
        if (!r.ok) {
            s.failures++;
            s.lastError = r.error;
            fprintf(stderr, "  %s run %d failed: %s\n", kind.c_str(), i + 1, r.error.c_str());
            continue;
        }
        if (g_verbose)
            fprintf(stderr, "  %s run %d: %.0f/s in %.2f ms\n", kind.c_str(), i + 1, r.perSecond, r.ms);
        s.rate.push_back(r.perSecond);
        s.ms.push_back(r.ms);
        s.calls.push_back(r.callsMs);
        s.cpu.push_back(r.cpuSeconds);
    }
    return s;
}

int Drive(bool smoke, int count, int runs, int rounds, const EngineSettings& s, const std::string& outDir,
          const std::vector<std::string>& extra) {
    printf("setup_bench: %d concurrent connects on 127.0.0.1, %d runs, nproc=%ld, load average %.2f\n", count, runs,
           sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
    printf(
        "  stream engines: SetServerBlockSize(%d), SetSameSrcMaxCount(%d), SetConnectTimeOut(%d s), "
        "SetSocketWindowSize(%d bytes, both buffers)\n",
        s.blockSize, s.sameSourceMax, s.connectTimeOutS, s.socketWindow);
    // Cold: fresh processes, every stream object made new. Warm: the same
    // processes connected and closed a round first (smoke runs skip it).
    const int warmRounds = rounds > 1 ? rounds : 2;
    // Cold runs must not inherit --rounds, so the option and its value are dropped: from "-v
    // --rounds 3 --block 8" the cold list keeps "-v --block 8", and the warm list keeps
    // everything.
    std::vector<std::string> coldExtra, warmExtra = extra;
    for (size_t i = 0; i < extra.size(); ++i) {
        if (extra[i] == "--rounds") {
            ++i;
            continue;
        }
        coldExtra.push_back(extra[i]);
    }
    // A warm run needs at least one round before the measured one, so --rounds 2 is added. If the
    // list already holds --rounds 1, the added one still wins, since main keeps the last value it
    // reads.
    if (rounds <= 1) {
        warmExtra.push_back("--rounds");
        warmExtra.push_back(std::to_string(warmRounds));
    }
    const Series cold = Measure("kiv", count, runs, coldExtra);
    Series warm;
    if (!smoke)
        warm = Measure("kiv", count, runs, warmExtra);
    // TCP gets the cold arguments as well; its ends accept --block and --window but make no use of
    // them.
    const Series tcp = Measure("tcp", count, runs, coldExtra);
    auto row = [](const char* name, const Series& x) {
        printf("  %-12s %-28s %-24s %-22s %-18s%s\n", name, kivbench::Show(kivbench::Summarise(x.rate), "%.0f").c_str(),
               kivbench::Show(kivbench::Summarise(x.ms), "%.1f").c_str(),
               kivbench::Show(kivbench::Summarise(x.calls), "%.1f").c_str(),
               kivbench::Show(kivbench::Summarise(x.cpu), "%.2f").c_str(),
               x.failures ? (" (" + std::to_string(x.failures) + " failed runs)").c_str() : "");
    };
    printf("  %-12s %-28s %-24s %-22s %-18s\n", "peer", "connects/s median [min-max]", "all connected, ms",
           "connect calls, ms", "CPU s (both ends)");
    row("stream cold", cold);
    if (!smoke) {
        printf("  (warm: %d earlier round%s of %d connects and closes, %d ms apart, in the same processes)\n",
               warmRounds - 1, warmRounds > 2 ? "s" : "", count, kPoolSettleMs);
        row("stream warm", warm);
    }
    row("tcp", tcp);
    const double tcpRate = kivbench::Summarise(tcp.rate).median;
    // The empty checks matter when runs is 0: nothing failed then, but nothing was measured
    // either.
    bool allRan = cold.failures == 0 && tcp.failures == 0 && !cold.rate.empty() && !tcp.rate.empty();
    auto goal = [&](const char* name, const Series& x) {
        // With no TCP rate to divide by, the share is 0 and the goal counts as missed. For
        // example, 12000/s against 30000/s gives 0.40, missed; 18000/s gives 0.60, met.
        const double share = tcpRate > 0 ? kivbench::Summarise(x.rate).median / tcpRate : 0;
        printf("  goal (%s): stream connects/s >= %.1f x TCP's: %.2f x -> %s\n", name, kGoalShare, share,
               x.failures == 0 && !x.rate.empty() && share >= kGoalShare ? "met" : "missed");
        return share;
    };
    const double coldShare = goal("cold", cold);
    double warmShare = 0;
    if (!smoke) {
        allRan = allRan && warm.failures == 0 && !warm.rate.empty();
        warmShare = goal("warm", warm);
    }
    if (!outDir.empty()) {
        const std::string path = outDir + "/setup_bench.txt";
        // The values file is an extra: if it cannot be opened, for instance because the directory
        // does not exist, nothing is written and the exit code stays the same.
        if (FILE* f = fopen(path.c_str(), "w")) {
            fprintf(f, "count=%d runs=%d nproc=%ld load=%.2f\n", count, runs, sysconf(_SC_NPROCESSORS_ONLN),
                    kivbench::LoadAverage());
            fprintf(f, "stream_cold_rate=%.0f stream_warm_rate=%.0f tcp_rate=%.0f cold_share=%.3f warm_share=%.3f\n",
                    kivbench::Summarise(cold.rate).median, kivbench::Summarise(warm.rate).median, tcpRate, coldShare,
                    warmShare);
            fclose(f);
        }
    }
    // The goal is reported, not enforced: a run fails only when connects failed.
    return allRan ? 0 : 1;
}

}  // namespace

// The same program is driver and end. Without --role it drives and starts copies of itself with a
// role; extra collects the options those copies need as well.
int main(int argc, char** argv) {
    bool smoke = false;
    int count = 1000, runs = 5, port = 0, rounds = 1;
    std::string role, outDir;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "-v") {
            g_verbose = true;
            extra.push_back("-v");
        } else if (a == "--count" && more) {
            count = atoi(argv[++i]);
        } else if (a == "--runs" && more) {
            runs = atoi(argv[++i]);
        } else if (a == "--rounds" && more) {
            // Clamped to 1, so text that atoi reads as 0 still gives one measured round. The
            // clamped value is what the ends receive.
            rounds = std::max(1, atoi(argv[++i]));
            extra.push_back(a);
            extra.push_back(std::to_string(rounds));
        } else if (a == "--port" && more) {
            port = atoi(argv[++i]);
        } else if (a == "--role" && more) {
            role = argv[++i];
        } else if (a == "--out" && more) {
            outDir = argv[++i];
        } else if ((a == "--block" || a == "--window") && more) {
            // Only passed on here; ParseSettings picks the values out of argv by itself.
            extra.push_back(a);
            extra.push_back(argv[++i]);
        } else {
            // An option that lacks its value also ends up here, since the branches above require a
            // following argument.
            fprintf(stderr,
                    "usage: setup_bench [--smoke] [--count N] [--runs R] [--rounds W] [--block B] [--window BYTES] "
                    "[--out DIR] [-v]\n");
            return 2;
        }
    }
    // Every role links the library, whose exit report would land in the
    // role's stdout.
    kivbench::QuietLibrary(g_verbose);
    const EngineSettings s = ParseSettings(argc, argv);
    if (role == "kiv-accept")
        return KivAccept(count, rounds, s);
    if (role == "kiv-connect")
        return KivConnect(port, count, rounds, s);
    if (role == "tcp-accept")
        return TcpAccept(count);
    if (role == "tcp-connect")
        return TcpConnect(port, count);
    // Without this check a mistyped role would fall through to the driver and start a whole
    // benchmark of its own.
    if (!role.empty()) {
        fprintf(stderr, "unknown role %s\n", role.c_str());
        return 2;
    }
    // Applied after the role dispatch, so it affects the driver alone and overrides --count and
    // --runs. The ends never see --smoke; they are simply given --count 50.
    if (smoke) {
        count = 50;
        runs = 1;
    }
    return Drive(smoke, count, runs, rounds, s, outDir, extra);
}
