// A tour of what the library's lower layers do today, in three steps:
//   1. the runtime: the log routed to the application, the worker pool;
//   2. real UDP on loopback: two socket sets, the process-wide sender, the
//      packet handler seam, and the WAN-address probe;
//   3. the link protocol: two protocol machines connect, move data both
//      ways and close over a simulated lossy, reordering 100 Mbit/s path,
//      in virtual time; then one way with FEC off and on.
// Streams and the engine sit on top of these and do not exist yet, so the
// demo plays the engine's part itself where one is needed.
//
// Exit status 0 when every step did what it claims, 1 otherwise. Pass -v to
// see the library's own log lines as they arrive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "io/SendEngine.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "io/UdpEngine.h"
#include "io/kiv_poller_pool.h"
#include "io/kiv_thread_pool.h"
#include "support/MachinePair.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- failure bookkeeping ---------------------------------------------------

int g_failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        ++g_failures;
        printf("  FAILED: %s\n", what);
    }
}

// ---- the application's log callback ---------------------------------------
// Every library line goes through DebugStr; with logCallback set the library
// hands the finished line to the application instead of printing it. The
// demo keeps them, so its own output stays short; they are shown with -v, or
// at the end when a step failed.

bool g_verbose = false;
std::mutex g_logMu;
std::vector<std::string> g_logLines;
std::atomic<int> g_demoLines{0};

void OnLog(const char* line) {
    std::lock_guard<std::mutex> g(g_logMu);
    g_logLines.emplace_back(line);
    if (strstr(line, "[demo]"))
        g_demoLines.fetch_add(1, std::memory_order_relaxed);
    if (g_verbose)
        printf("    | %s", line);
}

// The process-exit teardown logs its final counts after main returns, when
// the demo's containers may be gone: this callback keeps no state but a flag,
// and shows only the final check (everything back in its pool, reclamation
// memory released), or every line with -v.
void OnExitLog(const char* line) {
    static std::atomic<bool> s_final{false};
    if (strstr(line, "FINAL CHECK"))
        s_final.store(true);
    const bool show = g_verbose || (s_final.load() && (strstr(line, "FINAL CHECK") || strstr(line, "[EBR Nodes]")));
    if (!show)
        return;
    const char* msg = strstr(line, "] ");  // past the time stamp
    printf("  at exit: %s", msg ? msg + 2 : line);
}

std::string ThreadName() {
    char buf[17] = {};
    prctl(PR_GET_NAME, buf, 0, 0, 0);
    return buf;
}

// ============================================================================
// Step 1: the runtime
// ============================================================================

// A shard owner on the algorithm role: the pool serialises everything posted
// to one (role, key), so each shard's jobs run in posting order on one thread.
struct DemoShard {
    uint64_t key = 0;
    std::atomic<int> ran{0};
    int lastSeq = -1;  // only the shard's thread touches these two
    bool inOrder = true;
    std::mutex mu;
    std::set<std::string> threads;
};

struct DemoJob {
    DemoShard* shard;
    int seq;
};

void RunDemoJob(void* owner, void* job) {
    DemoShard* s = static_cast<DemoShard*>(owner);
    DemoJob* j = static_cast<DemoJob*>(job);
    if (j->seq != s->lastSeq + 1)
        s->inOrder = false;
    s->lastSeq = j->seq;
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->threads.insert(ThreadName());
    }
    s->ran.fetch_add(1, std::memory_order_release);
    delete j;
}

void FreeDemoJob(void* job) { delete static_cast<DemoJob*>(job); }

const kiv_thread_shard_ops kDemoShardOps = {nullptr, nullptr, nullptr, RunDemoJob, FreeDemoJob, nullptr};

