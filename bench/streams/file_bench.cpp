// File transfer against the same engines' bulk stream and a plain TCP copy:
// a file of random data on the disk between two engines on loopback (file
// goodput), the same number of bytes sent with SendBuff over one stream
// (stream goodput), and the file copied over a loopback TCP socket to the
// disk (TCP copy); each with CPU seconds per GiB and peak memory of its
// process. Also the time from a re-offer of a half-received file to the
// first resumed byte. Every figure is the median of the runs with the
// spread, each run in a process of its own.
//
// Usage: file_bench [--smoke] [--out DIR] [--mib N] [--runs R] [--dir D]
//   --dir: where the data files go (default ./file_bench_data; not tmpfs).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
#include "support/FileSink.h"
#include "tembrix/IKivFSink.h"
#include "tembrix/ITembrix.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalRatio = 0.8;
constexpr int kChunk = 64 * 1024;
// Limit of ten minutes for a single wait. In CountSink below it covers the whole transfer and does
// not start again when bytes move.
constexpr int kStepMs = 600000;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double Secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class CountSink : public IKivTcpSink {
public:
    void OnStreamRead(IKivTcp*, const unsigned char*, int n) override {
        std::lock_guard<std::mutex> g(m_mu);
        bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
        if (bytes >= want)
            m_cv.notify_all();
    }
    bool Await() {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(kStepMs), [&] { return bytes >= want; });
    }
    uint64_t want = 0, bytes = 0;

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
};

// ---- the children: one measurement each, "key=value" words on stdout ----

int ChildFile(const std::string& src, const std::string& dir) {
    // Both engines live in this one process, so the CPU time and peak memory the parent reads for
    // it cover sender and receiver together.
    kivtest::EnginePair p;
    std::string err;
    if (!p.Open(kivtest::PairConfig{}, &err)) {
        fprintf(stderr, "open failed: %s\n", err.c_str());
        return 1;
    }
    kivtest::FileSink send, recv;
    p.a->SetFSink(&send);
    p.b->SetFSink(&recv);
    // Must be set before the offer: the parent looks for the received copy under this directory by
    // the source's own file name.
    p.b->SetSaveFileDir(dir.c_str());
    const auto t0 = Clock::now();
    // SendFile returning 0 is not yet the end of the transfer; the clock stops when the receiving
    // sink reports "done 0", so the receiver's work is in the time.
    if (p.a->SendFile(src.c_str()) != 0 || !recv.WaitEvent("done 0", kStepMs))
        return 1;
    const auto t1 = Clock::now();
    printf("secs=%.4f bytes=%llu ok=1\n", Secs(t0, t1), static_cast<unsigned long long>(recv.readBytes.load()));
    p.CloseAndRelease(&err);
    return 0;
}

// Baseline for the file figure: the same number of bytes from one sending thread, with no file at
// either end. The time runs until the receiver has counted them.
int ChildStream(uint64_t bytes) {
    kivtest::EnginePair p;
    std::string err;
    if (!p.Open(kivtest::PairConfig{}, &err))
        return 1;
    CountSink sink;
    sink.want = bytes;
    p.b->SetTcpSink(&sink);
    std::vector<unsigned char> block(kChunk * 2);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 131 + 7);
    const auto t0 = Clock::now();
    uint64_t room = p.sinkA.Room();
    for (uint64_t sent = 0; sent < bytes;) {
        const int n = static_cast<int>(std::min<uint64_t>(kChunk, bytes - sent));
        // block is two chunks long, so the offset plus n stays within it. A result other than 1
        // leaves sent as it was, and the piece is offered again after the wait unless the
        // connection is gone.
        if (p.a->SendBuff(block.data() + (sent % kChunk), n) == 1) {
            sent += static_cast<uint64_t>(n);
            continue;
        }
        if (!p.a->IsConnected())
            return 1;
        room = p.sinkA.WaitRoom(room, 20);
    }
    if (!sink.Await())
        return 1;
    printf("secs=%.4f bytes=%llu ok=1\n", Secs(t0, Clock::now()), static_cast<unsigned long long>(sink.bytes));
    p.b->SetTcpSink(nullptr);
    p.CloseAndRelease(&err);
    return 0;
}

