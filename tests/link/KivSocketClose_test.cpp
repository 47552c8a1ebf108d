// Keepalive, time-outs, check-alive and close of two protocol machines over
// the simulated link, in virtual time.

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/MachinePair.h"

namespace {

using sim::MachinePair;
using sim::Select;
using sim::WirePacket;

uint8_t TypeOf(const uint8_t* d, size_t n) { return n >= 24 ? (d[20] & kUdpTypeMask) : 0; }

// A keepalive (type 1) or reply (type 2) with a window, as wire bytes.
std::vector<uint8_t> KeepaliveWire(uint8_t type, uint16_t des, uint32_t window) {
    std::vector<uint8_t> w(28, 0);
    sim::WriteWireHead(w.data(), 0, 1, 0, 0, des, type, 0);
    KivStoreBe32(w.data() + 24, window);
    return w;
}

TEST(KivSocketKeepalive, IntervalFromTimeOutsRttAndUnanswered) {
    struct Case {
        int link, tick, srtt, unanswered, expect;
    };
    const Case cases[] = {
        {10000, 3200, 20, 0, 3200},  {10000, 3200, 20, 1, 2200},   {10000, 3200, 20, 2, 1500},
        {60000, 3200, 20, 0, 14000}, {54003, 3200, 20, 0, 14000},  {20000, 3000, 20, 0, 5500},
        {5999, 1000, 20, 0, 2000},   {10000, 3200, 3000, 1, 1700}, {10000, 3200, 1999, 1, 2200},
    };
    for (const Case& c : cases) {
        CKivSocket s;
        s.m_nLinkTimeOut = c.link;
        s.m_nTickTimeOut = c.tick;
        s.m_Rtt.m_nSRtt = c.srtt;
        s.m_nTickUnanswered = c.unanswered;
        EXPECT_EQ(s.KeepaliveIntervalMs(), c.expect) << c.link << "/" << c.tick << "/" << c.srtt << "/" << c.unanswered;
    }
}

TEST(KivSocketKeepalive, SetTimerTimeoutTakesSecondsAndKeepsNonPositive) {
    CKivSocket s;
    s.SetTimerTimeout(0, 20, 3);
    EXPECT_EQ(s.m_nConnectTimeOut, 10000);
    EXPECT_EQ(s.m_nLinkTimeOut, 20000);
    EXPECT_EQ(s.m_nTickTimeOut, 3000);
    s.SetTimerTimeout(5, -1, 0);
    EXPECT_EQ(s.m_nConnectTimeOut, 5000);
    EXPECT_EQ(s.m_nLinkTimeOut, 20000);
    EXPECT_EQ(s.m_nTickTimeOut, 3000);
}

// On the 1 s timer an interval of 3200 ms gives a keepalive every 4 s; only
// the client sends them, the server answers each.
TEST(KivSocketKeepalive, IdleLinkCadenceAndReplies) {
    MachinePair s(sim::MachinePath(100, 20));
    s.cb.recvWindow = 0x123456;
    s.Make();
    std::vector<WirePacket> aw, bw;
    sim::RecordWire(s.sched, *s.a, &aw);
    sim::RecordWire(s.sched, *s.b, &bw);
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Sec(30));
    auto ka = Select(aw, kUdpTypeKeepalive);
    auto rep = Select(bw, kUdpTypeKeepaliveReply);
    ASSERT_GE(ka.size(), 6u);
    for (size_t i = 1; i < ka.size(); ++i)
        EXPECT_EQ(ka[i]->at - ka[i - 1]->at, sim::Sec(4)) << i;
    EXPECT_EQ(ka[0]->bytes.size(), 28u);
    EXPECT_EQ(ka[0]->DesStreamID(), 0x0304);
    EXPECT_EQ(ka[1]->Word(1), ka[0]->Word(1) + 1);  // the sequence advances per reply
    EXPECT_TRUE(Select(bw, kUdpTypeKeepalive).empty());
    ASSERT_EQ(rep.size(), ka.size());
    EXPECT_EQ(rep[0]->bytes.size(), 28u);
    EXPECT_EQ(KivLoadBe32(rep[0]->bytes.data() + 24), 0x123456u);
    EXPECT_EQ(s.a->State().GetRemoteRecvWindow(), 0x123456);
    EXPECT_EQ(s.a->Sock().m_nTickUnanswered, 0);
    EXPECT_TRUE(s.a->BrokenReasons().empty());
    EXPECT_TRUE(s.b->BrokenReasons().empty());
}

