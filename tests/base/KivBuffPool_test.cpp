/*
 * Checks pooled, reference-counted buffers: how a length picks a size class, where a released
 * buffer waits and what a clone carries over. A buffer's last Release parks it in the releasing
 * thread's cache; a full cache passes a magazine to a shared depot, and the lists of the class
 * stand behind both. The tests follow buffers by comparing the counts of these places, which are
 * shared by the process, so most checks are relative to a value read earlier.
 */
#include "base/KivBuffPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {
// These tests look at parking itself: the debug bypass is off for them.
class KivBuffPoolTest : public ::testing::Test {
protected:
    // The bypass is a process-wide setting, so the previous value is kept for TearDown.
    void SetUp() override {
        saved = KivPoolBypass();
        KivPoolSetBypass(false);
    }
    void TearDown() override { KivPoolSetBypass(saved); }
    bool saved = false;
};
}  // namespace

TEST(KivBuffPoolClasses, ByRequestedLength) {
    struct Case {
        // Lengths come in pairs around each boundary, such as 127 in class 0 and 128 in class 1.
        // Negative and zero lengths fall into class 0, and class 9 has no upper limit.
        int n, cls;
    } cases[] = {{-100, 0},  {0, 0},     {127, 0},   {128, 1},   {511, 1},    {512, 2},    {1023, 2},
                 {1024, 3},  {2047, 3},  {2048, 4},  {3071, 4},  {3072, 5},   {5119, 5},   {5120, 6},
                 {10239, 6}, {10240, 7}, {51199, 7}, {51200, 8}, {102399, 8}, {102400, 9}, {1 << 30, 9}};
    for (const Case& c : cases)
        EXPECT_EQ(KivBuffClassOf(c.n), c.cls) << c.n;
    CKivBuffPool* pool = GetKivBuffPool();
    for (int cls = 0; cls < kKivBuffClasses; ++cls)
        EXPECT_EQ(pool->GetSubPoolCount(cls), cls < 6 ? 32 : 8) << cls;
}

TEST(KivBuffPoolClasses, EveryRequestCountsInTheHistogramBucketOfItsLength) {
    // The pool counts a request by its class: the histogram's buckets must
    // be the classes, with class 0 split at 64 bytes.
    for (int n : {-5,   0,    63,   64,   127,  128,   511,   512,   1023,  1024,   1300,   2047,
                  2048, 3071, 3072, 5119, 5120, 10239, 10240, 51199, 51200, 102399, 102400, 1 << 30})
        EXPECT_EQ(KivBuffReqHistBucket(n), KivBuffClassOf(n) + (n >= 64 ? 1 : 0)) << n;
    // A thread of its own: its counts are flushed only every
    // kKivBuffHistFlushEvery requests. Class 2 only, which the parking
    // tests here do not count.
    std::thread([] {
        // All three belong to class 2 and so to bucket 3, one higher because class 0 fills two
        // buckets.
        for (int n : {512, 600, 1023}) {
            const int bucket = KivBuffReqHistBucket(n);
            const uint64_t before = t_kiv_buff_req_hist[bucket];
            GetEmptyKivBuff(n)->Release();
            EXPECT_EQ(t_kiv_buff_req_hist[bucket], before + 1) << n;
        }
    }).join();
}

TEST_F(KivBuffPoolTest, ReleasedBufferParksInItsClassAndKeepsItsData) {
    CKivBuffPool* pool = GetKivBuffPool();
    for (int n : {127, 128, 5120, 102400}) {
        int cls = KivBuffClassOf(n);
        int64_t before = pool->GetParkedCount(cls);
        CKivBuff* b = GetEmptyKivBuff(n);
        b->ChangePoint(n, 1);
        b->Release();
        EXPECT_EQ(pool->GetParkedCount(cls), before + 1) << n;
    }
    // A reused buffer still holds the length and bytes of its last use.
    std::vector<CKivBuff*> all;
    // Every buffer gets the same length and bytes, so it does not matter which of them is handed
    // out next.
    for (int i = 0; i < 64; ++i) {
        CKivBuff* b = GetEmptyKivBuff(1400);
        memset(b->ChangePoint(1400, 1), 0x5A, 1400);
        all.push_back(b);
    }
    for (CKivBuff* b : all)
        b->Release();
    CKivBuff* again = GetEmptyKivBuff(1400);
    // Taking a buffer clears neither length nor content, so a caller must set both itself. Only
    // the reference count starts afresh at 1.
    EXPECT_EQ(again->GetLen(), 1400);
    EXPECT_EQ(again->GetBuff()[1399], 0x5A);
    EXPECT_EQ(again->GetRef(), 1);
    again->Release();
}

