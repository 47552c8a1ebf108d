// The stream-id allocator: order of allocation from its seed, wrap-around,
// skipping ids in use, the bounded failure of a full allocator, and
// concurrent allocations drawing distinct ids.

#include "engine/StreamID.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "engine/KivInit.h"

namespace {
constexpr uint64_t kCycle = CStreamID::kIdSpace;
}  // namespace

TEST(StreamID, SuccessiveIdsWrapAroundFromTheSeed) {
    struct Case {
        uint64_t seed;
        std::vector<int32_t> ids;
    } cases[] = {
        {0xfffe, {0xfffe, 0xffff, 0, 1}},
        {3 * kCycle + 0xfffe, {0xfffe, 0xffff, 0, 1}},  // only the low 16 bits count
        {0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        CStreamID a(c.seed);
        for (int32_t want : c.ids)
            EXPECT_EQ(a.GetNewStreamID(), want) << std::hex << c.seed;
        EXPECT_EQ(a.GetCount(), static_cast<int64_t>(c.ids.size()));
    }
}

TEST(StreamID, SeededAllocatorsStartApart) {
    CStreamID a, b;
    int32_t x = a.GetNewStreamID(), y = b.GetNewStreamID();
    ASSERT_NE(x, CStreamID::kNoID);
    ASSERT_NE(y, CStreamID::kNoID);
    EXPECT_EQ(a.GetCount(), 1);
    EXPECT_EQ(b.GetCount(), 1);
}

// With 5 and 6 in use and the counter back at 5, the next id is 7 and the
// one after it 8: ids in use are skipped, each skip costs one counter step.
TEST(StreamID, SkipsIdsInUse) {
    CStreamID a(5);
    ASSERT_EQ(a.GetNewStreamID(), 5);
    ASSERT_EQ(a.GetNewStreamID(), 6);
    // Walk the counter once round: it ends at 5 again.
    for (uint64_t i = 2; i < kCycle; ++i) {
        int32_t id = a.GetNewStreamID();
        ASSERT_NE(id, CStreamID::kNoID);
        a.RemoveID(static_cast<uint16_t>(id));
    }
    EXPECT_EQ(a.GetCount(), 2);
    EXPECT_EQ(a.GetNewStreamID(), 7);
    EXPECT_EQ(a.GetNewStreamID(), 8);
}

TEST(StreamID, RemovedIdReturnsOnlyWhenTheCounterReachesIt) {
    CStreamID a(100);
    ASSERT_EQ(a.GetNewStreamID(), 100);
    ASSERT_EQ(a.GetNewStreamID(), 101);
    a.RemoveID(100);
    EXPECT_EQ(a.GetCount(), 1);
    EXPECT_EQ(a.GetNewStreamID(), 102);
    // Unknown and repeated releases change nothing.
    a.RemoveID(100);
    a.RemoveID(5000);
    EXPECT_EQ(a.GetCount(), 2);
    a.Clear();
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(a.GetNewStreamID(), 103);
}

// Every one of the 65536 values is handed out once; the next allocation
// fails after one cycle instead of looping, and a freed id is found again.
TEST(StreamID, FullAllocatorFails) {
    CStreamID a(0x1234);
    std::set<int32_t> seen;
    for (uint64_t i = 0; i < kCycle; ++i) {
        int32_t id = a.GetNewStreamID();
        ASSERT_GE(id, 0);
        ASSERT_LE(id, 0xffff);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), kCycle);
    EXPECT_EQ(a.GetCount(), static_cast<int64_t>(kCycle));
    EXPECT_EQ(a.GetNewStreamID(), CStreamID::kNoID);
    EXPECT_EQ(a.GetNewStreamID(), CStreamID::kNoID);
    a.RemoveID(0xabcd);
    EXPECT_EQ(a.GetNewStreamID(), 0xabcd);
    EXPECT_EQ(a.GetNewStreamID(), CStreamID::kNoID);
}

// Threads allocating and releasing at once never hold the same id twice.
TEST(StreamID, ConcurrentAllocationsAreDistinct) {
    CStreamID a(0);
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::vector<int32_t>> got(kThreads);
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                int32_t id = a.GetNewStreamID();
                got[t].push_back(id);
                // Give every other one back at once: the set churns meanwhile.
                if (i % 2)
                    a.RemoveID(static_cast<uint16_t>(id));
            }
        });
    go.store(1, std::memory_order_release);
    for (std::thread& t : ts)
        t.join();
    std::set<int32_t> held;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; i += 2) {
            ASSERT_NE(got[t][i], CStreamID::kNoID);
            EXPECT_TRUE(held.insert(got[t][i]).second) << "id " << got[t][i] << " handed out twice";
        }
    EXPECT_EQ(a.GetCount(), static_cast<int64_t>(held.size()));
}

TEST(StreamID, ProcessWideAllocator) {
    CStreamID& p = GetKivInitInstance()->m_StreamID;
    int64_t before = p.GetCount();
    int32_t id = p.GetNewStreamID();
    ASSERT_NE(id, CStreamID::kNoID);
    EXPECT_EQ(p.GetCount(), before + 1);
    p.RemoveID(static_cast<uint16_t>(id));
    EXPECT_EQ(p.GetCount(), before);
}