TEST(KivSocketKeepalive, UnansweredKeepalivesShortenTheInterval) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        return from == sim::SimSide::kB && TypeOf(d, n) == kUdpTypeKeepaliveReply;
    });
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    s.sched.RunFor(sim::Sec(9));
    auto ka = Select(aw, kUdpTypeKeepalive);
    ASSERT_GE(ka.size(), 3u);
    // 3200 (rounded up to the 1 s timer), then 2200 -> 3 s, then the 1500 floor -> 2 s.
    EXPECT_EQ(ka[1]->at - ka[0]->at, sim::Sec(3));
    EXPECT_EQ(ka[2]->at - ka[1]->at, sim::Sec(2));
    EXPECT_GE(s.a->Sock().m_nTickUnanswered, 3);
}

// Anyone can send a keepalive naming a stream's id. From a third address it
// is answered where it came from but moves neither the window nor the
// liveness of either end; an idle client whose NAT mapping moves is still
// answered, and followed once its data arrives.
TEST(KivSocketKeepalive, ForgedKeepalivesChangeNeitherWindowNorLiveness) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 256 * 1024, 0, 0);
    s.ca.recvWindow = 0x222222;
    s.cb.recvWindow = 0x123456;
    s.ca.autoData = false;
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.a->m_dropMisrouted = s.b->m_dropMisrouted = true;
    // One keepalive exchange: each end holds the other's window.
    ASSERT_TRUE(s.RunUntil([&] { return s.b->State().GetRemoteRecvWindow() == 0x222222; }, sim::Sec(6)));
    s.sched.RunFor(sim::Ms(100));
    ASSERT_EQ(s.a->State().GetRemoteRecvWindow(), 0x123456);
    ASSERT_EQ(s.a->Sock().m_nTickUnanswered, 0);
    const sockaddr_in6 evil = sim::AddrV4(0x0a0000ee, 6666);
    for (sim::MachineEndpoint* e : {s.a.get(), s.b.get()}) {
        CKivSocket& m = e->Sock();
        const int32_t window = e->State().GetRemoteRecvWindow();
        const uint64_t alive = m.m_tLastAlive.Get(), p0 = m.m_tProgress[0], p1 = m.m_tProgress[1];
        const uint16_t me = e == s.a.get() ? 0x0102 : 0x0304;
        const size_t misrouted = e->m_misrouted.size();
        s.sched.RunFor(sim::Ms(500));
        for (uint8_t type : {kUdpTypeKeepalive, kUdpTypeKeepaliveReply}) {
            std::vector<uint8_t> w = KeepaliveWire(type, me, 0);
            e->Inject(w.data(), w.size(), evil);
            s.sched.RunFor(sim::Ms(1));
        }
        EXPECT_EQ(e->State().GetRemoteRecvWindow(), window);
        EXPECT_EQ(m.m_tLastAlive.Get(), alive);
        EXPECT_EQ(m.m_tProgress[0], p0);
        EXPECT_EQ(m.m_tProgress[1], p1);
        EXPECT_EQ(m.m_nAddrFollowed, 0u);
        // The request alone is answered, at its source.
        ASSERT_EQ(e->m_misrouted.size(), misrouted + 1);
        EXPECT_EQ(0, memcmp(&e->m_misrouted.back().first, &evil, sizeof(sockaddr_in)));
        EXPECT_EQ(TypeOf(e->m_misrouted.back().second.data(), e->m_misrouted.back().second.size()),
                  kUdpTypeKeepaliveReply);
    }

    // The client's NAT mapping moves while the link is idle: its keepalives
    // come from the new address and are answered there.
    s.a->SetSelfAddr(sim::AddrV4(0x0a000001, 4999));
    s.sched.RunFor(sim::Sec(20));
    EXPECT_TRUE(s.a->BrokenReasons().empty());
    EXPECT_TRUE(s.b->BrokenReasons().empty());
    EXPECT_LE(s.a->Sock().m_nTickUnanswered, 1);
    // Its data then moves the server's peer address.
    s.a->StartData();
    ASSERT_TRUE(s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(10)));
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    EXPECT_EQ(s.b->Sock().m_nAddrFollowed, 1u);
}

