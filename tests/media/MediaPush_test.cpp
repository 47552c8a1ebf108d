// Media push on its own: the drop rules, the send pass and the clears, with
// the stream reached through a double whose connected state and channel
// answers each case sets; commands travel through a real protocol machine's
// media queue.

#include "media/MediaPush.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineBaseline.h"
#include "support/MediaSupport.h"

namespace {

using kivtest::CountingClip;
using kivtest::Describe;
using kivtest::FakeMediaStream;
using kivtest::MediaHead;
using Ev = FakeMediaStream::Event;

std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(seed * 31u + i * 7u);
    return v;
}

// ---- the drop rules as a table ----

enum Op { kRaw, kWhole, kPart, kClearAV, kClearAll, kDisconnect, kConnect, kOpenCh1 };
struct Step {
    Op op;
    int type;
    uint16_t sid;
    uint32_t tag;
    uint64_t frameNo = 0;
    bool begin = false, end = false;
    uint8_t subType = 0;
    int repeat = 1;
};
struct Count {
    int kind;
    uint16_t sid;
    uint32_t frames;
};
struct RuleCase {
    const char* name;
    int audioMax;  // 0: default
    bool ch0Full, ch1Full;
    std::vector<Step> steps;
    std::vector<Ev> events;
    std::vector<Count> counts;
};

void Apply(FakeMediaStream& s, const Step& st) {
    for (int i = 0; i < st.repeat; ++i) {
        const std::vector<unsigned char> b = Bytes(40, st.tag + static_cast<unsigned>(i));
        switch (st.op) {
            case kRaw:
                s.push.SendFrame(st.tag, st.sid, b.data(), static_cast<int>(b.size()), st.type, 0, 0);
                break;
            case kWhole:
            case kPart: {
                Media_FrameInfo f = Describe(st.type, st.op == kWhole || st.begin, st.op == kWhole || st.end,
                                             st.frameNo, st.subType, 0, &b);
                s.push.QXSendFrame(st.tag, st.sid, f);
                break;
            }
            case kClearAV:
                s.push.ClearAVFrames();
                break;
            case kClearAll:
                s.push.ClearFrames();
                break;
            case kDisconnect:
                s.connected = false;
                break;
            case kConnect:
                s.connected = true;
                break;
            case kOpenCh1:
                s.full[1] = false;
                break;
        }
        s.Pass();
    }
}

