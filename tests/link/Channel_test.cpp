// Channel behaviour under targeted drops, the close, and hostile or
// inconsistent acknowledgements. Everything runs in virtual time.

#include "link/Channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "engine/KivInit.h"
#include "support/ChannelEndpoint.h"

namespace {

struct Pair {
    sim::SimScheduler sched;
    std::unique_ptr<sim::SimLink> link;
    std::unique_ptr<sim::ChannelEndpoint> a, b;

    explicit Pair(uint64_t bytes1, bool fin = false, uint32_t window1 = 131072, bool start = true) {
        sim::SimPathConfig p;
        p.bandwidth = 100 * 1000 * 1000 / 8;
        p.queue_bytes = 256 * 1024;
        p.overhead_bytes = 28;
        p.impair.delay = sim::Ms(10);
        link = std::make_unique<sim::SimLink>(sched, sim::SimLinkConfig::Symmetric(p, 3));
        sim::ChannelEndpointConfig ca, cb;
        ca.seed = cb.peerSeed = 11;
        cb.seed = ca.peerSeed = 12;
        ca.bytes[1] = cb.expect[1] = bytes1;
        ca.fin = fin;
        ca.window[1] = cb.window[1] = window1;
        a = std::make_unique<sim::ChannelEndpoint>(sched, *link, sim::SimSide::kA, ca);
        b = std::make_unique<sim::ChannelEndpoint>(sched, *link, sim::SimSide::kB, cb);
        if (fin)
            b->ExpectFin();
        if (start) {
            a->Start();
            b->Start();
        }
    }
    bool Run(sim::SimTime limit) {
        return sched.RunUntil(
            [&] { return b->AllReceived() && a->AllAcked() && (!a->FinAckedNeeded() || a->FinAcked()); }, limit);
    }
};

uint8_t WireType(const uint8_t* d, size_t len) { return len >= 24 ? (d[20] & kUdpTypeMask) : 0; }
uint32_t WireSeq(const uint8_t* d) { return KivLoadBe32(d + 4); }

constexpr int kPayload = 1276;
constexpr uint32_t kPackets = 2000;
constexpr uint64_t kBytes = static_cast<uint64_t>(kPackets) * kPayload;

struct DropCase {
    const char* name;
    // Test output shows the case by its name, not its bytes.
    friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
    // Decides on a datagram A sends (data, notify) or B sends (ACKs).
    std::function<bool(sim::SimSide, uint64_t, const uint8_t*, size_t, std::set<uint32_t>&)> drop;
};

class ChannelDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(ChannelDrops, RecoverWithoutATimer) {
    Pair s(kBytes);
    std::set<uint32_t> seen;
    const DropCase& c = GetParam();
    s.link->SetDropHook(
        [&](sim::SimSide from, uint64_t i, const uint8_t* d, size_t len) { return c.drop(from, i, d, len, seen); });
    ASSERT_TRUE(s.Run(sim::Sec(30))) << c.name << ": got " << s.b->Recv(1).bytes;
    EXPECT_TRUE(s.b->ReceivedIntact(1)) << c.name;
    EXPECT_GT(s.a->SendCh(1).m_nProbes + static_cast<int>(s.a->Info().m_nResendBytes > 0), 0) << c.name;
}

// First transmission of data sequence seq in [lo, hi).
bool FirstOf(const uint8_t* d, size_t len, uint32_t lo, uint32_t hi, std::set<uint32_t>& seen) {
    if (WireType(d, len) != kUdpTypeData)
        return false;
    const uint32_t q = WireSeq(d);
    return q >= lo && q < hi && seen.insert(q).second;
}

INSTANTIATE_TEST_SUITE_P(
    Targeted, ChannelDrops,
    ::testing::Values(DropCase{"burst_end",
                               [](sim::SimSide f, uint64_t, const uint8_t* d, size_t n, std::set<uint32_t>& s) {
                                   return f == sim::SimSide::kA && FirstOf(d, n, kPackets - 6, kPackets, s);
                               }},
                      DropCase{"whole_tail",
                               [](sim::SimSide f, uint64_t, const uint8_t* d, size_t n, std::set<uint32_t>& s) {
                                   return f == sim::SimSide::kA && FirstOf(d, n, kPackets - 200, kPackets, s);
                               }},
                      DropCase{"tail_and_its_probes",
                               [](sim::SimSide f, uint64_t, const uint8_t* d, size_t n, std::set<uint32_t>& s) {
                                   // The last packet is lost, then its first resend and the first notify too.
                                   if (f != sim::SimSide::kA)
                                       return false;
                                   if (WireType(d, n) == kUdpTypeNotify)
                                       return s.insert(0xffffffffu).second;
                                   if (WireType(d, n) == kUdpTypeData && WireSeq(d) == kPackets - 1)
                                       return s.insert(kPackets - 1).second || s.insert(0xfffffffeu).second;
                                   return false;
                               }},
                      DropCase{"every_7th", [](sim::SimSide f, uint64_t i, const uint8_t*, size_t,
                                               std::set<uint32_t>&) { return f == sim::SimSide::kA && i % 7 == 3; }},
                      DropCase{"lost_acks",
                               [](sim::SimSide f, uint64_t i, const uint8_t* d, size_t n, std::set<uint32_t>&) {
                                   // Most ACKs vanish, and for a while all of them.
                                   return f == sim::SimSide::kB && WireType(d, n) == kUdpTypeAck &&
                                          (i % 4 != 0 || (i > 50 && i < 120));
                               }}),
    [](const ::testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

// An orderly close whose last data packet is lost: the FIN overtakes it,
// is kept, and is released after it; every byte arrives, the FIN is never
// data, and the resent FIN (its ACKs lost) is never data either.
TEST(ChannelClose, FinOvertakingLostDataKeepsTheTail) {
    Pair s(kBytes, true);
    std::set<uint32_t> seen;
    int finAcksDropped = 0;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t len) {
        if (from == sim::SimSide::kA)
            return FirstOf(d, len, kPackets - 3, kPackets, seen);
        // The first ACKs after the FIN arrived: the FIN is sent again.
        if (WireType(d, len) == kUdpTypeAck && s.b->FinReceived() && finAcksDropped < 6) {
            ++finAcksDropped;
            return true;
        }
        return false;
    });
    ASSERT_TRUE(s.sched.RunUntil([&] { return s.b->FinReceived() && s.a->FinAcked(); }, sim::Sec(30)));
    EXPECT_EQ(s.b->Recv(1).bytes, kBytes);
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    EXPECT_FALSE(s.b->Recv(1).finData);
    EXPECT_GT(finAcksDropped, 0);
}

TEST(ChannelClose, OnlyTheFinPacketIsTheFin) {
    CKivBuff* fin = GetEmptyKivBuff(25);
    unsigned char* d = fin->ChangeDataPoint(1);
    memset(d, 0, 24);
    d[24] = CChannel::kFinMarker;
    fin->CpyPtrHead();
    fin->EnsureHead()->bFlags = kUdpFlagFin;
    EXPECT_TRUE(CChannel::IsFinPacket(fin));
    // A data packet that carries the close mark is data.
    CKivBuff* marked = GetEmptyKivBuff(30);
    d = marked->ChangeDataPoint(6);
    memset(d, 0x11, 30);
    marked->CpyPtrHead();
    marked->EnsureHead()->bFlags = kUdpFlagFin;
    EXPECT_FALSE(CChannel::IsFinPacket(marked));
    // A one-byte data packet marked at close time: the FIN's body byte, but
    // a running message index.
    for (uint8_t v : {0x01, 0x11, 0xF1}) {
        CKivBuff* one = GetEmptyKivBuff(25);
        d = one->ChangeDataPoint(1);
        memset(d, 0, 24);
        d[24] = v;
        one->CpyPtrHead();
        one->EnsureHead()->bFlags = kUdpFlagFin;
        one->EnsureHead()->nMsgIndex = 7;
        EXPECT_FALSE(CChannel::IsFinPacket(one)) << int(v);
        one->EnsureHead()->nMsgIndex = 0;
        EXPECT_TRUE(CChannel::IsFinPacket(one)) << int(v);
        one->Release();
    }
    fin->Release();
    marked->Release();
}

// The tail probe's interval from a latest round-trip sample at the 32-bit
// maximum: the sums stay in range and give the longest interval, 200 ms.
TEST(ChannelProbe, HugeLatestSampleGivesTheLongestInterval) {
    constexpr size_t kData = 8;
    Pair s(kData * static_cast<uint64_t>(kPayload));
    // No acknowledgement comes back, so nothing replaces the sample.
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t*, size_t) { return from == sim::SimSide::kB; });
    std::vector<sim::SimTime> at;
    s.a->m_onWire = [&](const uint8_t*, size_t) { at.push_back(s.sched.Now()); };
    ASSERT_TRUE(s.sched.RunUntil([&] { return at.size() == kData; }, sim::Sec(1)));
    CRtt& rtt = s.a->Rtt();
    rtt.m_nLatest = INT32_MAX;
    rtt.m_nSRtt = 40;
    rtt.m_nT1 = 140;
    rtt.m_nT2 = 240;
    // The next transmission is the first probe.
    ASSERT_TRUE(s.sched.RunUntil([&] { return at.size() > kData; }, sim::Sec(2)));
    EXPECT_GE(at[kData] - at[kData - 1], sim::Ms(200));
    EXPECT_LE(at[kData] - at[kData - 1], sim::Ms(202));
}