// A receiver that stops reading closes its window: the sender holds its
// data, nothing is in flight, and the link must not look dead. Keepalives
// flow both ways meanwhile, and once the receiver reads again everything
// arrives. The sender is either end: the passive one asks too.
TEST(KivSocketTimeOut, ClosedPeerWindowKeepsTheLinkForAMinute) {
    for (bool clientSends : {true, false}) {
        MachinePair s(sim::MachinePath(100, 20));
        if (clientSends)
            s.Bulk(0, 4 << 20, 0, 0);
        else
            s.Bulk(0, 0, 0, 4 << 20);
        s.ca.recvWindow = s.cb.recvWindow = 256 * 1024;
        s.Make();
        sim::MachineEndpoint& tx = clientSends ? *s.a : *s.b;
        sim::MachineEndpoint& rx = clientSends ? *s.b : *s.a;
        rx.PauseReading(true);
        ASSERT_TRUE(s.Connect());
        ASSERT_TRUE(
            s.RunUntil([&] { return tx.State().IsRemoteWindowClosed() && tx.Sock().m_SendChannel[1].m_nInFlight == 0; },
                       sim::Sec(5)))
            << clientSends;
        std::vector<WirePacket> txw, rxw;
        sim::RecordWire(s.sched, tx, &txw);
        sim::RecordWire(s.sched, rx, &rxw);
        LogCapture log;
        s.sched.RunFor(sim::Sec(60));
        EXPECT_TRUE(s.a->BrokenReasons().empty()) << clientSends;
        EXPECT_TRUE(s.b->BrokenReasons().empty()) << clientSends;
        EXPECT_EQ(log.Count("LINK TIME OUT"), 0) << clientSends;
        EXPECT_TRUE(tx.State().IsRemoteWindowClosed()) << clientSends;
        EXPECT_EQ(Select(txw, kUdpTypeData).size(), 0u) << clientSends;
        // At the usual cadence, and every request answered.
        EXPECT_GE(Select(txw, kUdpTypeKeepalive).size(), 14u) << clientSends;
        EXPECT_GE(Select(rxw, kUdpTypeKeepaliveReply).size(), 14u) << clientSends;
        const uint64_t before = rx.Received(1).sink.Received();
        rx.PauseReading(false);
        EXPECT_GT(rx.Received(1).sink.Received(), before);
        ASSERT_TRUE(s.RunUntil([&] { return rx.ReceivedAll(); }, sim::Sec(20))) << clientSends;
        EXPECT_TRUE(rx.ReceivedIntact(1)) << clientSends;
        EXPECT_TRUE(s.a->BrokenReasons().empty()) << clientSends;
        EXPECT_TRUE(s.b->BrokenReasons().empty()) << clientSends;
    }
}

