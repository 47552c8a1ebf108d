// The stream's worker: acknowledgement slots, the batched read pass, message
// and datagram delivery, and data moving both ways through two pool-taken
// streams joined in virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/KivBuff.h"
#include "base/UdpHead.h"
#include "link/AckMap.h"
#include "stream/KivReadEvent.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/StreamPair.h"

namespace {

using kivtest::StreamPair;
using kivtest::TestEngine;

constexpr int kEventRead = 102;
constexpr int kEventMsgRead = 104;

struct Baseline : kivtest::EngineBaseline {
    Baseline() : EngineBaseline(true) {}
};

// An acknowledgement as the receive dispatch hands it over (host order).
CKivBuff* MakeAck(int channel, bool continued, uint32_t window) {
    KivAckFields f;
    f.bType = static_cast<uint8_t>(kUdpTypeAck | (channel ? kUdpTypeChannel : 0));
    f.bFlags = kUdpFlagNoMap;
    f.bContinuation = continued;
    f.nWindow = window;
    CKivBuff* b = GetEmptyKivBuff(kUdpHeadAckSize);
    unsigned char* p = b->ChangePoint(kUdpHeadAckSize, 0);
    KivAckWriteHead(p, f);
    memcpy(b->EnsureHead(), p, kUdpHeadSize);
    return b;
}

// ---- acknowledgement slots ----

TEST(KivTcpAckSlots, ASlotKeepsOnlyTheNewestAndReleasesTheOlder) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 31);
    CKivBuff* acks[3] = {MakeAck(1, false, 1000), MakeAck(1, false, 2000), MakeAck(1, false, 3000)};
    for (CKivBuff* a : acks)
        EXPECT_EQ(t->OnRecvAckBuff(a), 1);
    EXPECT_EQ(acks[0]->GetRef(), 1) << "released by the slot";
    EXPECT_EQ(acks[1]->GetRef(), 1) << "released by the slot";
    EXPECT_EQ(acks[2]->GetRef(), 2);
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 3000);
    EXPECT_EQ(t->Machine().m_Info.m_nAcksRecv.Get(), 3u);
    KivAckBuff got;
    t->GetAckBuff(got);
    EXPECT_EQ(got.slot[0], acks[2]);
    EXPECT_EQ(got.slot[1], nullptr);
    EXPECT_EQ(got.slot[2], nullptr);
    EXPECT_EQ(got.slot[3], nullptr);
    got.slot[0]->Release();
    KivAckBuff again;
    t->GetAckBuff(again);
    EXPECT_EQ(again.slot[0], nullptr) << "taken once";
    for (CKivBuff* a : acks)
        a->Release();
    t->Release();
    base.Expect();
}

TEST(KivTcpAckSlots, KindAndChannelChooseTheSlot) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 32);
    struct Case {
        int channel;
        bool continued;
        int slot;
    } cases[] = {{1, false, 0}, {0, false, 1}, {1, true, 2}, {0, true, 3}};
    std::vector<CKivBuff*> made;
    for (const Case& c : cases) {
        made.push_back(MakeAck(c.channel, c.continued, 5000));
        EXPECT_EQ(t->OnRecvAckBuff(made.back()), 1);
    }
    KivAckBuff got;
    t->GetAckBuff(got);
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(got.slot[cases[i].slot], made[i]) << i;
        got.slot[cases[i].slot]->Release();
        made[i]->Release();
    }
    // Left in a slot, an acknowledgement goes with the stream's reset.
    CKivBuff* left = MakeAck(0, false, 0);
    t->OnRecvAckBuff(left);
    left->Release();
    t->Release();
    base.Expect();
}

TEST(KivTcpAckSlots, TheByteChannelsAckCarriesThePeersWindowAndABadAckIsRefused) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 33);
    CKivBuff* closed = MakeAck(1, false, 0);
    t->OnRecvAckBuff(closed);
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 0);
    CKivBuff* open = MakeAck(1, false, 7000);
    t->OnRecvAckBuff(open);
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 7000);
    // A channel-0 acknowledgement carries no window of the byte channel.
    CKivBuff* msg = MakeAck(0, false, 0);
    t->OnRecvAckBuff(msg);
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 7000);
    CKivBuff* shortAck = GetEmptyKivBuff(kUdpHeadSize);
    unsigned char* p = shortAck->ChangePoint(kUdpHeadSize, 0);
    memset(p, 0, kUdpHeadSize);
    p[20] = kUdpTypeAck;
    {
        LogCapture log;
        EXPECT_EQ(t->OnRecvAckBuff(shortAck), 0);
        EXPECT_EQ(log.Count("acknowledgement refused"), 1);
    }
    EXPECT_EQ(t->OnRecvAckBuff(nullptr), 0);
    for (CKivBuff* b : {closed, open, msg, shortAck})
        b->Release();
    t->Release();
}

