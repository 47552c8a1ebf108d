// Media push between two real engines on loopback: frames from several
// threads arrive whole, byte-exact, on their channels and in order; parts
// and clips; a reader whose window is closed holds video and data while
// audio flows; the audio limit and clears against a held worker; and every
// frame, buffer and clip reference is returned once the streams are gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/MediaFrame.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/MediaSupport.h"
#include "support/WaitFor.h"
#include "tembrix/IMediaPush.h"

namespace {

using kivtest::CountingClip;
using kivtest::Describe;
using kivtest::MediaHead;

// Marks the posted event that holds the thread. OnPostEvent ignores other codes.
constexpr int kHoldCode = 0x4d48;

// Records the frames a stream receives and the drop events it raises; can
// hold the stream's algorithm thread inside a user event.
class MediaSink : public kivtest::StreamSink {
public:
    // One delivery from the stream. When the header does not parse, raw and payload stay empty but
    // the entry is still kept and counted.
    struct Frame {
        int channel;
        MediaHead head;
        std::vector<unsigned char> raw;  // the header bytes
        std::vector<unsigned char> payload;
    };
    // One drop event, with the name of the thread that raised it.
    struct Drop {
        uint32_t tag;
        uint16_t sid;
        int code;
        int count;
        std::string thread;
        // Set once a congestion notice from the same thread follows this drop.
        bool congestionAfter = false;
    };

    void OnStreamRead(IKivTcp* t, const unsigned char* d, int n) override {
        // The frame is recorded before the base handler runs, so whatever that handler signals
        // finds it already in the list. Stream reads count as channel 1 and message reads as
        // channel 0.
        Keep(1, d, n);
        StreamSink::OnStreamRead(t, d, n);
    }
    void OnStreamMsgRead(IKivTcp* t, const unsigned char* d, int n) override {
        Keep(0, d, n);
        StreamSink::OnStreamMsgRead(t, d, n);
    }
    void OnMediaPushFrameEvent(IKivTcp*, uint32_t tag, uint16_t sid, int code, int count) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_drops.push_back(Drop{tag, sid, code, count, kivtest::ThreadName()});
        }
        // Called after m_mu is released, because the conditions passed to Until lock it again
        // through the accessors.
        Poke();
    }
    void OnTcpCongestionNotify(IKivTcp*, float, uint64_t, int) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            // A notice belongs to the latest drop if that drop has none yet and came from the same
            // thread. Otherwise it counts as stray, so one drop followed by two notices gives one
            // pair and one stray.
            if (!m_drops.empty() && !m_drops.back().congestionAfter && m_drops.back().thread == kivtest::ThreadName())
                m_drops.back().congestionAfter = true;
            else
                m_strayCongestion++;
        }
        Poke();
    }
    void OnPostEvent(IKivTcp*, int code, uint64_t) override {
        if (code != kHoldCode)
            return;
        // The wait gives up m_mu while it blocks, which lets Hold see m_held and lets Unhold clear
        // m_hold. The time limit keeps a test that failed before its Unhold from blocking the
        // thread for good.
        std::unique_lock<std::mutex> g(m_mu);
        m_held = true;
        m_holdThread = kivtest::ThreadName();
        m_cv.notify_all();
        m_cv.wait_for(g, std::chrono::milliseconds(kivtest::kStepLimitMs), [&] { return !m_hold; });
        m_held = false;
    }

    // Holds the stream's algorithm thread until Unhold.
    bool Hold(IKivTcp* t) {
        {
            // m_hold must be set before the event is posted. Otherwise the event could run first,
            // find nothing to wait for and let the thread go on.
            std::lock_guard<std::mutex> g(m_mu);
            m_hold = true;
        }
        if (t->PostEvent(t, kHoldCode, 0) != 1)
            return false;
        std::unique_lock<std::mutex> g(m_mu);
        // Returns true only once the thread is known to be inside the event, so what the test
        // submits next piles up. A timeout gives false.
        return m_cv.wait_for(g, std::chrono::milliseconds(kivtest::kStepLimitMs), [&] { return m_held; });
    }
    // Only lets the thread go and does not wait for it to leave the event.
    void Unhold() {
        std::lock_guard<std::mutex> g(m_mu);
        m_hold = false;
        m_cv.notify_all();
    }
    std::string HoldThread() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_holdThread;
    }
    // Returns a copy, so a test can walk the list while the stream's threads keep adding to it.
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_frames;
    }
    size_t FrameCount() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_frames.size();
    }
    std::vector<Drop> Drops() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_drops;
    }
    int StrayCongestion() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_strayCongestion;
    }
    // Waits until pred() holds; pred may call the accessors above.
    template <class P>
    bool Until(P pred, const std::string& what, std::string* err) {
        // Must not be called with m_mu held, since the accessors used in pred lock it.
        return Wait([&] { return pred(); }, kivtest::kStepLimitMs, what, err);
    }

