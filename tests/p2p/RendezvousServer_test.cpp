// The rendezvous server and the LAN responder in virtual time: pairing and
// its connect-tos, attempt numbers, legs, the same-network bit, acks and
// RTTs, expiry, and the limits that keep the role from being an amplifier
// or a way to take over another side's job.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/P2pSim.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

using kivtest::P2pSim;
using kivtest::Sa;
using kivtest::SentDatagram;
using kivtest::V4;
using Bytes = std::vector<unsigned char>;

Bytes Register(const std::string& key, bool subLeg, const sockaddr_in6& local, uint16_t rtt = 0, uint8_t repeat = 0,
               int len = kP2pRegisterLen) {
    Bytes d(kP2pRegisterLen);
    KivP2pBuildHead(d.data(), kP2pRegisterLen, subLeg ? kP2pCodeRegisterSub : kP2pCodeRegister, key);
    KivP2pPutAddr(d.data() + kP2pRegLocalOff, Sa(local));
    KivP2pPutRtt(d.data() + kP2pRegRttOff, rtt);
    d[kP2pRegRepeatOff] = repeat;
    d.resize(static_cast<size_t>(len));
    return d;
}

const sockaddr_in6 kALocal = V4("192.168.1.10", 5001);
const sockaddr_in6 kBLocal = V4("192.168.2.20", 5002);
const sockaddr_in6 kAPub = V4("1.2.3.4", 40000);
const sockaddr_in6 kBPub = V4("5.6.7.8", 50000);

struct Server : P2pSim {
    std::vector<SentDatagram> ConnectTos(const sockaddr_in6& to) {
        std::vector<SentDatagram> v;
        for (const SentDatagram& d : srvHost.Sent(kP2pCodeConnectTo))
            if (KivP2pSameAddr(Sa(d.to), Sa(to)))
                v.push_back(d);
        return v;
    }
};

TEST(RendezvousServer, PairingSendsConnectTosThreeTimesFirstThenOnce) {
    LogCapture log;
    Server s;
    s.ToServer(Register("A@B", false, kALocal), kAPub);
    EXPECT_TRUE(s.srvHost.Sent(kP2pCodeConnectTo).empty());
    s.ToServer(Register("B@A", false, kBLocal), kBPub);
    EXPECT_EQ(s.ConnectTos(kAPub).size(), 3u);
    EXPECT_EQ(s.ConnectTos(kBPub).size(), 3u);
    EXPECT_EQ(log.Count("SRV PAIR B@A <-> A@B -> C2C [align]"), 1);
    // Attempt numbers cycle 1, 2, 3, 1 with each pairing; later pairings send once.
    const uint8_t want[] = {1, 2, 3, 1};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            s.clock.Advance(rendezvousPairIntervalMs);
            s.srvHost.sent.clear();
            s.ToServer(Register(i % 2 ? "A@B" : "B@A", false, i % 2 ? kALocal : kBLocal), i % 2 ? kAPub : kBPub);
            EXPECT_EQ(s.ConnectTos(kAPub).size(), 1u);
            EXPECT_EQ(s.ConnectTos(kBPub).size(), 1u);
        }
        for (const SentDatagram& d : s.srvHost.Sent(kP2pCodeConnectTo))
            EXPECT_EQ(d.bytes[kP2pCtFlagsOff] >> kP2pCtAttemptShift, want[i]) << i;
    }
    EXPECT_EQ(log.Count("C2C [align]"), 1);
    // Each side's connect-to carries its own key, goes through the socket
    // that heard its first register, and names the other side.
    for (const SentDatagram& d : s.ConnectTos(kAPub)) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.bytes.data() + kP2pKeyOff)), "A@B");
        EXPECT_EQ(d.sock, s.srvHost.master);
        sockaddr_in6 pub;
        KivP2pReadAddr(d.bytes.data(), kP2pConnectToLen, kP2pCtMasterPubOff, &pub);
        EXPECT_TRUE(KivP2pSameAddr(Sa(pub), Sa(kBPub)));
    }
}

