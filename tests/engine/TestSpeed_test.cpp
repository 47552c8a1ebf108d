// The throughput probe against a second real engine on loopback: what it
// reports, what it sends, how it fails, and that it leaves no engine, stream
// or buffer behind.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "base/UdpHead.h"
#include "engine/KivInit.h"
#include "link/KivInfo.h"
#include "stream/KivTcp.h"
#include "support/DescriptorLimit.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/RawUdpPeer.h"
#include "support/StreamSink.h"
#include "tembrix/ITembrix.h"

namespace {

using kivtest::StreamSink;

// Written by nothing but the probe.
constexpr int kUnsetInt = INT_MIN;
constexpr uint64_t kUnsetSpeed = UINT64_MAX;
constexpr int kProbeChunk = 51200;

struct Results {
    int rtt = kUnsetInt;
    uint64_t speed = kUnsetSpeed;
    int loss = kUnsetInt;
};

// The stream's figure right after the handshake: its sample, or the
// unmeasured mark when the step that completed it carried no time stamp (a
// step 3 from the connect timer that overtook the first one).
void ExpectRttFigure(int rtt) {
    EXPECT_GE(rtt, 0);
    EXPECT_LE(rtt, CKivInfo::kResetRtt);
}

class TestSpeedProbe : public ::testing::Test {
protected:
    void SetUp() override {
        peer = CreateTembrix();
        peer->SetSink(&sink);
        ASSERT_EQ(peer->Create("127.0.0.1", 0), 1);
        port = kivtest::PortOf(peer->GetLocalAddr());
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        DestroyPeer();
        base.ExpectSettled();
        EXPECT_EQ(GetKivRefInstance()->GetRef(), engines);
    }
    // Ends the peer: its streams and their events are over afterwards, so
    // the sink's records are final.
    void DestroyPeer() {
        if (peer)
            peer->Destroy();
        peer = nullptr;
    }
    struct Accept {
        uint64_t bytes, msgs;
    };
    // The streams the peer accepted, read under the sink's lock (a predicate
    // that holds at once).
    std::vector<Accept> Accepted() {
        std::vector<Accept> out;
        sink.Wait(
            [&] {
                for (auto& r : sink.RecordsLocked())
                    if (r->connects > 0)
                        out.push_back(Accept{r->bytes, r->msgs});
                return true;
            },
            0, "the records");
        return out;
    }
    int Probe(int durationMs, Results* r) {
        return TestSpeed("127.0.0.1", port, durationMs, &r->rtt, &r->speed, &r->loss);
    }

    // The capture before any engine thread reads the log switch; the first
    // engine of the process before the baseline.
    LogCapture log;
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    const long engines = GetKivRefInstance()->GetRef();
    StreamSink sink;
    ITembrix* peer = nullptr;
    uint16_t port = 0;
};

TEST_F(TestSpeedProbe, MeasuresAConnectedStreamAndTearsItDown) {
    constexpr int kDurationMs = 500;
    Results r;
    ASSERT_EQ(Probe(kDurationMs, &r), 1);
    ExpectRttFigure(r.rtt);
    EXPECT_NE(r.speed, kUnsetSpeed);
    EXPECT_GT(r.speed, 0u);
    EXPECT_GE(r.loss, 0);
    EXPECT_LE(r.loss, 100);
    EXPECT_EQ(log.Count("connect host"), 0);
    EXPECT_EQ(log.Count("Tembrix new Connect to 127.0.0.1 - " + std::to_string(port)), 1);

    DestroyPeer();
    const std::vector<Accept> got = Accepted();
    ASSERT_EQ(got.size(), 1u);
    // Data on the byte channel only, in blocks of the probe's size.
    EXPECT_GE(got[0].bytes, static_cast<uint64_t>(kProbeChunk));
    EXPECT_EQ(got[0].msgs, 0u);
}

// What the probe reads as soon as its connect returns: a synchronous connect
// wakes only once the statistics hold the handshake's round trip.
TEST_F(TestSpeedProbe, ASynchronousConnectReturnsWithTheHandshakeRoundTrip) {
    constexpr int kConnects = 10;
    ITembrix* e = CreateTembrix();
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    for (int i = 0; i < kConnects; ++i) {
        IKivTcp* t = e->Connect("127.0.0.1", port, 1, 0, 0, kivtest::kConnectCfgValue, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->IsConnected(), 1) << i;
        CKivTcp* c = static_cast<CKivTcp*>(t);
        // Nothing was sent: no later sample replaced the handshake's.
        EXPECT_EQ(c->Machine().m_Info.m_nLastRtt.Get(), c->Machine().m_Rtt.m_nLatest.Get()) << i;
        EXPECT_EQ(c->Machine().m_Info.m_nSmoothRtt.Get(), c->Machine().m_Rtt.m_nSRtt.Get()) << i;
        // An orderly close, waited for, gives the life back.
        t->WaitForClose();
    }
    e->Destroy();
}

TEST_F(TestSpeedProbe, ZeroDurationConnectsSendsNothingAndStillReports) {
    Results r;
    ASSERT_EQ(Probe(0, &r), 1);
    ExpectRttFigure(r.rtt);
    EXPECT_NE(r.speed, kUnsetSpeed);
    EXPECT_EQ(r.loss, 0);

    // The probe returns once its own end is connected; the peer may still be
    // handling the last handshake step.
    ASSERT_TRUE(sink.Wait(
        [&] {
            for (auto& rec : sink.RecordsLocked())
                if (rec->connects > 0)
                    return true;
            return false;
        },
        10000, "the peer's accept"));
    DestroyPeer();
    const std::vector<Accept> got = Accepted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, 0u);
}

