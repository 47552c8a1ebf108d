// Multipath sessions between two real engines over UDP on loopback, each
// path through its own forwarder: the elect connect and its reports, data
// both ways over every path, paths that break and come back, and the end of
// a session.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/TembrixImp.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"
#include "stream/MpTcpSession.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/MpSessionBed.h"

namespace {

using kivtest::MpBedConfig;
using kivtest::MpSessionBed;
using kivtest::MpSink;
using kivtest::Scaled;
using kivtest::Traffic;
using kivtest::TrafficSender;

// The first engine of the process comes and goes before the baseline.
struct Baseline : kivtest::WarmEngines, kivtest::EngineBaseline {};

// Both directions at once: each master sends, the other receives.
void TransferBothWays(MpSessionBed& bed, const Traffic& ab, const Traffic& ba) {
    TrafficSender sa, sb;
    sa.Start(bed.masterA, &bed.sinkA, ab);
    sb.Start(bed.masterB, &bed.sinkB, ba);
    const kivtest::SendOutcome oa = sa.Join();
    const kivtest::SendOutcome ob = sb.Join();
    std::string err;
    EXPECT_TRUE(kivtest::AwaitDelivered(bed.sinkB, bed.masterB, oa, 600000, &err)) << "initiator to acceptor: " << err;
    err.clear();
    EXPECT_TRUE(kivtest::AwaitDelivered(bed.sinkA, bed.masterA, ob, 600000, &err)) << "acceptor to initiator: " << err;
}

void ExpectReportsOfAnElectSession(MpSessionBed& bed, int paths) {
    for (MpSink* s : {&bed.sinkA, &bed.sinkB}) {
        const std::vector<MpSink::Ev> c = s->Events("connect");
        ASSERT_EQ(c.size(), 1u) << "one connect report per side";
        EXPECT_EQ(c[0].code, 0);
        const std::vector<MpSink::Ev> m = s->Events("mpath");
        ASSERT_EQ(static_cast<int>(m.size()), paths - 1);
        std::set<uint16_t> ids;
        for (const MpSink::Ev& e : m) {
            EXPECT_EQ(e.aId, c[0].aId) << "each path names the master";
            EXPECT_EQ(e.code, 0);
            ids.insert(e.bId);
        }
        EXPECT_EQ(static_cast<int>(ids.size()), paths - 1) << "each path once";
        EXPECT_EQ(ids.count(c[0].aId), 0u);
        // The master's report comes first, on its event thread.
        const std::vector<MpSink::Ev> all = s->Events();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all[0].name, "connect");
        for (const MpSink::Ev& e : m)
            EXPECT_EQ(e.thread, c[0].thread);
        EXPECT_TRUE(s->ThreadFaultsMp().empty());
    }
}

TEST(MpSession, ThreePathElectSessionCarriesBytesAndMessagesBothWays) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(MpBedConfig(), &err)) << err;
        ASSERT_TRUE(bed.Connect(&err)) << err;
        ExpectReportsOfAnElectSession(bed, 3);
        Traffic ab;
        ab.bytes = Scaled<uint64_t>(200ull << 20, 16ull << 20);
        ab.msgs = Scaled<uint32_t>(100000, 5000);
        ab.seed = 11;
        Traffic ba = ab;
        ba.seed = 12;
        TransferBothWays(bed, ab, ba);
        // Every path carried part of it.
        for (auto& f : bed.fwd)
            EXPECT_GT(f->Forwarded(), 100u);
    }
    base.Expect();
}

// The path index of the initiator's stream: its socket is bound to 127.0.0.(i+1).
int PathOf(IKivTcp* t) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(t->GetLocalAddr());
    return a ? static_cast<int>(ntohl(a->sin_addr.s_addr) & 0xff) - 1 : -1;
}

CMpSessionManager& Registry(ITembrix* e) { return static_cast<CTembrixImp*>(e)->MpSessions(); }

MpBedConfig Quick(uint8_t flags = 0) {
    MpBedConfig c;
    c.flags = flags;
    c.linkTimeOutS = 3;
    c.connectTimeOutS = 2;
    return c;
}

// A transfer from the initiator's master in the background, checked at the end.
struct Background {
    TrafficSender sender;
    Traffic tr;
    void Start(MpSessionBed& bed, uint64_t bytes, uint32_t msgs, uint64_t seed) {
        tr.bytes = bytes;
        tr.msgs = msgs;
        tr.seed = seed;
        sender.Start(bed.masterA, &bed.sinkA, tr);
    }
    void Finish(MpSessionBed& bed) {
        const kivtest::SendOutcome o = sender.Join();
        std::string err;
        EXPECT_TRUE(kivtest::AwaitDelivered(bed.sinkB, bed.masterB, o, 600000, &err)) << err;
    }
};