TEST(KivBuffClone, CopiesDataAndSendStateOnly) {
    CKivBuff* b = GetEmptyKivBuff(100);
    // 20 bytes of data give a length of 44; the 24 extra match the size of the send head compared
    // below.
    b->ChangeDataPoint(20);
    for (int i = 0; i < 44; ++i)
        b->GetBuff()[i] = static_cast<unsigned char>(i);
    b->CpyPtrHead();
    std::atomic<uint32_t> counter{0};
    b->SetSendIndexSlot(&counter);
    b->m_bSendFlags = kBuffFlagMsgEnd;
    b->m_bSendCount = 3;
    b->m_bSendState = 2;
    b->m_bAcked = 1;
    b->m_nTail = 77;
    b->m_nTimeStamp = 555;
    b->SetIndex(9);
    unsigned char ext[2] = {1, 2};
    b->ExternDataPoint(ext, 2);

    CKivBuff* c = b->Clone();
    EXPECT_EQ(c->GetLen(), 44);
    EXPECT_EQ(memcmp(c->GetBuff(), b->GetBuff(), 44), 0);
    EXPECT_EQ(memcmp(c->PeekSendHead(), b->PeekSendHead(), 24), 0);
    // The clone keeps the flags it was copied from and is marked as a clone in addition.
    EXPECT_EQ(c->m_bSendFlags, kBuffFlagMsgEnd | kBuffFlagClone);
    EXPECT_EQ(c->m_bSendCount, 3);
    EXPECT_EQ(c->m_bSendState, 2);
    // The acknowledgement and the tail start from zero in the clone, while send count, state and
    // time stamp are carried over.
    EXPECT_EQ(c->m_bAcked, 0);
    EXPECT_EQ(c->m_nTail, 0u);
    EXPECT_EQ(c->m_nTimeStamp, 555u);
    c->GetSendHead()->bType = kUdpTypeData;
    c->IncSendIndex();  // shares the channel's counter
    // The clone holds the same slot pointer, so its increment shows in the original's counter.
    EXPECT_EQ(counter.load(), 1u);
    c->Release();

    // The other way to copy: length, index and extern bytes come along, but the send state does
    // not.
    IKivBuff* d = b->CloneNewOne();
    EXPECT_EQ(d->GetLen(), 44);
    EXPECT_EQ(d->GetIndex(), 9);
    unsigned char got[2] = {};
    EXPECT_EQ(d->GetExternDataPoint(got, 2), 2);
    EXPECT_EQ(got[1], 2);
    static const unsigned char zero[24] = {};
    UdpHead* dh = static_cast<CKivBuff*>(d)->PeekSendHead();
    // Either no head exists yet or it is all zeros; both count as fresh.
    EXPECT_TRUE(!dh || memcmp(dh, zero, 24) == 0);
    EXPECT_EQ(d->Destroy(), 0);
    b->Release();
}

TEST(KivBuffFactory, CreateKivBuffHandsOutOneReference) {
    IKivBuff* b = CreateKivBuff(300);
    ASSERT_NE(b, nullptr);
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(b->Bind(data, 3), 1);
    // AddLife and Destroy return the count after the change, so 2, 1 and 0 show that creation gave
    // a single reference.
    EXPECT_EQ(b->AddLife(), 2);
    EXPECT_EQ(b->Destroy(), 1);
    EXPECT_EQ(b->Destroy(), 0);
}

TEST(KivBuffAutoFree, ReleasesOnEveryPath) {
    CKivBuff* b = GetEmptyKivBuff(10);
    // The second reference is the one the handle drops, leaving the buffer alive for the check.
    b->AddRef();
    { CKivBuffPTRAutoFree h(b); }
    EXPECT_EQ(b->GetRef(), 1);
    {
        CKivBuffPTRAutoFree h(b);
        // After Detach the handle no longer owns the reference, so the count stays at 1 when the
        // scope ends.
        EXPECT_EQ(h.Detach(), b);
    }
    EXPECT_EQ(b->GetRef(), 1);
    CKivBuffPTRAutoFree none(nullptr);
    b->Release();
}

