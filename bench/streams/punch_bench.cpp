// Punch success time per NAT kind, in the NAT bed (tests/support/NatBed.h):
// a rendezvous server engine in the server namespace and a peer engine
// behind each router, driven through the bed's peer program. One run is a
// fresh bed (conntrack state does not carry over), both attempts started
// with swapped names, and the time from the caller's ConnectServer to its
// stream's connect event (event 100). Reported per row: median and worst of
// the runs, and the tries and bytes both sides sent until the punch.
//
// Usage: punch_bench [--smoke] [--runs N] [--out DIR]
// Needs root for the namespaces; without them it says so and exits 0.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/BenchProc.h"

namespace {
// The peer program sits in the build's tests directory, beside the bench's.
const char* PeerPath() {
    static std::string path = [] {
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
        for (int i = 0; i < 3 && !dir.empty(); ++i)
            dir = dir.substr(0, dir.rfind('/'));
        return dir + "/tests/kiv_nat_peer";
    }();
    return path.c_str();
}
}  // namespace
#define KIV_NAT_PEER_PATH PeerPath()
#include "support/NatBed.h"
#include "support/NatPeer.h"

namespace {

using kivtest::NatBed;
using kivtest::NatBedConfig;
using kivtest::NatKind;
using kivtest::NatNode;
using kivtest::NatPeer;
using kivtest::PeerReply;

constexpr int kServerPort = 7000;
constexpr int kLimitMs = 30000;

struct Row {
    const char* name;
    NatKind nat1, nat2;
    NatNode caller, callee;
    const char* callerAddr;
    int callerPort;
    const char* calleeAddr;
    bool lan;
};

const Row kRows[] = {
    {"port-restricted / port-restricted", NatKind::kPortRestricted, NatKind::kPortRestricted, NatNode::kHost1a,
     NatNode::kHost2a, "-", 0, "-", false},
    {"full cone / symmetric random", NatKind::kFullCone, NatKind::kSymmetricRandom, NatNode::kHost1a, NatNode::kHost2a,
     "-", 20005, "-", false},
    {"symmetric sequential / port-restricted", NatKind::kSymmetricSequential, NatKind::kPortRestricted,
     NatNode::kHost1a, NatNode::kHost2a, "-", 0, "-", false},
    {"two hosts behind one NAT", NatKind::kPortRestricted, NatKind::kPortRestricted, NatNode::kHost1a, NatNode::kHost1b,
     "192.168.1.10", 0, "192.168.1.11", false},
    {"one LAN, broadcast, no server", NatKind::kPortRestricted, NatKind::kPortRestricted, NatNode::kHost1a,
     NatNode::kHost1b, "-", 0, "-", true},
};

struct RunResult {
    bool ok = false;
    std::string why;
    double ms = 0;
    double tries = 0;
    double bytes = 0;
};

RunResult RunOnce(const Row& r, int index) {
    RunResult out;
    NatBed bed("b" + std::to_string(index));
    NatBedConfig cfg;
    cfg.nat1 = r.nat1;
    cfg.nat2 = r.nat2;
    if (!bed.Make(cfg, &out.why))
        return out;
    NatPeer server, caller, callee;
    const std::string log = "/dev/null";
    if (!r.lan) {
        if (!server.Start(bed.Ns(NatNode::kServer), log, &out.why))
            return out;
        server.Cmd(std::string("rdv-engine ") + NatBed::kServerAddr + " " + std::to_string(kServerPort));
        server.Cmd("rdv-serve 1");
    }
    if (!caller.Start(bed.Ns(r.caller), log, &out.why) || !callee.Start(bed.Ns(r.callee), log, &out.why))
        return out;
    const std::string lanA = r.lan ? " brocast=1 device=devA" : "", lanB = r.lan ? " brocast=1 device=devB" : "";
    if (!caller.Cmd(std::string("rdv-engine ") + r.callerAddr + " " + std::to_string(r.callerPort) + lanA).ok ||
        !callee.Cmd(std::string("rdv-engine ") + r.calleeAddr + " 0" + lanB).ok) {
        out.why = "an engine did not open";
        return out;
    }
    const std::string srv = std::string("rdv-server ") + NatBed::kServerAddr + " " + std::to_string(kServerPort);
    caller.Cmd(srv);
    callee.Cmd(srv);
    callee.Cmd("rdv-connect bob alice 0");
    caller.Cmd(std::string("rdv-connect alice bob 1") + (r.lan ? " devB" : ""));
    const PeerReply s = caller.Cmd("rdv-stream " + std::to_string(kLimitMs));
    if (!s.ok) {
        out.why = "no stream: " + s.line;
        return out;
    }
    const PeerReply ra = caller.Cmd("rdv-report 2000");
    const PeerReply rb = callee.Cmd("rdv-report 5000");
    out.ok = true;
    out.ms = static_cast<double>(s.Num("us")) / 1000.0;
    out.tries = static_cast<double>(ra.Num("tries") + rb.Num("tries"));
    out.bytes = static_cast<double>(ra.Num("bytes") + rb.Num("bytes"));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int runs = 10;
    std::string outDir;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            smoke = true;
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            outDir = argv[++i];
    }
    if (smoke)
        runs = 1;
    if (geteuid() != 0) {
        printf("punch_bench: skipped, the NAT bed needs root (network namespaces)\n");
        return 0;
    }
    if (access(PeerPath(), X_OK) != 0) {
        printf("punch_bench: skipped, the NAT peer program is not built (%s)\n", PeerPath());
        return 0;
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const double loadBefore = kivbench::LoadAverage();
    std::string table;
    char line[512];
    snprintf(line, sizeof line, "%-40s %5s %22s %10s %14s %16s\n", "NAT pair", "runs", "ms to event 100", "worst ms",
             "tries/success", "bytes/success");
    table += line;
    bool allOk = true;
    int index = 0;
    for (const Row& r : kRows) {
        if (smoke && index > 0)
            break;
        std::vector<double> ms, tries, bytes;
        std::string failed;
        for (int i = 0; i < runs; ++i) {
            const RunResult res = RunOnce(r, index * 100 + i);
            if (!res.ok) {
                if (res.why.find("root") != std::string::npos || res.why.find("namespace") != std::string::npos ||
                    res.why.find("nft") != std::string::npos) {
                    printf("punch_bench: skipped, NAT bed unavailable: %s\n", res.why.c_str());
                    return 0;
                }
                failed = res.why;
                allOk = false;
                continue;
            }
            ms.push_back(res.ms);
            tries.push_back(res.tries);
            bytes.push_back(res.bytes);
        }
        const kivbench::Spread t = kivbench::Summarise(ms);
        snprintf(line, sizeof line, "%-40s %2d/%-2d %22s %10.1f %14.0f %16.0f%s%s\n", r.name, t.runs, runs,
                 kivbench::Show(t).c_str(), t.max, kivbench::Summarise(tries).median, kivbench::Summarise(bytes).median,
                 failed.empty() ? "" : "  last failure: ", failed.c_str());
        table += line;
        ++index;
    }
    printf("%s", table.c_str());
    printf("cores=%ld load_before=%.2f load_after=%.2f\n", cores, loadBefore, kivbench::LoadAverage());
    if (!outDir.empty()) {
        FILE* f = fopen((outDir + "/punch_bench.txt").c_str(), "w");
        if (f) {
            fprintf(f, "%scores=%ld load_before=%.2f\n", table.c_str(), cores, loadBefore);
            fclose(f);
        }
    }
    return allOk ? 0 : 1;
}
