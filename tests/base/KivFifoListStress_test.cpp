// The buffer list under concurrent producers and consumers, some of which
// take whole batches: every item arrives exactly once, in its producer's
// order for each consumer, and every batch's count matches its items.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/KivFifoList.h"
#include "base/UdpHead.h"

namespace {
// Small thread counts still mix single takes with batch takes on one list.
constexpr int kProducers = 3;
constexpr int kConsumers = 2;
constexpr int kBatchers = 1;
constexpr uint32_t kItemsPerProducer = 20000;
// Ends the producers early on a slow machine; the totals are therefore checked against what was
// really added, not against kItemsPerProducer.
constexpr auto kMaxRun = std::chrono::milliseconds(2500);

// Item: u32 producer, u32 sequence, then 0..7 filler bytes.
constexpr int kItemHead = 8;

// Each consuming thread writes only its own record, so no lock is needed, and the main thread
// reads them after the joins.
struct Seen {
    std::vector<uint32_t> last;  // per producer: last sequence + 1 seen by this consumer
    std::vector<uint32_t> count;
    bool orderOk = true;
    bool itemOk = true;
    bool batchOk = true;
    Seen() : last(kProducers, 0), count(kProducers, 0) {}
    void Take(const unsigned char* p, int len) {
        if (len < kItemHead) {
            itemOk = false;
            return;
        }
        uint32_t prod = KivLoadBe32(p);
        uint32_t seq = KivLoadBe32(p + 4);
        // The length follows from the sequence, so a mixed-up item is caught: sequence 13 must be
        // 8 + 13 % 8 = 13 bytes long.
        if (prod >= kProducers || len != kItemHead + static_cast<int>(seq % 8)) {
            itemOk = false;
            return;
        }
        // Gaps are fine, since other consumers take items in between; a repeat or a step back is
        // not. After sequence 4, last is 5: another 4 fails and 9 passes.
        if (seq + 1 <= last[prod])
            orderOk = false;
        last[prod] = seq + 1;
        ++count[prod];
    }
};
}  // namespace

TEST(KivFifoListStress, ProducersConsumersAndBatches) {
    IKivFifoList* l = CreateKivList();
    ASSERT_NE(l, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kMaxRun;
    std::atomic<uint32_t> produced[kProducers];
    for (auto& p : produced)
        p.store(0);
    std::atomic<int> producersLeft{kProducers};

    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p)
        ts.emplace_back([&, p] {
            // One array serves all adds of a producer, which works because this AddBuff copies the
            // bytes.
            unsigned char item[kItemHead + 8] = {};
            uint32_t seq = 0;
            for (; seq < kItemsPerProducer && std::chrono::steady_clock::now() < deadline; ++seq) {
                KivStoreBe32(item, static_cast<uint32_t>(p));
                KivStoreBe32(item + 4, seq);
                if (l->AddBuff(item, kItemHead + static_cast<int32_t>(seq % 8)) < 0)
                    break;
            }
            // Published before the producer signs off, after its last add. A refused add leaves
            // the loop before seq moves on, so seq is the number of items accepted.
            produced[p].store(seq);
            producersLeft.fetch_sub(1);
        });

    // Full size before any thread starts, because the threads keep references into it; it grows
    // again only after the joins.
    std::vector<Seen> seen(kConsumers + kBatchers);
    for (int c = 0; c < kConsumers; ++c)
        ts.emplace_back([&, c] {
            Seen& s = seen[static_cast<size_t>(c)];
            for (;;) {
                // Read before the take: if the producers were finished by then, an empty result
                // means nothing more will come. Read afterwards, it could miss an item added in
                // between.
                bool done = producersLeft.load() == 0;
                IKivBuff* b = l->GetBuff();
                if (!b) {
                    if (done)
                        break;
                    std::this_thread::yield();
                    continue;
                }
                s.Take(b->GetBuff(), b->GetLen());
                b->Destroy();
            }
        });
    for (int c = 0; c < kBatchers; ++c)
        ts.emplace_back([&, c] {
            Seen& s = seen[static_cast<size_t>(kConsumers + c)];
            for (;;) {
                bool done = producersLeft.load() == 0;
                // Returns a batch even when the list is empty; its count is then 0, so the end is
                // detected by the count and not by a null pointer.
                IKivBuff* batch = l->BuildOneBuff(0x55);
                const unsigned char* d = batch->GetBuff();
                const int len = batch->GetLen();
                uint16_t n = KivLoadBe16(d + 2);
                // Walk the batch by its own count: it must end exactly at its length.
                int p = kKivBatchHeadSize;
                for (uint16_t i = 0; i < n && s.batchOk; ++i) {
                    if (len - p < kKivBatchItemHeadSize) {
                        s.batchOk = false;
                        break;
                    }
                    int il = static_cast<int>(KivLoadBe32(d + p));
                    p += kKivBatchItemHeadSize;
                    // Checked before Take, so that a wrong length cannot lead to reads beyond the
                    // batch.
                    if (il > len - p) {
                        s.batchOk = false;
                        break;
                    }
                    s.Take(d + p, il);
                    p += il;
                }
                // Bytes left over after the last counted item mean that count and content
                // disagree.
                if (p != len || KivLoadBe16(d) != 0x55)
                    s.batchOk = false;
                batch->Destroy();
                if (n == 0) {
                    if (done)
                        break;
                    std::this_thread::yield();
                }
            }
        });
    for (auto& t : ts)
        t.join();
    // Anything a consumer left behind on its way out.
    seen.emplace_back();
    // Runs after the joins, so the main thread is the only one using the list.
    while (IKivBuff* b = l->GetBuff()) {
        seen.back().Take(b->GetBuff(), b->GetLen());
        b->Destroy();
    }

    for (int p = 0; p < kProducers; ++p) {
        uint32_t total = 0;
        for (const Seen& s : seen)
            total += s.count[static_cast<size_t>(p)];
        // A lost item makes the sum too small, one delivered to two consumers makes it too large.
        EXPECT_EQ(total, produced[p].load()) << "producer " << p;
    }
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.orderOk);
        EXPECT_TRUE(s.itemOk);
        EXPECT_TRUE(s.batchOk);
    }
    EXPECT_EQ(l->GetBuffCount(), 0);
    EXPECT_EQ(l->GetBuffSize(), 0);
    l->Destroy();
}

// A waiter on the list's own event wakes for every burst of adds; the event
// is bound while producers run.
TEST(KivFifoListStress, WaiterWakesForProducers) {
    IKivFifoList* l = CreateKivList();
    // Bound before the threads start, so no add can go by without signalling.
    l->EnableEvent(1);
    constexpr int kItems = 5000;
    std::atomic<int> got{0};
    std::thread consumer([&] {
        const auto deadline = std::chrono::steady_clock::now() + kMaxRun * 4;
        while (got.load() < 2 * kItems && std::chrono::steady_clock::now() < deadline) {
            // Empties the list before waiting, since one wake-up may stand for many adds.
            while (IKivBuff* b = l->GetBuff()) {
                b->Destroy();
                got.fetch_add(1);
            }
            // Checked again after the drain, so the consumer does not wait for a signal once the
            // last item is in.
            if (got.load() < 2 * kItems)
                l->Wait(100);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([&] {
            unsigned char c = 1;
            for (int i = 0; i < kItems; ++i)
                l->AddBuff(&c, 1);
        });
    for (auto& t : producers)
        t.join();
    consumer.join();
    EXPECT_EQ(got.load(), 2 * kItems);
    l->Destroy();
}
