#pragma once
// What every comparison peer shares: the command line, the seeded data the
// sender produces and the receiver checks, and the key=value words they
// print.
//
//   peer_<t> recv ADDR PORT BYTES SEED [--limit S]
//   peer_<t> send ADDR PORT BYTES SEED [--bind ADDR] [--limit S]
//   peer_<t> probe
//
// The data is BulkSource(SEED) bytes [0, BYTES). Making and checking it costs
// more CPU than some transports spend moving it, so both run on worker
// threads whose CPU time is reported apart (aux_cpu=) for the driver to take
// off the process's total: the figure left is what the transport costs.
//
// The receiver hashes each 1 MiB block with SHA-256 as it completes, the
// blocks on parallel threads (one thread hashes ~250 MB/s, slower than most
// of the transports), then compares every block's digest with the digest of
// the same block of the seeded stream. The SHA-256 over the blocks' digests
// in order is printed as the stream's digest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/BulkData.h"
#include "support/Sha256.h"

namespace peer {

// This library's data packets carry at most 1276 payload bytes in a datagram
// of at most 1300; the other transports are set to the same payload where
// they let it be set.
constexpr int kPayload = 1276;
constexpr int kDatagram = 1300;

struct Args {
    bool recv = false;
    std::string addr;
    uint16_t port = 0;
    uint64_t bytes = 0;
    uint64_t seed = 0;
    std::string bind;
    double limit = 120;
};

// Bytes the receiver holds so far, told when the run is stopped.
inline std::atomic<uint64_t> g_progress{0};

// A run stopped from outside (SIGTERM at its time limit, or the alarm below)
// still says how far it got: "progress=N result=DNF".
inline void OnStop(int) {
    char buf[64];
    char digits[24];
    int n = 0;
    uint64_t v = g_progress.load(std::memory_order_relaxed);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 24);
    int at = 0;
    for (const char* p = "progress="; *p; ++p)
        buf[at++] = *p;
    while (n > 0)
        buf[at++] = digits[--n];
    for (const char* p = " result=DNF\n"; *p; ++p)
        buf[at++] = *p;
    ssize_t w = write(1, buf, static_cast<size_t>(at));
    (void)w;
    _exit(3);
}

// The IPv4 address host:port, false when host is not a dotted quad.
inline bool Addr(const std::string& host, uint16_t port, sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

inline void Usage(const char* self) {
    fprintf(stderr,
            "usage: %s recv ADDR PORT BYTES SEED [--limit S]\n"
            "       %s send ADDR PORT BYTES SEED [--bind ADDR] [--limit S]\n"
            "       %s probe\n",
            self, self, self);
}

// 1 parsed, 0 "probe" (the peer answers probe=ok and exits), -1 bad usage.
inline int ParseArgs(int argc, char** argv, Args* a) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "probe") == 0)
        return 0;
    if (argc < 6 || (strcmp(argv[1], "recv") != 0 && strcmp(argv[1], "send") != 0)) {
        Usage(argv[0]);
        return -1;
    }
    a->recv = strcmp(argv[1], "recv") == 0;
    a->addr = argv[2];
    const long port = atol(argv[3]);
    a->bytes = strtoull(argv[4], nullptr, 10);
    a->seed = strtoull(argv[5], nullptr, 10);
    if (port <= 0 || port > 65535 || a->bytes == 0) {
        Usage(argv[0]);
        return -1;
    }
    a->port = static_cast<uint16_t>(port);
    for (int i = 6; i < argc; ++i) {
        if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc) {
            a->bind = argv[++i];
        } else if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            a->limit = atof(argv[++i]);
        } else {
            Usage(argv[0]);
            return -1;
        }
    }
    // A transfer that never ends must not outlive the run that waits for it.
    signal(SIGTERM, OnStop);
    signal(SIGALRM, OnStop);
    if (a->limit > 0)
        alarm(static_cast<unsigned>(a->limit + 1));
    return 1;
}

