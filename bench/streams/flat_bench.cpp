// The flat interface's cost: event records per second through KivGetEvent
// with 1 and 4 pulling threads over many streams, and the goodput of one
// stream through KivBlockSend/KivRecv beside the same engines' C++ interface
// (IKivTcp::BlockSendBuff and an IKivTcpSink) in the same run.
//
//   flat_bench [--smoke] [--out DIR]

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/KivApi.h"
#include "common/BenchProc.h"
#include "tembrix/kivapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The start comes first: swapped arguments give a negative span. The division by the clock's tick
// is done by the double duration, so 1500 ms comes out as 1.5.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Finds the port the system picked, since main binds with port 0. The address is copied into a
// sockaddr_in rather than cast, which keeps the read aligned, and ntohs turns the network-order
// port into the host order used for the connect call.
int PortOf(KivApi* api) {
    unsigned char a[128];
    KivGetLocalAddr(api, a);
    sockaddr_in s;
    memcpy(&s, a, sizeof(s));
    return ntohs(s.sin_port);
}

// The server's stream ids, from its connect records.
std::vector<unsigned short> Accept(KivApi* server, size_t n) {
    // May come back short: the loop ends at n ids or after 60 seconds, whichever is first, so main
    // compares the size for the server side. It is also used on the client, where the ids are that
    // end's own.
    std::vector<unsigned short> ids;
    KivEventCtx evs[256];
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (ids.size() < n && Clock::now() < end) {
        const int k = KivGetEvent(server, evs, 256, 100);
        for (int i = 0; i < k; ++i) {
            if (evs[i].event == KivEvent_ConnectOK)
                ids.push_back(evs[i].streamId);
            // Every pulled record is freed, whatever its event, because only connect records leave
            // something behind in ids.
            KivEventFree(&evs[i]);
        }
    }
    return ids;
}

