// Receive dispatch, message delivery, the pacer, address following, the FEC
// choice's inputs and the statistics of the protocol machine.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "base/PackHead.h"
#include "base/PacketRef.h"
#include "support/LogCapture.h"
#include "support/MachinePair.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using sim::MachinePair;
using sim::Select;
using sim::WirePacket;

// A received packet as the engine hands it over: header checked and in host
// order, source address set. The caller releases it.
CKivBuff* Received(const std::vector<uint8_t>& wire, const sockaddr_in6& from) {
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(wire.size()));
    b->Bind(wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(b->Attatch(0), 1);
    b->SetFromAddr(reinterpret_cast<const sockaddr*>(&from));
    return b;
}

std::vector<uint8_t> DataWire(uint16_t des, uint32_t seq, int ch, int payload) {
    std::vector<uint8_t> v(static_cast<size_t>(kUdpHeadSize + payload), 0x5a);
    sim::WriteWireHead(v.data(), 1, seq, 0, 0, des, static_cast<uint8_t>(kUdpTypeData | (ch ? kUdpTypeChannel : 0)), 0);
    return v;
}

// ---------------------------------------------------------------- pacer

struct PaceCase {
    const char* name;
    int64_t rate;     // the controller's rate W
    int32_t fixed;    // KivCfg::kFixedRate
    int32_t peerMin;  // m_nPeerMinLoss
    int64_t bucket;   // before the turn
    int gapMs;        // since the last turn
    int64_t expect;   // bucket after the turn (nothing to send)
};

TEST(KivSocketPacer, CreditCapAndLossBoost) {
    const PaceCase cases[] = {
        {"credit_1ms", 10240, 1000000, 0, 0, 1, 1000000},
        {"cap_small_rate", 10240, 0, 0, 65536000 - 1, 1000, 65536000},
        {"cap_1MBps", 1000000, 0, 0, 0, 1000, 1000000000},
        {"cap_reached", 1000000, 0, 0, 1400000000, 1000, 1500000000},
        {"over_cap_is_cut", 1000000, 0, 0, 1600000000, 1, 1500000000},
        {"same_ms_keeps", 1000000, 0, 0, 999, 0, 999},
        {"boost_18pct", 1000000, 0, 20, 0, 1, 1180000},
        {"boost_capped_2x", 1000000, 0, 200, 0, 1, 2000000},
        {"no_boost_fixed_rate", 10240, 1000000, 20, 0, 1, 1000000},
        {"no_boost_low_loss", 1000000, 0, 5, 0, 1, 1000000},
    };
    for (const PaceCase& c : cases) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Make();
        CKivSocket& m = s.a->Sock();
        m.m_WindowControl.m_nRate = c.rate;
        m.m_Cfg.w[KivCfg::kFixedRate] = c.fixed;
        m.m_nPeerMinLoss = c.peerMin;
        m.m_nBucket = c.bucket;
        s.sched.RunFor(sim::Sec(2));
        m.m_tLastPace = GetTimer()->GetTickCount() - static_cast<uint64_t>(c.gapMs);
        m.SendBuffs();
        EXPECT_EQ(m.m_nBucket, c.expect) << c.name;
    }
}

TEST(KivSocketPacer, TurnDueByRateAndMode) {
    struct Case {
        int32_t mode;
        int64_t rate;
        int gapMs;
        int due;
    };
    const Case cases[] = {
        {CWindowControl::kModeQuick, 10240, 0, 1}, {CWindowControl::kModeS, 102400, 4, 0},
        {CWindowControl::kModeS, 102400, 5, 1},    {CWindowControl::kModeS, 10240, 5, 1},
        {CWindowControl::kModeS, 256000, 1, 0},    {CWindowControl::kModeS, 256000, 2, 1},
        {CWindowControl::kModeS, 600000, 0, 1},
    };
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    CKivSocket& m = s.a->Sock();
    s.sched.RunFor(sim::Sec(1));
    for (const Case& c : cases) {
        m.m_WindowControl.m_nMode = c.mode;
        m.m_WindowControl.m_nRate = c.rate;
        m.m_tLastPace = GetTimer()->GetTickCount() - static_cast<uint64_t>(c.gapMs);
        EXPECT_EQ(m.IsSendTickDue(), c.due) << c.mode << "/" << c.rate << "/" << c.gapMs;
    }
}

