// What a stream's cipher steps cost: goodput and CPU seconds per GiB of one
// stream between two engines on loopback (one process, both ends' CPU
// counted), with no cipher, the copy-only cipher (the stream's own encrypt
// and decrypt steps: pooled buffers, copies, the send lock) and the
// authenticating counter cipher of the tests, each with one and with four
// sending threads, in one run.
//
// Usage: crypto_bench [--smoke] [--out DIR] [--mib N] [--runs R]

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchProc.h"
#include "support/EnginePair.h"
#include "support/TestCiphers.h"
#include "tembrix/ITembrix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Least copy/none goodput with one sender that the report calls "met". It picks a word in the
// report; the exit code does not depend on it.
constexpr double kGoalRatio = 0.85;
// Upper limit of one SendBuff call. The source block is two of these long, so an offset below
// kChunk plus a full chunk stays inside it.
constexpr int kChunk = 64 * 1024;
constexpr int kStallMs = 30000;

// User plus system time of the whole process, over its threads. The difference of two readings
// therefore holds the senders' work and that of both engines.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The receiving stream's sink: counts bytes, nothing else.
class CountSink : public IKivTcpSink {
public:
    // Wakes the waiter only once the target is reached, so a read in mid-transfer costs a lock and
    // an addition but no wake-up. An n of zero or less adds nothing.
    void OnStreamRead(IKivTcp*, const unsigned char*, int n) override {
        std::lock_guard<std::mutex> g(m_mu);
        bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
        if (bytes >= want)
            m_cv.notify_all();
    }
    void OnCryptEvent(IKivTcp*, int code, int) override {
        std::lock_guard<std::mutex> g(m_mu);
        // Code 4 is the one event not counted as a failure. Any other makes Await return false at
        // once instead of waiting out the stall limit.
        if (code != 4)
            ++failures;
        m_cv.notify_all();
    }
    // Waits until want bytes arrived; false when nothing moved for kStallMs.
    bool Await() {
        std::unique_lock<std::mutex> g(m_mu);
        uint64_t last = bytes;
        while (bytes < want && failures == 0) {
            // wait_for comes back false when the limit passes with the condition still unmet. If
            // bytes grew during that window a new one starts, so a slow run of several minutes
            // passes as long as each 30 s window brings something.
            if (!m_cv.wait_for(g, std::chrono::milliseconds(kStallMs), [&] { return bytes >= want || failures; }) &&
                bytes == last)
                return false;
            last = bytes;
        }
        return failures == 0;
    }
    uint64_t want = 0, bytes = 0;
    int failures = 0;

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
};

enum class Kind { kNone, kCopy, kCounter };
const char* Name(Kind k) { return k == Kind::kNone ? "none" : k == Kind::kCopy ? "copy" : "counter"; }

struct Sample {
    bool ok = false;
    double mbps = 0;    // goodput, MB/s (10^6 bytes)
    double cpuGiB = 0;  // CPU seconds per GiB, both ends
};