// Pull rate: records queued on every stream beforehand (as the engine's
// threads queue them), then pulled, read and freed by `pullers` threads.
double PullRate(KivApi* server, const std::vector<IKivTcp*>& streams, int perStream, int pullers, bool* ok) {
    const unsigned char payload[16] = {1, 2, 3};
    // Calls the sink method directly, with no network in between, so the figure covers the record
    // queue alone. The outer loop runs over rounds, which spreads each stream's records through
    // the queue instead of placing them side by side.
    for (int r = 0; r < perStream; ++r)
        for (IKivTcp* t : streams)
            server->OnStreamRead(t, payload, sizeof(payload));
    // One record per call above: 100 streams x 50 make 5000 in a smoke run, 1000 x 200 make 200000
    // in a full one. The cast comes first so the product is formed in 64 bits.
    const uint64_t total = static_cast<uint64_t>(perStream) * streams.size();
    std::atomic<uint64_t> done{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int p = 0; p < pullers; ++p)
        th.emplace_back([&] {
            KivEventCtx evs[256];
            unsigned char buf[64];
            // The shared count, not a per-thread share, ends the loop, so a fast puller takes more
            // records than a slow one. Relaxed order is enough because done guards no other data,
            // and the joins below make the final value visible.
            while (done.load(std::memory_order_relaxed) < total) {
                const int n = KivGetEvent(server, evs, 256, 10);
                for (int i = 0; i < n; ++i) {
                    KivRecv(&evs[i], buf, sizeof(buf));
                    KivEventFree(&evs[i]);
                }
                if (n > 0)
                    done.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        });
    for (auto& t : th)
        t.join();
    const double s = Seconds(t0, Clock::now());
    // A pull takes up to 256 records of whatever kind is queued, so an extra record from elsewhere
    // would push done past total. Such a run is marked bad, as its rate would not describe the
    // queued records.
    if (done.load() != total)
        *ok = false;
    return static_cast<double>(total) / s;
}

// Receives on the engine's side while CppGoodput waits on cv. bytes is guarded by m, and each
// arrival wakes the waiter, which tests the sum itself.
struct CountingSink : public IKivTcpSink {
    std::mutex m;
    std::condition_variable cv;
    uint64_t bytes = 0;
    void OnStreamRead(IKivTcp*, const unsigned char*, int len) override {
        std::lock_guard<std::mutex> g(m);
        bytes += static_cast<uint64_t>(len);
        cv.notify_all();
    }
    // Messages count towards the same byte total as stream data.
    void OnStreamMsgRead(IKivTcp* t, const unsigned char* d, int len) override { OnStreamRead(t, d, len); }
};

// Both goodput functions send whole chunks and then demand an exact byte count, so their byte
// argument must be a multiple of this: 8 MiB is 128 chunks, 256 MiB is 4096.
constexpr int kChunk = 64 * 1024;

// Bytes per second through the flat functions.
double FlatGoodput(KivApi* client, unsigned short cid, KivApi* server, uint64_t bytes, bool* ok) {
    std::vector<unsigned char> chunk(kChunk, 0x5a);
    const auto t0 = Clock::now();
    // Sending blocks, so it needs its own thread while this one pulls; otherwise nobody would
    // empty the server's queue. ok is written here and by the caller's thread, but the latter
    // touches it only after the join.
    std::thread sender([&] {
        for (uint64_t sent = 0; sent < bytes; sent += kChunk)
            if (KivBlockSend(client, cid, chunk.data(), kChunk) != kChunk) {
                *ok = false;
                return;
            }
    });
    uint64_t got = 0;
    KivEventCtx evs[256];
    std::vector<unsigned char> buf(256 * 1024);
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (got < bytes && Clock::now() < end) {
        const int n = KivGetEvent(server, evs, 256, 100);
        for (int i = 0; i < n; ++i) {
            // Other events may turn up between the reads. They add nothing to got but are still
            // freed below.
            if (evs[i].event == KivEvent_StreamRead) {
                const int r = KivRecv(&evs[i], buf.data(), static_cast<int>(buf.size()));
                if (r > 0)
                    got += static_cast<uint64_t>(r);
            }
            KivEventFree(&evs[i]);
        }
    }
    // The clock stops at the last received byte, before the join, so the sender's wind-down is not
    // timed.
    const double s = Seconds(t0, Clock::now());
    sender.join();
    if (got != bytes)
        *ok = false;
    return static_cast<double>(got) / s;
}

// The same through the C++ interface of the same streams.
double CppGoodput(IKivTcp* c, IKivTcp* s, IKivTcpSink* restore, uint64_t bytes, bool* ok) {
    CountingSink sink;
    // Takes the stream's data away from the flat interface for the length of this run. The sink
    // lives on this stack frame, so the stream must be pointed elsewhere before the function
    // returns.
    s->SetTcpSink(&sink);
    std::vector<unsigned char> chunk(kChunk, 0x5a);
    const auto t0 = Clock::now();
    std::thread sender([&] {
        for (uint64_t sent = 0; sent < bytes; sent += kChunk)
            if (c->BlockSendBuff(1, chunk.data(), kChunk, -1) != kChunk) {
                *ok = false;
                return;
            }
    });
    {
        std::unique_lock<std::mutex> g(sink.m);
        // The predicate is tested before the first wait, so data that arrived earlier is not
        // missed. A timeout is not an error here; the comparison of got with bytes below catches
        // it.
        sink.cv.wait_for(g, std::chrono::seconds(120), [&] { return sink.bytes >= bytes; });
    }
    const double secs = Seconds(t0, Clock::now());
    sender.join();
    uint64_t got;
    {
        std::lock_guard<std::mutex> g(sink.m);
        got = sink.bytes;
    }
    // restore is the server itself, whose records the next FlatGoodput run pulls. Without this
    // step that run would see no data, and the stream would keep a pointer to a dead sink.
    s->SetTcpSink(restore);
    if (got != bytes)
        *ok = false;
    return static_cast<double>(got) / secs;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string outDir;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            smoke = true;
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            outDir = argv[++i];
    }
    KivLogEnable(0);
    const size_t nStreams = smoke ? 100 : 1000;
    const int perStream = smoke ? 50 : 200;
    const uint64_t bytes = smoke ? (8u << 20) : (256u << 20);
    const int runs = smoke ? 1 : 3;
    bool ok = true;

    KivApi* server = KivSocket("127.0.0.1", 0, 4, 2);
    KivApi* client = KivSocket("127.0.0.1", 0, 4, 2);
    if (!server || !client) {
        fprintf(stderr, "cannot bind\n");
        return 1;
    }
    // A refused connect spoils the result but does not stop the loop; the count of accepted ids
    // below decides whether to go on.
    for (size_t i = 0; i < nStreams; ++i)
        if (KivConnect(client, "127.0.0.1", PortOf(server), nullptr, 0, 0, 0, 0, 10, 0, nullptr) != 0)
            ok = false;
    std::vector<unsigned short> ids = Accept(server, nStreams);
    if (ids.size() != nStreams) {
        fprintf(stderr, "only %zu of %zu streams connected\n", ids.size(), nStreams);
        return 1;
    }
    std::vector<IKivTcp*> streams;
    // These references are held through all pull runs and given back with ReleaseLife before the
    // engines shut down.
    for (unsigned short id : ids)
        streams.push_back(server->m_pEngine->GetClientByStreamID(id));
    // Drain the client's connect records.
    std::vector<unsigned short> cids = Accept(client, nStreams);

    std::vector<double> r1, r4, flat, cpp;
    for (int r = 0; r < runs; ++r) {
        r1.push_back(PullRate(server, streams, perStream, 1, &ok));
        r4.push_back(PullRate(server, streams, perStream, 4, &ok));
    }
    // One stream for goodput: the first client stream and its server end.
    const unsigned short cid = cids.empty() ? 0 : cids[0];
    IKivTcp* c = client->m_pEngine->GetClientByStreamID(cid);
    // The two ends have ids of their own, and the order of the connect records need not agree
    // between them. The peer is therefore looked up through the id the client stream holds for its
    // other end, not by taking ids[0].
    IKivTcp* s = c ? server->m_pEngine->GetClientByStreamID(c->GetDesStreamID()) : nullptr;
    if (!c || !s) {
        fprintf(stderr, "goodput stream missing\n");
        return 1;
    }
    // Flat and C++ runs alternate on the same stream, so a slow spell of the machine touches both
    // sides of the ratio. Dividing by 1e6 gives MB/s.
    for (int r = 0; r < runs; ++r) {
        flat.push_back(FlatGoodput(client, cid, server, bytes, &ok) / 1e6);
        cpp.push_back(CppGoodput(c, s, server, bytes, &ok) / 1e6);
    }
    c->ReleaseLife();
    s->ReleaseLife();
    for (IKivTcp* t : streams)
        t->ReleaseLife();

    const kivbench::Spread s1 = kivbench::Summarise(r1), s4 = kivbench::Summarise(r4);
    const kivbench::Spread sf = kivbench::Summarise(flat), sc = kivbench::Summarise(cpp);
    // Medians of 900 and 1000 MB/s give 0.900. A C++ median of zero gives 0 instead of a division
    // by zero, and the check at the end rejects it.
    const double ratio = sc.median > 0 ? sf.median / sc.median : 0;
    char table[2048];
    snprintf(table, sizeof table,
             "flat_bench: %u cores, load average %.2f, %d run(s) each, median [min-max]\n"
             "records/s, 1 puller,  %zu streams x %d: %s\n"
             "records/s, 4 pullers, %zu streams x %d: %s\n"
             "goodput one stream, flat KivBlockSend/KivRecv MB/s: %s\n"
             "goodput one stream, C++ BlockSendBuff/sink    MB/s: %s\n"
             "flat / C++ goodput ratio: %.3f (goal >= 0.9)\n",
             std::thread::hardware_concurrency(), kivbench::LoadAverage(), runs, nStreams, perStream,
             kivbench::Show(s1, "%.0f").c_str(), nStreams, perStream, kivbench::Show(s4, "%.0f").c_str(),
             kivbench::Show(sf).c_str(), kivbench::Show(sc).c_str(), ratio);
    fputs(table, stdout);
    if (!outDir.empty()) {
        if (FILE* f = fopen((outDir + "/flat_bench.txt").c_str(), "w")) {
            fputs(table, f);
            fclose(f);
        }
    }
    KivShutDown(client);
    KivShutDown(server);
    // Only lost data, failed calls or empty figures fail the program. The 0.9 goal is printed for
    // the reader and does not change the exit status.
    if (!ok || s1.median <= 0 || s4.median <= 0 || ratio <= 0) {
        fprintf(stderr, "flat_bench: checks failed\n");
        return 1;
    }
    return 0;
}