TEST(KivBuffPoolThreads, BuffersCrossThreadsAndChecksRunMeanwhile) {
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    // Baseline of existing buffers, since earlier tests may have left some parked.
    long liveBefore = CKivBuff::m_buffcount.GetT();
    // Keeps pool checks running against the workers for the whole test, so trimming and taking
    // overlap.
    std::thread checker([&] {
        while (!stop.load())
            GetKivBuffPool()->CheckPool();
    });
    // Buffers taken on one thread are released on whichever thread dequeues them.
    CTempArray<CKivBuff> handoff;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
                for (int i = 0; i < 16; ++i) {
                    // The largest length is 15 * 97 + 3 * 31 + 299 = 1847, so the requests spread
                    // over classes 0 to 3.
                    CKivBuff* b = GetEmptyKivBuff((i * 97 + t * 31 + round) % 6000);
                    b->ChangePoint(64, 1)[0] = static_cast<unsigned char>(t);
                    handoff.AddBuff(b);
                    // Drops only this thread's reference; the queue holds its own until a Dequeue
                    // hands it to the receiver, who must release it.
                    b->Release();
                }
                CKivBuff* got = nullptr;
                for (int i = 0; i < 16 && handoff.Dequeue(got, 4); ++i)
                    got->Release();
            }
        });
    }
    for (auto& t : ts)
        t.join();
    // Set after the workers have joined, and the checker is joined before counting, so nothing
    // moves buffers during the sums.
    stop = true;
    checker.join();
    CKivBuff* got = nullptr;
    while (handoff.Dequeue(got, 4))
        got->Release();
    // Every buffer still in existence is parked.
    CKivBuffPool* pool = GetKivBuffPool();
    int64_t parked = 0;
    for (int cls = 0; cls < kKivBuffClasses; ++cls)
        parked += pool->GetParkedCount(cls);
    // Not an equality, because parked also includes buffers that were there before the test.
    EXPECT_LE(CKivBuff::m_buffcount.GetT() - liveBefore, parked);
}

// The thread cache in front of the small classes.

TEST_F(KivBuffPoolTest, ReleasedBufferIsTakenAgainFirstOnTheSameThread) {
    CKivBuff* a = GetEmptyKivBuff(1400);
    CKivBuff* b = GetEmptyKivBuff(1400);
    // The release order decides: a goes back last and must come out first.
    b->Release();
    a->Release();
    CKivBuff* again = GetEmptyKivBuff(1400);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->GetRef(), 1);
    again->Release();
}

TEST_F(KivBuffPoolTest, ThreadCacheGoesToTheListsWhenTheThreadExits) {
    const int cls = KivBuffClassOf(1400);
    CKivBuffPool* pool = GetKivBuffPool();
    // Limits that keep every buffer of this test, whatever earlier checks set.
    std::vector<KivPoolLimits> limits;
    for (int i = 0; i < pool->GetSubPoolCount(cls); ++i) {
        limits.push_back(pool->GetSubPool(cls, i)->GetLimits());
        pool->GetSubPool(cls, i)->SetLimits({1000, 100 * kKivMiB});
    }
    // Empties this thread's cache so that buffers left over from earlier tests do not blur the
    // counts.
    KivBuffCacheFlushOwn();
    // More than one cache holds, so a spill to the lists happens on the way.
    constexpr int kBuffers = kKivBuffCacheSize + 10;
    std::vector<CKivBuff*> bufs;
    for (int i = 0; i < kBuffers; ++i)
        bufs.push_back(GetEmptyKivBuff(1400));
    // Read after all buffers are taken, because taking them can itself move buffers into this
    // thread's cache.
    const int64_t parked = pool->GetParkedCount(cls);
    const int64_t listed = pool->Small(cls)->GetCount() + KivBuffDepotHeld(cls);
    const int64_t cached = KivBuffCacheHeld(cls);
    std::thread t([&] {
        for (CKivBuff* b : bufs)
            b->Release();
        // The parked count covers cache, depot and lists together, so it is complete even while
        // the thread is running.
        EXPECT_EQ(pool->GetParkedCount(cls), parked + kBuffers);
        EXPECT_GT(KivBuffCacheHeld(cls), cached);
    });
    t.join();
    // Every buffer released on the exited thread now waits in the lists or
    // the depot's magazines, where other threads find it.
    EXPECT_EQ(pool->GetParkedCount(cls), parked + kBuffers);
    // Only now do lists and depot account for every buffer, including those the thread's cache
    // held until it exited.
    EXPECT_EQ(pool->Small(cls)->GetCount() + KivBuffDepotHeld(cls), listed + kBuffers);
    EXPECT_EQ(KivBuffCacheHeld(cls), cached);
    for (int i = 0; i < pool->GetSubPoolCount(cls); ++i)
        pool->GetSubPool(cls, i)->SetLimits(limits[static_cast<size_t>(i)]);
}