TEST(MpSession, DISABLED_ABlackholedPathIsReportedOnceItsPacketsGoOverTheOthersAndItRejoins) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(Quick(kKivConnectAutoReconnect), &err)) << err;
        ASSERT_TRUE(bed.Connect(&err)) << err;
        const int master = PathOf(bed.masterA);
        const int victim = (master + 1) % 3;
        Background bg;
        bg.Start(bed, Scaled<uint64_t>(120ull << 20, 12ull << 20), Scaled<uint32_t>(20000, 2000), 21);
        ASSERT_TRUE(WaitFor([&] { return bg.sender.SentBytes() > bg.tr.bytes / 4; }, 60000));
        bed.fwd[static_cast<size_t>(victim)]->SetBlackhole(true);
        EXPECT_TRUE(bed.sinkA.WaitCount("mbroken", 1, 30000));
        EXPECT_TRUE(bed.sinkB.WaitCount("mbroken", 1, 30000));
        bed.fwd[static_cast<size_t>(victim)]->SetBlackhole(false);
        // The path comes back as a path of the same master, on both sides.
        EXPECT_TRUE(bed.sinkA.WaitCount("mpath", 3, 30000));
        EXPECT_TRUE(bed.sinkB.WaitCount("mpath", 3, 30000));
        bg.Finish(bed);
        for (MpSink* s : {&bed.sinkA, &bed.sinkB}) {
            EXPECT_EQ(s->Count("mbroken"), 1);
            EXPECT_EQ(s->Count("broken"), 0) << "the session did not end";
            EXPECT_EQ(s->Count("connect"), 1);
            for (const MpSink::Ev& e : s->Events("mpath"))
                EXPECT_EQ(e.aId, s->Events("connect")[0].aId);
        }
    }
    base.Expect();
}

TEST(MpSession, DISABLED_TheMastersOwnPathBlackholedKeepsTheSessionAndRejoinsAsAPath) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(Quick(kKivConnectAutoReconnect), &err)) << err;
        ASSERT_TRUE(bed.Connect(&err)) << err;
        const int master = PathOf(bed.masterA);
        Background bg;
        bg.Start(bed, Scaled<uint64_t>(120ull << 20, 12ull << 20), Scaled<uint32_t>(20000, 2000), 22);
        ASSERT_TRUE(WaitFor([&] { return bg.sender.SentBytes() > bg.tr.bytes / 4; }, 60000));
        bed.fwd[static_cast<size_t>(master)]->SetBlackhole(true);
        // Its link goes on both sides; the session goes on over the others.
        CKivTcp* ma = static_cast<CKivTcp*>(bed.masterA);
        ASSERT_TRUE(WaitFor([&] { return !ma->Machine().IsNetStateConnected(); }, 30000));
        EXPECT_EQ(bed.masterA->IsConnected(), 1) << "the session is";
        bed.fwd[static_cast<size_t>(master)]->SetBlackhole(false);
        EXPECT_TRUE(bed.sinkA.WaitCount("mpath", 3, 30000)) << "the master's link rejoins as a path";
        EXPECT_TRUE(bed.sinkB.WaitCount("mpath", 3, 30000));
        bg.Finish(bed);
        for (MpSink* s : {&bed.sinkA, &bed.sinkB})
            EXPECT_EQ(s->Count("broken"), 0);
    }
    base.Expect();
}

TEST(MpSession, DISABLED_AllPathsBlackholedEndOnceAfterTheRecoverWindowUnlessLiftedInside) {
    for (bool lift : {false, true}) {
        SCOPED_TRACE(lift ? "lifted inside the window" : "never lifted");
        Baseline base;
        {
            MpSessionBed bed;
            std::string err;
            ASSERT_TRUE(bed.OpenEngines(Quick(kKivConnectAutoReconnect), &err)) << err;
            ASSERT_TRUE(bed.Connect(&err)) << err;
            for (auto& f : bed.fwd)
                f->SetBlackhole(true);
            if (!lift) {
                EXPECT_TRUE(bed.sinkA.WaitCount("broken", 1, 60000));
                EXPECT_TRUE(bed.sinkB.WaitCount("broken", 1, 60000));
                // Nothing more comes.
                EXPECT_FALSE(bed.sinkA.WaitCount("broken", 2, 3000));
                EXPECT_EQ(bed.sinkB.Count("broken"), 1);
            } else {
                EXPECT_TRUE(bed.sinkA.WaitCount("mbroken", 2, 30000));
                for (auto& f : bed.fwd)
                    f->SetBlackhole(false);
                EXPECT_TRUE(bed.sinkA.WaitCount("mpath", 3, 30000));
                Background bg;
                bg.Start(bed, 4 << 20, 500, 23);
                bg.Finish(bed);
                EXPECT_EQ(bed.sinkA.Count("broken"), 0);
                EXPECT_EQ(bed.sinkB.Count("broken"), 0);
            }
        }
        base.Expect();
    }
}