TEST(KivSocketTimeOut, SilentLinkBreaksAfter10sWithReason1) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    // Cut the link right after the first keepalive exchange: the time-out
    // counts from the last packet received.
    const uint64_t connected = s.a->Sock().m_tLastRecv;
    ASSERT_TRUE(s.RunUntil([&] { return s.a->Sock().m_tLastRecv > connected + 3000; }, sim::Sec(6)));
    s.link->SetDropHook([](sim::SimSide, uint64_t, const uint8_t*, size_t) { return true; });
    LogCapture log;
    s.sched.RunFor(sim::Ms(9900));
    EXPECT_TRUE(s.a->BrokenReasons().empty());
    EXPECT_TRUE(s.b->BrokenReasons().empty());
    s.sched.RunFor(sim::Ms(2200));
    EXPECT_EQ(s.a->BrokenReasons(), std::vector<int>{1});
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{1});
    EXPECT_EQ(log.Count("LINK TIME OUT"), 2);
    EXPECT_TRUE(s.a->LocalClosed());
    EXPECT_EQ(s.a->Sock().GetState(), kLinkClosed);
}

// Acknowledgements keep arriving but nothing the client sends gets through:
// the no-progress check breaks the link while data waits.
TEST(KivSocketTimeOut, NoProgressBreaksWhileDataWaits) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 8 << 20, 0, 0);
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(300));
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        const uint8_t t = TypeOf(d, n);
        return from == sim::SimSide::kA && (t == kUdpTypeData || t == kUdpTypeFecRepair);
    });
    LogCapture log;
    ASSERT_TRUE(s.RunUntil([&] { return !s.a->BrokenReasons().empty(); }, sim::Sec(13)));
    EXPECT_EQ(s.a->BrokenReasons(), std::vector<int>{1});
    EXPECT_EQ(log.Count("NODATA IDLE"), 1);
    EXPECT_EQ(log.Count("Direct:1 LINK TIME OUT"), 0);
}

TEST(KivSocketCheckAlive, FreshLinkAnswersAtOnce) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    EXPECT_EQ(s.a->Sock().CheckAlive(7), 1);
    s.sched.RunFor(sim::Ms(100));
    EXPECT_TRUE(aw.empty());
    EXPECT_TRUE(s.a->AliveAnswers().empty());
}

struct AliveCase {
    const char* name;
    // Test output shows the case by its name, not its bytes.
    friend void PrintTo(const AliveCase& c, std::ostream* os) { *os << c.name; }
    bool restore;      // the link comes back while probing
    bool closeMidway;  // the stream closes while probing
    int expect;
};

class KivSocketCheckAliveP : public ::testing::TestWithParam<AliveCase> {};

