// The four-step handshake of two protocol machines over the simulated link,
// in virtual time: wire bytes of every step, retries, time-outs, half-open
// server links, and the connect packet's refusals.

#include <gtest/gtest.h>

#include <cstring>

#include "support/LogCapture.h"
#include "support/MachinePair.h"

namespace {

using sim::MachinePair;
using sim::Select;
using sim::WirePacket;

// Connect packets carry the step number, 1 to 4, in the header's sequence field. The length check
// must come first because the type sits at byte 20.
bool IsConnectStep(const uint8_t* d, size_t n, uint32_t step) {
    return n >= 24 && (d[20] & kUdpTypeMask) == kUdpTypeConnect && KivLoadBe32(d + 4) == step;
}

// Checks the fixed layout of the four connect packets byte by byte, then what each machine kept
// from them. A change to an offset or a byte order shows up here first.
TEST(KivSocketHandshake, FourStepsAreByteExact) {
    MachinePair s(sim::MachinePath(100, 20));
    // The two sides use data of different length, so the packet sizes tell whose data is carried:
    // 90 + 3 = 93 bytes in step 1 and 90 + 4 = 94 in step 4.
    s.ca.connectData = {1, 2, 3};
    s.cb.connectData = {9, 8, 7, 6};
    s.Make();
    KivConnectInfo* ci = s.a->GetConnectInfo();
    // The fields are filled after Make and before Connect, in time for step 1. Values with unequal
    // bytes such as 0x1234 reveal a swapped byte order.
    ci->linkType = 0x1234;
    ci->linkIndex = 0x5678;
    ci->subType = 7;
    ci->flags = 0x05;
    ci->wndIndex = 3;
    s.a->Sock().m_nConnectID = 0xA1B2C3D4u;
    std::vector<WirePacket> aw, bw;
    sim::RecordWire(s.sched, *s.a, &aw);
    sim::RecordWire(s.sched, *s.b, &bw);
    ASSERT_TRUE(s.Connect());

    auto req = Select(aw, kUdpTypeConnect, 1);
    auto rep = Select(bw, kUdpTypeConnect, 2);
    auto conf = Select(aw, kUdpTypeConnect, 3);
    auto fin = Select(bw, kUdpTypeConnect, 4);
    // One packet per step is exact on this path: the answer returns after about 20 ms, before the
    // 50 ms retry is due.
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(rep.size(), 1u);
    ASSERT_EQ(conf.size(), 1u);
    ASSERT_EQ(fin.size(), 1u);

    const uint8_t* aAddr = reinterpret_cast<const uint8_t*>(&s.a->SelfAddr());
    const uint8_t* bAddr = reinterpret_cast<const uint8_t*>(&s.b->SelfAddr());

    // Step 1, from the connect timer.
    const std::vector<uint8_t>& r1 = req[0]->bytes;
    ASSERT_EQ(r1.size(), 93u);
    EXPECT_TRUE(req[0]->ChecksumOk());
    EXPECT_LT(req[0]->Word(0), 65535u);
    EXPECT_EQ(req[0]->Word(2), 0u);
    // The client does not know the server's stream id yet, so step 1 is addressed to 0. Step 3
    // below uses 0x0304, learned from step 2.
    EXPECT_EQ(req[0]->DesStreamID(), 0);
    EXPECT_EQ(req[0]->Flags(), 0);
    EXPECT_EQ(KivLoadBe16(&r1[18]), 0);
    // The body starts with the 28-byte sockaddr_in6 of the machine the packet is sent to, so each
    // step carries its receiver's address.
    EXPECT_EQ(0, memcmp(&r1[24], bAddr, 28));
    EXPECT_EQ(KivLoadBe32(&r1[52]), 0xA1B2C3D4u);
    // Step 1 carries the client's own id big-endian. The later steps put the sender's id at the
    // same offset little-endian, so step 3 has 0x02 and then 0x01 there.
    EXPECT_EQ(KivLoadBe16(&r1[56]), 0x0102);
    EXPECT_EQ(KivLoadBe16(&r1[58]), 0x1234);
    EXPECT_EQ(KivLoadBe16(&r1[60]), 0x5678);
    EXPECT_EQ(KivLoadBe64(&r1[62]), 0u);
    EXPECT_EQ(KivLoadBe64(&r1[70]), 0u);
    // This is the sender's key, which the other side is later found to hold in m_nPeerKey.
    EXPECT_EQ(KivLoadBe64(&r1[78]), 0xA000000001ull);
    EXPECT_EQ(r1[86], 7);
    EXPECT_EQ(r1[87], 5);
    EXPECT_EQ(r1[88], 3);
    EXPECT_EQ(r1[89], 0);  // state 0 << 2
    EXPECT_EQ(r1[90], 1);
    EXPECT_EQ(r1[92], 3);

    // Step 2: no link fields, no connect data, own id little-endian.
    const std::vector<uint8_t>& r2 = rep[0]->bytes;
    ASSERT_EQ(r2.size(), 90u);
    EXPECT_TRUE(rep[0]->ChecksumOk());
    EXPECT_EQ(rep[0]->DesStreamID(), 0x0102);
    EXPECT_EQ(0, memcmp(&r2[24], aAddr, 28));
    EXPECT_EQ(KivLoadBe32(&r2[52]), 0u);
    EXPECT_EQ(r2[56], 0x04);
    EXPECT_EQ(r2[57], 0x03);
    for (int i : {58, 59, 60, 61, 86, 87, 88, 89})
        EXPECT_EQ(r2[i], 0) << "byte " << i;
    EXPECT_EQ(KivLoadBe64(&r2[62]), 0u);  // echo of step 1
    // Kept to compare with step 3, which must return it unchanged so that the server can measure
    // its round trip.
    const uint64_t serverTs = KivLoadBe64(&r2[70]);
    EXPECT_GT(serverTs, 0u);
    EXPECT_EQ(KivLoadBe64(&r2[78]), 0xB000000002ull);

    // Step 3 in reply to step 2: link fields, the server time echoed, the client's time.
    const std::vector<uint8_t>& r3 = conf[0]->bytes;
    ASSERT_EQ(r3.size(), 90u);
    EXPECT_EQ(conf[0]->DesStreamID(), 0x0304);
    EXPECT_EQ(r3[56], 0x02);
    EXPECT_EQ(r3[57], 0x01);
    EXPECT_EQ(KivLoadBe16(&r3[58]), 0x1234);
    EXPECT_EQ(KivLoadBe16(&r3[60]), 0x5678);
    EXPECT_EQ(KivLoadBe64(&r3[70]), serverTs);
    const uint64_t clientTs = KivLoadBe64(&r3[62]);
    // The time must not be zero, because a zero echo is taken as no time stamp and gives no
    // round-trip sample.
    EXPECT_GT(clientTs, 0u);
    EXPECT_EQ(0, memcmp(&r3[24], bAddr, 28));

    // Step 4: the server's connect data, the client time echoed.
    const std::vector<uint8_t>& r4 = fin[0]->bytes;
    ASSERT_EQ(r4.size(), 94u);
    EXPECT_EQ(fin[0]->DesStreamID(), 0x0102);
    EXPECT_EQ(r4[56], 0x04);
    EXPECT_EQ(r4[57], 0x03);
    EXPECT_EQ(KivLoadBe64(&r4[62]), clientTs);
    EXPECT_EQ(KivLoadBe64(&r4[70]), 0u);
    EXPECT_EQ(r4[90], 9);
    EXPECT_EQ(r4[93], 6);

    // What each side learned.
    EXPECT_EQ(s.b->m_remoteData, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(s.a->m_remoteData, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(s.b->Sock().m_nConnectID, 0xA1B2C3D4u);
    EXPECT_EQ(s.b->GetDesStreamID(), 0x0102);
    EXPECT_EQ(s.a->GetDesStreamID(), 0x0304);
    EXPECT_EQ(s.b->GetConnectInfo()->linkType, 0x1234);
    EXPECT_EQ(s.b->GetConnectInfo()->wndIndex, 3);
    EXPECT_EQ(s.b->Sock().m_nPeerKey, 0xA000000001ull);
    EXPECT_EQ(s.a->Sock().m_nPeerKey, 0xB000000002ull);
    // Each side reports its connect result exactly once, and code 0 stands for success.
    EXPECT_EQ(s.a->ConnectCodes(), std::vector<int>{0});
    EXPECT_EQ(s.b->ConnectCodes(), std::vector<int>{0});
    EXPECT_EQ(s.b->PreConnects(), 1);
    // Round trip of a 20 ms path, measured on both sides.
    EXPECT_NEAR(s.a->Sock().m_Rtt.m_nLatest.Get(), 20, 2);
    EXPECT_NEAR(s.b->Sock().m_Rtt.m_nLatest.Get(), 20, 2);
    // A connected link cuts messages at 1276 payload bytes.
    EXPECT_EQ(s.a->Sock().m_SendFifo[1].GetMaxBuffSize(), 1276);
}

TEST(KivSocketHandshake, RetriesEvery50msUntilAnswered) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    bool block = true;
    // Only the client's direction is blocked. The recorder still sees the requests, although the
    // link drops them.
    s.link->SetDropHook(
        [&](sim::SimSide from, uint64_t, const uint8_t*, size_t) { return block && from == sim::SimSide::kA; });
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    s.a->StartConnect();
    s.sched.RunUntil(sim::Ms(320));
    auto req = Select(aw, kUdpTypeConnect, 1);
    // Six sends span five intervals of 50 ms, or 250 ms, which leaves 70 ms of the 320 ms for the
    // first one to start.
    ASSERT_GE(req.size(), 6u);
    // The gap between the first two requests is left out, so the check starts with the third.
    // Virtual time allows exact equality here.
    for (size_t i = 2; i < req.size(); ++i)
        EXPECT_EQ(req[i]->at - req[i - 1]->at, sim::Ms(50)) << i;
    block = false;
    // The next retry comes within 50 ms and the four steps need two round trips of 20 ms, so about
    // 90 ms of the 200 ms are needed.
    ASSERT_TRUE(s.RunUntil([&] { return s.a->Connected() && s.b->Connected(); }, sim::Ms(200)));
}

TEST(KivSocketHandshake, RepeatedRequestAndConfirmAreAnsweredOnce) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    // The first three replies of the server are lost: the client repeats step 1.
    int dropped = 0;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        // The counter advances for step 2 packets from the server alone, because the tests before
        // it short-circuit. The counts 0, 1 and 2 are dropped and the fourth reply passes.
        return from == sim::SimSide::kB && IsConnectStep(d, n, 2) && dropped++ < 3;
    });
    std::vector<WirePacket> aw, bw;
    sim::RecordWire(s.sched, *s.a, &aw);
    sim::RecordWire(s.sched, *s.b, &bw);
    ASSERT_TRUE(s.Connect());
    // Three dropped replies and the one that arrived were all recorded. Each repeated step 1 was
    // answered, yet the pre-connect event came once.
    EXPECT_EQ(Select(bw, kUdpTypeConnect, 2).size(), 4u);
    EXPECT_EQ(s.b->PreConnects(), 1);

    // A repeated step 3 gets another step 4 and no second connect event.
    auto conf = Select(aw, kUdpTypeConnect, 3);
    ASSERT_EQ(conf.size(), 1u);
    const size_t finals = Select(bw, kUdpTypeConnect, 4).size();
    std::vector<uint8_t> again = conf[0]->bytes;
    s.b->Inject(again.data(), again.size(), s.a->SelfAddr());
    s.sched.RunFor(sim::Ms(5));
    EXPECT_EQ(Select(bw, kUdpTypeConnect, 4).size(), finals + 1);
    EXPECT_EQ(s.b->ConnectCodes(), std::vector<int>{0});
    EXPECT_EQ(s.a->ConnectCodes(), std::vector<int>{0});
    EXPECT_EQ(s.b->Sock().GetState(), kLinkConnected);
}

