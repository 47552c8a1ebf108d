#include "base/TempArray.h"

#include <gtest/gtest.h>

#include "base/Ref.h"

namespace {
std::atomic<long> g_live{0};

class Item : public CRef {
public:
    explicit Item(int v, int32_t len = 10) : CRef(1), value(v), len(len) { g_live.fetch_add(1); }
    ~Item() override { g_live.fetch_sub(1); }
    int32_t GetLen() override { return len; }
    int value;
    int32_t len;
};
}  // namespace

TEST(TempArray, FifoOrderAndFrontInsert) {
    CTempArray<Item> q;
    Item* a = new Item(1);
    Item* b = new Item(2);
    Item* c = new Item(3);
    EXPECT_EQ(q.AddBuff(a), 1);
    EXPECT_EQ(q.AddBuff(b), 1);
    EXPECT_EQ(q.AddBuffFront(c), 1);
    EXPECT_EQ(q.GetCount(), 3);
    EXPECT_EQ(q.GetTotalBytes(), 30);
    EXPECT_EQ(a->GetRef(), 2);
    Item* out = nullptr;
    ASSERT_EQ(q.Dequeue(out, 1), 1);
    EXPECT_EQ(out, c);
    ASSERT_EQ(q.Dequeue(out, 1), 1);
    EXPECT_EQ(out, a);
    ASSERT_EQ(q.Dequeue(out, 1), 1);
    EXPECT_EQ(out, b);
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_EQ(q.GetTotalBytes(), 0);
    for (Item* x : {a, b, c}) {
        x->Release();
        x->Release();
    }
    EXPECT_EQ(g_live.load(), 0);
}

TEST(TempArray, FrontInsertIntoEmptyQueue) {
    CTempArray<Item> q;
    Item* a = new Item(1);
    Item* b = new Item(2);
    EXPECT_EQ(q.AddBuffFront(a), 1);
    EXPECT_EQ(q.AddBuff(b), 1);
    Item* out = nullptr;
    ASSERT_EQ(q.Dequeue(out), 1);
    EXPECT_EQ(out, a);
    out->Release();
    ASSERT_EQ(q.Dequeue(out), 1);
    EXPECT_EQ(out, b);
    out->Release();
    a->Release();
    b->Release();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(TempArray, DequeueOnEmptyReturnsZero) {
    CTempArray<Item> q;
    Item* out = nullptr;
    EXPECT_EQ(q.Dequeue(out, 1), 0);
    EXPECT_EQ(q.Dequeue(out, 1000000), 0);
    Item* arr[4];
    EXPECT_EQ(q.GetNBuff(arr, 4), 0);
    EXPECT_EQ(q.GetNBuff(nullptr, 4), 0);
}

TEST(TempArray, GetNBuffTakesInQueueOrder) {
    CTempArray<Item> q;
    Item* items[5];
    for (int i = 0; i < 5; ++i) {
        items[i] = new Item(i);
        q.AddBuff(items[i]);
        items[i]->Release();
    }
    Item* out[16] = {};
    EXPECT_EQ(q.GetNBuff(out, 16), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i], items[i]);
        out[i]->Release();
    }
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_EQ(q.GetTotalBytes(), 0);
    EXPECT_EQ(g_live.load(), 0);
}

