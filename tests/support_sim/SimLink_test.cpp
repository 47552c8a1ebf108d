/*
 * Runs a two-way simulated link end to end on virtual time. A test configures a path, sends
 * through a Rig that holds scheduler, link and two recording endpoints, then runs the scheduler
 * and compares arrival times, ids and counters with values worked out by hand. Sending only queues
 * work: arrivals appear when the scheduler runs. Rates are in bytes per second and times in
 * nanoseconds, so most timings can be checked exactly.
 */
#include "support/SimLink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/FrameTimer.h"

using namespace sim;

namespace {
struct Arrival {
    SimTime at;
    uint32_t id;
    size_t len;
    bool operator==(const Arrival& o) const { return at == o.at && id == o.id && len == o.len; }
};

// Records what arrives; datagrams carry their send number in bytes 0-3.
class Recorder : public SimEndpoint {
public:
    explicit Recorder(SimScheduler& s) : m_sched(s) {}
    void OnDatagram(const uint8_t* data, size_t len) override {
        // A datagram too short to hold a number keeps this marker, so it is still recorded.
        uint32_t id = UINT32_MAX;
        if (len >= 4)
            std::memcpy(&id, data, 4);
        // Recorded before the callback runs, so a callback that sends a reply or checks the
        // arrivals already sees this one.
        arrivals.push_back({m_sched.Now(), id, len});
        if (on_datagram)
            on_datagram(data, len);
    }
    std::vector<uint32_t> Ids() const {
        std::vector<uint32_t> v;
        for (const Arrival& a : arrivals)
            v.push_back(a.id);
        return v;
    }
    std::vector<Arrival> arrivals;
    std::function<void(const uint8_t*, size_t)> on_datagram;

private:
    SimScheduler& m_sched;
};

std::vector<uint8_t> Datagram(uint32_t id, size_t len, uint8_t fill = 0x5a) {
    // Lengths below 4 are raised to 4 so that the number always fits.
    std::vector<uint8_t> d(len < 4 ? 4 : len, fill);
    std::memcpy(d.data(), &id, 4);
    return d;
}

struct Rig {
    explicit Rig(const SimPathConfig& path, uint64_t seed = 1)
        : link(sched, SimLinkConfig::Symmetric(path, seed)), a(sched), b(sched) {
        link.Attach(SimSide::kA, &a);
        link.Attach(SimSide::kB, &b);
    }
    void SendAtoB(uint32_t id, size_t len) {
        const auto d = Datagram(id, len);
        link.Send(SimSide::kA, d.data(), d.size());
    }
    // The scheduler comes first because the link and recorders are built from it. Members are
    // destroyed in reverse, so it also outlives the link, which removes its pending events when it
    // goes.
    SimScheduler sched;
    SimLink link;
    Recorder a, b;
};

TEST(SimLink, BandwidthShapesToTheConfiguredRate) {
    struct Case {
        int64_t bandwidth;
        size_t len, overhead;
        int count;
    };
    // Rates that do not divide a datagram's size in whole nanoseconds too.
    const Case cases[] = {
        {1000000, 1000, 0, 500},      // 1 ms per datagram
        {125000000, 1472, 28, 2000},  // 1 Gbit/s, 12 us per wire datagram
        {3000000, 1200, 0, 1000},     // 400 us
        {7777777, 1333, 0, 3000},     // fractional ns per datagram
    };
    for (const Case& c : cases) {
        SimPathConfig cfg;
        cfg.bandwidth = c.bandwidth;
        cfg.overhead_bytes = c.overhead;
        cfg.impair.delay = Ms(7);
        Rig rig(cfg);
        for (int i = 0; i < c.count; ++i)
            rig.SendAtoB(static_cast<uint32_t>(i), c.len);
        rig.sched.RunUntil(kSimForever);
        ASSERT_EQ(rig.b.arrivals.size(), static_cast<size_t>(c.count));
        const uint64_t wire = c.len + c.overhead;
        for (int i = 0; i < c.count; ++i) {
            // The k-th datagram leaves once k whole datagrams fit the rate.
            const uint64_t bytes = wire * (i + 1);
            // The time is taken from the running byte total and rounded down once. At 7777777
            // bytes per second, 1333 bytes take 171385.73 ns, so the first datagram leaves at
            // 171385 and the second at 342771, not 342770. Rounding each datagram separately would
            // drift by about 2 us over 3000 of them.
            const SimTime want = static_cast<SimTime>(bytes * kNsPerSec / c.bandwidth) + Ms(7);
            ASSERT_EQ(rig.b.arrivals[i].at, want) << "rate " << c.bandwidth << " datagram " << i;
        }
        // The fixed delay shifts every arrival alike and is taken off to leave the sending time
        // alone.
        const SimTime last = rig.b.arrivals.back().at - Ms(7);
        const double rate = static_cast<double>(wire * c.count) * kNsPerSec / last;
        EXPECT_NEAR(rate, c.bandwidth, c.bandwidth * 1e-6);
    }
}

TEST(SimLink, PacedTrafficBelowTheRateSeesOnlySerialisationAndDelay) {
    SimPathConfig cfg;
    cfg.bandwidth = 1000000;
    // Room for one 1000-byte datagram but not for two. Each takes 1 ms to send and they come 2 ms
    // apart, so the queue is empty again before the next; the peak of 1000 bytes confirms it.
    cfg.queue_bytes = 1500;
    cfg.impair.delay = Ms(30);
    Rig rig(cfg);
    for (int i = 0; i < 100; ++i)
        rig.sched.At(Ms(2) * i, [&rig, i] { rig.SendAtoB(static_cast<uint32_t>(i), 1000); });
    rig.sched.RunUntil(kSimForever);
    ASSERT_EQ(rig.b.arrivals.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(rig.b.arrivals[i].at, Ms(2) * i + Ms(1) + Ms(30));
    EXPECT_EQ(rig.link.Stats(SimSide::kA).queue_peak_bytes, 1000u);
}

TEST(SimLink, FullQueueDropsTheTail) {
    SimPathConfig cfg;
    cfg.bandwidth = 1000000;  // 1 ms per 1000 bytes
    // Ten datagrams fit, counting the one being sent, so 15 of the first 25 are dropped.
    cfg.queue_bytes = 10000;
    Rig rig(cfg);
    for (uint32_t i = 0; i < 25; ++i)
        rig.SendAtoB(i, 1000);
    // Five datagrams later the queue has room for five more.
    rig.sched.RunUntil(Ms(5));
    EXPECT_EQ(rig.link.Path(SimSide::kA).QueuedBytes(), 5000u);
    // With 5000 bytes still queued, five of these seven fit and two are dropped, which brings the
    // total to 15 + 2 = 17.
    for (uint32_t i = 100; i < 107; ++i)
        rig.SendAtoB(i, 1000);
    rig.sched.RunUntil(kSimForever);

    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 10; ++i)
        want.push_back(i);
    for (uint32_t i = 100; i < 105; ++i)
        want.push_back(i);
    EXPECT_EQ(rig.b.Ids(), want);
    const SimPathStats st = rig.link.Stats(SimSide::kA);
    // Datagrams refused by the full queue still count as sent: 25 + 7.
    EXPECT_EQ(st.sent, 32u);
    EXPECT_EQ(st.Dropped(SimDropCause::kQueue), 17u);
    EXPECT_EQ(st.Dropped(), 17u);
    EXPECT_EQ(st.queue_peak_bytes, 10000u);
    // The line never falls idle, so the fifteen accepted datagrams finish at 15 x 1 ms.
    EXPECT_EQ(rig.b.arrivals.back().at, Ms(15));
}

TEST(SimLink, TargetedDropsHitExactlyTheChosenDatagrams) {
    constexpr uint32_t kBurst = 40;
    struct Case {
        const char* name;
        std::function<bool(uint64_t, const uint8_t*)> drop;
    };
    const Case cases[] = {
        {"end of burst", [](uint64_t i, const uint8_t*) { return i >= kBurst - 3; }},
        {"every 4th", [](uint64_t i, const uint8_t*) { return i % 4 == 3; }},
        {"first", [](uint64_t i, const uint8_t*) { return i == 0; }},
        {"acknowledgements", [](uint64_t, const uint8_t* d) { return (d[20] & 0x1f) == 4; }},
    };
    for (const Case& c : cases) {
        SimPathConfig cfg;
        cfg.bandwidth = 10000000;
        cfg.impair.delay = Ms(5);
        Rig rig(cfg);
        rig.link.SetDropHook([&](SimSide from, uint64_t index, const uint8_t* data, size_t len) {
            // The length is tested before the predicate because one of the cases reads byte 20.
            return from == SimSide::kA && len >= 24 && c.drop(index, data);
        });
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < kBurst; ++i) {
            auto d = Datagram(i, 24 + i);
            d[20] = i % 5 == 0 ? 4 : 7;  // packet type byte
            // The same predicate predicts the survivors from the loop counter. This works because
            // each direction numbers its own datagrams; a shared count would give A's datagrams
            // the indices 0, 2, 4.
            if (!c.drop(i, d.data()))
                want.push_back(i);
            rig.link.Send(SimSide::kA, d.data(), d.size());
            rig.link.Send(SimSide::kB, d.data(), d.size());  // the hook spares B's direction
        }
        rig.sched.RunUntil(kSimForever);
        EXPECT_EQ(rig.b.Ids(), want) << c.name;
        EXPECT_EQ(rig.a.arrivals.size(), kBurst) << c.name;
        EXPECT_EQ(rig.link.Stats(SimSide::kA).Dropped(SimDropCause::kTargeted), kBurst - want.size()) << c.name;
    }
}

