// Port mapping on loopback: one TCP connection through two pins (a listening
// pin and a target pin over one stream) beside a direct TCP connection and
// the same engines' bulk goodput on one stream, in the same run: goodput,
// CPU per GiB (user+sys of this process, which holds both ends) and the
// round trip of a 1-byte ping-pong; then UDP echo datagrams per second at
// 1200 bytes through two UDP pins beside a direct UDP echo.
//
// Usage: pin_bench [--smoke] [--mib N] [--runs R] [--trips T] [--out DIR]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchProc.h"
#include "tembrix/IKivTcp.h"
#include "tembrix/IKivTcpSink.h"
#include "tembrix/ITCPInOutPin.h"
#include "tembrix/ITembrix.h"
#include "tembrix/IUDPInOutPin.h"

namespace {

constexpr int kConnectCfgValue = 100;
constexpr int kLimitMs = 120000;
constexpr size_t kChunk = 65536;
constexpr int kDatagram = 1200;
constexpr int kUdpWindow = 64;
// The goal: pin goodput at least this share of the stream's own.
constexpr double kGoalShare = 0.7;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

int ListenAny(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    *port = PortOf(fd);
    return fd;
}

uint16_t FreePort() {
    uint16_t p = 0;
    close(ListenAny(&p));
    return p;
}

int AcceptOne(int lfd) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, kLimitMs) <= 0)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

uint64_t ReadCount(int fd, uint64_t want) {
    std::vector<unsigned char> buf(kChunk * 4);
    uint64_t got = 0;
    while (got < want) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    return got;
}

struct Figure {
    double mbps = 0, cpuPerGiB = 0;
    bool ok = false;
};

// ---- the engines ----

