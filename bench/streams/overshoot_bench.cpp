// How far the rate controller overshoots a bottleneck on a clean path: the
// share of sent payload that was resent and the goodput of one bulk
// transfer, over loopback and over a veth pair between two network
// namespaces shaped by a token bucket (tbf) at 20 and 100 Mbit/s with a
// shallow, a deep and a deeper queue, each with the default expected loss
// (word 4 of the stream configuration, tenths of a percent) and with 1 %.
// The two ends run in processes of their own; the bottleneck's drop counter
// and the sockets' drop counters show whether the resends answer drops.
//
//   overshoot_bench [--smoke] [--runs N] [--out DIR] [--log FILE]
//                   [--rates MBIT,..] [--queues MS,..] [--word4 TENTHS,..]
//                   [--no-loopback] [--no-veth]
//
// The lists choose a part of the table (default: 20,100 Mbit/s; 5,100,250
// ms; 100,10 tenths of a percent).
// --log appends the two ends' engine log lines (the rate controller's
// traces among them) to FILE.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UdpHead.h"
#include "common/BenchProc.h"
#include "link/KivCfg.h"
#include "link/KivInfo.h"
#include "support/EnginePair.h"
#include "support/VethPair.h"
#include "tembrix/ITembrix.h"

namespace {

constexpr int kChunk = 32768;
// Payload of one full data packet: the configured packet size less the
// common header.
constexpr int kPayload = KivCfg::kDefaults[KivCfg::kPacketSize] - kUdpHeadSize;
constexpr int kDefaultLossTenths = KivCfg::kDefaults[KivCfg::kExpectLoss];
constexpr int kOnePercentTenths = 10;
constexpr int kStepLimitMs = 20000;
// A transfer that moves nothing for this long has failed.
constexpr int kStallMs = 30000;
// Only guards against a hang: the receiver reports a stall long before.
constexpr int kTransferLimitMs = 600000;
// Sizes of the transfers: a few seconds each at the rate they meet.
constexpr int64_t kLoopBytes = 512ll << 20;
constexpr int64_t kSmokeLoopBytes = 32ll << 20;
constexpr double kSeconds = 4;
constexpr double kSmokeSeconds = 1;
constexpr int64_t kStartUpNs = 1000000000;

std::string g_logPath;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the two ends, each in a process of its own ----

class Sink : public IKivTcpSink {
public:
    void OnStreamConnect(IKivTcp* t, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        if (code == 0 && t->IsConnected()) {
            m_connected = true;
            m_id = t->GetStreamID();
        }
        m_cv.notify_all();
    }
    void OnStreamRead(IKivTcp*, const unsigned char*, int n) override {
        const int64_t was = m_read.fetch_add(n, std::memory_order_relaxed);
        const int64_t target = m_target.load(std::memory_order_relaxed);
        if (was == 0)
            m_firstNs.store(NowNs(), std::memory_order_relaxed);
        if (was < target && was + n >= target) {
            m_doneNs.store(NowNs(), std::memory_order_relaxed);
            std::lock_guard<std::mutex> g(m_mu);
            m_cv.notify_all();
        }
    }
    void OnStreamNeedMoreData(IKivTcp*, int64_t) override { Room(); }
    void OnStreamChancetoFillBuff(IKivTcp*) override { Room(); }
    void OnStreamBroken(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_broken = true;
        m_cv.notify_all();
    }