TEST(MediaPushRules, DropRulesTable) {
    kivtest::EngineBaseline base;
    const long frames0 = CKivFrame::m_framecount.GetT();
    const std::vector<RuleCase> cases = {
        {"audio frame 202 drops the 201 queued",
         0,
         true,
         false,
         {{kRaw, 0, 3, 1, 0, false, false, 0, 201}, {kRaw, 0, 3, 202}},
         {{202, 3, kMediaEventAudioDropped, 201}},
         {{kMediaAudio, 3, 1}}},
        {"the limit counts per sub-stream",
         0,
         true,
         false,
         {{kRaw, 0, 3, 1, 0, false, false, 0, 150}, {kRaw, 0, 4, 1, 0, false, false, 0, 150}},
         {},
         {{kMediaAudio, 3, 150}, {kMediaAudio, 4, 150}}},
        {"a raised limit holds more",
         500,
         true,
         false,
         {{kRaw, 0, 3, 1, 0, false, false, 0, 480}},
         {},
         {{kMediaAudio, 3, 480}}},
        {"a P-frame before the first I-frame is refused without event",
         0,
         false,
         true,
         {{kRaw, 2, 7, 1}, {kRaw, 1, 7, 2}},
         {},
         {{kMediaVideoI, 7, 1}}},
        {"a second raw I-frame with nothing queued raises (2, 0)",
         0,
         false,
         false,
         {{kRaw, 1, 7, 1}, {kRaw, 1, 7, 2}},
         {{2, 7, kMediaEventGopDropped, 0}},
         {{kMediaVideoI, 7, 0}}},
        {"a second raw I-frame drops the queued group",
         0,
         false,
         true,
         {{kRaw, 1, 7, 1}, {kRaw, 2, 7, 2, 0, false, false, 0, 2}, {kRaw, 1, 7, 9}},
         {{9, 7, kMediaEventGopDropped, 3}},
         {{kMediaVideoI, 7, 1}}},
        {"P-frames 4 and 8 report what is queued",
         0,
         false,
         true,
         {{kRaw, 1, 7, 1},
          {kRaw, 2, 7, 2, 0, false, false, 0, 3},
          {kRaw, 2, 7, 5},
          {kRaw, 2, 7, 6, 0, false, false, 0, 3},
          {kRaw, 2, 7, 9}},
         {{5, 7, kMediaEventGopDropped, 4}, {9, 7, kMediaEventGopDropped, 8}},
         {{kMediaVideoI, 7, 9}}},
        {"whole I-frame parts with one FrameNo do not drop each other",
         0,
         false,
         true,
         {{kWhole, 1, 7, 1, 10}, {kWhole, 1, 7, 2, 10}},
         {},
         {{kMediaVideoI, 7, 2}}},
        {"an I-frame part with a new FrameNo drops the group",
         0,
         false,
         true,
         {{kWhole, 1, 7, 1, 10}, {kWhole, 1, 7, 2, 10}, {kWhole, 1, 7, 3, 11}},
         {{3, 7, kMediaEventGopDropped, 2}},
         {{kMediaVideoI, 7, 1}}},
        {"video parts with SubType 2 are ignored",
         0,
         false,
         true,
         {{kWhole, 1, 7, 1, 10, false, false, 2}},
         {},
         {{kMediaVideoI, 7, 0}}},
        {"data is never dropped",
         0,
         false,
         true,
         {{kRaw, 3, 2, 1, 0, false, false, 0, 600}, {kWhole, 3, 2, 1, 0, false, false, 0, 300}},
         {},
         {{kMediaData, 2, 900}}},
        {"frames before connect are dropped, not kept",
         0,
         false,
         true,
         {{kDisconnect, 0, 0, 0},
          {kRaw, 0, 3, 1},
          {kRaw, 1, 7, 1},
          {kWhole, 3, 2, 1},
          {kConnect, 0, 0, 0},
          {kRaw, 2, 7, 2}},
         {},
         {{kMediaAudio, 3, 0}, {kMediaVideoI, 7, 0}, {kMediaData, 2, 0}}},
        {"type 6 is refused", 0, true, true, {{kRaw, 6, 7, 1}}, {}, {{kMediaVideoI, 7, 0}, {kMediaData, 7, 0}}},
        {"after ClearAVFrames a video sub-stream starts with an I-frame",
         0,
         false,
         true,
         {{kRaw, 1, 7, 1}, {kClearAV, 0, 0, 0}, {kRaw, 2, 7, 2}, {kRaw, 1, 7, 3}, {kRaw, 2, 7, 4}},
         {},
         {{kMediaVideoI, 7, 2}}},
        {"after ClearFrames too",
         0,
         false,
         true,
         {{kRaw, 1, 7, 1}, {kClearAll, 0, 0, 0}, {kRaw, 2, 7, 2}},
         {},
         {{kMediaVideoI, 7, 0}}},
        {"ClearAVFrames leaves data and its fragments",
         0,
         true,
         true,
         {{kRaw, 3, 2, 1, 0, false, false, 0, 5},
          {kRaw, 0, 3, 1, 0, false, false, 0, 5},
          {kPart, 3, 2, 1, 0, true, false},
          {kClearAV, 0, 0, 0},
          {kPart, 3, 2, 2, 0, false, true}},
         {},
         {{kMediaData, 2, 6}, {kMediaAudio, 3, 0}}},
        {"the audio limit survives clears",
         0,
         true,
         false,
         {{kClearAll, 0, 0, 0}, {kRaw, 0, 3, 1, 0, false, false, 0, 40}},
         {},
         {{kMediaAudio, 3, 40}}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMediaStream s;
        if (c.audioMax)
            s.push.SetAudioFrameMaxCount(c.audioMax);
        s.full[0] = c.ch0Full;
        s.full[1] = c.ch1Full;
        for (const Step& st : c.steps)
            Apply(s, st);
        EXPECT_EQ(s.events, c.events);
        for (const Count& n : c.counts)
            EXPECT_EQ(s.Count(n.kind, n.sid), n.frames) << "kind " << n.kind << " sub-stream " << n.sid;
    }
    EXPECT_EQ(CKivFrame::m_framecount.GetT(), frames0);
    base.Expect();
}

TEST(MediaPushRules, SetAudioFrameMaxCountHasAFloorOf50AndSurvivesClears) {
    FakeMediaStream s;
    EXPECT_EQ(s.push.GetAudioFrameMaxCount(), 200);
    const struct { int in, want; } cases[] = {{10, 50}, {49, 50}, {50, 50}, {500, 500}, {-3, 50}};
    for (const auto& c : cases) {
        s.push.SetAudioFrameMaxCount(c.in);
        EXPECT_EQ(s.push.GetAudioFrameMaxCount(), c.want) << c.in;
    }
    s.push.SetAudioFrameMaxCount(70);
    s.push.ClearFrames();
    s.Pass();
    s.push.Clear();
    s.push._ClearFrames();
    EXPECT_EQ(s.push.GetAudioFrameMaxCount(), 70);
}

TEST(MediaPushRules, TheLimitSetFromAnotherThreadTakesEffectAtOnce) {
    FakeMediaStream s;
    s.full[0] = true;
    std::thread t([&] { s.push.SetAudioFrameMaxCount(60); });
    t.join();
    const std::vector<unsigned char> b = Bytes(10, 1);
    for (int i = 0; i < 62; ++i)
        s.push.SendFrame(static_cast<uint32_t>(i), 3, b.data(), 10, 0, 0, 0);
    s.Pass();
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], (Ev{61, 3, kMediaEventAudioDropped, 61}));
}