TEST(ChannelAcks, RoundTripSampleIsTaken) {
    Pair s(200 * kPayload);
    ASSERT_TRUE(s.Run(sim::Sec(10)));
    // 20 ms of propagation plus serialisation; the initial 10 s would mean no sample.
    EXPECT_LT(s.a->Rtt().m_nSRtt, 100);
    EXPECT_GE(s.a->Rtt().m_nSRtt, 20);
}

TEST(ChannelAcks, RequestedAtOnceOtherwiseAtTheTick) {
    Pair s(3 * kPayload, false, 131072, false);
    std::vector<uint64_t> acks, data;
    s.b->m_onWire = [&](const uint8_t* d, size_t n) {
        if (WireType(d, n) == kUdpTypeAck)
            acks.push_back(s.sched.NowMs());
    };
    s.link->SetDropHook([&](sim::SimSide f, uint64_t, const uint8_t* d, size_t n) {
        if (f == sim::SimSide::kA && WireType(d, n) == kUdpTypeData)
            data.push_back(s.sched.NowMs() + 10);  // arrival
        return false;
    });
    // No request by count: only the message end asks.
    s.a->State().m_nBdpPackets = 1000;
    // B sends no data, so it has no RTT sample of its own: give it one (D = 25 ms).
    s.b->Rtt().SetRtt(40, 1);
    s.a->Start();
    s.b->Start();
    s.sched.RunFor(sim::Ms(150));
    ASSERT_EQ(data.size(), 3u);
    ASSERT_FALSE(acks.empty());
    // The last packet ends the message and asks: answered from the read path.
    EXPECT_LE(acks.front(), data.back() + 1);
    // Then the timer: the next 50 ms tick, then every max(sRTT/2, 25) ms (each tick here).
    ASSERT_GE(acks.size(), 3u);
    EXPECT_LE(acks[1] - acks[0], 50u);
    EXPECT_LE(acks[2] - acks[1], 50u);
    // Ring empty: the first tick plus three repeats, then quiet.
    s.sched.RunFor(sim::Sec(2));
    EXPECT_LE(acks.size(), 6u);
}