    void Room() {
        std::lock_guard<std::mutex> g(m_mu);
        m_room++;
        m_cv.notify_all();
    }
    template <class P>
    bool Wait(P pred, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    // The byte count and the two stamps are read after a wake-up under m_mu
    // or once the transfer is over: relaxed is enough.
    std::atomic<int64_t> m_read{0}, m_target{INT64_MAX}, m_firstNs{0}, m_doneNs{0};
    bool m_connected = false, m_broken = false;
    uint16_t m_id = 0;
    uint64_t m_room = 0;
};

void Say(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// True once the parent closed its end of ctl (or after ms).
bool ParentDone(int ctl, int ms) {
    pollfd p{ctl, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return read(ctl, &c, 1) <= 0;
}

// Datagrams the kernel dropped at the UDP sockets bound to port in this
// namespace (a receive buffer was full); -1 when none is listed.
long SocketDrops(uint16_t port) {
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f)
        return -1;
    long drops = -1;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned addr = 0, p = 0;
        if (sscanf(line, " %*d: %x:%x", &addr, &p) != 2 || p != port)
            continue;
        // The drop count is the last column.
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' '))
            l.pop_back();
        const size_t sp = l.rfind(' ');
        drops = std::max(drops, 0L) + atol(l.c_str() + (sp == std::string::npos ? 0 : sp + 1));
    }
    fclose(f);
    return drops;
}

// The median, or -1 (shown as missing) for a run too short to be sampled.
double MedianOr(const std::vector<double>& v) { return v.empty() ? -1 : kivbench::Summarise(v).median; }

struct EndArgs {
    std::string ns;    // the namespace the end runs in; empty: this one
    std::string addr;  // own address
    std::string peer;  // sender: the receiver's address
    uint16_t port = 0;
    int64_t bytes = 0;
    int lossTenths = kDefaultLossTenths;
};

int Receiver(const EndArgs& a, int out, int ctl) {
    Sink sink;
    sink.m_target.store(a.bytes);
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    if (e->Create(a.addr.c_str(), 0) != 1) {
        Say(out, "error=create\n");
        e->Destroy();
        return 2;
    }
    Say(out, "port=" + std::to_string(kivtest::PortOf(e->GetLocalAddr())) + "\n");
    int rc = 1;
    if (sink.Wait([&] { return sink.m_connected; }, kStepLimitMs)) {
        IKivTcp* t = e->GetClientByStreamID(sink.m_id);
        int64_t seen = -1;
        while (seen != sink.m_read.load() && !sink.m_broken) {
            seen = sink.m_read.load();
            if (sink.Wait([&] { return sink.m_read.load() >= a.bytes || sink.m_broken; }, kStallMs))
                break;
        }
        if (sink.m_read.load() >= a.bytes) {
            rc = 0;
            CKivInfo* info = t ? static_cast<CKivInfo*>(t->GetKivInfo()) : nullptr;
            Say(out, "got=" + std::to_string(sink.m_read.load()) + " first_ns=" +
                         std::to_string(sink.m_firstNs.load()) + " done_ns=" + std::to_string(sink.m_doneNs.load()) +
                         " dup=" + std::to_string(info ? info->m_nDupPackets.Get() + info->m_nOutWndPackets.Get() : 0) +
                         " sock_drops=" + std::to_string(SocketDrops(kivtest::PortOf(e->GetLocalAddr()))) + "\n");
        }
        // The sender reads its counters while the stream still stands.
        while (rc == 0 && !ParentDone(ctl, kStallMs)) {
        }
        if (t)
            t->ReleaseLife();
    }
    if (rc != 0)
        Say(out, "error=transfer got=" + std::to_string(sink.m_read.load()) + "\n");
    e->Destroy();
    return rc;
}

