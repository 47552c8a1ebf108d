// Resident memory per idle connected stream: N streams between two engines,
// each engine in a process of its own. Each side's resident set is read
// after its engine is up and warm, and again once all N streams connected
// and sat idle for a moment; the difference over N is that side's cost of
// one idle stream. Beside it: live packet buffers (count and storage bytes),
// stream objects in use, the heap in use, and the sizes of the stream and
// protocol objects.
//
// Usage: scale_bench [--smoke] [--out DIR] [--streams N] [--runs R]
//                    [--settle-ms MS]
// Internally the two ends run as: scale_bench --role accept|connect ...
// [--no-pools]: with the object pools bypassed, what an end still holds
// under a heap profiler is live, not parked.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivBuffPool.h"
#include "base/NodeFreelist.h"
#include "base/RefPool.h"
#include "base/SmartBuff.h"
#include "base/ebr.h"
#include "common/BenchProc.h"
#include "link/Channel.h"
#include "link/KivSocket.h"
#include "stream/KivTcp.h"
#include "streams/PeerEnd.h"
#include "support/EnginePair.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr double kGoalKiB = 16.0;
// Connects outstanding at once: a burst of thousands of handshakes would
// overrun the peer's socket buffer and only measure the retry timer.
constexpr int kConnectWindow = 256;
// A connect step that makes no progress for this long fails the run.
constexpr int kStallMs = 30000;

// ---- one end: an engine and its streams ------------------------------------

struct Snapshot {
    long rssKiB = 0;
    long heapKiB = 0;
    long streams = 0;       // stream objects in use (not pooled)
    long long buffs = 0;    // packet buffers in use (not parked)
    long long parked = 0;   // packet buffers parked in the pool and caches
    long long storage = 0;  // bytes of buffer storage, parked ones included
    long fds = 0;           // open descriptors
};

long OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own
}

// Opened before the streams: thousands of them must not leave the reading
// without a descriptor.
int g_statm = -1;