TEST(SimLink, ImpairmentsShowInDeliveriesAndCounters) {
    SimPathConfig cfg;
    // A 1200-byte datagram takes 96 us at this rate and one is sent every 200 us, so the queue
    // does not build up and drops come from random loss.
    cfg.bandwidth = 12500000;  // 100 Mbit/s
    cfg.impair.delay = Ms(10);
    cfg.impair.loss = 0.05;
    cfg.impair.duplicate = 0.03;
    cfg.impair.reorder = 0.04;
    cfg.impair.reorder_delay = Ms(2);
    Rig rig(cfg, 77);
    constexpr int kCount = 10000;
    for (int i = 0; i < kCount; ++i)
        rig.sched.At(Us(200) * i, [&rig, i] { rig.SendAtoB(static_cast<uint32_t>(i), 1200); });
    rig.sched.RunUntil(kSimForever);

    const SimPathStats st = rig.link.Stats(SimSide::kA);
    // The square root leaves out the factor 1 - p, which makes the bound slightly wider. For p =
    // 0.05 it accepts 500 give or take about 113.
    auto near = [](uint64_t v, double p) { return std::fabs(v - kCount * p) <= 5 * std::sqrt(kCount * p) + 1; };
    EXPECT_TRUE(near(st.Dropped(SimDropCause::kRandom), 0.05)) << st.Dropped();
    // Lost datagrams are neither duplicated nor reordered in the counters, so both rates apply to
    // the 95% that survive: about 285 and 380.
    EXPECT_TRUE(near(st.duplicated, 0.03 * 0.95)) << st.duplicated;
    EXPECT_TRUE(near(st.reordered, 0.04 * 0.95)) << st.reordered;
    EXPECT_EQ(st.sent, static_cast<uint64_t>(kCount));
    EXPECT_EQ(st.delivered, st.sent - st.Dropped() + st.duplicated);
    EXPECT_EQ(st.delivered, rig.b.arrivals.size());
    EXPECT_EQ(st.delivered_bytes, st.delivered * 1200);
    // A datagram held back 2 ms is passed by the ten sent after it, unless
    // it is among the last few sent.
    EXPECT_GE(st.out_of_order + 2, st.reordered);
    // Without jitter, just a held-back datagram or a second copy can arrive behind one sent later.
    EXPECT_LE(st.out_of_order, st.reordered + st.duplicated);

    // Every surviving datagram arrives, duplicates exactly twice.
    std::vector<int> copies(kCount, 0);
    for (const Arrival& a : rig.b.arrivals)
        ++copies[a.id];
    uint64_t twice = 0, missing = 0;
    for (int n : copies) {
        twice += n == 2;
        missing += n == 0;
        ASSERT_LE(n, 2);
    }
    EXPECT_EQ(twice, st.duplicated);
    EXPECT_EQ(missing, st.Dropped());
}