void StepRuntime() {
    printf("\n[1] runtime: log routing and the worker pool\n");
    KivGlobalCfg* cfg = GetKivGlobalCfg();
    printf("  library %d.%03d, datagram size %d bytes\n", cfg->verMajor, cfg->verMinor, cfg->datagramSize);

    // The log: one DebugStr line, taken by the callback installed in main.
    int before = g_demoLines.load();
    DebugStr("[demo] hello from DebugStr at tick %llu\n", static_cast<unsigned long long>(GetTimer()->GetTickCount()));
    {
        std::lock_guard<std::mutex> g(g_logMu);
        if (!g_logLines.empty())
            printf("  log callback got: %s", g_logLines.back().c_str());
    }
    Check(g_demoLines.load() == before + 1, "the log line reached the application callback");

    // The worker pool: eight shards on the algorithm role, 500 jobs each.
    // A shard's key picks its thread (key modulo the role's thread count).
    constexpr int kShards = 8, kJobsPerShard = 500;
    const int expectThreads = CKivInit::DefaultPoolThreads(kiv_thread_pool_cpu_count());
    std::unique_ptr<DemoShard[]> shards(new DemoShard[kShards]);
    for (int i = 0; i < kShards; ++i) {
        shards[i].key = static_cast<uint64_t>(i);
        Check(kiv_thread_pool_shard_register(KIV_ROLE_ALGO, shards[i].key, &kDemoShardOps, &shards[i], nullptr) == 0,
              "shard registration on the algorithm role");
    }
    Clock::time_point t0 = Clock::now();
    // Posted round-robin, so the shards' jobs interleave in the queues.
    for (int n = 0; n < kJobsPerShard; ++n)
        for (int i = 0; i < kShards; ++i) {
            DemoJob* j = new DemoJob{&shards[i], n};
            if (kiv_thread_pool_shard_post(KIV_ROLE_ALGO, shards[i].key, &shards[i], j) != 0)
                delete j;
        }
    auto allRan = [&] {
        for (int i = 0; i < kShards; ++i)
            if (shards[i].ran.load(std::memory_order_acquire) < kJobsPerShard)
                return false;
        return true;
    };
    while (!allRan() && SecondsSince(t0) < 5.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double took = SecondsSince(t0);
    for (int i = 0; i < kShards; ++i)
        kiv_thread_pool_shard_unregister(KIV_ROLE_ALGO, shards[i].key, &shards[i]);

    std::set<std::string> seen;
    bool oneThreadEach = true, inOrder = true;
    int ran = 0;
    for (int i = 0; i < kShards; ++i) {
        ran += shards[i].ran.load();
        inOrder = inOrder && shards[i].inOrder;
        oneThreadEach = oneThreadEach && shards[i].threads.size() == 1;
        seen.insert(shards[i].threads.begin(), shards[i].threads.end());
    }
    std::string names;
    bool allAlgo = true;
    for (const std::string& n : seen) {
        names += (names.empty() ? "" : ", ") + n;
        allAlgo = allAlgo && n.rfind("kiv-algo-", 0) == 0;
    }
    printf("  %d jobs on %d shards ran in %.1f ms on %zu threads: %s\n", ran, kShards, took * 1000.0, seen.size(),
           names.c_str());
    printf("  (%d CPUs: the algorithm role has half of them, within 1..4: %d threads)\n", kiv_thread_pool_cpu_count(),
           expectThreads);
    printf("  every shard stayed on one thread: %s; its jobs ran in posting order: %s\n", oneThreadEach ? "yes" : "NO",
           inOrder ? "yes" : "NO");
    Check(ran == kShards * kJobsPerShard, "every posted job ran");
    Check(allAlgo && !seen.empty(), "jobs ran on kiv-algo-N threads");
    Check(static_cast<int>(seen.size()) == std::min(expectThreads, kShards), "the role's thread count");
    Check(oneThreadEach && inOrder, "one shard's jobs are serialised");
}

// ============================================================================
// Step 2: real UDP on loopback
// ============================================================================

// The engine seam: what a socket set needs of its owner. Real engines route
// each packet to a stream; here "beta" echoes every data packet back to its
// source and "alpha" counts and checks the echoes. The handler runs on the
// receiving poller thread (one or two per socket), so its state is atomic.
class DemoEngine : public IKivUdpEngine {
public:
    DemoEngine(const char* name, CUdp* set, int maxIndex, bool echo)
        : m_name(name), m_set(set), m_seen(static_cast<size_t>(maxIndex)), m_echo(echo) {}

    void _OnRead(CKivBuff* buff) override {
        const unsigned char* d = buff->GetBuff();
        const int len = buff->GetLen();
        if (len < kUdpHeadSize || (d[20] & kUdpTypeMask) != kUdpTypeData) {
            m_other.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The header arrives in host order, already verified by the socket.
        const uint32_t index = KivLoadHost32(d + 8);
        if (index >= m_seen.size() || !PayloadOk(index, d + kUdpHeadSize, len - kUdpHeadSize)) {
            m_corrupt.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (m_seen[index].exchange(1, std::memory_order_relaxed))
            m_dups.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
        if (m_echo)
            Echo(buff, index, len - kUdpHeadSize);
        m_packets.fetch_add(1, std::memory_order_release);
    }
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return nullptr; }  // real sockets
    int Create(const char* addr, uint16_t port) override { return m_set->Create(addr, port, kKivMasterSocketName, 0); }

    // A data packet: index in the message-index field, payload derived from it.
    static CKivBuff* MakePacket(uint32_t index, int payload) {
        CKivBuff* b = GetEmptyKivBuff(kUdpHeadSize + payload);
        unsigned char* p = b->ChangeDataPoint(payload) + kUdpHeadSize;
        for (int k = 0; k < payload; ++k)
            p[k] = static_cast<unsigned char>(index * 31u + static_cast<uint32_t>(k));
        UdpHead* h = b->GetSendHead();
        memset(h, 0, sizeof *h);
        h->bType = kUdpTypeData;
        h->nSeq = index;
        h->nMsgIndex = index;
        h->nDesStreamID = 1;
        return b;
    }
    static bool PayloadOk(uint32_t index, const unsigned char* p, int n) {
        for (int k = 0; k < n; ++k)
            if (p[k] != static_cast<unsigned char>(index * 31u + static_cast<uint32_t>(k)))
                return false;
        return true;
    }

    const char* m_name;
    std::atomic<uint64_t> m_packets{0}, m_bytes{0}, m_dups{0}, m_corrupt{0}, m_other{0};
    // The sender stamps this counter into every packet at the moment it goes out.
    std::atomic<uint32_t> m_txCounter{0};

private:
    void Echo(CKivBuff* in, uint32_t index, int payload) {
        CKivBuff* b = MakePacket(index, payload);
        // Out through the socket it came in on, back to where it came from.
        b->SetTo(in->GetFromSocket());
        b->SetToAddr(reinterpret_cast<const sockaddr*>(in->GetFromAddr()));
        b->SetSendIndexSlot(&m_txCounter);
        m_set->__DSendKivBuff(nullptr, b);  // the sender takes its own reference
        b->Release();
    }

    CUdp* m_set;
    std::vector<std::atomic<uint8_t>> m_seen;
    bool m_echo;
};

std::string AddrText(const sockaddr* sa) {
    char ip[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        port = ntohs(a->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        port = ntohs(a->sin6_port);
    }
    return std::string(ip) + ":" + std::to_string(port);
}

// The WAN-address probe: any plain UDP client sends a bare 24-byte header of
// type 14 with the request marker in the stream-id field; the bound socket
// answers on its own, before any engine sees the packet, with the header and
// the client's address as the socket saw it (behind a NAT, the public one).
void ProbeWanAddress(CSubUdp* target) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t ml = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);

    unsigned char probe[kKivProbeLen] = {};
    KivStoreBe32(probe + 4, 0x5eed);
    KivStoreBe16(probe + 16, kKivProbeRequestMarker);
    probe[20] = kUdpTypeWanProbe;
    KivUdpHeadSetChecksum(probe);
    sendto(fd, probe, sizeof probe, 0, target->GetLocalAddr(), sizeof(sockaddr_in));

    unsigned char echo[128];
    ssize_t n = -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1)
        n = recv(fd, echo, sizeof echo, 0);
    close(fd);
    if (n != kKivProbeEchoLen || !KivUdpHeadChecksumOk(echo, static_cast<int>(n)) ||
        (echo[20] & kUdpTypeMask) != kUdpTypeWanProbe) {
        printf("  WAN probe: no valid echo (got %zd bytes)\n", n);
        Check(false, "the WAN-address probe is answered with 52 bytes");
        return;
    }
    sockaddr_in6 seen{};
    memcpy(&seen, echo + kKivProbeAddrOff, sizeof seen);
    const std::string seenText = AddrText(reinterpret_cast<sockaddr*>(&seen));
    const std::string meText = AddrText(reinterpret_cast<sockaddr*>(&me));
    printf("  WAN probe: 24-byte type-14 probe from %s -> %zd-byte echo: \"you are %s\"\n", meText.c_str(), n,
           seenText.c_str());
    Check(seenText == meText, "the probe echo carries the client's address");
}

