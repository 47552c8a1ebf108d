// Receive throughput of 1300-byte datagrams on loopback: through CSubUdp
// into the packet handler, against a plain recvmmsg loop with the same batch
// size. Two sender threads keep the receiving socket saturated; the figure
// is what the receiver takes in per second.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/UdpHead.h"
#include "io/SubUdp.h"
#include "io/kiv_poller_pool.h"

namespace {

constexpr int kDatagram = 1300;
constexpr int kSenders = 2;
constexpr int kBatch = 64;
constexpr int64_t kPerIteration = 20000;

class Blaster {
public:
    explicit Blaster(uint16_t port) {
        for (int i = 0; i < kSenders; ++i)
            m_threads.emplace_back([this, port] { Run(port); });
    }
    ~Blaster() {
        m_stop = true;
        for (auto& t : m_threads)
            t.join();
    }

private:
    void Run(uint16_t port) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<unsigned char> d(kDatagram, 0);
        d[20] = kUdpTypeData;
        KivUdpHeadSetChecksum(d.data());
        mmsghdr m[kBatch];
        iovec v[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            v[i] = {d.data(), d.size()};
            memset(&m[i], 0, sizeof m[i]);
            m[i].msg_hdr.msg_name = &to;
            m[i].msg_hdr.msg_namelen = sizeof to;
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        while (!m_stop.load(std::memory_order_relaxed))
            sendmmsg(s, m, kBatch, 0);
        close(s);
    }
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

void Report(benchmark::State& st, int64_t n) {
    st.SetItemsProcessed(n);
    st.SetBytesProcessed(n * kDatagram);
    st.counters["Gbit"] = benchmark::Counter(static_cast<double>(n) * kDatagram * 8 / 1e9, benchmark::Counter::kIsRate);
}

void BM_PlainRecvmmsg(benchmark::State& st) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    std::vector<unsigned char> bufs(static_cast<size_t>(kBatch) * 2048);
    mmsghdr m[kBatch];
    iovec v[kBatch];
    sockaddr_in6 from[kBatch];
    Blaster blast(ntohs(a.sin_port));
    int64_t total = 0;
    for (auto _ : st) {
        int64_t got = 0;
        while (got < kPerIteration) {
            for (int i = 0; i < kBatch; ++i) {
                v[i] = {bufs.data() + i * 2048, 2048};
                memset(&m[i].msg_hdr, 0, sizeof m[i].msg_hdr);
                m[i].msg_hdr.msg_name = &from[i];
                m[i].msg_hdr.msg_namelen = sizeof from[i];
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            int k = recvmmsg(s, m, kBatch, 0, nullptr);
            if (k > 0) {
                got += k;
                benchmark::DoNotOptimize(bufs[0]);
            } else {
                pollfd p{s, POLLIN, 0};
                poll(&p, 1, 100);
            }
        }
        total += got;
    }
    Report(st, total);
    close(s);
}

class CountingEngine : public IKivUdpEngine {
public:
    void _OnRead(CKivBuff* b) override {
        benchmark::DoNotOptimize(b->GetBuff()[20]);
        count.fetch_add(1, std::memory_order_relaxed);
    }
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return nullptr; }
    int Create(const char*, uint16_t) override { return 0; }
    std::atomic<int64_t> count{0};
};

void BM_SubUdpToPacketHandler(benchmark::State& st) {
    CountingEngine e;
    CSubUdp* s = new CSubUdp();
    s->SetEngine(&e);
    if (!s->Bind("127.0.0.1", 0)) {
        st.SkipWithError("bind failed");
        s->Release();
        return;
    }
    Blaster blast(ntohs(reinterpret_cast<sockaddr_in*>(s->GetLocalAddr())->sin_port));
    int64_t total = 0;
    for (auto _ : st) {
        int64_t start = e.count.load(std::memory_order_relaxed);
        while (e.count.load(std::memory_order_relaxed) - start < kPerIteration)
            std::this_thread::yield();
        total += e.count.load(std::memory_order_relaxed) - start;
    }
    Report(st, total);
    s->Close();
    s->Release();
}

// One receive poller, as the plain loop has one thread.
int g_onePoller = (kiv_poller_pool_set_size(0, 1), 0);

}  // namespace

BENCHMARK(BM_PlainRecvmmsg)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SubUdpToPacketHandler)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