TEST_F(KivBuffPoolTest, ReleasesBeyondOneThreadsCacheFeedAnotherThreadWithoutTheLists) {
    const int cls = KivBuffClassOf(1400);
    CKivBuffPool* pool = GetKivBuffPool();
    std::vector<KivPoolLimits> limits;
    for (int i = 0; i < pool->GetSubPoolCount(cls); ++i) {
        limits.push_back(pool->GetSubPool(cls, i)->GetLimits());
        pool->GetSubPool(cls, i)->SetLimits({1000, 100 * kKivMiB});
    }
    // Released on a thread whose cache runs over: half of it becomes a magazine.
    constexpr int kBuffers = kKivBuffCacheSize + 1;
    std::vector<CKivBuff*> bufs;
    for (int i = 0; i < kBuffers; ++i)
        bufs.push_back(GetEmptyKivBuff(1400));
    const int64_t depot = KivBuffDepotHeld(cls);
    std::thread([&] {
        for (CKivBuff* b : bufs)
            b->Release();
        EXPECT_EQ(KivBuffDepotHeld(cls), depot + kKivBuffMagazine);
    }).join();
    // A thread with an empty cache takes that magazine whole, past the lists.
    const int64_t listed = pool->Small(cls)->GetCount();
    std::thread([&] {
        CKivBuff* b = GetEmptyKivBuff(1400);
        // Only the addresses are compared; the buffers in bufs were already released by the first
        // thread.
        EXPECT_NE(std::find(bufs.begin(), bufs.end(), b), bufs.end());
        EXPECT_EQ(b->GetRef(), 1);
        EXPECT_EQ(pool->Small(cls)->GetCount(), listed);
        EXPECT_EQ(KivBuffDepotHeld(cls), depot);
        // The magazine went into this thread's cache and one buffer of it was handed out. The
        // count spans other threads too, hence the lower bound.
        EXPECT_GE(KivBuffCacheHeld(cls), kKivBuffMagazine - 1);
        b->Release();
    }).join();
    // Magazines nobody moves between two pool checks go to the lists.
    std::thread([&] {
        // The old pointers are replaced by newly taken buffers, so that releasing them overflows a
        // cache again and leaves a magazine behind.
        for (CKivBuff*& b : bufs)
            b = GetEmptyKivBuff(1400);
        for (CKivBuff* b : bufs)
            b->Release();
    }).join();
    EXPECT_GT(KivBuffDepotHeld(cls), 0);
    // Two checks are needed: a magazine is given up only after lying unmoved from one check to the
    // next.
    pool->CheckPool();
    pool->CheckPool();
    EXPECT_EQ(KivBuffDepotHeld(cls), 0);
    for (int i = 0; i < pool->GetSubPoolCount(cls); ++i)
        pool->GetSubPool(cls, i)->SetLimits(limits[static_cast<size_t>(i)]);
}

TEST(KivBuffPoolBypass, BypassedPoolsCacheNothing) {
    // This test needs the opposite of the fixture's setting, so it saves and restores the switch
    // itself.
    const bool saved = KivPoolBypass();
    KivPoolSetBypass(true);
    const long live = CKivBuff::m_buffcount.GetT();
    const int cls = KivBuffClassOf(1400);
    const int64_t held = KivBuffCacheHeld(cls);
    CKivBuff* b = GetEmptyKivBuff(1400);
    b->Release();
    EXPECT_EQ(KivBuffCacheHeld(cls), held);
    // The buffer is gone rather than parked, so the number of existing buffers is back at its
    // earlier value.
    EXPECT_EQ(CKivBuff::m_buffcount.GetT(), live);
    KivPoolSetBypass(saved);
}
