// The library's main job, end to end: two engines on loopback, one stream
// between them over real UDP, then
//   1. connect (the accepting side hears OnStreamPreConnect, both sides
//      OnStreamConnect with 0);
//   2. round trip: messages echoed by the peer;
//   3. bytes both ways at once on channel 1, with back-pressure, and a
//      progress line; every byte checked at the receiver;
//   4. messages both ways on channel 0, checked for order and content, and
//      unreliable datagrams;
//   5. orderly close: Close(0) on one side, OnStreamBroken on the other,
//      both streams released, both engines destroyed.
// Goodput, round trip and loss are printed at the end.
//
// Usage: demo [-v] [--mib N]   (-v shows the library's log lines; N MiB of
// bytes each way, 256 by default). Exit status 0 only when every check held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tembrix/ITembrix.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Every step waits on callbacks; this only guards against a hang.
constexpr int kStepLimitMs = 30000;
// A transfer fails when nothing moved for this long.
constexpr double kStallSeconds = 30.0;
constexpr int kChunk = 32768;
constexpr int kMessages = 10000;
constexpr int kMaxMessage = 1500;
constexpr int kPings = 20;
constexpr int kDatagrams = 16;

// ---- failure bookkeeping ---------------------------------------------------

int g_failures = 0;

bool Check(bool ok, const char* what) {
    if (!ok) {
        ++g_failures;
        printf("  FAILED: %s\n", what);
    }
    return ok;
}

// ---- the library's log -----------------------------------------------------
// Kept instead of printed (the demo's own output stays short); shown with -v,
// or at the end when a check failed.

bool g_verbose = false;
std::mutex g_logMu;
std::vector<std::string> g_logLines;

void OnLog(const char* line) {
    std::lock_guard<std::mutex> g(g_logMu);
    if (g_logLines.size() < 100000)
        g_logLines.emplace_back(line);
    if (g_verbose)
        printf("    | %s", line);
}

// ---- what travels ------------------------------------------------------------

// Byte at stream offset o: a misplaced, lost or repeated piece shows.
inline unsigned char PatternByte(uint64_t o, uint64_t seed) {
    uint64_t z = (o >> 3) * 0x9e3779b97f4a7c15ull + seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    return static_cast<unsigned char>(z >> ((o & 7) * 8));
}

// Message kinds (first byte).
constexpr unsigned char kPing = 'P';
constexpr unsigned char kPong = 'Q';
constexpr unsigned char kData = 'D';

void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
uint32_t Get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A data message: kind, u32 index, then bytes of the index.
std::vector<unsigned char> DataMessage(uint32_t index) {
    std::vector<unsigned char> m(5 + (index * 7919u) % kMaxMessage);
    m[0] = kData;
    Put32(&m[1], index);
    for (size_t i = 5; i < m.size(); ++i)
        m[i] = static_cast<unsigned char>(index + i);
    return m;
}
bool DataMessageIntact(const unsigned char* d, int n, uint32_t index) {
    const std::vector<unsigned char> want = DataMessage(index);
    return n == static_cast<int>(want.size()) && memcmp(d, want.data(), want.size()) == 0;
}

// ---- one side of the link --------------------------------------------------
// The engine's sink: counts and checks what arrives on its stream, answers
// pings, and wakes the sending thread on the stream's room signals.

class Side : public IKivTcpSink {
public:
    Side(const char* name, uint64_t peerSeed) : m_name(name), m_peerSeed(peerSeed) {}