// A host that takes the requests and never answers: the synchronous connect
// gives up after the engine's default connect time-out (10 s).
TEST_F(TestSpeedProbe, AHostThatDoesNotAnswerFailsTheConnect) {
    kivtest::RawUdpPeer silent;
    ASSERT_TRUE(silent.Ok());
    Results r;
    EXPECT_EQ(TestSpeed("127.0.0.1", silent.Port(), 100, &r.rtt, &r.speed, &r.loss), -1);
    EXPECT_EQ(log.Count("connect host 127.0.0.1 - " + std::to_string(silent.Port()) + " faild"), 1);
    // It did ask that host.
    const std::vector<unsigned char> d = silent.Recv(0);
    ASSERT_GE(d.size(), static_cast<size_t>(kUdpHeadSize));
    EXPECT_EQ(d[20] & kUdpTypeMask, kUdpTypeConnect);
}

TEST_F(TestSpeedProbe, NullOutputsAreRefusedBeforeAnythingIsBuilt) {
    struct Case {
        const char* name;
        bool rtt, speed, loss;
        const char* line;
    } cases[] = {
        {"rtt", false, true, true, "ttl or speed is null ,erro"},
        {"speed", true, false, true, "ttl or speed is null ,erro"},
        {"rtt and speed", false, false, true, "ttl or speed is null ,erro"},
        {"loss", true, true, false, "loss is null ,erro"},
        {"all", false, false, false, "ttl or speed is null ,erro"},
    };
    for (const Case& c : cases) {
        Results r;
        log.Clear();
        const long before = GetKivRefInstance()->GetRef();
        EXPECT_EQ(TestSpeed("127.0.0.1", port, 100, c.rtt ? &r.rtt : nullptr, c.speed ? &r.speed : nullptr,
                            c.loss ? &r.loss : nullptr),
                  -1)
            << c.name;
        EXPECT_EQ(log.Count(c.line), 1) << c.name;
        EXPECT_EQ(log.Count("Tembrix new Connect"), 0) << c.name;
        EXPECT_EQ(GetKivRefInstance()->GetRef(), before) << c.name;
        EXPECT_EQ(r.rtt, kUnsetInt) << c.name;
        EXPECT_EQ(r.speed, kUnsetSpeed) << c.name;
        EXPECT_EQ(r.loss, kUnsetInt) << c.name;
    }
    DestroyPeer();
    EXPECT_TRUE(Accepted().empty());
}

// Without a descriptor for its socket the probe's own engine cannot open.
TEST_F(TestSpeedProbe, AnEngineThatCannotOpenFailsTheProbe) {
    if (const char* why = kivtest::ExhaustionUnsupported())
        GTEST_SKIP() << "descriptor exhaustion: " << why;
    Results r;
    int result = 0;
    {
        kivtest::DescriptorsExhausted ex;
        ASSERT_TRUE(ex.Ok()) << "could not exhaust the descriptors";
        result = Probe(100, &r);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log.Count("local net work not init"), 1);
    EXPECT_EQ(log.Count("Tembrix new Connect"), 0);
}

}  // namespace