TEST(TempArray, ClosedQueueRefusesAndCleanIsOnce) {
    CTempArray<Item> q;
    Item* a = new Item(1);
    Item* b = new Item(2);
    q.AddBuff(a);
    q.AddBuff(b);
    EXPECT_EQ(a->GetRef(), 2);
    q.Clean();
    EXPECT_EQ(q.IsClosed(), 1);
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_EQ(q.GetTotalBytes(), 0);
    EXPECT_EQ(a->GetRef(), 1);
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(q.AddBuff(a), 0);
    EXPECT_EQ(a->GetRef(), 1);
    EXPECT_EQ(q.AddBuffFront(a), 0);
    EXPECT_EQ(a->GetRef(), 1);
    Item* out = nullptr;
    EXPECT_EQ(q.Dequeue(out), 0);
    q.Clean();  // nothing
    EXPECT_EQ(q.GetCount(), 0);
    a->Release();
    b->Release();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(TempArray, NullItemsRefused) {
    CTempArray<Item> q;
    EXPECT_EQ(q.AddBuff(nullptr), 0);
    EXPECT_EQ(q.AddBuffFront(nullptr), 0);
    EXPECT_EQ(q.GetCount(), 0);
}

TEST(TempArray, PoolControlFieldsAtConstruction) {
    CTempArray<Item> q;
    EXPECT_EQ(q.m_nMaxCount.load(), 100);
    EXPECT_EQ(q.m_nMaxBytes.load(), 10 * 1048576);
    EXPECT_EQ(q.m_nActivity.load(), 0);
    EXPECT_EQ(q.m_nRate.load(), 0);
    EXPECT_GT(q.m_nLastCheck.load(), 0);
}

TEST(TempArray, DestructorReleasesItems) {
    Item* a = new Item(1);
    {
        CTempArray<Item> q;
        q.AddBuff(a);
        q.AddBuffFront(a);
        EXPECT_EQ(a->GetRef(), 3);
    }
    EXPECT_EQ(a->GetRef(), 1);
    a->Release();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(SinglePtr, UpdateKeepsOnlyLatest) {
    CSinglePtr<Item> sp;
    Item* a = new Item(1);
    Item* b = new Item(2);
    sp.Update(a);
    sp.Update(b);
    sp.Update(nullptr);
    EXPECT_EQ(sp.GetCount(), 1);
    EXPECT_EQ(a->GetRef(), 1);  // released once by the second Update
    Item* out = nullptr;
    ASSERT_EQ(sp.Dequeue(out), 1);
    EXPECT_EQ(out, b);
    out->Release();
    a->Release();
    b->Release();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(DualStack, PriorityFirstThenInputInOrder) {
    CDualStackMPMCQueue<Item> q;
    Item* x = new Item(1);
    Item* y = new Item(2);
    Item* p = new Item(3);
    // The caller takes the queue's reference: hand over the creator's one.
    EXPECT_EQ(q.TreiberPush(q.InputTop(), q.AllocTNode(), x), 1);
    EXPECT_EQ(q.TreiberPush(q.InputTop(), q.AllocTNode(), y), 1);
    EXPECT_EQ(q.TreiberPush(q.OutputTop(), q.AllocTNode(), p), 1);
    EXPECT_EQ(q.GetCount(), 3);
    ebar_enter();
    CKivRetireChain chain;
    Item* a = q.PopOutNoEbr(&chain);
    EXPECT_EQ(a, p);
    EXPECT_EQ(q.PopOutNoEbr(&chain), nullptr);
    EXPECT_EQ(q.TransferInToOut(), 2);
    Item* b = q.PopOutNoEbr(nullptr);
    Item* c = q.PopOutNoEbr(&chain);
    ebar_leave();
    EXPECT_EQ(b, x);
    EXPECT_EQ(c, y);
    EXPECT_EQ(chain.count, 2);
    chain.Free();
    EXPECT_EQ(q.GetCount(), 0);
    for (Item* i : {a, b, c})
        i->Release();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(DualStack, CleanReleasesEverythingAndRefuses) {
    CDualStackMPMCQueue<Item> q;
    for (int i = 0; i < 10; ++i)
        q.TreiberPush(i % 3 ? q.InputTop() : q.OutputTop(), q.AllocTNode(), new Item(i));
    EXPECT_EQ(g_live.load(), 10);
    q.Clean();
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_EQ(q.GetCount(), 0);
    Item* z = new Item(99);
    z->AddRef();
    EXPECT_EQ(q.TreiberPush(q.InputTop(), q.AllocTNode(), z), 0);
    EXPECT_EQ(z->GetRef(), 1);
    z->Release();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(SmartYield, Schedule) {
    KivYieldStats st;
    KivYieldStatsTls() = &st;
    int c = 0;
    SmartYield(c);
    EXPECT_EQ(st.pauses, 1);
    for (int i = 2; i <= 10; ++i)
        SmartYield(c);
    EXPECT_EQ(c, 10);
    EXPECT_EQ(st.pauses, 55);
    EXPECT_EQ(st.yields, 0);
    SmartYield(c);
    EXPECT_EQ(st.yields, 1);
    EXPECT_EQ(c, 11);
    c = 199;
    SmartYield(c);
    EXPECT_EQ(c, 200);
    SmartYield(c);
    EXPECT_EQ(c, 10);
    EXPECT_EQ(st.yields, 3);
    KivYieldStatsTls() = nullptr;
}
