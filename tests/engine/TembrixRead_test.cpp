// The engine's receive dispatch and accept on a real engine over loopback,
// fed crafted datagrams from bare sockets: which requests make a stream and
// which are dropped by the admission rules, and the lookups and walks over
// the streams the accept made.
//
// With one poller thread the datagrams of an engine socket are dispatched in
// arrival order, so a refused request of internal type 1 (which logs its
// refusal and nothing else) sent after the datagrams under test marks the
// point where all of them have been dispatched.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/TembrixImp.h"
#include "io/kiv_poller_pool.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/RawUdpPeer.h"
#include "support/VirtualClock.h"
#include "support/WaitFor.h"
#include "tembrix/ITembrix.h"

namespace {

// One poller thread, when set before the first engine starts the pool.
struct OnePoller {
    OnePoller() { kiv_poller_pool_set_size(0, 1); }
};

using kivtest::ConnectRequest;
using kivtest::RawUdpPeer;

constexpr const char* kBarrierLine = "connect request refused: internal type 1";
constexpr const char* kAttackedLine = "Warning,Server Maybe by someone Attacked";
constexpr const char* kOverflowLine = "== Server overflow stream count ==";

uint16_t PortOf(const sockaddr* a) { return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port); }

class TembrixRead : public ::testing::Test {
protected:
    void Open(const char* addr = "127.0.0.1") {
        e = static_cast<CTembrixImp*>(CreateTembrix());
        ASSERT_EQ(e->Create(addr, 0), 1);
        port = PortOf(e->GetLocalAddr());
    }
    void TearDown() override {
        if (e)
            e->Destroy();
        e = nullptr;
        base.ExpectSettled();
    }
    // Sends the marker request from its own socket and waits until the
    // dispatch logged it: everything sent before has been dispatched.
    void Barrier() {
        const int before = log.Count(kBarrierLine);
        ConnectRequest r;
        r.internalType = 1;
        ASSERT_TRUE(marker.SendTo(port, r.Wire()));
        ASSERT_TRUE(log.WaitLines([&](const std::vector<std::string>& lines) {
            int n = 0;
            for (const std::string& l : lines)
                n += l.find(kBarrierLine) != std::string::npos;
            return n > before;
        }));
    }
    // The local id the accept gave the request, or -1.
    int32_t LocalId(const RawUdpPeer& from, const ConnectRequest& r) {
        int32_t found = 0;
        uint16_t id = 0;
        const int32_t known = e->FilterIP().Find(from.Self(), r.peerStreamId, r.connectId, &found, &id);
        if (!found) {
            // Find entered the probe: take it back.
            e->FilterIP().Remove(from.Self(), r.peerStreamId, r.connectId);
            e->StreamIDs().RemoveID(id);
            return -1;
        }
        return known;
    }

    // The capture first, before any engine thread reads the log switch; then
    // the first engine of the process, which starts the pollers and the
    // sender, before the baseline.
    LogCapture log;
    OnePoller one;
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    RawUdpPeer marker{"127.0.0.1"};
    CTembrixImp* e = nullptr;
    uint16_t port = 0;
};

TEST_F(TembrixRead, DatagramsThatNameNoStreamAreDroppedWithoutReply) {
    Open();
    RawUdpPeer peer;
    ASSERT_TRUE(peer.Ok());
    ConnectRequest step2;  // des 0 but step 2: looked up under id 0
    step2.step = kConnectStepReply;
    ConnectRequest later;  // step 1 naming a stream that does not exist
    later.desStreamId = 4242;
    const std::vector<std::vector<unsigned char>> sends = {
        kivtest::WireHeader(kUdpTypeData, 4242, 1, 64), kivtest::WireHeader(kUdpTypeKeepalive, 4242, 1, 32),
        kivtest::WireHeader(kUdpTypeAck, 4242, 1, kUdpHeadAckSize), step2.Wire(), later.Wire()};
    for (const auto& d : sends)
        ASSERT_TRUE(peer.SendTo(port, d));
    Barrier();
    EXPECT_EQ(e->GetClientsCount(), 0);
    EXPECT_EQ(e->StreamIDs().GetCount(), 0);
    EXPECT_EQ(e->FilterIP().GetCount(), 0);
    EXPECT_TRUE(peer.Recv(0).empty());
}

