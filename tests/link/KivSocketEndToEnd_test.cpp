// Two protocol machines end to end over the simulated link, in virtual time,
// through the real channels, FEC, packet buffers and header stamping: bulk
// data both ways on both channels under loss, reordering and duplication,
// then an orderly close.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/MachinePair.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using sim::MachinePair;

#if defined(KIV_TSAN) || defined(KIV_ASAN)
// Sanitizer builds move 6 MiB (6291456 bytes) per byte stream instead of 100 MiB. The size is also
// the divisor of the resend ratio below, so the 1% bound scales with it.
constexpr uint64_t kBulkBytes = 6ull << 20;
#else
constexpr uint64_t kBulkBytes = 100ull << 20;
#endif

// The rate controller traces every decision; bulk runs keep the log quiet.
struct QuietLog {
    // Setting KIV_TEST_LOG to any value, even an empty one, keeps the log on, because getenv is
    // tested for null alone. The flag is global and the destructor writes 0 instead of the earlier
    // value, so two of these objects must not overlap.
    QuietLog() { GetKivGlobalCfg()->logOff = std::getenv("KIV_TEST_LOG") ? 0 : 1; }
    ~QuietLog() { GetKivGlobalCfg()->logOff = 0; }
};

struct LossCase {
    const char* name;
    // Test output shows the case by its name, not its bytes.
    friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
    double loss;
    double reorder;
    double dup;
    int64_t limitSec;
};

class KivSocketBulk : public ::testing::TestWithParam<LossCase> {};

// Each case must deliver every byte within its own limit of virtual time and then close with the
// right events on each side. The path has a 20 ms round trip, and a reordered packet is held back
// by a further 3 ms.
TEST_P(KivSocketBulk, BothWaysBothChannelsThenOrderlyClose) {
    const LossCase& c = GetParam();
    QuietLog quiet;
    sim::SimPathConfig p = sim::MachinePath(200, 20);
    p.impair.loss = c.loss;
    p.impair.reorder = c.reorder;
    p.impair.reorder_delay = sim::Ms(3);
    p.impair.duplicate = c.dup;
    MachinePair s(p, 11);
    // Each way: the bulk on the byte stream, an eighth of it as messages.
    s.Bulk(kBulkBytes / 8, kBulkBytes, kBulkBytes / 8, kBulkBytes);
    s.Make();
    ASSERT_TRUE(s.Connect(sim::Sec(10))) << c.name;
    // Both directions have to finish inside one limit. The long message prints the send and
    // receive state of channel 1, because a stalled transfer is otherwise visible just as a
    // time-out.
    ASSERT_TRUE(s.RunUntil([&] { return s.a->ReceivedAll() && s.b->ReceivedAll(); }, sim::Sec(c.limitSec)))
        << c.name << ": b got " << s.b->Received(0).sink.Received() << "+" << s.b->Received(1).sink.Received()
        << " a got " << s.a->Received(0).sink.Received() << "+" << s.a->Received(1).sink.Received() << " broken "
        << s.a->BrokenReasons().size() << "/" << s.b->BrokenReasons().size() << " at " << s.NowSec() << " s, b fifo "
        << s.b->Sock().m_SendFifo[1].GetCount() << " ring " << s.b->Sock().m_SendChannel[1].m_SendRing.GetCount()
        << " inflight " << s.b->Sock().m_SendChannel[1].m_nInFlight << " peerwnd " << s.b->State().GetRemoteRecvWindow()
        << " a fifo " << s.a->Sock().m_SendFifo[1].GetCount() << " ring "
        << s.a->Sock().m_SendChannel[1].m_SendRing.GetCount() << " inflight "
        << s.a->Sock().m_SendChannel[1].m_nInFlight << " queued " << s.a->Queued(1) << " idle "
        << s.a->Sock().m_bIdle.Get() << " frozen " << s.a->Sock().m_bFrozen << " b recvring "
        << s.b->Sock().m_RecvChannel[1].m_RecvRing.GetCount() << " b base " << s.b->Sock().m_RecvChannel[1].m_nWndBase
        << " a base " << s.a->Sock().m_SendChannel[1].m_nWndBase << " next " << s.a->Sock().m_SendChannel[1].m_nNextSeq;
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(s.b->ReceivedIntact(ch)) << c.name << " channel " << ch;
        EXPECT_TRUE(s.a->ReceivedIntact(ch)) << c.name << " channel " << ch;
    }
    const double secs = s.NowSec();
    const CKivInfo& ia = s.a->Sock().m_Info;
    // The divisor is a's byte stream alone, without the eighth sent as messages. At 100 MiB a
    // ratio of 0.01 stands for 1048576 resent bytes.
    const double resent = static_cast<double>(ia.m_nResendBytes.Get()) / static_cast<double>(kBulkBytes);
    const uint64_t queueDrops = s.link->Stats(sim::SimSide::kA).Dropped(sim::SimDropCause::kQueue);
    std::printf("[%s] %.1f s virtual, resent %.4f of payload (%llu bytes), bottleneck drops %llu\n", c.name, secs,
                resent, static_cast<unsigned long long>(ia.m_nResendBytes.Get()),
                static_cast<unsigned long long>(queueDrops));
    // The bound applies when neither random loss nor a full bottleneck queue removed a packet from
    // a's direction, since resending is legitimate otherwise. The exact comparison with 0.0 works
    // because the case table holds that literal.
    if (c.loss == 0.0 && queueDrops == 0) {
        EXPECT_LT(resent, 0.01) << c.name;
    }
    // Delivery at the receivers does not yet mean that the senders are done, so the close waits
    // until both of them report everything sent.
    ASSERT_TRUE(s.RunUntil([&] { return s.a->SentAll() && s.b->SentAll(); }, sim::Sec(30)));
    s.a->CloseStream(5000);
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(30))) << c.name;
    // The peer of the closing side gets exactly one broken event, with code 0. The side that
    // called CloseStream gets none.
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{0}) << c.name;
    EXPECT_TRUE(s.a->BrokenReasons().empty()) << c.name;
    EXPECT_EQ(s.a->Refused() + s.b->Refused(), 0u);
}