// A hand-made ACK on A's send channel 1 (host order, as after Attatch).
CKivBuff* MakeAck(const KivAckFields& f, const std::vector<uint8_t>& map, int lenCut = 0) {
    const int len = kUdpHeadAckSize + static_cast<int>(map.size()) - lenCut;
    CKivBuff* b = GetEmptyKivBuff(len);
    unsigned char* d = b->ChangeDataPoint(len - kUdpHeadSize);
    KivAckWriteHead(d, f);
    if (!map.empty() && static_cast<int>(map.size()) > lenCut)
        memcpy(d + kUdpHeadAckSize, map.data(), map.size() - lenCut);
    b->CpyPtrHead();
    return b;
}

class ChannelHostileAck : public ::testing::Test {
protected:
    // A sends 16 packets into a 16-slot window; nothing reaches B.
    ChannelHostileAck() : s(16 * kPayload, false, 16) {
        s.link->SetDropHook([](sim::SimSide, uint64_t, const uint8_t*, size_t) { return true; });
        s.sched.RunFor(sim::Ms(100));
    }
    int Acked() {
        int n = 0;
        for (uint32_t q = 0; q < 16; ++q)
            if (CKivBuff* b = s.a->SendCh(1).SendRing().Find(q))
                n += b->m_bAcked;
        return n;
    }
    KivAckFields Base() {
        KivAckFields f;
        f.bType = kUdpTypeAck | kUdpTypeChannel;
        f.nEcho = 5;
        f.nWindow = 1 << 20;
        return f;
    }
    Pair s;
};

