/*
 * Checks that kiv_loop_calloc hands out zero-filled records from the packet buffer pool while
 * kiv_loop_malloc does not use it, with kiv_loop_free taking back both. The pool's count of parked
 * buffers, read before and after a free, shows where a block went. The bypass and failure switches
 * outlive a test, so the fixture puts them back.
 */
#include "io/KivLoopAlloc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/KivBuffPool.h"
#include "base/RefPool.h"

namespace {
// Parking on, so a pooled record shows as a buffer back in its class.
class LoopAllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        bypass = KivPoolBypass();
        KivPoolSetBypass(false);
    }
    void TearDown() override {
        // Disarms failures left over when a test stops early, or later allocations would fail.
        kiv_loop_alloc_fail_next(0);
        KivPoolSetBypass(bypass);
    }
    static int64_t Parked(int size) { return GetKivBuffPool()->GetParkedCount(KivBuffClassOf(size)); }
    bool bypass = false;
};
}  // namespace

TEST_F(LoopAllocTest, RecordsComeZeroFilledFromThePacketBufferPool) {
    for (size_t size : {size_t{40}, size_t{56}, size_t{12288}}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(kiv_loop_calloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // Dirties the record, so the zeros checked after the second allocation must come from
        // kiv_loop_calloc.
        memset(p, 0xAB, size);
        int64_t parked = Parked(static_cast<int>(size));
        kiv_loop_free(p);
        EXPECT_EQ(Parked(static_cast<int>(size)), parked + 1);
        // The same buffer again, zero-filled once more.
        auto* q = static_cast<unsigned char*>(kiv_loop_calloc(size));
        ASSERT_NE(q, nullptr);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(q[i], 0) << i;
        kiv_loop_free(q);
    }
}

TEST_F(LoopAllocTest, QueueNodesStayWithTheGeneralAllocator) {
    int64_t parked = Parked(16);
    void* n = kiv_loop_malloc(16);
    ASSERT_NE(n, nullptr);
    memset(n, 0xCD, 16);
    kiv_loop_free(n);
    // A node returned to the pool would have raised this count by one.
    EXPECT_EQ(Parked(16), parked);
    kiv_loop_free(nullptr);
}

TEST_F(LoopAllocTest, FailSwitchCoversBothKinds) {
    // Two succeed, then three fail, whichever kind asks; then all succeed again.
    kiv_loop_alloc_fail_next(3, 2);
    void* a = kiv_loop_calloc(8);
    void* b = kiv_loop_malloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(kiv_loop_malloc(8), nullptr);
    EXPECT_EQ(kiv_loop_calloc(8), nullptr);
    EXPECT_EQ(kiv_loop_calloc(8), nullptr);
    void* c = kiv_loop_calloc(8);
    EXPECT_NE(c, nullptr);
    kiv_loop_free(a);
    kiv_loop_free(b);
    kiv_loop_free(c);
}