// ---- the send pass ----

TEST(MediaPushSend, ResultsTellWhichChannelsGotFrames) {
    const std::vector<unsigned char> b = Bytes(30, 2);
    struct Case {
        const char* name;
        std::vector<int> types;  // one frame each
        bool ch0Full, ch1Full;
        int want;
        size_t sent0, sent1;
    } cases[] = {
        {"nothing queued", {}, false, false, 0, 0, 0},
        {"audio only", {0}, false, false, 3, 1, 0},
        {"data only", {3}, false, false, 2, 0, 1},
        {"audio and video", {0, 1}, false, false, 1, 1, 1},
        {"channel 1 full: audio goes, video and data wait", {3, 0, 1}, false, true, 3, 1, 0},
        {"channel 0 full: data and video go", {3, 0, 1}, true, false, 2, 0, 2},
        {"both full", {3, 0, 1}, true, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMediaStream s;
        s.full[0] = c.ch0Full;
        s.full[1] = c.ch1Full;
        for (int t : c.types)
            s.push.SendFrame(1, 4, b.data(), static_cast<int>(b.size()), t, 0, 0);
        EXPECT_EQ(s.Pass(), c.want);
        EXPECT_EQ(s.Heads(0).size(), c.sent0);
        EXPECT_EQ(s.Heads(1).size(), c.sent1);
        // A pass over what is left, with both channels blocked, sends nothing.
        s.full[0] = s.full[1] = true;
        EXPECT_EQ(s.push.SendFrames(), 0);
    }
}

TEST(MediaPushSend, ARefusedFrameHoldsOnlyItsOwnGroupInOrder) {
    FakeMediaStream s;
    const std::vector<unsigned char> b = Bytes(30, 3);
    s.full[1] = true;
    for (uint32_t i = 0; i < 3; ++i) {
        s.push.SendFrame(i, 9, b.data(), 30, 3, 0, 0);
        s.push.SendFrame(100 + i, 1, b.data(), 30, 0, 0, 0);
    }
    EXPECT_EQ(s.Pass(), 3);
    EXPECT_EQ(s.Count(kMediaData, 9), 3u);
    s.full[1] = false;
    EXPECT_EQ(s.push.SendFrames(), 2);
    const std::vector<MediaHead> d = s.Heads(1);
    ASSERT_EQ(d.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(d[i].tag, i);
    const std::vector<MediaHead> a = s.Heads(0);
    ASSERT_EQ(a.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(a[i].tag, 100 + i);
}

TEST(MediaPushSend, GroupsGoOutDataAudioVideoInAscendingIds) {
    FakeMediaStream s;
    const std::vector<unsigned char> b = Bytes(8, 4);
    s.full[0] = s.full[1] = true;
    s.push.SendFrame(1, 9, b.data(), 8, 1, 0, 0);
    s.push.SendFrame(2, 5, b.data(), 8, 3, 0, 0);
    s.push.SendFrame(3, 2, b.data(), 8, 1, 0, 0);
    s.push.SendFrame(4, 8, b.data(), 8, 3, 0, 0);
    s.Pass();
    s.full[0] = s.full[1] = false;
    EXPECT_EQ(s.push.SendFrames(), 2);
    std::vector<uint32_t> tags;
    for (const MediaHead& h : s.Heads(1))
        tags.push_back(h.tag);
    EXPECT_EQ(tags, (std::vector<uint32_t>{2, 4, 3, 1}));
}

TEST(MediaPushSend, AnEmptyRawFrameIsItsHeaderAloneAndHoldsNothingBack) {
    FakeMediaStream s;
    const std::vector<unsigned char> b = Bytes(20, 5);
    s.push.SendFrame(1, 0, nullptr, 0, 3, 1, 0);
    s.push.SendFrame(2, 0, b.data(), -4, 3, 1, 0);
    s.push.SendFrame(3, 0, b.data(), 20, 3, 1, 0);
    EXPECT_EQ(s.Pass(), 2);
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[0].bytes.size(), 8u);
    EXPECT_EQ(s.sent[1].bytes.size(), 8u);
    EXPECT_EQ(s.sent[2].bytes.size(), 28u);
    EXPECT_EQ(s.Count(kMediaData, 0), 0u);
}

TEST(MediaPushSend, ADescriptionWithoutPayloadStillCounts) {
    FakeMediaStream s;
    Media_FrameInfo f = Describe(3, true, true);
    s.push.QXSendFrame(5, 1, f);
    s.Pass();
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].bytes.size(), 8u);
}

