// The stream's send paths and flow control, against the engine double: what
// each operation refuses and queues, the send limits, the blocking send, the
// receive window this side announces and the peer's window that restarts
// sending.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/KivFifoList.h"
#include "base/UdpHead.h"
#include "engine/RefJob.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/StreamPair.h"
#include "support/StreamTestEngine.h"
#include "support/VirtualClock.h"
#include "support/WaitFor.h"

namespace {

using kivtest::TestEngine;

constexpr uint64_t kFillMsg = 0x08;
constexpr uint64_t kFillData = 0x10;

struct Baseline : kivtest::EngineBaseline {
    Baseline() : EngineBaseline(true) {}
};

// A stream whose link is up: windows sized the way the connect outcome sizes
// them, the machine's state connected (no peer behind it).
CKivTcp* Connected(TestEngine& e, uint16_t id) {
    CKivTcp* t = kivtest::TakeStream(e, id);
    t->SetMaxDataWindowSize(0, 256);
    t->SetMaxDataWindowSize(1, 256);
    t->Machine().m_nState = kLinkConnected;
    e.TakeWorkBits();
    return t;
}

int64_t Queued(CKivTcp* t, int ch) { return t->Machine().m_SendFifo[ch].GetTotalBuffLength(); }

// The application's window answer, and whether the read callback saw data.
struct WindowSink : IKivTcpSink {
    std::atomic<int64_t> appWindow{0};
    std::atomic<int> queries{0};
    int64_t OnQueryRecvBufferWindow(IKivTcp*) override {
        queries.fetch_add(1);
        return appWindow.load();
    }
};

// ---- what each one-buffer operation refuses ----

enum Op { kBuff, kBuffEx, kBuffEx2, kMsg, kBuffFrame, kBuffFrameForced, kMsgFrame, kFileSend, kOps };

const char* OpName(int op) {
    static const char* n[kOps] = {"SendBuff",      "SendBuffEx",          "SendBuffEx2",  "SendMsg",
                                  "SendBuffFrame", "SendBuffFrame force", "SendMsgFrame", "_SendBuff"};
    return n[op];
}

long Call(CKivTcp* t, int op, const unsigned char* d, int len) {
    switch (op) {
        case kBuff:
            return t->SendBuff(d, len);
        case kBuffEx:
            return t->SendBuffEx(d, len);
        case kBuffEx2:
            return t->SendBuffEx2(d, len);
        case kMsg:
            return t->SendMsg(d, len);
        case kBuffFrame:
            return t->SendBuffFrame(d, len, 0);
        case kBuffFrameForced:
            return t->SendBuffFrame(d, len, 1);
        case kMsgFrame:
            return t->SendMsgFrame(d, len, 0);
        default:
            return t->_SendBuff(d, len, 0);
    }
}

int ChannelOf(int op) { return op == kMsg || op == kMsgFrame ? 0 : 1; }

TEST(KivTcpSend, EachOperationRefusesWholeOrQueuesWhole) {
    Baseline base;
    const unsigned char d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    enum Cond { kUp, kZero, kNegative, kNullData, kDown, kFull, kEngineClosing, kClosed };
    struct Case {
        const char* name;
        Cond cond;
        long want[kOps];  // in Op order
    } cases[] = {
        {"connected", kUp, {1, 1, 1, 1, 1, 1, 1, 1}},
        // A message of no bytes is legal; the data operations refuse it.
        {"length 0", kZero, {0, 0, 0, 1, 1, 1, 1, 1}},
        {"negative length", kNegative, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"no data", kNullData, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Forced frames and message frames still queue on a link not up yet.
        {"not connected", kDown, {0, 0, 0, 0, 0, 1, 1, 0}},
        // The peer's window is closed: only the operations without the
        // back-pressure test take data.
        {"full", kFull, {0, 1, 1, 1, 0, 1, 1, 0}},
        {"engine closing", kEngineClosing, {0, 0, 0, 0, 0, 1, 0, 0}},
        // Close(1) on a live link: messages and forced frames still go out
        // before the delayed close.
        {"closed", kClosed, {0, 0, 0, 1, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        for (int op = 0; op < kOps; ++op) {
            TestEngine e;
            CKivTcp* t = c.cond == kDown ? kivtest::TakeStream(e, 20) : Connected(e, 20);
            int len = 8;
            const unsigned char* data = d;
            if (c.cond == kZero)
                len = 0;
            if (c.cond == kNegative)
                len = -1;
            if (c.cond == kNullData)
                data = nullptr;
            if (c.cond == kFull)
                t->SetRemoteRecvWindow(0, 0);
            if (c.cond == kEngineClosing)
                e.closing = true;
            if (c.cond == kClosed) {
                ASSERT_EQ(t->Close(1), 1);
            }
            const int ch = ChannelOf(op);
            const int64_t before[2] = {Queued(t, 0), Queued(t, 1)};
            EXPECT_EQ(Call(t, op, data, len), c.want[op]) << c.name << ": " << OpName(op);
            const CKivInfo& info = t->Machine().m_Info;
            EXPECT_EQ(info.m_nMsgsSent.Get(), c.want[op] && ch == 0 ? 1u : 0u) << c.name << ": " << OpName(op);
            EXPECT_EQ(info.m_nBuffsSent.Get(), c.want[op] && ch == 1 ? 1u : 0u) << c.name << ": " << OpName(op);
            if (c.want[op]) {
                EXPECT_GE(Queued(t, ch), before[ch] + kPackHeadSize + (len > 0 ? len : 0)) << c.name << OpName(op);
                EXPECT_EQ(Queued(t, 1 - ch), before[1 - ch]) << c.name << ": " << OpName(op);
                EXPECT_EQ(e.TakeWorkBits(), ch ? kFillData : kFillMsg) << c.name << ": " << OpName(op);
            } else {
                EXPECT_EQ(Queued(t, 0), before[0]) << c.name << ": " << OpName(op);
                EXPECT_EQ(Queued(t, 1), before[1]) << c.name << ": " << OpName(op);
                EXPECT_EQ(e.TakeWorkBits(), 0u) << c.name << ": " << OpName(op);
            }
            t->Release();
        }
    }
    base.Expect();
}

TEST(KivTcpSend, TheDataOperationsLogARefusedLength) {
    TestEngine e;
    CKivTcp* t = Connected(e, 21);
    const unsigned char d[1] = {0};
    LogCapture log;
    EXPECT_EQ(t->SendBuff(d, 0), 0);
    EXPECT_EQ(t->SendBuffEx(d, 0), 0);
    EXPECT_EQ(t->SendBuffEx2(d, -3), 0);
    EXPECT_EQ(log.Count("SendBuff len == 0 or local tcp be closed"), 1);
    EXPECT_EQ(log.Count("SendBuffEx len == 0 or local tcp be closed"), 1);
    EXPECT_EQ(log.Count("SendBuffEx2 len == 0 or local tcp be closed"), 1);
    t->Release();
}

TEST(KivTcpSend, SendBuffEx2QueuesPastTheBackPressureLimit) {
    TestEngine e;
    CKivTcp* t = Connected(e, 22);
    std::vector<unsigned char> d(1200, 0x42);
    // More packets than the data FIFO may hold before SendBuff sees it full.
    int accepted = 0;
    while (t->SendBuff(d.data(), static_cast<int>(d.size())) == 1 && accepted < 1000)
        ++accepted;
    EXPECT_EQ(t->IsFullBuffs(1), 1);
    EXPECT_GT(t->Machine().m_SendFifo[1].GetCount(), CKivSocket::kFullFifoPackets);
    const int64_t before = Queued(t, 1);
    EXPECT_EQ(t->SendBuffEx2(d.data(), static_cast<int>(d.size())), 1);
    EXPECT_GE(Queued(t, 1), before + static_cast<int64_t>(d.size()) + kPackHeadSize);
    t->Release();
}

TEST(KivTcpSend, BackPressureOfChannelZeroIsOnlyTheEnginesClose) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 23);
    EXPECT_EQ(t->IsFullBuffs(0), 0) << "not connected";
    EXPECT_EQ(t->IsFullBuffs(1), 1) << "not connected";
    e.closing = true;
    EXPECT_EQ(t->IsFullBuffs(0), 1);
    t->Release();
}

// ---- the send limits of SendBuffEx ----

TEST(KivTcpSend, SendBuffExRefusesOnceTheOldestDataIsAsOldAsTheDelay) {
    VirtualClock clock;
    TestEngine e;
    CKivTcp* t = Connected(e, 24);
    t->SetMaxSendBuffDelayAndSize(100, 0, 0);
    const unsigned char d[16] = {};
    ASSERT_EQ(t->SendBuffEx(d, 16), 1);
    clock.Advance(99);
    EXPECT_EQ(t->GetSendBuffDelay(), 99);
    EXPECT_EQ(t->SendBuffEx(d, 16), 1);
    clock.Advance(1);
    {
        LogCapture log;
        EXPECT_EQ(t->SendBuffEx(d, 16), 0);
        EXPECT_EQ(log.Count("data is to delay ms:100 - datalen:"), 1);
    }
    // Other sends are not limited, and a limit of 0 is off.
    EXPECT_EQ(t->SendBuff(d, 16), 1);
    t->SetMaxSendBuffDelayAndSize(0, 0, 0);
    EXPECT_EQ(t->SendBuffEx(d, 16), 1);
    t->Machine().ClearNoSendData(1);
    EXPECT_EQ(t->GetSendBuffDelay(), 0) << "empty queue";
    t->Release();
}

TEST(KivTcpSend, SendBuffExRefusesOnceMoreThanTheSizeIsQueued) {
    TestEngine e;
    CKivTcp* t = Connected(e, 25);
    t->SetMaxSendBuffDelayAndSize(-1, 1000, 0);
    std::vector<unsigned char> d(1000, 7);
    // Exactly 1000 queued bytes (packet and message head included) still pass.
    ASSERT_EQ(t->SendBuffEx(d.data(), 1000 - kUdpHeadSize - kPackHeadSize), 1);
    ASSERT_EQ(Queued(t, 1), 1000);
    EXPECT_EQ(t->SendBuffEx(d.data(), 1), 1);
    ASSERT_EQ(Queued(t, 1), 1000 + kPackHeadSize + 1);
    LogCapture log;
    EXPECT_EQ(t->SendBuffEx(d.data(), 1), 0);
    EXPECT_EQ(log.Count("data is to delay datasize:1000 - datalen:1006"), 1);
    t->Release();
}

TEST(KivTcpSend, ASendLimitBreaksTheLinkOnlyWhenAskedTo) {
    const unsigned char d[64] = {};
    for (int breakLink : {0, 1}) {
        TestEngine e;
        CKivTcp* t = Connected(e, 46);
        t->SetMaxSendBuffDelayAndSize(0, 10, breakLink);
        ASSERT_EQ(t->SendBuffEx(d, 64), 1);
        EXPECT_EQ(t->SendBuffEx(d, 64), 0);
        EXPECT_EQ(e.PendingOf(DOTRIGBROKENEVENT), breakLink) << breakLink;
        e.DropJobs();
        t->Release();
    }
}

// ---- packet queues ----

TEST(KivTcpSend, AListGoesOutAsOneMessage) {
    TestEngine e;
    CKivTcp* t = Connected(e, 26);
    CKivFifoList list;
    const unsigned char d[100] = {};
    for (int i = 0; i < 3; ++i)
        list.AddBuff(d, 100);
    const uint32_t index = t->Machine().m_SendFifo[1].GetMsgIndex();
    EXPECT_EQ(t->SendBuffList(&list), 1);
    EXPECT_EQ(list.GetBuffCount(), 0);
    EXPECT_EQ(Queued(t, 1), kUdpHeadSize + kPackHeadSize + 300);
    EXPECT_EQ(t->Machine().m_SendFifo[1].GetMsgIndex() - index, 1u) << "one message";
    EXPECT_EQ(e.TakeWorkBits(), kFillData);
    EXPECT_EQ(t->SendBuffList(&list), 0) << "empty list";
    list.AddBuff(d, 10);
    EXPECT_EQ(t->SendMsgListFrame(&list, 0), 1);
    EXPECT_EQ(Queued(t, 0), kUdpHeadSize + kPackHeadSize + 10);

    CKivTcp* down = kivtest::TakeStream(e, 27);
    list.AddBuff(d, 10);
    {
        LogCapture log;
        EXPECT_EQ(down->SendBuffList(&list), 0);
        EXPECT_EQ(down->SendMsgList(&list), 0);
        EXPECT_EQ(log.Count("Tcp is no connected"), 2);
    }
    EXPECT_EQ(list.GetBuffCount(), 1);
    down->Release();
    t->Release();
}

// ---- blocking sends ----

TEST(KivTcpSend, BlockSendBuffOnAStreamNotConnectedQueuesNothingAndSaysSo) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 28);
    const unsigned char d[4] = {1, 2, 3, 4};
    EXPECT_EQ(t->BlockSendBuff(1, d, 4, 50), 0);
    EXPECT_EQ(t->BlockSendBuff(0, d, 4, 50), 0);
    EXPECT_EQ(Queued(t, 0) + Queued(t, 1), 0);
    t->Release();
}