long RssKiB() {
    char buf[128];
    const ssize_t n = g_statm >= 0 ? pread(g_statm, buf, sizeof buf - 1, 0) : -1;
    long pages = 0, rss = 0;
    if (n <= 0)
        return -1;
    buf[n] = 0;
    if (sscanf(buf, "%ld %ld", &pages, &rss) != 2)
        return -1;
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator hands out, over all its arenas (mallinfo2 counts the
// main arena only): what it holds from the system less what is free in it.
long HeapKiB() {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f)
        return -1;
    malloc_info(0, f);
    fclose(f);
    // The totals over all arenas follow the last </heap>.
    const char* t = text;
    for (const char* p = text; (p = strstr(p, "</heap>")) != nullptr; ++p)
        t = p;
    long long fast = 0, rest = 0, mmapped = 0, current = 0;
    auto num = [&](const char* key, long long* out) {
        const char* p = strstr(t, key);
        if (p && (p = strstr(p, "size=\"")) != nullptr)
            *out = atoll(p + 6);
    };
    num("<total type=\"fast\"", &fast);
    num("<total type=\"rest\"", &rest);
    num("<total type=\"mmap\"", &mmapped);
    num("<system type=\"current\"", &current);
    free(text);
    return static_cast<long>((current - fast - rest + mmapped) / 1024);
}

// Retired streams and nodes are freed a number of epochs later: step them
// through so the figures hold only what is live.
void Quiesce() {
    for (int i = 0; i < 400; ++i) {
        ebar_advance_epoch();
        EpochRingFreelistAdvance();
        if (i % 8 == 7)
            ebr_global_reclaim_nodes();
    }
}

Snapshot Take() {
    Quiesce();
    Snapshot s;
    s.heapKiB = HeapKiB();
    s.rssKiB = RssKiB();
    s.streams = CKivTcp::m_tcpcount.GetT() - static_cast<long>(GetKivTcpPool(0)->GetCount());
    for (int c = 0; c < kKivBuffClasses; ++c)
        s.parked += GetKivBuffPool()->GetParkedCount(c);
    s.buffs = CKivBuff::m_buffcount.GetT() - s.parked;
    s.storage = CSmartBuff::g_kivtotalbuffsize.GetT();
    s.fds = OpenDescriptors();
    return s;
}

class Sink : public IKivTcpSink {
public:
    void OnStreamConnect(IKivTcp*, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        if (code == 0)
            m_ok++;
        else
            m_failed++;
        m_cv.notify_all();
    }
    void OnStreamBroken(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_broken++;
        m_cv.notify_all();
    }
    template <class P>
    bool Wait(P pred, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_ok = 0, m_failed = 0, m_broken = 0;
};

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Blocks until the driver closes our stdin (or writes a line).
void AwaitDriver() {
    char c;
    while (read(0, &c, 1) < 0 && errno == EINTR) {
    }
}

int RunEnd(bool accept, uint16_t port, int n, int settleMs, bool tidy) {
    GetKivGlobalCfg()->logOff = 1;
    g_statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    kivtest::WarmUpEngines();
    Sink sink;
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    if (e->Create("127.0.0.1", 0) != 1) {
        Say("error=create\n");
        return 1;
    }
    const Snapshot before = Take();
    const Clock::time_point t0 = Clock::now();
    std::vector<IKivTcp*> held;
    if (accept) {
        Say("ready port=%u\n", kivtest::PortOf(e->GetLocalAddr()));
        // Each accepted stream stays registered in the engine; the
        // application holds no life on it.
        for (int seen = -1;;) {
            std::unique_lock<std::mutex> g(sink.m_mu);
            if (sink.m_ok >= n)
                break;
            if (sink.m_ok + sink.m_failed == seen) {
                g.unlock();
                Say("error=accept-stall accepted=%d\n", sink.m_ok);
                return 1;
            }
            seen = sink.m_ok + sink.m_failed;
            sink.m_cv.wait_for(g, std::chrono::milliseconds(kStallMs),
                               [&] { return sink.m_ok >= n || sink.m_ok + sink.m_failed != seen; });
        }
    } else {
        held.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (!sink.Wait([&] { return static_cast<int>(held.size()) - sink.m_ok - sink.m_failed < kConnectWindow; },
                           kStallMs)) {
                Say("error=connect-stall connected=%d\n", sink.m_ok);
                return 1;
            }
            IKivTcp* t =
                e->Connect("127.0.0.1", port, 0, 0, 0, kivtest::kConnectCfgValue, nullptr, nullptr, nullptr, 0);
            if (!t) {
                Say("error=connect-null at=%d\n", i);
                return 1;
            }
            held.push_back(t);
        }
        if (!sink.Wait([&] { return sink.m_ok + sink.m_failed >= n; }, kStallMs)) {
            Say("error=connect-stall connected=%d\n", sink.m_ok);
            return 1;
        }
        if (sink.m_failed) {
            Say("error=connect-failed failed=%d\n", sink.m_failed);
            return 1;
        }
    }
    const double connectSecs = SecondsSince(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const Snapshot after = Take();
    int broken;
    {
        std::lock_guard<std::mutex> g(sink.m_mu);
        broken = sink.m_broken;
    }
    Say("result streams=%d connect_s=%.3f broken=%d rss0=%ld rss1=%ld heap0=%ld heap1=%ld objs0=%ld objs1=%ld "
        "buffs0=%lld buffs1=%lld parked0=%lld parked1=%lld storage0=%lld storage1=%lld fds0=%ld fds1=%ld\n",
        n, connectSecs, broken, before.rssKiB, after.rssKiB, before.heapKiB, after.heapKiB, before.streams,
        after.streams, before.buffs, after.buffs, before.parked, after.parked, before.storage, after.storage,
        before.fds, after.fds);
    AwaitDriver();
    if (!tidy)
        _exit(0);  // tens of thousands of closes measure nothing here
    for (IKivTcp* t : held)
        t->Destroy();
    e->Destroy();
    return 0;
}

// ---- the driver --------------------------------------------------------------

struct RunResult {
    bool ok = false;
    std::string error;
    std::string a, b;  // the result lines of the connecting and accepting side
    double secs = 0;
};

RunResult OneRun(int n, int settleMs, bool tidy) {
    RunResult r;
    const Clock::time_point t0 = Clock::now();
    // Generous for the connect and settle phases; a stall inside is caught
    // by the ends themselves.
    const int limitMs = kStallMs * 2 + settleMs + n * 10;
    std::vector<std::string> common = {"--streams", std::to_string(n), "--settle-ms", std::to_string(settleMs)};
    if (tidy)
        common.push_back("--tidy");
    kivbench::PeerEnd b, a;
    std::vector<std::string> argb = common;
    argb.insert(argb.end(), {"--role", "accept"});
    if (!b.Start(argb)) {
        r.error = "could not start the accepting end";
        return r;
    }
    std::string ready;
    b.ReadLine(&ready, limitMs);
    const double port = kivbench::Field(ready, "port");
    if (ready.rfind("ready", 0) != 0 || port <= 0) {
        r.error = "accepting end: " + (ready.empty() ? std::string("no answer") : ready);
        return r;
    }
    std::vector<std::string> arga = common;
    arga.insert(arga.end(), {"--role", "connect", "--port", std::to_string(static_cast<int>(port))});
    if (!a.Start(arga)) {
        r.error = "could not start the connecting end";
        return r;
    }
    a.ReadLine(&r.a, limitMs);
    b.ReadLine(&r.b, limitMs);
    const int sa = a.Finish().status, sb = b.Finish().status;
    r.secs = SecondsSince(t0);
    if (r.a.rfind("result", 0) != 0 || r.b.rfind("result", 0) != 0 || sa != 0 || sb != 0) {
        r.error = "connecting end: '" + r.a + "' (exit " + std::to_string(sa) + "), accepting end: '" + r.b +
                  "' (exit " + std::to_string(sb) + ")";
        return r;
    }
    r.ok = true;
    return r;
}

double PerStream(const std::string& l, const char* k0, const char* k1, int n, double scale = 1) {
    return (kivbench::Field(l, k1) - kivbench::Field(l, k0)) * scale / n;
}

int Drive(bool smoke, int n, int runs, int settleMs, const std::string& outDir) {
    printf("scale_bench: %d idle streams between two engines in two processes over 127.0.0.1, %d run(s)\n", n, runs);
    printf("cores %ld, load average %.2f\n", sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
    printf(
        "admission: one source endpoint for all streams; per-source limit 65535 (default, unchanged), "
        "stream-id space 0xfffe; %d connects outstanding at a time\n",
        kConnectWindow);
    printf("sizeof CKivTcp %zu, CKivSocket %zu, CChannel %zu, CKivBuff %zu bytes\n", sizeof(CKivTcp),
           sizeof(CKivSocket), sizeof(CChannel), sizeof(CKivBuff));
    std::vector<double> rss[2], heap[2], objs[2], buffs[2], storage[2], fds[2], conn[2], secs;
    for (int i = 0; i < runs; ++i) {
        RunResult r = OneRun(n, settleMs, smoke);
        if (!r.ok) {
            printf("run %d FAILED: %s\n", i + 1, r.error.c_str());
            return 1;
        }
        const std::string* lines[2] = {&r.a, &r.b};
        for (int s = 0; s < 2; ++s) {
            const std::string& l = *lines[s];
            if (kivbench::Field(l, "broken") > 0)
                printf("run %d: %s side saw %.0f broken streams\n", i + 1, s ? "accepting" : "connecting",
                       kivbench::Field(l, "broken"));
            rss[s].push_back(PerStream(l, "rss0", "rss1", n));
            heap[s].push_back(PerStream(l, "heap0", "heap1", n));
            objs[s].push_back(kivbench::Field(l, "objs1") - kivbench::Field(l, "objs0"));
            buffs[s].push_back(PerStream(l, "buffs0", "buffs1", n));
            storage[s].push_back(PerStream(l, "storage0", "storage1", n, 1.0 / 1024));
            conn[s].push_back(kivbench::Field(l, "connect_s"));
            fds[s].push_back(PerStream(l, "fds0", "fds1", n));
        }
        secs.push_back(r.secs);
        printf("run %d: %.1f s; connecting side %s; accepting side %s\n", i + 1, r.secs, r.a.c_str() + 7,
               r.b.c_str() + 7);
        fflush(stdout);
    }
    using kivbench::Show;
    using kivbench::Summarise;
    printf("\n%-40s %-26s %-26s\n", "per idle stream (median [min-max])", "connecting side", "accepting side");
    auto row = [&](const char* what, std::vector<double>* v, const char* fmt) {
        printf("%-40s %-26s %-26s\n", what, Show(Summarise(v[0]), fmt).c_str(), Show(Summarise(v[1]), fmt).c_str());
    };
    row("resident memory KiB", rss, "%.2f");
    row("live packet buffers", buffs, "%.2f");
    row("packet buffer storage KiB", storage, "%.2f");
    // What the heap figure is made of: the stream object, its packet
    // buffers (objects and storage) and the rest (table and queue nodes,
    // rings and records made at first use).
    std::vector<double> parts[3][2];
    for (int s = 0; s < 2; ++s)
        for (size_t i = 0; i < heap[s].size(); ++i) {
            const double obj = sizeof(CKivTcp) / 1024.0;
            const double bufs = buffs[s][i] * sizeof(CKivBuff) / 1024.0 + storage[s][i];
            parts[0][s].push_back(obj);
            parts[1][s].push_back(bufs);
            parts[2][s].push_back(heap[s][i] - obj - bufs);
        }
    row("heap in use KiB", heap, "%.2f");
    row("  of it the stream object KiB", parts[0], "%.2f");
    row("  of it packet buffers KiB", parts[1], "%.2f");
    row("  of it the rest KiB", parts[2], "%.2f");
    row("open descriptors", fds, "%.2f");
    row("stream objects in use (total)", objs, "%.0f");
    row("seconds to connect all", conn, "%.2f");
    printf("one run takes %s s\n", Show(Summarise(secs), "%.1f").c_str());
    const double worst = std::max(Summarise(rss[0]).median, Summarise(rss[1]).median);
    const bool met = worst <= kGoalKiB;
    if (smoke)
        printf(
            "smoke: all %d streams connected on both sides; the goal (at most %.0f KiB resident per idle stream) "
            "is judged by the full run at 10000 streams, where fixed costs no longer count\n",
            n, kGoalKiB);
    else
        printf("goal: at most %.0f KiB resident per idle stream at %d streams: %s (%.2f KiB on the worse side)\n",
               kGoalKiB, n, met ? "met" : "missed", worst);
    if (!outDir.empty()) {
        mkdir(outDir.c_str(), 0755);
        const std::string path = outDir + "/scale_bench.values";
        if (FILE* f = fopen(path.c_str(), "w")) {
            fprintf(f, "streams=%d runs=%d cores=%ld load=%.2f\n", n, runs, sysconf(_SC_NPROCESSORS_ONLN),
                    kivbench::LoadAverage());
            fprintf(f, "rss_kib_per_stream_connect=%.3f rss_kib_per_stream_accept=%.3f goal_kib=%.0f met=%d\n",
                    Summarise(rss[0]).median, Summarise(rss[1]).median, kGoalKiB, met ? 1 : 0);
            fclose(f);
        }
    }
    // The smoke run checks that every stream connected; memory is the full run's.
    return smoke || met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false, tidy = false, noPools = false;
    int n = -1, runs = -1, settleMs = -1, port = 0;
    std::string role, outDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--smoke")
            smoke = true;
        else if (a == "--tidy")
            tidy = true;
        else if (a == "--no-pools")
            noPools = true;
        else if (a == "--out")
            outDir = next();
        else if (a == "--streams")
            n = atoi(next());
        else if (a == "--runs")
            runs = atoi(next());
        else if (a == "--settle-ms")
            settleMs = atoi(next());
        else if (a == "--role")
            role = next();
        else if (a == "--port")
            port = atoi(next());
        else {
            printf("usage: %s [--smoke] [--out DIR] [--streams N] [--runs R] [--settle-ms MS]\n", argv[0]);
            return 2;
        }
    }
    if (n < 0)
        n = smoke ? 200 : 10000;
    if (runs < 0)
        runs = smoke ? 1 : 3;
    if (settleMs < 0)
        settleMs = smoke ? 300 : 3000;
    if (n < 1 || n > 60000 || runs < 1 || settleMs < 0 || port < 0 || port > 65535) {
        printf("--streams takes 1 to 60000, --runs at least 1\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The library's own lines (its exit report included) would break up the table.
    GetKivGlobalCfg()->logOff = 1;
    if (role == "accept" || role == "connect") {
        signal(SIGPIPE, SIG_IGN);
        if (noPools)
            KivPoolSetBypass(true);
        return RunEnd(role == "accept", static_cast<uint16_t>(port), n, settleMs, tidy);
    }
    return Drive(smoke, n, runs, settleMs, outDir);
}