// ---- collecting parts ----

TEST(MediaPushParts, PartsOfOneFrameArriveAsOneMessage) {
    FakeMediaStream s;
    const std::vector<unsigned char> p1 = Bytes(2500, 1), p2 = Bytes(700, 2), p3 = Bytes(1, 3);
    Media_FrameInfo a = Describe(1, true, false, 77, 0, 0x40, &p1);
    Media_FrameInfo m = Describe(1, false, false, 77, 0, 0x40, &p2);
    Media_FrameInfo e = Describe(1, false, true, 77, 0, 0x40, &p3);
    s.push.QXSendFrame(9, 6, a);
    s.push.QXSendFrame(9, 6, m);
    s.push.QXSendFrame(9, 6, e);
    s.Pass();
    ASSERT_EQ(s.sent.size(), 1u);
    std::vector<unsigned char> want = {0x03, 0, 0, 0, 9, 0, 6, 0x40};
    for (const auto* p : {&p1, &p2, &p3})
        want.insert(want.end(), p->begin(), p->end());
    EXPECT_EQ(s.sent[0].bytes, want);
    EXPECT_EQ(s.push.FindFragments(kMediaVideoI, 6)->GetCount(), 0);
}

TEST(MediaPushParts, ABeginOnOneSubStreamDiscardsAHalfCollectedFrameOfAnother) {
    FakeMediaStream s;
    const std::vector<unsigned char> x = Bytes(50, 1), y = Bytes(60, 2);
    Media_FrameInfo b7 = Describe(0, true, false, 0, 0, 0, &x);
    Media_FrameInfo b5 = Describe(0, true, false, 0, 0, 0, &y);
    Media_FrameInfo e7 = Describe(0, false, true, 0, 0, 0, &y);
    s.push.QXSendFrame(1, 7, b7);
    s.Pass();
    ASSERT_NE(s.push.FindFragments(kMediaAudio, 7), nullptr);
    s.push.QXSendFrame(2, 5, b5);
    s.Pass();
    EXPECT_EQ(s.push.FindFragments(kMediaAudio, 7), nullptr);
    // The end of 7 finds only its own last part.
    s.push.QXSendFrame(3, 7, e7);
    s.Pass();
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].bytes.size(), 8u + y.size());
    EXPECT_EQ(s.sent[0].channel, 0);
    // 5's part is still collected.
    EXPECT_EQ(s.push.FindFragments(kMediaAudio, 5)->GetTotalBuffLength(), static_cast<int64_t>(y.size()));
}

// ---- clears and clips ----

TEST(MediaPushClips, AClearDiscardsTheCommandsQueuedBehindItAndReleasesTheirClips) {
    kivtest::EngineBaseline base;
    {
        FakeMediaStream s;
        const std::vector<unsigned char> b = Bytes(100, 7);
        std::vector<std::unique_ptr<CountingClip>> clips;
        s.push.ClearAVFrames();
        for (int i = 0; i < 300; ++i) {
            clips.push_back(std::make_unique<CountingClip>(Describe(1, true, true, static_cast<uint64_t>(i)), b));
            s.push.QXSendFrame(static_cast<uint32_t>(i), 7, clips.back().get());
        }
        EXPECT_EQ(s.Commands(), 301);
        s.Pass();
        EXPECT_EQ(s.Commands(), 0);
        // The first batch (the clear and 255 clips) is carried out; the 45 still
        // queued go unread.
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(clips[i]->addRefs.load(), 1) << i;
            EXPECT_EQ(clips[i]->releases.load(), 1) << i;
            EXPECT_EQ(clips[i]->getData.load(), i < CMediaPush::kBatch - 1 ? 1 : 0) << i;
        }
    }
    base.Expect();
}

