// This library's streams against kernel TCP, SRT (file mode), UDT4 and a
// plain UDP sendmmsg/recvmmsg loop (the ceiling), each end a process of its
// own, on real sockets:
//   bulk  1 GiB over loopback per transport: goodput, CPU seconds per GiB
//         (both ends), peak RSS of each end, bytes resent;
//   loss  a smaller transfer between two network namespaces at 0, 0.5, 1, 2
//         and 5 % random loss, plus this library over the in-process loss
//         shim at the same points; where each transport falls off;
//   chart goodput against loss, an SVG by gnuplot beside the table.
// Every figure is the median of the runs with [min-max]. A transfer whose
// bytes do not match the seeded stream is FAILED, one that did not end in
// the run's time limit DNF; neither gives a rate.
//
// CPU per GiB is the two processes' user+system time less the time their
// worker threads spent making and checking the data (the peers report it),
// per GiB that arrived. RSS includes the peers' data blocks (~8-12 MiB a
// side, the same for every transport).
//
// Usage: compare_bench [--smoke] [--out DIR] [--runs N] [--bulk-mib N]
//                      [--loss-mib N] [--no-bulk] [--no-loss] [--limit S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchProc.h"
#include "support/VethPair.h"

namespace {

using kivbench::Field;
using kivbench::Proc;
using kivbench::ProcResult;
using kivbench::Show;
using kivbench::Spread;
using kivbench::Summarise;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

// One row of the tables. A transport whose usable stays false is skipped by both phases, and why
// then holds the text shown in its row. Names double as keys of the result maps, so the lookups of
// "tembrix", "SRT", "UDT", "TCP" and "UDP ceiling" further down must match the spelling in
// Transports().
struct Transport {
    std::string name;  // as shown
    std::string exe;
    std::vector<std::string> pre;  // arguments before the common ones
    bool shim = false;             // both ends in one process, loss inside it
    bool usable = false;
    std::string why;
};

// Where a run's two ends live.
struct Net {
    std::string recvAddr = "127.0.0.1", sendAddr = "127.0.0.1";
    std::string recvNs, sendNs;
};

// Outcome of one transfer. ok and dnf are never both set when RunOne returns, because it clears ok
// whenever the watchdog fired; Cell::Failed() relies on this when it subtracts both counts from
// the number of runs. Fields that start at -1 mean "not told" rather than zero.
struct RunResult {
    bool ok = false, dnf = false;
    std::string why;
    double goodput = 0;               // MB/s (10^6 bytes)
    double cpuPerGiB = 0;             // transport CPU, both ends
    double wholePerGiB = 0;           // the two processes' whole CPU
    double rssRecv = 0, rssSend = 0;  // MiB
    double resent = -1;               // bytes; -1 when the transport does not tell
    double arrived = 0;               // bytes that arrived intact
    double dataLoss = -1;             // share the loss rule dropped towards the receiver
    double ackLoss = -1;              // share it dropped from the receiver
    std::string detail;               // the peers' words, for a failed run
};

// Takes a format with exactly one floating-point conversion. The result is cut at 63 characters,
// so it suits single figures and not whole lines.
std::string Fmt(const char* f, double v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

std::string BinDir() { return KIV_COMPARE_BIN_DIR; }

bool Executable(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// A port free for both TCP and UDP on loopback just now.
uint16_t FreePort() {
    // The TCP bind asks for port 0, so the kernel picks a number and getsockname reads it back
    // into a. The UDP bind then tries that same number while the TCP socket still holds it. When
    // UDP has it taken, both sockets are closed and another number is drawn, up to 50 times. A
    // result of 0 means no common port was found.
    for (int tries = 0; tries < 50; ++tries) {
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(t, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
            close(t);
            continue;
        }
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(u);
        close(t);
        if (ok)
            return ntohs(a.sin_port);
    }
    return 0;
}

// Lists the transports and finds out which can run here. This library's peer has to stay first:
// both phases take the front entry's executable as "ours" when they judge failures, Loss() copies
// it for the shim row, and main() ends early when it is not usable.
std::vector<Transport> Transports() {
    const std::string d = BinDir() + "/";
    std::vector<Transport> v = {
        {"tembrix", d + "peer_kiv", {}, false, false, ""},     {"TCP", d + "peer_tcp", {}, false, false, ""},
        {"SRT", d + "peer_srt", {}, false, false, ""},         {"UDT", d + "peer_udt", {}, false, false, ""},
        {"UDP ceiling", d + "peer_udp", {}, false, false, ""},
    };
    for (Transport& t : v) {
        if (!Executable(t.exe)) {
            t.why = t.exe + " was not built (its library was not found at build time)";
            continue;
        }
        // The file being executable does not show that it can start, as a shared library may be
        // absent at run time. A short probe run settles that before anything is measured; it must
        // both exit with 0 and print probe=ok.
        Proc p;
        ProcResult r;
        if (p.Start({t.exe, "probe"}))
            r = p.Wait();
        if (r.status != 0 || r.out.find("probe=ok") == std::string::npos) {
            t.why = t.exe + " does not run here (exit " + std::to_string(r.status) + ": a library missing?)";
            continue;
        }
        t.usable = true;
    }
    return v;
}

// Kills both ends when the run outlives its limit.
class Watchdog {
public:
    // The thread sleeps on the condition variable for the length of the limit. wait_for gives the
    // predicate's value, so false means that time ran out with m_done still unset, and only then
    // are the processes killed. The predicate is also tested before the first sleep, so a Stop()
    // that comes before the thread gets that far is not missed. The second process may be null, as
    // it is for the shim. Both Proc objects must outlive the watchdog, which is why callers
    // declare them before it.
    Watchdog(double seconds, Proc* a, Proc* b)
        : m_t([this, seconds, a, b] {
              std::unique_lock<std::mutex> g(m_mu);
              if (!m_cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return m_done; })) {
                  m_fired = true;
                  a->Kill();
                  if (b)
                      b->Kill();
              }
          }) {}
    ~Watchdog() { Stop(); }
    // Ends the watch and tells whether it fired. The join comes before m_fired is read, so the
    // answer is final and the thread can no longer touch the processes. The destructor calls this
    // again after an explicit call; joinable() is false by then and the second call does no harm.
    bool Stop() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_t.joinable())
            m_t.join();
        return m_fired;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false, m_fired = false;
    // Must stay the last member. Members are built in the order of declaration, and the thread
    // uses the mutex, the condition variable and both flags as soon as it starts.
    std::thread m_t;
};

