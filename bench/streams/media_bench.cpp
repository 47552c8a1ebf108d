// What media push costs against the stream's own sends: frames per second,
// goodput and CPU per frame of one stream between two engines on loopback
// (one process, both ends' CPU counted) for data frames (channel 1) beside
// SendBuff and audio frames (channel 0) beside SendMsg, with 1 KiB, 64 KiB
// and 1 MiB payloads from 1 and 4 submitting threads, in one run; then the
// submission-to-receipt latency of audio frames on an idle link and while
// video frames keep channel 1 saturated.
//
// Every sender keeps the same budget in flight (sent and not yet received):
// media push takes every frame at once, so the application paces it, and
// the stream's own sends get the same pacing for a fair comparison. Audio
// budgets stay below the audio limit, so nothing is dropped.
//
// Usage: media_bench [--smoke] [--out DIR] [--mib N] [--runs R] [--latency-only]
//                    [--only METHOD]

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchProc.h"
#include "support/EnginePair.h"
#include "tembrix/IMediaPush.h"
#include "tembrix/ITembrix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Applied to the goodput medians of each size and thread count. It decides the printed verdict,
// not the exit status.
constexpr double kGoalRatio = 0.9;
// How long a wait may last before the run is given up as stalled: 30 seconds.
constexpr int kStallMs = 30000;
constexpr int64_t kByteBudget = 16 << 20;
// Below the default audio limit of 200 frames per queue.
constexpr int64_t kAudioFrameBudget = 150;

// User plus system time of all threads in the process. Both engines live here, so the difference
// of two readings covers sender and receiver together, along with the benchmark's own threads.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The value means something only as a difference within this process. Sender and receiver share
// the clock, so a stamp taken on one end can be subtracted on the other.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The receiving side: frames and bytes per channel, audio latencies.
class CountSink : public IKivTcpSink {
public:
    // Stream data is counted as channel 1 and messages as channel 0, whichever interface sent
    // them. ChannelOf must agree with this, or senders would wait on the wrong counters.
    void OnStreamRead(IKivTcp*, const unsigned char* d, int n) override { Count(1, d, n); }
    void OnStreamMsgRead(IKivTcp*, const unsigned char* d, int n) override { Count(0, d, n); }
    void OnMediaPushFrameEvent(IKivTcp*, uint32_t, uint16_t, int code, int) override {
        if (code != kMediaEventGopDropped)
            drops.fetch_add(1);
    }
    // Waits until fewer than the budget are in flight; false on a stall.
    bool AwaitRoom(int ch, int64_t sentFrames, int64_t sentBytes, int64_t frameBudget, int64_t byteBudget) {
        std::unique_lock<std::mutex> g(m_mu);
        // The sent figures are running totals on the same scale as frames and bytes, not counts
        // for one run. With 150 frames sent and 1 received, 149 is below an audio budget of 150
        // and the sender goes on. The 30 seconds cover the whole wait, even if frames trickle in
        // meanwhile.
        return m_cv.wait_for(g, std::chrono::milliseconds(kStallMs), [&] {
            return sentFrames - frames[ch] < frameBudget && sentBytes - bytes[ch] < byteBudget;
        });
    }
    // n is an absolute total since the sink was made. The time limit starts afresh whenever
    // something arrived during the last period, so a slow but moving transfer is not cut off;
    // false means a whole period passed without one frame.
    bool AwaitFrames(int ch, int64_t n) {
        std::unique_lock<std::mutex> g(m_mu);
        int64_t last = frames[ch];
        while (frames[ch] < n) {
            if (!m_cv.wait_for(g, std::chrono::milliseconds(kStallMs), [&] { return frames[ch] >= n; }) &&
                frames[ch] == last)
                return false;
            last = frames[ch];
        }
        return true;
    }
    // Hands out a copy, so the caller can reorder it while the sink goes on counting.
    std::vector<double> Latencies() {
        std::lock_guard<std::mutex> g(m_mu);
        return latUs;
    }
    int64_t Frames(int ch) {
        std::lock_guard<std::mutex> g(m_mu);
        return frames[ch];
    }
    int64_t Bytes(int ch) {
        std::lock_guard<std::mutex> g(m_mu);
        return bytes[ch];
    }