// The time limit grows with the loss rate, from 120 virtual seconds for the clean path to 1800 at
// 20% loss. The name also becomes the gtest suffix, so it must stay unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Loss, KivSocketBulk,
                         ::testing::Values(LossCase{"clean", 0.0, 0.0, 0.0, 120},
                                           LossCase{"loss1_reorder_dup", 0.01, 0.02, 0.01, 300},
                                           LossCase{"loss5_reorder_dup", 0.05, 0.02, 0.01, 600},
                                           LossCase{"loss20_reorder_dup", 0.20, 0.02, 0.01, 1800}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// The last data packet before the FIN is lost: it is resent and delivered
// before the FIN closes the peer.
uint32_t FinSeqOfCleanClose() {
    // Path, bulk size and fifoHigh must match those of LostPacketJustBeforeTheFin, because that
    // test relies on the same sequence numbers coming up again.
    MachinePair s(sim::MachinePath(100, 20));
    s.Bulk(0, 1 << 20, 0, 0);
    s.ca.fifoHigh = 4 << 20;
    s.Make();
    uint32_t finSeq = 0;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        // The FIN is recognised as a 24-byte header with one byte of body, and its sequence number
        // is read big-endian from bytes 4 to 7. The length test comes first, so byte 21 is not
        // read from a shorter packet.
        if (from == sim::SimSide::kA && n == 25 && (d[21] & kUdpFlagFin))
            finSeq = KivLoadBe32(d + 4);
        return false;
    });
    // The checks here are EXPECT because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(s.Connect());
    EXPECT_TRUE(s.RunUntil([&] { return s.a->SentAll(); }, sim::Sec(5)));
    s.a->CloseStream(0);
    EXPECT_TRUE(s.RunUntil([&] { return s.b->LocalClosed(); }, sim::Sec(5)));
    return finSeq;
}