// Picks the value of key=value out of a peer's output. The last occurrence wins, so a word printed
// repeatedly gives its final value. The value ends at a space or newline: "result=ok bytes=5"
// gives "ok" for result. At the end of the text find_first_of returns npos and substr takes what
// is left. A missing key gives an empty string.
std::string Word(const std::string& out, const std::string& key) {
    const std::string pat = key + "=";
    size_t at = out.rfind(pat);
    if (at == std::string::npos)
        return "";
    at += pat.size();
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

// Turns what the processes printed and what the system measured about them into one RunResult.
// send is null for the shim, where a single process reports for both ends. It knows nothing of the
// time limit, so RunOne corrects ok and why afterwards for a run that was killed.
void Fill(RunResult& r, const ProcResult& recv, const ProcResult* send, uint64_t bytes) {
    const std::string res = Word(recv.out, "result");
    r.arrived = Field(recv.out, "bytes", 0);
    r.goodput = Field(recv.out, "goodput_mbps", 0);
    double aux = Field(recv.out, "aux_cpu", 0);
    double cpu = recv.cpuSeconds;
    r.rssRecv = static_cast<double>(recv.maxRssKiB) / 1024.0;
    // With two processes the CPU and the data-checking time are summed over both, while memory
    // stays separate. The sender is the one asked about resent bytes, and -1 stays when it prints
    // no such field.
    if (send) {
        aux += Field(send->out, "aux_cpu", 0);
        cpu += send->cpuSeconds;
        r.rssSend = static_cast<double>(send->maxRssKiB) / 1024.0;
        r.resent = Field(send->out, "resent_bytes", -1);
    } else {
        r.resent = Field(recv.out, "resent_bytes", -1);
    }
    // The divisor is what arrived, so a transport that delivers only part is charged for that
    // part. When nothing arrived the requested size stands in, which avoids a division by zero.
    // Example: 1 GiB arrived, 1.5 s of CPU in all and 0.5 s of it spent on data gives 1.0 s/GiB
    // for the transport and 1.5 for the whole.
    const double gib = (r.arrived > 0 ? r.arrived : static_cast<double>(bytes)) / kGiB;
    r.cpuPerGiB = (cpu - aux) / gib;
    r.wholePerGiB = cpu / gib;
    const bool sendOk = !send || Word(send->out, "result") == "ok";
    // The receiver must exit with 0 and also report ok; a sender, where there is one, is judged by
    // its result word.
    r.ok = recv.status == 0 && res == "ok" && sendOk;
    if (!r.ok) {
        r.detail = "receiver: " + recv.out + (send ? "    sender: " + send->out : std::string());
        // The reason is sought from the receiver first, then from the sender, and the receiver's
        // exit status is the last resort, so a failed run has some text to show.
        r.why = Word(recv.out, "reason");
        if (r.why.empty() && send)
            r.why = Word(send->out, "reason");
        if (r.why.empty())
            r.why = "exit " + std::to_string(recv.status);
    }
}

// nftables counters of the loss table, in rule order.
std::vector<long> Counters(const kivtest::VethPair& v) {
    std::vector<long> c;
    const std::string cmd = "ip netns exec " + v.Ns(kivtest::VethPair::kB) + " nft list table inet cmploss 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return c;
    char line[512];
    while (fgets(line, sizeof line, f))
        if (const char* p = strstr(line, "counter packets "))
            c.push_back(atol(p + strlen("counter packets ")));
    pclose(f);
    return c;
}

// Loss of permille/1000 on the receiving side B, drawn at random per packet
// for UDP and TCP alike: what enters B (data) and what leaves it (acks,
// reports). Each hook first counts every packet, then drops.
bool SetLoss(const kivtest::VethPair& v, int permille) {
    using S = kivtest::VethPair;
    // Dropping the old table removes its rules and also sets the counters back to zero, so each
    // run's shares cover that run alone. The result is ignored because on the first run there is
    // no table to delete.
    v.Nft(S::kB, "delete table inet cmploss");
    const std::string p = std::to_string(permille);
    const std::string match = "meta l4proto '{ udp, tcp }'";
    // The order matters twice. The table must exist before its chains and the chains before their
    // rules, and the && chain stops at the first command that fails. Within a hook the plain
    // counter precedes the drop rule, so dropped packets are in the total as well. numgen draws 0
    // to 999: a permille of 5 drops the draws 0 to 4, which is 0.5 %, and a permille of 0 drops
    // nothing.
    return v.Nft(S::kB, "add table inet cmploss") &&
           v.Nft(S::kB, "add chain inet cmploss in '{ type filter hook input priority 0; }'") &&
           v.Nft(S::kB, "add chain inet cmploss out '{ type filter hook output priority 0; }'") &&
           v.Nft(S::kB, "add rule inet cmploss in " + match + " counter") &&
           v.Nft(S::kB, "add rule inet cmploss in " + match + " numgen random mod 1000 '<' " + p + " counter drop") &&
           v.Nft(S::kB, "add rule inet cmploss out " + match + " counter") &&
           v.Nft(S::kB, "add rule inet cmploss out " + match + " numgen random mod 1000 '<' " + p + " counter drop");
}

// Runs one transfer from start to verdict. The shim path starts one process and hands it the loss
// rate. The other path sets the loss on the veth pair when there is one, starts the receiver and
// then the sender, waits for both under a watchdog and reads the drop counters at the end. A
// process that cannot be started yields a result with ok and dnf both false, which counts as
// failed.
RunResult RunOne(const Transport& t, uint64_t bytes, uint64_t seed, const Net& net, double limit, int permille,
                 const kivtest::VethPair* veth) {
    RunResult r;
    if (t.shim) {
        Proc p;
        if (!p.Start({t.exe, "shim", std::to_string(bytes), std::to_string(seed), std::to_string(permille)})) {
            r.why = "could not start " + t.exe;
            return r;
        }
        Watchdog w(limit, &p, nullptr);
        ProcResult pr = p.Wait();
        // Stop() comes after Wait(), so the watch covers the process's whole life, and its answer
        // separates a killed run from one that ended by itself.
        r.dnf = w.Stop();
        Fill(r, pr, nullptr, bytes);
        r.rssSend = r.rssRecv;  // one process holds both ends
        if (r.dnf) {
            r.ok = false;
            r.why = "did not finish";
        }
        return r;
    }
    if (veth)
        SetLoss(*veth, permille);
    // FreePort() tests the loopback of this process's own network namespace, which says nothing
    // about the ports in another one. With namespaces the port is derived from the seed instead:
    // seed 5001 gives 47001. The result stays within 42000 to 61999 and so fits 16 bits.
    const uint16_t port = net.recvNs.empty() ? FreePort() : static_cast<uint16_t>(42000 + seed % 20000);
    // The peers' own limit is five seconds longer than the watchdog's, so the watchdog decides
    // what counts as not finished. With a limit of 60 the peers are told 65.
    const std::string ps = std::to_string(port), bs = std::to_string(bytes), ss = std::to_string(seed),
                      ls = std::to_string(static_cast<int>(limit) + 5);
    Proc rp, sp;
    if (!rp.Start({t.exe, "recv", net.recvAddr, ps, bs, ss, "--limit", ls}, net.recvNs)) {
        r.why = "could not start " + t.exe;
        return r;
    }
    // The senders try again while the receiver is not yet listening; this
    // only saves them the retries.
    usleep(50000);
    if (!sp.Start({t.exe, "send", net.recvAddr, ps, bs, ss, "--bind", net.sendAddr, "--limit", ls}, net.sendNs)) {
        // No watchdog exists yet at this point, so the receiver already running has to be killed
        // and waited for here.
        rp.Kill();
        rp.Wait();
        r.why = "could not start " + t.exe;
        return r;
    }
    Watchdog w(limit, &rp, &sp);
    ProcResult rr = rp.Wait();
    // A sender whose receiver ended waits for it no longer than the limit.
    ProcResult sr = sp.Wait();
    // The watchdog is stopped only after both waits. When it fires it kills both ends, which is
    // what lets each Wait() return.
    r.dnf = w.Stop();
    Fill(r, rr, &sr, bytes);
    // A killed receiver leaves Fill() with no more than an exit status to report, so the reason is
    // replaced here. If the receiver had printed its progress, the share is added: 16 MiB of 64
    // MiB gives "(25.0 % had arrived)".
    if (r.dnf) {
        r.ok = false;
        r.why = "did not finish in " + std::to_string(static_cast<int>(limit)) + " s";
        const double got = Field(rr.out, "progress", -1);
        if (got >= 0)
            r.why += Fmt(" (%.1f", 100.0 * got / static_cast<double>(bytes)) + " % had arrived)";
    }
    if (veth) {
        const std::vector<long> c = Counters(*veth);
        // Anything but four counters means the table could not be read as expected, and both
        // shares then keep their -1. A direction without packets gives 0 instead of a division by
        // zero. Example: 50000 packets in and 500 dropped is a data loss of 0.01.
        if (c.size() == 4) {
            r.dataLoss = c[0] > 0 ? static_cast<double>(c[1]) / static_cast<double>(c[0]) : 0;
            r.ackLoss = c[2] > 0 ? static_cast<double>(c[3]) / static_cast<double>(c[2]) : 0;
        }
    }
    return r;
}

// The runs of one transport at one point.
struct Cell {
    std::vector<RunResult> runs;
    int Ok() const {
        int n = 0;
        for (const auto& r : runs)
            n += r.ok;
        return n;
    }
    int Dnf() const {
        int n = 0;
        for (const auto& r : runs)
            n += r.dnf;
        return n;
    }
    // Whatever neither succeeded nor hit the limit: wrong or missing data, an error exit, or a
    // process that did not start.
    int Failed() const { return static_cast<int>(runs.size()) - Ok() - Dnf(); }
    // A rate only when no run was corrupt or incomplete and at least one finished.
    bool Rated() const { return Failed() == 0 && Ok() > 0; }
    template <class F>
    Spread Of(F f) const {
        std::vector<double> v;
        for (const auto& r : runs)
            if (r.ok)
                v.push_back(f(r));
        return Summarise(v);
    }
    Spread Goodput() const {
        return Of([](const RunResult& r) { return r.goodput; });
    }
    // The order of the tests carries meaning. A failure outranks everything, and its text comes
    // from the first failed run. Once that is ruled out and no run succeeded, every run was a DNF,
    // so the first one's reason fits the cell.
    std::string Status() const {
        if (runs.empty())
            return "skipped";
        if (Failed() > 0) {
            for (const auto& r : runs)
                if (!r.ok && !r.dnf)
                    return "FAILED (" + std::to_string(Failed()) + "/" + std::to_string(runs.size()) + ": " + r.why +
                           ")";
        }
        if (Ok() == 0)
            return "DNF: " + runs.front().why;
        if (Dnf() > 0)
            return std::to_string(Dnf()) + " DNF";
        return "ok";
    }
};

// limit bounds a run of the bulk phase and lossLimit one of the loss phase, both in seconds. The
// --limit argument changes only lossLimit.
struct Options {
    bool smoke = false, bulk = true, loss = true;
    std::string out;
    int runs = 3;
    uint64_t bulkMiB = 1024, lossMiB = 64;
    double limit = 60, lossLimit = 45;
};

// Prints and keeps the report's lines.
std::string g_report;
// Text printed with plain printf, such as the failure details from Note(), reaches the terminal
// but not the saved table. Report rows therefore have to go through here.
void Line(const std::string& s) {
    printf("%s\n", s.c_str());
    fflush(stdout);
    g_report += s + "\n";
}

// Text that already fills its column still gets one space, so neighbouring columns do not run
// together. Pad("SRT", 13) adds ten spaces.
std::string Pad(const std::string& s, size_t w) { return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' '); }