    void OnStreamPreConnect(sockaddr*, IKivTcp*, KivConnectInfo*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_preConnect = true;
    }
    void OnStreamConnect(IKivTcp* t, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_connectCode = code;
        m_connectAfterPre = m_preConnect;
        if (!m_tcp)
            m_tcp = t;
        m_cv.notify_all();
    }
    void OnStreamRead(IKivTcp*, const unsigned char* d, int n) override {
        // Only this stream's event thread runs here: no lock for the check.
        const uint64_t at = m_read.load(std::memory_order_relaxed);
        for (int i = 0; i < n && m_damaged.load(std::memory_order_relaxed) == 0; ++i)
            if (d[i] != PatternByte(at + static_cast<uint64_t>(i), m_peerSeed))
                m_damaged.store(at + static_cast<uint64_t>(i) + 1, std::memory_order_relaxed);
        m_read.store(at + static_cast<uint64_t>(n), std::memory_order_relaxed);
        Notify();
    }
    void OnStreamMsgRead(IKivTcp* t, const unsigned char* d, int n) override {
        if (n >= 5 && d[0] == kPing) {
            std::vector<unsigned char> pong(d, d + n);
            pong[0] = kPong;
            t->SendMsg(pong.data(), n);
            return;
        }
        std::lock_guard<std::mutex> g(m_mu);
        if (n >= 5 && d[0] == kPong) {
            m_pongs++;
        } else if (n >= 5 && d[0] == kData) {
            if (Get32(d + 1) != m_msgs || !DataMessageIntact(d, n, m_msgs))
                m_msgBad++;
            m_msgs++;
        } else {
            m_msgBad++;
        }
        m_cv.notify_all();
    }
    void OnUnSafeStreamRead(IKivTcp*, const unsigned char* d, int n) override {
        std::lock_guard<std::mutex> g(m_mu);
        if (n == 9 && memcmp(d, "datagram", 8) == 0 && d[8] < kDatagrams)
            m_datagramSeen[d[8]] = true;
        m_cv.notify_all();
    }
    void OnStreamBroken(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_broken++;
        m_cv.notify_all();
    }
    void OnStreamFinalRelease(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_released++;
        m_cv.notify_all();
    }
    void OnStreamNeedMoreData(IKivTcp*, int64_t) override { Notify(); }
    void OnStreamChancetoFillBuff(IKivTcp*) override { Notify(); }

    template <class P>
    bool Wait(P pred, int ms = kStepLimitMs) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    // Waits for the next callback of any kind, at most ms.
    void Nap(int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        const uint64_t seen = m_wakes;
        m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_wakes != seen; });
    }

    const char* m_name;
    uint64_t m_peerSeed;
    std::mutex m_mu;
    std::condition_variable m_cv;
    IKivTcp* m_tcp = nullptr;
    bool m_preConnect = false, m_connectAfterPre = false;
    int m_connectCode = -1;
    std::atomic<uint64_t> m_read{0}, m_damaged{0};
    uint32_t m_msgs = 0, m_msgBad = 0, m_pongs = 0;
    bool m_datagramSeen[kDatagrams] = {};
    int m_broken = 0, m_released = 0;
    uint64_t m_wakes = 0;

private:
    void Notify() {
        std::lock_guard<std::mutex> g(m_mu);
        m_wakes++;
        m_cv.notify_all();
    }
};

// Sends total bytes of the pattern on channel 1, retrying a refused chunk
// when the stream signals room. False when the stream went away or stalled.
bool SendBytes(IKivTcp* t, Side& side, uint64_t total, uint64_t seed, std::atomic<uint64_t>* queued) {
    std::vector<unsigned char> chunk(kChunk);
    uint64_t sent = 0;
    Clock::time_point lastOk = Clock::now();
    while (sent < total) {
        const int n = static_cast<int>(total - sent < kChunk ? total - sent : kChunk);
        for (int i = 0; i < n; ++i)
            chunk[static_cast<size_t>(i)] = PatternByte(sent + static_cast<uint64_t>(i), seed);
        while (t->SendBuff(chunk.data(), n) != 1) {
            if (!t->IsConnected() || SecondsSince(lastOk) > kStallSeconds)
                return false;
            side.Nap(20);
        }
        lastOk = Clock::now();
        sent += static_cast<uint64_t>(n);
        queued->store(sent, std::memory_order_relaxed);
    }
    return true;
}

uint16_t PortOf(const sockaddr* a) { return a ? ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) : 0; }

std::string Mib(uint64_t n) {
    char b[32];
    snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(n) / (1 << 20));
    return b;
}

