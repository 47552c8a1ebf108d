#include "support/SimScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/FrameTimer.h"
#include "support/SimRng.h"

using namespace sim;

namespace {
TEST(SimScheduler, RunsByTimeThenByInsertion) {
    SimScheduler s;
    std::string order;
    s.At(Ms(5), [&] { order += 'c'; });
    s.At(Ms(1), [&] { order += 'a'; });
    s.At(Ms(5), [&] { order += 'd'; });
    s.At(Ms(1), [&] { order += 'b'; });
    s.At(Us(1500), [&] {
        order += 'x';
        // Scheduled "now" from inside an event: after what is already due now.
        s.After(0, [&] { order += 'y'; });
    });
    s.At(Us(1500), [&] { order += 'z'; });
    EXPECT_EQ(s.Pending(), 6u);
    EXPECT_EQ(s.RunUntil(kSimForever), 7u);
    EXPECT_EQ(order, "abxzycd");
    EXPECT_EQ(s.Now(), Ms(5));
    EXPECT_FALSE(s.Step());
}

TEST(SimScheduler, ProcessClockFollowsVirtualTime) {
    SimScheduler s(50000);
    EXPECT_EQ(GetTimer()->GetTickCount(), 50000u);
    std::vector<uint64_t> seen, cached;
    for (SimTime t : {Us(999), Ms(1), Us(2500), Sec(3)})
        s.At(t, [&] {
            seen.push_back(GetTimer()->GetTickCount());
            cached.push_back(static_cast<uint64_t>(GetTimer()->GetCachedTickCount()));
        });
    s.RunUntil(Sec(10));
    EXPECT_EQ(seen, (std::vector<uint64_t>{50000, 50001, 50002, 53000}));
    // The cached tick is the library's to refresh: events leave it at the start.
    EXPECT_EQ(cached, std::vector<uint64_t>(4, 50000));
    // Time moves to the target even with nothing to run.
    EXPECT_EQ(GetTimer()->GetTickCount(), 60000u);
    EXPECT_EQ(s.NowMs(), 60000u);
}

TEST(SimScheduler, CancelledTimersNeverRun) {
    SimScheduler s;
    int ran = 0;
    const SimTimerId a = s.After(Ms(10), [&] { ran += 1; });
    const SimTimerId b = s.After(Ms(20), [&] { ran += 10; });
    const SimTimerId c = s.After(Ms(5), [&] {
        ran += 100;
        EXPECT_TRUE(s.Cancel(b));  // from inside another event
    });
    EXPECT_TRUE(s.Cancel(a));
    EXPECT_FALSE(s.Cancel(a));
    EXPECT_FALSE(s.Cancel(kNoTimer));
    EXPECT_FALSE(s.Cancel(0xdead00000001ull));
    EXPECT_EQ(s.Pending(), 2u);
    s.RunUntil(kSimForever);
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(s.Cancel(c));  // already ran
    EXPECT_EQ(s.Pending(), 0u);

    // A reused slot does not answer to the old handle.
    const SimTimerId d = s.After(Ms(1), [&] { ran += 1000; });
    EXPECT_FALSE(s.Cancel(a));
    EXPECT_FALSE(s.Cancel(b));
    s.RunUntil(kSimForever);
    EXPECT_EQ(ran, 1100);
    EXPECT_FALSE(s.Cancel(d));
}

TEST(SimScheduler, PastTimesRunNowAndRunUntilStopsAtTarget) {
    SimScheduler s;
    s.RunUntil(Ms(100));
    SimTime when = -1;
    s.At(Ms(10), [&] { when = s.Now(); });
    int late = 0;
    s.At(Ms(300), [&] { ++late; });
    EXPECT_EQ(s.RunUntil(Ms(200)), 1u);
    EXPECT_EQ(when, Ms(100));
    EXPECT_EQ(late, 0);
    EXPECT_EQ(s.Now(), Ms(200));
    EXPECT_EQ(s.NextTime(), Ms(300));
    EXPECT_EQ(s.RunFor(Ms(100)), 1u);  // an event exactly at the target runs
    EXPECT_EQ(late, 1);
}

TEST(SimScheduler, RunUntilPredicate) {
    SimScheduler s;
    int ticks = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        s.After(Ms(10), tick);
    };
    s.After(Ms(10), tick);
    EXPECT_TRUE(s.RunUntil([&] { return ticks == 5; }, Sec(1)));
    EXPECT_EQ(s.Now(), Ms(50));
    // Not reached by the deadline: time ends at the deadline.
    EXPECT_FALSE(s.RunUntil([&] { return ticks == 1000; }, Ms(205)));
    EXPECT_EQ(ticks, 20);
    EXPECT_EQ(s.Now(), Ms(205));
    // Holds already: nothing runs.
    const uint64_t before = s.EventsRun();
    EXPECT_TRUE(s.RunUntil([] { return true; }, Sec(5)));
    EXPECT_EQ(s.EventsRun(), before);
}

// Random self-scheduling and cancelling workload; the trace depends on the
// seed only.
std::vector<std::pair<SimTime, int>> Trace(uint64_t seed) {
    SimScheduler s;
    SimRng rng(seed);
    std::vector<std::pair<SimTime, int>> trace;
    std::vector<SimTimerId> ids;
    int next_id = 0;
    std::function<void(int)> body = [&](int id) {
        trace.emplace_back(s.Now(), id);
        if (next_id < 2000) {
            for (int k = 0; k < 2; ++k) {
                const int n = next_id++;
                ids.push_back(s.After(static_cast<SimTime>(rng.Below(4)) * Us(250), [&body, n] { body(n); }));
            }
        }
        if (rng.Bernoulli(0.2))
            s.Cancel(ids[rng.Below(ids.size())]);
    };
    ids.push_back(s.At(0, [&] { body(next_id++); }));
    s.RunUntil(kSimForever);
    return trace;
}

TEST(SimScheduler, SameSeedSameOrder) {
    const auto a = Trace(5), b = Trace(5), c = Trace(6);
    EXPECT_GT(a.size(), 100u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}
}  // namespace