// A peer's main: parses the arguments, answers a probe, then runs start
// (the transport's own set-up; may be null) and the receiving or sending end.
inline int Run(int argc, char** argv, void (*start)(), int (*recv)(const Args&), int (*send)(const Args&)) {
    Args a;
    const int p = ParseArgs(argc, argv, &a);
    if (p == 0) {
        printf("probe=ok\n");
        return 0;
    }
    if (p < 0)
        return 2;
    if (start)
        start();
    return a.recv ? recv(a) : send(a);
}

inline double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Worker threads for making or checking data: at most a third of the cores
// each side, at least two.
inline int WorkerThreads(int want) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    int cap = static_cast<int>(n / 3);
    if (cap < 2)
        cap = 2;
    return want < cap ? want : cap;
}

// The seeded stream in blocks, made ahead by worker threads; Next gives them
// in order, Done hands the last one back to be refilled.
class Filler {
public:
    Filler(uint64_t seed, uint64_t total, size_t block, int threads)
        : m_src(seed), m_total(total), m_block(block), m_blocks((total + block - 1) / block) {
        const int t = WorkerThreads(threads);
        m_slots.resize(static_cast<size_t>(2 * t));
        for (size_t i = 0; i < m_slots.size(); ++i) {
            m_slots[i].buf.resize(block);
            m_slots[i].freeFor = i;
        }
        for (int w = 0; w < t; ++w)
            m_workers.emplace_back([this, w, t] { Work(static_cast<uint64_t>(w), static_cast<uint64_t>(t)); });
    }
    ~Filler() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& w : m_workers)
            w.join();
    }

    // The next block in order, nullptr after the last.
    const uint8_t* Next(size_t* len) {
        if (m_next >= m_blocks)
            return nullptr;
        Slot& s = m_slots[m_next % m_slots.size()];
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait(g, [&] { return s.ready == static_cast<int64_t>(m_next); });
        *len = Len(m_next);
        return s.buf.data();
    }
    void Done() {
        Slot& s = m_slots[m_next % m_slots.size()];
        {
            std::lock_guard<std::mutex> g(m_mu);
            s.ready = -1;
            s.freeFor = m_next + m_slots.size();
            ++m_next;
        }
        m_cv.notify_all();
    }
    double Cpu() const { return m_cpu.load() / 1e9; }

private:
    struct Slot {
        std::vector<uint8_t> buf;
        uint64_t freeFor = 0;  // the block this slot may be filled with next
        int64_t ready = -1;    // the block it holds, -1 none
    };
    size_t Len(uint64_t k) const {
        const uint64_t left = m_total - k * m_block;
        return static_cast<size_t>(left < m_block ? left : m_block);
    }
    void Work(uint64_t first, uint64_t step) {
        for (uint64_t k = first; k < m_blocks; k += step) {
            Slot& s = m_slots[k % m_slots.size()];
            {
                std::unique_lock<std::mutex> g(m_mu);
                m_cv.wait(g, [&] { return m_stop || s.freeFor == k; });
                if (m_stop)
                    break;
            }
            const double c0 = ThreadCpu();
            m_src.Fill(k * m_block, s.buf.data(), Len(k));
            m_cpu.fetch_add(static_cast<uint64_t>((ThreadCpu() - c0) * 1e9));
            {
                std::lock_guard<std::mutex> g(m_mu);
                s.ready = static_cast<int64_t>(k);
            }
            m_cv.notify_all();
        }
    }

    BulkSource m_src;
    const uint64_t m_total;
    const size_t m_block;
    const uint64_t m_blocks;
    std::vector<Slot> m_slots;
    uint64_t m_next = 0;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
    std::atomic<uint64_t> m_cpu{0};
};

// What arrives, in blocks handed to worker threads as they fill; job(k, data,
// len) runs on a worker for block k. Space/Wrote are called by one thread.
class BlockSink {
public:
    using Job = std::function<void(uint64_t k, const uint8_t* data, size_t len)>;