TEST(KivTcpSend, BlockSendBuffWithoutATimeOutTriesForSixtySeconds) {
    VirtualClock clock;
    TestEngine e;
    CKivTcp* t = Connected(e, 29);
    // The peer's window is closed: every attempt finds channel 1 full.
    t->SetRemoteRecvWindow(0, 0);
    const unsigned char d[4] = {1, 2, 3, 4};
    std::atomic<long> result{1};
    std::atomic<bool> done{false};
    std::thread th([&] {
        result = t->BlockSendBuff(1, d, 4, 0);
        done = true;
    });
    // Each attempt asks whether the engine closes; two mean the start is taken.
    ASSERT_TRUE(WaitFor([&] { return e.closingAsked.load() >= 2; }));
    clock.Advance(59999);
    const int seen = e.closingAsked.load();
    ASSERT_TRUE(WaitFor([&] { return e.closingAsked.load() >= seen + 2; }));
    EXPECT_FALSE(done.load());
    clock.Advance(1);
    th.join();
    EXPECT_EQ(result.load(), 0) << "never queued";
    EXPECT_EQ(Queued(t, 1), 0);
    t->Release();
}

// Runs BlockSendBuff on a thread until its data is queued, then lets the
// test change the link.
long BlockThenChange(CKivTcp* t, int ch, const std::function<void()>& change) {
    const unsigned char d[64] = {};
    std::atomic<long> result{1};
    std::thread th([&] { result = t->BlockSendBuff(ch, d, 64, 0); });
    EXPECT_TRUE(WaitFor([&] { return Queued(t, ch) > 0; }));
    change();
    th.join();
    return result.load();
}