    // Read without the lock, so it has to be set before the sink is attached to a stream.
    bool stampAudio = false;  // channel 0 payloads start with their submission time
    std::atomic<int> drops{0};

private:
    void Count(int ch, const unsigned char* d, int n) {
        // Negative means no latency to record, which covers channel 1, runs without stamps and
        // messages too short to hold one.
        double lat = -1;
        // The stamp sits 16 bytes into the message (8 into a frame's payload).
        if (ch == 0 && stampAudio && d && n >= 24) {
            // The 24-byte minimum above is the offset 16 plus the 8 bytes of the stamp. memcpy is
            // used because the address need not be aligned for an int64_t.
            int64_t t0 = 0;
            memcpy(&t0, d + 16, sizeof(t0));
            // Taken before the lock, so waiting for m_mu does not count as latency. 250000 ns are
            // stored as 250 µs.
            lat = static_cast<double>(NowNs() - t0) / 1e3;
        }
        std::lock_guard<std::mutex> g(m_mu);
        frames[ch] += 1;
        // n is the size as delivered, which for media frames includes 8 bytes ahead of the
        // payload. Senders must add the same 8 to their own totals.
        bytes[ch] += n > 0 ? n : 0;
        if (lat >= 0)
            latUs.push_back(lat);
        m_cv.notify_all();
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    int64_t frames[2] = {0, 0}, bytes[2] = {0, 0};
    std::vector<double> latUs;
};

// Each media method is followed by the stream's own send on the same channel. The methods array in
// main keeps this order, and its ratios rely on it.
enum class Method { kMediaData, kSendBuff, kMediaAudio, kSendMsg };
// These names are the table's row labels and also what --only is compared with.
const char* Name(Method m) {
    switch (m) {
        case Method::kMediaData:
            return "media-data";
        case Method::kSendBuff:
            return "SendBuff";
        case Method::kMediaAudio:
            return "media-audio";
        default:
            return "SendMsg";
    }
}
int ChannelOf(Method m) { return m == Method::kMediaData || m == Method::kSendBuff ? 1 : 0; }
bool IsMedia(Method m) { return m == Method::kMediaData || m == Method::kMediaAudio; }

// Figures are meaningful only with ok set; a failed run returns them as zeros and main leaves them
// out.
struct Sample {
    bool ok = false;
    double fps = 0, mbps = 0, cpuUs = 0;  // frames/s, goodput MB/s, CPU µs per frame (both ends)
};

// One configuration over an open pair whose receiving stream reports to
// sink; what arrived before counts as the start.
Sample RunOnce(kivtest::EnginePair& p, CountSink& sink, Method method, int threads, int size, int64_t frames) {
    Sample out;
    IMediaPush* m = p.a->GetMediaPush();
    const int ch = ChannelOf(method);
    // Channel 1 is limited by bytes alone. On channel 0 the tighter limit rules: 1 KiB frames stop
    // at 150 frames, 1 MiB frames at about 16 by the byte budget.
    const int64_t frameBudget = ch == 0 ? kAudioFrameBudget : INT64_MAX;
    // The budget is never below four frames. At the sizes used here 16 MiB wins each time, as four
    // frames of 1 MiB are only 4 MiB; the ll suffix keeps the product in 64 bits.
    const int64_t byteBudget = std::max<int64_t>(kByteBudget, 4ll * size);
    // One buffer serves all sending threads, which only read it. The pattern wraps at a byte: 7,
    // 138, then 269 stored as 13.
    std::vector<unsigned char> payload(static_cast<size_t>(size));
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 131 + 7);
    std::mutex sendMu;
    // The sink keeps counting across configurations, so the sent totals start from what it already
    // has. Starting from zero would make the in-flight difference negative and switch the pacing
    // off.
    int64_t sentFrames = sink.Frames(ch), sentBytes = sink.Bytes(ch);
    const int64_t until = sentFrames + frames;
    std::atomic<bool> failed{false};
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < threads; ++s)
        th.emplace_back([&, s] {
            // The first threads take one extra frame when the division leaves a remainder: 10
            // frames over 4 threads give 3, 3, 2 and 2. The shares add up to frames, which the
            // wait for arrival depends on.
            const int64_t mine = frames / threads + (s < frames % threads ? 1 : 0);
            uint64_t room = p.sinkA.Room();
            for (int64_t i = 0; i < mine && !failed.load(std::memory_order_relaxed); ++i) {
                int64_t sf, sb;
                {
                    // Only the copy is made under sendMu. Waiting for room with it held would
                    // block the other threads from recording what they have sent.
                    std::lock_guard<std::mutex> g(sendMu);
                    sf = sentFrames;
                    sb = sentBytes;
                }
                // Several threads can pass on the same snapshot, each with one frame. Four threads
                // that all see 149 audio frames in flight bring it to 153, still under the limit
                // of 200.
                if (!sink.AwaitRoom(ch, sf, sb, frameBudget, byteBudget)) {
                    failed.store(true);
                    return;
                }
                if (IsMedia(method)) {
                    m->SendFrame(static_cast<uint32_t>(i), static_cast<uint16_t>(s + 1), payload.data(), size,
                                 method == Method::kMediaData ? kMediaData : kMediaAudio, 0, 0);
                } else {
                    for (;;) {
                        // A result of 1 means the data was taken. Anything else is tried again
                        // after a wait for room, as long as the stream is connected, so a full
                        // send queue slows the sender down instead of losing a frame.
                        const long r = method == Method::kSendBuff ? p.a->SendBuff(payload.data(), size)
                                                                   : p.a->SendMsg(payload.data(), size);
                        if (r == 1)
                            break;
                        if (!p.a->IsConnected()) {
                            failed.store(true);
                            return;
                        }
                        room = p.sinkA.WaitRoom(room, 5);
                    }
                }
                // Totals are raised only once the send has been made. A media frame of 1024 bytes
                // counts as 1032, as on the receiving side; without the 8 the difference would
                // shrink with every frame and let more and more data into flight.
                std::lock_guard<std::mutex> g(sendMu);
                sentFrames += 1;
                sentBytes += size + (IsMedia(method) ? 8 : 0);
            }
        });
    for (std::thread& t : th)
        t.join();
    // The time and CPU figures below include delivery of the last frame, not just its submission.
    // After a failed sender there is nothing to wait for, as the full count cannot be reached.
    const bool arrived = !failed.load() && sink.AwaitFrames(ch, until);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    if (!arrived) {
        fprintf(stderr, "%s x%d %d B: %lld of %lld frames arrived\n", Name(method), threads, size,
                static_cast<long long>(sink.Frames(ch) - (until - frames)), static_cast<long long>(frames));
        return out;
    }
    out.ok = true;
    out.fps = static_cast<double>(frames) / secs;
    // Payload only, without the 8 extra bytes, so media and plain sends are compared on equal
    // terms. 128 frames of 1 MiB in 0.5 s are 268.4 MB/s.
    out.mbps = static_cast<double>(frames) * size / secs / 1e6;
    // In microseconds: 0.2 CPU seconds over 16384 frames are 12.2.
    out.cpuUs = cpu / static_cast<double>(frames) * 1e6;
    return out;
}