int Sender(const EndArgs& a, int out, int ctl) {
    Sink sink;
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    if (e->Create(a.addr.c_str(), 0) != 1) {
        Say(out, "error=create\n");
        e->Destroy();
        return 2;
    }
    // The connect call's configuration value becomes the stream's
    // expected-loss word.
    IKivTcp* t = e->Connect(a.peer.c_str(), a.port, 0, 0, 0, a.lossTenths, nullptr, nullptr, nullptr, 0);
    if (!t || !sink.Wait([&] { return sink.m_connected; }, kStepLimitMs)) {
        Say(out, "error=connect\n");
        if (t)
            t->Destroy();
        e->Destroy();
        return 2;
    }
    CKivInfo* info = static_cast<CKivInfo*>(t->GetKivInfo());
    const uint64_t sent0 = info->m_nSendBytes.Get(), resent0 = info->m_nResendBytes.Get();
    // The statistics are refreshed once a second: a sample every 100 ms
    // sees each refresh without weighting any of them much.
    std::vector<double> rates, srtts, rtts, losses;
    int32_t rttMin = INT32_MAX;
    // The counters at the end of the first second part the start-up (QUICK
    // growth and the first S-mode corrections) from the steady state.
    uint64_t sent1 = 0, resent1 = 0;
    // Relaxed: the join below orders everything the sampler wrote.
    std::atomic<bool> stop{false};
    const int64_t startNs = NowNs();
    std::thread sampler([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (sent1 == 0 && NowNs() - startNs >= kStartUpNs) {
                sent1 = info->m_nSendBytes.Get();
                resent1 = info->m_nResendBytes.Get();
            }
            const int32_t l = info->m_nLastRtt.Get(), s = info->m_nSmoothRtt.Get();
            if (l > 0 && l < CKivInfo::kResetRtt) {
                rttMin = std::min(rttMin, l);
                rtts.push_back(l);
            }
            if (s > 0 && s < CKivInfo::kResetRtt)
                srtts.push_back(s);
            if (info->m_nSendRate.Get() > 0)
                rates.push_back(static_cast<double>(info->m_nSendRate.Get()) * 8 / 1e6);
            losses.push_back(static_cast<double>(info->m_nLossPercent.Get()));
            usleep(100000);
        }
    });
    std::vector<unsigned char> data(kChunk, 0x5a);
    uint64_t room = 0;
    for (int64_t queued = 0; queued < a.bytes && t->IsConnected();) {
        const int n = static_cast<int>(std::min<int64_t>(kChunk, a.bytes - queued));
        if (t->SendBuff(data.data(), n) == 1) {
            queued += n;
            continue;
        }
        sink.Wait([&] { return sink.m_room != room; }, 20);
        room = sink.m_room;
    }
    while (!ParentDone(ctl, kStallMs)) {
    }
    stop.store(true, std::memory_order_relaxed);
    sampler.join();
    const uint64_t sent = info->m_nSendBytes.Get(), resent = info->m_nResendBytes.Get();
    if (sent1 == 0) {
        sent1 = sent;
        resent1 = resent;
    }
    char line[512];
    snprintf(
        line, sizeof line,
        "sent=%llu resent=%llu sent1=%llu resent1=%llu start_ns=%lld rtt_min=%d rtt=%.1f srtt=%.1f rate=%.2f loss=%.1f "
        "sock_drops=%ld\n",
        static_cast<unsigned long long>(sent - sent0), static_cast<unsigned long long>(resent - resent0),
        static_cast<unsigned long long>(sent1 - sent0), static_cast<unsigned long long>(resent1 - resent0),
        static_cast<long long>(startNs), rttMin == INT32_MAX ? -1 : rttMin, MedianOr(rtts), MedianOr(srtts),
        MedianOr(rates), MedianOr(losses), SocketDrops(kivtest::PortOf(e->GetLocalAddr())));
    Say(out, line);
    t->Close(0);
    t->Destroy();
    e->Destroy();
    return 0;
}

// A forked end: its output pipe and the control pipe whose closing tells
// it the transfer is over.
struct Child {
    pid_t pid = -1;
    int out = -1, ctl = -1;
    std::string buf;