TEST(KivTcpSend, BlockSendBuffReportsALinkThatWentDownBeforeItsDataLeft) {
    TestEngine e;
    CKivTcp* t = Connected(e, 30);
    // The close drops what was queued: empty queues no longer mean "sent".
    EXPECT_EQ(BlockThenChange(t, 1,
                              [&] {
                                  t->Machine().m_nState = kLinkClosed;
                                  t->Machine().ClearNoSendData(1);
                              }),
              -2);
    t->Release();
}

TEST(KivTcpSend, BlockSendBuffGivesTheLengthOnceItsChannelDrained) {
    TestEngine e;
    for (int ch = 0; ch < 2; ++ch) {
        CKivTcp* t = Connected(e, 31);
        EXPECT_EQ(BlockThenChange(t, ch, [&] { t->Machine().ClearNoSendData(ch); }), 64) << ch;
        t->Release();
    }
}

TEST(KivTcpSend, BlockWaitForAllSendDoneEndsWithTheLink) {
    TestEngine e;
    CKivTcp* t = Connected(e, 32);
    EXPECT_EQ(t->BlockWaitForAllSendDone(), 1) << "nothing queued";
    const unsigned char d[4] = {};
    ASSERT_EQ(t->SendMsg(d, 4), 1);
    std::atomic<long> result{0};
    std::thread th([&] { result = t->BlockWaitForAllSendDone(); });
    t->Machine().m_nState = kLinkClosed;
    th.join();
    EXPECT_EQ(result.load(), -1);
    t->Release();
}