    BlockSink(size_t block, int threads, Job job) : m_block(block), m_job(std::move(job)) {
        const int t = WorkerThreads(threads);
        m_bufs.resize(static_cast<size_t>(2 * t));
        for (auto& b : m_bufs) {
            b.resize(block);
            m_free.push_back(b.data());
        }
        for (int w = 0; w < t; ++w)
            m_workers.emplace_back([this] { Work(); });
    }
    ~BlockSink() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& w : m_workers)
            w.join();
    }

    // Room for the next bytes, up to the end of the current block.
    uint8_t* Space(size_t* room) {
        if (!m_cur) {
            std::unique_lock<std::mutex> g(m_mu);
            m_cv.wait(g, [&] { return !m_free.empty(); });
            m_cur = m_free.front();
            m_free.pop_front();
            m_fill = 0;
        }
        *room = m_block - m_fill;
        return m_cur + m_fill;
    }
    void Wrote(size_t n) {
        m_fill += n;
        if (m_fill == m_block)
            Hand();
        m_total.fetch_add(n, std::memory_order_release);
    }
    // Hands over the partial last block and waits for every job.
    void Flush() {
        if (m_cur && m_fill > 0)
            Hand();
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait(g, [&] { return m_queue.empty() && m_busy == 0; });
    }
    uint64_t Total() const { return m_total.load(std::memory_order_acquire); }
    uint64_t Blocks() const { return m_nextBlock; }
    double Cpu() const { return m_cpu.load() / 1e9; }

private:
    struct Item {
        uint64_t k;
        uint8_t* data;
        size_t len;
    };
    void Hand() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_queue.push_back({m_nextBlock++, m_cur, m_fill});
        }
        m_cv.notify_all();
        m_cur = nullptr;
        m_fill = 0;
    }
    void Work() {
        for (;;) {
            Item it{};
            {
                std::unique_lock<std::mutex> g(m_mu);
                m_cv.wait(g, [&] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty())
                    break;
                it = m_queue.front();
                m_queue.pop_front();
                ++m_busy;
            }
            const double c0 = ThreadCpu();
            m_job(it.k, it.data, it.len);
            m_cpu.fetch_add(static_cast<uint64_t>((ThreadCpu() - c0) * 1e9));
            {
                std::lock_guard<std::mutex> g(m_mu);
                --m_busy;
                m_free.push_back(it.data);
            }
            m_cv.notify_all();
        }
    }

    const size_t m_block;
    Job m_job;
    std::vector<std::vector<uint8_t>> m_bufs;
    std::deque<uint8_t*> m_free;
    std::deque<Item> m_queue;
    int m_busy = 0;
    uint8_t* m_cur = nullptr;
    size_t m_fill = 0;
    std::atomic<uint64_t> m_total{0};
    uint64_t m_nextBlock = 0;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
    std::atomic<uint64_t> m_cpu{0};
};

// An ordered byte stream checked against BulkSource(seed) [0, total).
class StreamCheck {
public:
    static constexpr size_t kBlock = 1 << 20;

    StreamCheck(uint64_t seed, uint64_t total)
        : m_seed(seed),
          m_total(total),
          m_digests((total + kBlock - 1) / kBlock),
          m_sink(kBlock, 6, [this](uint64_t k, const uint8_t* d, size_t n) { Hash(k, d, n); }) {}

    // Room for the next bytes: never past total.
    uint8_t* Space(size_t* room) {
        uint8_t* p = m_sink.Space(room);
        const uint64_t left = m_total - m_sink.Total();
        if (*room > left)
            *room = static_cast<size_t>(left);
        return p;
    }
    void Wrote(size_t n) {
        if (n == 0)
            return;
        if (m_first == 0)
            m_first = Now();
        m_last = Now();
        m_sink.Wrote(n);
        g_progress.store(m_sink.Total(), std::memory_order_relaxed);
    }
    // Takes bytes that came in a buffer of the transport's own; may be called
    // from any thread, one at a time, while another waits for Received().
    void Take(const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> g(m_takeMu);
        while (n > 0) {
            size_t room = 0;
            uint8_t* p = Space(&room);
            if (room == 0) {
                m_over += n;
                return;
            }
            const size_t c = n < room ? n : room;
            memcpy(p, d, c);
            Wrote(c);
            d += c;
            n -= c;
        }
    }
    void Over(uint64_t n) { m_over += n; }
    uint64_t Received() const { return m_sink.Total(); }
    bool Full() const { return m_sink.Total() >= m_total; }