// Reads src, sends it over a loopback socket to a thread of the same process and writes it to dst
// there.
int ChildTcp(const std::string& src, const std::string& dst) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    // The port in a is still 0, so the kernel picks a free one at bind; getsockname writes it back
    // into a, which connect uses further down.
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0)
        return 1;
    const auto t0 = Clock::now();
    uint64_t got = 0;
    std::thread rx([&] {
        const int s = accept(ls, nullptr, nullptr);
        FILE* f = fopen(dst.c_str(), "wb");
        std::vector<char> buf(1 << 20);
        ssize_t n;
        // Ends when recv returns 0, which the sender's shutdown brings about once the data has
        // been read.
        while ((n = recv(s, buf.data(), buf.size(), 0)) > 0) {
            fwrite(buf.data(), 1, static_cast<size_t>(n), f);
            got += static_cast<uint64_t>(n);
        }
        fclose(f);
        close(s);
    });
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return 1;
    FILE* f = fopen(src.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        for (size_t off = 0; off < n;) {
            // send may take less than offered: if 300000 of 1048576 bytes go out, off moves to
            // 300000 and the next call offers the other 748576.
            const ssize_t w = send(c, buf.data() + off, n - off, 0);
            if (w <= 0)
                return 1;
            off += static_cast<size_t>(w);
        }
    fclose(f);
    // Without this end-of-stream the receiver would stay in recv and the join would not return.
    // After the join, got can be read without a lock and dst is closed, so the time includes the
    // receiver's writes.
    shutdown(c, SHUT_WR);
    rx.join();
    close(c);
    close(ls);
    printf("secs=%.4f bytes=%llu ok=1\n", Secs(t0, Clock::now()), static_cast<unsigned long long>(got));
    return 0;
}

// Stops a receive half way, then measures re-offers: from SendFile to the
// first data byte after the resume position, each resumed receive stopped
// again at once (its tail checkpoint is the next run's).
int ChildResume(const std::string& src, const std::string& dir, int runs) {
    kivtest::EnginePair p;
    std::string err;
    if (!p.Open(kivtest::PairConfig{}, &err))
        return 1;
    kivtest::FileSink send, recv;
    p.a->SetFSink(&send);
    p.b->SetFSink(&recv);
    p.b->SetSaveFileDir(dir.c_str());
    struct stat st;
    if (stat(src.c_str(), &st) != 0)
        return 1;
    const uint64_t half = static_cast<uint64_t>(st.st_size) / 2;
    std::atomic<bool> once{false};
    // Reads may go on after the first Cancel, so once keeps it to a single call. For a 32 MiB file
    // it is made at the first read with a total of 16777216 or more.
    recv.onRead = [&](IKivTcp* t, uint64_t total) {
        if (total >= half && !once.exchange(true))
            t->Cancel(0);
    };
    // The cancel must be acknowledged at the receiver before the loop offers the file again; the
    // half it has by then is what gets resumed.
    if (p.a->SendFile(src.c_str()) != 0 || !recv.WaitEvent("cancelack 0", kStepMs))
        return 1;
    for (int r = 0; r < runs; ++r) {
        // Events of the previous round have to go first, or the wait for the cancel below could be
        // met by an old one.
        recv.Clear();
        send.Clear();
        std::mutex mu;
        std::condition_variable cv;
        bool first = false;
        Clock::time_point at;
        std::atomic<bool> resumed{false}, stopped{false};
        recv.onEvent = [&](const std::string& e) {
            if (e.rfind("continue 0", 0) == 0)
                resumed.store(true);
        };
        // The resume position is reported before "continue": what follows is data.
        recv.onRead = [&](IKivTcp* t, uint64_t) {
            if (!resumed.load())
                return;
            // at and first change together under mu, and at is not written again in this round, so
            // it can be read without the lock once first was seen.
            std::lock_guard<std::mutex> g(mu);
            if (!first) {
                first = true;
                at = Clock::now();
                cv.notify_all();
            }
            // Stopping at once aims to leave most of the second half unsent, so that the following
            // rounds still have something to resume.
            if (!stopped.exchange(true))
                t->Cancel(0);
        };
        // Taken before the offer, so the figure includes the exchange that settles the resume
        // position.
        const auto t0 = Clock::now();
        if (p.a->SendFile(src.c_str()) != 0)
            return 1;
        {
            std::unique_lock<std::mutex> g(mu);
            if (!cv.wait_for(g, std::chrono::milliseconds(kStepMs), [&] { return first; }))
                return 1;
        }
        printf("resume_ms=%.3f\n", Secs(t0, at) * 1000);
        // Flushed per round, so figures already taken reach the parent even if the child dies
        // later.
        fflush(stdout);
        if (!recv.WaitEvent("cancelack 0", kStepMs))
            return 1;
        // The callbacks hold references to this round's locals, so they are dropped before those
        // go out of scope.
        recv.onRead = nullptr;
        recv.onEvent = nullptr;
    }
    printf("ok=1\n");
    p.CloseAndRelease(&err);
    return 0;
}