TEST(KivSocketHandshake, ConnectTimesOutWithCode3After10s) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t*, size_t) { return from == sim::SimSide::kA; });
    LogCapture log;
    s.a->StartConnect();
    // Just before the 10 s limit no result may have been reported. The upper bound of 10060 ms
    // further down leaves room for one 50 ms timer interval after the limit.
    s.sched.RunUntil(sim::Ms(9990));
    EXPECT_TRUE(s.a->ConnectCodes().empty());
    ASSERT_TRUE(s.RunUntil([&] { return !s.a->ConnectCodes().empty(); }, sim::Ms(200)));
    EXPECT_EQ(s.a->ConnectCodes(), std::vector<int>{3});
    EXPECT_GT(s.a->m_connectAt, sim::Ms(10000));
    EXPECT_LE(s.a->m_connectAt, sim::Ms(10060));
    EXPECT_EQ(s.a->Sock().GetState(), kLinkClosed);
    EXPECT_EQ(log.Count("TryConnect timeout"), 1);
}

TEST(KivSocketHandshake, RefusedConnectAndCloseDuringConnect) {
    struct Case {
        const char* name;
        bool refuse;
        int code;
    };
    // A refusal ends the attempt with code 3, the same code as a time-out, while closing the
    // stream during the connect gives code 4.
    for (const Case& c : {Case{"refuse", true, 3}, Case{"close", false, 4}}) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Make();
        s.link->SetDropHook([](sim::SimSide, uint64_t, const uint8_t*, size_t) { return true; });
        s.a->StartConnect();
        s.sched.RunUntil(sim::Ms(200));
        if (c.refuse)
            s.a->SetRefuseConnect(true);
        else
            s.a->CloseStream(0);
        // The result must come within 100 ms of the request, at about 300 ms of virtual time. That
        // is far from the 10 s limit, so the code 3 here cannot come from the time-out.
        ASSERT_TRUE(s.RunUntil([&] { return !s.a->ConnectCodes().empty(); }, sim::Ms(100))) << c.name;
        EXPECT_EQ(s.a->ConnectCodes(), std::vector<int>{c.code}) << c.name;
        EXPECT_EQ(s.a->Sock().GetState(), kLinkClosed) << c.name;
        EXPECT_EQ(s.a->Sock().m_bConnecting, 0u) << c.name;
    }
}