TEST_F(ChannelHostileAck, MapEntriesOutsideTheWindowAcknowledgeNothing) {
    ASSERT_EQ(s.a->SendCh(1).SendRing().GetCount(), 16);
    KivAckFields f = Base();
    f.nMapBase = 16;  // slot 0 again, one ring size ahead
    f.nMapLen = 2;
    CKivBuff* ack = MakeAck(f, {KivAckEntry(kAckKindHeld, 20), KivAckEntry(kAckKindHeld63, 63)});
    EXPECT_EQ(s.a->SendCh(1).CheckAcks(ack), 0);
    ack->Release();
    f.nMapBase = 0xfffffff0u;  // before the base, wrapping
    f.nMapLen = 1;
    ack = MakeAck(f, {KivAckEntry(kAckKindHeld, 16)});
    EXPECT_EQ(s.a->SendCh(1).CheckAcks(ack), 0);
    ack->Release();
    EXPECT_EQ(Acked(), 0);
    // A sound map still works: sequences 3 and 4.
    f.nMapBase = 3;
    f.nMapLen = 1;
    ack = MakeAck(f, {KivAckEntry(kAckKindHeld, 2)});
    EXPECT_EQ(s.a->SendCh(1).CheckAcks(ack), 2 * kPayload);
    ack->Release();
    EXPECT_EQ(Acked(), 2);
}

TEST_F(ChannelHostileAck, TruncatedHeadOrMapIsRefused) {
    KivAckFields f = Base();
    f.nCumAck = 8;
    f.nMapBase = 9;
    f.nMapLen = 3;
    CKivBuff* ack =
        MakeAck(f, {KivAckEntry(kAckKindHeld, 1), KivAckEntry(kAckKindMissing, 1), KivAckEntry(kAckKindHeld, 1)}, 1);
    EXPECT_EQ(s.a->SendCh(1).CheckAcks(ack), 0);
    ack->Release();
    EXPECT_EQ(Acked(), 0) << "a refused ACK acknowledges nothing, its cumulative part included";
    CKivBuff* shortAck = GetEmptyKivBuff(30);
    unsigned char* d = shortAck->ChangeDataPoint(6);
    memset(d, 0, 30);
    d[20] = kUdpTypeAck | kUdpTypeChannel;
    KivStoreHost32(d + 4, 8);
    EXPECT_EQ(s.a->SendCh(1).CheckAcks(shortAck), 0);
    shortAck->Release();
    EXPECT_EQ(Acked(), 0);
}

TEST_F(ChannelHostileAck, PeerReceivedFigureIsCappedBySentBytes) {
    KivAckFields f = Base();
    f.nPeerRecv = 0x70000000;
    f.bFlags = kUdpFlagNoMap;
    CKivBuff* ack = MakeAck(f, {});
    s.a->SendCh(1).CheckAcks(ack);
    ack->Release();
    EXPECT_GT(s.a->Bew().m_nSentBytes.Get(), 0);
    EXPECT_LE(s.a->Bew().m_nPeerRecvBytes.Get(), s.a->Bew().m_nSentBytes.Get());
}

TEST(ChannelWindow, ZeroPeerWindowMeansClosed) {
    Pair s(kBytes, false, 131072, false);
    CChannel& ch = s.a->SendCh(1);
    EXPECT_EQ(ch.IsMaxBufferHungry(), 1) << "a fresh stream may send";
    EXPECT_EQ(s.a->State().GetRemoteRecvWindow(), CKivStreamLinkState::kDefaultRecvWindow);
    EXPECT_EQ(s.a->State().SetRemoteRecvWindow(0), 0);
    EXPECT_EQ(ch.IsMaxBufferHungry(), 0);
    EXPECT_TRUE(s.a->State().IsRemoteWindowClosed());
    EXPECT_EQ(s.a->State().SetRemoteRecvWindow(-5), 0);
    EXPECT_EQ(s.a->State().GetRemoteRecvWindow(), 0);
    EXPECT_EQ(s.a->State().SetRemoteRecvWindow(4096), 1) << "opening resumes sending";
    EXPECT_EQ(ch.IsMaxBufferHungry(), 1);
    // End to end: B announces 0, A stops taking new data after the first ACK.
    s.b->SetRecvWindow(0);
    s.a->Start();
    s.b->Start();
    s.sched.RunFor(sim::Sec(2));
    const uint64_t got = s.b->Recv(1).bytes;
    EXPECT_LT(got, kBytes / 4);
    s.sched.RunFor(sim::Sec(2));
    EXPECT_EQ(s.b->Recv(1).bytes, got) << "nothing new while closed";
    s.b->SetRecvWindow(CKivStreamLinkState::kDefaultRecvWindow);
    s.a->State().SetRemoteRecvWindow(CKivStreamLinkState::kDefaultRecvWindow);  // a window update
    ASSERT_TRUE(s.Run(sim::Sec(20)));
    EXPECT_TRUE(s.b->ReceivedIntact(1));
}