TEST_F(TembrixRead, P2pAndRelayDatagramsAreDroppedAndCounted) {
    Open();
    // P2P control packets are dropped while the P2P function is off.
    e->EnableP2pFuction(0);
    RawUdpPeer peer;
    ConnectRequest p2p;
    p2p.flags = kUdpFlagP2p;
    ASSERT_TRUE(peer.SendTo(port, p2p.Wire()));
    ASSERT_TRUE(peer.SendTo(port, kivtest::WireHeader(kUdpTypeRelayReg, 0, 1, 40)));
    // Relayed: trailer bit with the relayed flag (the trailer's 4 bytes at the end).
    ASSERT_TRUE(peer.SendTo(port, kivtest::WireHeader(kUdpTypeData | kUdpTypeTrailer, 1, 1, 64, kUdpFlagRelay)));
    Barrier();
    // The relay role is off by default: both relay datagrams are dropped.
    EXPECT_EQ(e->UnservedDatagrams(), 1);
    EXPECT_EQ(e->RelayOffDrops(), 2);
    EXPECT_EQ(e->GetClientsCount(), 0);
    EXPECT_EQ(log.Count("P2P control datagram dropped"), 1);
    EXPECT_EQ(log.Count("relay datagram dropped: this engine does not relay"), 1);
}

TEST_F(TembrixRead, ARepeatedRequestGoesToItsStream) {
    Open();
    RawUdpPeer peer;
    ConnectRequest r;
    ASSERT_TRUE(peer.SendTo(port, r.Wire()));
    ASSERT_TRUE(peer.SendTo(port, r.Wire()));
    Barrier();
    EXPECT_EQ(e->GetClientsCount(), 1);
    EXPECT_EQ(e->StreamIDs().GetCount(), 1);
    EXPECT_EQ(e->FilterIP().GetCount(), 1);
    EXPECT_EQ(e->FilterLimite().GetCount(peer.Self()), 1);
    const int32_t id = LocalId(peer, r);
    ASSERT_GE(id, 0);
    CKivTcp* t = e->GetClientTcpByStreamID(static_cast<uint16_t>(id));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetDesStreamID(), r.peerStreamId);
    EXPECT_EQ(t->Machine().m_nConnectID, r.connectId);
    EXPECT_EQ(t->GetLinkDirect(), 0);
    EXPECT_EQ(PortOf(t->GetRemoteAddr()), peer.Port());
    EXPECT_STREQ(t->GetPathName(), kKivMasterSocketName);
    t->Release();

    // The same requester with another connection id is another request.
    ConnectRequest again = r;
    again.connectId = r.connectId + 1;
    ASSERT_TRUE(peer.SendTo(port, again.Wire()));
    Barrier();
    EXPECT_EQ(e->GetClientsCount(), 2);
    EXPECT_EQ(e->FilterLimite().GetCount(peer.Self()), 2);
}

// Acknowledgements are taken in only on a connected link: the accepted
// stream is half-open at most (its reply goes unanswered).
TEST_F(TembrixRead, AnAcknowledgementForAStreamNotYetConnectedIsDropped) {
    Open();
    RawUdpPeer peer;
    ConnectRequest r;
    ASSERT_TRUE(peer.SendTo(port, r.Wire()));
    Barrier();
    const int32_t id = LocalId(peer, r);
    ASSERT_GE(id, 0);
    for (uint8_t channel : {uint8_t(0), kUdpTypeChannel})
        ASSERT_TRUE(peer.SendTo(port, kivtest::WireHeader(kUdpTypeAck | channel, static_cast<uint16_t>(id), 1,
                                                          kUdpHeadAckSize, kUdpFlagNoMap)));
    Barrier();
    CKivTcp* t = e->GetClientTcpByStreamID(static_cast<uint16_t>(id));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->IsNetStateConnected(), 0);
    EXPECT_EQ(t->Machine().m_Info.m_nAcksRecv.Get(), 0u);
    t->Release();
}

