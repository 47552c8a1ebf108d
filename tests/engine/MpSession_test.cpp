// Multipath sessions between two real engines over UDP on loopback, each
// path through its own forwarder: the elect connect and its reports, data
// both ways over every path, paths that break and come back, and the end of
// a session.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

}  // namespace