TEST_P(KivSocketCheckAliveP, ProbesUntilAnsweredGivenUpOrClosed) {
    const AliveCase& c = GetParam();
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    // A link time-out beyond the 8 s of silence plus the 3.5 s of probing.
    s.a->Sock().SetTimerTimeout(0, 20, 0);
    s.b->Sock().SetTimerTimeout(0, 20, 0);
    ASSERT_TRUE(s.Connect());
    bool cut = true;
    s.link->SetDropHook([&](sim::SimSide, uint64_t, const uint8_t*, size_t) { return cut; });
    s.sched.RunFor(sim::Ms(8500));
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    LogCapture log;
    s.a->m_holdJobs = true;
    EXPECT_EQ(s.a->Sock().CheckAlive(0xC00C1E), 0);
    // The probe leaves from the algorithm thread's job, not from the caller.
    EXPECT_TRUE(aw.empty());
    s.a->m_holdJobs = false;
    s.a->RunPendingJobs();
    ASSERT_EQ(aw.size(), 1u);
    EXPECT_EQ(aw[0].bytes.size(), 24u);
    EXPECT_EQ(aw[0].Type(), kUdpTypeKeepalive);
    EXPECT_EQ(s.a->Sock().m_nAliveState, 1);
    if (c.restore) {
        s.sched.RunFor(sim::Ms(120));
        cut = false;
    }
    if (c.closeMidway) {
        s.sched.RunFor(sim::Ms(500));
        s.a->Sock().Close();
    }
    s.sched.RunFor(sim::Ms(3800));
    ASSERT_EQ(s.a->AliveAnswers().size(), 1u) << c.name;
    EXPECT_EQ(s.a->AliveAnswers()[0].first, c.expect) << c.name;
    EXPECT_EQ(s.a->AliveAnswers()[0].second, 0xC00C1Eu) << c.name;
    if (!c.restore && !c.closeMidway) {
        // Probes every 50 ms for 3.5 s, then the give-up answer.
        EXPECT_GE(Select(aw, kUdpTypeKeepalive).size(), 69u);
        EXPECT_LE(Select(aw, kUdpTypeKeepalive).size(), 72u);
        EXPECT_EQ(log.Count("tcp not alive at ontimer"), 1);
    }
    if (c.closeMidway) {
        EXPECT_EQ(log.Count("tcp not alive on close"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KivSocketCheckAliveP,
                         ::testing::Values(AliveCase{"answered", true, false, 1},
                                           AliveCase{"given_up", false, false, 0}, AliveCase{"closed", false, true, 0}),
                         [](const ::testing::TestParamInfo<AliveCase>& i) { return std::string(i.param.name); });

TEST(KivSocketClose, FinPacketAndOrderlyCloseOfAnIdleLink) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 100000, 0, 0);
    s.Make();
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.RunUntil([&] { return s.b->ReceivedAll() && s.a->SentAll(); }, sim::Sec(5)));
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    LogCapture log;
    const uint32_t nextSeq = s.a->Sock().m_SendChannel[1].m_nNextSeq;
    s.a->CloseStream(0);
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(3)));
    auto data = Select(aw, kUdpTypeData);
    ASSERT_GE(data.size(), 1u);
    const std::vector<uint8_t>& fin = data[0]->bytes;
    ASSERT_EQ(fin.size(), 25u);
    EXPECT_EQ(fin[21] & kUdpFlagFin, kUdpFlagFin);
    EXPECT_EQ(fin[24], 0x11);
    EXPECT_TRUE(fin[20] & kUdpTypeChannel);
    EXPECT_EQ(data[0]->Word(1), nextSeq);
    EXPECT_EQ(data[0]->DesStreamID(), 0x0304);
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{0});
    EXPECT_TRUE(s.a->BrokenReasons().empty());
    EXPECT_EQ(log.Count("perfect closed"), 1);
    EXPECT_EQ(log.Count("==> Recver"), 1);
    EXPECT_EQ(s.a->Sock().GetState(), kLinkClosed);
    EXPECT_EQ(s.b->Sock().GetState(), kLinkClosed);
    EXPECT_TRUE(s.b->ReceivedIntact(1));
}

struct CloseCase {
    const char* name;
    // Test output shows the case by its name, not its bytes.
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
    int delayMs;
    bool sendAll;
    bool expectAll;  // everything queued before the close arrives
};

class KivSocketCloseP : public ::testing::TestWithParam<CloseCase> {};

TEST_P(KivSocketCloseP, QueuedDataAtClose) {
    const CloseCase& c = GetParam();
    MachinePair s(sim::MachinePath(20, 20));
    s.Bulk(1 << 20, 6 << 20, 0, 0);
    s.ca.fifoHigh = 8 << 20;  // queue everything at once
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(20));
    ASSERT_EQ(s.a->Queued(1), 6u << 20);
    s.a->CloseStream(c.delayMs, c.sendAll);
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(30))) << c.name;
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{0}) << c.name;
    if (c.expectAll) {
        EXPECT_TRUE(s.b->ReceivedIntact(0)) << c.name;
        EXPECT_TRUE(s.b->ReceivedIntact(1)) << c.name;
    } else {
        // Unsent byte-stream data is dropped; what arrived is an intact prefix.
        EXPECT_LT(s.b->Received(1).sink.Received(), 6u << 20) << c.name;
        EXPECT_TRUE(s.b->Received(1).sink.Intact()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KivSocketCloseP,
                         ::testing::Values(CloseCase{"now_drops_unsent", 0, false, false},
                                           CloseCase{"delayed_delivers", 20000, false, true},
                                           CloseCase{"send_all_then_close", 0, true, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

// Data that cannot drain (the peer's window is shut) is dropped when the
// delayed-close limit passes, and the FIN still closes both ends.
TEST(KivSocketClose, DelayedCloseLimitForcesTheFin) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 1 << 20, 0, 0);
    s.cb.recvWindow = 0;
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(100));
    LogCapture log;
    const sim::SimTime at = s.sched.Now();
    s.a->CloseStream(3000);
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(10)));
    EXPECT_EQ(log.Count("TcpDelayClose 1 delay time out"), 1);
    EXPECT_GE(s.sched.Now() - at, sim::Ms(3000));
    EXPECT_LT(s.sched.Now() - at, sim::Ms(5000));
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{0});
}