// The bare peer completes the handshake by hand: request, the engine's
// reply (step 2, the local id at byte 56 little-endian), confirm (step 3),
// the engine's final step 4. The accepted stream is then connected.
int32_t Handshake(RawUdpPeer& peer, uint16_t port, const ConnectRequest& r) {
    if (!peer.SendTo(port, r.Wire()))
        return -1;
    std::vector<unsigned char> reply;
    for (int i = 0; i < 8 && reply.empty(); ++i) {
        std::vector<unsigned char> d = peer.Recv(kTestWaitLimitMs);
        if (d.size() >= static_cast<size_t>(kConnectPacketSize) && (d[20] & kUdpTypeMask) == kUdpTypeConnect &&
            KivLoadBe32(d.data() + 4) == kConnectStepReply)
            reply = d;
    }
    if (reply.empty())
        return -1;
    const uint16_t id = KivLoadLe16(reply.data() + kConnectStreamIdOff);
    ConnectRequest confirm = r;
    confirm.step = kConnectStepConfirm;
    confirm.desStreamId = id;
    if (!peer.SendTo(port, confirm.Wire()))
        return -1;
    for (int i = 0; i < 8; ++i) {
        std::vector<unsigned char> d = peer.Recv(kTestWaitLimitMs);
        if (d.size() >= static_cast<size_t>(kConnectPacketSize) && (d[20] & kUdpTypeMask) == kUdpTypeConnect &&
            KivLoadBe32(d.data() + 4) == kConnectStepFinal)
            return id;
    }
    return -1;
}

// The dispatch hands a connected stream its acknowledgements and never
// adopts a source address itself: only a packet the machine validated as
// this link's moves the peer address, logged once.
TEST_F(TembrixRead, AConnectedStreamTakesAcksAndFollowsOnlyValidatedPackets) {
    Open();
    RawUdpPeer peer, moved;
    ConnectRequest r;
    const int32_t id = Handshake(peer, port, r);
    ASSERT_GE(id, 0);
    CKivTcp* t = e->GetClientTcpByStreamID(static_cast<uint16_t>(id));
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitFor([&] { return t->IsNetStateConnected() == 1; }));
    const uint16_t des = static_cast<uint16_t>(id);

    // From another port: a keepalive and a data packet far outside the
    // receive window name the stream but prove nothing.
    ASSERT_TRUE(moved.SendTo(port, kivtest::WireHeader(kUdpTypeKeepalive, des, 1, 32)));
    ASSERT_TRUE(moved.SendTo(port, kivtest::WireHeader(kUdpTypeData, des, 0x40000000u, 64)));
    Barrier();
    ASSERT_TRUE(WaitFor([&] { return t->Machine().m_RecvQueue.GetCount() == 0; }));
    EXPECT_EQ(PortOf(t->GetRemoteAddr()), peer.Port());
    EXPECT_EQ(log.Count("change ip form"), 0);

    // An acknowledgement inside the send window is this link's: taken in,
    // and the peer followed to its new port, once.
    const uint32_t cum = t->Machine().m_SendChannel[1].m_nWndBase;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(moved.SendTo(
            port, kivtest::WireHeader(kUdpTypeAck | kUdpTypeChannel, des, cum, kUdpHeadAckSize, kUdpFlagNoMap)));
    EXPECT_TRUE(WaitFor([&] { return PortOf(t->GetRemoteAddr()) == moved.Port(); }));
    EXPECT_TRUE(WaitFor([&] { return t->Machine().m_Info.m_nAcksRecv.Get() == 2; }));
    Barrier();
    EXPECT_EQ(log.Count("change ip form"), 1);
    EXPECT_EQ(log.Count(", src:" + std::to_string(id) + " - des: " + std::to_string(r.peerStreamId)), 1);
    t->Release();
}