// ---- the read pass ----

TEST(KivTcpReadPass, APassTakesAtMost1024AndTheRestWaitsForTheNext) {
    StreamPair p;
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
    CKivTcp* r = p.Tcp(1);
    p.Tap(1, kUdpTypeData);
    std::vector<unsigned char> msg(CKivSocket::kMaxPayload - kPackHeadSize, 0x5a);
    for (int i = 0; i < 1500; ++i)
        ASSERT_TRUE(p.Write(0, 1, msg.data(), static_cast<int>(msg.size())));
    ASSERT_TRUE(p.RunUntil([&] { return p.Tcp(0)->IsAllSendDone(1) != 0; }));
    // The same 1500 datagrams again, queued before the worker runs.
    std::vector<std::vector<uint8_t>> again(p.Tapped(1).begin(), p.Tapped(1).begin() + 1500);
    const uint64_t taken = r->Machine().m_Info.m_nRecvPackets.Get();
    const int acksBefore = p.Engine(1).SentOfType(kUdpTypeAck);
    const int readsBefore = p.Engine(1).readEvents.load();
    for (const std::vector<uint8_t>& d : again)
        p.Inject(1, d);
    ASSERT_EQ(r->Machine().m_RecvQueue.GetCount(), 1500);
    ASSERT_TRUE(p.Work(1));
    EXPECT_EQ(r->Machine().m_Info.m_nRecvPackets.Get() - taken, 1024u);
    EXPECT_EQ(r->Machine().m_RecvQueue.GetCount(), 476);
    // Every datagram asks for an acknowledgement: one after each of the 16
    // full batches, none left for the end of the pass.
    EXPECT_EQ(p.Engine(1).SentOfType(kUdpTypeAck) - acksBefore, 16);
    EXPECT_NE(r->ListFields().pendingBits.load() & kTcpSRead, 0u) << "back on the read table";
    EXPECT_GT(p.Engine(1).readEvents.load(), readsBefore);
    const int acksMid = p.Engine(1).SentOfType(kUdpTypeAck);
    ASSERT_TRUE(p.Work(1));
    EXPECT_EQ(r->Machine().m_Info.m_nRecvPackets.Get() - taken, 1500u);
    EXPECT_EQ(r->Machine().m_RecvQueue.GetCount(), 0);
    EXPECT_EQ(r->ListFields().pendingBits.load(), 0u) << "nothing left, nothing registered";
    // 476 = 7 full batches and 28: seven during the pass and one at its end.
    EXPECT_EQ(p.Engine(1).SentOfType(kUdpTypeAck) - acksMid, 8);
}

TEST(KivTcpReadPass, AnEmptyQueueTakesNothingAndRegistersNothing) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 34);
    t->ListFields().takenBits.store(kTcpSRead);
    t->OnArrayReadLoop();
    EXPECT_EQ(t->ListFields().takenBits.load(), 0u);
    EXPECT_EQ(e.readEvents.load(), 0);
    EXPECT_EQ(t->Machine().m_Info.m_nRecvPackets.Get(), 0u);
    t->Release();
}

// ---- delivery ----

struct ReadSink : IKivTcpSink {
    std::atomic<int> needMore{0}, unsafe{0};
    std::vector<unsigned char> unsafeData;
    void OnStreamNeedMoreData(IKivTcp*, int64_t) override { needMore.fetch_add(1); }
    void OnUnSafeStreamRead(IKivTcp*, const unsigned char* d, int len) override {
        unsafe.fetch_add(1);
        unsafeData.assign(d, d + len);
    }
};

TEST(KivTcpDelivery, MessagesAndDataReachTheirEventsWithTheirFrameCode) {
    Baseline base;
    {
        StreamPair p;
        p.Connect();
        ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
        const unsigned char m[] = "message";
        const unsigned char d[] = "data bytes";
        const unsigned char f[] = "a frame";
        ASSERT_TRUE(p.Write(0, 0, m, sizeof(m)));
        ASSERT_TRUE(p.Write(0, 1, d, sizeof(d)));
        ASSERT_TRUE(p.Tcp(0)->Machine().SendBuff(1, f, sizeof(f), 1));
        p.Tcp(0)->PostFillBuff(1);
        ASSERT_TRUE(p.RunUntil([&] { return p.Engine(1).Events().size() >= 4; }));
        std::vector<TestEngine::Event> ev = p.Engine(1).Events();
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_EQ(ev[0].event, 100);
        // Channel 0 and channel 1 are independent: find each.
        int msgs = 0, reads = 0;
        for (const TestEngine::Event& e : ev) {
            if (e.event == kEventMsgRead) {
                ++msgs;
                EXPECT_EQ(e.code, 0);
                EXPECT_EQ(e.data, std::vector<unsigned char>(m, m + sizeof(m)));
            } else if (e.event == kEventRead) {
                const bool frame = e.code == 1;
                ++reads;
                EXPECT_EQ(e.data, frame ? std::vector<unsigned char>(f, f + sizeof(f))
                                        : std::vector<unsigned char>(d, d + sizeof(d)));
            }
        }
        EXPECT_EQ(msgs, 1);
        EXPECT_EQ(reads, 2);
    }
    base.Expect();
}