void StepLoopback() {
    printf("\n[2] real UDP on 127.0.0.1: two socket sets, the process-wide sender, the packet handler\n");
    constexpr int kPayload = 1276;  // a full datagram: 24-byte header + payload = 1300
    constexpr int kMaxPackets = 100000;
    constexpr int kWindow = 256;  // datagrams in flight; loopback drops when a socket buffer fills
    constexpr double kSendSeconds = 1.5;

    CUdp setA, setB;
    DemoEngine alpha("alpha", &setA, kMaxPackets, false);
    DemoEngine beta("beta", &setB, kMaxPackets, true);
    setA.SetEngine(&alpha);
    setB.SetEngine(&beta);
    setA.SetSender(KivProcessUdpSender());
    setB.SetSender(KivProcessUdpSender());
    // Normally the first engine starts the sender's threads; here the demo does.
    GetKivSendEngine()->Start();
    Check(alpha.Create("127.0.0.1", 0) != 0 && beta.Create("127.0.0.1", 0) != 0, "bind two sockets on loopback");
    CSubUdp* a = setA.GetSubUdp(kKivMasterSocketName);
    CSubUdp* b = setB.GetSubUdp(kKivMasterSocketName);
    if (!a || !b) {
        Check(false, "the master sockets exist");
        if (a)
            a->Release();
        if (b)
            b->Release();
        setA.Close();
        setB.Close();
        GetKivSendEngine()->Stop();
        return;
    }
    printf("  set alpha: \"%s\" bound to %s; set beta: \"%s\" bound to %s\n", kKivMasterSocketName,
           AddrText(a->GetLocalAddr()).c_str(), kKivMasterSocketName, AddrText(b->GetLocalAddr()).c_str());

    // alpha -> beta through the sender, beta's handler echoes, alpha's handler
    // checks. At most kWindow unanswered, so what is measured is the path, not
    // the kernel dropping a full socket buffer.
    KivSendStats s0 = GetKivSendEngine()->GetStats();
    Clock::time_point t0 = Clock::now(), lastProgress = t0;
    uint32_t sent = 0;
    int64_t written = 0;  // in flight when the echoes stalled: given up as lost
    uint64_t lastEchoed = 0;
    while (sent < static_cast<uint32_t>(kMaxPackets) && SecondsSince(t0) < kSendSeconds) {
        const uint64_t echoed = alpha.m_packets.load(std::memory_order_acquire);
        if (echoed != lastEchoed) {
            lastEchoed = echoed;
            lastProgress = Clock::now();
        }
        // A late echo of a datagram given up on only makes room.
        const int64_t inFlight = static_cast<int64_t>(sent) - static_cast<int64_t>(echoed) - written;
        if (inFlight >= kWindow) {
            if (SecondsSince(lastProgress) > 0.2) {
                written = static_cast<int64_t>(sent) - static_cast<int64_t>(echoed);  // loopback dropped some
                lastProgress = Clock::now();
            } else {
                // Sleep rather than spin: the pollers and senders need the CPUs.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            continue;
        }
        CKivBuff* p = DemoEngine::MakePacket(sent, kPayload);
        p->SetTo(a);
        p->SetToAddr(b->GetLocalAddr());
        p->SetSendIndexSlot(&alpha.m_txCounter);
        setA.__DSendKivBuff(a, p);
        p->Release();
        ++sent;
    }
    // The last window's echoes.
    Clock::time_point tEnd = Clock::now();
    while (alpha.m_packets.load(std::memory_order_acquire) < sent && SecondsSince(tEnd) < 1.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double secs = SecondsSince(t0);
    KivSendStats s1 = GetKivSendEngine()->GetStats();

    const uint64_t atB = beta.m_packets.load(), echoed = alpha.m_packets.load();
    const uint64_t batches = s1.batches - s0.batches, wire = s1.sent - s0.sent;
    const double mb = static_cast<double>(alpha.m_bytes.load()) / 1e6;
    printf("  alpha sent %u datagrams of %d bytes; beta's handler got %llu and echoed them; alpha got %llu back\n",
           sent, kUdpHeadSize + kPayload, static_cast<unsigned long long>(atB),
           static_cast<unsigned long long>(echoed));
    printf("  %.1f MB each way in %.2f s: %.0f MB/s (%.0f Mbit/s) per direction, %llu lost, %llu corrupt\n", mb, secs,
           mb / secs, mb * 8 / secs, static_cast<unsigned long long>(sent - echoed),
           static_cast<unsigned long long>(alpha.m_corrupt.load() + beta.m_corrupt.load()));
    printf("  the sender sent %llu datagrams in %llu sendmmsg batches (%.1f per batch, at most %d)\n",
           static_cast<unsigned long long>(wire), static_cast<unsigned long long>(batches),
           batches ? static_cast<double>(wire) / static_cast<double>(batches) : 0.0, kSendBatchMax);
    printf("  transmit counters stamped at send time: alpha %u, beta %u\n", alpha.m_txCounter.load(),
           beta.m_txCounter.load());
    Check(sent > 1000, "more than 1000 datagrams went out");
    Check(echoed * 100 >= static_cast<uint64_t>(sent) * 99, "at least 99 % came back over loopback");
    Check(alpha.m_corrupt.load() == 0 && beta.m_corrupt.load() == 0, "no datagram arrived altered");
    Check(alpha.m_dups.load() == 0 && beta.m_dups.load() == 0, "no datagram arrived twice");
    Check(alpha.m_txCounter.load() == sent && beta.m_txCounter.load() == atB, "one transmit count per datagram");

    ProbeWanAddress(a);

    a->Release();
    b->Release();
    // Sockets first, so no poller hands the sender more; then the sender.
    setA.Close();
    setB.Close();
    GetKivSendEngine()->Stop();
}

// ============================================================================
// Step 3: two protocol machines in virtual time
// ============================================================================

// Per direction: 18 MiB on the byte stream and 2 MiB as 16 KiB messages. In
// virtual time this costs a few seconds of wall time at most.
constexpr uint64_t kStreamBytes = 18ull << 20;
constexpr uint64_t kMsgBytes = 2ull << 20;
constexpr int kMsgSize = 16 << 10;
// The FEC run: one way only, long enough for the loss estimate to settle
// and the repair share to follow it.
constexpr uint64_t kFecBytes = 8ull << 20;

// The path of both runs: a 100 Mbit/s bottleneck each way with one round
// trip of queue, 10 ms propagation each way, 2 % random loss after the
// queue, and 2 % of datagrams held back 3 ms (they arrive behind later ones).
sim::SimPathConfig DemoPath() {
    sim::SimPathConfig p = sim::MachinePath(100, 20);
    p.impair.loss = 0.02;
    p.impair.reorder = 0.02;
    p.impair.reorder_delay = sim::Ms(3);
    return p;
}

double VirtSec(sim::SimTime t) { return static_cast<double>(t) / sim::kNsPerSec; }
double MiB(uint64_t n) { return static_cast<double>(n) / (1 << 20); }

// What one direction delivered, what it cost the sender, what the path did
// to it, and whether each channel arrived as sent.
void ReportDirection(const char* name, sim::MachinePair& s, sim::MachineEndpoint& from, sim::MachineEndpoint& to,
                     const sim::MachineEndpointConfig& cfg, sim::SimSide side, sim::SimTime took) {
    const uint64_t total = cfg.bytes[0] + cfg.bytes[1];
    const uint64_t got = to.Received(0).sink.Received() + to.Received(1).sink.Received();
    const double t = VirtSec(took);
    const double rate = t > 0 ? static_cast<double>(got) / t : 0;
    const double capacity = static_cast<double>(s.link->Path(side).Config().bandwidth);
    const uint64_t resent = from.Sock().m_Info.m_nResendBytes.Get();
    const sim::SimPathStats st = s.link->Stats(side);
    printf("  %s: %.1f MiB in %.2f s = %.2f MB/s = %.0f %% of capacity; resent %.2f MiB (%.1f %%)\n", name, MiB(got), t,
           rate / 1e6, 100.0 * rate / capacity, MiB(resent),
           100.0 * static_cast<double>(resent) / static_cast<double>(total));
    printf(
        "        path: %llu datagrams, %llu lost, %llu dropped at the queue, %llu held back, "
        "%llu arrived out of order\n",
        static_cast<unsigned long long>(st.sent),
        static_cast<unsigned long long>(st.Dropped(sim::SimDropCause::kRandom)),
        static_cast<unsigned long long>(st.Dropped(sim::SimDropCause::kQueue)),
        static_cast<unsigned long long>(st.reordered), static_cast<unsigned long long>(st.out_of_order));
    for (int ch = 0; ch < 2; ++ch) {
        if (!cfg.bytes[ch])
            continue;
        // What the sender wrote: its bulk source for channel ch from byte 0
        // (the endpoint derives the source's seed as seed * 2 + channel).
        const Sha256::Digest sentHash = BulkSource(cfg.seed * 2 + static_cast<uint64_t>(ch)).Hash(0, cfg.bytes[ch]);
        const Sha256::Digest gotHash = to.Received(ch).sink.Digest();
        const bool intact = gotHash == sentHash && to.ReceivedIntact(ch);
        char what[48];
        if (ch == 0)
            snprintf(what, sizeof what, "%llu messages", static_cast<unsigned long long>(to.Received(0).msgs));
        else
            snprintf(what, sizeof what, "byte stream");
        printf("        channel %d (%-12s): SHA-256 sent %.16s... received %.16s... %s\n", ch, what,
               sentHash.Hex().c_str(), gotHash.Hex().c_str(), intact ? "equal, in order" : "DIFFERENT");
        Check(intact, "what arrived equals what was sent, in order");
    }
    Check(rate > 0.5 * capacity, "goodput above half the capacity");
}

void StepMachines() {
    printf("\n[3] link protocol: two protocol machines over 100 Mbit/s, 20 ms RTT, 2 %% loss, reordering\n");
    // The simulation's scheduler takes over the process clock: every library
    // thread is stopped by now, so nothing else reads time while it is virtual.
    Clock::time_point w0 = Clock::now();
    sim::MachinePair s(DemoPath(), 2024);
    // Both ends send on both channels at once: channel 0 carries messages,
    // channel 1 the byte stream; acknowledgements share the path with data.
    s.Bulk(kMsgBytes, kStreamBytes, kMsgBytes, kStreamBytes);
    s.ca.msgBytes = s.cb.msgBytes = kMsgSize;
    s.Make();

    // The handshake: the client (A) asks, the server (B) challenges, the
    // client answers, the server confirms; lost steps are retried.
    int connectDatagrams = 0;
    auto countConnects = [&](const uint8_t* d, size_t n) {
        if (n > 20 && (d[20] & kUdpTypeMask) == kUdpTypeConnect)
            ++connectDatagrams;
    };
    s.a->m_onWire = countConnects;
    s.b->m_onWire = countConnects;
    const sim::SimTime c0 = s.sched.Now();
    const bool connected = s.Connect(sim::Sec(5));
    s.a->m_onWire = nullptr;
    s.b->m_onWire = nullptr;
    if (connected)
        printf(
            "  handshake: %d connect datagrams; client connected after %.1f ms, server after %.1f ms of virtual time\n",
            connectDatagrams, VirtSec(s.a->m_connectAt - c0) * 1000, VirtSec(s.b->m_connectAt - c0) * 1000);
    else
        printf("  handshake: %d connect datagrams; client %s, server %s after %.1f s of virtual time\n",
               connectDatagrams, s.a->Connected() ? "connected" : "NOT connected",
               s.b->Connected() ? "connected" : "NOT connected", VirtSec(s.sched.Now() - c0));
    Check(connected, "the handshake completes on both sides within 5 s");
    if (!connected)
        return;

    const sim::SimTime start = s.sched.Now();
    sim::SimTime doneAtB = 0, doneAtA = 0;  // when each direction had everything
    const bool done = s.RunUntil(
        [&] {
            if (!doneAtB && s.b->ReceivedAll())
                doneAtB = s.sched.Now();
            if (!doneAtA && s.a->ReceivedAll())
                doneAtA = s.sched.Now();
            return doneAtA && doneAtB;
        },
        sim::Sec(60));
    printf("  transfer: %.1f s of virtual time in %.2f s of wall time (%llu events)\n", VirtSec(s.sched.Now() - start),
           SecondsSince(w0), static_cast<unsigned long long>(s.sched.EventsRun()));
    Check(done, "both directions complete within 60 s of virtual time");
    // Most of what is resent repairs tail drops at the bottleneck queue,
    // where the rate controller probes past the capacity, rather than the
    // path's random loss.
    ReportDirection("A->B", s, *s.a, *s.b, s.ca, sim::SimSide::kA, (doneAtB ? doneAtB : s.sched.Now()) - start);
    ReportDirection("B->A", s, *s.b, *s.a, s.cb, sim::SimSide::kB, (doneAtA ? doneAtA : s.sched.Now()) - start);
    if (!done)
        return;

    // The orderly close: once both ends have everything acknowledged, A
    // sends its FIN; B takes it as the peer's close (reason 0) and closes,
    // and its acknowledgement lets A leave the FIN wait.
    const bool drained = s.RunUntil([&] { return s.a->SentAll() && s.b->SentAll(); }, sim::Sec(10));
    Check(drained, "both ends' data acknowledged");
    sim::SimTime finAt = 0, finGotAt = 0;
    s.a->m_onWire = [&](const uint8_t* d, size_t n) {
        if (!finAt && n > 21 && (d[20] & kUdpTypeMask) == kUdpTypeData && (d[21] & kUdpFlagFin))
            finAt = s.sched.Now();
    };
    const sim::SimTime close0 = s.sched.Now();
    s.a->CloseStream(0);
    const bool closed = s.RunUntil(
        [&] {
            if (!finGotAt && !s.b->BrokenReasons().empty())
                finGotAt = s.sched.Now();
            return s.a->LocalClosed() && s.b->LocalClosed();
        },
        sim::Sec(10));
    s.a->m_onWire = nullptr;
    const bool orderly = s.b->BrokenReasons() == std::vector<int>{0} && s.a->BrokenReasons().empty();
    const bool bothClosed = s.a->Sock().GetState() == kLinkClosed && s.b->Sock().GetState() == kLinkClosed;
    char states[64];
    if (bothClosed)
        snprintf(states, sizeof states, "both machines closed");
    else
        snprintf(states, sizeof states, "A %sclosed, B %sclosed", s.a->Sock().GetState() == kLinkClosed ? "" : "NOT ",
                 s.b->Sock().GetState() == kLinkClosed ? "" : "NOT ");
    if (finAt && finGotAt)
        printf("  close: A's FIN reached B in %.1f ms, %s; after %.1f ms %s\n", VirtSec(finGotAt - finAt) * 1000,
               orderly ? "an orderly close (reason 0)" : "NOT an orderly close", VirtSec(s.sched.Now() - close0) * 1000,
               states);
    else
        printf("  close: A's FIN %s; after %.1f ms %s\n", finAt ? "never reached B" : "never went out",
               VirtSec(s.sched.Now() - close0) * 1000, states);
    Check(finAt != 0 && finGotAt != 0, "A's FIN was delivered");
    Check(closed && orderly && bothClosed, "both machines closed in order");
}

// The same path, one way, FEC off and then on at both ends: with it on, the
// sender adds repair packets to each group, and the receiver rebuilds lost
// data from them instead of waiting a round trip for the resend.
struct OneWayRun {
    bool connected = false, ok = false;
    double secs = 0, share = 0;  // virtual time; goodput as a share of capacity
    uint64_t rebuilt = 0, resent = 0, lost = 0, queueDrops = 0, datagrams = 0;
};

OneWayRun RunOneWay(bool fec) {
    OneWayRun r;
    sim::MachinePair s(DemoPath(), 2025);
    s.Bulk(0, kFecBytes, 0, 0);
    s.ca.fec = s.cb.fec = fec;
    s.Make();
    if (!s.Connect(sim::Sec(5))) {
        Check(false, "the one-way run connects");
        return r;
    }
    r.connected = true;
    const sim::SimTime start = s.sched.Now();
    const bool done = s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(60));
    r.secs = VirtSec(s.sched.Now() - start);
    r.share = r.secs > 0 ? static_cast<double>(kFecBytes) / r.secs /
                               static_cast<double>(s.link->Path(sim::SimSide::kA).Config().bandwidth)
                         : 0;
    r.rebuilt = s.b->Sock().m_Info.m_nFecRebuilt.Get();
    r.resent = s.a->Sock().m_Info.m_nResendBytes.Get();
    const sim::SimPathStats st = s.link->Stats(sim::SimSide::kA);
    r.lost = st.Dropped(sim::SimDropCause::kRandom);
    r.queueDrops = st.Dropped(sim::SimDropCause::kQueue);
    r.datagrams = st.sent;
    Check(done, "the one-way run completes within 60 s of virtual time");
    Check(s.b->ReceivedIntact(1), "the one-way run's stream arrived as sent");
    s.a->CloseStream(0);
    Check(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(10)),
          "the one-way run closes in order");
    r.ok = done && s.b->ReceivedIntact(1);
    return r;
}