    // Runs this program again as one end (args after its name), inside
    // network namespace ns when one is named. A fresh program, not just a
    // fork: nothing the library made in this process (its static objects,
    // their descriptors) is shared by the two ends.
    bool Start(std::vector<std::string> args, const std::string& ns) {
        int o[2], c[2];
        if (pipe2(o, O_CLOEXEC) != 0)
            return false;
        if (pipe2(c, O_CLOEXEC) != 0) {
            close(o[0]);
            close(o[1]);
            return false;
        }
        args.insert(args.end(), {"--out-fd", std::to_string(o[1]), "--ctl-fd", std::to_string(c[0])});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            // The engines' log lines go to the log file, or nowhere.
            const int log = open(g_logPath.empty() ? "/dev/null" : g_logPath.c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            // Entered before the program starts, so every thread it makes
            // is in the namespace.
            if (!ns.empty() && !kivtest::VethPair::Enter(ns)) {
                Say(o[1], "error=setns\n");
                _exit(2);
            }
            fcntl(o[1], F_SETFD, 0);
            fcntl(c[0], F_SETFD, 0);
            execv("/proc/self/exe", argv.data());
            Say(o[1], "error=exec\n");
            _exit(127);
        }
        close(o[1]);
        close(c[0]);
        out = o[0];
        ctl = c[1];
        return pid > 0;
    }
    // The next line of its output, waiting at most ms; empty when none.
    std::string Line(int ms) {
        const int64_t end = NowNs() + static_cast<int64_t>(ms) * 1000000;
        for (;;) {
            const size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            const int64_t left = (end - NowNs()) / 1000000;
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char tmp[512];
            const ssize_t n = read(out, tmp, sizeof tmp);
            if (n == 0)
                return "";
            if (n > 0)
                buf.append(tmp, static_cast<size_t>(n));
        }
    }
    void Release() {
        if (ctl >= 0)
            close(ctl);
        ctl = -1;
    }
    // Reaps it; a child that does not end in time is killed.
    int Finish(int ms) {
        Release();
        if (pid <= 0)
            return -1;
        int st = 0;
        const int64_t end = NowNs() + static_cast<int64_t>(ms) * 1000000;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (NowNs() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            usleep(10000);
        }
        pid = -1;
        if (out >= 0)
            close(out);
        out = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child() { Finish(0); }
};

// The command line that runs one end (role "recv" or "send").
std::vector<std::string> EndArgv(const char* role, const EndArgs& a) {
    return {"overshoot_bench",
            "--end",
            role,
            "--addr",
            a.addr,
            "--peer",
            a.peer,
            "--port",
            std::to_string(a.port),
            "--bytes",
            std::to_string(a.bytes),
            "--word4",
            std::to_string(a.lossTenths)};
}

// Runs one end, as started by Child::Start.
int EndMain(int argc, char** argv) {
    EndArgs a;
    std::string role;
    int out = -1, ctl = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--end")
            role = v;
        else if (k == "--addr")
            a.addr = v;
        else if (k == "--peer")
            a.peer = v;
        else if (k == "--port")
            a.port = static_cast<uint16_t>(atoi(v.c_str()));
        else if (k == "--bytes")
            a.bytes = atoll(v.c_str());
        else if (k == "--word4")
            a.lossTenths = atoi(v.c_str());
        else if (k == "--out-fd")
            out = atoi(v.c_str());
        else if (k == "--ctl-fd")
            ctl = atoi(v.c_str());
    }
    if (out < 0 || ctl < 0 || a.bytes <= 0)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    return role == "recv" ? Receiver(a, out, ctl) : role == "send" ? Sender(a, out, ctl) : 2;
}

// ---- the bottleneck ----

struct QdiscStats {
    long sentPkts = -1, dropped = -1;
};

QdiscStats ReadQdisc(const kivtest::VethPair& v, kivtest::VethPair::Side s) {
    QdiscStats q;
    const std::string cmd = "tc -n " + v.Ns(s) + " -s qdisc show dev " + v.Dev(s) + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return q;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        long bytes = 0, pkts = 0, drops = 0;
        if (sscanf(line, " Sent %ld bytes %ld pkt (dropped %ld", &bytes, &pkts, &drops) == 3) {
            q.sentPkts = pkts;
            q.dropped = drops;
            break;
        }
    }
    pclose(f);
    return q;
}