TEST(KivSocketHandshake, HalfOpenServerClosesSilently) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    // The server's replies are lost, so it sees step 1 again and again but no step 3, and stays
    // half-open.
    s.link->SetDropHook([](sim::SimSide from, uint64_t, const uint8_t*, size_t) { return from == sim::SimSide::kB; });
    LogCapture log;
    s.a->StartConnect();
    s.sched.RunUntil(sim::Ms(100));
    ASSERT_EQ(s.b->Sock().GetState(), kLinkHalfOpen);
    // Repeated requests do not restart the half-open clock.
    s.sched.RunUntil(sim::Ms(9900));
    EXPECT_EQ(s.b->Sock().GetState(), kLinkHalfOpen);
    // The client repeats step 1 until it gives up at about 10 s. If each repeat restarted the
    // clock, the server would still be half-open here.
    s.sched.RunUntil(sim::Ms(11100));
    EXPECT_EQ(s.b->Sock().GetState(), kLinkClosed);
    // The application on the server side hears nothing of the failed attempt; it shows in the log
    // alone. The client reports its own time-out.
    EXPECT_TRUE(s.b->ConnectCodes().empty());
    EXPECT_EQ(log.Count("** HALF LINK ** TIME OUT"), 1);
    EXPECT_EQ(s.a->ConnectCodes(), std::vector<int>{3});
}