TEST_F(TembrixRead, ShortAndNonPlainRequestsAreRefused) {
    Open();
    RawUdpPeer peer;
    ConnectRequest shortOne;
    shortOne.len = kConnectPacketSize - 1;
    ASSERT_TRUE(peer.SendTo(port, shortOne.Wire()));
    // Multipath paths (type 3) are served.
    for (uint8_t type : {2}) {
        ConnectRequest r;
        r.internalType = type;
        ASSERT_TRUE(peer.SendTo(port, r.Wire()));
    }
    Barrier();
    EXPECT_EQ(log.Count("connect request refused: 89 bytes is too short"), 1);
    EXPECT_EQ(log.Count("connect request refused: internal type 2"), 1);
    EXPECT_EQ(e->GetClientsCount(), 0);
    EXPECT_EQ(e->StreamIDs().GetCount(), 0);
}

TEST_F(TembrixRead, TheThirdStreamOfOneSourceIsRefusedAndLeavesNothingBehind) {
    Open();
    e->SetSameSrcMaxCount(2);
    RawUdpPeer peer, otherPort;
    for (uint16_t sid = 1; sid <= 3; ++sid) {
        ConnectRequest r;
        r.peerStreamId = sid;
        ASSERT_TRUE(peer.SendTo(port, r.Wire()));
    }
    ASSERT_TRUE(log.WaitFor(kAttackedLine));
    Barrier();
    EXPECT_EQ(log.Count("Server Limite stream count == 3*"), 1);
    EXPECT_EQ(e->GetClientsCount(), 2);
    EXPECT_EQ(e->StreamIDs().GetCount(), 2);
    EXPECT_EQ(e->FilterIP().GetCount(), 2);
    EXPECT_EQ(e->FilterLimite().GetCount(peer.Self()), 2);
    ConnectRequest third;
    third.peerStreamId = 3;
    EXPECT_EQ(LocalId(peer, third), -1);

    // Another port of the same address is counted on its own.
    ConnectRequest r;
    ASSERT_TRUE(otherPort.SendTo(port, r.Wire()));
    Barrier();
    EXPECT_EQ(e->GetClientsCount(), 3);
    EXPECT_EQ(e->FilterLimite().GetCount(otherPort.Self()), 1);
}

TEST_F(TembrixRead, AnIPv6PeerIsCountedOnItsOwn) {
    Open("::1");
    RawUdpPeer v6("::1", AF_INET6);
    ASSERT_TRUE(v6.Ok());
    e->SetSameSrcMaxCount(1);
    ConnectRequest a, b;
    b.peerStreamId = 8;
    ASSERT_TRUE(v6.SendTo(port, a.Wire()));
    ASSERT_TRUE(v6.SendTo(port, b.Wire()));
    ASSERT_TRUE(log.WaitFor(kAttackedLine));
    RawUdpPeer v6b("::1", AF_INET6);
    ASSERT_TRUE(v6b.SendTo(port, a.Wire()));
    ASSERT_TRUE(WaitFor([&] { return e->GetClientsCount() == 2; }));
    EXPECT_EQ(e->FilterLimite().GetCount(v6.Self()), 1);
    EXPECT_EQ(e->FilterLimite().GetCount(v6b.Self()), 1);
    EXPECT_EQ(e->FilterIP().GetCount(), 2);
}

struct BlackCase {
    const char* engineAddr;
    const char* name;
};

class TembrixBlackList : public TembrixRead, public ::testing::WithParamInterface<BlackCase> {};

