// Datagrams per second through the process-wide sender to the wire (1300-byte
// datagrams to a loopback socket nobody reads, so the kernel drops them once
// the receive buffer is full) against a plain sendmmsg loop with the same
// batch size on the same socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ReclaimTick.h"
#include "base/KivBuff.h"
#include "base/Ref.h"
#include "io/SendEngine.h"
#include "io/SubUdp.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
constexpr int kDatagram = 1300;
constexpr int kPayload = kDatagram - kUdpHeadSize;
// Buffers the producer keeps queued ahead of the sender.
constexpr uint64_t kInFlight = 2048;

ReclaimTick g_tick;

// The sink: bound on loopback, never read.
struct Sink {
    int fd;
    sockaddr_in addr{};
    Sink() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    }
    ~Sink() { close(fd); }
};

void SetRates(benchmark::State& state, uint64_t datagrams) {
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    state.SetBytesProcessed(static_cast<int64_t>(datagrams) * kDatagram);
    state.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(datagrams) * kDatagram * 8 / 1e9, benchmark::Counter::kIsRate);
}

// Arguments: the distinct datagram buffers the loop cycles through, and
// whether the socket also waits in an epoll set for reading. One batch's
// worth of buffers keeps them in the first cache levels; as many as the
// sender holds queued (kInFlight plus a batch) makes the kernel copy from
// where the sender's buffers are. A bound socket of the library is always
// polled for reading, and the kernel then runs the poll set's wake-up check
// for every datagram it frees: both together are the sender's own ceiling.
void BM_PlainSendmmsg(benchmark::State& state) {
    Sink sink;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The same socket buffer the bound socket asks for.
    int want = kKivSockBufWant;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    int ep = -1;
    if (state.range(1)) {
        ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    const size_t count = static_cast<size_t>(state.range(0));
    // The pool's storage stride for this datagram size.
    constexpr size_t kStride = 2048;
    std::vector<unsigned char> data(count * kStride, 0);
    size_t next = 0;
    mmsghdr m[kSendBatchMax];
    iovec v[kSendBatchMax];
    uint64_t sent = 0;
    for (auto _ : state) {
        memset(m, 0, sizeof m);
        for (int i = 0; i < kSendBatchMax; ++i) {
            v[i].iov_base = &data[next * kStride];
            next = next + 1 == count ? 0 : next + 1;
            v[i].iov_len = kDatagram;
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
            m[i].msg_hdr.msg_name = &sink.addr;
            m[i].msg_hdr.msg_namelen = sizeof sink.addr;
        }
        int r = sendmmsg(fd, m, kSendBatchMax, 0);
        if (r > 0)
            sent += static_cast<uint64_t>(r);
    }
    SetRates(state, sent);
    close(fd);
    if (ep >= 0)
        close(ep);
}
BENCHMARK(BM_PlainSendmmsg)
    ->Args({kSendBatchMax, 0})
    ->Args({kInFlight + kSendBatchMax, 0})
    ->Args({kInFlight + kSendBatchMax, 1})
    ->ArgNames({"buffers", "polled"})
    ->UseRealTime();

// The benchmark thread produces data packets (pool, header, queue) while the
// sender threads stamp, batch and send them; one iteration is one batch.
void BM_SendEngine(benchmark::State& state) {
    GetKivGlobalCfg()->sendThreads = static_cast<int>(state.range(0));
    Sink sink;
    // The bound socket and the process's wire: batched socket, sendmmsg.
    CSubUdp* sock = new CSubUdp();
    sock->Bind("127.0.0.1", 0);
    std::atomic<uint32_t> slot{0};
    uint64_t posted = 0;
    {
        CSendEngine se;
        se.Start();
        for (auto _ : state) {
            while (posted - se.GetStats().sent > kInFlight)
                std::this_thread::yield();
            for (int i = 0; i < kSendBatchMax; ++i) {
                CKivBuff* b = GetEmptyKivBuff(kDatagram);
                b->ChangeDataPoint(kPayload);
                UdpHead* h = b->GetSendHead();
                memset(h, 0, sizeof *h);
                h->bType = kUdpTypeData;
                b->SetSendIndexSlot(&slot);
                b->SetTo(sock);
                b->SetToAddr(reinterpret_cast<sockaddr*>(&sink.addr));
                se.PostBuff(b, kSendQueueNormal, 0);
                b->Release();
            }
            posted += kSendBatchMax;
        }
        // Count what reached the wire, not what was queued.
        while (se.GetStats().sent < posted)
            std::this_thread::yield();
        KivSendStats st = se.GetStats();
        SetRates(state, st.sent);
        state.counters["sleeps/batch"] =
            benchmark::Counter(st.batches ? static_cast<double>(st.sleeps) / static_cast<double>(st.batches) : 0);
        se.Stop();
    }
    GetKivGlobalCfg()->sendThreads = 0;
    sock->Release();
}
BENCHMARK(BM_SendEngine)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