TEST(ChannelRing, TakenSlotRefusesAndResendWaitsForDistance) {
    Pair s(kBytes, false, 16, false);
    CBuffMapLists& ring = s.a->SendCh(1).SendRing();
    CKivBuff* p = GetEmptyKivBuff(100);
    p->ChangeDataPoint(10);
    p->EnsureHead()->nSeq = 3;
    EXPECT_EQ(ring.Add(p), 1);
    EXPECT_EQ(ring.Add(p), 0) << "duplicate";
    CKivBuff* q = GetEmptyKivBuff(100);
    q->ChangeDataPoint(10);
    q->EnsureHead()->nSeq = 3 + 16;
    EXPECT_EQ(ring.Add(q), 0) << "one ring size ahead";
    EXPECT_EQ(ring.GetCount(), 1);
    EXPECT_EQ(ring.Find(19), nullptr) << "the slot holds another sequence";
    EXPECT_EQ(ring.m_nHeldBytes, 10);
    // A budget of 0 sends nothing.
    int nb = 0, budget = 0;
    uint32_t echo = 0;
    EXPECT_EQ(ring.SendBuffs(nb, 3, budget, echo, 1), 0);
    EXPECT_EQ(ring.Remove(3, 10), 1);
    EXPECT_EQ(ring.Remove(3, 10), 0);
    p->Release();
    q->Release();
}

TEST(KivLostTable, PeersShareByIdentityAndCannotWriteOthers) {
    CKivLostManage* t = CKivInit::GetKivLostM();
    ASSERT_NE(t, nullptr);
    const size_t before = t->Count();
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x01020304);
    b.sin_addr.s_addr = htonl(0x05060708);
    a.sin_port = htons(1);
    sockaddr_in a2 = a;
    a2.sin_port = htons(2);  // the same peer after a NAT rebinding
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a);
    CKivLost* r1 = t->Acquire(KivLostKey::Of(42, sa));
    CKivLost* r2 = t->Acquire(KivLostKey::Of(42, reinterpret_cast<const sockaddr*>(&a2)));
    CKivLost* other = t->Acquire(KivLostKey::Of(42, reinterpret_cast<const sockaddr*>(&b)));
    EXPECT_EQ(r1, r2);
    EXPECT_NE(r1, other) << "the same key from another address is another peer";
    other->LowerMin(0);
    EXPECT_EQ(r1->GetMin(), CKivLost::kStartMin);
    r1->LowerMin(7);
    r1->LowerMin(9);
    EXPECT_EQ(r2->GetMin(), 7);
    EXPECT_EQ(t->Count(), before + 2);
    r1->Release();
    r2->Release();
    other->Release();
    EXPECT_EQ(t->Count(), before);
    CKivLost* again = t->Acquire(KivLostKey::Of(42, sa));
    EXPECT_EQ(again->GetMin(), CKivLost::kStartMin) << "a new record starts from 100";
    again->Release();
}

TEST(LossEstimate, CounterAndSmoothing) {
    sim::SimScheduler sched;
    CLostCount c;
    UdpHead h{};
    for (uint32_t i = 0; i <= 100; ++i) {
        h.nSendIndex = i;
        c.AddSendSample(&h);
    }
    EXPECT_EQ(c.m_nLossPercent, CLostCount::kNone) << "101 over a span of 100: v = -1";
    CLostCount d;
    for (uint32_t i = 0; i < 106; ++i) {
        h.nSendIndex = i * 100 / 95;  // 106 packets over counters 0..110
        d.AddSendSample(&h);
    }
    EXPECT_EQ(d.m_nLossPercent, 100 + (-100 * 106) / 110);
    CLostReturn r;
    EXPECT_EQ(r.Add(20), 20);
    EXPECT_EQ(r.Add(10), 10);
    EXPECT_EQ(r.Add(10), 10) << "equal report ignored";
    EXPECT_EQ(r.Add(30), (10 + 20 + 30) / 3);
    EXPECT_EQ(r.Add(40), 20) << "not below the largest: unchanged";
    EXPECT_EQ(r.Add(11), 10) << "mean 13 within 3 of the smallest";
}

}  // namespace