// ---- unreliable datagrams and queue clearing ----

TEST(KivTcpSend, AnUnreliableDatagramIsOneType9PacketToThePeer) {
    TestEngine e;
    CKivTcp* down = kivtest::TakeStream(e, 33);
    const unsigned char d[5] = {9, 8, 7, 6, 5};
    EXPECT_EQ(down->__DSendKivBuff2(nullptr, d, 5), 0);
    down->Release();
    CKivTcp* t = Connected(e, 34);
    t->SetDesStreamID(0x1234);
    EXPECT_EQ(t->__DSendKivBuff2(nullptr, d, 0), 0);
    EXPECT_EQ(t->__DSendKivBuff2(nullptr, nullptr, 5), 0);
    EXPECT_EQ(t->__DSendKivBuff2(nullptr, d, 70000), 0) << "more than one datagram";
    EXPECT_TRUE(e.sent.empty());
    EXPECT_EQ(t->__DSendKivBuff2(nullptr, d, 5), 5);
    ASSERT_EQ(e.sent.size(), 1u);
    EXPECT_EQ(e.sendEvents.load(), 1);
    CKivBuff* b = e.sent[0];
    ASSERT_EQ(b->GetLen(), kUdpHeadSize + 5);
    const UdpHead* h = b->PeekSendHead();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nDesStreamID, 0x1234);
    EXPECT_EQ(h->bType, kUdpTypeUnreliable);
    EXPECT_EQ(h->nSeq, 0u);
    EXPECT_EQ(h->nMsgIndex, 0u);
    EXPECT_EQ(memcmp(b->GetBuff() + kUdpHeadSize, d, 5), 0);
    EXPECT_EQ(Queued(t, 0) + Queued(t, 1), 0) << "no FIFO, no resend";
    t->Release();
}

TEST(KivTcpSend, ClearNoSendDataEmptiesTheDataQueueOnTheStreamsShard) {
    TestEngine e;
    CKivTcp* t = Connected(e, 35);
    const unsigned char d[32] = {};
    ASSERT_EQ(t->SendBuff(d, 32), 1);
    ASSERT_EQ(t->SendMsg(d, 32), 1);
    t->ClearNoSendData();
    EXPECT_GT(Queued(t, 1), 0) << "not before the job ran";
    EXPECT_EQ(e.PendingOf(kJobClearNoSendData), 1);
    e.RunJobs();
    EXPECT_EQ(Queued(t, 1), 0);
    EXPECT_GT(Queued(t, 0), 0) << "messages stay";
    t->Release();
}

// ---- windows ----

TEST(KivTcpSend, SetMaxDataWindowSizeResizesOneChannelClass) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 36);
    CKivSocket& m = t->Machine();
    t->SetMaxDataWindowSize(1, 512);
    EXPECT_EQ(t->GetKivCfg()[KivCfg::kByteWindow], 512);
    EXPECT_EQ(m.m_SendChannel[1].SendRing().GetSize(), 512u);
    EXPECT_EQ(m.m_RecvChannel[1].m_RecvRing.GetSize(), 512u);
    EXPECT_EQ(m.m_SendChannel[1].m_nWndEnd - m.m_SendChannel[1].m_nWndBase, 512u);
    const int32_t words[2] = {t->GetKivCfg()[KivCfg::kMsgWindow], t->GetKivCfg()[KivCfg::kByteWindow]};
    LogCapture log;
    for (int ch : {2, 7, -1})
        t->SetMaxDataWindowSize(ch, 64);
    t->SetMaxDataWindowSize(0, 0);
    EXPECT_EQ(log.Count("SetMaxDataWindowSize refused channel -1"), 1);
    EXPECT_EQ(log.Count("SetMaxDataWindowSize refused 0 packets"), 1);
    EXPECT_EQ(t->GetKivCfg()[KivCfg::kMsgWindow], words[0]);
    EXPECT_EQ(t->GetKivCfg()[KivCfg::kByteWindow], words[1]);
    EXPECT_EQ(m.m_SendChannel[1].SendRing().GetSize(), 512u);
    t->Release();
}