struct Bottleneck {
    uint32_t limit = 0, burst = 0;
};

// The bottleneck's queue, in ms at its rate. The path has no delay of its
// own (the kernel crosses the veth pair in tens of microseconds; the stream
// measures 1-2 ms, its resolution and its acknowledgement timing), so a
// bandwidth-delay product is a packet or two: 5 ms is a shallow buffer of
// 2-5 such products that still holds a pacing burst (10 packets at 20
// Mbit/s, 48 at 100 Mbit/s). 100 ms is a deep buffer as routers size them;
// it ends right at the delay threshold T1 = smoothed RTT + 100 ms at which
// the controller brakes on delay. 250 ms lies beyond T1, so the delay rule
// can act before the queue overflows.
constexpr double kQueueMs[] = {5, 100, 250};
// The bucket's burst: 2 ms at the rate, at least four full datagrams.
constexpr double kBurstMs = 2;
constexpr double kMinBurstBytes = 4 * 1500;

Bottleneck ShapeFor(double mbit, double queueMs) {
    const double bytesPerMs = mbit * 1e6 / 8 / 1000;
    Bottleneck b;
    b.burst = static_cast<uint32_t>(std::max(kBurstMs * bytesPerMs, kMinBurstBytes));
    b.limit = static_cast<uint32_t>(queueMs * bytesPerMs);
    return b;
}

struct Point {
    std::string path;  // "loopback" or "veth+tbf"
    double mbit = 0;   // bottleneck rate; 0 none
    uint32_t limit = 0, burst = 0;
    int lossTenths = kDefaultLossTenths;
    int64_t bytes = 0;
};

struct RunResult {
    bool ok = false;
    std::string why;
    double goodputMbit = 0, sentMbit = 0, resentPct = 0, secs = 0;
    double resentStartPct = 0, resentSteadyPct = -1;  // in the first second, and after it
    double drops = -1, sockDrops = -1, resentPkts = 0, dups = 0, srtt = 0, rtt = 0, ctlRateMbit = 0, peerLoss = 0;
};

