/*
 * Checks the in-memory datagram pipe, which applies the impairment schedule on Push and releases
 * datagrams on Pop once their arrival time has come. The caller passes the time to both calls, so
 * no clock or scheduler is involved. The tests cover timing, agreement with a schedule run
 * alongside, and use from two threads.
 */
#include "support/SimDatagramQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace sim;

namespace {
TEST(SimDatagramQueue, HoldsDatagramsUntilTheyArrive) {
    ImpairmentConfig cfg;
    cfg.delay = Ms(10);
    SimDatagramQueue q(cfg, 1);
    const uint8_t a[3] = {1, 2, 3}, b[2] = {9, 8};
    q.Push(Ms(0), a, sizeof a);
    q.Push(Ms(4), b, sizeof b);
    uint8_t out[8];
    // The datagrams are due at 10 and 14 ms, so at 9 ms there is nothing to take and the result is
    // -1.
    EXPECT_EQ(q.Pop(Ms(9), out, sizeof out), -1);
    EXPECT_EQ(q.NextDue(), Ms(10));
    EXPECT_EQ(q.Pop(Ms(20), out, sizeof out), 3);
    EXPECT_EQ(out[2], 3);
    // The second byte is discarded with its datagram; the next Pop finds nothing.
    EXPECT_EQ(q.Pop(Ms(20), out, 1), 1);  // cut to the buffer, as recvfrom does
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(q.Pop(Ms(20), out, sizeof out), -1);
    EXPECT_EQ(q.NextDue(), kSimForever);
}

// The same seed gives the in-memory pipe exactly the link's fates.
TEST(SimDatagramQueue, SharesTheScheduleDecisions) {
    ImpairmentConfig cfg;
    cfg.loss = 0.1;
    cfg.duplicate = 0.1;
    cfg.reorder = 0.1;
    cfg.reorder_delay = Ms(3);
    SimDatagramQueue q(cfg, 42);
    ImpairmentSchedule ref(cfg, 42);
    q.SetDropHook([](SimSide, uint64_t index, const uint8_t*, size_t) { return index == 5; });
    ref.SetDropHook([](SimSide, uint64_t index, const uint8_t*, size_t) { return index == 5; });
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 500; ++i) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&i);
        q.Push(Ms(1) * i, p, 4);
        // The reference sees the same time, bytes and call order as the queue, so its index and
        // random draws stay in step.
        const ImpairmentDecision d = ref.Decide(Ms(1) * i, p, 4);
        if (d.drop == SimDropCause::kNone)
            want.push_back(i);
        if (d.duplicated)
            want.push_back(i);
    }
    std::vector<uint32_t> got;
    uint32_t v;
    // Stopping just short of kSimForever makes every queued datagram due, so the loop drains the
    // queue in arrival order.
    while (q.Pop(kSimForever - 1, reinterpret_cast<uint8_t*>(&v), 4) == 4)
        got.push_back(v);
    std::sort(want.begin(), want.end());
    std::vector<uint32_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, want);
    EXPECT_NE(got, sorted);  // reordering happened
    EXPECT_EQ(q.Counts().Dropped(SimDropCause::kTargeted), 1u);
}

TEST(SimDatagramQueue, SenderAndReceiverThreads) {
    ImpairmentConfig cfg;
    SimDatagramQueue q(cfg, 3);
    constexpr uint32_t kCount = 20000;
    std::thread sender([&] {
        for (uint32_t i = 0; i < kCount; ++i)
            q.Push(0, reinterpret_cast<const uint8_t*>(&i), 4);
    });
    uint32_t next = 0, v;
    while (next < kCount) {
        // An empty queue here just means the sender has not caught up, so the loop yields and
        // tries again. With no impairments, datagrams due at the same time must come out in push
        // order.
        if (q.Pop(0, reinterpret_cast<uint8_t*>(&v), 4) == 4) {
            ASSERT_EQ(v, next);
            ++next;
        } else {
            std::this_thread::yield();
        }
    }
    sender.join();
    EXPECT_EQ(q.Size(), 0u);
}
}  // namespace