TEST(KivTcpSend, TheSuggestedBitrateFollowsTheQueueAndNeverWraps) {
    TestEngine e;
    struct Case {
        int64_t window, speed, queued, want;
    } cases[] = {
        // m = 16 x 65536 = 1048576 while the speed is below it.
        {65536, 0, 10240, 1048576},             // some queue, below two windows
        {65536, 0, 10239, 1101004},             // nearly idle: 105 %
        {65536, 0, 131072, 943718},             // two windows queued: 90 %
        {65536, 3000000, 0, 3150000},           // the measured speed leads
        {65536, 30000000, 0, 31500000},         // 105 x m passes 2^31 on the way
        {65536, 300000000, 200000, 270000000},  // 9 x m passes 2^31
        {int64_t{1} << 28, 0, 0, INT32_MAX},    // beyond 32 bits: clamped
    };
    for (const Case& c : cases) {
        CKivTcp* t = Connected(e, 37);
        t->LinkState().m_nBdpBytes = c.window;
        t->Machine().m_BewCounter.m_nAvgRate = c.speed;
        std::vector<unsigned char> d(static_cast<size_t>(c.queued), 1);
        if (c.queued)
            t->Machine().m_SendFifo[1].AddBuff(d.data(), static_cast<int>(c.queued), 1);
        ASSERT_EQ(t->GetAppBuffAndKivWndBuffSize(), c.queued);
        EXPECT_EQ(t->GetSuggesBitrate(), c.want) << c.window << " " << c.speed << " " << c.queued;
        t->Release();
    }
}

TEST(KivTcpSend, TheFlowControlWindowChangesOnlyForANewPositiveSize) {
    TestEngine e;
    CKivTcp* t = Connected(e, 38);
    t->SetFlowControlWindow(0);
    t->SetFlowControlWindow(-5);
    t->SetFlowControlWindow(t->GetFlowControlWindow());
    EXPECT_EQ(t->GetFlowControlWindow(), CKivTcp::kDefaultWindow);
    EXPECT_EQ(e.Pending(), 0u) << "no update";
    t->SetFlowControlWindow(4096);
    t->SetFlowControlWindow(8192);
    EXPECT_EQ(t->GetFlowControlWindow(), 8192);
    EXPECT_EQ(e.PendingOf(DOWNDUPDATE), 1) << "one update job until it ran";
    EXPECT_EQ(t->GetRecvRemainingWindow(), 8192);
    e.RunJobs();
    EXPECT_FALSE(t->IsRecvWindowClosed());
    t->SetFlowControlWindow(4096);
    EXPECT_EQ(e.PendingOf(DOWNDUPDATE), 1);
    e.RunJobs();
    t->Release();
}

TEST(KivTcpSend, AClosedWindowIsAnnouncedOnceAndReopenedOnce) {
    TestEngine e;
    WindowSink sink;
    e.sink = &sink;
    CKivTcp* t = Connected(e, 39);
    t->SetFlowControlWindow(1000);
    e.RunJobs();
    int updates = 0;
    // The steps of a reader that falls behind and catches up again.
    struct Step {
        int change;
        int posted;  // update jobs this step posts
        bool closedAfter;
    } steps[] = {
        {600, 0, false},    // 400 free
        {600, 1, true},     // full: announce 0
        {100, 0, true},     // still full: no second 0
        {-100, 0, true},    // still no room
        {-1000, 1, false},  // room again: announce it
        {-50, 0, false},    // more room: nothing new to say
    };
    for (const Step& s : steps) {
        t->UpdateRecvPendingSize(s.change, 0);
        const int posted = e.PendingOf(DOWNDUPDATE);
        EXPECT_EQ(posted, s.posted) << s.change;
        updates += posted;
        e.RunJobs();
        EXPECT_EQ(t->IsRecvWindowClosed(), s.closedAfter) << s.change;
    }
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(t->GetRecvPendingSize(), 150);
    EXPECT_EQ(t->GetRecvRemainingWindow(), 850);
    // The application's own window counts like pending bytes.
    sink.appWindow = 5000;
    t->UpdateRecvPendingSize(0, 0);
    EXPECT_EQ(t->GetRecvRemainingWindow(), 0);
    EXPECT_EQ(e.PendingOf(DOWNDUPDATE), 1);
    e.RunJobs();
    EXPECT_TRUE(t->IsRecvWindowClosed());
    t->Release();
}