RunResult RunOnce(const Point& p, const kivtest::VethPair* veth) {
    RunResult r;
    EndArgs rx, tx;
    rx.bytes = tx.bytes = p.bytes;
    tx.lossTenths = p.lossTenths;
    if (veth) {
        tx.ns = veth->Ns(kivtest::VethPair::kA);
        tx.addr = veth->Addr(kivtest::VethPair::kA);
        rx.ns = veth->Ns(kivtest::VethPair::kB);
        rx.addr = tx.peer = veth->Addr(kivtest::VethPair::kB);
    } else {
        rx.addr = tx.addr = tx.peer = "127.0.0.1";
    }
    QdiscStats q0;
    if (veth)
        q0 = ReadQdisc(*veth, kivtest::VethPair::kA);

    Child recv, send;
    if (!recv.Start(EndArgv("recv", rx), rx.ns)) {
        r.why = "fork failed";
        return r;
    }
    const std::string portLine = recv.Line(kStepLimitMs);
    tx.port = static_cast<uint16_t>(kivbench::Field(portLine, "port", 0));
    if (tx.port == 0) {
        r.why = "receiver: " + (portLine.empty() ? std::string("no port") : portLine);
        return r;
    }
    if (!send.Start(EndArgv("send", tx), tx.ns)) {
        r.why = "fork failed";
        return r;
    }
    // The receiver answers once the last byte arrived, or after a stall.
    const std::string got = recv.Line(kTransferLimitMs);
    send.Release();
    const std::string sent = send.Line(kStepLimitMs);
    const int sendRc = send.Finish(kStepLimitMs);
    const int recvRc = recv.Finish(kStepLimitMs);
    if (kivbench::Field(got, "got", 0) < static_cast<double>(p.bytes) || sendRc != 0 || recvRc != 0 ||
        sent.find("sent=") == std::string::npos) {
        r.why = "receiver: '" + got + "' sender: '" + sent + "'";
        return r;
    }
    const double ns = kivbench::Field(got, "done_ns") - kivbench::Field(sent, "start_ns");
    const double bytesSent = kivbench::Field(sent, "sent"), resent = kivbench::Field(sent, "resent");
    r.secs = ns / 1e9;
    r.goodputMbit = r.secs > 0 ? static_cast<double>(p.bytes) * 8 / r.secs / 1e6 : 0;
    r.sentMbit = r.secs > 0 ? bytesSent * 8 / r.secs / 1e6 : 0;
    r.resentPct = bytesSent > 0 ? 100.0 * resent / bytesSent : 0;
    r.resentPkts = resent / kPayload;
    r.dups = kivbench::Field(got, "dup", 0);
    r.srtt = kivbench::Field(sent, "srtt");
    r.rtt = kivbench::Field(sent, "rtt");
    r.ctlRateMbit = kivbench::Field(sent, "rate");
    r.peerLoss = kivbench::Field(sent, "loss");
    const double sent1 = kivbench::Field(sent, "sent1"), resent1 = kivbench::Field(sent, "resent1");
    r.resentStartPct = sent1 > 0 ? 100.0 * resent1 / sent1 : 0;
    if (bytesSent > sent1)
        r.resentSteadyPct = 100.0 * (resent - resent1) / (bytesSent - sent1);
    // Either end's socket may drop: the receiver's data, the sender's acks.
    const double sdR = kivbench::Field(got, "sock_drops"), sdS = kivbench::Field(sent, "sock_drops");
    if (sdR >= 0 && sdS >= 0)
        r.sockDrops = sdR + sdS;
    if (veth) {
        const QdiscStats q1 = ReadQdisc(*veth, kivtest::VethPair::kA);
        if (q0.dropped >= 0 && q1.dropped >= 0)
            r.drops = static_cast<double>(q1.dropped - q0.dropped);
    }
    r.ok = true;
    return r;
}

struct Row {
    Point p;
    std::vector<RunResult> runs;
    std::string failed;
};

