// The stream's side of media push, against the engine double: submissions
// wake the worker with the media bit, the worker pass moves frames into the
// channel queues, and a clip whose command no worker took is released once
// by the stream's reset.

#include <gtest/gtest.h>

#include <vector>

#include "media/MediaFrame.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/MediaSupport.h"
#include "support/StreamTestEngine.h"

namespace {

using kivtest::CountingClip;
using kivtest::Describe;
using kivtest::TestEngine;

constexpr uint64_t kMediaBit = 0x20;

CKivTcp* Connected(TestEngine& e, uint16_t id) {
    CKivTcp* t = kivtest::TakeStream(e, id);
    kivtest::SizeChannels(t);
    kivtest::MarkConnected(t);
    e.TakeWorkBits();
    return t;
}

TEST(KivTcpMedia, ASubmissionWakesTheWorkerWhosePassQueuesTheFrame) {
    kivtest::EngineBaseline base(true);
    const long frames = CKivFrame::m_framecount.GetT();
    {
        TestEngine e;
        CKivTcp* t = Connected(e, 30);
        IMediaPush* m = t->GetMediaPush();
        ASSERT_EQ(m, static_cast<IMediaPush*>(&t->MediaPush()));
        const std::vector<unsigned char> d(3000, 7);
        m->SendFrame(1, 2, d.data(), 3000, kMediaData, 0, 0);
        m->SendFrame(2, 2, d.data(), 100, kMediaAudio, 0, 0);
        EXPECT_EQ(e.TakeWorkBits() & kMediaBit, kMediaBit);
        EXPECT_EQ(t->Machine().m_SendFifo[1].GetTotalBuffLength(), 0);
        // The pass the read walk would run for the media bit.
        EXPECT_EQ(t->DoMediaPass(true), 1);
        // One message each: the 5-byte message head, the frame header, the
        // payload, in packets with room for their datagram header.
        auto bytes = [&](int ch) {
            CFifoArray& q = t->Machine().m_SendFifo[ch];
            return q.GetTotalBuffLength() - kUdpHeadSize * q.GetCount();
        };
        EXPECT_EQ(bytes(1), 5 + 8 + 3000);
        EXPECT_EQ(bytes(0), 5 + 8 + 100);
        EXPECT_EQ(t->MediaPush().QueuedFrames(), 0);
        t->Release();
    }
    base.Expect();
    EXPECT_EQ(CKivFrame::m_framecount.GetT(), frames);
}

TEST(KivTcpMedia, ClipsNoWorkerTookAreReleasedByTheResetWithoutBeingRead) {
    kivtest::EngineBaseline base(true);
    CountingClip queued(Describe(kMediaData, true, true), std::vector<unsigned char>(10, 1));
    CountingClip closed(Describe(kMediaData, true, true), std::vector<unsigned char>(10, 2));
    {
        TestEngine e;
        CKivTcp* t = Connected(e, 31);
        t->GetMediaPush()->QXSendFrame(1, 1, &queued);
        EXPECT_EQ(queued.Held(), 1);
        // The engine closing: the stream takes no more work.
        t->NotifyLocalClose();
        t->GetMediaPush()->QXSendFrame(2, 1, &closed);
        EXPECT_EQ(closed.addRefs.load(), 1);
        EXPECT_EQ(closed.releases.load(), 1);
        EXPECT_EQ(queued.Held(), 1);
        t->Release();
    }
    EXPECT_EQ(queued.addRefs.load(), 1);
    EXPECT_EQ(queued.releases.load(), 1);
    EXPECT_EQ(queued.getData.load() + closed.getData.load(), 0);
    base.Expect();
}

TEST(KivTcpMedia, QueuedFramesGoWhenTheLinkCloses) {
    kivtest::EngineBaseline base(true);
    const long frames = CKivFrame::m_framecount.GetT();
    {
        TestEngine e;
        CKivTcp* t = Connected(e, 32);
        t->SetRemoteRecvWindow(0, 0);
        const std::vector<unsigned char> d(500, 3);
        for (int i = 0; i < 5; ++i)
            t->GetMediaPush()->SendFrame(static_cast<uint32_t>(i), 4, d.data(), 500, kMediaData, 0, 0);
        EXPECT_EQ(t->DoMediaPass(true), 0);
        EXPECT_EQ(t->MediaPush().QueuedFrames(), 5);
        EXPECT_GT(CKivFrame::m_framecount.GetT(), frames);
        t->ClearAVFrames();
        EXPECT_EQ(t->MediaPush().QueuedFrames(), 0);
        t->Release();
    }
    base.Expect();
    EXPECT_EQ(CKivFrame::m_framecount.GetT(), frames);
}

}  // namespace