// ---- the parent ----

std::string Self() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "file_bench";
}

// Results of one mode. A successful run adds one value to each vector; a failed one adds none and
// clears ok for good.
struct Figures {
    std::vector<double> mibps, cpuPerGiB, rssMiB;
    bool ok = true;
};

// Takes the time from the child's output, but CPU and peak memory from the process result. Nothing
// is recorded unless the child exited with 0, printed ok=1 and a positive time, and reported
// exactly the expected bytes.
void RunChild(const std::vector<std::string>& args, uint64_t bytes, Figures* f) {
    kivbench::Proc proc;
    if (!proc.Start(args)) {
        f->ok = false;
        return;
    }
    const kivbench::ProcResult r = proc.Wait();
    const double secs = kivbench::Field(r.out, "secs");
    if (r.status != 0 || kivbench::Field(r.out, "ok") != 1 || secs <= 0 ||
        kivbench::Field(r.out, "bytes") != static_cast<double>(bytes)) {
        fprintf(stderr, "run %s failed (status %d): %s\n", args[2].c_str(), r.status, r.out.c_str());
        f->ok = false;
        return;
    }
    // 1073741824 bytes in 2 s give 512 MiB/s; the unit is 2^20 bytes here.
    f->mibps.push_back(static_cast<double>(bytes) / secs / (1 << 20));
    f->cpuPerGiB.push_back(r.cpuSeconds / (static_cast<double>(bytes) / kGiB));
    f->rssMiB.push_back(static_cast<double>(r.maxRssKiB) / 1024);
}