// A step 3 or step 4 sent by the connect timer echoes a zero time stamp; the
// machines take no round-trip sample from it (now - 0 is no round trip).
TEST(KivSocketHandshake, ZeroEchoGivesNoRttSample) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    bool first = true;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        // The first step 3 answers step 2 directly and carries the server's time. Dropping it
        // leaves the connect timer to send the next one, with a zero in that field.
        if (from == sim::SimSide::kA && IsConnectStep(d, n, 3) && first) {
            first = false;
            return true;
        }
        return false;
    });
    std::vector<WirePacket> aw;
    sim::RecordWire(s.sched, *s.a, &aw);
    ASSERT_TRUE(s.Connect());
    auto conf = Select(aw, kUdpTypeConnect, 3);
    ASSERT_GE(conf.size(), 2u);
    EXPECT_EQ(KivLoadBe64(&conf[1]->bytes[70]), 0u);  // the timer's form
    // Neither machine received a usable echo, so both still hold the initial round-trip value
    // after connecting.
    EXPECT_EQ(s.b->Sock().m_Rtt.m_nLatest.Get(), CRtt::kInitialRtt);
    EXPECT_EQ(s.a->Sock().m_Rtt.m_nLatest.Get(), CRtt::kInitialRtt);
    EXPECT_EQ(s.b->Sock().m_Rtt.m_nSRtt.Get(), CRtt::kInitialRtt);
}