// A fixed rate (KivCfg::kFixedRate) meters the byte channel within 10 %.
// The last packets of a burst are lost and then the sender hears nothing
// for a second (every acknowledgement lost too). No datagram refreshes the
// cached tick meanwhile; the send pass and the timer steps do, so the tail
// probes go out and the burst completes once acknowledgements pass again.
TEST(KivSocketPacer, TailLossThenSilenceRecovers) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 65536, 0, 0);
    s.ca.autoData = false;
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(100));
    const uint32_t packets = (65536 + kPackHeadSize + 1275) / 1276;
    std::set<uint32_t> seen;
    sim::SimTime silentUntil = -1;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        if (from == sim::SimSide::kB)
            return silentUntil >= 0 && s.sched.Now() < silentUntil;
        if (n < 24 || (d[20] & kUdpTypeMask) != kUdpTypeData)
            return false;
        const uint32_t seq = KivLoadBe32(d + 4);
        if (seq + 3 < packets || !seen.insert(seq).second)
            return false;
        if (silentUntil < 0)
            silentUntil = s.sched.Now() + sim::Sec(1);
        return true;
    });
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    s.a->StartData();
    ASSERT_TRUE(s.RunUntil([&] { return s.b->ReceivedAll() && s.a->SentAll(); }, sim::Sec(5)));
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(s.a->BrokenReasons().empty());
    // Probes went out during the silence.
    size_t probes = 0;
    for (const WirePacket& p : aw)
        if (p.at > silentUntil - sim::Sec(1) && p.at < silentUntil &&
            (p.Type() == kUdpTypeNotify || (p.Type() == kUdpTypeData && p.Word(1) + 3 < packets)))
            ++probes;
    EXPECT_GE(probes, 3u);
}

TEST(KivSocketPacer, FixedRateHoldsGoodput) {
    for (int32_t rate : {200000, 1000000, 4000000}) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Bulk(0, 64ull << 20, 0, 0);
        s.ca.fixedRate = rate;
        s.Make();
        ASSERT_TRUE(s.Connect());
        s.sched.RunFor(sim::Sec(2));
        const uint64_t from = s.b->Received(1).sink.Received();
        s.sched.RunFor(sim::Sec(10));
        const double goodput = static_cast<double>(s.b->Received(1).sink.Received() - from) / 10.0;
        EXPECT_NEAR(goodput, rate, 0.1 * rate) << rate;
        EXPECT_EQ(s.a->Sock().m_Info.m_nSendRate.Get(), static_cast<uint64_t>(rate));
        std::printf("fixed rate %d: goodput %.0f bytes/s\n", rate, goodput);
    }
}

