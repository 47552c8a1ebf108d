// One stream between two engines over loopback, bytes on channel 1 from the
// connecting side as fast as back-pressure lets them: goodput (bytes the
// receiving application got per second), CPU seconds per GiB moved (the
// whole process: both engines, their threads and the sender), and the share
// of sent payload that was resent (the sending stream's statistics).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "link/KivInfo.h"
#include "support/EnginePair.h"

namespace {

constexpr int64_t kPerIteration = 256ll << 20;
// 256 MiB is exactly 8192 chunks of this size, so the send loop ends on kPerIteration without
// overshooting.
constexpr int kChunk = 32768;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr int kLimitMs = 60000;

// Counts what arrives; wakes the sender on the stream's room signals.
class CountingSink : public IKivTcpSink {
public:
    void OnStreamConnect(IKivTcp* t, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        if (code == 0 && t->GetLinkDirect() == 0)
            m_accepted = t->GetStreamID();
        // Failed connects are counted too, so a waiter wakes at once instead of sitting out the
        // time limit. Whether the stream is really up is checked afterwards with IsConnected.
        m_connects++;
        m_cv.notify_all();
    }
    void OnStreamRead(IKivTcp*, const unsigned char*, int n) override {
        // fetch_add returns the value before the addition, so n is added again to get the total
        // including this read.
        const int64_t total = m_read.fetch_add(n, std::memory_order_relaxed) + n;
        // Below the target a read costs two atomic operations and no lock. Taking the mutex before
        // notifying keeps a waiter that has just tested its predicate from missing the wake-up.
        if (total >= m_target.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> g(m_mu);
            m_cv.notify_all();
        }
    }
    void OnStreamNeedMoreData(IKivTcp*, int64_t) override { Room(); }
    void OnStreamChancetoFillBuff(IKivTcp*) override { Room(); }

    void Room() {
        std::lock_guard<std::mutex> g(m_mu);
        // A counter rather than a flag: a signal that comes between a refused send and the wait
        // still makes m_room differ from the value the sender saw last.
        m_room++;
        m_cv.notify_all();
    }
    template <class P>
    bool Wait(P pred, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    // Returns the current count after a timeout as well, so the caller can pass the result
    // straight into its next call.
    uint64_t WaitRoom(uint64_t seen, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_room != seen; });
        return m_room;
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    // The initial target is out of reach, so reads wake nobody until the benchmark sets a real
    // one.
    std::atomic<int64_t> m_read{0}, m_target{INT64_MAX};
    int m_connects = 0;
    uint16_t m_accepted = 0;
    uint64_t m_room = 0;
};

double CpuSeconds() {
    // User and system time of all threads in the process, in seconds.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_StreamLoopback(benchmark::State& state) {
    kivtest::WarmUpEngines();
    // The engines keep pointers to these sinks, which live until after both engines are destroyed
    // at the end of the function.
    CountingSink sa, sb;
    ITembrix* ea = CreateTembrix();
    ITembrix* eb = CreateTembrix();
    ea->SetSink(&sa);
    eb->SetSink(&sb);
    IKivTcp* t = nullptr;
    bool ok = ea->Create("127.0.0.1", 0) == 1 && eb->Create("127.0.0.1", 0) == 1;
    if (ok) {
        t = ea->Connect("127.0.0.1", kivtest::PortOf(eb->GetLocalAddr()), 0, 0, 0, kivtest::kConnectCfgValue, nullptr,
                        nullptr, nullptr, 0);
        // Both sides must have reported a connect. The short-circuit also keeps a null t from
        // being used.
        ok = t && sa.Wait([&] { return sa.m_connects > 0; }, kLimitMs) &&
             sb.Wait([&] { return sb.m_connects > 0; }, kLimitMs) && t->IsConnected();
    }
    if (!ok) {
        state.SkipWithError("the stream did not connect");
    } else {
        std::vector<unsigned char> data(kChunk, 0x5a);
        CKivInfo* info = static_cast<CKivInfo*>(t->GetKivInfo());
        // Baselines, so that traffic from before the loop stays out of the resent share.
        const uint64_t sent0 = info->m_nSendBytes.Get(), resent0 = info->m_nResendBytes.Get();
        const double cpu0 = CpuSeconds();
        int64_t moved = 0;
        for (auto _ : state) {
            // m_read is never reset, so the target is the running total plus 256 MiB. It is stored
            // before the first send, so the read that reaches it will notify.
            const int64_t target = sb.m_read.load() + kPerIteration;
            sb.m_target.store(target);
            // With a timeout of 0 this does not block; it just fetches the current signal count.
            uint64_t room = sa.WaitRoom(0, 0);
            for (int64_t queued = 0; queued < kPerIteration && t->IsConnected();) {
                // Only a return of 1 counts as queued. Otherwise the sender waits for a new room
                // signal, but at most 20 ms, and tries the same chunk again. The loop also ends if
                // the stream disconnects.
                if (t->SendBuff(data.data(), kChunk) == 1)
                    queued += kChunk;
                else
                    room = sa.WaitRoom(room, 20);
            }
            if (!sb.Wait([&] { return sb.m_read.load() >= target; }, kLimitMs)) {
                state.SkipWithError("the data did not arrive");
                break;
            }
            // Added only after the receiver has everything, so a failed iteration does not count
            // as moved.
            moved += kPerIteration;
        }
        const double cpu = CpuSeconds() - cpu0;
        const uint64_t sent = info->m_nSendBytes.Get() - sent0, resent = info->m_nResendBytes.Get() - resent0;
        state.SetBytesProcessed(moved);
        state.counters["cpu_s_per_GiB"] = moved ? cpu / (static_cast<double>(moved) / kGiB) : 0.0;
        state.counters["resent_share"] = sent ? static_cast<double>(resent) / static_cast<double>(sent) : 0.0;
        t->Close(0);
    }
    // Reached on the failure path too, where t may be null or a stream that never connected. The
    // stream is destroyed before the engines.
    if (t)
        t->Destroy();
    ea->Destroy();
    eb->Destroy();
}
BENCHMARK(BM_StreamLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
