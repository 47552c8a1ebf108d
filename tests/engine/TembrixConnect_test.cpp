// The engine's outgoing Connect on a real engine over loopback, towards a
// bare socket that records the handshake's first step and never answers:
// what the stream is built with, where its request leaves from, the
// time-out rules and the refusals.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/RawUdpPeer.h"
#include "support/StreamSink.h"
#include "tembrix/ITembrix.h"

namespace {

using kivtest::RawUdpPeer;

constexpr int kRecvLimitMs = 20000;

CKivTcp* TcpOf(IKivTcp* t) { return static_cast<CKivTcp*>(t); }

// The first step of a handshake as it arrived on the wire.
struct Request {
    bool ok = false;
    uint32_t step = 0;
    uint16_t des = 0;
    uint32_t connectId = 0;
    uint16_t streamId = 0;
    int len = 0;
};

Request NextRequest(RawUdpPeer& peer) {
    Request r;
    const std::vector<unsigned char> d = peer.Recv(kRecvLimitMs);
    if (d.size() < static_cast<size_t>(kConnectPacketSize) || (d[20] & kUdpTypeMask) != kUdpTypeConnect)
        return r;
    r.ok = true;
    r.step = KivLoadBe32(d.data() + 4);
    r.des = KivLoadBe16(d.data() + 16);
    r.connectId = KivLoadBe32(d.data() + kConnectIdOff);
    r.streamId = KivLoadBe16(d.data() + kConnectStreamIdOff);
    r.len = static_cast<int>(d.size());
    return r;
}

class TembrixConnect : public ::testing::Test {
protected:
    void SetUp() override {
        e = static_cast<CTembrixImp*>(CreateTembrix());
        ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
        ASSERT_TRUE(peer.Ok());
    }
    void TearDown() override {
        if (e)
            e->Destroy();
        base.ExpectSettled();
    }
    // An asynchronous connect to the silent peer, without life.
    CKivTcp* Start(KivConnectInfo* info = nullptr, IKivBuff* data = nullptr, long noLife = 1) {
        return TcpOf(e->Connect("127.0.0.1", peer.Port(), 0, 0, 0, 0, nullptr, info, data, noLife));
    }

    // The capture first, before any engine thread reads the log switch; then
    // the first engine of the process, which starts the pollers and the
    // sender, before the baseline.
    LogCapture log;
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    RawUdpPeer peer;
    CTembrixImp* e = nullptr;
};

TEST_F(TembrixConnect, AnAsyncConnectSendsItsRequestAndCarriesTheCallersValues) {
    CKivTcp* t = TcpOf(e->Connect("127.0.0.1", peer.Port(), 0, 77, 250000, 30, nullptr, nullptr, nullptr, 0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->IsConnected(), 0);
    EXPECT_EQ(t->GetLifeCount(), 1);
    EXPECT_EQ(t->GetUserData(), 77u);
    EXPECT_EQ(t->GetKivCfg()[KivCfg::kFixedRate], 250000);
    EXPECT_EQ(t->GetKivCfg()[KivCfg::kExpectLoss], 30);
    EXPECT_EQ(t->GetLinkDirect(), 1);
    EXPECT_EQ(e->GetClientsCount(), 1);
    CKivTcp* found = e->GetClientTcpByStreamID(t->GetStreamID());
    EXPECT_EQ(found, t);
    if (found)
        found->Release();

    // Job 24 sends step 1 from the algorithm shard.
    const Request r = NextRequest(peer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.step, kConnectStepRequest);
    EXPECT_EQ(r.des, 0);
    EXPECT_EQ(r.streamId, t->GetStreamID());
    EXPECT_EQ(r.connectId, t->Machine().m_nConnectID);
    EXPECT_EQ(r.len, kConnectPacketSize);
    EXPECT_EQ(log.Count("Tembrix new Connect to 127.0.0.1 - " + std::to_string(peer.Port())), 1);
    t->Destroy();
}

TEST_F(TembrixConnect, TheNoLifeFlagHandsOutAStreamWithoutLife) {
    CKivTcp* t = Start(nullptr, nullptr, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetLifeCount(), 0);
    // Two connects take distinct connection ids.
    CKivTcp* u = Start(nullptr, nullptr, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(t->Machine().m_nConnectID, u->Machine().m_nConnectID);
    EXPECT_NE(t->GetStreamID(), u->GetStreamID());
    EXPECT_EQ(e->GetClientsCount(), 2);
}

TEST_F(TembrixConnect, TheConnectTimeOutComesFromOptionsThenThePreCreateRecordThenTheEngine) {
    struct Case {
        uint8_t optionS;
        int32_t preCreateS;
        int engineS;
        int32_t wantMs;
    } cases[] = {{3, 2, 5, 3000}, {0, 2, 5, 2000}, {0, 0, 5, 5000}, {0, 0, 10, 10000}, {1, 0, 10, 1000}};
    int32_t* cfg = e->GetPreCreateKivTcpCfg();
    for (const Case& c : cases) {
        KivConnectInfo info;
        info.connectTimeOut = c.optionS;
        cfg[KivCfg::kConnectTimeOutS] = c.preCreateS;
        e->SetConnectTimeOut(c.engineS);
        CKivTcp* t = Start(&info);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Machine().m_nConnectTimeOut, c.wantMs)
            << int(c.optionS) << " " << c.preCreateS << " " << c.engineS;
    }
    cfg[KivCfg::kConnectTimeOutS] = 0;
}

TEST_F(TembrixConnect, APathNameChoosesTheSocketAndAnUnknownOneTheMasterSocket) {
    ASSERT_EQ(e->AddBinding("127.0.0.1", 0, "side"), 1);
    CSubUdpHelper side(e->Udp().GetSubUdp("side"));
    CSubUdpHelper master(e->Udp().GetSubUdp(kKivMasterSocketName));
    ASSERT_NE(side.Get(), nullptr);

    KivConnectInfo named;
    strcpy(named.pathName, "side");
    CKivTcp* t = Start(&named);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Machine().m_pSubUdp, static_cast<IRef*>(side.Get()));
    EXPECT_STREQ(t->GetPathName(), "side");
    ASSERT_TRUE(NextRequest(peer).ok);

    KivConnectInfo unknown;
    strcpy(unknown.pathName, "nosuch");
    CKivTcp* u = Start(&unknown);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Machine().m_pSubUdp, static_cast<IRef*>(master.Get()));
    EXPECT_STREQ(u->GetPathName(), "nosuch");