// Messages echoed one at a time on a stream whose byte channel carries
// nothing. The controller's rate stays at its floor (it learns only from the
// byte channel), so messages charged to the bucket would wait for 10 KB/s of
// credit once the first 64 KiB are spent; they go at once instead, and the
// bucket keeps its fill. Bytes queued alongside are charged as before.
TEST(KivSocketPacer, MessageOnlyStreamIsNotHeldAtTheRateFloor) {
    struct Case {
        int len;
        int trips;
    };
    for (const Case c : {Case{64, 1500}, Case{1000, 400}}) {
        MachinePair s(sim::MachinePath(100, 2));
        s.Make();
        ASSERT_TRUE(s.Connect());
        const std::vector<uint8_t> msg(static_cast<size_t>(c.len), 0x6d);
        int done = 0;
        sim::SimTime sent = 0, worst = 0;
        s.b->m_onMessage = [&](int ch, CPacketRef* m) {
            if (ch == 0)
                s.b->AppSend(0, msg.data(), kiv_packetref_getpayloadlen(m));
        };
        s.a->m_onMessage = [&](int ch, CPacketRef*) {
            if (ch != 0)
                return;
            worst = std::max(worst, s.sched.Now() - sent);
            if (++done < c.trips) {
                sent = s.sched.Now();
                s.a->AppSend(0, msg.data(), c.len);
            }
        };
        sent = s.sched.Now();
        ASSERT_TRUE(s.a->AppSend(0, msg.data(), c.len));
        ASSERT_TRUE(s.RunUntil([&] { return done >= c.trips; }, sim::Sec(60))) << c.len << ": " << done;
        // The path's 2 ms round trip and a pass of the 1 ms send walk.
        EXPECT_LE(worst, sim::Ms(4)) << c.len;
        EXPECT_EQ(s.a->Sock().m_WindowControl.GetRate(), kRateMin) << c.len;
        EXPECT_GT(s.a->Sock().m_nBucket, 0) << c.len;
        EXPECT_GT(s.b->Sock().m_nBucket, 0) << c.len;
    }
}

TEST(KivSocketPacer, MessagesBesideBytesAreCharged) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 4 << 20, 0, 0);
    s.ca.autoData = false;
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(100));
    CKivSocket& m = s.a->Sock();
    s.a->m_holdJobs = true;
    s.a->StartData();
    const uint8_t d[200] = {};
    ASSERT_TRUE(s.a->AppSend(0, d, sizeof d));
    m.FillChannelBuffs(0);
    m.FillChannelBuffs(1);
    ASSERT_GT(m.m_SendChannel[1].SendRing().GetCount(), 0);
    const uint64_t before = m.m_Info.m_nSendBytes.Get();
    m.m_nBucket = 100000000;
    m.m_tLastPace = GetTimer()->GetTickCount();  // same millisecond: no credit
    m.SendBuffs();
    const int64_t sentBytes = static_cast<int64_t>(m.m_Info.m_nSendBytes.Get() - before);
    ASSERT_GT(sentBytes, static_cast<int64_t>(sizeof d));
    EXPECT_EQ(m.m_nBucket, 100000000 - CKivSocket::kBucketUnit * sentBytes);
}

// ---------------------------------------------------------------- dispatch

// Every acknowledged message names its own stream to the engine, on its
// channel's event, only while write events are on.
TEST(KivSocketDispatch, WriteEventsNameTheirStream) {
    for (bool on : {false, true}) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Bulk(1 << 20, 1 << 20, 0, 0);
        s.Make();
        s.a->m_writeEventSwitch = on;
        ASSERT_TRUE(s.Connect());
        ASSERT_TRUE(s.RunUntil([&] { return s.b->ReceivedAll() && s.a->SentAll(); }, sim::Sec(20)));
        // The last acknowledgements follow the last delivery.
        s.sched.RunFor(sim::Sec(1));
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_GT(s.b->Received(ch).msgs, 0u);
            EXPECT_EQ(static_cast<uint64_t>(s.a->WriteEvents(ch)), on ? s.b->Received(ch).msgs : 0u)
                << "channel " << ch << " write events " << on;
        }
        EXPECT_EQ(s.a->ForeignWriteEvents(), 0);
        EXPECT_EQ(s.b->WriteEvents(0) + s.b->WriteEvents(1), 0);
    }
}