private:
    void Keep(int channel, const unsigned char* d, int n) {
        // A length of zero or less is parsed as zero bytes, so it cannot turn into a huge size_t.
        Frame f{channel, kivtest::ParseHead(d, n > 0 ? static_cast<size_t>(n) : 0), {}, {}};
        if (f.head.ok) {
            f.raw.assign(d, d + kMediaHeadSize);
            f.payload.assign(d + kMediaHeadSize, d + n);
        }
        // Parsing and copying are done by now, so the lock covers just the append.
        std::lock_guard<std::mutex> g(m_mu);
        m_frames.push_back(std::move(f));
    }

    // Guards all the members below, which the stream's threads and the test thread share.
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Frame> m_frames;
    std::vector<Drop> m_drops;
    int m_strayCongestion = 0;
    // m_hold is the test's request and m_held the thread's answer that it is waiting.
    bool m_hold = false, m_held = false;
    std::string m_holdThread;
};

using MediaPair = kivtest::EnginePairT<MediaSink>;

// The bytes follow from the tag and the position alone, so a receiver can rebuild the expected
// payload from a header. The term i * 13 repeats every 256 bytes; adding i >> 8 makes neighbouring
// blocks differ, so a block in the wrong place shows.
std::vector<unsigned char> Pattern(uint32_t tag, size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(tag * 2654435761u + i * 13u + (i >> 8));
    return v;
}

// Frames, buffers, streams and clip references back where they started.
struct MediaBaseline {
    // Members are initialised in this order, so the warm-up runs before the counts are taken and
    // does not appear as a leak. A test creates this object before its engines and calls Expect
    // after they are destroyed.
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline engine;
    long frames = CKivFrame::m_framecount.GetT();
    void Expect() {
        engine.ExpectSettled();
        EXPECT_EQ(CKivFrame::m_framecount.GetT(), frames);
    }
};

bool OpenPair(MediaPair& p, std::string* err) { return p.Open({}, err); }

// ---- frames from four threads ----