class CountSink : public IKivTcpSink {
public:
    void OnStreamConnect(IKivTcp* t, int code) override {
        std::lock_guard<std::mutex> g(mu);
        if (code == 0)
            connected.push_back(t->GetStreamID());
        cv.notify_all();
    }
    void OnStreamRead(IKivTcp*, const unsigned char*, int len) override {
        std::lock_guard<std::mutex> g(mu);
        bytes += static_cast<uint64_t>(len);
        if (bytes >= want)
            cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint16_t> connected;
    uint64_t bytes = 0, want = UINT64_MAX;
};

struct Engines {
    CountSink sa, sb;
    ITembrix* a = nullptr;
    ITembrix* b = nullptr;
    uint16_t portB = 0;
    bool Open() {
        a = CreateTembrix();
        b = CreateTembrix();
        a->SetSink(&sa);
        b->SetSink(&sb);
        if (a->Create("127.0.0.1", 0) != 1 || b->Create("127.0.0.1", 0) != 1)
            return false;
        const sockaddr* l = b->GetLocalAddr();
        portB = l ? ntohs(reinterpret_cast<const sockaddr_in*>(l)->sin_port) : 0;
        return portB != 0;
    }
    // A new stream: the connecting end and the accepted one (with a life).
    bool Stream(IKivTcp** ta, IKivTcp** tb) {
        size_t before;
        {
            std::lock_guard<std::mutex> g(sb.mu);
            before = sb.connected.size();
        }
        *ta = a->Connect("127.0.0.1", portB, 0, 0, 0, kConnectCfgValue, nullptr, nullptr, nullptr, 0);
        if (!*ta)
            return false;
        std::unique_lock<std::mutex> g(sb.mu);
        if (!sb.cv.wait_for(g, std::chrono::milliseconds(kLimitMs), [&] { return sb.connected.size() > before; }))
            return false;
        const uint16_t id = sb.connected.back();
        g.unlock();
        *tb = b->GetClientByStreamID(id);
        for (int i = 0; i < 1000 && !(*ta)->IsConnected(); ++i)
            (*ta)->GetWaitEvent()->Wait(10);
        return *tb != nullptr && (*ta)->IsConnected();
    }
    ~Engines() {
        if (a)
            a->Destroy();
        if (b)
            b->Destroy();
    }
};

// ---- goodput ----

Figure DirectTcp(uint64_t bytes) {
    Figure f;
    uint16_t port = 0;
    const int lfd = ListenAny(&port);
    uint64_t got = 0;
    std::thread r([&] {
        const int c = AcceptOne(lfd);
        got = ReadCount(c, bytes);
        close(c);
    });
    const int c = ConnectTo(port);
    std::vector<unsigned char> block(kChunk, 0x5a);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (uint64_t sent = 0; sent < bytes; sent += kChunk)
        WriteAll(c, block.data(), std::min<uint64_t>(kChunk, bytes - sent));
    r.join();
    const auto t1 = Clock::now();
    const double cpu = CpuSeconds() - cpu0;
    close(c);
    close(lfd);
    f.ok = got == bytes;
    f.mbps = bytes / Seconds(t0, t1) / 1e6;
    f.cpuPerGiB = cpu / (bytes / 1073741824.0);
    return f;
}

Figure StreamBulk(Engines& e, uint64_t bytes) {
    Figure f;
    IKivTcp *a = nullptr, *b = nullptr;
    if (!e.Stream(&a, &b))
        return f;
    {
        std::lock_guard<std::mutex> g(e.sb.mu);
        e.sb.bytes = 0;
        e.sb.want = bytes;
    }
    std::vector<unsigned char> block(kChunk, 0x3c);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (uint64_t sent = 0; sent < bytes && a->IsConnected();) {
        const int n = static_cast<int>(std::min<uint64_t>(kChunk, bytes - sent));
        if (a->SendBuff(block.data(), n) == 1)
            sent += static_cast<uint64_t>(n);
        else
            a->GetWaitEvent()->Wait(10);
    }
    {
        std::unique_lock<std::mutex> g(e.sb.mu);
        f.ok = e.sb.cv.wait_for(g, std::chrono::milliseconds(kLimitMs), [&] { return e.sb.bytes >= bytes; });
        e.sb.want = UINT64_MAX;
    }
    const auto t1 = Clock::now();
    const double cpu = CpuSeconds() - cpu0;
    f.mbps = bytes / Seconds(t0, t1) / 1e6;
    f.cpuPerGiB = cpu / (bytes / 1073741824.0);
    a->Destroy();
    b->ReleaseLife();
    return f;
}

// A pinned connection: the client on the listening pin, the server behind
// the target pin. up: the client sends; else the server does.
struct PinnedConn {
    IKivTcp *a = nullptr, *b = nullptr;
    ITCPInOutPin *pa = nullptr, *pb = nullptr;
    int client = -1, server = -1, lfd = -1;
    bool Open(Engines& e) {
        if (!e.Stream(&a, &b))
            return false;
        pa = CreateTCPInOutPin();
        pb = CreateTCPInOutPin();
        pa->BindSink(a, nullptr, 0);
        pb->BindSink(b, nullptr, 0);
        uint16_t sport = 0;
        lfd = ListenAny(&sport);
        if (pb->SetDesTarget("127.0.0.1", sport) != 1)
            return false;
        server = AcceptOne(lfd);
        const uint16_t port = FreePort();
        if (pa->InitListen("127.0.0.1", port) != 1)
            return false;
        client = ConnectTo(port);
        return server >= 0 && client >= 0;
    }
    void Close() {
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
        if (lfd >= 0)
            close(lfd);
        if (pa)
            pa->Destroy();
        if (pb)
            pb->Destroy();
        if (a)
            a->Destroy();
        if (b)
            b->ReleaseLife();
    }
};

Figure PinGoodput(Engines& e, uint64_t bytes, bool up) {
    Figure f;
    PinnedConn p;
    if (!p.Open(e)) {
        p.Close();
        return f;
    }
    const int from = up ? p.client : p.server;
    const int to = up ? p.server : p.client;
    uint64_t got = 0;
    std::vector<unsigned char> block(kChunk, 0x77);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::thread r([&] { got = ReadCount(to, bytes); });
    for (uint64_t sent = 0; sent < bytes; sent += kChunk)
        if (!WriteAll(from, block.data(), std::min<uint64_t>(kChunk, bytes - sent)))
            break;
    r.join();
    const auto t1 = Clock::now();
    const double cpu = CpuSeconds() - cpu0;
    f.ok = got == bytes;
    f.mbps = bytes / Seconds(t0, t1) / 1e6;
    f.cpuPerGiB = cpu / (bytes / 1073741824.0);
    p.Close();
    return f;
}

// ---- round trips ----

// Median microseconds of trips 1-byte exchanges over fd (the far end echoes).
double PingPong(int fd, int trips) {
    std::vector<double> us;
    unsigned char c = 1;
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1)
            return -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kLimitMs) <= 0 || recv(fd, &c, 1, 0) != 1)
            return -1;
        us.push_back(Seconds(t0, Clock::now()) * 1e6);
    }
    return kivbench::Summarise(us).median;
}