// An IPv4 peer reaches an engine on "::" as ::ffff:a.b.c.d: listed all the same.
TEST_P(TembrixBlackList, RefusesListedPeersAndDisconnectsLiveOnes) {
    Open(GetParam().engineAddr);
    RawUdpPeer listed("127.0.0.2"), live("127.0.0.3");
    ASSERT_TRUE(listed.Ok());
    ASSERT_TRUE(live.Ok());
    ConnectRequest r;
    ASSERT_TRUE(live.SendTo(port, r.Wire()));
    Barrier();
    ASSERT_EQ(e->GetClientsCount(), 1);

    ASSERT_EQ(e->AddBlackIP("127.0.0.2"), 1);
    ASSERT_TRUE(listed.SendTo(port, r.Wire()));
    Barrier();
    EXPECT_EQ(e->GetClientsCount(), 1);
    EXPECT_EQ(log.Count("AddBlackIP: closed"), 0);

    ASSERT_EQ(e->AddBlackIP("127.0.0.3"), 1);
    EXPECT_EQ(log.Count("AddBlackIP: closed 1 connection(s) of blacklisted peer"), 1);

    // Cleared: the flag stays, the list is empty, nothing is refused.
    e->ClearBlackIP();
    ASSERT_TRUE(listed.SendTo(port, r.Wire()));
    Barrier();
    EXPECT_EQ(e->GetClientsCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Families, TembrixBlackList,
                         ::testing::Values(BlackCase{"127.0.0.1", "ipv4"}, BlackCase{"::", "mapped"}),
                         [](const ::testing::TestParamInfo<BlackCase>& i) { return std::string(i.param.name); });

TEST_F(TembrixRead, The65535thIdIsTheLastOneAdmitted) {
    Open();
    // Held ids beyond the streams: the allocator alone decides.
    std::vector<uint16_t> seeded;
    for (int i = 0; i < kKivMaxHeldIDsToAdmit; ++i)
        seeded.push_back(static_cast<uint16_t>(e->StreamIDs().GetNewStreamID()));
    ASSERT_EQ(e->StreamIDs().GetCount(), 65534);
    RawUdpPeer peer;
    ConnectRequest a, b;
    b.peerStreamId = 9;
    ASSERT_TRUE(peer.SendTo(port, a.Wire()));
    ASSERT_TRUE(peer.SendTo(port, b.Wire()));
    ASSERT_TRUE(log.WaitFor(kOverflowLine));
    EXPECT_EQ(log.Count("Server overflow stream count 2 - 65535 =="), 1);
    EXPECT_EQ(e->GetClientsCount(), 1);
    EXPECT_EQ(e->StreamIDs().GetCount(), 65535);
    // Connects obey the same limit.
    EXPECT_EQ(e->Connect("127.0.0.1", peer.Port(), 0, 0, 0, 0, nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(log.Count("Server overflow stream count 1 - 65535 =="), 1);
    for (uint16_t id : seeded)
        e->StreamIDs().RemoveID(id);
}

TEST_F(TembrixRead, LookupsAndTheWalkOverStreams) {
    Open();
    RawUdpPeer peer;
    ConnectRequest r;
    ASSERT_TRUE(peer.SendTo(port, r.Wire()));
    Barrier();
    const int32_t id = LocalId(peer, r);
    ASSERT_GE(id, 0);
    EXPECT_EQ(e->GetClientTcpByStreamID(static_cast<uint16_t>(id + 1)), nullptr);
    // Unknown ids are ignored.
    e->CloseTcpByStreamID(static_cast<uint16_t>(id + 1), 0, 0);

    // The default body answers 1: exactly one callback, result 1.
    struct CountingSink : IKivTcpSink {
        int calls = 0;
        int OnLoopCheckClientsEvent(int code, IKivBuff*, IKivTcp*) override {
            ++calls;
            return code;
        }
    } sink;
    e->SetSink(&sink);
    ASSERT_TRUE(peer.SendTo(port, [] {
        ConnectRequest two;
        two.peerStreamId = 99;
        return two.Wire();
    }()));
    Barrier();
    EXPECT_EQ(e->CheckAllClientContext(1, nullptr), 1);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(e->CheckAllClientContext(0, nullptr), 0);
    EXPECT_EQ(sink.calls, 3);
    e->SetSink(nullptr);
    EXPECT_EQ(e->CheckAllClientContext(1, nullptr), 0);

    // No stream of this engine connected with auto-reconnect to that target.
    EXPECT_EQ(e->RemoveReconnectTargetTcp("127.0.0.1", peer.Port()), 0);
    EXPECT_EQ(log.Count("RemoveReconnectTargetTcp 127.0.0.1 - " + std::to_string(peer.Port()) + " failed"), 1);
}

TEST(TembrixSpan, TheStampMovesOnlyOnceTheSpanPassed) {
    VirtualClock clock(500000);
    uint64_t stamp = clock.Now() - 999;
    EXPECT_EQ(CTembrixImp::KivCheckSpanTimeAndUpdate(stamp, 1000), 0);
    EXPECT_EQ(stamp, clock.Now() - 999);
    clock.Advance(1);
    EXPECT_EQ(CTembrixImp::KivCheckSpanTimeAndUpdate(stamp, 1000), 1);
    EXPECT_EQ(stamp, clock.Now());
}

// With the default pool an engine socket is served by two poller threads, so
// copies of one request are accepted concurrently: the repeat-connect filter
// lets exactly one of them make the stream. Every copy is answered by that
// stream (step 2).
TEST(TembrixReadConcurrent, CopiesOfARequestOnTwoPollersMakeOneStream) {
    kivtest::WarmEngines warm;
    if (kiv_poller_pool_size(0) < 2)
        GTEST_SKIP() << "one poller thread on this machine: no concurrent dispatch to test";
    kivtest::EngineBaseline base;
    CTembrixImp* e = static_cast<CTembrixImp*>(CreateTembrix());
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    const uint16_t port = PortOf(e->GetLocalAddr());
    constexpr int kPeers = 4, kRequests = 50, kCopies = 3;
    std::vector<std::unique_ptr<RawUdpPeer>> peers;
    for (int p = 0; p < kPeers; ++p)
        peers.push_back(std::make_unique<RawUdpPeer>());
    for (int c = 0; c < kCopies; ++c)
        for (int i = 0; i < kRequests; ++i)
            for (auto& p : peers) {
                ConnectRequest r;
                r.peerStreamId = static_cast<uint16_t>(i + 1);
                r.connectId = 5000 + static_cast<uint32_t>(i);
                ASSERT_TRUE(p->SendTo(port, r.Wire()));
            }
    // Each stream answers the copies it takes (step 2, addressed to the
    // requester's stream id); a copy that meets the new entry before its
    // stream is in the client table is dropped, so only the first answer of
    // each request is awaited.
    for (auto& p : peers) {
        std::vector<bool> answered(kRequests + 1, false);
        int left = kRequests;
        while (left > 0) {
            const std::vector<unsigned char> d = p->Recv(kTestWaitLimitMs);
            ASSERT_FALSE(d.empty()) << left << " requests unanswered";
            if ((d[20] & kUdpTypeMask) != kUdpTypeConnect || KivLoadBe32(d.data() + 4) != kConnectStepReply)
                continue;
            const uint16_t sid = KivLoadBe16(d.data() + 16);
            if (sid >= 1 && sid <= kRequests && !answered[sid]) {
                answered[sid] = true;
                --left;
            }
        }
    }
    EXPECT_EQ(e->GetClientsCount(), kPeers * kRequests);
    EXPECT_EQ(e->StreamIDs().GetCount(), kPeers * kRequests);
    EXPECT_EQ(e->FilterIP().GetCount(), kPeers * kRequests);
    for (auto& p : peers)
        EXPECT_EQ(e->FilterLimite().GetCount(p->Self()), kRequests);
    e->Destroy();
    base.ExpectSettled();
}

}  // namespace