TEST(KivSocketDispatch, UnknownTypesAreLoggedAndDropped) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    for (uint8_t t : {0, 4, 5, 8, 10, 11, 13, 31}) {
        LogCapture log;
        std::vector<uint8_t> w(40, 0);
        sim::WriteWireHead(w.data(), 0, 0, 0, 0, 0x0304, t, 0);
        CKivBuff* b = Received(w, s.a->SelfAddr());
        s.b->Sock()._OnRead(b);
        b->Release();
        char line[64];
        snprintf(line, sizeof(line), "erro kiv head type %d - len:%d", t, t == 4 ? 40 : 40);
        EXPECT_EQ(log.Count(line), 1) << int(t);
    }
    EXPECT_EQ(s.b->Sock().GetState(), kLinkConnected);
}

TEST(KivSocketDispatch, DataBeforeConnectedOnlyOnTheActiveSide) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    // The server stays half-open, the client too (step 4 never arrives).
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        return from == sim::SimSide::kB && n >= 24 && KivLoadBe32(d + 4) == 4;
    });
    s.a->StartConnect();
    s.sched.RunFor(sim::Ms(100));
    ASSERT_EQ(s.a->Sock().GetState(), kLinkHalfOpen);
    ASSERT_EQ(s.b->Sock().GetState(), kLinkConnected);
    s.link->SetDropHook(nullptr);
    // Passive side in state 1: dropped.
    MachinePair t(sim::MachinePath(100, 20));
    t.Make();
    t.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t*, size_t) { return from == sim::SimSide::kB; });
    t.a->StartConnect();
    t.sched.RunFor(sim::Ms(100));
    ASSERT_EQ(t.b->Sock().GetState(), kLinkHalfOpen);
    CKivBuff* b = Received(DataWire(0x0304, 0, 1, 100), t.a->SelfAddr());
    t.b->Sock()._OnRead(b);
    b->Release();
    EXPECT_EQ(t.b->Sock().m_nRecvPackets[1], 0u);
    EXPECT_EQ(t.b->Sock().m_RecvChannel[1].m_RecvRing.GetCount(), 0);
}

TEST(KivSocketDispatch, InternalCommandFramingAndDrop) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    {
        LogCapture log;
        const uint8_t x[3] = {1, 2, 3};
        s.a->Sock().SendKivInternalMsg(x, 3, 0x1ab);
        EXPECT_EQ(log.Count("[SendInt] DROP cmd=427 len=3 state=0 bPostFin=0 sid=258"), 1);
    }
    ASSERT_TRUE(s.Connect());
    const uint8_t data[4] = {0xde, 0xad, 0xbe, 0xef};
    s.a->Sock().SendKivInternalMsg(data, 4, 0x1ab);
    s.sched.RunFor(sim::Ms(100));
    ASSERT_EQ(s.b->m_internalRecv.size(), 1u);
    const std::vector<uint8_t>& m = s.b->m_internalRecv[0];
    ASSERT_EQ(m.size(), 15u);
    EXPECT_EQ(m[0], 2);
    EXPECT_EQ(m[1], 0xab);
    EXPECT_EQ(m[2], 0);
    EXPECT_EQ(KivLoadBe32(&m[3]), 15u);
    EXPECT_EQ(KivLoadBe32(&m[7]), 0u);
    EXPECT_EQ(m[11], 0xde);
    EXPECT_EQ(m[14], 0xef);
}

TEST(KivSocketDispatch, FullBuffsQueries) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    EXPECT_EQ(s.a->Sock().IsFullBuffs(0), 1);  // not connected
    ASSERT_TRUE(s.Connect());
    CKivSocket& m = s.a->Sock();
    std::vector<uint8_t> d(1276, 1);
    for (int i = 0; i < 300; ++i)
        m.m_SendFifo[1].BuildSendBuff(d.data(), 1200, 1, 0, 0);
    ASSERT_GT(m.m_SendFifo[1].GetCount(), 250);
    EXPECT_EQ(m.IsFullBuffs(1), 1);
    EXPECT_EQ(m.IsFullBuffs(0), 0);
    EXPECT_EQ(m.IsNoSendBuffs(), 0);
    EXPECT_GT(m.GetBuffWindow(1), 250 * 1200);
    EXPECT_EQ(m.GetBuffWindow(2), 0);
    m.ClearNoSendData(1);
    EXPECT_EQ(m.IsFullBuffs(1), 0);
    EXPECT_EQ(m.IsAllSendDone(1), 1);
}