    // After the transfer: true when exactly total bytes arrived and every
    // block matches the seeded stream.
    bool Finish() {
        {
            std::lock_guard<std::mutex> g(m_takeMu);
            m_sink.Flush();
        }
        const double c0 = ThreadCpu();
        bool ok = Received() == m_total && m_over == 0 && m_sink.Blocks() == m_digests.size();
        // The seeded stream's digests, on as many threads as the check used.
        std::vector<Sha256::Digest> want(m_digests.size());
        std::atomic<uint64_t> next{0};
        std::vector<std::thread> ts;
        std::atomic<uint64_t> cpu{0};
        const int t = WorkerThreads(6);
        for (int i = 0; i < t; ++i)
            ts.emplace_back([&] {
                const double w0 = ThreadCpu();
                BulkSource src(m_seed);
                for (uint64_t k; (k = next.fetch_add(1)) < want.size();) {
                    const uint64_t off = k * kBlock;
                    const uint64_t len = m_total - off < kBlock ? m_total - off : kBlock;
                    want[k] = src.Hash(off, len);
                }
                cpu.fetch_add(static_cast<uint64_t>((ThreadCpu() - w0) * 1e9));
            });
        for (auto& th : ts)
            th.join();
        Sha256 all;
        for (size_t k = 0; k < want.size(); ++k) {
            if (want[k] != m_digests[k])
                ok = false;
            all.Update(m_digests[k].bytes, sizeof m_digests[k].bytes);
        }
        m_hex = all.Final().Hex();
        m_refCpu = ThreadCpu() - c0 + cpu.load() / 1e9;
        return ok;
    }
    double Seconds() const { return m_last > m_first ? m_last - m_first : 0; }
    double AuxCpu() const { return m_sink.Cpu() + m_refCpu; }
    const std::string& Hex() const { return m_hex; }
    uint64_t OverBytes() const { return m_over; }

private:
    void Hash(uint64_t k, const uint8_t* d, size_t n) {
        if (k < m_digests.size()) {
            Sha256 h;
            h.Update(d, n);
            m_digests[k] = h.Final();
        }
    }

    const uint64_t m_seed;
    const uint64_t m_total;
    std::vector<Sha256::Digest> m_digests;
    BlockSink m_sink;
    double m_first = 0, m_last = 0;
    double m_refCpu = 0;
    uint64_t m_over = 0;
    std::string m_hex;
    std::mutex m_takeMu;
};

// The receiver's words: bytes, digest check, seconds from first to last byte,
// goodput (MB/s, 10^6 bytes), the checking threads' CPU; result=ok only for a
// complete, intact transfer.
inline int ReportRecv(StreamCheck& c, uint64_t total, const char* why) {
    const bool ok = c.Finish() && why == nullptr;
    const double s = c.Seconds();
    printf("bytes=%llu expected=%llu sha256=%s digest=%s seconds=%.6f goodput_mbps=%.3f aux_cpu=%.6f result=%s",
           static_cast<unsigned long long>(c.Received()), static_cast<unsigned long long>(total), ok ? "ok" : "fail",
           c.Hex().c_str(), s, ok && s > 0 ? static_cast<double>(total) / s / 1e6 : 0.0, c.AuxCpu(),
           ok ? "ok" : "FAILED");
    if (!ok)
        printf(" reason=%s", why ? why : (c.OverBytes() ? "more-bytes-than-sent" : "corrupt-or-incomplete"));
    printf("\n");
    return ok ? 0 : 1;
}

// The sender's words: bytes handed to the transport, bytes it resent (-1 when
// the transport does not tell), the data makers' CPU.
inline int ReportSend(uint64_t sent, int64_t resent, double auxCpu, const char* why) {
    printf("sent=%llu resent_bytes=%lld aux_cpu=%.6f result=%s", static_cast<unsigned long long>(sent),
           static_cast<long long>(resent), auxCpu, why ? "FAILED" : "ok");
    if (why)
        printf(" reason=%s", why);
    printf("\n");
    return why ? 1 : 0;
}

}  // namespace peer
