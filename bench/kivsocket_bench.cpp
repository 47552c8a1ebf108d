// The protocol machine in the simulator: handshakes per second of virtual
// time with many machines at once, CPU time per GB on a clean 1 Gbit/s link,
// goodput under 5 % loss with FEC on and off, and the protocol alone: CPU
// time per data packet on each side without data generation or checking,
// the simulator's own time apart.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/MachinePair.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

// Turns logging off for the lifetime of the object, early returns included. The destructor writes
// 0 rather than the earlier value, so a nested Quiet would turn logging on again when the inner
// one ends.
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
        // Declared after sched and links, so the endpoints, which were built on both, are
        // destroyed first.
        std::vector<std::unique_ptr<sim::MachineEndpoint>> ends;
        sim::SimPathConfig p = sim::MachinePath(100, 20);
        for (int i = 0; i < n; ++i) {
            links.push_back(std::make_unique<sim::SimLink>(sched, sim::SimLinkConfig::Symmetric(p, i + 1)));
            sim::MachineEndpointConfig ca, cb;
            ca.active = true;
            // Ids are unique across all machines: pair 0 gets 1 and 2, pair 999 gets 1999 and
            // 2000. The 16-bit type holds this up to 32767 pairs.
            ca.streamId = static_cast<uint16_t>(2 * i + 1);
            cb.streamId = static_cast<uint16_t>(2 * i + 2);
            ca.window[1] = cb.window[1] = 256;
            ends.push_back(std::make_unique<sim::MachineEndpoint>(sched, *links.back(), sim::SimSide::kA, ca));
            ends.push_back(std::make_unique<sim::MachineEndpoint>(sched, *links.back(), sim::SimSide::kB, cb));
            // Each pass adds the active end and then the passive one, so pair i sits at 2 * i and
            // 2 * i + 1. The loops below rely on that order.
            sim::MachineEndpoint::Pair(*ends[ends.size() - 2], *ends.back());
        }
        const sim::SimTime start = sched.Now();
        for (int i = 0; i < n; ++i)
            ends[2 * i]->StartConnect();
        int done = 0;
        sched.RunUntil(
            [&] {
                // Reset on each call, because the predicate is evaluated repeatedly and must count
                // afresh. A pair counts only when both of its ends are connected. The variable
                // lives outside the lambda so that the check after the run can read the last
                // count.
                done = 0;
                for (int i = 0; i < n; ++i)
                    done += ends[2 * i]->Connected() && ends[2 * i + 1]->Connected();
                return done == n;
            },
            sim::Sec(30));
        // Simulated time from the first StartConnect until the run stopped, not wall time.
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
    // The argument is in MiB: 256 becomes 268,435,456 bytes.
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    double virtualSec = 0;
    uint64_t resent = 0;
    for (auto _ : state) {
        sim::MachinePair s(sim::MachinePath(1000, 10), 3);
        // The transfer is configured before Make and Connect. The start time is read after them,
        // so the virtual time spent connecting is not part of the goodput.
        s.Bulk(0, bytes, 0, 0);
        s.Make();
        s.Connect();
        const sim::SimTime start = s.sched.Now();
        // The limit is 600 s of virtual time, so a stalled transfer ends the run with an error
        // instead of going on without end.
        if (!s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(600)))
            state.SkipWithError("transfer did not finish");
        virtualSec = static_cast<double>(s.sched.Now() - start) / sim::kNsPerSec;
        resent = s.a->Sock().m_Info.m_nResendBytes.Get();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["goodput_MBps_virtual"] = static_cast<double>(bytes) / virtualSec / 1e6;
    // Both this and the goodput come from the last iteration, since virtualSec and resent are
    // overwritten each time; bytes is one iteration's size to match.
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
        // Set on both sides, and before Make. The path and the other arguments are the same for
        // both benchmark arguments, so FEC is the only setting that differs.
        s.ca.fec = s.cb.fec = fec;
        s.Make();
        s.Connect();
        const sim::SimTime start = s.sched.Now();
        if (!s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(600)))
            state.SkipWithError("transfer did not finish");
        goodput = static_cast<double>(bytes) / (static_cast<double>(s.sched.Now() - start) / sim::kNsPerSec);
        resent = s.a->Sock().m_Info.m_nResendBytes.Get();
        // Resent bytes are read at the sender a, rebuilt packets at the receiver b.
        rebuilt = s.b->Sock().m_Info.m_nFecRebuilt.Get();
    }
    state.counters["goodput_Bps_virtual"] = goodput;
    state.counters["resent_bytes"] = static_cast<double>(resent);
    state.counters["fec_rebuilt"] = static_cast<double>(rebuilt);
}
BENCHMARK(BM_LossyGoodputFec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Counts the calling thread only, so CPU time used by other threads of the process does not enter
// the result.
double ThreadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Arguments: the byte channel's ring in packets on both sides, and whether
// to count instructions and L1 data misses instead of timing (the counters
// are switched per side, which costs system calls and skews the times).
void BM_ProtocolOnly(benchmark::State& state) {
    Quiet q;
    const uint32_t window = static_cast<uint32_t>(state.range(0));
    const bool counters = state.range(1) != 0;
    // KIV_BENCH_MIB shortens the run; KIV_BENCH_COLLECT=a or b makes callgrind
    // (--collect-atstart=no) collect that side alone.
    const char* mib = std::getenv("KIV_BENCH_MIB");
    // The variable is in MiB: 64 gives 67,108,864 bytes, and without it the run moves 256 MiB.
    const uint64_t bytes = (mib ? std::strtoull(mib, nullptr, 10) : 256ull) << 20;
    sim::CostMeter meter;
    // Only a value starting with b selects side b; any other value that is set selects side a.
    if (const char* side = std::getenv("KIV_BENCH_COLLECT"))
        meter.CollectOnly(side[0] == 'b' ? sim::CostMeter::kSideB : sim::CostMeter::kSideA);
    // The counters are opened only for runs that ask for them. If that fails, this argument pair
    // is skipped before the loop starts, and the timing runs are not affected.
    if (counters && !meter.OpenCounters()) {
        state.SkipWithError((std::string("no hardware counters here: ") + std::strerror(errno)).c_str());
        return;
    }
    double cpu = 0, dataA = 0, dataB = 0;
    // Going by the results below, account 0 is side a, account 1 is side b and account 2 is the
    // simulator.
    uint64_t ticks[sim::CostMeter::kAccounts] = {0, 0, 0};
    uint64_t count[2][sim::CostMeter::kCounters] = {{0, 0}, {0, 0}};
    for (auto _ : state) {
        sim::MachinePair s(sim::MachinePath(1000, 10), 3);
        s.Bulk(0, bytes, 0, 0);
        s.ca.protocolOnly = s.cb.protocolOnly = true;
        s.ca.window[1] = s.cb.window[1] = window;
        s.Make();
        s.Connect();
        // Attached only once the connection is up, so the work of connecting is charged to neither
        // side.
        s.a->m_meter = s.b->m_meter = &meter;
        // The packet counts up to here are subtracted later, so the per-packet figures cover the
        // same span as the meter.
        const uint64_t sentBefore = s.a->m_dataSent;
        const uint64_t arrivedBefore = s.link->Stats(sim::SimSide::kA).delivered;
        meter.Start();
        const double c0 = ThreadCpuNs();
        if (!s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(600)))
            state.SkipWithError("transfer did not finish");
        // Read before the meter is stopped, so the cost of stopping it is not in the CPU time.
        cpu = ThreadCpuNs() - c0;
        meter.Stop();
        // Detached before the pair is torn down at the end of the iteration, so that the teardown
        // is not metered.
        s.a->m_meter = s.b->m_meter = nullptr;
        dataA = static_cast<double>(s.a->m_dataSent - sentBefore);
        // Side b is divided by the datagrams the link delivered from a, not by those a sent, so a
        // lost packet adds nothing to b's count.
        dataB = static_cast<double>(s.link->Stats(sim::SimSide::kA).delivered - arrivedBefore);
        for (int a = 0; a < sim::CostMeter::kAccounts; ++a)
            ticks[a] = meter.Ticks(a);
        for (int a = 0; a < 2; ++a)
            for (int c = 0; c < sim::CostMeter::kCounters; ++c)
                count[a][c] = meter.Count(a, c);
    }
    const double total = static_cast<double>(ticks[0] + ticks[1] + ticks[2]);
    if (counters) {
        state.counters["instr_per_pkt_a"] = static_cast<double>(count[0][sim::CostMeter::kInstructions]) / dataA;
        state.counters["instr_per_pkt_b"] = static_cast<double>(count[1][sim::CostMeter::kInstructions]) / dataB;
        state.counters["l1d_miss_per_pkt_a"] = static_cast<double>(count[0][sim::CostMeter::kL1dMisses]) / dataA;
        state.counters["l1d_miss_per_pkt_b"] = static_cast<double>(count[1][sim::CostMeter::kL1dMisses]) / dataB;
    } else {
        // The thread's CPU time shared out by each account's part of the cycles.
        state.counters["ns_per_pkt_a"] = cpu * static_cast<double>(ticks[0]) / total / dataA;
        // With 2e9 ns of CPU time, ticks of 50, 30 and 20 and 100,000 packets on each side, a
        // costs 10,000 ns per packet, b 6,000 and the simulator 4,000.
        state.counters["ns_per_pkt_b"] = cpu * static_cast<double>(ticks[1]) / total / dataB;
        state.counters["sim_ns_per_pkt"] = cpu * static_cast<double>(ticks[2]) / total / dataA;
    }
    state.counters["data_pkts_a"] = dataA;
    state.counters["data_pkts_b"] = dataB;
}
// Four windows times two counter modes make eight runs of one iteration each.
BENCHMARK(BM_ProtocolOnly)
    ->ArgsProduct({{4096, 16384, 65536, 131072}, {0, 1}})
    ->ArgNames({"window", "counters"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