TEST(KivSocketEndToEnd, LostPacketJustBeforeTheFin) {
    // The packet before the FIN carries the last data, so a FIN at 801 makes 800 the target. If
    // the first run saw no FIN, 0 - 1 wraps to 4294967295, no packet matches, and the wait for the
    // drop fails.
    const uint32_t lastSeq = FinSeqOfCleanClose() - 1;
    MachinePair s(sim::MachinePath(100, 20));
    const uint64_t bytes = 1 << 20;
    s.Bulk(0, bytes, 0, 0);
    s.ca.fifoHigh = 4 << 20;
    s.Make();
    bool dropped = false;
    uint32_t finSeq = 0;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        // Everything but byte-channel data from a passes untouched. The length is checked before
        // the type byte at offset 20 is read.
        if (from != sim::SimSide::kA || n < 24 || (d[20] & kUdpTypeMask) != kUdpTypeData || !(d[20] & kUdpTypeChannel))
            return false;
        if (n == 25 && (d[21] & kUdpFlagFin))
            finSeq = KivLoadBe32(d + 4);
        // Just the first transmission of the target is dropped. The flag lets the resent copy
        // through; without it the stream could not complete.
        if (!dropped && KivLoadBe32(d + 4) == lastSeq) {
            dropped = true;
            return true;
        }
        return false;
    });
    ASSERT_TRUE(s.Connect());
    // The close is issued as soon as the loss has happened, without waiting for SentAll, so that
    // the FIN is requested while the last data packet is still missing at b.
    ASSERT_TRUE(s.RunUntil([&] { return dropped; }, sim::Sec(5)));
    s.a->CloseStream(0);
    ASSERT_TRUE(s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(10)));
    // The FIN directly follows the lost packet in sequence, which confirms that the drop hit the
    // last data before it.
    EXPECT_EQ(finSeq, lastSeq + 1);
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    EXPECT_EQ(s.b->BrokenReasons(), std::vector<int>{0});
}

// The rebuilt count comes from the receiver b and the resent bytes from the sender a. Goodput is
// payload bytes per second of virtual time.
struct FecRun {
    uint64_t rebuilt = 0;
    uint64_t resent = 0;
    double goodput = 0;
};

FecRun RunWithFec(bool fec, uint64_t bytes) {
    QuietLog quiet;
    sim::SimPathConfig p = sim::MachinePath(20, 40);
    p.impair.loss = 0.05;
    MachinePair s(p, 5);
    s.Bulk(0, bytes, 0, 0);
    // Both machines get the same setting, so the two runs differ in nothing but FEC.
    s.ca.fec = fec;
    s.cb.fec = fec;
    s.Make();
    EXPECT_TRUE(s.Connect());
    // The clock starts after the handshake, so lost connect packets do not lower the goodput. For
    // example, 8 MiB in 4 virtual seconds gives 2097152 B/s.
    const sim::SimTime start = s.sched.Now();
    EXPECT_TRUE(s.RunUntil([&] { return s.b->ReceivedAll(); }, sim::Sec(600)));
    EXPECT_TRUE(s.b->ReceivedIntact(1));
    FecRun r;
    r.rebuilt = s.b->Sock().m_Info.m_nFecRebuilt.Get();
    r.resent = s.a->Sock().m_Info.m_nResendBytes.Get();
    r.goodput = static_cast<double>(bytes) / (static_cast<double>(s.sched.Now() - start) / sim::kNsPerSec);
    return r;
}

TEST(KivSocketEndToEnd, FecUnderLossRebuildsAndResendsLess) {
    // Large enough for the warm-up to pass and the tuned code to act.
    const uint64_t bytes = 8ull << 20;
    const FecRun off = RunWithFec(false, bytes);
    const FecRun on = RunWithFec(true, bytes);
    std::printf(
        "5%% loss, %llu bytes: FEC off resent %llu goodput %.0f B/s; FEC on rebuilt %llu resent %llu goodput %.0f "
        "B/s\n",
        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(off.resent), off.goodput,
        static_cast<unsigned long long>(on.rebuilt), static_cast<unsigned long long>(on.resent), on.goodput);
    // Zero rebuilt packets in the first run show that the switch really turns FEC off, which makes
    // the comparison of resent bytes meaningful. Goodput is printed but not checked.
    EXPECT_EQ(off.rebuilt, 0u);
    EXPECT_GT(on.rebuilt, 0u);
    EXPECT_LT(on.resent, off.resent);
}

}  // namespace