// An immediate close marks every unacknowledged packet with the FIN flag.
// Messages whose last packet holds one byte, of every value, are in flight
// (lost) when the stream closes at once: each still arrives as data, and only
// the real FIN closes both ends.
TEST(KivSocketClose, OneByteTailsMarkedAtCloseAreData) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(100));
    // Small packets keep all 256 messages inside the send window at once:
    // a 12-byte payload behind its 5-byte head fills 16 + 1 bytes.
    constexpr int kPacket = 16;
    constexpr int kPayload = kPacket - kPackHeadSize + 1;
    s.a->Sock().m_SendFifo[1].SetMaxBuffSize(kPacket);
    std::vector<std::vector<uint8_t>> got;
    s.b->m_onMessage = [&](int ch, CPacketRef* m) {
        if (ch != 1)
            return;
        CKivBuff* c = kiv_packetref_trygetcontiguousbuff(m);
        ASSERT_NE(c, nullptr);
        got.emplace_back(c->GetBuff(), c->GetBuff() + c->GetLen());
        c->Release();
    };
    bool cut = true;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        return cut && from == sim::SimSide::kA && TypeOf(d, n) == kUdpTypeData;
    });
    std::vector<std::vector<uint8_t>> sent;
    for (int v = 0; v < 256; ++v) {
        std::vector<uint8_t> m(kPayload, static_cast<uint8_t>(0x80 ^ v));
        m.back() = static_cast<uint8_t>(v);
        ASSERT_TRUE(s.a->AppSend(1, m.data(), kPayload));
        // Into the send ring before the next message could share its packet.
        s.sched.RunFor(0);
        ASSERT_EQ(s.a->Sock().m_SendFifo[1].GetTotalBuffLength(), 0) << v;
        sent.push_back(std::move(m));
    }
    LogCapture log;
    s.a->CloseStream(0);
    s.sched.RunFor(0);
    ASSERT_TRUE(s.a->Sock().m_bPostFin.Get());
    cut = false;
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(10)));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i], sent[i]) << i;
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{0});
    EXPECT_EQ(log.Count("perfect closed"), 1);
    EXPECT_EQ(log.Count("==> Recver"), 1);
}

// No acknowledgement of the FIN: the FIN-wait limit closes the closing side.
TEST(KivSocketClose, FinWaitLimitClosesLocally) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(500));
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t*, size_t) { return from == sim::SimSide::kB; });
    LogCapture log;
    const sim::SimTime at = s.sched.Now();
    s.a->CloseStream(0);
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed(); }, sim::Sec(5)));
    EXPECT_EQ(log.Count("Fin-Wait delay time out"), 1);
    // max(4 x max(rtt + 100, T2), 2000) ms, checked once a second.
    EXPECT_GT(s.sched.Now() - at, sim::Ms(2000));
    EXPECT_LE(s.sched.Now() - at, sim::Ms(3100));
    EXPECT_TRUE(s.a->BrokenReasons().empty());
}

}  // namespace