// Cleared by Note() and not set again; it decides the exit status of a smoke run.
bool g_allOk = true;

// Any failed transfer of this library's fails the smoke run. Of another
// transport only wrong bytes do (they would point at the harness): one that
// stalls or drops its connection under loss or load is its own behaviour,
// reported as it happened.
void Note(const RunResult& r, const std::string& what, bool ours, uint64_t bytes) {
    if (!r.ok) {
        // The reason "corrupt-or-incomplete" covers two cases, and the byte count tells them
        // apart. If at least the full size arrived, the content must be wrong; if less arrived,
        // the transfer merely broke off, which is held against this library only.
        const bool wrongBytes = r.why == "more-bytes-than-sent" ||
                                (r.why == "corrupt-or-incomplete" && r.arrived >= static_cast<double>(bytes));
        if (ours || (!r.dnf && wrongBytes))
            g_allOk = false;
        printf("    %s: %s\n", what.c_str(), r.dnf ? r.why.c_str() : ("FAILED: " + r.why).c_str());
        if (!r.dnf)
            printf("      %s\n", r.detail.c_str());
    }
}

// Looks a transport up without adding it, unlike operator[]. Null means it has no runs.
const Cell* Find(const std::map<std::string, Cell>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

// For goals where more is better; meeting the target exactly counts as met. known is false when a
// figure behind the goal has no rate, and the goal is then reported as not measured instead of
// missed.
void Goal(const std::string& what, double have, double want, bool known) {
    if (!known) {
        Line("  goal " + what + ": not measured");
        return;
    }
    Line("  goal " + what + ": " + Fmt("%.2f", have) + " vs " + Fmt("%.2f", want) + " -> " +
         (have >= want ? "met" : "MISSED"));
}

// ---- bulk -----------------------------------------------------------------

void Bulk(const Options& o, const std::vector<Transport>& ts) {
    const uint64_t bytes = o.bulkMiB << 20;
    Line("== bulk: " + std::to_string(o.bulkMiB) + " MiB on one stream over loopback, " + std::to_string(o.runs) +
         " run(s) each, median [min-max]; load average " + Fmt("%.2f", kivbench::LoadAverage()));
    std::map<std::string, Cell> cells;
    for (int run = 0; run < o.runs; ++run) {
        // Transports interleaved, so a change in the machine's load is spread over all of them.
        for (const Transport& t : ts) {
            if (!t.usable)
                continue;
            // The seed depends on the run number alone, so within one round all transports are
            // given the same seed. No veth pair is passed and the loss is 0, so this phase
            // installs no loss rule.
            RunResult r = RunOne(t, bytes, 1000 + static_cast<uint64_t>(run), Net{}, o.limit, 0, nullptr);
            Note(r, "bulk " + t.name + " run " + std::to_string(run + 1), t.exe == ts.front().exe, bytes);
            cells[t.name].runs.push_back(r);
        }
    }
    Line(Pad("transport", 13) + Pad("goodput MB/s", 26) + Pad("CPU s/GiB", 22) + Pad("whole CPU s/GiB", 22) +
         Pad("RSS recv MiB", 22) + Pad("RSS send MiB", 22) + Pad("resent MiB", 14) + "status");
    for (const Transport& t : ts) {
        if (!t.usable) {
            Line(Pad(t.name, 13) + "skipped: " + t.why);
            continue;
        }
        const Cell& c = cells[t.name];
        // Beyond this point at least one run succeeded, so Of() has a value to summarise.
        if (!c.Rated()) {
            Line(Pad(t.name, 13) + c.Status());
            continue;
        }
        // A negative median means the transport does not report resent bytes, and the table shows
        // "n/a" for it.
        const Spread res = c.Of([](const RunResult& r) { return r.resent; });
        Line(Pad(t.name, 13) + Pad(Show(c.Goodput(), "%.0f"), 26) +
             Pad(Show(c.Of([](const RunResult& r) { return r.cpuPerGiB; }), "%.2f"), 22) +
             Pad(Show(c.Of([](const RunResult& r) { return r.wholePerGiB; }), "%.2f"), 22) +
             Pad(Show(c.Of([](const RunResult& r) { return r.rssRecv; }), "%.0f"), 22) +
             Pad(Show(c.Of([](const RunResult& r) { return r.rssSend; }), "%.0f"), 22) +
             Pad(res.median < 0 ? "n/a" : Fmt("%.1f", res.median / kMiB), 14) + c.Status());
    }
    const Cell* ours = Find(cells, "tembrix");
    // Divides this library's median by the other transport's, for goodput or for CPU. It returns
    // false and leaves out untouched when either side has no rate; a divisor of zero gives 0.
    // Example: 600 against 300 MB/s is 2.00, which meets a goal of 1.5. For CPU a lower ratio is
    // better: 0.8 against 2.0 s/GiB is 0.40.
    auto ratio = [&](const std::string& other, bool cpu, double* out) {
        const Cell* x = Find(cells, other);
        if (!ours || !x || !ours->Rated() || !x->Rated())
            return false;
        if (cpu) {
            const double a = ours->Of([](const RunResult& r) { return r.cpuPerGiB; }).median;
            const double b = x->Of([](const RunResult& r) { return r.cpuPerGiB; }).median;
            *out = b > 0 ? a / b : 0;
        } else {
            const double b = x->Goodput().median;
            *out = b > 0 ? ours->Goodput().median / b : 0;
        }
        return true;
    };
    double rs = 0, ru = 0, rt = 0, rc = 0, cs = 0;
    const bool ks = ratio("SRT", false, &rs), ku = ratio("UDT", false, &ru), kt = ratio("TCP", false, &rt),
               kc = ratio("UDP ceiling", false, &rc), kcs = ratio("SRT", true, &cs);
    Line("  goodput ratios: ours/SRT " + (ks ? Fmt("%.2f", rs) : "-") + ", ours/UDT " + (ku ? Fmt("%.2f", ru) : "-") +
         ", ours/TCP " + (kt ? Fmt("%.2f", rt) : "-") + ", ours/ceiling " + (kc ? Fmt("%.2f", rc) : "-") +
         "; CPU per GiB ours/SRT " + (kcs ? Fmt("%.2f", cs) : "-"));
    // The smoke run moves only a few MiB once, so it prints the ratios but judges no goals by
    // them.
    if (!o.smoke) {
        Goal("goodput >= 1.5x SRT", rs, 1.5, ks);
        Goal("goodput >= 1.2x UDT", ru, 1.2, ku);
        Goal("goodput >= 0.7 of the UDP ceiling", rc, 0.7, kc);
        // Goal() tests for at least the target, and here the ratio has to be at most 0.5, so the
        // verdict is written out separately.
        if (kcs)
            Line(std::string("  goal CPU s/GiB <= half of SRT's: ours/SRT ") + Fmt("%.2f", cs) + " vs 0.50 -> " +
                 (cs <= 0.5 ? "met" : "MISSED"));
        else
            Line("  goal CPU s/GiB <= half of SRT's: not measured");
    }
    const Cell* udp = Find(cells, "UDP ceiling");
    if (udp && udp->Rated())
        Line("  UDP ceiling: " +
             Show(udp->Of([&](const RunResult& r) { return 100.0 * r.arrived / static_cast<double>(bytes); }), "%.1f") +
             " % of the datagrams arrived (not reliable: it counts what arrives)");
}

// ---- loss -----------------------------------------------------------------

struct LossPoint {
    int permille;
    // Permille keeps half percents whole: 5 becomes "0.5 %" and 10 becomes "1 %".
    std::string Label() const { return Fmt("%g", permille / 10.0) + " %"; }
};

// Writes a data file and a gnuplot script into the output directory and then runs gnuplot on them.
// Each precondition that is not met ends it with a line in the report and not with a failure, so
// the tables do not depend on gnuplot. cells is not const because it is read with operator[].
void Chart(const Options& o, const std::vector<std::string>& names, const std::vector<LossPoint>& pts,
           std::map<std::string, std::map<int, Cell>>& cells) {
    if (o.out.empty()) {
        Line("  chart: skipped (no --out DIR)");
        return;
    }
    if (system("command -v gnuplot >/dev/null 2>&1") != 0) {
        Line("  chart: skipped: gnuplot is not installed (Debian package gnuplot-nox)");
        return;
    }
    const std::string dat = o.out + "/compare_loss.dat", gp = o.out + "/compare_loss.gp",
                      svg = o.out + "/compare_loss.svg";
    FILE* f = fopen(dat.c_str(), "w");
    if (!f) {
        Line("  chart: cannot write " + dat);
        return;
    }
    fprintf(f, "# loss_percent");
    for (const auto& n : names)
        fprintf(f, " \"%s\"", n.c_str());
    fprintf(f, "\n");
    // One row per loss point: the percentage first, then one column per transport in the order of
    // names. A cell without a rate is written as NaN, which the script declares as missing data,
    // so the later columns keep their places.
    for (const LossPoint& p : pts) {
        fprintf(f, "%g", p.permille / 10.0);
        for (const auto& n : names) {
            const Cell& c = cells[n][p.permille];
            if (c.Rated())
                fprintf(f, " %.3f", c.Goodput().median);
            else
                fprintf(f, " NaN");
        }
        fprintf(f, "\n");
    }
    fclose(f);
    FILE* g = fopen(gp.c_str(), "w");
    if (!g)
        return;
    fprintf(g,
            "set terminal svg size 960,600 dynamic enhanced font 'sans,12'\n"
            "set output '%s'\n"
            "set title 'Goodput against random loss (veth pair, one stream, median of runs)'\n"
            "set xlabel 'loss each way (%%)'\nset ylabel 'goodput (MB/s)'\n"
            "set logscale y\nset grid\nset key outside right\nset datafile missing 'NaN'\n"
            "plot ",
            svg.c_str());
    // Column 1 holds the loss, so the transport at index i is in column i + 2. The order of names
    // has to be the same here as in the data rows.
    for (size_t i = 0; i < names.size(); ++i)
        fprintf(g, "%s'%s' using 1:%zu with linespoints lw 2 title '%s'", i ? ", " : "", dat.c_str(), i + 2,
                names[i].c_str());
    fprintf(g, "\n");
    fclose(g);
    if (system(("gnuplot '" + gp + "' 2>/dev/null").c_str()) == 0)
        Line("  chart: " + svg);
    else
        Line("  chart: gnuplot failed on " + gp);
}

// Runs the transfers under loss, then prints one row per transport and point, a summary of where
// each falls off, the goals at 1 % and the chart. Without usable namespaces only the shim row is
// measured.
void Loss(const Options& o, const std::vector<Transport>& base) {
    const uint64_t bytes = o.lossMiB << 20;
    // The points must rise, because a transport that fails to finish at one point is skipped at
    // those after it. The smoke run has the 1 % point alone and so no loss-free figure to compare
    // with.
    const std::vector<LossPoint> pts =
        o.smoke ? std::vector<LossPoint>{{10}} : std::vector<LossPoint>{{0}, {5}, {10}, {20}, {50}};
    // A copy, so that the shim row added here does not appear in the caller's list. The shim uses
    // the same executable as the first transport and differs only in its name and the flag that
    // sends RunOne down the single-process path.
    std::vector<Transport> ts = base;
    Transport shim = base.front();  // peer_kiv
    shim.name = "tembrix shim";
    shim.shim = true;
    ts.push_back(shim);

    kivtest::VethPair veth("cmp", "10.199.77");
    std::string why;
    // The second test runs only when the pair was made. Both write to the same string, which is
    // then printed as the reason for the skip.
    bool netns = veth.Make(&why) && veth.NftUsable(kivtest::VethPair::kB, &why);
    if (netns) {
        // One packet per segment: a TCP super-packet would otherwise meet the
        // loss rule as one and lose dozens of segments together.
        for (auto s : {kivtest::VethPair::kA, kivtest::VethPair::kB})
            kivtest::VethPair::Sh("ip -n " + veth.Ns(s) + " link set dev " + veth.Dev(s) + " gso_max_segs 1");
    }
    Line("== loss: " + std::to_string(o.lossMiB) + " MiB on one stream between two network namespaces (veth), " +
         std::to_string(o.runs) + " run(s) each, limit " + Fmt("%.0f", o.lossLimit) + " s a run; load average " +
         Fmt("%.2f", kivbench::LoadAverage()));
    if (!netns)
        Line("  namespaces: skipped: " + why + " (only the in-process shim row runs)");
    else
        Line(
            "  loss: nftables numgen random on the receiver's side, the same share for what reaches it (data) and "
            "what it sends (acks, reports), UDP and TCP alike");

    std::map<std::string, std::map<int, Cell>> cells;
    std::map<std::string, bool> fell;  // did not finish at a lower loss: higher points skipped
    Net net;
    net.sendNs = veth.Ns(kivtest::VethPair::kA);
    net.recvNs = veth.Ns(kivtest::VethPair::kB);
    net.sendAddr = veth.Addr(kivtest::VethPair::kA);
    net.recvAddr = veth.Addr(kivtest::VethPair::kB);
    // Raised before every run, so each transfer has its own data seed and, between namespaces, a
    // port other than the one just used.
    uint64_t seed = 5000;
    for (const LossPoint& p : pts) {
        for (int run = 0; run < o.runs; ++run) {
            for (const Transport& t : ts) {
                if (!t.usable || (!t.shim && !netns) || fell[t.name])
                    continue;
                // One DNF with no success before it ends the attempts at this point: if the first
                // of three runs hits the limit, the other two are not tried. After a success, a
                // DNF does not stop the remaining runs.
                Cell& c = cells[t.name][p.permille];
                // A transport that did not finish once at this point is not tried again here.
                if (c.Dnf() > 0 && c.Ok() == 0)
                    continue;
                RunResult r = RunOne(t, bytes, ++seed, net, o.lossLimit, p.permille, t.shim ? nullptr : &veth);
                // The comparison is by executable and not by name, so the shim row counts as this
                // library too and its failures weigh the same.
                Note(r, "loss " + p.Label() + " " + t.name + " run " + std::to_string(run + 1),
                     t.exe == base.front().exe, bytes);
                c.runs.push_back(r);
            }
        }
        // Decided only once all runs at this point are over, so a transport that finished at least
        // once here goes on to the next loss rate.
        for (const Transport& t : ts) {
            const Cell& c = cells[t.name][p.permille];
            if (!c.runs.empty() && c.Ok() == 0 && c.Dnf() > 0)
                fell[t.name] = true;
        }
    }

    Line(Pad("transport", 14) + Pad("loss", 7) + Pad("goodput MB/s", 26) + Pad("CPU s/GiB", 22) +
         Pad("resent % of bytes", 22) + Pad("dropped data/ack %", 20) + "status");
    std::vector<std::string> names;
    for (const Transport& t : ts) {
        if (!t.usable) {
            Line(Pad(t.name, 14) + "skipped: " + t.why);
            continue;
        }
        if (!t.shim && !netns)
            continue;
        names.push_back(t.name);
        for (const LossPoint& p : pts) {
            const Cell& c = cells[t.name][p.permille];
            std::string row = Pad(t.name, 14) + Pad(p.Label(), 7);
            // Only transports that could run get this far, so a cell without runs can only come
            // from the skip after a lower point.
            if (c.runs.empty()) {
                Line(row + "DNF (did not finish at a lower loss)");
                continue;
            }
            if (!c.Rated()) {
                Line(row + c.Status());
                continue;
            }
            const Spread res = c.Of([](const RunResult& r) { return r.resent; });
            const Spread dl = c.Of([](const RunResult& r) { return r.dataLoss * 100; });
            const Spread al = c.Of([](const RunResult& r) { return r.ackLoss * 100; });
            Line(row + Pad(Show(c.Goodput(), "%.1f"), 26) +
                 Pad(Show(c.Of([](const RunResult& r) { return r.cpuPerGiB; }), "%.2f"), 22) +
                 Pad(res.median < 0
                         ? "n/a"
                         : Show(c.Of([&](const RunResult& r) { return 100.0 * r.resent / static_cast<double>(bytes); }),
                                "%.2f"),
                     22) +
                 Pad(t.shim ? "(in process)" : Fmt("%.2f", dl.median) + "/" + Fmt("%.2f", al.median), 20) + c.Status());
        }
    }
    // Goodput against loss, and where each falls below half its loss-free figure.
    std::string head = Pad("goodput MB/s", 14);
    // The columns follow pts, and the rows below walk the same vector, so headings and figures
    // line up.
    for (const LossPoint& p : pts)
        head += Pad(p.Label(), 11);
    Line(head + "falls below half of its 0 % figure at");
    for (const std::string& n : names) {
        std::string row = Pad(n, 14);
        // count(0) is asked first so that no empty cell is added when the loss-free point was not
        // part of the run. Without a rate there, base0 is -1 and the row says so instead of naming
        // a point.
        const double base0 = cells[n].count(0) && cells[n][0].Rated() ? cells[n][0].Goodput().median : -1;
        std::string fall = base0 > 0 ? "-" : "(no 0 % figure)";
        bool found = false;
        for (const LossPoint& p : pts) {
            const Cell& c = cells[n][p.permille];
            const bool rated = c.Rated();
            row += Pad(rated ? Fmt("%.1f", c.Goodput().median) : (c.Failed() ? "FAILED" : "DNF"), 11);
            // The first point under half the loss-free rate is kept, and a point without a rate
            // counts as a fall as well. Example: 100 MB/s at 0 %, 70 at 1 % and 45 at 2 % gives "2
            // %".
            if (base0 > 0 && !found && (!rated || c.Goodput().median < base0 / 2)) {
                fall = p.Label();
                found = true;
            }
        }
        Line(row + fall);
    }
    if (!o.smoke && netns) {
        // Fetches a transport's rate at one permille and returns whether the result is known. Not
        // finishing is known and gives 0, while failed runs make the figure unknown.
        auto at = [&](const std::string& n, int pm, double* v) {
            auto it = cells.find(n);
            if (it == cells.end() || !it->second.count(pm))
                return false;
            const Cell& c = it->second[pm];
            if (c.runs.empty() || (!c.Rated() && c.Failed() == 0)) {
                *v = 0;  // did not finish: no rate at all
                // An empty cell has two possible causes. If the transport fell at a lower loss,
                // the 0 is a real result; if it could not run at all, nothing was measured and the
                // answer is false.
                return !c.runs.empty() || fell[n];
            }
            if (!c.Rated())
                return false;
            *v = c.Goodput().median;
            return true;
        };
        double ours = 0, srt = 0, udt = 0, ours0 = 0;
        const bool ko = at("tembrix", 10, &ours), ks = at("SRT", 10, &srt), ku = at("UDT", 10, &udt),
                   k0 = at("tembrix", 0, &ours0);
        // Compares this library at 1 % with a rival at the same point. A rival that did not finish
        // has a rate of 0 and cannot serve as a divisor, so that case is put into words before the
        // ratio is formed. Example: 150 against 10 MB/s gives 15.00 vs 10.
        auto vs = [&](const std::string& what, double other, bool known) {
            if (!ko || !known) {
                Line("  goal at 1 %: >= 10x " + what + "'s goodput: not measured");
                return;
            }
            if (other <= 0) {
                Line("  goal at 1 %: >= 10x " + what + "'s goodput: " + what + " did not finish -> met");
                return;
            }
            Goal("at 1 %: goodput >= 10x " + what + "'s", ours / other, 10, true);
        };
        vs("SRT", srt, ks);
        vs("UDT", udt, ku);
        Goal("at 1 %: goodput >= 0.5 of its own loss-free figure", ours0 > 0 ? ours / ours0 : 0, 0.5, ko && k0);
    }
    Chart(o, names, pts, cells);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each line appear as it is written even when stdout is a pipe or a file,
    // where it would otherwise be held back in blocks.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            o.smoke = true;
        else if (a == "--out" && i + 1 < argc)
            o.out = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            o.runs = atoi(argv[++i]);
        else if (a == "--bulk-mib" && i + 1 < argc)
            o.bulkMiB = strtoull(argv[++i], nullptr, 10);
        else if (a == "--loss-mib" && i + 1 < argc)
            o.lossMiB = strtoull(argv[++i], nullptr, 10);
        else if (a == "--limit" && i + 1 < argc)
            o.lossLimit = atof(argv[++i]);
        else if (a == "--no-bulk")
            o.bulk = false;
        else if (a == "--no-loss")
            o.loss = false;
        else {
            fprintf(stderr,
                    "usage: %s [--smoke] [--out DIR] [--runs N] [--bulk-mib N] [--loss-mib N] [--limit S] "
                    "[--no-bulk] [--no-loss]\n",
                    argv[0]);
            return 2;
        }
    }
    // Applied after all arguments are read, so --smoke replaces any sizes, run count and limit
    // given with it, whatever their order.
    if (o.smoke) {
        o.runs = 1;
        o.bulkMiB = 16;
        o.lossMiB = 16;
        o.limit = 20;
        o.lossLimit = 20;
    }
    // atoi and strtoull return 0 for text that is not a number, so such input is refused here too.
    // A size of zero would also become a divisor in the percentages of bytes.
    if (o.runs < 1 || o.bulkMiB == 0 || o.lossMiB == 0) {
        fprintf(stderr, "runs and sizes must be positive\n");
        return 2;
    }
    if (!o.out.empty())
        mkdir(o.out.c_str(), 0755);
    const auto t0 = std::chrono::steady_clock::now();
    Line("compare_bench" + std::string(o.smoke ? " --smoke" : "") + ": " +
         std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, load average " +
         Fmt("%.2f", kivbench::LoadAverage()) + " at the start; peers from " + BinDir());
    Line(
        "  payload: 1276 bytes a datagram for every transport that lets it be set (this library's data payload; "
        "UDP ceiling datagrams 1300 bytes, SRT/UDT MSS 1320, TCP_MAXSEG 1276)");
    std::vector<Transport> ts = Transports();
    for (const Transport& t : ts)
        if (!t.usable)
            Line("  " + t.name + ": skipped: " + t.why);
    // The other transports may be absent and are only noted as skipped, but every ratio and goal
    // is relative to this library, so without its peer the program ends with 1.
    if (!ts.front().usable) {
        Line("peer_kiv is missing: nothing to compare");
        return 1;
    }
    if (o.bulk)
        Bulk(o, ts);
    if (o.loss)
        Loss(o, ts);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Line("load average " + Fmt("%.2f", kivbench::LoadAverage()) + " at the end; " + Fmt("%.0f", secs) + " s in all");
    // The report is written once both phases are over. The line naming the file goes to the
    // terminal alone, since the saved text is already complete.
    if (!o.out.empty()) {
        const std::string p = o.out + "/compare_table.txt";
        if (FILE* f = fopen(p.c_str(), "w")) {
            fputs(g_report.c_str(), f);
            fclose(f);
            printf("table written to %s\n", p.c_str());
        }
    }
    // Only the smoke run turns failed transfers into an exit status. A full run that gets here
    // ends with 0 even when goals were missed, as its result is the table.
    if (o.smoke) {
        printf("%s\n", g_allOk ? "smoke: every transfer passed its check" : "smoke: FAILED: a transfer did not pass");
        return g_allOk ? 0 : 1;
    }
    return 0;
}