int Run(uint64_t mib) {
    const uint64_t total = mib << 20;
    constexpr uint64_t kSeedA = 0xA, kSeedB = 0xB;
    Side a("A", kSeedB), b("B", kSeedA);

    printf("[1] two engines on 127.0.0.1, one stream from A to B\n");
    ITembrix* ea = CreateTembrix();
    ITembrix* eb = CreateTembrix();
    ea->SetSink(&a);
    eb->SetSink(&b);
    if (!Check(ea->Create("127.0.0.1", 0) == 1 && eb->Create("127.0.0.1", 0) == 1, "both engines bound")) {
        ea->Destroy();
        eb->Destroy();
        return 1;
    }
    const uint16_t portB = PortOf(eb->GetLocalAddr());
    printf("  A on port %u, B on port %u\n", PortOf(ea->GetLocalAddr()), portB);
    Clock::time_point t0 = Clock::now();
    // Asynchronous connect; the application holds one life on the stream.
    IKivTcp* ta = ea->Connect("127.0.0.1", portB, 0, 0, 0, 100, nullptr, nullptr, nullptr, 0);
    IKivTcp* tb = nullptr;
    bool up = Check(ta != nullptr, "Connect gave a stream") &&
              Check(a.Wait([&] { return a.m_connectCode != -1; }), "A heard OnStreamConnect") &&
              Check(b.Wait([&] { return b.m_connectCode != -1; }), "B heard OnStreamConnect");
    if (up) {
        Check(a.m_connectCode == 0 && b.m_connectCode == 0, "both connects report 0");
        Check(b.m_connectAfterPre, "B heard OnStreamPreConnect before OnStreamConnect");
        tb = eb->GetClientByStreamID(b.m_tcp->GetStreamID());  // one life for the demo
        up = Check(tb != nullptr, "B's stream is found by its id");
        printf("  connected in %.1f ms: stream %u on A <-> stream %u on B\n", SecondsSince(t0) * 1000,
               ta->GetStreamID(), tb ? tb->GetStreamID() : 0);
    }

    double rttMs = 0;
    double goodput = 0;
    if (up) {
        printf("[2] round trip: %d messages echoed by B\n", kPings);
        double best = 1e9, sum = 0;
        int got = 0;
        for (int i = 0; i < kPings; ++i) {
            unsigned char ping[5] = {kPing};
            Put32(ping + 1, static_cast<uint32_t>(i));
            const uint32_t before = a.m_pongs;
            Clock::time_point s = Clock::now();
            ta->SendMsg(ping, sizeof ping);
            if (!a.Wait([&] { return a.m_pongs > before; }))
                break;
            const double ms = SecondsSince(s) * 1000;
            best = ms < best ? ms : best;
            sum += ms;
            got++;
        }
        if (Check(got == kPings, "every ping was answered")) {
            rttMs = sum / got;
            printf("  round trip %.3f ms on average, %.3f ms at best\n", rttMs, best);
        }

        printf("[3] %s of bytes each way at once (channel 1)\n", Mib(total).c_str());
        std::atomic<uint64_t> qa{0}, qb{0};
        bool okA = false, okB = false;
        Clock::time_point s = Clock::now();
        std::thread sendA([&] { okA = SendBytes(ta, a, total, kSeedA, &qa); });
        std::thread sendB([&] { okB = SendBytes(tb, b, total, kSeedB, &qb); });
        // Progress from the receivers' counts, four times a second on a
        // terminal (one line, rewritten), once a second otherwise; done or
        // stalled ends it.
        const bool tty = isatty(fileno(stdout)) != 0;
        uint64_t last = 0;
        Clock::time_point moved = Clock::now(), shown = Clock::now();
        for (;;) {
            const uint64_t ra = b.m_read.load(), rb = a.m_read.load();
            if (ra >= total && rb >= total)
                break;
            if (ra + rb != last) {
                last = ra + rb;
                moved = Clock::now();
            } else if (SecondsSince(moved) > kStallSeconds) {
                break;
            }
            if (tty || SecondsSince(shown) >= 1.0) {
                shown = Clock::now();
                printf("%s  A->B %s  B->A %s  %.0f MB/s%s", tty ? "\r" : "", Mib(ra).c_str(), Mib(rb).c_str(),
                       static_cast<double>(ra + rb) / 1e6 / SecondsSince(s), tty ? "   " : "\n");
                fflush(stdout);
            }
            a.Wait([&] { return a.m_read.load() >= total && b.m_read.load() >= total; }, 250);
        }
        const double secs = SecondsSince(s);
        sendA.join();
        sendB.join();
        printf("%s  A->B %s  B->A %s in %.2f s                  \n", tty ? "\r" : "", Mib(b.m_read.load()).c_str(),
               Mib(a.m_read.load()).c_str(), secs);
        Check(okA && okB, "both senders queued everything");
        Check(b.m_read.load() == total && a.m_read.load() == total, "every byte arrived");
        Check(a.m_damaged.load() == 0 && b.m_damaged.load() == 0, "every byte arrived in order and intact");
        goodput = static_cast<double>(a.m_read.load() + b.m_read.load()) / secs;

        printf("[4] %d messages each way (channel 0), %d unreliable datagrams each way\n", kMessages, kDatagrams);
        std::thread msgA([&] {
            for (uint32_t i = 0; i < kMessages; ++i) {
                std::vector<unsigned char> m = DataMessage(i);
                ta->SendMsg(m.data(), static_cast<int>(m.size()));
            }
        });
        for (uint32_t i = 0; i < kMessages; ++i) {
            std::vector<unsigned char> m = DataMessage(i);
            tb->SendMsg(m.data(), static_cast<int>(m.size()));
        }
        msgA.join();
        Check(a.Wait([&] { return a.m_msgs >= kMessages; }) && b.Wait([&] { return b.m_msgs >= kMessages; }),
              "every message arrived");
        Check(a.m_msgBad == 0 && b.m_msgBad == 0, "messages arrived in order and intact");
        // Unreliable: each is sent again until it was seen, a few times at most.
        auto datagrams = [&](IKivTcp* from, Side& to) {
            int seen = 0;
            for (unsigned char i = 0; i < kDatagrams; ++i) {
                unsigned char d[9] = {'d', 'a', 't', 'a', 'g', 'r', 'a', 'm', i};
                for (int k = 0; k < 5; ++k) {
                    from->__DSendKivBuff2(nullptr, d, sizeof d);
                    if (to.Wait([&] { return to.m_datagramSeen[i]; }, 1000)) {
                        seen++;
                        break;
                    }
                }
            }
            return seen;
        };
        const int da = datagrams(ta, b), db = datagrams(tb, a);
        printf("  messages: %u and %u in order; datagrams: %d and %d arrived\n", b.m_msgs, a.m_msgs, da, db);
        Check(da == kDatagrams && db == kDatagrams, "every unreliable datagram arrived");
    }

    float loss = 0;
    int peerLoss = 0;
    if (ta) {
        loss = ta->GetKivInfo()->GetLostRate();
        peerLoss = ta->GetLinkLost();
    }
    printf("[5] orderly close: A closes, B hears OnStreamBroken\n");
    if (up) {
        ta->Close(0);
        Check(b.Wait([&] { return b.m_broken > 0; }), "B heard OnStreamBroken");
    }
    if (ta)
        ta->Destroy();
    if (tb)
        tb->ReleaseLife();
    if (up)
        Check(a.Wait([&] { return a.m_released > 0; }) && b.Wait([&] { return b.m_released > 0; }),
              "both streams reached their final release");
    ea->Destroy();
    eb->Destroy();

    printf(
        "\ngoodput %.1f MB/s (both directions together), round trip %.3f ms, resent %.2f %% of A's bytes, "
        "loss reported by B %d %%\n",
        goodput / 1e6, rttMs, loss * 100.0, peerLoss);
    return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 256;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            g_verbose = true;
        } else if (strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
            mib = strtoull(argv[++i], nullptr, 10);
        } else {
            printf("usage: %s [-v] [--mib N]\n", argv[0]);
            return 2;
        }
    }
    if (mib == 0 || mib > (1u << 20)) {
        printf("--mib takes 1 to %u\n", 1u << 20);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    GetKivGlobalCfg()->logCallback = &OnLog;
    Clock::time_point t0 = Clock::now();
    const int rc = Run(mib);
    // The process-exit teardown logs after main returns: nothing is kept then.
    GetKivGlobalCfg()->logCallback = nullptr;
    GetKivGlobalCfg()->logOff = 1;
    if (rc != 0 && !g_verbose) {
        std::lock_guard<std::mutex> g(g_logMu);
        printf("\nthe library's last log lines:\n");
        const size_t from = g_logLines.size() > 200 ? g_logLines.size() - 200 : 0;
        for (size_t i = from; i < g_logLines.size(); ++i)
            printf("    | %s", g_logLines[i].c_str());
    }
    if (rc != 0) {
        printf("demo FAILED: %d check(s) did not hold (%.1f s)\n", g_failures, SecondsSince(t0));
        return 1;
    }
    printf("demo OK (%.1f s)\n", SecondsSince(t0));
    return 0;
}
