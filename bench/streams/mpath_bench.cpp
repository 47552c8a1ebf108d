// Goodput of multipath sessions against one path. Full mode: two network
// namespaces joined by three veth links, each shaped by tc tbf; a session
// over one, two and three of them moves the same bytes, every figure the
// median of its runs. --smoke: a three-path session over loopback
// forwarders moves a few MiB and checks them.

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchProc.h"
#include "support/MpSessionBed.h"
#include "tembrix/IKivConnectSession.h"
#include "tembrix/ITembrix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sets the number of veth links as well as the largest session, since main measures every path
// count from 1 up to it.
constexpr int kPaths = 3;
// In bits per second, for each link and direction. Three links carry 60 Mbit/s at best, headers
// included, and 16 MiB over one link take at least 6.7 seconds.
constexpr uint64_t kRateBits = 20000000;  // per path
constexpr int kRuns = 3;

// True only for a command that ran and exited with 0. Its output is thrown away, so callers supply
// their own error text.
bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs f on a thread inside namespace ns: sockets made there belong to it.
bool RunIn(const std::string& ns, const std::function<void()>& f) {
    bool ok = false;
    // setns moves only the calling thread, so the work gets a thread of its own and the caller
    // stays in its namespace. Sockets keep the namespace they were made in after the thread has
    // ended.
    std::thread t([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        if (fd < 0)
            return;
        ok = setns(fd, CLONE_NEWNET) == 0;
        // The descriptor is needed only for the setns call; the thread remains in the namespace
        // after the close.
        close(fd);
        if (ok)
            f();
    });
    // Joining here makes the by-reference captures valid and lets the caller read what f stored.
    // The result says whether the namespace was entered, not whether f succeeded.
    t.join();
    return ok;
}

// Owns the two namespaces and, through them, the links. It has to outlive the sessions that run
// inside.
struct Bed {
    std::string nsA, nsB;
    bool made = false;
    bool Make(std::string* why) {
        if (geteuid() != 0) {
            *why = "network namespaces need root";
            return false;
        }
        // The process id keeps the names of parallel runs apart. Interface names have room for 15
        // characters, and kma1_ with a seven-digit id takes 12.
        const std::string pid = std::to_string(getpid());
        nsA = "kivmpA" + pid;
        nsB = "kivmpB" + pid;
        if (!Sh("ip netns add " + nsA) || !Sh("ip netns add " + nsB)) {
            *why = "ip netns add failed";
            return false;
        }
        // From here on the destructor removes both namespaces, also when a link or tc step below
        // fails.
        made = true;
        for (int i = 1; i <= kPaths; ++i) {
            const std::string a = "kma" + std::to_string(i) + "_" + pid, b = "kmb" + std::to_string(i) + "_" + pid;
            const std::string net = "10.97." + std::to_string(i);
            if (!Sh("ip link add " + a + " netns " + nsA + " type veth peer name " + b + " netns " + nsB) ||
                !Sh("ip -n " + nsA + " addr add " + net + ".1/24 dev " + a) ||
                !Sh("ip -n " + nsB + " addr add " + net + ".2/24 dev " + b) ||
                !Sh("ip -n " + nsA + " link set " + a + " up") || !Sh("ip -n " + nsB + " link set " + b + " up")) {
                *why = "veth link " + std::to_string(i) + " could not be made";
                return false;
            }
            // A root qdisc shapes only what its device sends, so both ends get one. At 20 Mbit/s
            // the 200000-byte queue holds 80 ms of traffic; beyond that packets are dropped.
            const std::string tbf = " root tbf rate " + std::to_string(kRateBits) + "bit burst 32000 limit 200000";
            if (!Sh("tc -n " + nsA + " qdisc replace dev " + a + tbf) ||
                !Sh("tc -n " + nsB + " qdisc replace dev " + b + tbf)) {
                *why = "tc tbf is not usable";
                return false;
            }
        }
        Sh("ip -n " + nsA + " link set lo up");
        Sh("ip -n " + nsB + " link set lo up");
        return true;
    }
    // Deleting a namespace takes its veth ends along, so the links need no clean-up of their own.
    ~Bed() {
        if (made) {
            Sh("ip netns del " + nsA);
            Sh("ip netns del " + nsB);
        }
    }
};

// After a failure why holds the reason, and main leaves the figures out of its medians.
struct Result {
    bool ok = false;
    double mbps = 0;       // goodput, megabits per second
    double cpuPerGiB = 0;  // process CPU seconds per GiB moved
    std::string why;
};