std::thread Echo(int fd) {
    return std::thread([fd] {
        unsigned char b[256];
        for (;;) {
            const ssize_t r = recv(fd, b, sizeof b, 0);
            if (r <= 0 || !WriteAll(fd, b, static_cast<size_t>(r)))
                break;
        }
    });
}

double DirectRtt(int trips) {
    uint16_t port = 0;
    const int lfd = ListenAny(&port);
    const int c = ConnectTo(port);
    const int s = AcceptOne(lfd);
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread t = Echo(s);
    const double r = PingPong(c, trips);
    shutdown(c, SHUT_WR);
    t.join();
    close(c);
    close(s);
    close(lfd);
    return r;
}

double PinRtt(Engines& e, int trips) {
    PinnedConn p;
    double r = -1;
    if (p.Open(e)) {
        const int on = 1;
        setsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread t = Echo(p.server);
        r = PingPong(p.client, trips);
        shutdown(p.server, SHUT_RDWR);
        t.join();
    }
    p.Close();
    return r;
}

// ---- UDP ----

int UdpSock() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return fd;
}

struct UdpEchoServer {
    int fd = UdpSock();
    uint16_t port = PortOf(fd);
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        unsigned char b[65536];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t r = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (r > 0)
                sendto(fd, b, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }};
    ~UdpEchoServer() {
        stop = true;
        t.join();
        close(fd);
    }
};

// Echoed datagrams per second to port, with up to kUdpWindow outstanding.
double UdpRate(uint16_t port, double seconds) {
    const int c = UdpSock();
    sockaddr_in to = Loopback(port);
    std::vector<unsigned char> d(kDatagram, 0x42), back(65536);
    uint64_t done = 0;
    int outstanding = 0;
    const auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        while (outstanding < kUdpWindow) {
            sendto(c, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++outstanding;
        }
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            outstanding = 0;  // the rest were lost
            continue;
        }
        while (recv(c, back.data(), back.size(), MSG_DONTWAIT) > 0) {
            ++done;
            --outstanding;
        }
        if (outstanding < 0)
            outstanding = 0;
    }
    const double rate = done / Seconds(t0, Clock::now());
    close(c);
    return rate;
}