// A peer echoes a time stamp of its choice in step 3 (server time) and step
// 4 (client time). However far off it is, the sample is bounded by the
// connect time-out, and the link then carries data with sound tail probes.
TEST(KivSocketHandshake, EchoedTimeStampFarOffGivesABoundedSample) {
    struct Case {
        const char* name;
        bool client;      // forged in step 4 to the client, else in step 3 to the server
        int64_t offset;   // from now; kFar means the value 2^63
        int connectSecs;  // 0 keeps the 10 s default
        int32_t expect;
    };
    // A marker and not an offset: adding it to the current time would give 2^63 plus now instead
    // of exactly 2^63, so the value is chosen separately below.
    constexpr int64_t kFar = INT64_MIN;
    // The expected sample equals the connect time-out in milliseconds. A stamp 600000 ms in the
    // past is cut to 10000 under the default 10 s, and one 50000 ms ahead gives 3000 when the
    // time-out is 3 s.
    const Case cases[] = {
        {"server_far_past", false, -600000, 0, 10000}, {"server_absurd", false, kFar, 0, 10000},
        {"server_future", false, 50000, 3, 3000},      {"client_far_past", true, -600000, 0, 10000},
        {"client_absurd", true, kFar, 0, 10000},       {"client_future", true, 50000, 3, 3000},
    };
    for (const Case& c : cases) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Bulk(0, 1 << 20, 0, 1 << 20);
        s.Make();
        if (c.connectSecs) {
            s.a->Sock().SetTimerTimeout(c.connectSecs, 0, 0);
            s.b->Sock().SetTimerTimeout(c.connectSecs, 0, 0);
        }
        // The sum is formed in signed arithmetic because the offset may be negative. With a
        // current time below 600000 ms the far-past case goes below zero and wraps to a value near
        // 2^64.
        const uint64_t forged = c.offset == kFar
                                    ? 0x8000000000000000ull
                                    : static_cast<uint64_t>(static_cast<int64_t>(s.sched.NowMs()) + c.offset);
        const uint32_t step = c.client ? 4 : 3;
        const int off = c.client ? kConnectClientTsOff : kConnectServerTsOff;
        s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
            // Packets of the other side or of another step pass unchanged, and so does one whose
            // time field is zero, since a zero echo yields no sample to test.
            if (from != (c.client ? sim::SimSide::kB : sim::SimSide::kA) || !IsConnectStep(d, n, step) ||
                KivLoadBe64(d + off) == 0)
                return false;
            // The checksum covers the header only: the body may change in flight.
            std::vector<uint8_t> w(d, d + n);
            KivStoreBe64(w.data() + off, forged);
            sim::MachineEndpoint* to = c.client ? s.a.get() : s.b.get();
            const sockaddr_in6 src = c.client ? s.b->SelfAddr() : s.a->SelfAddr();
            // The altered copy arrives after 10 ms, half the round trip, in place of the dropped
            // original. Buffer and address are captured by value because they are locals of the
            // hook and gone when the timer fires.
            s.sched.AfterMs(10, [to, w, src] { to->Inject(w.data(), w.size(), src); });
            return true;
        });
        ASSERT_TRUE(s.Connect()) << c.name;
        // The hook must not act on the data phase that follows.
        s.link->SetDropHook(nullptr);
        sim::MachineEndpoint& e = c.client ? *s.a : *s.b;
        EXPECT_EQ(e.Sock().m_Rtt.m_nLatest.Get(), c.expect) << c.name;
        // The round-trip estimate starts from a sample of 3 or 10 s on a 20 ms path, and 1 MiB
        // each way must still arrive within 20 s.
        ASSERT_TRUE(s.RunUntil([&] { return s.a->ReceivedAll() && s.b->ReceivedAll(); }, sim::Sec(20))) << c.name;
        EXPECT_TRUE(s.b->ReceivedIntact(1)) << c.name;
        EXPECT_TRUE(s.a->ReceivedIntact(1)) << c.name;
    }
}