TEST(KivTcpSend, TheWindowWatchAsksForAnUpdateOnlyWhileClosedWithRoom) {
    TestEngine e;
    WindowSink sink;
    e.sink = &sink;
    CKivTcp* t = Connected(e, 40);
    t->SetFlowControlWindow(1000);
    e.RunJobs();
    CKivSocket& m = t->Machine();
    t->WatchRecvWindow();
    EXPECT_EQ(sink.queries.load(), 0) << "an open window is not watched";
    // The application holds the window; the announcement of 0 goes out.
    sink.appWindow = 2000;
    t->UpdateRecvPendingSize(10, 0);
    e.RunJobs();
    ASSERT_TRUE(t->IsRecvWindowClosed());
    t->WatchRecvWindow();
    EXPECT_EQ(m.m_nTimerWork.load() & CKivSocket::kTimerWorkWindow, 0u) << "no room yet";
    // The application's window shrinks without a read: only the watch sees it.
    sink.appWindow = 0;
    t->WatchRecvWindow();
    const uint32_t bits = m.m_nTimerWork.exchange(0);
    ASSERT_EQ(bits & CKivSocket::kTimerWorkWindow, static_cast<uint32_t>(CKivSocket::kTimerWorkWindow));
    ASSERT_EQ(e.PostRunEvent(t, kJobSendAcks, nullptr, static_cast<int>(bits)), 0);
    e.RunJobs();
    EXPECT_FALSE(t->IsRecvWindowClosed());
    t->Release();
}

TEST(KivTcpSend, WithoutASinkTheWindowIsOnlyCounted) {
    TestEngine e;
    CKivTcp* t = Connected(e, 41);
    t->SetFlowControlWindow(1000);
    e.RunJobs();
    t->UpdateRecvPendingSize(5000, 0);
    EXPECT_EQ(t->GetRecvRemainingWindow(), 0);
    EXPECT_EQ(e.Pending(), 0u);
    t->UpdateRecvPendingSize(-5000, 0);
    EXPECT_EQ(t->GetRecvRemainingWindow(), 1000);
    t->Release();
}

// ---- the peer's window ----

TEST(KivTcpSend, APeerWindowThatReopensRestartsEveryChannelWithData) {
    const unsigned char d[64] = {};
    struct Case {
        const char* name;
        long fromRecvThread;
        bool data, msgs;
        uint64_t bits;
        int sendListAdds;
    } cases[] = {
        {"command 111, both queues", 0, true, true, kFillData | kFillMsg, 1},
        {"command 111, data only", 0, true, false, kFillData, 1},
        {"command 111, messages only", 0, false, true, kFillMsg, 1},
        // On the receiving thread the worker is woken to restart.
        {"acknowledgement, both queues", 1, true, true, kFillData | kFillMsg, 0},
        {"acknowledgement, data only", 1, true, false, kFillData, 0},
        {"nothing queued", 0, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        TestEngine e;
        CKivTcp* t = Connected(e, 42);
        t->SetRemoteRecvWindow(0, 0);
        EXPECT_EQ(t->GetRemoteRecvWindow(), 0);
        EXPECT_EQ(t->IsFullBuffs(1), 1) << c.name;
        if (c.data) {
            ASSERT_EQ(t->SendBuffEx(d, 64), 1);
        }
        if (c.msgs) {
            ASSERT_EQ(t->SendMsg(d, 64), 1);
        }
        e.TakeWorkBits();
        // What the worker leaves behind once it could move nothing.
        t->Machine().m_bIdle = 1;
        t->SetRemoteRecvWindow(-7, c.fromRecvThread);
        EXPECT_EQ(e.TakeWorkBits(), 0u) << c.name << ": still closed";
        t->SetRemoteRecvWindow(5000, c.fromRecvThread);
        EXPECT_EQ(t->GetRemoteRecvWindow(), 5000);
        EXPECT_EQ(e.TakeWorkBits(), c.bits) << c.name;
        EXPECT_EQ(e.sendListAdds.load(), c.sendListAdds) << c.name;
        if (c.sendListAdds) {
            EXPECT_EQ(t->Machine().m_bIdle.Get(), 0u) << c.name;
        }
        if (!c.data && !c.msgs) {
            EXPECT_EQ(t->Wait(0), 1) << "blocked senders woken";
        }
        EXPECT_EQ(t->IsFullBuffs(1), 0) << c.name;
        // A window that only grows restarts nothing.
        t->SetRemoteRecvWindow(9000, c.fromRecvThread);
        EXPECT_EQ(e.TakeWorkBits(), 0u) << c.name;
        t->Release();
    }
}

TEST(KivTcpSend, TheMachineReadsTheFreeWindowNotTheFlowControlWindow) {
    TestEngine e;
    WindowSink sink;
    e.sink = &sink;
    CKivTcp* t = Connected(e, 43);
    t->SetFlowControlWindow(1000);
    e.RunJobs();
    t->UpdateRecvPendingSize(300, 0);
    EXPECT_EQ(t->Machine().ChanRecvRemainingWindow(), 700);
    // A keepalive's window reaches the stream through the machine's seam.
    t->Machine().Stream()->SetRemoteRecvWindow(0, 0);
    EXPECT_EQ(t->GetRemoteRecvWindow(), 0);
    t->Release();
}

// ---- window updates on the wire ----

// The values of the window updates (command 111) waiting in the message
// queue, in order; the queue is emptied.
std::vector<uint32_t> QueuedWindowUpdates(CKivTcp* t) {
    std::vector<unsigned char> bytes;
    CFifoArray& fifo = t->Machine().m_SendFifo[0];
    while (CKivBuff* b = fifo.GetBuff()) {
        if (b->GetLen() > kUdpHeadSize)
            bytes.insert(bytes.end(), b->GetBuff() + kUdpHeadSize, b->GetBuff() + b->GetLen());
        b->Release();
    }
    std::vector<uint32_t> out;
    size_t at = 0;
    while (at + kPackHeadSize <= bytes.size()) {
        const uint8_t flags = bytes[at];
        const uint32_t len = KivLoadBe32(bytes.data() + at + 1);
        at += kPackHeadSize;
        if (at + len > bytes.size())
            break;
        const unsigned char* m = bytes.data() + at;
        if ((flags & kPackFlagInternal) && len == 11 + 4 && m[0] == 2 && m[1] == 111)
            out.push_back(KivLoadBe32(m + 11));
        at += len;
    }
    return out;
}

TEST(KivTcpSendWire, TheFreeWindowTravelsInCommand111) {
    TestEngine e;
    WindowSink sink;
    e.sink = &sink;
    CKivTcp* t = Connected(e, 44);
    t->SetFlowControlWindow(1000);
    e.RunJobs();
    EXPECT_EQ(QueuedWindowUpdates(t), std::vector<uint32_t>{1000}) << "a new window is announced";
    t->UpdateRecvPendingSize(1200, 0);
    e.RunJobs();
    // Room comes back through a read and through the watch at once, in
    // either order: the peer hears of it once.
    t->UpdateRecvPendingSize(-700, 0);
    t->WatchRecvWindow();
    uint32_t bits = t->Machine().m_nTimerWork.exchange(0);
    ASSERT_EQ(e.PostRunEvent(t, kJobSendAcks, nullptr, static_cast<int>(bits)), 0);
    e.RunJobs();
    // The application's own window holds it next, and lets go just before a
    // read comes in: the watch's job runs first this time.
    sink.appWindow = 5000;
    t->UpdateRecvPendingSize(0, 0);
    e.RunJobs();
    sink.appWindow = 0;
    t->WatchRecvWindow();
    bits = t->Machine().m_nTimerWork.exchange(0);
    ASSERT_EQ(e.PostRunEvent(t, kJobSendAcks, nullptr, static_cast<int>(bits)), 0);
    t->UpdateRecvPendingSize(-100, 0);
    EXPECT_EQ(e.PendingOf(DOWNDUPDATE), 1);
    e.RunJobs();
    EXPECT_EQ(QueuedWindowUpdates(t), (std::vector<uint32_t>{0, 500, 0, 600}));
    t->Release();
}

}  // namespace