std::string Fmt(const char* f, double v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

std::string QueueText(const Point& p) {
    if (p.mbit <= 0)
        return "-";
    const double ms = p.limit * 8.0 / (p.mbit * 1e6) * 1000.0;
    return std::to_string(p.limit / 1000) + " kB = " + Fmt(ms < 10 ? "%.1f" : "%.0f", ms) + " ms";
}

std::string Table(const std::vector<Row>& rows, int runs) {
    struct Col {
        const char* head;
        const char* fmt;
        std::function<double(const RunResult&)> get;
    };
    const std::vector<Col> cols = {
        {"goodput Mbit/s", "%.1f", [](const RunResult& x) { return x.goodputMbit; }},
        {"sent Mbit/s", "%.1f", [](const RunResult& x) { return x.sentMbit; }},
        {"ctl rate Mbit/s", "%.1f", [](const RunResult& x) { return x.ctlRateMbit; }},
        {"resent % of sent", "%.2f", [](const RunResult& x) { return x.resentPct; }},
        {"... in 1st s", "%.2f", [](const RunResult& x) { return x.resentStartPct; }},
        {"... after it", "%.2f", [](const RunResult& x) { return x.resentSteadyPct; }},
        {"resent pkts", "%.0f", [](const RunResult& x) { return x.resentPkts; }},
        {"queue drops", "%.0f", [](const RunResult& x) { return x.drops; }},
        {"socket drops", "%.0f", [](const RunResult& x) { return x.sockDrops; }},
        {"spurious at recv", "%.0f", [](const RunResult& x) { return x.dups; }},
        {"peer loss %", "%.0f", [](const RunResult& x) { return x.peerLoss; }},
        {"rtt ms", "%.0f", [](const RunResult& x) { return x.rtt; }},
        {"srtt ms", "%.0f", [](const RunResult& x) { return x.srtt; }},
    };
    // Cells first, then each column as wide as its widest cell.
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> head = {"path", "rate", "queue (tbf limit)", "word 4"};
    for (const Col& c : cols)
        head.push_back(c.head);
    cells.push_back(head);
    for (const Row& r : rows) {
        std::vector<std::string> line = {
            r.p.path, r.p.mbit > 0 ? Fmt("%.0fM", r.p.mbit) : "-", QueueText(r.p),
            std::to_string(r.p.lossTenths) + Fmt(" (%.0f%%)", std::max(1, r.p.lossTenths / KivCfg::kLossTenths))};
        if (!r.failed.empty()) {
            line.push_back("failed: " + r.failed);
        } else {
            for (const Col& c : cols) {
                std::vector<double> v;
                for (const RunResult& x : r.runs)
                    if (c.get(x) >= 0)
                        v.push_back(c.get(x));
                line.push_back(kivbench::Show(kivbench::Summarise(v), c.fmt));
            }
        }
        cells.push_back(line);
    }
    // A failed row's message does not widen the column it starts in.
    std::vector<size_t> width(head.size(), 0);
    for (const auto& line : cells)
        for (size_t i = 0; i < line.size(); ++i)
            if (line.size() == head.size() || i + 1 < line.size())
                width[i] = std::max(width[i], line[i].size());
    char top[160];
    snprintf(top, sizeof top, "cores: %ld, load average: %.2f, runs per point: %d, each figure median [min-max]\n",
             sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage(), runs);
    std::string t = top;
    for (const auto& line : cells) {
        std::string l;
        for (size_t i = 0; i < line.size(); ++i) {
            l += line[i];
            if (i + 1 < line.size())
                l += std::string(std::max(width[i], line[i].size()) - line[i].size() + 2, ' ');
        }
        t += l + "\n";
    }
    return t;
}

}  // namespace

