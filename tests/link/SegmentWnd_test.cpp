/*
 * Pins the store's contract: one packet per index, lowest unsigned index first, and a clear owner
 * for every reference. A successful add takes a reference of the store's own, removal hands that
 * reference to the caller, and Clear or the destructor releases what is still inside.
 */
#include "link/SegmentWnd.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct FakeBuff {
    explicit FakeBuff(uint32_t idx) : msgIndex(idx) {}
    long AddRef() { return ++refs; }
    // Only counts and never deletes, so a test can still read refs after the store has let go. A
    // count of 1 is the test's own reference.
    long Release() { return --refs; }
    uint32_t msgIndex;
    long refs = 1;
};

uint32_t IndexOf(FakeBuff* b) { return b->msgIndex; }

using Wnd = CSegmentWndT<FakeBuff, &IndexOf>;
}  // namespace

TEST(SegmentWnd, StoresOncePerIndex) {
    Wnd w;
    FakeBuff a(7), dup(7);
    EXPECT_EQ(w.AddMpBuff(&a), 1);
    EXPECT_EQ(a.refs, 2);
    EXPECT_EQ(w.AddMpBuff(&dup), 0);  // the first stays
    EXPECT_EQ(dup.refs, 1);
    EXPECT_EQ(w.AddMpBuff(nullptr), 0);
    EXPECT_EQ(w.GetBuffAndRemove(8), nullptr);
    FakeBuff* got = w.GetBuffAndRemove(7);
    EXPECT_EQ(got, &a);
    EXPECT_EQ(a.refs, 2);  // the store's reference went to the caller
    EXPECT_EQ(w.GetBuffAndRemove(7), nullptr);
    EXPECT_TRUE(w.Empty());
}

TEST(SegmentWnd, OrdersAsPlainUnsignedNumbers) {
    Wnd w;
    // Compared as signed numbers, 0x80000000 and 0xffffffff would be negative and come before 0.
    FakeBuff high(0xffffffffu), zero(0), mid(0x80000000u);
    w.AddMpBuff(&high);
    w.AddMpBuff(&mid);
    w.AddMpBuff(&zero);
    EXPECT_EQ(w.FirstIndex(), 0u);
    EXPECT_EQ(w.GetBuffAndRemove(0), &zero);
    EXPECT_EQ(w.FirstIndex(), 0x80000000u);
    w.Clear();
    EXPECT_EQ(high.refs, 1);
    EXPECT_EQ(mid.refs, 1);
    EXPECT_EQ(zero.refs, 2);  // taken out before Clear: the caller holds that one
}

TEST(SegmentWnd, DestructorReleasesEveryPacket) {
    std::vector<FakeBuff> bufs;
    for (uint32_t i = 0; i < 5; ++i)
        bufs.emplace_back(i * 3);
    {
        Wnd w;
        for (auto& b : bufs)
            EXPECT_EQ(w.AddMpBuff(&b), 1);
        EXPECT_EQ(w.Size(), 5u);
    }
    for (auto& b : bufs)
        EXPECT_EQ(b.refs, 1);
}