TEST(MediaPushPair, FramesFromFourThreadsArriveWholeOnTheirChannelsInOrder) {
    MediaBaseline base;
    // Declared outside the engines' scope, so the clips are still there when the engines drop
    // their last references.
    std::vector<std::unique_ptr<CountingClip>> clips;
    {
        MediaPair p;
        std::string err;
        ASSERT_TRUE(OpenPair(p, &err)) << err;
        IMediaPush* m = p.a->GetMediaPush();
        ASSERT_NE(m, nullptr);
        constexpr int kThreads = 4;
        const int perThread = kivtest::Scaled(160, 60);
        // Thread k: audio on 10k+1, video on 10k+2 (one I-frame, then
        // P-frames), data on 10k+3, clip data frames on 10k+4.
        auto sizeOf = [](uint32_t tag) -> size_t { return (tag & 0xFF) % 29 == 3 ? 70000 : 1 + (tag * 977u) % 6000; };
        // The clips are made before a thread starts, so the threads only read the vector. They are
        // stored thread by thread, in submission order.
        for (int k = 0; k < kThreads; ++k)
            for (int i = 3; i < perThread; i += 4) {
                // The thread number goes in the high half and the frame index in the low half,
                // which is how the receiving side finds both again.
                const uint32_t tag = (static_cast<uint32_t>(k) << 16) | static_cast<uint32_t>(i);
                clips.push_back(
                    std::make_unique<CountingClip>(Describe(kMediaData, true, true), Pattern(tag, sizeOf(tag))));
            }
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back([&, k] {
                // Every fourth frame is a clip, so thread k starts after the perThread / 4 clips
                // of each thread before it. With 160 frames, thread 2 starts at clip 80.
                size_t clip = static_cast<size_t>(k) * static_cast<size_t>(perThread / 4);
                for (int i = 0; i < perThread; ++i) {
                    const uint32_t tag = (static_cast<uint32_t>(k) << 16) | static_cast<uint32_t>(i);
                    // For thread 2 and i = 5 the tag is 0x20005 and the stream id is 20 + 1 + 1 =
                    // 22, the video stream of that thread.
                    const uint16_t sid = static_cast<uint16_t>(10 * k + 1 + i % 4);
                    if (i % 4 == 3) {
                        m->QXSendFrame(tag, sid, clips[clip++].get());
                        continue;
                    }
                    // Sizes run from 1 to 6000 bytes, except that 70000 is used where the low byte
                    // of the tag leaves 3 when divided by 29, as for i = 3, 32 and 61.
                    const std::vector<unsigned char> d = Pattern(tag, sizeOf(tag));
                    // Only i = 1 is an I-frame. A second one on the stream could drop the video
                    // still queued, and then the total would not be reached.
                    const int type = i % 4 == 0   ? kMediaAudio
                                     : i % 4 == 2 ? kMediaData
                                     : i == 1     ? kMediaVideoI
                                                  : kMediaVideoP;
                    m->SendFrame(tag, sid, d.data(), static_cast<int>(d.size()), type, 0, 0x40);
                }
            });
        for (std::thread& t : threads)
            t.join();
        const size_t total = static_cast<size_t>(kThreads * perThread);
        ASSERT_TRUE(p.sinkB.Until([&] { return p.sinkB.FrameCount() >= total; }, "every frame", &err)) << err;
        // Maps a thread and stream id to the next index expected there. The threads interleave
        // freely, so order is checked only within one stream id.
        std::map<std::pair<int, uint16_t>, int> next;
        for (const MediaSink::Frame& f : p.sinkB.Frames()) {
            ASSERT_TRUE(f.head.ok);
            const int k = static_cast<int>(f.head.tag >> 16), i = static_cast<int>(f.head.tag & 0xFFFF);
            SCOPED_TRACE("frame " + std::to_string(k) + "/" + std::to_string(i));
            EXPECT_EQ(f.head.sid, 10 * k + 1 + i % 4);
            const int type = i % 4 == 0 ? kMediaAudio : i % 4 == 1 ? (i == 1 ? kMediaVideoI : kMediaVideoP) : 3;
            EXPECT_EQ(f.head.type, type);
            EXPECT_EQ(f.channel, type == kMediaAudio ? 0 : 1);
            // Clip frames take the description path, which fixes the flags of data at 1. Raw
            // frames carry the 0x40 they were given.
            EXPECT_EQ(f.head.flags, i % 4 == 3 ? 1 : 0x40);
            EXPECT_TRUE(f.payload == Pattern(f.head.tag, sizeOf(f.head.tag)));
            int& want = next[{k, f.head.sid}];
            // A stored value is at least 4, so 0 means that nothing has come on this stream id yet
            // and the first index must be 0, 1, 2 or 3. Thread 1's audio then has to run 0, 4, 8
            // and so on.
            EXPECT_EQ(i, want == 0 ? i % 4 : want) << "out of order";
            want = i + 4;
        }
        // Counted again after the checks, to notice a surplus frame that arrived meanwhile.
        EXPECT_EQ(p.sinkB.FrameCount(), total);
        for (const MediaSink::Drop& d : p.sinkA.Drops()) {
            // Only the GOP notes of P-frames 4, 8, ...: nothing was dropped.
            EXPECT_EQ(d.code, kMediaEventGopDropped);
            // rfind with position 0 tests for the prefix only, so any thread whose name begins
            // this way passes.
            EXPECT_EQ(d.thread.rfind("kiv-algo-", 0), 0u) << d.thread;
        }
        // Each clip is referenced once, read once and released once.
        for (const auto& c : clips) {
            EXPECT_EQ(c->addRefs.load(), 1);
            EXPECT_EQ(c->releases.load(), 1);
            EXPECT_EQ(c->getData.load(), 1);
        }
        // Both streams and engines have to be gone before the baseline is compared, as they may
        // still hold frames and buffers.
        ASSERT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    base.Expect();
}

// ---- headers, parts and the empty frame, as the peer reads them ----

TEST(MediaPushPair, HeadersPartsAndEmptyFramesAsThePeerReadsThem) {
    MediaBaseline base;
    {
        MediaPair p;
        std::string err;
        ASSERT_TRUE(OpenPair(p, &err)) << err;
        IMediaPush* m = p.a->GetMediaPush();
        // The payload size the stream itself uses, so that frame 9 can fill one packet exactly.
        const unsigned packet = static_cast<CKivTcp*>(p.a)->MediaPayload();
        const std::vector<unsigned char> a1 = Pattern(1, 300), a2 = Pattern(2, 400), a3 = Pattern(3, 500);
        const std::vector<unsigned char> b1 = Pattern(4, 3000), b2 = Pattern(5, 10);
        const std::vector<unsigned char> v1 = Pattern(6, 2000), v2 = Pattern(7, 2000), v3 = Pattern(8, 7);
        const std::vector<unsigned char> one = Pattern(9, packet), small = Pattern(10, 20);
        // Data parts: a Begin on 5 discards what 7 collected so far.
        m->QXSendFrame(1, 7, Describe(kMediaData, true, false, 0, 0, 0, &a1));
        m->QXSendFrame(2, 7, Describe(kMediaData, false, false, 0, 0, 0, &a2));
        m->QXSendFrame(3, 5, Describe(kMediaData, true, false, 0, 0, 0, &b1));
        // The last part closes the frame, and its tag and values go into the header. The peer sees
        // tag 4 with the 3000 + 10 bytes of both parts, and the 255 shows up as 0x2F.
        m->QXSendFrame(4, 5, Describe(kMediaData, false, true, 0, 255, 0, &b2));
        // The parts collected for 7 are gone by now, so this closing part arrives alone, as tag 5
        // with only the bytes of a3.
        m->QXSendFrame(5, 7, Describe(kMediaData, false, true, 0, 0, 0, &a3));
        // A video I-frame in three parts.
        m->QXSendFrame(6, 9, Describe(kMediaVideoI, true, false, 1, 0, 0x40, &v1));
        m->QXSendFrame(6, 9, Describe(kMediaVideoI, false, false, 1, 0, 0x40, &v2));
        // The three parts arrive as one frame of 2000 + 2000 + 7 bytes behind a single header.
        m->QXSendFrame(6, 9, Describe(kMediaVideoI, false, true, 1, 0, 0x40, &v3));
        m->QXSendFrame(12, 2, Describe(kMediaAudio, true, true, 0, 0, 0x40, &small));
        // Raw frames.
        m->SendFrame(7, 0x0506, small.data(), 20, kMediaVideoI, 0, 0x40);
        m->SendFrame(8, 0x0506, small.data(), 20, kMediaVideoP, 0, 0);
        // CKivFrame would keep the low two bits of this type, but the push refuses it before that.
        // Tag 66 must therefore be missing from the list for stream 3.
        m->SendFrame(66, 3, small.data(), 20, 6, 0, 0);
        m->SendFrame(9, 3, one.data(), static_cast<int>(one.size()), kMediaData, 9, 0);
        // A null pointer is accepted with length 0 and gives a frame that is only a header.
        m->SendFrame(10, 3, nullptr, 0, kMediaData, 1, 0);
        m->SendFrame(11, 3, small.data(), 20, kMediaData, 0, 0);
        // Parts 3 and 4 make one frame, the lone part 5 another, the video parts a third and the
        // audio a fourth. The five accepted raw frames bring the total to nine.
        constexpr size_t kFrames = 9;
        ASSERT_TRUE(p.sinkB.Until([&] { return p.sinkB.FrameCount() >= kFrames; }, "every frame", &err)) << err;
        std::map<uint32_t, MediaSink::Frame> byTag;
        std::vector<uint32_t> sid3;
        for (const MediaSink::Frame& f : p.sinkB.Frames()) {
            ASSERT_TRUE(f.head.ok);
            // Checked before the map entry is written, because a second frame with the same tag
            // would overwrite the first unnoticed.
            EXPECT_EQ(byTag.count(f.head.tag), 0u) << f.head.tag;
            byTag[f.head.tag] = f;
            if (f.head.sid == 3)
                sid3.push_back(f.head.tag);
        }
        EXPECT_EQ(byTag.size(), kFrames);
        // Type 6 is refused; what 7 collected before the Begin on 5 is gone.
        EXPECT_EQ(sid3, (std::vector<uint32_t>{9, 10, 11}));
        auto cat = [](std::initializer_list<const std::vector<unsigned char>*> l) {
            std::vector<unsigned char> v;
            for (auto* x : l)
                v.insert(v.end(), x->begin(), x->end());
            return v;
        };
        // The expected header is given as raw bytes, so the byte order is checked along with the
        // values.
        struct Want {
            uint32_t tag;
            int channel;
            std::vector<unsigned char> head;
            std::vector<unsigned char> payload;
        } wants[] = {
            {4, 1, {0x2F, 0, 0, 0, 4, 0, 5, 0x01}, cat({&b1, &b2})},
            {5, 1, {0x07, 0, 0, 0, 5, 0, 7, 0x01}, a3},
            {6, 1, {0x03, 0, 0, 0, 6, 0, 9, 0x40}, cat({&v1, &v2, &v3})},
            {12, 0, {0x01, 0, 0, 0, 12, 0, 2, 0x01}, small},
            {7, 1, {0x03, 0, 0, 0, 7, 0x05, 0x06, 0x40}, small},
            {8, 1, {0x05, 0, 0, 0, 8, 0x05, 0x06, 0}, small},
            {9, 1, {0x0F, 0, 0, 0, 9, 0, 3, 0}, one},
            {10, 1, {0x0F, 0, 0, 0, 10, 0, 3, 0}, {}},
            {11, 1, {0x07, 0, 0, 0, 11, 0, 3, 0}, small},
        };
        for (const Want& w : wants) {
            SCOPED_TRACE("tag " + std::to_string(w.tag));
            ASSERT_EQ(byTag.count(w.tag), 1u);
            const MediaSink::Frame& f = byTag[w.tag];
            EXPECT_EQ(f.channel, w.channel);
            EXPECT_EQ(f.raw, w.head);
            EXPECT_TRUE(f.payload == w.payload) << f.payload.size() << " bytes";
        }
        ASSERT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    base.Expect();
}

// ---- a reader whose window is closed ----

TEST(MediaPushPair, AClosedWindowHoldsVideoAndDataWhileAudioFlows) {
    MediaBaseline base;
    {
        MediaPair p;
        std::string err;
        ASSERT_TRUE(OpenPair(p, &err)) << err;
        IMediaPush* m = p.a->GetMediaPush();
        CKivTcp* a = static_cast<CKivTcp*>(p.a);
        const std::vector<unsigned char> d = Pattern(1, 1200);
        // The reader claims its whole flow-control window: the first frame it
        // gets closes channel 1.
        p.sinkB.SetAppWindow(static_cast<int64_t>(p.b->GetFlowControlWindow()) * 2);
        m->SendFrame(100, 4, d.data(), 1200, kMediaData, 0, 0);
        ASSERT_TRUE(p.sinkB.Until([&] { return p.sinkB.FrameCount() == 1; }, "the first data frame", &err)) << err;
        // The sender has to learn that the window is closed before more is submitted, or the next
        // frames could still go out.
        ASSERT_TRUE(WaitFor([&] { return a->GetRemoteRecvWindow() == 0; }, kivtest::kStepLimitMs));
        // A group of pictures, another I-frame that drops it, data, and audio.
        m->SendFrame(200, 8, d.data(), 1200, kMediaVideoI, 0, 0);
        for (uint32_t i = 0; i < 5; ++i)
            m->SendFrame(201 + i, 8, d.data(), 1200, kMediaVideoP, 0, 0);
        m->SendFrame(210, 8, d.data(), 1200, kMediaVideoI, 0, 0);
        // The first P-frame of the new group, which raises no further event. The exact count of
        // two drops below depends on that.
        m->SendFrame(211, 8, d.data(), 1200, kMediaVideoP, 0, 0);
        for (uint32_t i = 0; i < 5; ++i)
            m->SendFrame(101 + i, 4, d.data(), 1200, kMediaData, 0, 0);
        for (uint32_t i = 0; i < 20; ++i)
            m->SendFrame(300 + i, 1, d.data(), 1200, kMediaAudio, 0, 0);
        // Frame 100 and the 20 audio frames.
        ASSERT_TRUE(p.sinkB.Until([&] { return p.sinkB.FrameCount() == 21; }, "the audio frames", &err)) << err;
        ASSERT_TRUE(p.sinkA.Until([&] { return p.sinkA.Drops().size() >= 2; }, "the drop events", &err)) << err;
        for (const MediaSink::Frame& f : p.sinkB.Frames())
            EXPECT_TRUE(f.head.tag == 100 || f.channel == 0) << "tag " << f.head.tag << " through a closed window";
        const std::vector<MediaSink::Drop> drops = p.sinkA.Drops();
        ASSERT_EQ(drops.size(), 2u);
        // P-frame 4 notes the four frames queued; the second I-frame drops six.
        EXPECT_EQ(drops[0].tag, 204u);
        EXPECT_EQ(drops[0].code, kMediaEventGopDropped);
        EXPECT_EQ(drops[0].count, 4);
        EXPECT_EQ(drops[1].tag, 210u);
        EXPECT_EQ(drops[1].sid, 8);
        EXPECT_EQ(drops[1].code, kMediaEventGopDropped);
        EXPECT_EQ(drops[1].count, 6);
        for (const MediaSink::Drop& x : drops) {
            EXPECT_EQ(x.thread.rfind("kiv-algo-", 0), 0u) << x.thread;
            EXPECT_TRUE(x.congestionAfter);
        }
        // Each notice on the sending side was matched to a drop, with none left over.
        EXPECT_EQ(p.sinkA.StrayCongestion(), 0);
        // The reader takes data again: what waited arrives, in order.
        p.sinkB.SetAppWindow(0);
        // The 21 frames already there, the five data frames 101 to 105, and the video frames 210
        // and 211. The dropped group never arrives.
        ASSERT_TRUE(p.sinkB.Until([&] { return p.sinkB.FrameCount() == 28; }, "the held frames", &err)) << err;
        std::vector<uint32_t> data, video;
        for (const MediaSink::Frame& f : p.sinkB.Frames()) {
            // Audio is skipped here, as the two lists follow only what the closed window held
            // back.
            if (f.channel != 1)
                continue;
            (f.head.sid == 4 ? data : video).push_back(f.head.tag);
            EXPECT_TRUE(f.payload == d);
        }
        EXPECT_EQ(data, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
        EXPECT_EQ(video, (std::vector<uint32_t>{210, 211}));
        ASSERT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    base.Expect();
}

// ---- a held worker: the audio limit, clears and clips ----

TEST(MediaPushPair, AudioPilingUpBetweenTwoPassesMeetsTheLimit) {
    MediaBaseline base;
    {
        MediaPair p;
        std::string err;
        ASSERT_TRUE(OpenPair(p, &err)) << err;
        IMediaPush* m = p.a->GetMediaPush();
        const std::vector<unsigned char> d = Pattern(2, 100);
        // With the worker held, all 300 submissions are waiting before a pass can send any of
        // them. Without the hold the number kept would depend on timing.
        ASSERT_TRUE(p.sinkA.Hold(p.a));
        EXPECT_EQ(p.sinkA.HoldThread().rfind("kiv-algo-", 0), 0u);
        for (uint32_t i = 1; i <= 300; ++i)
            m->SendFrame(i, 1, d.data(), 100, kMediaAudio, 0, 0);
        p.sinkA.Unhold();
        // Frame 202 finds 201 frames queued and these are dropped together. Frames 202 to 300 go
        // out, which makes 99.
        ASSERT_TRUE(p.sinkB.Until([&] { return p.sinkB.FrameCount() == 99; }, "the audio kept", &err)) << err;
        const std::vector<MediaSink::Drop> drops = p.sinkA.Drops();
        ASSERT_EQ(drops.size(), 1u);
        // The event carries the tag of the frame that caused the drop, not of one that was
        // dropped.
        EXPECT_EQ(drops[0].tag, 202u);
        EXPECT_EQ(drops[0].code, kMediaEventAudioDropped);
        EXPECT_EQ(drops[0].count, 201);
        EXPECT_TRUE(drops[0].congestionAfter);
        // The survivors must be consecutive, so a further loss in the middle would show.
        uint32_t want = 202;
        for (const MediaSink::Frame& f : p.sinkB.Frames())
            EXPECT_EQ(f.head.tag, want++);
        ASSERT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    base.Expect();
}

TEST(MediaPushPair, AClearDiscardsWhatItsBatchDidNotTakeAndReleasesEveryClip) {
    MediaBaseline base;
    std::vector<std::unique_ptr<CountingClip>> clips;
    // Each clip is a complete I-frame, created before the engines and kept until they are gone.
    for (int i = 0; i < 300; ++i)
        clips.push_back(std::make_unique<CountingClip>(Describe(kMediaVideoI, true, true, static_cast<uint64_t>(i)),
                                                       Pattern(static_cast<uint32_t>(i), 50)));
    {
        MediaPair p;
        std::string err;
        ASSERT_TRUE(OpenPair(p, &err)) << err;
        IMediaPush* m = p.a->GetMediaPush();
        // Data queued before the clear survives it.
        const std::vector<unsigned char> d = Pattern(3, 10);
        // The hold fixes the order of the commands the worker will find: data frame 1, the clear,
        // the 300 clips, then data frame 2.
        ASSERT_TRUE(p.sinkA.Hold(p.a));
        m->SendFrame(1, 4, d.data(), 10, kMediaData, 0, 0);
        // The clear works on what is still waiting when its batch has been taken. Clips submitted
        // after it but inside the same batch are still processed.
        m->ClearAVFrames();
        for (int i = 0; i < 300; ++i)
            m->QXSendFrame(static_cast<uint32_t>(1000 + i), 9, clips[i].get());
        m->SendFrame(2, 4, d.data(), 10, kMediaData, 0, 0);
        p.sinkA.Unhold();
        // The clear and 254 clips after the data frame are the first batch.
        const int taken = CMediaPush::kBatch - 2;
        // Waits for the release of every clip, read or discarded, so that the marker is submitted
        // only after the clear has done its work.
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& c : clips)
                if (c->releases.load() != 1)
                    return false;
            return true;
        }));
        // Each clip frame is a new I-frame: only the last of the batch may
        // still be queued; a marker behind it shows the pass is over.
        m->SendFrame(3, 4, d.data(), 10, kMediaData, 0, 0);
        ASSERT_TRUE(p.sinkB.Until(
            [&] {
                for (const MediaSink::Frame& f : p.sinkB.Frames())
                    if (f.head.tag == 3)
                        return true;
                return false;
            },
            "the marker", &err))
            << err;
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(clips[i]->addRefs.load(), 1) << i;
            // A discarded clip is released without its data being fetched, so the read count tells
            // the two groups apart.
            EXPECT_EQ(clips[i]->getData.load(), i < taken ? 1 : 0) << i;
        }
        std::vector<uint32_t> data;
        // Video that got through must come from the clips of the first batch, which have tags
        // below 1254.
        for (const MediaSink::Frame& f : p.sinkB.Frames())
            if (f.head.sid == 4)
                data.push_back(f.head.tag);
            else
                EXPECT_LT(f.head.tag, static_cast<uint32_t>(1000 + taken));
        // Frame 2 was queued behind the clear and discarded with the clips.
        EXPECT_EQ(data, (std::vector<uint32_t>{1, 3}));
        ASSERT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    // Checked after the engines are destroyed, when nothing may hold a clip any more.
    for (const auto& c : clips)
        EXPECT_EQ(c->Held(), 0);
    base.Expect();
}

TEST(MediaPushPair, AClipSubmittedAfterTheCloseIsReleasedOnce) {
    MediaBaseline base;
    // Outlives the pair, because the stream may keep its reference until it is released.
    CountingClip late(Describe(kMediaData, true, true), Pattern(4, 10));
    {
        MediaPair p;
        std::string err;
        ASSERT_TRUE(OpenPair(p, &err)) << err;
        IMediaPush* m = p.a->GetMediaPush();
        p.a->Close(0);
        // Waits until the peer has seen the close, so the clip is certain to come after it.
        ASSERT_TRUE(WaitFor([&] { return p.b->IsConnected() == 0; }, kivtest::kStepLimitMs));
        // The push interface can still be called here, since the stream itself is released only in
        // CloseAndRelease below.
        m->QXSendFrame(1, 1, &late);
        ASSERT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    // The reference taken at submission is given back exactly once, even though the stream was
    // already closed.
    EXPECT_EQ(late.addRefs.load(), 1);
    EXPECT_EQ(late.releases.load(), 1);
    base.Expect();
}

}  // namespace