TEST(RendezvousServer, APartnerWithOnlyASubLegIsNamedByItsSubLeg) {
    Server s;
    s.ToServer(Register("A@B", false, kALocal), kAPub);
    s.ToServer(Register("B@A", true, kBLocal), kBPub);
    const auto toA = s.ConnectTos(kAPub);
    ASSERT_EQ(toA.size(), 3u);
    const Bytes& d = toA[0].bytes;
    EXPECT_EQ(d[kP2pCtFlagsOff] & 0x3F, kP2pCtHasSub);
    EXPECT_EQ(Bytes(d.begin() + kP2pCtMasterPubOff, d.begin() + kP2pCtSubLocalOff), Bytes(56, 0));
    sockaddr_in6 sub;
    KivP2pReadAddr(d.data(), kP2pConnectToLen, kP2pCtSubPubOff, &sub);
    EXPECT_TRUE(KivP2pSameAddr(Sa(sub), Sa(kBPub)));
    // B's connect-to goes to its only leg, its sub leg's observed address.
    EXPECT_EQ(s.ConnectTos(kBPub).size(), 3u);
}

TEST(RendezvousServer, TheSameNetworkBitComparesPublicIpsNotPorts) {
    struct Case {
        const char* name;
        sockaddr_in6 aPub, bPub, aLocal, bLocal;
        bool same;
    } cases[] = {
        {"one NAT, one /24", V4("1.2.3.4", 40000), V4("1.2.3.4", 40123), V4("192.168.1.10", 1), V4("192.168.1.20", 2),
         true},
        {"one NAT, two /24s", V4("1.2.3.4", 40000), V4("1.2.3.4", 40123), V4("192.168.1.10", 1), V4("192.168.2.20", 2),
         false},
        {"two NATs, one /24", V4("1.2.3.4", 40000), V4("1.2.3.5", 40000), V4("192.168.1.10", 1), V4("192.168.1.20", 2),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        s.ToServer(Register("A@B", false, c.aLocal), c.aPub);
        s.ToServer(Register("B@A", false, c.bLocal), c.bPub);
        const auto toA = s.ConnectTos(c.aPub);
        ASSERT_FALSE(toA.empty());
        EXPECT_EQ((toA[0].bytes[kP2pCtFlagsOff] & kP2pCtSameNet) != 0, c.same);
    }
}

TEST(RendezvousServer, AcksAndRttsNeedTheWholeRegister) {
    struct Case {
        int len;
        uint8_t repeat;
        bool job;
        bool ack;
        uint16_t rtt;  // passed on in the partner's connect-to
    } cases[] = {
        {157, 0, true, true, 77}, {157, 1, true, false, 77}, {156, 0, true, false, 0},
        {154, 0, true, false, 0}, {153, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        Server s;
        s.ToServer(Register("A@B", false, kALocal, 77, c.repeat, c.len), kAPub);
        EXPECT_EQ(s.srv.JobCount(), c.job ? 1u : 0u);
        const auto acks = s.srvHost.Sent(kP2pCodeRegisterAck);
        ASSERT_EQ(acks.size(), c.ack ? 1u : 0u);
        if (c.ack) {
            EXPECT_TRUE(KivP2pSameAddr(Sa(acks[0].to), Sa(kAPub)));
            EXPECT_EQ(acks[0].bytes.size(), static_cast<size_t>(kP2pAckLen));
        }
        s.ToServer(Register("B@A", false, kBLocal, 0, 1), kBPub);
        const auto toB = s.ConnectTos(kBPub);
        if (c.job) {
            ASSERT_FALSE(toB.empty());
            EXPECT_EQ(KivP2pReadRtt(toB[0].bytes.data(), kP2pConnectToLen, kP2pCtRttOff), c.rtt);
        }
    }
}

TEST(RendezvousServer, KeysOfFiftyCharactersServeFiftyOneDoNot) {
    Server s;
    s.ToServer(Register(std::string(50, 'k'), false, kALocal), kAPub);
    EXPECT_EQ(s.srv.JobCount(), 1u);
    Bytes longer = Register(std::string(50, 'x'), false, kALocal);
    longer[kP2pKeyOff + 50] = 'x';  // no NUL within the field
    s.ToServer(longer, kAPub);
    Bytes empty = Register("", false, kALocal);
    s.ToServer(empty, kAPub);
    EXPECT_EQ(s.srv.JobCount(), 1u);
}

TEST(RendezvousServer, JobsExpireTenSecondsAfterPairingAndThirtyUnpaired) {
    LogCapture log;
    Server s;
    s.ToServer(Register("A@B", false, kALocal), kAPub);
    s.ToServer(Register("B@A", false, kBLocal), kBPub);
    s.ToServer(Register("C@D", false, kALocal), V4("9.9.9.9", 1));
    const uint64_t t0 = s.clock.Now();
    s.clock.Set(t0 + 9999);
    s.srv.RemoveP2pWorksTimeOut();
    EXPECT_EQ(s.srv.JobCount(), 3u);
    s.clock.Set(t0 + 10000);
    s.srv.RemoveP2pWorksTimeOut();
    EXPECT_EQ(s.srv.JobCount(), 1u);
    EXPECT_EQ(log.Count("Remove time out A@B"), 1);
    // The unpaired job goes 30 s after its creation although its side keeps registering.
    s.clock.Set(t0 + 29000);
    s.ToServer(Register("C@D", false, kALocal), V4("9.9.9.9", 1));
    s.clock.Set(t0 + 29999);
    s.srv.RemoveP2pWorksTimeOut();
    EXPECT_EQ(s.srv.JobCount(), 1u);
    s.clock.Set(t0 + 30000);
    s.srv.RemoveP2pWorksTimeOut();
    EXPECT_EQ(s.srv.JobCount(), 0u);
}

// ---- policy ----

TEST(RendezvousServer, OffByPolicyRegistersAreDropped) {
    Server s;
    s.srvHost.server = false;
    LogCapture log;
    s.ToServer(Register("A@B", false, kALocal), kAPub);
    s.ToServer(Register("B@A", false, kBLocal), kBPub);
    EXPECT_EQ(s.srv.JobCount(), 0u);
    EXPECT_TRUE(s.srvHost.sent.empty());
    EXPECT_EQ(s.srv.Refused(), 2u);
    EXPECT_EQ(log.Count("SRV register refused (not a rendezvous server)"), 2);
}

TEST(RendezvousServer, APairIsPairedAtMostOncePerInterval) {
    Server s;
    s.ToServer(Register("A@B", false, kALocal), kAPub);
    s.ToServer(Register("B@A", false, kBLocal), kBPub);
    // A flood of registers from both sides within the interval: acks and leg
    // updates, no connect-to.
    s.srvHost.sent.clear();
    for (int i = 0; i < 50; ++i) {
        s.clock.Advance(1);
        s.ToServer(Register("A@B", i % 2 != 0, kALocal), kAPub);
        s.ToServer(Register("B@A", false, kBLocal), kBPub);
    }
    EXPECT_TRUE(s.srvHost.Sent(kP2pCodeConnectTo).empty());
    EXPECT_EQ(s.srvHost.Sent(kP2pCodeRegisterAck).size(), 100u);
    s.clock.Advance(rendezvousPairIntervalMs - 50);
    s.ToServer(Register("B@A", false, kBLocal), kBPub);
    // The sub leg A registered meanwhile is in the next pairing.
    const auto toB = s.ConnectTos(kBPub);
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(toB[0].bytes[kP2pCtFlagsOff] & (kP2pCtHasSub | kP2pCtHasMaster), kP2pCtHasSub | kP2pCtHasMaster);
}

TEST(RendezvousServer, TheJobTableIsCapped) {
    Server s;
    for (int i = 0; i < rendezvousMaxJobs + 10; ++i)
        s.ToServer(Register("k" + std::to_string(i) + "@x", false, kALocal), kAPub);
    EXPECT_EQ(s.srv.JobCount(), static_cast<size_t>(rendezvousMaxJobs));
    EXPECT_EQ(s.srv.Refused(), 10u);
    // A known key still registers.
    s.ToServer(Register("k1@x", true, kALocal), kAPub);
    EXPECT_EQ(s.srv.Refused(), 10u);
}

TEST(RendezvousServer, ALegsSourceIsHeldWhileItKeepsRegistering) {
    const sockaddr_in6 thief = V4("6.6.6.6", 666);
    struct Case {
        const char* name;
        int32_t hold;
        uint64_t silent;
        bool taken;
    } cases[] = {
        {"within the hold", 1000, 999, false},
        {"after the hold", 1000, 1000, true},
        {"no hold", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        s.srvHost.legHoldMs = c.hold;
        s.ToServer(Register("A@B", false, kALocal), kAPub);
        s.clock.Advance(c.silent);
        s.ToServer(Register("A@B", false, V4("10.6.6.6", 1)), thief);
        s.clock.Advance(rendezvousPairIntervalMs);
        s.ToServer(Register("B@A", false, kBLocal), kBPub);
        const auto toB = s.ConnectTos(kBPub);
        ASSERT_FALSE(toB.empty());
        sockaddr_in6 pub;
        KivP2pReadAddr(toB[0].bytes.data(), kP2pConnectToLen, kP2pCtMasterPubOff, &pub);
        EXPECT_TRUE(KivP2pSameAddr(Sa(pub), Sa(c.taken ? thief : kAPub)));
        EXPECT_EQ(s.ConnectTos(thief).empty(), !c.taken);
    }
}

// ---- LAN responder ----

Bytes Query(const std::string& key, uint8_t tag, const std::string& dev, const std::string& want) {
    Bytes d(kP2pLanQueryLen);
    KivP2pBuildHead(d.data(), kP2pLanQueryLen, kP2pCodeLanQuery, key);
    d[kP2pLqTagOff] = tag;
    KivP2pPutText(d.data() + kP2pLqDevOff, dev.c_str(), kP2pDevMax);
    KivP2pPutText(d.data() + kP2pLqWantOff, want.c_str(), kP2pDevMax);
    return d;
}

TEST(RendezvousServer, TheLanResponderAnswersQueriesForItsDeviceId) {
    struct Case {
        const char* name;
        std::string device;
        uint8_t tag;
        std::string sender, wanted;
        bool answered;
    } cases[] = {
        {"another device", "devB", 7, "devA", "devB", true},
        {"another engine with the same id", "devB", 7, "devB", "devB", true},
        {"its own query", "devB", 9, "devB", "devB", false},
        {"another device id", "devB", 7, "devA", "devC", false},
        {"an id differing in case", "devB", 7, "devA", "DEVB", false},
        {"no device id", "", 7, "devA", "", false},
        {"ids cut to 50 characters on the wire", std::string(60, 'd'), 7, "devA", std::string(60, 'd'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        s.srvHost.device = c.device;
        s.srvHost.tag = 9;
        s.srvHost.localAddr = kBLocal;
        s.ToServer(Query("A@B", c.tag, c.sender, c.wanted), V4("192.168.1.10", 8777));
        const auto ans = s.srvHost.Sent(kP2pCodeLanAnswer);
        ASSERT_EQ(ans.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_TRUE(KivP2pSameAddr(Sa(ans[0].to), Sa(V4("192.168.1.10", 8777))));
            sockaddr_in6 a;
            KivP2pReadAddr(ans[0].bytes.data(), kP2pLanAnswerLen, kP2pLaAddrOff, &a);
            EXPECT_TRUE(KivP2pSameAddr(Sa(a), Sa(kBLocal)));
        }
    }
}

TEST(RendezvousServer, AnsweringAQueryConnectsTheResponderSAttemptForTheAsker) {
    P2pSim sim;
    // The responder side: its client runs the callee's attempt "B@A".
    CKivP2pServer srv(&sim.b.host, &sim.b.client);
    sim.b.host.device = "devB";
    sim.b.host.localAddr = kBLocal;
    ASSERT_TRUE(sim.b.Start("B", "A", 0));
    const Bytes q = Query("A@B", 3, "devA", "devB");
    CKivBuff* buf = kivtest::Received(q, V4("192.168.1.10", 8777), sim.b.host.master);
    srv._OnP2pReadLocal(buf);
    buf->Release();
    EXPECT_EQ(sim.b.host.Sent(kP2pCodeLanAnswer).size(), 1u);
    EXPECT_EQ(sim.b.Attempt()->GetState(), kP2pConnected);
    sim.b.Loop();
    EXPECT_TRUE(sim.b.Attempt()->IsReported());
    // A callee's success: no stream asked for, no failure later.
    sim.clock.Advance(6000);
    sim.b.Loop();
    EXPECT_EQ(sim.b.host.connectOK, 0);
    EXPECT_EQ(sim.b.host.failed, 0);
}

}  // namespace