// Covers the threads of both engines, since the two run in this one process.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A session of `paths` paths (1: an elect session of one path) moving bytes.
Result RunSession(Bed& bed, int paths, uint64_t bytes, uint64_t seed) {
    Result r;
    kivtest::MpSink sinkA, sinkB;
    ITembrix* a = CreateTembrix();
    ITembrix* b = CreateTembrix();
    a->SetSink(&sinkA);
    b->SetSink(&sinkB);
    long okA = 0, okB = 0;
    // B listens on the wildcard address, so one port is reachable through the .2 address of every
    // link. The port is chosen by the system and read back before A can name it in its paths.
    RunIn(bed.nsB, [&] { okB = b->Create("0.0.0.0", 0); });
    const uint16_t portB = kivtest::PortOf(b->GetLocalAddr());
    RunIn(bed.nsA, [&] {
        okA = a->Create("10.97.1.1", 0);
        if (okA != 1)
            return;
        IKivConnectSession* s = CreateConnectSession();
        for (int i = 1; i <= paths; ++i) {
            const std::string local = "10.97." + std::to_string(i) + ".1";
            const std::string remote = "10.97." + std::to_string(i) + ".2";
            s->AddPath(local.c_str(), 0, remote.c_str(), portB, nullptr);
        }
        a->PostMPConnects(s, 0);
        s->Destroy();
    });
    IKivTcp* ma = nullptr;
    IKivTcp* mb = nullptr;
    // The transfer starts only after both ends report the connect and the paths - 1 further paths,
    // so the set-up is not timed. For a single path that second count is 0.
    if (okA == 1 && okB == 1 && sinkA.WaitCount("connect", 1, 20000) && sinkB.WaitCount("connect", 1, 20000) &&
        sinkA.WaitCount("mpath", paths - 1, 20000) && sinkB.WaitCount("mpath", paths - 1, 20000)) {
        ma = a->GetClientByStreamID(sinkA.Events("connect")[0].aId);
        mb = b->GetClientByStreamID(sinkB.Events("connect")[0].aId);
    }
    if (ma && mb) {
        kivtest::Traffic tr;
        tr.bytes = bytes;
        tr.seed = seed;
        const double cpu0 = CpuSeconds();
        // Timed from before the start of sending until delivery is confirmed, so data still queued
        // when the sender finishes counts as unfinished.
        const auto t0 = Clock::now();
        kivtest::TrafficSender sender;
        sender.Start(ma, &sinkA, tr);
        const kivtest::SendOutcome o = sender.Join();
        std::string err;
        r.ok = kivtest::AwaitDelivered(sinkB, mb, o, 600000, &err);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        r.why = err;
        // 16 MiB delivered in 7 seconds are 19.2 Mbit/s. Only the requested bytes count, without
        // protocol overhead.
        r.mbps = s > 0 ? static_cast<double>(bytes) * 8 / s / 1e6 : 0;
        // Scales the CPU time to one GiB, a factor of 64 for a 16 MiB run.
        r.cpuPerGiB = (CpuSeconds() - cpu0) * static_cast<double>(1ull << 30) / static_cast<double>(bytes);
    } else {
        r.why = "session did not come up";
    }
    // Both stream references are given back before their engines are destroyed. This part also
    // runs after a failed set-up, where the pointers may still be null.
    if (ma) {
        ma->Close(0);
        ma->ReleaseLife();
    }
    if (mb)
        mb->ReleaseLife();
    a->Destroy();
    b->Destroy();
    return r;
}

int Smoke() {
    kivtest::MpSessionBed bed;
    std::string err;
    if (!bed.OpenEngines(kivtest::MpBedConfig(), &err) || !bed.Connect(&err)) {
        fprintf(stderr, "smoke: %s\n", err.c_str());
        return 1;
    }
    kivtest::Traffic tr;
    tr.bytes = 4 << 20;
    tr.msgs = 500;
    kivtest::TrafficSender sender;
    sender.Start(bed.masterA, &bed.sinkA, tr);
    const kivtest::SendOutcome o = sender.Join();
    if (!kivtest::AwaitDelivered(bed.sinkB, bed.masterB, o, 60000, &err)) {
        fprintf(stderr, "smoke: %s\n", err.c_str());
        return 1;
    }
    // Complete delivery alone does not show that all paths were used, as fewer could have carried
    // everything. Each forwarder must therefore have passed something on.
    for (auto& f : bed.fwd) {
        if (f->Forwarded() == 0) {
            fprintf(stderr, "smoke: a path carried nothing\n");
            return 1;
        }
    }
    printf("smoke ok: %llu bytes and %u messages over %d paths\n", static_cast<unsigned long long>(o.bytes), o.msgs,
           static_cast<int>(bed.fwd.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--smoke") == 0)
            smoke = true;
    if (smoke)
        return Smoke();
    Bed bed;
    std::string why;
    // A machine without root, veth or tc skips the measurement with exit status 0, so it does not
    // count as a failure.
    if (!bed.Make(&why)) {
        printf("mpath_bench skipped: %s\n", why.c_str());
        return 0;
    }
    const uint64_t bytes = 16ull << 20;
    printf("multipath goodput, %d paths of %llu Mbit/s (tc tbf), %llu MiB per run, %d runs\n", kPaths,
           static_cast<unsigned long long>(kRateBits / 1000000), static_cast<unsigned long long>(bytes >> 20), kRuns);
    double one = 0;
    for (int paths = 1; paths <= kPaths; ++paths) {
        std::vector<double> rate, cpu;
        int failed = 0;
        for (int run = 0; run < kRuns; ++run) {
            // The seeds 100, 101 and 102 are the same for each path count, so the runs being
            // compared use matching traffic settings.
            const Result r = RunSession(bed, paths, bytes, 100 + static_cast<uint64_t>(run));
            // A failed run adds no figure, so the medians rest on the remaining ones; the failed
            // count in the row shows how many are missing.
            if (!r.ok) {
                ++failed;
                fprintf(stderr, "paths=%d run %d: %s\n", paths, run, r.why.c_str());
                continue;
            }
            rate.push_back(r.mbps);
            cpu.push_back(r.cpuPerGiB);
        }
        const kivbench::Spread s = kivbench::Summarise(rate);
        const kivbench::Spread c = kivbench::Summarise(cpu);
        // The loop starts with one path, so the base is set before it is needed. Medians of 19 and
        // 54 Mbit/s then print a ratio of 2.84, and a base of 0 prints 0.00.
        if (paths == 1)
            one = s.median;
        printf("paths=%d goodput_mbps=%s ratio=%.2f cpu_s_per_gib=%s failed=%d\n", paths, kivbench::Show(s).c_str(),
               one > 0 ? s.median / one : 0.0, kivbench::Show(c, "%.2f").c_str(), failed);
    }
    printf("cores=%u load=%.2f\n", std::thread::hardware_concurrency(), kivbench::LoadAverage());
    return 0;
}