// An unencrypted message on a channel whose cipher is active is refused and
// reported; the other messages of the same batch are still delivered.
TEST(KivSocketDispatch, CipherMismatchRefusesOnlyThatMessage) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.b->SetCryptActive(1, true);
    std::vector<int> lens;
    s.b->m_onMessage = [&](int, CPacketRef* m) { lens.push_back(kiv_packetref_getpayloadlen(m)); };
    const uint8_t d[300] = {};
    ASSERT_TRUE(s.a->AppSend(1, d, 100, false));
    ASSERT_TRUE(s.a->AppSend(1, d, 101, true));
    ASSERT_TRUE(s.a->AppSend(1, d, 102, false));
    ASSERT_TRUE(s.a->AppSend(1, d, 103, true));
    s.sched.RunFor(sim::Ms(200));
    EXPECT_EQ(lens, (std::vector<int>{101, 103}));
    EXPECT_EQ(s.b->CryptRefused(), 2);
    EXPECT_EQ(s.b->CryptFails(), 0);
    // An encrypted message without an active cipher fails the stream.
    s.b->SetCryptActive(1, false);
    ASSERT_TRUE(s.a->AppSend(1, d, 104, true));
    s.sched.RunFor(sim::Ms(200));
    EXPECT_EQ(s.b->CryptFails(), 1);
    EXPECT_EQ(lens.size(), 2u);
}

// ---------------------------------------------------------------- address following

// A message head of 2^31 bytes or more unframes the byte stream: the
// receiver delivers what completed before it, reports the link broken with
// the protocol reason and delivers nothing after; a head the sender's own
// acknowledged stream cannot frame ends its stream the same way.
TEST(KivSocketDispatch, RefusedMessageHeadEndsTheStream) {
    for (int ch = 0; ch < 2; ++ch) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Make();
        ASSERT_TRUE(s.Connect());
        std::vector<std::vector<uint8_t>> got;
        s.b->m_onMessage = [&](int c, CPacketRef* m) {
            CKivBuff* b = kiv_packetref_trygetcontiguousbuff(m);
            ASSERT_NE(b, nullptr);
            if (c == ch)
                got.emplace_back(b->GetBuff(), b->GetBuff() + b->GetLen());
            b->Release();
        };
        const std::vector<uint8_t> first(3000, 0x31), later(2000, 0x32);
        ASSERT_TRUE(s.a->AppSend(ch, first.data(), static_cast<int>(first.size())));
        ASSERT_TRUE(s.RunUntil([&] { return got.size() == 1 && s.a->Sock().IsNoSendBuffs(); }, sim::Sec(2))) << ch;
        // The next packet in sequence starts with a head of 2^31 bytes and
        // goes on with the bytes of a message that follows it.
        const uint32_t seq = s.a->Sock().m_SendChannel[ch].m_nNextSeq;
        std::vector<uint8_t> bad = DataWire(0x0304, seq, ch, 5 + 5 + 100);
        const uint8_t head[5] = {0x00, 0x80, 0x00, 0x00, 0x00};
        memcpy(bad.data() + kUdpHeadSize, head, 5);
        KivPackHeadWrite(bad.data() + kUdpHeadSize + 5, 0, 100);
        LogCapture log;
        s.b->Inject(bad.data(), bad.size(), s.a->SelfAddr());
        ASSERT_TRUE(s.a->AppSend(ch, later.data(), static_cast<int>(later.size())));
        ASSERT_TRUE(s.RunUntil([&] { return s.b->LocalClosed(); }, sim::Sec(2))) << ch;
        s.sched.RunFor(sim::Ms(200));
        EXPECT_EQ(log.Count("message head refused"), 1) << ch;
        EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{CKivSocket::kBrokenProtocol}) << ch;
        ASSERT_EQ(got.size(), 1u) << ch;
        EXPECT_EQ(got[0], first) << ch;

        // The sending side: a refused head among its own acknowledged bytes.
        MachinePair w(sim::MachinePath(100, 20));
        w.Make();
        ASSERT_TRUE(w.Connect());
        CKivBuff* p = GetEmptyKivBuff(5);
        memcpy(p->ChangePoint(5, 0), head, 5);
        LogCapture wlog;
        w.a->Sock().OnWritePack(ch, p);
        w.a->Sock().OnWritePack(ch, p);
        p->Release();
        ASSERT_TRUE(w.RunUntil([&] { return w.a->LocalClosed(); }, sim::Sec(1))) << ch;
        EXPECT_EQ(wlog.Count("acknowledged message head refused"), 1) << ch;
        EXPECT_EQ(w.a->BrokenReasons(), std::vector<int>{CKivSocket::kBrokenProtocol}) << ch;
    }
}

