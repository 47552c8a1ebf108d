// Cost of the simulated network in wall time: how many datagrams per second
// it moves through a 1 Gbit/s path. Protocol benchmarks over the simulator
// pay at least this per datagram.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/SimLink.h"
#include "support/SimScheduler.h"

namespace {
using namespace sim;

constexpr int64_t kGigabit = 125000000;  // bytes/s
constexpr size_t kPayload = 1200;
constexpr int kBatch = 1000;

class Counter : public SimEndpoint {
public:
    void OnDatagram(const uint8_t* data, size_t len) override {
        ++count;
        bytes += len;
        last = data[len - 1];
    }
    uint64_t count = 0, bytes = 0;
    uint8_t last = 0;
};

SimPathConfig Gigabit(bool impaired) {
    SimPathConfig cfg;
    cfg.bandwidth = kGigabit;
    cfg.overhead_bytes = 28;
    cfg.impair.delay = Ms(5);
    if (impaired) {
        cfg.impair.loss = 0.01;
        cfg.impair.burst.enabled = true;
        cfg.impair.burst.p_good_to_bad = 0.001;
        cfg.impair.burst.p_bad_to_good = 0.3;
        cfg.impair.jitter = Us(200);
        cfg.impair.reorder = 0.01;
        cfg.impair.duplicate = 0.01;
    }
    return cfg;
}

void Report(benchmark::State& state, SimScheduler& sched, const Counter& rx, uint64_t sent) {
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(rx.bytes));
    // Virtual seconds simulated per wall second.
    state.counters["virtual_per_wall"] =
        benchmark::Counter(static_cast<double>(sched.Now()) / kNsPerSec, benchmark::Counter::kIsRate);
}

// Bursts of back-to-back datagrams through the bottleneck queue.
void BM_SimLinkBurst(benchmark::State& state) {
    SimScheduler sched;
    SimLink link(sched, SimLinkConfig::Symmetric(Gigabit(state.range(0) != 0), 7));
    Counter rx;
    link.Attach(SimSide::kB, &rx);
    std::vector<uint8_t> dgram(kPayload, 0x42);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            link.Send(SimSide::kA, dgram.data(), dgram.size());
        sent += kBatch;
        sched.RunUntil(kSimForever);
    }
    benchmark::DoNotOptimize(rx.last);
    Report(state, sched, rx, sent);
}
BENCHMARK(BM_SimLinkBurst)->Arg(0)->Arg(1)->ArgName("impaired");

// A sender paced by its own timer at line rate, and a receiver answering
// every 16th datagram with a small acknowledgement: the event pattern of a
// protocol run.
void BM_SimLinkPaced(benchmark::State& state) {
    SimScheduler sched;
    SimLink link(sched, SimLinkConfig::Symmetric(Gigabit(state.range(0) != 0), 7));
    std::vector<uint8_t> dgram(kPayload, 0x42);
    const uint8_t ack[40] = {4};
    class Acker : public Counter {
    public:
        explicit Acker(SimLink& l, const uint8_t* a) : m_link(l), m_ack(a) {}
        void OnDatagram(const uint8_t* data, size_t len) override {
            Counter::OnDatagram(data, len);
            if (count % 16 == 0)
                m_link.Send(SimSide::kB, m_ack, 40);
        }

    private:
        SimLink& m_link;
        const uint8_t* m_ack;
    } rx(link, ack);
    Counter tx;
    link.Attach(SimSide::kA, &tx);
    link.Attach(SimSide::kB, &rx);
    const SimTime gap = static_cast<SimTime>((kPayload + 28) * kNsPerSec / kGigabit);
    int left = 0;
    std::function<void()> pace = [&] {
        link.Send(SimSide::kA, dgram.data(), dgram.size());
        if (--left > 0)
            sched.After(gap, pace);
    };
    uint64_t sent = 0;
    for (auto _ : state) {
        left = kBatch;
        sched.After(0, pace);
        sched.RunUntil(kSimForever);
        sent += kBatch;
    }
    benchmark::DoNotOptimize(rx.last);
    Report(state, sched, rx, sent);
}
BENCHMARK(BM_SimLinkPaced)->Arg(0)->Arg(1)->ArgName("impaired");

// The scheduler alone: schedule and run one timer.
void BM_SchedulerEvent(benchmark::State& state) {
    SimScheduler sched;
    uint64_t ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            sched.After(Us(i % 97), [&ran] { ++ran; });
        sched.RunUntil(kSimForever);
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(static_cast<int64_t>(ran));
}
BENCHMARK(BM_SchedulerEvent);
}  // namespace

BENCHMARK_MAIN();
