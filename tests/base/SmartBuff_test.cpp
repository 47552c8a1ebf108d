#include "base/SmartBuff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
std::vector<unsigned char> Bytes(int n, int seed = 1) {
    std::vector<unsigned char> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(seed + i);
    return v;
}

// A buffer with the given start, end and capacity.
void Shape(CSmartBuff& b, int start, int end, int cap) {
    b.ChangePoint(cap - kSmartBuffSpare, 1);
    ASSERT_EQ(b.GetMaxLen(), cap);
    for (int i = 0; i < cap - kSmartBuffSpare; ++i)
        b.GetBuff()[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(b.Offsize(start), 1);
    b.ChangePoint(end - start, 0);
    ASSERT_EQ(b.GetOrgLen(), end);
}
}  // namespace

TEST(SmartBuff, GrowthAllocatesExactlyAndZeroFills) {
    CSmartBuff b;
    unsigned char* p = b.ChangePoint(100, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.GetMaxLen(), 105);
    EXPECT_EQ(b.GetLen(), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    memset(p, 0xAB, 100);
    // Shrinking inside the storage neither reallocates nor zeroes.
    EXPECT_EQ(b.ChangePoint(10, 1), p);
    EXPECT_EQ(b.GetLen(), 10);
    EXPECT_EQ(b.GetMaxLen(), 105);
    EXPECT_EQ(p[50], 0xAB);
}

TEST(SmartBuff, AppendGrowsKeepingDataInFront) {
    CSmartBuff b;
    Shape(b, 20, 90, 100);
    auto extra = Bytes(8, 200);
    b.AppendBuff(extra.data(), 8);
    EXPECT_EQ(b.GetMaxLen(), 103);
    EXPECT_EQ(b.GetStart(), 0);
    EXPECT_EQ(b.GetOrgLen(), 78);
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(b.GetBuff()[i], static_cast<unsigned char>(20 + i));
    EXPECT_EQ(memcmp(b.GetBuff() + 70, extra.data(), 8), 0);
    b.AppendBuff(extra.data(), 0);
    b.AppendBuff(extra.data(), -3);
    EXPECT_EQ(b.GetLen(), 78);
}

TEST(SmartBuff, PopDropAndOffsizeMoveOnlyOffsets) {
    CSmartBuff b;
    auto src = Bytes(10);
    b.Bind(src.data(), 10);
    unsigned char out[10];
    EXPECT_EQ(b.Pop(out, 11), 0);
    EXPECT_EQ(b.GetLen(), 10);
    EXPECT_EQ(b.Pop(out, 4), 1);
    EXPECT_EQ(memcmp(out, src.data(), 4), 0);
    EXPECT_EQ(b.GetStart(), 4);
    EXPECT_EQ(b.GetOrgLen(), 10);
    EXPECT_EQ(b.Pop(out, 6), 1);  // the whole rest: start stays, length 0
    EXPECT_EQ(b.GetStart(), 4);
    EXPECT_EQ(b.GetLen(), 0);

    b.Reset();
    b.Bind(src.data(), 10);
    EXPECT_EQ(b.Drop(0, 3), 1);
    EXPECT_EQ(b.GetLen(), 7);
    EXPECT_EQ(memcmp(b.GetBuff(), src.data(), 7), 0);
    EXPECT_EQ(b.Drop(1, 2), 1);
    EXPECT_EQ(b.GetBuff()[0], src[2]);
    EXPECT_EQ(b.Drop(1, 6), 0);
    EXPECT_EQ(b.Offsize(5), 1);
    EXPECT_EQ(b.GetLen(), 0);
}

TEST(SmartBuff, BindFromItsOwnDataSurvivesGrowth) {
    CSmartBuff b;
    auto src = Bytes(40);
    b.Bind(src.data(), 40);
    b.Offsize(10);
    // Binding 30 bytes of its own data at start 10 still fits; 40 from offset 0 of
    // the storage into a start of 10 needs growth, which must copy before freeing.
    b.Bind(b.GetOrgBuff(), 40);
    EXPECT_EQ(b.GetLen(), 40);
    EXPECT_EQ(memcmp(b.GetBuff(), src.data(), 40), 0);
}

TEST(SmartBuff, ResetKeepsStorageAndOldLength) {
    CSmartBuff b;
    auto src = Bytes(50);
    b.Bind(src.data(), 50);
    b.Offsize(8);
    unsigned char ext[3] = {1, 2, 3};
    b.ExternDataPoint(ext, 3);
    b.InitPtSize(2);
    b.SetIndex(7);
    b.AddRef();
    b.Reset();
    EXPECT_EQ(b.GetLen(), 50);
    EXPECT_EQ(b.GetBuff(), b.GetOrgBuff());
    EXPECT_EQ(b.GetIndex(), 0);
    EXPECT_EQ(b.GetExternPtHead(), nullptr);
    EXPECT_EQ(b.GetPtSize(), 0);
    EXPECT_EQ(b.GetRef(), 0);
}

TEST(SmartBuff, ExternBlockReuseAndNoOverread) {
    CSmartBuff b;
    unsigned char four[4] = {9, 8, 7, 6};
    b.ExternDataPoint(four, 4);
    unsigned char* block = b.GetExternPtHead();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[4], 0);
    unsigned char three[3] = {1, 2, 3};
    b.ExternDataPoint(three, 3);
    EXPECT_EQ(b.GetExternPtHead(), block);
    EXPECT_EQ(b.GetExternLen(), 3);

    // Asking for more than is stored copies only the block (ASan guards the
    // read) and hands back zeros for the rest.
    unsigned char out[64];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(b.GetExternDataPoint(out, 64), 3);
    EXPECT_EQ(memcmp(out, three, 3), 0);
    for (int i = 3; i < 64; ++i)
        ASSERT_EQ(out[i], 0);
    EXPECT_EQ(b.GetExternDataPoint(out, 2), 2);

    CSmartBuff none;
    EXPECT_EQ(none.GetExternDataPoint(out, 4), 0);
}