TEST(KivSocketAddress, NatRebindingIsFollowedForgedPacketsAreNot) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 8 << 20, 0, 0);
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(200));
    CKivSocket& srv = s.b->Sock();
    const sockaddr_in6 before = srv.m_pRemoteAddr;
    // Forged packets with the right stream id from elsewhere: out of window
    // data, an acknowledgement of unsent data, a keepalive, a notify.
    const sockaddr_in6 evil = sim::AddrV4(0x06060606, 6666);
    std::vector<std::vector<uint8_t>> forged;
    forged.push_back(DataWire(0x0304, srv.m_RecvChannel[1].m_nWndEnd + 10, 1, 100));
    {
        std::vector<uint8_t> ka(28, 0);
        sim::WriteWireHead(ka.data(), 0, 1, 0, 0, 0x0304, kUdpTypeKeepalive, 0);
        forged.push_back(ka);
        std::vector<uint8_t> rep(28, 0);
        sim::WriteWireHead(rep.data(), 0, 1, 0, 0, 0x0304, kUdpTypeKeepaliveReply, 0);
        forged.push_back(rep);
        std::vector<uint8_t> no(24, 0);
        sim::WriteWireHead(no.data(), 5, 0, 0, 0, 0x0304, kUdpTypeNotify | kUdpTypeChannel, 0);
        forged.push_back(no);
    }
    for (const auto& w : forged) {
        s.b->Inject(w.data(), w.size(), evil);
        s.sched.RunFor(sim::Ms(1));
        EXPECT_EQ(0, memcmp(&srv.m_pRemoteAddr, &before, sizeof(before)));
    }
    {
        KivAckFields f;
        f.nEcho = 1;
        f.nCumAck = s.b->Sock().m_SendChannel[1].m_nNextSeq + 1000;
        f.nDesStreamID = 0x0304;
        f.bType = kUdpTypeAck | kUdpTypeChannel;
        f.bFlags = kUdpFlagNoMap;
        std::vector<uint8_t> w(kUdpHeadAckSize, 0);
        KivAckWriteHead(w.data(), f);
        CKivBuff* b = GetEmptyKivBuff(kUdpHeadAckSize);
        unsigned char* p = b->ChangeDataPoint(kUdpHeadAckSize - kUdpHeadSize);
        memcpy(p, w.data(), w.size());
        b->CpyPtrHead();
        b->SetFromAddr(reinterpret_cast<const sockaddr*>(&evil));
        EXPECT_FALSE(srv.IsValidLinkPacket(b));
        srv.OnAck(b);
        b->Release();
        EXPECT_EQ(0, memcmp(&srv.m_pRemoteAddr, &before, sizeof(before)));
    }
    EXPECT_EQ(srv.m_nAddrFollowed, 0u);
    // The client's NAT maps it to a new port: the server follows its data.
    s.a->SetSelfAddr(sim::AddrV4(0x0a000001, 4999));
    ASSERT_TRUE(s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(30)));
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    EXPECT_EQ(srv.m_nAddrFollowed, 1u);
    EXPECT_EQ(0, memcmp(&srv.m_pRemoteAddr, &s.a->SelfAddr(), sizeof(sockaddr_in)));
}