TEST(KivSocketHandshake, ShortConnectPacketsAreRefused) {
    // The fixed part of a connect packet is 90 bytes, as steps 2 and 3 show. The lengths cover a
    // bare header, a cut inside the body and one byte too few.
    for (int len : {24, 60, 89}) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Make();
        // With everything on the link dropped, the injected packet is the only one the client
        // receives.
        s.link->SetDropHook([](sim::SimSide, uint64_t, const uint8_t*, size_t) { return true; });
        s.a->StartConnect();
        s.sched.RunUntil(sim::Ms(10));
        LogCapture log;
        std::vector<uint8_t> w = sim::MakeConnectWire(2, 0x0102, 0x0304, 0, 1234, 0, 0, len);
        s.a->Inject(w.data(), w.size(), s.b->SelfAddr());
        s.sched.RunFor(sim::Ms(1));
        // A refused packet leaves no trace in the client's state: the link stays idle and no peer
        // stream id is taken over.
        EXPECT_EQ(s.a->Sock().GetState(), kLinkIdle) << len;
        EXPECT_EQ(s.a->GetDesStreamID(), 0) << len;
        EXPECT_EQ(log.Count("connect packet refused"), 1) << len;
    }
}

// Only the stream's own punching channel is closed by a relayed confirm.
TEST(KivSocketHandshake, RelayTrailerClosesOnlyTheOwnPunchChannel) {
    struct Case {
        uint32_t confirmTrail;
        int closes77;
        int closes99;
    };
    for (const Case& c : {Case{77, 1, 0}, Case{99, 0, 0}}) {
        MachinePair s(sim::MachinePath(100, 20));
        s.Make();
        std::vector<uint8_t> req = sim::MakeConnectWire(1, 0, 0, 0, 0, 77);
        // Step 1 holds the sender's id big-endian, unlike the later steps, so it is written here
        // by hand. The header is then rewritten with the trailer bit and the relay flag.
        KivStoreBe16(req.data() + kConnectStreamIdOff, 0x0102);
        sim::WriteWireHead(req.data(), 1, 1, 0, 0, 0, kUdpTypeConnect | kUdpTypeTrailer, kUdpFlagRelay);
        s.b->Inject(req.data(), req.size(), s.a->SelfAddr());
        s.sched.RunFor(sim::Ms(1));
        ASSERT_EQ(s.b->Sock().GetState(), kLinkHalfOpen);
        // The request's trailer value 77 becomes the stream's own punching channel, against which
        // the confirm's trailer is compared.
        ASSERT_EQ(s.b->Sock().m_nTransID, 77u);
        std::vector<uint8_t> conf =
            sim::MakeConnectWire(3, 0x0304, 0x0102, 5, 0, c.confirmTrail, kUdpFlagRelay | kUdpFlagFinal);
        s.b->Inject(conf.data(), conf.size(), s.a->SelfAddr());
        s.sched.RunFor(sim::Ms(1));
        // The link connects whichever trailer the confirm carries; the trailer decides just about
        // the channel. A confirm with 77 closes channel 77 once, and one with 99 closes neither 77
        // nor 99.
        EXPECT_EQ(s.b->Sock().GetState(), kLinkConnected);
        EXPECT_EQ(s.b->TransClosed(77), c.closes77) << c.confirmTrail;
        EXPECT_EQ(s.b->TransClosed(99), c.closes99) << c.confirmTrail;
    }
}

}  // namespace
