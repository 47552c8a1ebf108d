// Relay costs, in one run:
//  1. One stream between two engines on loopback, through a relay engine
//     and directly: both goodputs, their ratio (goal 0.8) and the relay's
//     CPU seconds per GiB it forwarded.
//  2. The relay's forwarding rate on 1 and 4 poller threads beside a plain
//     recvmmsg/sendmmsg forwarder on the same port, driven by the same load
//     (one flow per thread), with the ratio (goal 0.7).
// Every figure is the median of the runs with its spread; core count and
// load average are printed with the table.
//
// Usage: relay_bench [--smoke] [--out DIR] [--runs R] [--bytes N] [--seconds S]
// Internally: relay_bench --role relay|fwd|blast|pair ...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/UdpHead.h"
#include "common/BenchProc.h"
#include "io/kiv_poller_pool.h"
#include "streams/PeerEnd.h"
#include "support/EnginePair.h"
#include "tembrix/IKivTrans.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivbench::PeerEnd;
using kivbench::ProcResult;

constexpr const char* kChan = "bench-relay";
constexpr double kGoalGoodput = 0.8;
constexpr double kGoalForward = 0.7;
constexpr int kReadyMs = 20000;
constexpr int kBatch = 32;
constexpr uint32_t kFlowIdBase = 0x5a000000u;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

