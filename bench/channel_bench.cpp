// Goodput of the channels over the simulated link, in virtual time: a bulk
// transfer on the byte channel from A to B, reported as a fraction of the
// link's payload capacity, the bytes resent as a fraction of the payload, and
// the CPU seconds the run takes per GiB delivered (both ends and the
// simulator together). Arguments: link Mbit/s, round trip ms, loss in tenths
// of a percent.

#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>

#include "support/ChannelEndpoint.h"

namespace {

double ThreadCpuSec() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_ChannelGoodput(benchmark::State& state) {
    const int64_t mbit = state.range(0);
    const int64_t rttMs = state.range(1);
    const double loss = static_cast<double>(state.range(2)) / 1000.0;
    const int payload = 1276;
    // Long enough for the rate controller to settle: about 8 s at capacity.
    const int64_t capacity = mbit * 1000 * 1000 / 8;
    const uint64_t bytes = static_cast<uint64_t>(capacity) * 8;
    double goodput = 0, resent = 0, seconds = 0, cpu = 0;
    for (auto _ : state) {
        sim::SimScheduler sched;
        sim::SimPathConfig p;
        p.bandwidth = capacity;
        p.queue_bytes = static_cast<size_t>(std::max<int64_t>(capacity * rttMs / 1000, 64 * 1024));
        p.overhead_bytes = 28;
        p.impair.delay = sim::Ms(rttMs / 2);
        p.impair.loss = loss;
        sim::SimLink link(sched, sim::SimLinkConfig::Symmetric(p, 5));
        sim::ChannelEndpointConfig ca, cb;
        ca.seed = cb.peerSeed = 1;
        cb.seed = ca.peerSeed = 2;
        ca.bytes[1] = cb.expect[1] = bytes;
        ca.payload = cb.payload = payload;
        sim::ChannelEndpoint a(sched, link, sim::SimSide::kA, ca);
        sim::ChannelEndpoint b(sched, link, sim::SimSide::kB, cb);
        a.Start();
        b.Start();
        const double c0 = ThreadCpuSec();
        const bool done = sched.RunUntil([&] { return b.AllReceived(); }, sim::Sec(600));
        cpu = ThreadCpuSec() - c0;
        seconds = static_cast<double>(sched.Now()) / sim::kNsPerSec;
        // Capacity in payload terms: each packet also carries 24 + 28 header bytes.
        const double payloadCapacity = static_cast<double>(capacity) * payload / (payload + 24 + 28);
        goodput = done ? static_cast<double>(bytes) / seconds / payloadCapacity : 0.0;
        resent = static_cast<double>(a.Info().m_nResendBytes) / static_cast<double>(bytes);
    }
    state.counters["goodput_of_capacity"] = goodput;
    state.counters["resent_of_payload"] = resent;
    state.counters["virtual_s"] = seconds;
    state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1u << 30));
}

BENCHMARK(BM_ChannelGoodput)
    ->ArgsProduct({{100, 1000}, {20, 100}, {0, 10, 50}})
    ->ArgNames({"mbit", "rtt_ms", "loss_permille"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