// Percentiles and max are in microseconds, over n audio frames of one run.
struct Latency {
    bool ok = false;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
    size_t n = 0;
    double videoMbps = 0;
};

double Pct(std::vector<double>& v, double q) {
    if (v.empty())
        return 0;
    // Rounds the rank down and keeps it inside the vector. For 600 samples q = 0.99 picks index
    // 594; for the 40 of a smoke run it picks 39, the largest.
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    // Puts the wanted element in its sorted place without a full sort. The caller's vector is
    // reordered, which does no harm to later calls for other percentiles.
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

// Audio frames of 1 KiB every 5 ms, with or without video frames of 64 KiB
// keeping channel 1 full; plain: the same through SendMsg and SendBuff.
Latency RunLatency(bool video, bool plain, int audioFrames) {
    Latency out;
    kivtest::EnginePair p;
    std::string err;
    if (!p.Open({}, &err)) {
        fprintf(stderr, "open failed: %s\n", err.c_str());
        return out;
    }
    CountSink sink;
    // Set before the sink is attached on the next line, since Count reads it without a lock.
    sink.stampAudio = true;
    p.b->SetTcpSink(&sink);
    IMediaPush* m = p.a->GetMediaPush();
    std::atomic<bool> stop{false};
    // Belongs to the video thread alone, so it needs no lock; the rate further down is taken from
    // the sink's count.
    int64_t videoSent = 0;
    const int kVideo = 64 << 10;
    std::vector<unsigned char> vbuf(kVideo, 0x5a);
    const auto t0 = Clock::now();
    std::thread vt;
    if (video)
        vt = std::thread([&] {
            // Size as the receiver counts it: 65544 bytes for a media frame, 65536 for SendBuff.
            // Multiplied by videoSent it gives the bytes sent so far.
            const int64_t frame = kVideo + (plain ? 0 : 8);
            uint64_t room = p.sinkA.Room();
            while (!stop.load(std::memory_order_relaxed)) {
                // No frame limit on channel 1, so about 16 MiB stay in flight, which keeps the
                // channel busy. A stall ends this thread, and with it the load.
                if (!sink.AwaitRoom(1, videoSent, videoSent * frame, INT64_MAX, kByteBudget))
                    return;
                if (!plain) {
                    m->SendFrame(static_cast<uint32_t>(videoSent), 2, vbuf.data(), kVideo,
                                 videoSent == 0 ? kMediaVideoI : kMediaVideoP, 0, 0);
                } else {
                    // Checks stop as well, so a refused send cannot hold up the join at the end of
                    // the run.
                    while (p.a->SendBuff(vbuf.data(), kVideo) != 1 && !stop.load(std::memory_order_relaxed))
                        room = p.sinkA.WaitRoom(room, 5);
                }
                ++videoSent;
            }
        });
    // Let the video fill the channel first.
    if (video)
        sink.AwaitFrames(1, 64);
    std::vector<unsigned char> abuf(1024, 0x11);
    auto next = Clock::now();
    for (int i = 0; i < audioFrames; ++i) {
        // Each deadline is 5 ms after the previous deadline, not after the previous send, so one
        // late wake-up does not shift the frames behind it. 600 frames take about 3 seconds.
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
        // Read right before the send, so the latency includes the time spent inside the send call.
        const int64_t now = NowNs();
        // Where the receiver reads it: 16 bytes into the message.
        memcpy(abuf.data() + (plain ? 16 : 8), &now, sizeof(now));
        if (plain)
            p.a->SendMsg(abuf.data(), static_cast<int>(abuf.size()));
        else
            m->SendFrame(static_cast<uint32_t>(i), 1, abuf.data(), static_cast<int>(abuf.size()), kMediaAudio, 0, 0);
    }
    // The video goes on until the last audio frame is in. Stopping it earlier would let the final
    // frames travel over an idle link and lower the percentiles.
    const bool arrived = sink.AwaitFrames(0, audioFrames);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.store(true);
    if (vt.joinable())
        vt.join();
    // Payload MB/s over the whole run, including the fill before the first audio frame.
    out.videoMbps = static_cast<double>(sink.Frames(1)) * kVideo / secs / 1e6;
    // The sink is declared after the pair and so destroyed before it. Detaching it here keeps the
    // stream from calling into a dead object while it closes.
    p.b->SetTcpSink(nullptr);
    if (!p.CloseAndRelease(&err))
        fprintf(stderr, "close: %s\n", err.c_str());
    p.DestroyEngines();
    std::vector<double> lat = sink.Latencies();
    // Exactly one latency per audio frame is required, so a missing frame or a message without a
    // usable stamp voids the run.
    if (!arrived || lat.size() != static_cast<size_t>(audioFrames)) {
        fprintf(stderr, "latency run: %zu of %d audio frames\n", lat.size(), audioFrames);
        return out;
    }
    out.ok = true;
    out.n = lat.size();
    out.p50 = Pct(lat, 0.50);
    out.p90 = Pct(lat, 0.90);
    out.p99 = Pct(lat, 0.99);
    out.max = *std::max_element(lat.begin(), lat.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    bool latencyOnly = false;
    std::string only;  // one method's rows (for profiling)
    std::string outDir;
    uint64_t mib = 128;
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
        else if (!strcmp(argv[i], "--latency-only"))
            latencyOnly = true;
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else {
            // An option that lacks its value ends up here too, because its test above needs one
            // more argument.
            fprintf(stderr, "usage: %s [--smoke] [--out DIR] [--mib N] [--runs R] [--latency-only] [--only METHOD]\n",
                    argv[0]);
            return 2;
        }
    }
    // Applied after parsing, so --smoke overrides --mib and --runs wherever they stand.
    if (smoke) {
        mib = 2;
        runs = 1;
    }
    // atoi gives 0 for text that is no number, which would otherwise leave nothing to measure.
    if (runs < 1)
        runs = 1;
    kivtest::WarmUpEngines();

    const Method methods[] = {Method::kMediaData, Method::kSendBuff, Method::kMediaAudio, Method::kSendMsg};
    const int sizes[] = {1 << 10, 64 << 10, 1 << 20};
    const int threadCounts[] = {1, 4};
    struct Cell {
        std::vector<double> fps, mbps, cpu;
    };
    // Indexed by method, size and thread count, in the order of the three arrays above.
    Cell cells[4][3][2];
    bool allOk = true;
    // One pair for every configuration: a stream's close takes seconds.
    // Rounds interleave the configurations, so a slow spell of the machine
    // spreads over all of them.
    if (!latencyOnly) {
        kivtest::EnginePair p;
        std::string err;
        if (!p.Open({}, &err)) {
            fprintf(stderr, "open failed: %s\n", err.c_str());
            return 1;
        }
        CountSink sink;
        p.b->SetTcpSink(&sink);
        // Methods change fastest, so a media method and the send it is compared with run one after
        // the other. After a failure the current round is finished, and no further round begins.
        for (int r = 0; r < runs && allOk; ++r)
            for (int z = 0; z < 3; ++z)
                for (int t = 0; t < 2; ++t)
                    for (int k = 0; k < 4; ++k) {
                        if (!only.empty() && only != Name(methods[k]))
                            continue;
                        // 1 KiB frames: fewer bytes, so a run stays short.
                        const uint64_t bytes = (z == 0 ? std::max<uint64_t>(mib / 8, 1) : mib) << 20;
                        // With the default 128 MiB this is 16384, 2048 and 128 frames for the
                        // three sizes. The minimum of 8 matters in the smoke run, where 2 MiB
                        // would be just 2 frames of 1 MiB; 8 also gives each of four threads
                        // something to send.
                        const int64_t frames = std::max<int64_t>(static_cast<int64_t>(bytes / sizes[z]), 8);
                        const Sample s = RunOnce(p, sink, methods[k], threadCounts[t], sizes[z], frames);
                        if (!s.ok) {
                            allOk = false;
                            continue;
                        }
                        cells[k][z][t].fps.push_back(s.fps);
                        cells[k][z][t].mbps.push_back(s.mbps);
                        cells[k][z][t].cpu.push_back(s.cpuUs);
                    }
        // The sink goes out of scope before the pair does, so the stream has to let go of it
        // first.
        p.b->SetTcpSink(nullptr);
        if (!p.CloseAndRelease(&err))
            fprintf(stderr, "close: %s\n", err.c_str());
    }

    // Everything is collected in one string, so the console and the output file get the same text.
    std::string report;
    char line[512];
    snprintf(line, sizeof line,
             "media_bench: one stream on loopback, %llu MiB per run (1 KiB frames: 1/8 of it), %d runs, cores=%ld "
             "load=%.2f\n",
             static_cast<unsigned long long>(mib), runs, sysconf(_SC_NPROCESSORS_ONLN), kivbench::LoadAverage());
    report += line;
    snprintf(line, sizeof line, "%-12s %-7s %-7s %-28s %-26s %-24s\n", "method", "size", "threads",
             "frames/s median [min-max]", "MB/s median [min-max]", "CPU us/frame median");
    report += line;
    kivbench::Spread g[4][3][2];
    const char* sizeName[3] = {"1KiB", "64KiB", "1MiB"};
    for (int z = 0; z < 3; ++z)
        for (int t = 0; t < 2; ++t)
            for (int k = 0; k < 4; ++k) {
                // Kept in g beyond the row, as the ratios below need the goodput medians again.
                g[k][z][t] = kivbench::Summarise(cells[k][z][t].mbps);
                snprintf(line, sizeof line, "%-12s %-7s %-7d %-28s %-26s %-24s\n", Name(methods[k]), sizeName[z],
                         threadCounts[t], kivbench::Show(kivbench::Summarise(cells[k][z][t].fps), "%.0f").c_str(),
                         kivbench::Show(g[k][z][t]).c_str(),
                         kivbench::Show(kivbench::Summarise(cells[k][z][t].cpu), "%.1f").c_str());
                report += line;
            }
    bool goal = true;
    for (int z = 0; z < 3; ++z)
        for (int t = 0; t < 2; ++t) {
            // Indexes 0 and 1 are media data and SendBuff, 2 and 3 on the next line media audio
            // and SendMsg. A comparison median that is not positive gives a ratio of 0, which
            // counts as a missed goal.
            const double rd = g[1][z][t].median > 0 ? g[0][z][t].median / g[1][z][t].median : 0;
            const double ra = g[3][z][t].median > 0 ? g[2][z][t].median / g[3][z][t].median : 0;
            // One miss is enough: 0.95 everywhere but 0.85 in a single size and thread count
            // reports the goal as missed.
            goal = goal && rd >= kGoalRatio && ra >= kGoalRatio;
            snprintf(line, sizeof line, "ratio %-5s x%d: media-data/SendBuff %.3f  media-audio/SendMsg %.3f\n",
                     sizeName[z], threadCounts[t], rd, ra);
            report += line;
        }
    snprintf(line, sizeof line, "goodput goal (>= %.2f of the stream's own sends everywhere): %s\n", kGoalRatio,
             goal ? "met" : "missed");
    report += line;

    const int audioFrames = smoke ? 40 : 600;
    // The smoke run leaves out the comparison with the stream's own sends.
    for (int mode = 0; only.empty() && mode < (smoke ? 2 : 4); ++mode) {
        // Bit 0 of mode switches the video on, and modes 2 and 3 use the stream's own sends: 0 is
        // media push on an idle link, 1 media push under load, 2 and 3 the same pair for SendMsg
        // and SendBuff.
        const bool video = mode & 1, plain = mode >= 2;
        std::vector<double> p50, p90, p99, mx, vm;
        for (int r = 0; r < runs; ++r) {
            Latency l = RunLatency(video, plain, audioFrames);
            if (!l.ok) {
                allOk = false;
                continue;
            }
            // Percentiles are gathered per run, so the report shows the median of the runs' p99,
            // not the p99 of all samples pooled.
            p50.push_back(l.p50);
            p90.push_back(l.p90);
            p99.push_back(l.p99);
            mx.push_back(l.max);
            vm.push_back(l.videoMbps);
        }
        // The strings from Show are temporaries that last until the end of this statement, which
        // is why their c_str pointers may be passed directly but not kept.
        snprintf(line, sizeof line,
                 "audio latency us, %s, %s (%d x 1 KiB every 5 ms): p50 %s p90 %s p99 %s max %s%s%s\n",
                 plain ? "SendMsg/SendBuff" : "media push", video ? "channel 1 saturated" : "channel 1 idle",
                 audioFrames, kivbench::Show(kivbench::Summarise(p50), "%.0f").c_str(),
                 kivbench::Show(kivbench::Summarise(p90), "%.0f").c_str(),
                 kivbench::Show(kivbench::Summarise(p99), "%.0f").c_str(),
                 kivbench::Show(kivbench::Summarise(mx), "%.0f").c_str(), video ? ", channel 1 MB/s " : "",
                 video ? kivbench::Show(kivbench::Summarise(vm)).c_str() : "");
        report += line;
    }
    snprintf(line, sizeof line, "goal=%d ok=%d\n", goal ? 1 : 0, allOk ? 1 : 0);
    report += line;
    fputs(report.c_str(), stdout);
    if (!outDir.empty()) {
        const std::string path = outDir + "/media_bench.txt";
        if (FILE* f = fopen(path.c_str(), "w")) {
            fputs(report.c_str(), f);
            fclose(f);
        }
    }
    // The smoke run checks that every configuration moved its frames intact
    // and without drops; speed is for the full run to show.
    return allOk ? 0 : 1;
}