sockaddr_in Loop(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int UdpSocket(uint16_t port, bool reuse) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1, big = 8 << 20;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in a = Loop(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOfFd(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A registration (len 28) or a relayed data datagram of the channel.
std::vector<unsigned char> RelayDatagram(uint32_t id, int payload) {
    const bool reg = payload < 0;
    std::vector<unsigned char> d(kUdpHeadSize + (reg ? 0 : payload) + kUdpTailSize, 0);
    d[20] = (reg ? kUdpTypeRelayReg : kUdpTypeData) | kUdpTypeTrailer;
    d[21] = kUdpFlagRelay;
    KivStoreBe32(d.data() + d.size() - kUdpTailSize, id);
    KivUdpHeadSetChecksum(d.data());
    return d;
}

// ---- relay role: an engine that relays -------------------------------------

int RunRelay(int pollers) {
    if (pollers > 0)
        kiv_poller_pool_set_size(0, pollers);
    ITembrix* e = CreateTembrix();
    KivP2pPolicy p{};
    GetKivP2pPolicy(e, &p);
    p.relayServer = 1;
    SetKivP2pPolicy(e, &p);
    if (e->Create("127.0.0.1", 0) != 1) {
        printf("error create\n");
        return 1;
    }
    printf("ready port=%u pollers=%d\n", kivtest::PortOf(e->GetLocalAddr()), kiv_poller_pool_size(0));
    kivbench::AwaitParent();
    printf("pairs=%ld\n", e->GetTransFromLinkCount());
    e->Destroy();
    return 0;
}

// ---- fwd role: the plain forwarder -----------------------------------------

// Each thread owns one SO_REUSEPORT socket and the flows the kernel hashes
// to it; it pairs the two sources of a trailer id from their registrations.
int RunForwarder(int threads, uint16_t port) {
    std::vector<int> fds;
    for (int i = 0; i < threads; ++i) {
        const int fd = UdpSocket(port, true);
        if (fd < 0) {
            printf("error bind\n");
            return 1;
        }
        if (port == 0)
            port = PortOfFd(fd);
        fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int fd : fds) {
        th.emplace_back([fd, &stop] {
            struct Pair {
                sockaddr_in a{}, b{};
                int n = 0;
            };
            std::map<uint32_t, Pair> pairs;
            std::vector<unsigned char> bufs(kBatch * 2048);
            mmsghdr in[kBatch], out[kBatch];
            iovec iv[kBatch];
            sockaddr_in from[kBatch];
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < kBatch; ++i) {
                    iv[i] = {bufs.data() + i * 2048, 2048};
                    in[i] = {};
                    in[i].msg_hdr.msg_iov = &iv[i];
                    in[i].msg_hdr.msg_iovlen = 1;
                    in[i].msg_hdr.msg_name = &from[i];
                    in[i].msg_hdr.msg_namelen = sizeof from[i];
                }
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                const int n = recvmmsg(fd, in, kBatch, MSG_DONTWAIT, nullptr);
                int k = 0;
                for (int i = 0; i < n; ++i) {
                    const unsigned char* d = bufs.data() + i * 2048;
                    const int len = static_cast<int>(in[i].msg_len);
                    if (len < 28)
                        continue;
                    const uint32_t id = KivLoadBe32(d + len - 4);
                    Pair& pr = pairs[id];
                    const bool isA = pr.n > 0 && memcmp(&pr.a, &from[i], sizeof from[i]) == 0;
                    const bool isB = pr.n > 1 && memcmp(&pr.b, &from[i], sizeof from[i]) == 0;
                    if (!isA && !isB) {
                        (pr.n == 0 ? pr.a : pr.b) = from[i];
                        pr.n = pr.n < 2 ? pr.n + 1 : 2;
                    }
                    if ((d[20] & 0x1f) == kUdpTypeRelayReg || pr.n < 2)
                        continue;
                    out[k] = {};
                    out[k].msg_hdr.msg_iov = &iv[i];
                    iv[i].iov_len = static_cast<size_t>(len);
                    out[k].msg_hdr.msg_iovlen = 1;
                    out[k].msg_hdr.msg_name = isA ? &pr.b : &pr.a;
                    out[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                    ++k;
                }
                if (k > 0)
                    sendmmsg(fd, out, static_cast<unsigned>(k), 0);
            }
        });
    }
    printf("ready port=%u\n", port);
    kivbench::AwaitParent();
    stop.store(true);
    for (auto& t : th)
        t.join();
    for (int fd : fds)
        close(fd);
    return 0;
}

// ---- blast role: the load ---------------------------------------------------

// flows pairs of sockets register one channel each; then every A sends
// relayed datagrams as fast as it can for the given time and every B counts
// what arrives.
int RunBlast(uint16_t port, int flows, double seconds, int size) {
    const sockaddr_in to = Loop(port);
    std::vector<int> as, bs;
    for (int f = 0; f < flows; ++f) {
        as.push_back(UdpSocket(0, false));
        bs.push_back(UdpSocket(0, false));
    }
    for (int round = 0; round < 3; ++round) {
        for (int f = 0; f < flows; ++f) {
            const std::vector<unsigned char> reg = RelayDatagram(kFlowIdBase + static_cast<uint32_t>(f), -1);
            for (int fd : {as[static_cast<size_t>(f)], bs[static_cast<size_t>(f)]})
                sendto(fd, reg.data(), reg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::atomic<bool> stop{false}, stopRecv{false};
    std::atomic<int64_t> sent{0}, recv{0};
    std::vector<std::thread> th;
    for (int f = 0; f < flows; ++f) {
        th.emplace_back([&, f] {
            const std::vector<unsigned char> d = RelayDatagram(kFlowIdBase + static_cast<uint32_t>(f), size);
            mmsghdr m[kBatch];
            iovec iv{const_cast<unsigned char*>(d.data()), d.size()};
            for (auto& x : m) {
                x = {};
                x.msg_hdr.msg_iov = &iv;
                x.msg_hdr.msg_iovlen = 1;
                x.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
                x.msg_hdr.msg_namelen = sizeof to;
            }
            while (!stop.load(std::memory_order_relaxed)) {
                const int n = sendmmsg(as[static_cast<size_t>(f)], m, kBatch, 0);
                if (n > 0)
                    sent.fetch_add(n, std::memory_order_relaxed);
            }
        });
        th.emplace_back([&, f] {
            std::vector<unsigned char> bufs(kBatch * 2048);
            mmsghdr m[kBatch];
            iovec iv[kBatch];
            const int fd = bs[static_cast<size_t>(f)];
            while (!stopRecv.load(std::memory_order_relaxed)) {
                for (int i = 0; i < kBatch; ++i) {
                    iv[i] = {bufs.data() + i * 2048, 2048};
                    m[i] = {};
                    m[i].msg_hdr.msg_iov = &iv[i];
                    m[i].msg_hdr.msg_iovlen = 1;
                }
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                const int n = recvmmsg(fd, m, kBatch, MSG_DONTWAIT, nullptr);
                if (n > 0)
                    recv.fetch_add(n, std::memory_order_relaxed);
            }
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    const double el = SecondsSince(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopRecv.store(true);
    for (auto& t : th)
        t.join();
    for (int fd : as)
        close(fd);
    for (int fd : bs)
        close(fd);
    printf("done sent=%lld recv=%lld seconds=%.3f rate=%.0f\n", static_cast<long long>(sent.load()),
           static_cast<long long>(recv.load()), el, static_cast<double>(recv.load()) / el);
    return 0;
}

// ---- pair role: two engines and one stream ----------------------------------

int RunPair(uint16_t relayPort, uint64_t bytes) {
    kivtest::StreamSink sa, sb;
    ITembrix* a = CreateTembrix();
    ITembrix* b = CreateTembrix();
    a->SetSink(&sa);
    b->SetSink(&sb);
    if (a->Create("127.0.0.1", 0) != 1 || b->Create("127.0.0.1", 0) != 1) {
        printf("error create\n");
        return 1;
    }
    const uint16_t portB = kivtest::PortOf(b->GetLocalAddr());
    if (relayPort) {
        a->GetKivTrans()->OpenChannel("127.0.0.1", relayPort, kChan, nullptr);
        b->GetKivTrans()->OpenChannel("127.0.0.1", relayPort, kChan, nullptr);
    }
    const auto t0 = Clock::now();
    IKivTcp* ta =
        relayPort ? a->Connect("127.0.0.1", relayPort, 0, 0, 0, kivtest::kConnectCfgValue, kChan, nullptr, nullptr, 0)
                  : a->Connect("127.0.0.1", portB, 0, 0, 0, kivtest::kConnectCfgValue, nullptr, nullptr, nullptr, 0);
    std::string err;
    uint16_t idB = 0;
    if (!ta ||
        !sa.Wait(
            [&] {
                kivtest::StreamRecord* r = sa.FindLocked(ta);
                return r && r->connects > 0;
            },
            kivtest::kStepLimitMs, "connect", &err) ||
        !ta->IsConnected() ||
        !sb.Wait(
            [&] {
                kivtest::StreamRecord* r = sb.FirstConnectedLocked();
                if (r)
                    idB = r->id;
                return r != nullptr;
            },
            kivtest::kStepLimitMs, "accept", &err)) {
        printf("error connect %s\n", err.c_str());
        return 1;
    }
    IKivTcp* tb = b->GetClientByStreamID(idB);
    const double connectS = SecondsSince(t0);
    kivtest::Traffic tr;
    tr.bytes = bytes;
    tr.seed = 9;
    kivtest::TrafficSender s;
    const auto t1 = Clock::now();
    s.Start(ta, &sa, tr);
    const kivtest::SendOutcome o = s.Join();
    const bool ok = kivtest::AwaitDelivered(sb, tb, o, 600000, &err);
    const double el = SecondsSince(t1);
    printf("done ok=%d relayed=%d connect_s=%.3f seconds=%.3f goodput_mbps=%.1f %s\n", ok ? 1 : 0,
           ta->IsTransLink() ? 1 : 0, connectS, el, static_cast<double>(bytes) * 8 / el / 1e6, ok ? "" : err.c_str());
    ta->Destroy();
    if (tb)
        tb->ReleaseLife();
    a->Destroy();
    b->Destroy();
    return ok ? 0 : 1;
}

// ---- the driver -------------------------------------------------------------

struct Figures {
    std::vector<double> direct, relayed, cpuPerGiB;
    std::map<int, std::vector<double>> relayRate, plainRate;
};

bool StartEnd(PeerEnd& p, const std::vector<std::string>& args, uint16_t* port) {
    std::string line;
    if (!p.Start(args) || !p.Expect("ready", &line, kReadyMs))
        return false;
    if (port)
        *port = static_cast<uint16_t>(kivbench::Field(line, "port", 0));
    return true;
}

bool OnePair(uint16_t relayPort, uint64_t bytes, double* mbps, std::string* why) {
    PeerEnd p;
    std::string line;
    if (!p.Start({"--role", "pair", "--relay-port", std::to_string(relayPort), "--bytes", std::to_string(bytes)}) ||
        !p.Expect("done", &line, 900000) || kivbench::Field(line, "ok", 0) != 1) {
        *why = "pair: " + line;
        return false;
    }
    *mbps = kivbench::Field(line, "goodput_mbps", 0);
    p.Finish();
    return true;
}

bool OneGoodputRun(uint64_t bytes, Figures& f, std::string* why) {
    double d = 0, r = 0;
    if (!OnePair(0, bytes, &d, why))
        return false;
    PeerEnd relay;
    uint16_t port = 0;
    if (!StartEnd(relay, {"--role", "relay"}, &port)) {
        *why = "relay did not start";
        return false;
    }
    // The relay's idle CPU is part of its cost: it runs only for the transfer.
    if (!OnePair(port, bytes, &r, why))
        return false;
    const ProcResult pr = relay.Finish();
    f.direct.push_back(d);
    f.relayed.push_back(r);
    f.cpuPerGiB.push_back(pr.cpuSeconds / (static_cast<double>(bytes) / (1ull << 30)));
    return true;
}

bool OneRate(bool plain, int threads, double seconds, double* rate, std::string* why) {
    PeerEnd fwd;
    uint16_t port = 0;
    const std::vector<std::string> args =
        plain ? std::vector<std::string>{"--role", "fwd", "--threads", std::to_string(threads)}
              : std::vector<std::string>{"--role", "relay", "--pollers", std::to_string(threads)};
    if (!StartEnd(fwd, args, &port)) {
        *why = "forwarder did not start";
        return false;
    }
    PeerEnd blast;
    std::string line;
    if (!blast.Start({"--role", "blast", "--port", std::to_string(port), "--flows", std::to_string(threads),
                      "--seconds", std::to_string(seconds)}) ||
        !blast.Expect("done", &line, static_cast<int>(seconds * 1000) + 30000)) {
        *why = "load did not finish";
        return false;
    }
    *rate = kivbench::Field(line, "rate", 0);
    blast.Finish();
    fwd.Finish();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int runs = -1, pollers = 0, threads = 1, flows = 1, size = 1200;
    uint64_t bytes = 0;
    double seconds = -1;
    uint16_t port = 0, relayPort = 0;
    std::string role, outDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--smoke")
            smoke = true;
        else if (a == "--out")
            outDir = next();
        else if (a == "--runs")
            runs = atoi(next());
        else if (a == "--bytes")
            bytes = strtoull(next(), nullptr, 10);
        else if (a == "--seconds")
            seconds = atof(next());
        else if (a == "--role")
            role = next();
        else if (a == "--pollers")
            pollers = atoi(next());
        else if (a == "--threads")
            threads = atoi(next());
        else if (a == "--flows")
            flows = atoi(next());
        else if (a == "--port")
            port = static_cast<uint16_t>(atoi(next()));
        else if (a == "--relay-port")
            relayPort = static_cast<uint16_t>(atoi(next()));
        else if (a == "--size")
            size = atoi(next());
        else {
            printf("usage: %s [--smoke] [--out DIR] [--runs R] [--bytes N] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!role.empty())
        kivbench::QuietLibrary(getenv("KIV_BENCH_VERBOSE") != nullptr);
    if (role == "relay")
        return RunRelay(pollers);
    if (role == "fwd")
        return RunForwarder(threads, port);
    if (role == "blast")
        return RunBlast(port, flows, seconds, size);
    if (role == "pair")
        return RunPair(relayPort, bytes);

    if (runs < 0)
        runs = smoke ? 1 : 3;
    if (bytes == 0)
        bytes = smoke ? (64ull << 20) : (1ull << 30);
    if (seconds < 0)
        seconds = smoke ? 1 : 3;
    Figures f;
    std::string why;
    for (int r = 0; r < runs; ++r) {
        if (!OneGoodputRun(bytes, f, &why)) {
            printf("FAILED: %s\n", why.c_str());
            return 1;
        }
        for (int t : {1, 4}) {
            double relayRate = 0, plainRate = 0;
            if (!OneRate(false, t, seconds, &relayRate, &why) || !OneRate(true, t, seconds, &plainRate, &why)) {
                printf("FAILED: %s\n", why.c_str());
                return 1;
            }
            f.relayRate[t].push_back(relayRate);
            f.plainRate[t].push_back(plainRate);
        }
    }
    std::vector<double> ratio;
    for (size_t i = 0; i < f.direct.size(); ++i)
        ratio.push_back(f.direct[i] > 0 ? f.relayed[i] / f.direct[i] : 0);
    char report[4096];
    int n = snprintf(report, sizeof report,
                     "relay_bench: %d run(s), %llu bytes per stream, %.1f s of load per rate, %u cores, load %.2f\n"
                     "  goodput direct        %s Mbit/s\n"
                     "  goodput via relay     %s Mbit/s\n"
                     "  relay/direct          %s (goal %.1f)\n"
                     "  relay CPU per GiB     %s s\n",
                     runs, static_cast<unsigned long long>(bytes), seconds, std::thread::hardware_concurrency(),
                     kivbench::LoadAverage(), kivbench::Show(kivbench::Summarise(f.direct)).c_str(),
                     kivbench::Show(kivbench::Summarise(f.relayed)).c_str(),
                     kivbench::Show(kivbench::Summarise(ratio), "%.2f").c_str(), kGoalGoodput,
                     kivbench::Show(kivbench::Summarise(f.cpuPerGiB), "%.2f").c_str());
    bool ok = !f.direct.empty();
    for (int t : {1, 4}) {
        std::vector<double> rr;
        for (size_t i = 0; i < f.relayRate[t].size(); ++i)
            rr.push_back(f.plainRate[t][i] > 0 ? f.relayRate[t][i] / f.plainRate[t][i] : 0);
        n += snprintf(report + n, sizeof report - static_cast<size_t>(n),
                      "  forward %d thread(s): relay %s /s, plain %s /s, ratio %s (goal %.1f)\n", t,
                      kivbench::Show(kivbench::Summarise(f.relayRate[t]), "%.0f").c_str(),
                      kivbench::Show(kivbench::Summarise(f.plainRate[t]), "%.0f").c_str(),
                      kivbench::Show(kivbench::Summarise(rr), "%.2f").c_str(), kGoalForward);
        for (double v : f.relayRate[t])
            ok = ok && v > 0;
    }
    for (double v : f.relayed)
        ok = ok && v > 0;
    fputs(report, stdout);
    if (!outDir.empty()) {
        mkdir(outDir.c_str(), 0755);
        if (FILE* o = fopen((outDir + "/relay_bench.txt").c_str(), "w")) {
            fputs(report, o);
            fclose(o);
        }
    }
    return ok ? 0 : 1;
}