void Row(FILE* out, const char* name, const Figures& f) {
    fprintf(out, "%-14s %-26s %-22s %-22s\n", name, kivbench::Show(kivbench::Summarise(f.mibps)).c_str(),
            kivbench::Show(kivbench::Summarise(f.cpuPerGiB), "%.2f").c_str(),
            kivbench::Show(kivbench::Summarise(f.rssMiB), "%.0f").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string outDir, dataDir = "file_bench_data";
    uint64_t mib = 1024;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The child role is settled during parsing and returns from here, so a child does not get
        // to the data directory set-up below. An unknown mode or too few arguments returns 2.
        if (a == "--child" && i + 1 < argc) {
            const std::string kind = argv[++i];
            if (kind == "file" && i + 2 < argc)
                return ChildFile(argv[i + 1], argv[i + 2]);
            if (kind == "stream" && i + 1 < argc)
                return ChildStream(strtoull(argv[i + 1], nullptr, 10));
            if (kind == "tcp" && i + 2 < argc)
                return ChildTcp(argv[i + 1], argv[i + 2]);
            if (kind == "resume" && i + 3 < argc)
                return ChildResume(argv[i + 1], argv[i + 2], atoi(argv[i + 3]));
            return 2;
        }
        if (a == "--smoke")
            smoke = true;
        else if (a == "--out" && i + 1 < argc)
            outDir = argv[++i];
        else if (a == "--mib" && i + 1 < argc)
            mib = strtoull(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dataDir = argv[++i];
    }
    if (smoke) {
        mib = 32;
        runs = 1;
    }
    const uint64_t bytes = mib << 20;
    mkdir(dataDir.c_str(), 0755);
    char real[4096];
    if (realpath(dataDir.c_str(), real))
        dataDir = real;
    // On tmpfs the files would sit in memory and the figures would say nothing about a disk.
    if (kivtest::IsTmpfs(dataDir)) {
        fprintf(stderr, "%s is on tmpfs: give a directory on a disk with --dir\n", dataDir.c_str());
        return 1;
    }
    const std::string src = dataDir + "/source.bin";
    if (!kivtest::WriteRandomFile(src, bytes, 7)) {
        fprintf(stderr, "cannot write %s\n", src.c_str());
        return 1;
    }
    const std::string self = Self();
    Figures file, stream, tcp;
    std::vector<double> resume;
    bool same = true;
    for (int r = 0; r < runs; ++r) {
        const std::string in = dataDir + "/in";
        // A tree left by an interrupted run could hold a partly received file, so each round
        // starts from an empty directory.
        kivtest::RemoveTree(in);
        mkdir(in.c_str(), 0755);
        RunChild({self, "--child", "file", src, in}, bytes, &file);
        // Contents are compared in the first round; later rounds rest on the byte count that
        // RunChild checks.
        if (r == 0)
            same = kivtest::FileDigest(in + "/source.bin") == kivtest::FileDigest(src);
        kivtest::RemoveTree(in);
        RunChild({self, "--child", "stream", std::to_string(bytes)}, bytes, &stream);
        const std::string copy = dataDir + "/tcp_copy.bin";
        RunChild({self, "--child", "tcp", src, copy}, bytes, &tcp);
        unlink(copy.c_str());
    }
    {
        const std::string in = dataDir + "/in";
        kivtest::RemoveTree(in);
        mkdir(in.c_str(), 0755);
        kivbench::Proc proc;
        // One child does all the resume rounds, since each starts from the position the one before
        // left in the same directory.
        if (proc.Start({self, "--child", "resume", src, in, std::to_string(runs)})) {
            const kivbench::ProcResult r = proc.Wait();
            // Steps from key to key; 10 is the length of "resume_ms=", and atof stops at the line
            // end, so "resume_ms=3.250" yields 3.25.
            for (size_t at = r.out.find("resume_ms="); at != std::string::npos; at = r.out.find("resume_ms=", at + 1))
                resume.push_back(atof(r.out.c_str() + at + 10));
            if (r.status != 0)
                fprintf(stderr, "resume runs failed: %s\n", r.out.c_str());
        }
        kivtest::RemoveTree(in);
    }
    unlink(src.c_str());

    const double ratio = kivbench::Summarise(file.mibps).median / kivbench::Summarise(stream.mibps).median;
    // The second slot stays null without --out or when fopen fails, and the loop below skips it.
    FILE* outs[2] = {stdout, nullptr};
    if (!outDir.empty()) {
        mkdir(outDir.c_str(), 0755);
        outs[1] = fopen((outDir + "/file_bench.txt").c_str(), "w");
    }
    for (FILE* out : outs) {
        if (!out)
            continue;
        fprintf(out, "file_bench: %llu MiB on %s, %d runs each (median [min-max]); %ld cores, load %.2f\n",
                static_cast<unsigned long long>(mib), dataDir.c_str(), runs, sysconf(_SC_NPROCESSORS_ONLN),
                kivbench::LoadAverage());
        fprintf(out, "%-14s %-26s %-22s %-22s\n", "mode", "goodput MiB/s", "CPU s/GiB", "peak RSS MiB");
        Row(out, "file", file);
        Row(out, "stream bulk", stream);
        Row(out, "tcp copy", tcp);
        fprintf(out, "file / stream goodput: %.2f (goal %.2f) %s\n", ratio, kGoalRatio,
                ratio >= kGoalRatio ? "met" : "missed");
        fprintf(out, "file / tcp copy goodput: %.2f\n",
                kivbench::Summarise(file.mibps).median / kivbench::Summarise(tcp.mibps).median);
        fprintf(out, "re-offer to first resumed byte (half-received file): %s ms\n",
                kivbench::Show(kivbench::Summarise(resume), "%.2f").c_str());
        fprintf(out, "received file identical: %s\n", same ? "yes" : "NO");
    }
    if (outs[1])
        fclose(outs[1]);
    // Missing the goodput goal does not count here. A resume child that stopped before its last
    // measurement shows as fewer figures than runs.
    const bool ok = file.ok && stream.ok && tcp.ok && same && static_cast<int>(resume.size()) == runs;
    return ok ? 0 : 1;
}