// ---- with a peer, in virtual time ----

namespace {

// Connected pair; end 0 sends, end 1 receives.
bool ConnectPair(kivtest::StreamPair& p) {
    p.Connect();
    return p.RunUntil([&] { return p.Connected(); });
}

uint64_t ReceivedBytes(CKivTcp* t) { return t->Machine().m_Info.m_nRecvBytes.Get(); }

// The bytes of every data event an end reported, in order.
std::vector<unsigned char> DataReceived(kivtest::StreamPair& p, int i) {
    std::vector<unsigned char> out;
    for (const kivtest::TestEngine::Event& e : p.Engine(i).Events())
        if (e.event == 102)
            out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return d;
}

TEST(KivTcpSendPair, CloseAfterSendingDeliversEverythingFirst) {
    struct Case {
        const char* name;
        bool allDone;  // SendAllDoneAndClose, else SendAndClose with the last piece
    } cases[] = {{"SendAllDoneAndClose", true}, {"SendAndClose", false}};
    for (const Case& c : cases) {
        kivtest::StreamPair p;
        ASSERT_TRUE(ConnectPair(p)) << c.name;
        CKivTcp* a = p.Tcp(0);
        const std::vector<unsigned char> d = Pattern(64 * 1000, c.allDone ? 1 : 2);
        const int last = c.allDone ? 0 : 1000;
        for (size_t at = 0; at + last < d.size(); at += 1000)
            ASSERT_EQ(a->SendBuffEx(d.data() + at, 1000), 1) << c.name;
        if (c.allDone)
            ASSERT_EQ(a->SendAllDoneAndClose(), 1);
        else
            ASSERT_EQ(a->SendAndClose(d.data() + d.size() - last, last, 5000), 1);
        EXPECT_EQ(a->SendBuff(d.data(), 10), 0) << c.name << ": closing";
        ASSERT_TRUE(p.RunUntil([&] { return a->Machine().GetState() == kLinkClosed; }, 20000)) << c.name;
        EXPECT_TRUE(DataReceived(p, 1) == d) << c.name;
    }
}

TEST(KivTcpSendPair, SendAndCloseWithoutDataClosesOnlyALiveLink) {
    TestEngine e;
    CKivTcp* down = kivtest::TakeStream(e, 45);
    EXPECT_EQ(down->SendAndClose(nullptr, 0, 100), 0);
    down->Release();
    kivtest::StreamPair p;
    ASSERT_TRUE(ConnectPair(p));
    EXPECT_EQ(p.Tcp(0)->SendAndClose(nullptr, 0, 100), 1);
    EXPECT_TRUE(p.RunUntil([&] { return p.Tcp(0)->Machine().GetState() == kLinkClosed; }, 20000));
}

TEST(KivTcpSendPair, AWindowReopenedByAnAcknowledgementRestartsTheSenderAtOnce) {
    kivtest::StreamPair p;
    ASSERT_TRUE(ConnectPair(p));
    CKivTcp* a = p.Tcp(0);
    CKivTcp* b = p.Tcp(1);
    // The receiver holds everything it may take; without a sink it sends no
    // window command: only its acknowledgements and keepalives tell.
    const int32_t flow = b->GetFlowControlWindow();
    b->UpdateRecvPendingSize(flow, 0);
    ASSERT_EQ(b->GetRecvRemainingWindow(), 0);
    std::vector<unsigned char> d(1000, 0x33);
    ASSERT_EQ(a->SendBuff(d.data(), 1000), 1);
    ASSERT_TRUE(p.RunUntil([&] { return a->GetRemoteRecvWindow() == 0; }, 2000));
    ASSERT_TRUE(p.RunUntil([&] { return a->IsAllSendDone(1) != 0; }, 2000));
    // What is queued now waits.
    constexpr int kWaiting = 20;
    for (int i = 0; i < kWaiting; ++i)
        ASSERT_EQ(a->SendBuffEx(d.data(), 1000), 1);
    const uint64_t got = ReceivedBytes(b);
    p.Run(200);
    EXPECT_EQ(ReceivedBytes(b), got) << "sent into a closed window";
    // Room comes back, and an acknowledgement is the first to say so (past
    // the gap the receive channel keeps between its acknowledgements).
    b->UpdateRecvPendingSize(-flow, 0);
    p.Run(15);
    EXPECT_EQ(a->GetRemoteRecvWindow(), 0);
    ASSERT_EQ(p.Engine(1).PostRunEvent(b, DOSENDACKS, nullptr, CKivSocket::kTimerWorkAck1), 0);
    p.Settle();
    EXPECT_GT(a->GetRemoteRecvWindow(), 0);
    // Well before the next keepalive could reopen it.
    p.Run(10);
    EXPECT_GE(ReceivedBytes(b), got + kWaiting * 1000u) << "the sender stayed stalled";
}

// "[R-INT] cmd=2 subcmd=111 sid=<id>-<peer id>": a window update the stream took in.
int WindowUpdatesTakenIn(LogCapture& log, CKivTcp* t) {
    const std::string line = "[R-INT] cmd=2 subcmd=111 sid=" + std::to_string(t->GetStreamID()) + "-" +
                             std::to_string(t->GetDesStreamID()) + "\n";
    return log.Count(line.c_str());
}

TEST(KivTcpSendPair, AWindowClosedByTheReaderStopsTheSenderUntilCommand111ReopensIt) {
    WindowSink sink;
    kivtest::StreamPair p;
    p.Engine(1).sink = &sink;
    ASSERT_TRUE(ConnectPair(p));
    CKivTcp* a = p.Tcp(0);
    CKivTcp* b = p.Tcp(1);
    LogCapture log;
    // The receiver's application holds all it may take: one update of 0.
    const int32_t flow = b->GetFlowControlWindow();
    b->UpdateRecvPendingSize(flow, 0);
    ASSERT_TRUE(p.RunUntil([&] { return a->GetRemoteRecvWindow() == 0; }, 100));
    b->UpdateRecvPendingSize(1000, 0);
    p.Run(500);
    EXPECT_EQ(WindowUpdatesTakenIn(log, a), 1) << "no repeated zeros";
    // Data waits; messages are not held by the byte window.
    const std::vector<unsigned char> d = Pattern(20 * 1000, 3);
    for (size_t at = 0; at < d.size(); at += 1000)
        ASSERT_EQ(a->SendBuffEx(d.data() + at, 1000), 1);
    ASSERT_EQ(a->SendMsg(d.data(), 100), 1);
    p.Run(200);
    EXPECT_TRUE(DataReceived(p, 1).empty()) << "sent into a closed window";
    int msgs = 0;
    for (const kivtest::TestEngine::Event& e : p.Engine(1).Events())
        msgs += e.event == 104 ? 1 : 0;
    EXPECT_EQ(msgs, 1);
    // The application reads again: one update with room restarts the
    // sender at once, well before a keepalive would tell it.
    b->UpdateRecvPendingSize(-(flow + 1000), 0);
    ASSERT_TRUE(p.RunUntil([&] { return a->GetRemoteRecvWindow() > 0; }, 10));
    EXPECT_EQ(a->GetRemoteRecvWindow(), flow);
    p.Run(20);
    EXPECT_TRUE(DataReceived(p, 1) == d);
    EXPECT_EQ(WindowUpdatesTakenIn(log, a), 2) << "one update of 0, one with room";
}

}  // namespace