TEST(SmartBuff, PointerSlotsAndPrivateCopy) {
    CSmartBuff b;
    int x = 0, y = 0;
    ASSERT_EQ(b.InitPtSize(2), 1);
    EXPECT_EQ(b.SetPoint(0, &x), 1);
    EXPECT_EQ(b.SetPoint(1, &y), 1);
    EXPECT_EQ(b.GetPoint(2), nullptr);
    unsigned char ext[2] = {5, 6};
    b.ExternDataPoint(ext, 2);
    CSmartBuff c;
    b.CpyPrivateMemTo(c);
    EXPECT_EQ(c.GetPoint(0), &x);
    EXPECT_EQ(c.GetPoint(1), &y);
    ASSERT_EQ(c.GetExternLen(), 2);
    EXPECT_EQ(c.GetExternPtHead()[1], 6);
    EXPECT_EQ(c.GetLen(), 0);
}

TEST(SmartBuff, NegativeLengthsAndIndicesAreRefused) {
    CSmartBuff b;
    auto src = Bytes(16);
    b.Bind(src.data(), 16);
    b.InitPtSize(1);
    unsigned char out[16];
    struct Case {
        const char* what;
        int result;
        int expect;
    } cases[] = {
        {"Pop", b.Pop(out, -1), 0},
        {"Drop front", b.Drop(1, -5), 0},
        {"Drop back", b.Drop(0, -5), 0},
        {"Offsize", b.Offsize(-1), 0},
        {"Bind", b.Bind(src.data(), -1), 0},
        {"ChangePoint", b.ChangePoint(-1, 1) == nullptr ? 0 : 1, 0},
        {"ChangePoint huge", b.ChangePoint(0x7fffffff, 1) == nullptr ? 0 : 1, 0},
        {"GetExternDataPoint", b.GetExternDataPoint(out, -1), -1},
        {"InitPtSize", b.InitPtSize(-2), 0},
        {"SetPoint", b.SetPoint(-1, out), 0},
        {"GetPoint", b.GetPoint(-1) == nullptr ? 0 : 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expect) << c.what;
    // Nothing was changed by the refusals.
    EXPECT_EQ(b.GetLen(), 16);
    EXPECT_EQ(b.GetStart(), 0);
    EXPECT_EQ(b.GetPtSize(), 1);
    EXPECT_EQ(memcmp(b.GetBuff(), src.data(), 16), 0);
}

TEST(SmartBuff, LastByteHelpers) {
    CSmartBuff b;
    auto src = Bytes(10, 1);
    b.Bind(src.data(), 10);
    b.GetOrgBuff()[10] = 0x55;
    b.ZeroBufferLastByte();
    EXPECT_EQ(b.GetOrgBuff()[10], 0);
    b.GetOrgBuff()[b.GetMaxLen() - 1] = 0x55;
    b.ZeroLastByte();
    EXPECT_EQ(b.GetOrgBuff()[b.GetMaxLen() - 1], 0);
}

TEST(SmartBuff, StorageAccountingReturnsToStart) {
    long before = CSmartBuff::g_kivtotalbuffsize.GetT();
    {
        CSmartBuff b;
        b.ChangePoint(300, 1);
        unsigned char ext[8] = {};
        b.ExternDataPoint(ext, 8);
        EXPECT_EQ(CSmartBuff::g_kivtotalbuffsize.GetT(), before + 305 + 9);
        b.FreeMem();
        EXPECT_EQ(CSmartBuff::g_kivtotalbuffsize.GetT(), before);
        b.ChangePoint(20, 0);
        b.AppendBuff(ext, 8);
    }
    EXPECT_EQ(CSmartBuff::g_kivtotalbuffsize.GetT(), before);
}

TEST(SmartBuff, DestroyDropsTheLastReference) {
    CSmartBuff* b = new CSmartBuff();
    EXPECT_EQ(b->AddLife(), 1);
    EXPECT_EQ(b->AddLife(), 2);
    EXPECT_EQ(b->Destroy(), 1);
    EXPECT_EQ(b->Destroy(), 0);  // deleted: no creator
}