// The peer moves while packets to it are in flight: what was already in the
// send window goes to the new address too, not again and again to the old.
TEST(KivSocketAddress, PacketsInFlightFollowAMovedPeer) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 4 << 20, 0, 32 << 20);
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(300));
    ASSERT_FALSE(s.a->ReceivedAll()) << "the server is still sending";
    // Datagrams the server sends to the client's old address are lost.
    s.b->m_dropMisrouted = true;
    s.a->SetSelfAddr(sim::AddrV4(0x0a000001, 4999));
    ASSERT_TRUE(s.RunUntil([&] { return s.a->ReceivedAll() && s.b->ReceivedAll(); }, sim::Sec(60)));
    EXPECT_TRUE(s.a->ReceivedIntact(1));
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    EXPECT_EQ(s.b->Sock().m_nAddrFollowed, 1u);
}

// ---------------------------------------------------------------- FEC choice

// The table itself is tested with CFecChoice; here its input.
TEST(KivSocketFec, ChoiceTakesExpectedAndPeerLoss) {
    // Through UpdateFecParmas: L = expected loss (KivCfg::kExpectLoss / 10) + the peer's lowest loss.
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    CKivSocket& m = s.a->Sock();
    m.m_Cfg.w[KivCfg::kGameMode] = 1;
    m.m_nPeerMinLoss = 5;  // L = 15
    m.UpdateFecParmas(1);
    EXPECT_EQ(m.m_nFecPercent, 50);
    EXPECT_EQ(m.m_SendChannel[1].GetFecEnGroup()->GetK(), 2);
    EXPECT_EQ(m.m_SendChannel[1].GetFecEnGroup()->GetN(), 4);
}

// ---------------------------------------------------------------- statistics

TEST(KivSocketStats, StatisticsLineEvery5sAndInfoFigures) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 512ull << 20, 0, 0);
    s.ca.fixedRate = 200000;
    s.Make();
    ASSERT_TRUE(s.Connect());
    LogCapture log;
    GetKivGlobalCfg()->streamStatsLog = 1;
    s.sched.RunFor(sim::Ms(11500));
    GetKivGlobalCfg()->streamStatsLog = 0;
    // Both streams, at most every 5 s each.
    EXPECT_EQ(log.Count("FecDecode Size 0 / "), 4);
    EXPECT_EQ(log.Count("- fec 5 -unorder"), 4);
    const CKivInfo& a = s.a->Sock().m_Info;
    EXPECT_EQ(a.m_nSendRate.Get(), 200000u);
    EXPECT_NEAR(a.m_nSmoothRtt.Get(), 20, 3);
    EXPECT_NEAR(a.m_nLastRtt.Get(), 20, 3);
    // Copied once a second: a figure of the last timer step.
    EXPECT_GT(a.m_nSendWndEnd.Get(), 4096u);
    EXPECT_LE(a.m_nSendWndEnd.Get(), s.a->Sock().m_SendChannel[1].m_nWndEnd);
    EXPECT_EQ(a.m_nFecPercent.Get(), 5u);
    EXPECT_GT(a.m_nCurSendSpeed.Get(), 100000u);
    EXPECT_GT(a.m_nMsgRead[0].Get() + s.b->Sock().m_Info.m_nMsgRead[1].Get(), 10u);
    s.sched.RunFor(sim::Ms(6000));
    EXPECT_EQ(log.Count("FecDecode Size"), 4);  // switched off
}

}  // namespace