TEST(SimLink, EndpointsAnswerFromInsideDelivery) {
    SimPathConfig cfg;
    cfg.bandwidth = 1000000;
    cfg.impair.delay = Ms(25);
    Rig rig(cfg);
    // B echoes every datagram; A sends the next one when the echo is back.
    rig.b.on_datagram = [&](const uint8_t* d, size_t n) { rig.link.Send(SimSide::kB, d, n); };
    rig.a.on_datagram = [&](const uint8_t* d, size_t n) {
        uint32_t id;
        std::memcpy(&id, d, 4);
        // A starts ids 1 to 9 from inside its own delivery callback, and id 0 is sent below, which
        // makes ten round trips. The echo of id 9 is not answered, so the link ends up empty.
        if (id < 9)
            rig.SendAtoB(id + 1, 500);
    };
    rig.SendAtoB(0, 500);
    EXPECT_TRUE(rig.sched.RunUntil([&] { return rig.a.arrivals.size() == 10; }, Sec(5)));
    // One round trip: 2 x (0.5 ms serialisation + 25 ms delay).
    EXPECT_EQ(rig.sched.Now(), Ms(51) * 10);
    EXPECT_EQ(GetTimer()->GetTickCount(), SimScheduler::kDefaultStartMs + 510);
    EXPECT_EQ(rig.link.InFlight(), 0u);
}