    // Without options the stream takes the master socket's name.
    CKivTcp* v = Start();
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->GetPathName(), kKivMasterSocketName);
}

TEST_F(TembrixConnect, InitDataTravelsUpToTheLimitAndBeyondItTheConnectIsRefused) {
    std::vector<unsigned char> bytes(CKivTcp::kMaxInitData + 1, 0x5a);
    CKivBuff* big = GetEmptyKivBuff(static_cast<int>(bytes.size()));
    big->Bind(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(Start(nullptr, big), nullptr);
    EXPECT_EQ(log.Count("Connect refused: 1025 bytes of connect init data"), 1);
    EXPECT_EQ(e->StreamIDs().GetCount(), 0);
    big->Release();

    CKivBuff* most = GetEmptyKivBuff(CKivTcp::kMaxInitData);
    most->Bind(bytes.data(), CKivTcp::kMaxInitData);
    CKivTcp* t = Start(nullptr, most);
    most->Release();
    ASSERT_NE(t, nullptr);
    const Request r = NextRequest(peer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.len, kConnectPacketSize + CKivTcp::kMaxInitData);
}

TEST_F(TembrixConnect, RefusedConnectsAllocateNothing) {
    EXPECT_EQ(e->Connect("127.0.0.1", peer.Port(), 0, 0, 0, 0, "chan", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(log.Count("Tembrix new Connect to .... chan - 4 -"), 1);
    EXPECT_EQ(log.Count("Connect refused: no punch channel chan is open"), 1);
    e->CancelAllConnecting();
    EXPECT_EQ(Start(), nullptr);
    EXPECT_EQ(e->StreamIDs().GetCount(), 0);
    EXPECT_EQ(e->GetClientsCount(), 0);

    // An engine that was never created has nowhere to keep a stream.
    CTembrixImp* fresh = static_cast<CTembrixImp*>(CreateTembrix());
    EXPECT_EQ(fresh->Connect("127.0.0.1", peer.Port(), 0, 0, 0, 0, nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(fresh->StreamIDs().GetCount(), 0);
    fresh->Destroy();
}

// Options byte 7 = 1 bounds the synchronous wait: it returns unconnected and
// the machine gives up on its own after that second.
TEST_F(TembrixConnect, ASyncConnectToASilentPeerReturnsUnconnected) {
    KivConnectInfo info;
    info.connectTimeOut = 1;
    e->SetConnectTimeOut(30);
    kivtest::StreamSink sink;
    e->SetSink(&sink);
    CKivTcp* t = TcpOf(e->Connect("127.0.0.1", peer.Port(), 1, 0, 0, 0, nullptr, &info, nullptr, 0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->IsConnected(), 0);
    ASSERT_TRUE(NextRequest(peer).ok);
    EXPECT_TRUE(log.WaitFor("TryConnect timeout"));
    std::string err;
    EXPECT_TRUE(sink.Wait(
        [&] {
            kivtest::StreamRecord* r = sink.FindLocked(t);
            return r && r->connects == 1;
        },
        kRecvLimitMs, "OnStreamConnect", &err))
        << err;
    EXPECT_NE(sink.With(t, [](kivtest::StreamRecord* r) { return r ? r->connectCode : 0; }), 0);
    EXPECT_EQ(t->IsConnected(), 0);
    t->Destroy();
    e->Destroy();
    e = nullptr;
}

// Two engines on loopback: the connecting side's synchronous Connect returns
// connected, and both sides hear of it, the accepting side after its
// pre-connect callback.
TEST(TembrixConnectPair, BothSidesReportTheConnect) {
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    kivtest::StreamSink sa, sb;
    ITembrix* a = CreateTembrix();
    ITembrix* b = CreateTembrix();
    a->SetSink(&sa);
    b->SetSink(&sb);
    ASSERT_EQ(a->Create("127.0.0.1", 0), 1);
    ASSERT_EQ(b->Create("127.0.0.1", 0), 1);
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(b->GetLocalAddr())->sin_port);
    IKivTcp* t = a->Connect("127.0.0.1", port, 1, 0, 0, 0, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->IsConnected(), 1);
    std::string err;
    ASSERT_TRUE(sa.Wait(
        [&] {
            kivtest::StreamRecord* r = sa.FindLocked(t);
            return r && r->connects == 1;
        },
        kRecvLimitMs, "OnStreamConnect on the connecting side", &err))
        << err;
    EXPECT_EQ(sa.With(t, [](kivtest::StreamRecord* r) { return r->connectCode; }), 0);
    ASSERT_TRUE(sb.Wait([&] { return sb.FirstConnectedLocked() != nullptr; }, kRecvLimitMs,
                        "OnStreamConnect on the accepting side", &err))
        << err;
    const std::vector<kivtest::StreamSink::Call> accepted = sb.Calls("OnStreamConnect");
    ASSERT_EQ(accepted.size(), 1u);
    CKivTcp* peerSide = static_cast<CTembrixImp*>(b)->GetClientTcpByStreamID(accepted[0].id);
    ASSERT_NE(peerSide, nullptr);
    EXPECT_EQ(peerSide->GetDesStreamID(), t->GetStreamID());
    EXPECT_EQ(t->GetDesStreamID(), peerSide->GetStreamID());
    EXPECT_EQ(sb.With(peerSide, [](kivtest::StreamRecord* r) { return r->connectCode; }), 0);
    peerSide->Release();
    const std::vector<std::string> order = sb.Order(accepted[0].id);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "OnStreamPreConnect");
    EXPECT_LT(std::find(order.begin(), order.end(), "OnStreamPreConnect") - order.begin(),
              std::find(order.begin(), order.end(), "OnStreamConnect") - order.begin());
    for (const std::string& f : sa.ThreadFaults())
        ADD_FAILURE() << f;
    for (const std::string& f : sb.ThreadFaults())
        ADD_FAILURE() << f;
    t->Destroy();
    a->Destroy();
    b->Destroy();
    base.ExpectSettled();
}

// The application's ways to end a stream from the engine: the reconnect
// target removal closes the connecting side's stream, a close by id the
// accepting side's; either way the other side hears OnStreamBroken.
TEST(TembrixConnectPair, StreamsEndedThroughTheEngineBreakTheirPeers) {
    LogCapture log;
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    kivtest::StreamSink sa, sb;
    ITembrix* a = CreateTembrix();
    ITembrix* b = CreateTembrix();
    a->SetSink(&sa);
    b->SetSink(&sb);
    ASSERT_EQ(a->Create("127.0.0.1", 0), 1);
    ASSERT_EQ(b->Create("127.0.0.1", 0), 1);
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(b->GetLocalAddr())->sin_port);
    std::string err;
    // The accepting side's stream for the connecting one.
    auto accepted = [&](IKivTcp* t) -> uint16_t {
        uint16_t id = 0;
        sb.Wait(
            [&] {
                for (auto& r : sb.RecordsLocked())
                    if (r->connects > 0 && r->tcp && r->tcp->GetDesStreamID() == t->GetStreamID())
                        id = r->id;
                return id != 0;
            },
            kRecvLimitMs, "the accepted stream");
        return id;
    };
    auto brokenOn = [&](kivtest::StreamSink& sink, uint16_t id) {
        return sink.Wait(
            [&] {
                for (auto& r : sink.RecordsLocked())
                    if (r->id == id && r->broken > 0)
                        return true;
                return false;
            },
            kRecvLimitMs, "OnStreamBroken", &err);
    };

    KivConnectInfo again;
    again.flags = kKivConnectAutoReconnect;
    IKivTcp* t = a->Connect("127.0.0.1", port, 1, 0, 0, 0, nullptr, &again, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->IsConnected(), 1);
    const uint16_t first = accepted(t);
    ASSERT_NE(first, 0);
    EXPECT_EQ(a->RemoveReconnectTargetTcp("127.0.0.1", port), 1);
    EXPECT_EQ(log.Count("RemoveReconnectTargetTcp 127.0.0.1 - " + std::to_string(port) + " ok"), 1);
    EXPECT_EQ(t->GetKivLinkConnectInfo()->flags & kKivConnectAutoReconnect, 0);
    EXPECT_TRUE(brokenOn(sb, first)) << err;
    // Only one stream had that target.
    EXPECT_EQ(a->RemoveReconnectTargetTcp("127.0.0.1", port), 0);

    IKivTcp* u = a->Connect("127.0.0.1", port, 1, 0, 0, 0, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->IsConnected(), 1);
    const uint16_t second = accepted(u);
    ASSERT_NE(second, 0);
    b->CloseTcpByStreamID(second, 0, 0);
    EXPECT_TRUE(brokenOn(sa, u->GetStreamID())) << err;

    t->Destroy();
    u->Destroy();
    a->Destroy();
    b->Destroy();
    base.ExpectSettled();
}

}  // namespace