TEST(MpSession, AllPathsFailingToConnectGiveOneConnectWithTheLastCode) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(Quick(), &err)) << err;
        for (auto& f : bed.fwd)
            f->SetBlackhole(true);
        IKivConnectSession* s = bed.PathList();
        bed.engineA->PostMPConnects(s, 0);
        s->Destroy();
        ASSERT_TRUE(bed.sinkA.WaitEv([&] { return !bed.sinkA.Events("connect").empty(); }, 30000));
        EXPECT_FALSE(bed.sinkA.WaitEv([&] { return bed.sinkA.Events("connect").size() > 1; }, 3000));
        const std::vector<MpSink::Ev> c = bed.sinkA.Events("connect");
        ASSERT_EQ(c.size(), 1u);
        EXPECT_NE(c[0].code, 0);
        EXPECT_EQ(bed.sinkA.Count("mpath"), 0);
        EXPECT_EQ(Registry(bed.engineA).Size(), 0) << "the session left the registry";
    }
    base.Expect();
}

// A stream of a third engine names the acceptor's master in a 113: it is
// refused and closed, the master keeps its paths and none of its data leaks.
TEST(MpSession, AForgedSubPathMasterFromAThirdEngineIsRefused) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(MpBedConfig(), &err)) << err;
        ASSERT_TRUE(bed.Connect(&err)) << err;
        kivtest::StreamSink sinkC;
        ITembrix* c = CreateTembrix();
        c->SetSink(&sinkC);
        ASSERT_EQ(c->Create("127.0.0.1", 0), 1);
        // Its own session data: a key the master's session does not have.
        MpHeadInfo h;
        h.tick = 1;
        h.connId = 2;
        h.mode = kMpModeElect;
        h.count = 1;
        h.ids[0] = 1;
        unsigned char d[20];
        ASSERT_EQ(MpHeadWrite(h, d, sizeof d), 20);
        IKivBuff* init = CreateKivBuff(20);
        init->Bind(d, 20);
        KivConnectInfo o;
        o.flags = kKivInternalMultipath;
        IKivTcp* forger = c->Connect("127.0.0.1", bed.portB, 1, 0, 0, 100, nullptr, &o, init, 0);
        init->Destroy();
        ASSERT_NE(forger, nullptr);
        ASSERT_TRUE(WaitFor([&] { return forger->IsConnected() != 0; }, 10000));
        LogCapture log;
        unsigned char p[6];
        KivStoreBe16(p, bed.masterB->GetDesStreamID());
        KivStoreBe16(p + 2, bed.masterB->GetStreamID());
        KivStoreBe16(p + 4, forger->GetDesStreamID());
        static_cast<CKivTcp*>(forger)->Machine().SendKivInternalMsg(p, 6, SUBPATH_MASTER);
        EXPECT_TRUE(log.WaitFor("is not the master of its session"));
        EXPECT_TRUE(WaitFor([&] { return forger->IsConnected() == 0; }, 10000)) << "the forged path was closed";
        Background bg;
        bg.Start(bed, 2 << 20, 200, 24);
        bg.Finish(bed);
        EXPECT_EQ(bed.sinkB.Count("mpath"), 2) << "no report for the forger";
        EXPECT_EQ(static_cast<CKivTcp*>(bed.masterB)->Mp().coord.GetSubCount(), 2);
        sinkC.With(forger, [](kivtest::StreamRecord* r) {
            EXPECT_TRUE(!r || (r->bytes == 0 && r->msgs == 0)) << "nothing of the session reached it";
        });
        forger->Destroy();
        c->Destroy();
    }
    base.Expect();
}

// The 112 over the master's link is lost once: the paths' 113 get there
// first; the master is announced before them and every byte arrives in order.
TEST(MpSession, ALostSetMpMasterStillAnnouncesTheMasterFirst) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(MpBedConfig(), &err)) << err;
        std::atomic<int> drops[3] = {{0}, {0}, {0}};
        for (size_t i = 0; i < bed.fwd.size(); ++i) {
            std::atomic<int>* dropped = &drops[i];
            bed.fwd[i]->SetFilter([dropped](const uint8_t* d, int n, bool toServer) {
                const bool is112 =
                    toServer && n > 30 && (d[20] & kUdpTypeMask) == kUdpTypeData && d[29] == 2 && d[30] == SET_MPMASTER;
                return is112 && dropped->fetch_add(1) == 0;
            });
        }
        ASSERT_TRUE(bed.Connect(&err)) << err;
        ExpectReportsOfAnElectSession(bed, 3);
        Background bg;
        bg.Start(bed, 8 << 20, 1000, 25);
        bg.Finish(bed);
        int filtered = 0;
        for (auto& f : bed.fwd)
            filtered += static_cast<int>(f->Filtered());
        EXPECT_GE(filtered, 1) << "the first 112 was lost";
        // The filters go before the counters they use.
        for (auto& f : bed.fwd)
            f->SetFilter(nullptr);
    }
    base.Expect();
}