std::vector<Arrival> Scenario(uint64_t seed) {
    SimPathConfig cfg;
    // The payload averages 712 bytes every 300 us, about 2.4 MB/s against a rate of 2 MB/s. The
    // queue therefore fills and drops its tail, which puts congestion into the replay as well as
    // random impairments.
    cfg.bandwidth = 2000000;
    cfg.queue_bytes = 30000;
    cfg.impair.delay = Ms(15);
    cfg.impair.jitter = Ms(3);
    cfg.impair.jitter_reorders = true;
    cfg.impair.loss = 0.02;
    cfg.impair.burst.enabled = true;
    cfg.impair.burst.p_good_to_bad = 0.01;
    cfg.impair.burst.p_bad_to_good = 0.3;
    cfg.impair.duplicate = 0.01;
    Rig rig(cfg, seed);
    // Sizes are drawn inside the send events, so the sequence depends on the order in which the
    // scheduler runs them. The events hold a reference, which stays valid because the run finishes
    // before this function returns.
    SimRng sizes(seed);
    for (int i = 0; i < 3000; ++i)
        rig.sched.At(Us(300) * i, [&rig, &sizes, i] {
            rig.SendAtoB(static_cast<uint32_t>(i), static_cast<size_t>(sizes.Range(24, 1400)));
        });
    rig.sched.RunUntil(kSimForever);
    return rig.b.arrivals;
}

TEST(SimLink, SameSeedReplaysTheRun) {
    const auto a = Scenario(1234);
    EXPECT_GT(a.size(), 2000u);
    // Equality covers time, id and length of every arrival, so a shift of one nanosecond would
    // fail.
    EXPECT_EQ(a, Scenario(1234));
    EXPECT_NE(a, Scenario(1235));
}

TEST(SimLink, RefusalsAndLooseEnds) {
    SimScheduler sched;
    // Held by pointer so that the link can be destroyed below while the scheduler lives on.
    auto link = std::make_unique<SimLink>(sched, SimLinkConfig{});
    std::vector<uint8_t> big(kSimMaxDatagram + 1);
    EXPECT_FALSE(link->Send(SimSide::kA, big.data(), big.size()));
    // A null pointer is refused when the length is not zero; with length 0 it is accepted further
    // down. Refused sends do not count as sent.
    EXPECT_FALSE(link->Send(SimSide::kA, nullptr, 10));
    EXPECT_EQ(link->Stats(SimSide::kA).refused, 2u);
    EXPECT_EQ(link->Stats(SimSide::kA).sent, 0u);

    // Nobody attached: counted, not crashed. Empty datagrams are legal.
    EXPECT_TRUE(link->Send(SimSide::kA, big.data(), kSimMaxDatagram));
    EXPECT_TRUE(link->Send(SimSide::kB, nullptr, 0));
    sched.RunUntil(kSimForever);
    EXPECT_EQ(link->Stats(SimSide::kA).undeliverable, 1u);
    EXPECT_EQ(link->Stats(SimSide::kB).undeliverable, 1u);

    // A link torn down with datagrams in flight leaves nothing behind.
    link->Send(SimSide::kA, big.data(), 100);
    EXPECT_EQ(sched.Pending(), 1u);
    link.reset();
    EXPECT_EQ(sched.Pending(), 0u);
    // With no event left, the scheduler cannot call into the destroyed link.
    EXPECT_FALSE(sched.Step());
}
}  // namespace
