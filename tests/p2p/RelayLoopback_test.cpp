// A stream through a relay engine on loopback: both ends announce one
// channel name to the relay, one connects through it by that name, the
// other accepts a plain stream; the relay pairs and forwards only with its
// role switched on.

#include <gtest/gtest.h>

#include <string>

#include "base/UdpHead.h"
#include "engine/TembrixImp.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/RawUdpPeer.h"
#include "tembrix/IKivTrans.h"
#include "tembrix/KivP2pPolicy.h"

using namespace kivtest;

namespace {

constexpr const char* kChan = "dev-a@dev-b#1";

struct Trio {
    StreamSink sinkR, sinkA, sinkB;
    ITembrix* r = nullptr;
    ITembrix* a = nullptr;
    ITembrix* b = nullptr;
    uint16_t portR = 0;
    ~Trio() {
        for (ITembrix* e : {a, b, r})
            if (e)
                e->Destroy();
    }
    bool Open(bool relayOn) {
        r = CreateTembrix();
        a = CreateTembrix();
        b = CreateTembrix();
        r->SetSink(&sinkR);
        a->SetSink(&sinkA);
        b->SetSink(&sinkB);
        KivP2pPolicy p{};
        GetKivP2pPolicy(r, &p);
        p.relayServer = relayOn ? 1 : 0;
        SetKivP2pPolicy(r, &p);
        if (r->Create("127.0.0.1", 0) != 1 || a->Create("127.0.0.1", 0) != 1 || b->Create("127.0.0.1", 0) != 1)
            return false;
        portR = PortOf(r->GetLocalAddr());
        a->GetKivTrans()->OpenChannel("127.0.0.1", portR, kChan, nullptr);
        b->GetKivTrans()->OpenChannel("127.0.0.1", portR, kChan, nullptr);
        return true;
    }
    CTembrixImp* R() { return static_cast<CTembrixImp*>(r); }
};

TEST(RelayLoopback, AStreamCrossesTheRelayBothWays) {
    Trio t;
    ASSERT_TRUE(t.Open(true));
    IKivTcp* ta = t.a->Connect("127.0.0.1", t.portR, 0, 0, 0, kConnectCfgValue, kChan, nullptr, nullptr, 0);
    ASSERT_NE(ta, nullptr);
    std::string err;
    ASSERT_TRUE(t.sinkA.Wait(
        [&] {
            StreamRecord* r = t.sinkA.FindLocked(ta);
            return r && r->connects > 0;
        },
        kStepLimitMs, "connect through the relay", &err))
        << err;
    ASSERT_TRUE(ta->IsConnected());
    uint16_t idB = 0;
    ASSERT_TRUE(t.sinkB.Wait(
        [&] {
            StreamRecord* r = t.sinkB.FirstConnectedLocked();
            if (r)
                idB = r->id;
            return r != nullptr;
        },
        kStepLimitMs, "accept through the relay", &err))
        << err;
    IKivTcp* tb = t.b->GetClientByStreamID(idB);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(ta->IsTransLink(), 1);
    EXPECT_EQ(tb->IsTransLink(), 1);
    EXPECT_EQ(t.r->GetTransFromLinkCount(), 1);
    EXPECT_EQ(t.r->GetClientsCount(), 0) << "the relay holds no stream of its own";

    Traffic tr;
    tr.bytes = Scaled<uint64_t>(8 << 20, 1 << 20);
    tr.seed = 3;
    TrafficSender sa, sb;
    sa.Start(ta, &t.sinkA, tr);
    tr.seed = 4;
    sb.Start(tb, &t.sinkB, tr);
    const SendOutcome oa = sa.Join(), ob = sb.Join();
    ASSERT_TRUE(AwaitDelivered(t.sinkB, tb, oa, 120000, &err)) << err;
    ASSERT_TRUE(AwaitDelivered(t.sinkA, ta, ob, 120000, &err)) << err;
    EXPECT_GT(t.R()->Relay().RelayedBytes(), static_cast<int64_t>(2 * tr.bytes));
    // The channels closed once the relay carried the stream.
    EXPECT_EQ(static_cast<CTembrixImp*>(t.a)->TransSessions().Count(), 0);
    EXPECT_EQ(static_cast<CTembrixImp*>(t.b)->TransSessions().Count(), 0);

    for (IKivTcp* s : {ta, tb})
        WaitFor([&] { return !s->IsConnected() || (s->IsAllSendDone(0) && s->IsAllSendDone(1)); }, kStepLimitMs);
    ta->Close(0);
    EXPECT_TRUE(WaitFor([&] { return tb->IsConnected() == 0; }, kStepLimitMs)) << "orderly close through the relay";
    ta->Destroy();
    tb->ReleaseLife();
}

TEST(RelayLoopback, WithTheRoleOffNothingPasses) {
    LogCapture log;
    Trio t;
    ASSERT_TRUE(t.Open(false));
    KivConnectInfo info{};
    info.connectTimeOut = 2;
    IKivTcp* ta = t.a->Connect("127.0.0.1", t.portR, 0, 0, 0, kConnectCfgValue, kChan, &info, nullptr, 0);
    ASSERT_NE(ta, nullptr);
    std::string err;
    ASSERT_TRUE(t.sinkA.Wait(
        [&] {
            StreamRecord* r = t.sinkA.FindLocked(ta);
            return r && r->connects > 0;
        },
        kStepLimitMs, "the connect's outcome", &err))
        << err;
    EXPECT_EQ(ta->IsConnected(), 0);
    EXPECT_EQ(t.b->GetClientsCount(), 0);
    EXPECT_EQ(t.r->GetTransFromLinkCount(), 0);
    EXPECT_GT(t.R()->RelayOffDrops(), 0);
    EXPECT_EQ(log.Count("relay datagram dropped: this engine does not relay"), 1) << "one line per 10 s";
    ta->Destroy();
}

TEST(RelayLoopback, ConnectByAnUnknownChannelReturnsNull) {
    Trio t;
    ASSERT_TRUE(t.Open(true));
    EXPECT_EQ(t.a->Connect("127.0.0.1", t.portR, 0, 0, 0, kConnectCfgValue, "no-such", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(static_cast<CTembrixImp*>(t.a)->StreamIDs().GetCount(), 0);
}

// The 5 s relay rates: every relayed byte counted once, into the window
// of the step that saw it; both rates come from the same total.
TEST(RelayLoopback, TheFiveSecondRatesCountEveryRelayedByte) {
    StreamSink sink;
    ITembrix* r = CreateTembrix();
    r->SetSink(&sink);
    KivP2pPolicy p{};
    GetKivP2pPolicy(r, &p);
    p.relayServer = 1;
    SetKivP2pPolicy(r, &p);
    ASSERT_EQ(r->Create("127.0.0.1", 0), 1);
    const uint16_t port = PortOf(r->GetLocalAddr());
    RawUdpPeer a, b;
    const uint32_t id = 0xabcdefu;
    auto datagram = [&](bool reg, int payload) {
        std::vector<unsigned char> d(kUdpHeadSize + payload + kUdpTailSize, 0);
        d[20] = (reg ? kUdpTypeRelayReg : kUdpTypeData) | kUdpTypeTrailer;
        d[21] = kUdpFlagRelay;
        KivStoreBe32(d.data() + d.size() - kUdpTailSize, id);
        KivUdpHeadSetChecksum(d.data());
        return d;
    };
    ASSERT_TRUE(a.SendTo(port, datagram(true, 0)));
    ASSERT_TRUE(WaitFor([&] { return r->GetTransFromLinkCount() == 1; }));
    ASSERT_TRUE(b.SendTo(port, datagram(true, 0)));
    CTembrixImp* imp = static_cast<CTembrixImp*>(r);
    ASSERT_TRUE(WaitFor([&] { return imp->Relay().Shard(id).View(id).b.id != 0; })) << "b paired";
    constexpr int kCount = 50, kPayload = 976;
    const int64_t before = imp->Relay().RelayedBytes();
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(a.SendTo(port, datagram(false, kPayload)));
    // Each relayed datagram counts its header and payload, not its trailer.
    ASSERT_TRUE(WaitFor([&] { return imp->Relay().RelayedBytes() == before + kCount * (kUdpHeadSize + kPayload); }));
    const int64_t total = imp->Relay().RelayedBytes();
    // Each window's rate stays for 5 s: follow them until one reads 0 after
    // the total was reached.
    int64_t sum = 0, last = -1, zeroAfter = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            long long in = 0, out = 0;
            r->GetTransFromLinkInputAndOutLastSecond(in, out);
            EXPECT_EQ(in, out);
            if (in != last) {
                sum += in * 5;
                last = in;
                zeroAfter = in == 0 && sum > 0 ? 1 : 0;
            }
            return zeroAfter == 1;
        },
        30000));
    // Integer division per window: at most 4 bytes short each.
    EXPECT_LE(sum, total);
    EXPECT_GE(sum, total - 8);
    r->Destroy();
}

}  // namespace
