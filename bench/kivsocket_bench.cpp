// The protocol machine in the simulator: handshakes per second of virtual
// time with many machines at once, CPU time per GB on a clean 1 Gbit/s link,
// and goodput under 5 % loss with FEC on and off.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "support/MachinePair.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

struct Quiet {
    Quiet() { GetKivGlobalCfg()->logOff = 1; }
    ~Quiet() { GetKivGlobalCfg()->logOff = 0; }
};

void BM_ConcurrentHandshakes(benchmark::State& state) {
    Quiet q;
    const int n = static_cast<int>(state.range(0));
    double virtualSec = 0;
    for (auto _ : state) {
        sim::SimScheduler sched;
        std::vector<std::unique_ptr<sim::SimLink>> links;
        std::vector<std::unique_ptr<sim::MachineEndpoint>> ends;
        sim::SimPathConfig p = sim::MachinePath(100, 20);
        for (int i = 0; i < n; ++i) {
            links.push_back(std::make_unique<sim::SimLink>(sched, sim::SimLinkConfig::Symmetric(p, i + 1)));
            sim::MachineEndpointConfig ca, cb;
            ca.active = true;
            ca.streamId = static_cast<uint16_t>(2 * i + 1);
            cb.streamId = static_cast<uint16_t>(2 * i + 2);
            ca.window[1] = cb.window[1] = 256;
            ends.push_back(std::make_unique<sim::MachineEndpoint>(sched, *links.back(), sim::SimSide::kA, ca));
            ends.push_back(std::make_unique<sim::MachineEndpoint>(sched, *links.back(), sim::SimSide::kB, cb));
            sim::MachineEndpoint::Pair(*ends[ends.size() - 2], *ends.back());
        }
        const sim::SimTime start = sched.Now();
        for (int i = 0; i < n; ++i)
            ends[2 * i]->StartConnect();
        int done = 0;
        sched.RunUntil(
            [&] {
                done = 0;
                for (int i = 0; i < n; ++i)
                    done += ends[2 * i]->Connected() && ends[2 * i + 1]->Connected();
                return done == n;
            },
            sim::Sec(30));
        virtualSec = static_cast<double>(sched.Now() - start) / sim::kNsPerSec;
        if (done != n)
            state.SkipWithError("not every machine connected");
        for (auto& e : ends)
            e->StopTimers();
    }
    state.counters["handshakes_per_virtual_s"] = static_cast<double>(n) / virtualSec;
    state.counters["virtual_ms"] = virtualSec * 1000;
}
BENCHMARK(BM_ConcurrentHandshakes)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CleanGigabitBulk(benchmark::State& state) {
    Quiet q;
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    double virtualSec = 0;
    uint64_t resent = 0;
    for (auto _ : state) {
        sim::MachinePair s(sim::MachinePath(1000, 10), 3);
        s.Bulk(0, bytes, 0, 0);
        s.Make();
        s.Connect();
        const sim::SimTime start = s.sched.Now();
        if (!s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(600)))
            state.SkipWithError("transfer did not finish");
        virtualSec = static_cast<double>(s.sched.Now() - start) / sim::kNsPerSec;
        resent = s.a->Sock().m_Info.m_nResendBytes.Get();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["goodput_MBps_virtual"] = static_cast<double>(bytes) / virtualSec / 1e6;
    state.counters["resent_share"] = static_cast<double>(resent) / static_cast<double>(bytes);
}
BENCHMARK(BM_CleanGigabitBulk)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LossyGoodputFec(benchmark::State& state) {
    Quiet q;
    const bool fec = state.range(0) != 0;
    const uint64_t bytes = 16ull << 20;
    double goodput = 0;
    uint64_t resent = 0, rebuilt = 0;
    for (auto _ : state) {
        sim::SimPathConfig p = sim::MachinePath(20, 40);
        p.impair.loss = 0.05;
        sim::MachinePair s(p, 5);
        s.Bulk(0, bytes, 0, 0);
        s.ca.fec = s.cb.fec = fec;
        s.Make();
        s.Connect();
        const sim::SimTime start = s.sched.Now();
        if (!s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(600)))
            state.SkipWithError("transfer did not finish");
        goodput = static_cast<double>(bytes) / (static_cast<double>(s.sched.Now() - start) / sim::kNsPerSec);
        resent = s.a->Sock().m_Info.m_nResendBytes.Get();
        rebuilt = s.b->Sock().m_Info.m_nFecRebuilt.Get();
    }
    state.counters["goodput_Bps_virtual"] = goodput;
    state.counters["resent_bytes"] = static_cast<double>(resent);
    state.counters["fec_rebuilt"] = static_cast<double>(rebuilt);
}
BENCHMARK(BM_LossyGoodputFec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