TEST(MpSession, PathsJoinAPlainStreamMidTransfer) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(MpBedConfig(), &err)) << err;
        // A plain stream through the first forwarder.
        IKivTcp* a = bed.engineA->Connect("127.0.0.1", bed.fwd[0]->Port(), 1, 0, 0, 100, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(bed.sinkB.WaitCount("connect", 1, 10000));
        IKivTcp* b = bed.engineB->GetClientByStreamID(bed.sinkB.Events("connect")[0].aId);
        ASSERT_NE(b, nullptr);
        bed.masterA = a;
        bed.masterB = b;
        Background bg;
        bg.Start(bed, Scaled<uint64_t>(80ull << 20, 8ull << 20), Scaled<uint32_t>(10000, 1000), 26);
        ASSERT_TRUE(WaitFor([&] { return bg.sender.SentBytes() > bg.tr.bytes / 4; }, 60000));
        IKivConnectSession* s = bed.PathList(1, 2);
        EXPECT_EQ(a->AddMultPath(s, nullptr), 1);
        s->Destroy();
        EXPECT_TRUE(bed.sinkA.WaitCount("mpath", 2, 30000));
        EXPECT_TRUE(bed.sinkB.WaitCount("mpath", 2, 30000));
        bg.Finish(bed);
        EXPECT_EQ(bed.sinkA.Count("connect"), 1) << "no new connect report";
        EXPECT_EQ(bed.sinkB.Count("connect"), 1);
        EXPECT_GT(bed.fwd[1]->Forwarded() + bed.fwd[2]->Forwarded(), 100u) << "the new paths carried data";
        for (const MpSink::Ev& e : bed.sinkB.Events("mpath"))
            EXPECT_EQ(e.aId, b->GetStreamID()) << "bound to the master's end";
    }
    base.Expect();
}

TEST(MpSession, ASecondStreamIsBoundLocallyWithoutAReport) {
    Baseline base;
    {
        MpSessionBed bed;
        std::string err;
        ASSERT_TRUE(bed.OpenEngines(MpBedConfig(), &err)) << err;
        IKivTcp* a = bed.engineA->Connect("127.0.0.1", bed.fwd[0]->Port(), 1, 0, 0, 100, nullptr, nullptr, nullptr, 0);
        ASSERT_TRUE(bed.sinkB.WaitCount("connect", 1, 10000));
        KivConnectInfo o;
        strcpy(o.pathName, "");
        IKivTcp* a2 = bed.engineA->Connect("127.0.0.1", bed.fwd[1]->Port(), 1, 0, 0, 100, nullptr, nullptr, nullptr, 0);
        ASSERT_TRUE(a && a2);
        ASSERT_TRUE(bed.sinkB.WaitCount("connect", 2, 10000));
        IKivTcp* b = bed.engineB->GetClientByStreamID(bed.sinkB.Events("connect")[0].aId);
        bed.masterA = a;
        bed.masterB = b;
        Background bg;
        bg.Start(bed, Scaled<uint64_t>(60ull << 20, 6ull << 20), Scaled<uint32_t>(5000, 500), 27);
        ASSERT_TRUE(WaitFor([&] { return bg.sender.SentBytes() > bg.tr.bytes / 4; }, 60000));
        const uint64_t before = bed.fwd[1]->Forwarded();
        EXPECT_EQ(a->AddMultPath(a2), 1);
        EXPECT_EQ(a->AddMultPath(a2), 0) << "already bound";
        EXPECT_EQ(a->AddMultPath(a), 0) << "not its own path";
        EXPECT_EQ(a2->AddMultPath(a), 0) << "a path binds nothing";
        bg.Finish(bed);
        EXPECT_GT(bed.fwd[1]->Forwarded() - before, 100u) << "the bound stream carried data";
        EXPECT_EQ(bed.sinkA.Count("mpath"), 0) << "no report for a locally bound path";
        EXPECT_EQ(bed.sinkB.Count("mpath"), 0);
        a2->Destroy();
    }
    base.Expect();
}

}  // namespace