struct HalfPin : IKivReadEvent {
    std::vector<unsigned char> got;
    long OnKivTcpReadBuff(CKivBuff* b) override {
        got.insert(got.end(), b->GetBuff(), b->GetBuff() + b->GetLen());
        return b->GetLen() / 2;
    }
};

TEST(KivTcpDelivery, ABoundPinTakesTheDataAndWhatItLeavesStaysPending) {
    StreamPair p;
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
    HalfPin pin;
    p.Tcp(1)->BindReadPin(&pin);
    std::vector<unsigned char> d(3000, 0x42);
    ASSERT_TRUE(p.Write(0, 1, d.data(), static_cast<int>(d.size())));
    ASSERT_TRUE(p.RunUntil([&] { return pin.got.size() >= d.size(); }));
    EXPECT_EQ(pin.got, d);
    EXPECT_EQ(p.Tcp(1)->GetRecvPendingSize(), 1500);
    for (const TestEngine::Event& e : p.Engine(1).Events())
        EXPECT_NE(e.event, kEventRead) << "the pin, not the sink, reads";
    p.Tcp(1)->BindReadPin(nullptr);
}

TEST(KivTcpDelivery, UnreliableDatagramsReachTheSinkOnlyWhileConnected) {
    ReadSink sink;
    StreamPair p;
    p.Engine(0).sink = &sink;
    p.Engine(1).sink = &sink;
    CKivBuff* b = GetEmptyKivBuff(kUdpHeadSize + 3);
    unsigned char* q = b->ChangePoint(kUdpHeadSize + 3, 0);
    memset(q, 0, kUdpHeadSize);
    q[20] = kUdpTypeUnreliable;
    memcpy(q + kUdpHeadSize, "abc", 3);
    p.Tcp(1)->OnUnSafeBuffRec(b);
    EXPECT_EQ(sink.unsafe.load(), 0) << "not connected";
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
    p.Tcp(1)->OnUnSafeBuffRec(b);
    EXPECT_EQ(sink.unsafe.load(), 1);
    EXPECT_EQ(sink.unsafeData, std::vector<unsigned char>({'a', 'b', 'c'}));
    b->Release();
}

// ---- both ways ----

TEST(KivTcpTransfer, BytesAndMessagesArriveIntactBothWays) {
    Baseline base;
    ReadSink sink;
    {
        StreamPair p;
        p.Engine(0).sink = &sink;
        p.Connect();
        ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
        constexpr int kMsgs = 200, kLen = 5000;
        std::vector<unsigned char> want[2][2];
        for (int end = 0; end < 2; ++end) {
            for (int ch = 0; ch < 2; ++ch) {
                for (int i = 0; i < kMsgs; ++i) {
                    std::vector<unsigned char> m(kLen);
                    for (int k = 0; k < kLen; ++k)
                        m[k] = static_cast<unsigned char>(i * 7 + k * 13 + end * 3 + ch);
                    ASSERT_TRUE(p.Write(end, ch, m.data(), kLen));
                    want[end][ch].insert(want[end][ch].end(), m.begin(), m.end());
                }
            }
        }
        auto received = [&](int end, int ch) {
            std::vector<unsigned char> v;
            for (const TestEngine::Event& e : p.Engine(end).Events())
                if (e.event == (ch ? kEventRead : kEventMsgRead))
                    v.insert(v.end(), e.data.begin(), e.data.end());
            return v;
        };
        ASSERT_TRUE(p.RunUntil([&] {
            return received(1, 1).size() >= want[0][1].size() && received(0, 1).size() >= want[1][1].size() &&
                   received(1, 0).size() >= want[0][0].size() && received(0, 0).size() >= want[1][0].size();
        }));
        for (int end = 0; end < 2; ++end)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_TRUE(received(1 - end, ch) == want[end][ch]) << end << ch;
        EXPECT_GT(sink.needMore.load(), 0) << "acknowledged room asks the application for more";
        EXPECT_GT(p.Engine(0).sendListAdds.load(), 0);
        p.Tcp(0)->Close(0);
        ASSERT_TRUE(p.RunUntil([&] { return p.Tcp(1)->Machine().GetState() == kLinkClosed; }));
    }
    base.Expect();
}

}  // namespace