TEST(MediaPushClips, AClipFrameIsTakenFromTheClipAndReleasedOnce) {
    FakeMediaStream s;
    const std::vector<unsigned char> b = Bytes(3000, 8);
    CountingClip clip(Describe(3, true, true, 0, 255), b);
    s.push.QXSendFrame(42, 3, &clip);
    EXPECT_EQ(clip.Held(), 1);
    s.Pass();
    EXPECT_EQ(clip.Held(), 0);
    EXPECT_EQ(clip.getData.load(), 1);
    ASSERT_EQ(s.sent.size(), 1u);
    std::vector<unsigned char> want = {0x2F, 0, 0, 0, 42, 0, 3, 0x01};
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(s.sent[0].bytes, want);
}

TEST(MediaPushClips, ClipsThatCannotBeTakenAreReleasedAtOnceOrByTheDrain) {
    const std::vector<unsigned char> b = Bytes(10, 9);
    {
        // A closed stream: nothing is queued.
        FakeMediaStream s;
        s.closed = true;
        CountingClip clip(Describe(0, true, true), b);
        s.push.QXSendFrame(1, 1, &clip);
        EXPECT_EQ(clip.addRefs.load(), 1);
        EXPECT_EQ(clip.releases.load(), 1);
        EXPECT_EQ(s.Commands(), 0);
    }
    {
        // A clip without a description is refused.
        struct NoInfo : CountingClip {
            using CountingClip::CountingClip;
            const Media_FrameInfo* GetFrameInfo() override { return nullptr; }
        };
        FakeMediaStream s;
        NoInfo clip(Describe(0, true, true), b);
        s.push.QXSendFrame(1, 1, &clip);
        EXPECT_EQ(clip.Held(), 0);
        EXPECT_EQ(s.Commands(), 0);
    }
    {
        // Queued and never taken by a worker: the machine's drain releases
        // the clip through its own Release, without reading it.
        CountingClip clip(Describe(0, true, true), b);
        {
            FakeMediaStream s;
            s.push.QXSendFrame(1, 1, &clip);
            EXPECT_EQ(clip.Held(), 1);
            s.sock.ClearFrames();
            EXPECT_EQ(clip.Held(), 0);
        }
        EXPECT_EQ(clip.releases.load(), 1);
        EXPECT_EQ(clip.getData.load(), 0);
    }
}

// ---- the byte cap ----

TEST(MediaPushCap, VideoAndDataBeyondTheCapAreRefusedAndReported) {
    kivtest::EngineBaseline base;
    {
        FakeMediaStream s;
        s.payload = 60000;
        s.full[1] = true;
        const int kFrame = 4 << 20;
        const std::vector<unsigned char> big = Bytes(kFrame, 1);
        const int fit = static_cast<int>(kMediaQueueByteCap / (kFrame + kMediaHeadSize)) + 1;
        for (int i = 0; i < fit; ++i)
            s.push.SendFrame(static_cast<uint32_t>(i), 2, big.data(), kFrame, 3, 0, 0);
        s.Pass();
        EXPECT_EQ(s.Count(kMediaData, 2), static_cast<uint32_t>(fit));
        EXPECT_TRUE(s.events.empty());
        EXPECT_GE(s.push.QueuedCapBytes(), kMediaQueueByteCap);
        const std::vector<unsigned char> small = Bytes(10, 2);
        s.push.SendFrame(500, 2, small.data(), 10, 3, 0, 0);
        s.push.SendFrame(501, 6, small.data(), 10, 1, 0, 0);
        // P-frames of a group whose I-frame was refused wait for the next one.
        s.push.SendFrame(502, 6, small.data(), 10, 2, 0, 0);
        // Audio is bounded by its own limit.
        s.push.SendFrame(503, 1, small.data(), 10, 0, 0, 0);
        s.Pass();
        EXPECT_EQ(s.events, (std::vector<Ev>{{500, 2, kMediaEventQueueFull, 1}, {501, 6, kMediaEventQueueFull, 1}}));
        EXPECT_EQ(s.Count(kMediaData, 2), static_cast<uint32_t>(fit));
        EXPECT_EQ(s.Count(kMediaVideoI, 6), 0u);
        // Once channel 1 drains the queue takes frames again.
        s.full[1] = false;
        s.push.SendFrames();
        EXPECT_EQ(s.push.QueuedCapBytes(), 0);
        s.full[1] = true;
        s.push.SendFrame(504, 6, small.data(), 10, 2, 0, 0);
        s.push.SendFrame(505, 6, small.data(), 10, 1, 0, 0);
        s.push.SendFrame(506, 6, small.data(), 10, 2, 0, 0);
        s.Pass();
        EXPECT_EQ(s.Count(kMediaVideoI, 6), 2u);
        EXPECT_EQ(s.events.size(), 2u);
    }
    base.Expect();
}

}  // namespace