void StepMachinesFec() {
    Clock::time_point w0 = Clock::now();
    const OneWayRun off = RunOneWay(false), on = RunOneWay(true);
    printf("  one way A->B, FEC off and then on (%.2f s wall for both runs):\n", SecondsSince(w0));
    for (const OneWayRun* r : {&off, &on}) {
        if (!r->connected) {
            printf("    FEC %-3s: the handshake did not complete\n", r == &on ? "on" : "off");
            continue;
        }
        printf(
            "    FEC %-3s: %.1f MiB in %.2f s = %.0f %% of capacity; resent %.2f MiB (%.1f %%), %llu rebuilt by FEC\n",
            r == &on ? "on" : "off", MiB(kFecBytes), r->secs, 100.0 * r->share, MiB(r->resent),
            100.0 * static_cast<double>(r->resent) / static_cast<double>(kFecBytes),
            static_cast<unsigned long long>(r->rebuilt));
        printf("             path: %llu datagrams, %llu lost, %llu dropped at the queue; stream SHA-256 %s\n",
               static_cast<unsigned long long>(r->datagrams), static_cast<unsigned long long>(r->lost),
               static_cast<unsigned long long>(r->queueDrops), r->ok ? "equal, in order" : "DIFFERENT");
    }
    Check(off.rebuilt == 0, "nothing is rebuilt with FEC off");
    if (on.connected)
        Check(on.rebuilt > 0, "FEC rebuilt lost packets");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-v") == 0)
            g_verbose = true;
    Clock::time_point t0 = Clock::now();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    GetKivGlobalCfg()->logCallback = &OnLog;

    StepRuntime();
    StepLoopback();
    // Every library thread stops before the simulation owns the clock: the
    // receive pollers (their sockets are closed), then the worker pool.
    kiv_poller_pool_shutdown();
    kiv_thread_pool_shutdown();
    StepMachines();
    StepMachinesFec();

    GetKivGlobalCfg()->logCallback = &OnExitLog;
    size_t libLines;
    {
        std::lock_guard<std::mutex> g(g_logMu);
        libLines = g_logLines.size() - static_cast<size_t>(g_demoLines.load());
        if (g_failures && !g_verbose) {
            printf("\nthe library's log lines:\n");
            for (const std::string& l : g_logLines)
                printf("    | %s", l.c_str());
        }
    }
    printf("\n%zu library log line(s) went to the callback%s\n", libLines,
           g_verbose || g_failures ? "" : " (-v shows them)");
    if (g_failures) {
        printf("demo FAILED: %d check(s) did not hold (%.1f s)\n", g_failures, SecondsSince(t0));
        return 1;
    }
    printf("demo OK (%.1f s)\n", SecondsSince(t0));
    return 0;
}