// "20,100" as numbers.
std::vector<double> NumberList(const char* s) {
    std::vector<double> v;
    for (const char* p = s; *p;) {
        char* end = nullptr;
        const double x = strtod(p, &end);
        if (end == p)
            break;
        v.push_back(x);
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--end") == 0)
        return EndMain(argc, argv);
    bool smoke = false, loopback = true, shaped = true;
    int runs = 5;
    std::string outDir;
    std::vector<double> rates = {20, 100}, queues(std::begin(kQueueMs), std::end(kQueueMs)),
                        losses = {kDefaultLossTenths, kOnePercentTenths};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            smoke = true;
        else if (a == "--rates" && i + 1 < argc)
            rates = NumberList(argv[++i]);
        else if (a == "--queues" && i + 1 < argc)
            queues = NumberList(argv[++i]);
        else if (a == "--word4" && i + 1 < argc)
            losses = NumberList(argv[++i]);
        else if (a == "--no-loopback")
            loopback = false;
        else if (a == "--no-veth")
            shaped = false;
        else if (a == "--out" && i + 1 < argc)
            outDir = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            g_logPath = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr,
                    "usage: %s [--smoke] [--runs N] [--out DIR] [--log FILE] [--rates MBIT,..] [--queues MS,..] "
                    "[--word4 TENTHS,..] [--no-loopback] [--no-veth]\n",
                    argv[0]);
            return 2;
        }
    }
    if (smoke) {
        runs = 1;
        rates = {20};
        queues = {kQueueMs[0]};
        losses = {kDefaultLossTenths};
    }
    signal(SIGPIPE, SIG_IGN);

    std::vector<Row> rows;
    auto measure = [&](Row& row, const kivtest::VethPair* veth) {
        for (int i = 0; i < runs; ++i) {
            RunResult x = RunOnce(row.p, veth);
            if (!x.ok) {
                row.failed = x.why;
                fprintf(stderr, "%s %.0fM limit %u word4 %d: run %d failed: %s\n", row.p.path.c_str(), row.p.mbit,
                        row.p.limit, row.p.lossTenths, i + 1, x.why.c_str());
                return;
            }
            fprintf(stderr, "%s %.0fM limit %u word4 %d: %.1f Mbit/s resent %.2f%% drops %.0f in %.1f s\n",
                    row.p.path.c_str(), row.p.mbit, row.p.limit, row.p.lossTenths, x.goodputMbit, x.resentPct, x.drops,
                    x.secs);
            row.runs.push_back(x);
        }
    };

    for (double loss : losses) {
        if (!loopback)
            break;
        Row row;
        row.p.path = "loopback";
        row.p.lossTenths = static_cast<int>(loss);
        row.p.bytes = smoke ? kSmokeLoopBytes : kLoopBytes;
        measure(row, nullptr);
        rows.push_back(row);
    }

    std::string skipped;
    kivtest::VethPair veth("ovs", "10.241.17");
    if (shaped && !veth.Make(&skipped)) {
        skipped = "namespace rows skipped: " + skipped;
    } else if (shaped) {
        for (double mbit : rates) {
            for (double queueMs : queues) {
                const Bottleneck b = ShapeFor(mbit, queueMs);
                if (!veth.Tbf(kivtest::VethPair::kA, static_cast<uint64_t>(mbit * 1e6), b.burst, b.limit)) {
                    skipped = "namespace rows skipped: tc cannot add a tbf qdisc here";
                    break;
                }
                for (double loss : losses) {
                    Row row;
                    row.p.path = "veth+tbf";
                    row.p.mbit = mbit;
                    row.p.limit = b.limit;
                    row.p.burst = b.burst;
                    row.p.lossTenths = static_cast<int>(loss);
                    row.p.bytes = static_cast<int64_t>(mbit * 1e6 / 8 * (smoke ? kSmokeSeconds : kSeconds));
                    measure(row, &veth);
                    rows.push_back(row);
                }
            }
            if (!skipped.empty())
                break;
        }
    }

    std::string table = Table(rows, runs);
    if (!skipped.empty())
        table += skipped + "\n";
    table +=
        "goodput: bytes the receiving application got / time from the first send to the last byte. sent: all the "
        "payload the sender sent, resends included, over the same time. resent %: the "
        "sender's resent payload / all it sent, over the run, in its first second (QUICK growth and the first "
        "S-mode corrections) and after it.\n"
        "resent pkts: resent payload / " +
        std::to_string(kPayload) +
        " bytes. queue drops: datagrams the bottleneck's tbf dropped (burst: 2 ms at the rate). socket drops: "
        "datagrams the kernel dropped at either end's UDP socket. spurious at recv: data packets the receiver already "
        "had or that fell outside its window.\n"
        "ctl rate: the rate controller's send rate (the pacer adds to it while the peer reports loss), peer loss: the "
        "loss the receiver reports, rtt and srtt: the latest "
        "and the smoothed round trip, each the median of the once-a-second statistics during the run.\n";
    fputs(table.c_str(), stdout);
    if (!outDir.empty()) {
        mkdir(outDir.c_str(), 0755);
        const std::string path = outDir + "/overshoot_bench.txt";
        if (FILE* f = fopen(path.c_str(), "w")) {
            fputs(table.c_str(), f);
            fclose(f);
        } else {
            fprintf(stderr, "cannot write %s\n", path.c_str());
        }
    }
    // The library's exit report belongs with the engines' logs, not under the table.
    fflush(stdout);
    const int quiet =
        open(g_logPath.empty() ? "/dev/null" : g_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (quiet >= 0)
        dup2(quiet, 1);
    bool ok = true;
    for (const Row& r : rows)
        ok = ok && r.failed.empty() && !r.runs.empty();
    return ok ? 0 : 1;
}