// Sends bytes through a fresh engine pair and measures from the first send to the last arrival;
// opening and closing the pair lie outside the timed span. A failure returns a Sample with ok
// still false.
Sample RunOnce(Kind kind, int threads, uint64_t bytes) {
    Sample out;
    // Both ciphers are declared ahead of the pair, so they are destroyed after it and the pointer
    // given to the engines stays valid while those exist.
    kivtest::CopyCipher copy;
    kivtest::CounterCipher counter(0x62656e6368ull);
    IKivCrypto* c = kind == Kind::kCopy      ? static_cast<IKivCrypto*>(&copy)
                    : kind == Kind::kCounter ? static_cast<IKivCrypto*>(&counter)
                                             : nullptr;
    kivtest::PairConfig cfg;
    cfg.settings = [&](ITembrix* e) { e->SetKivCrypto(c, nullptr); };
    kivtest::EnginePair p;
    std::string err;
    if (!p.Open(cfg, &err)) {
        fprintf(stderr, "open failed: %s\n", err.c_str());
        return out;
    }
    CountSink sink;
    sink.want = bytes;
    p.b->SetTcpSink(&sink);
    std::vector<unsigned char> block(kChunk * 2);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 131 + 7);
    std::atomic<bool> failed{false};
    // The last thread takes the remainder, so the shares add up to bytes: 10 bytes over 4 threads
    // would be 2, 2, 2 and 4.
    const uint64_t per = bytes / static_cast<uint64_t>(threads);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < threads; ++s)
        th.emplace_back([&, s] {
            const uint64_t mine = s == threads - 1 ? bytes - per * static_cast<uint64_t>(threads - 1) : per;
            uint64_t room = p.sinkA.Room();
            for (uint64_t sent = 0; sent < mine && !failed.load(std::memory_order_relaxed);) {
                const int n = static_cast<int>(std::min<uint64_t>(kChunk, mine - sent));
                if (p.a->SendBuff(block.data() + (sent % kChunk), n) == 1) {
                    sent += static_cast<uint64_t>(n);
                    continue;
                }
                // A refusal on a live connection means the same piece is offered again after the
                // wait, as sent has not moved. On a lost one this thread gives up and failed stops
                // the others.
                if (!p.a->IsConnected()) {
                    failed.store(true);
                    return;
                }
                room = p.sinkA.WaitRoom(room, 20);
            }
        });
    for (std::thread& t : th)
        t.join();
    const bool arrived = !failed.load() && sink.Await();
    // Read after Await, so the time runs to the last byte counted at the receiver and not just to
    // the last accepted send.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    // Both streams end before their engines go.
    p.b->SetTcpSink(nullptr);
    if (!p.CloseAndRelease(&err))
        fprintf(stderr, "close: %s\n", err.c_str());
    p.DestroyEngines();
    // Await is content with want bytes or more; the exact comparison also rejects a surplus.
    if (!arrived || sink.bytes != bytes) {
        fprintf(stderr, "%s x%d: %llu of %llu bytes arrived, %d crypto failures\n", Name(kind), threads,
                static_cast<unsigned long long>(sink.bytes), static_cast<unsigned long long>(bytes), sink.failures);
        return out;
    }
    out.ok = true;
    out.mbps = static_cast<double>(bytes) / secs / 1e6;
    // For 512 MiB, 1.2 CPU seconds divided by 0.5 GiB gives 2.4.
    out.cpuGiB = cpu / (static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string outDir;
    uint64_t mib = 512;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            smoke = true;
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            outDir = argv[++i];
        else if (!strcmp(argv[i], "--mib") && i + 1 < argc)
            mib = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--smoke] [--out DIR] [--mib N] [--runs R]\n", argv[0]);
            return 2;
        }
    }
    // Applied after the loop, so --smoke wins over --mib and --runs wherever it stands among the
    // arguments.
    if (smoke) {
        mib = 16;
        runs = 1;
    }
    if (runs < 1)
        runs = 1;
    const uint64_t bytes = mib << 20;
    kivtest::WarmUpEngines();

    // Positions in these two arrays index cells and g: first index 0, 1, 2 for none, copy,
    // counter, second index 0 for one sender and 1 for four. The ratios below rely on this order.
    const Kind kinds[] = {Kind::kNone, Kind::kCopy, Kind::kCounter};
    const int threadCounts[] = {1, 4};
    struct Cell {
        std::vector<double> mbps, cpu;
    };
    Cell cells[3][2];
    bool allOk = true;
    // Rounds interleave the configurations, so a slow spell of the machine
    // spreads over all of them.
    for (int r = 0; r < runs; ++r)
        for (int t = 0; t < 2; ++t)
            for (int k = 0; k < 3; ++k) {
                const Sample s = RunOnce(kinds[k], threadCounts[t], bytes);
                if (!s.ok) {
                    // A failed run leaves no figures in its cell and the rest still go ahead, but
                    // the exit code will be 1.
                    allOk = false;
                    continue;
                }
                cells[k][t].mbps.push_back(s.mbps);
                cells[k][t].cpu.push_back(s.cpuGiB);
            }

    std::string report;
    char line[512];
    snprintf(line, sizeof line,
             "crypto_bench: one stream on loopback, %llu MiB per run, %d runs, cores=%ld load=%.2f\n",
             static_cast<unsigned long long>(mib), runs, sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
    report += line;
    snprintf(line, sizeof line, "%-8s %-8s %-28s %-28s\n", "cipher", "senders", "goodput MB/s median [min-max]",
             "CPU s/GiB median [min-max]");
    report += line;
    kivbench::Spread g[3][2];
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 3; ++k) {
            g[k][t] = kivbench::Summarise(cells[k][t].mbps);
            snprintf(line, sizeof line, "%-8s %-8d %-28s %-28s\n", Name(kinds[k]), threadCounts[t],
                     kivbench::Show(g[k][t]).c_str(),
                     kivbench::Show(kivbench::Summarise(cells[k][t].cpu), "%.2f").c_str());
            report += line;
        }
    // A baseline median of 0 gives a ratio of 0 and no division. With medians of 900 for copy and
    // 1000 for none the ratio is 0.900, which meets the goal.
    const double ratio1 = g[0][0].median > 0 ? g[1][0].median / g[0][0].median : 0;
    const double ratio4 = g[0][1].median > 0 ? g[1][1].median / g[0][1].median : 0;
    const double counter1 = g[0][0].median > 0 ? g[2][0].median / g[0][0].median : 0;
    snprintf(line, sizeof line,
             "copy/none goodput, 1 sender: %.3f (goal >= %.2f: %s)\n"
             "copy/none goodput, 4 senders: %.3f (encrypting under the send lock serialises the senders' cipher "
             "work)\n"
             "counter/none goodput, 1 sender: %.3f\n",
             ratio1, kGoalRatio, ratio1 >= kGoalRatio ? "met" : "missed", ratio4, counter1);
    report += line;
    snprintf(line, sizeof line, "ratio_copy_1=%.3f ratio_copy_4=%.3f ratio_counter_1=%.3f ok=%d\n", ratio1, ratio4,
             counter1, allOk ? 1 : 0);
    report += line;
    fputs(report.c_str(), stdout);
    // If the file cannot be opened it is just left out; stdout has the full report by then.
    if (!outDir.empty()) {
        const std::string path = outDir + "/crypto_bench.txt";
        if (FILE* f = fopen(path.c_str(), "w")) {
            fputs(report.c_str(), f);
            fclose(f);
        }
    }
    // The smoke run checks that every configuration moved its bytes intact;
    // speed is for the full run to show.
    return allOk ? 0 : 1;
}