double UdpPinRate(Engines& e, double seconds) {
    IKivTcp *a = nullptr, *b = nullptr;
    if (!e.Stream(&a, &b))
        return -1;
    UdpEchoServer echo;
    IUDPInOutPin* pa = CreateUDPInOutPin();
    IUDPInOutPin* pb = CreateUDPInOutPin();
    pa->BindSink(a, nullptr);
    pb->BindSink(b, nullptr);
    const uint16_t port = [] {
        const int fd = UdpSock();
        const uint16_t p = PortOf(fd);
        close(fd);
        return p;
    }();
    double r = -1;
    if (pa->InitListen("127.0.0.1", port) && pb->InitListen(nullptr, 0)) {
        pb->SetDesTarget("127.0.0.1", echo.port);
        r = UdpRate(port, seconds);
    }
    pa->Destroy();
    pb->Destroy();
    a->Destroy();
    b->ReleaseLife();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int mib = 256, runs = 3, trips = 2000;
    std::string outDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            smoke = true;
        else if (a == "--mib" && i + 1 < argc)
            mib = atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (a == "--trips" && i + 1 < argc)
            trips = atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            outDir = argv[++i];
    }
    if (smoke) {
        mib = 32;
        runs = 1;
        trips = 200;
    }
    const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
    const double udpSeconds = smoke ? 0.5 : 2.0;
    Engines e;
    if (!e.Open()) {
        fprintf(stderr, "engines could not be created\n");
        return 1;
    }
    std::vector<double> dGp, dCpu, sGp, sCpu, puGp, puCpu, pdGp, pdCpu, dRtt, pRtt, uDir, uPin;
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
        const Figure d = DirectTcp(bytes);
        const Figure s = StreamBulk(e, bytes);
        const Figure pu = PinGoodput(e, bytes, true);
        const Figure pd = PinGoodput(e, bytes, false);
        ok = ok && d.ok && s.ok && pu.ok && pd.ok;
        dGp.push_back(d.mbps);
        dCpu.push_back(d.cpuPerGiB);
        sGp.push_back(s.mbps);
        sCpu.push_back(s.cpuPerGiB);
        puGp.push_back(pu.mbps);
        puCpu.push_back(pu.cpuPerGiB);
        pdGp.push_back(pd.mbps);
        pdCpu.push_back(pd.cpuPerGiB);
        dRtt.push_back(DirectRtt(trips));
        pRtt.push_back(PinRtt(e, trips));
        UdpEchoServer echo;
        uDir.push_back(UdpRate(echo.port, udpSeconds));
        uPin.push_back(UdpPinRate(e, udpSeconds));
        if (pRtt.back() < 0 || uPin.back() <= 0)
            ok = false;
    }
    using kivbench::Show;
    using kivbench::Summarise;
    const double share = Summarise(pdGp).median / std::max(1e-9, Summarise(sGp).median);
    const double shareUp = Summarise(puGp).median / std::max(1e-9, Summarise(sGp).median);
    char head[256];
    snprintf(head, sizeof head, "pin_bench: %d MiB per transfer, %d runs, cores=%ld load=%.2f\n", mib, runs,
             sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
    std::string out = head;
    out += "                         goodput MB/s            CPU s/GiB (both ends)\n";
    out += "direct TCP               " + Show(Summarise(dGp)) + "    " + Show(Summarise(dCpu), "%.2f") + "\n";
    out += "stream bulk (SendBuff)   " + Show(Summarise(sGp)) + "    " + Show(Summarise(sCpu), "%.2f") + "\n";
    out += "pin, server to client    " + Show(Summarise(pdGp)) + "    " + Show(Summarise(pdCpu), "%.2f") + "\n";
    out += "pin, client to server    " + Show(Summarise(puGp)) + "    " + Show(Summarise(puCpu), "%.2f") + "\n";
    char line[256];
    snprintf(line, sizeof line, "pin/stream goodput: %.2f (server to client), %.2f (client to server); goal %.1f: %s\n",
             share, shareUp, kGoalShare, share >= kGoalShare ? "met" : "missed");
    out += line;
    out += "1-byte ping-pong RTT us: direct TCP " + Show(Summarise(dRtt)) + ", through pins " + Show(Summarise(pRtt)) +
           "\n";
    out += "UDP echo datagrams/s at 1200 B: direct " + Show(Summarise(uDir), "%.0f") + ", through pins " +
           Show(Summarise(uPin), "%.0f") + "\n";
    snprintf(line, sizeof line, "ratio=%.3f ratio_up=%.3f ok=%d\n", share, shareUp, ok ? 1 : 0);
    out += line;
    fputs(out.c_str(), stdout);
    if (!outDir.empty()) {
        std::ofstream f(outDir + "/pin_bench.txt");
        f << out;
    }
    return ok ? 0 : 1;
}
