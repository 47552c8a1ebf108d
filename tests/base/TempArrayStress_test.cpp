// Queues under many producers and consumers, with node recycling driven fast
// (the free lists' aging is a few ms here) and readers stalled on purpose
// inside their sections, between reading the head and following its link.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/NodeFreelist.h"
#include "base/Ref.h"
#include "base/TempArray.h"
#include "base/ebr.h"

namespace {
constexpr int kProducers = 6;
constexpr int kConsumers = 6;
constexpr int kPerProducer = 120000;
constexpr int kTotal = kProducers * kPerProducer;
constexpr auto kRunFor = std::chrono::milliseconds(3000);

std::unique_ptr<std::atomic<int>[]> g_consumed;
std::unique_ptr<std::atomic<int>[]> g_destroyed;
std::atomic<long> g_live{0};

class QItem : public CRef {
public:
    QItem(int producer, int seq, bool front) : CRef(1), producer(producer), seq(seq), front(front) {
        g_live.fetch_add(1);
    }
    ~QItem() override {
        g_destroyed[Id()].fetch_add(1);
        g_live.fetch_sub(1);
    }
    int32_t GetLen() override { return 1 + seq % 7; }
    int Id() const { return producer * kPerProducer + seq; }
    const int producer;
    const int seq;
    const bool front;
};

thread_local bool t_staller = false;
thread_local unsigned t_stallCount = 0;
std::atomic<long> g_reusedUnderReader{0}, g_stalls{0};
// A node that is not the last one keeps its next link until it is reused:
// if that link changes while this reader is stalled holding the node, the
// node was handed out again under it.
void StallHook(const TNode* head) {
    if (!t_staller || ++t_stallCount % 500 != 0)
        return;
    uint64_t before = head->next.load(std::memory_order_seq_cst);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t after = head->next.load(std::memory_order_seq_cst);
    g_stalls.fetch_add(1);
    if (!kiv_tag::Empty(before) && after != before)
        g_reusedUnderReader.fetch_add(1);
}

// Advances the reclamation and ring epochs every ~200 us, with bursts, and
// shrinks the lists, until told to stop.
class FastTicker {
public:
    FastTicker() {
        m_t = std::thread([this] {
            long i = 0;
            while (!m_stop.load()) {
                ++i;
                ebar_advance_epoch();
                EpochRingFreelistAdvance();
                if (i % 50 == 0) {
                    for (int b = 0; b < (i % 100 ? 16 : 26); ++b)
                        ebar_advance_epoch();
                }
                if (i % 300 == 0)
                    TNodeFreelistShrink();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~FastTicker() {
        m_stop = true;
        m_t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_t;
};
}  // namespace

TEST(TempArrayStress, ExactlyOnceInOrderWithStalledReaders) {
    g_consumed.reset(new std::atomic<int>[kTotal]());
    g_destroyed.reset(new std::atomic<int>[kTotal]());
    g_kiv_queue_stall_hook.store(&StallHook);
    auto q = std::make_unique<CTempArray<QItem>>();
    std::atomic<long> orderErrors{0}, dupErrors{0}, consumedCount{0}, refused{0};
    std::atomic<int> producersDone{0};
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + kRunFor;
    {
        FastTicker ticker;
        std::vector<std::thread> th;
        for (int p = 0; p < kProducers; ++p)
            th.emplace_back([&, p] {
                for (int s = 0; s < kPerProducer; ++s) {
                    bool front = s % 11 == 5;
                    QItem* it = new QItem(p, s, front);
                    int ok = front ? q->AddBuffFront(it) : q->AddBuff(it);
                    if (!ok)
                        refused.fetch_add(1);
                    it->Release();
                    if (std::chrono::steady_clock::now() > deadline)
                        break;
                }
                producersDone.fetch_add(1);
            });
        for (int c = 0; c < kConsumers; ++c)
            th.emplace_back([&, c] {
                t_staller = c < 2;
                std::vector<int> last(kProducers, -1);
                QItem* batch[16];
                unsigned n = 0;
                auto take = [&](QItem* it) {
                    if (g_consumed[it->Id()].exchange(1) != 0)
                        dupErrors.fetch_add(1);
                    if (!it->front) {
                        if (it->seq <= last[it->producer])
                            orderErrors.fetch_add(1);
                        last[it->producer] = it->seq;
                    }
                    consumedCount.fetch_add(1, std::memory_order_relaxed);
                    it->Release();
                };
                while (!stop.load()) {
                    ++n;
                    if (n % 3 == 0) {
                        int got = q->GetNBuff(batch, 1 + n % 16);
                        for (int i = 0; i < got; ++i)
                            take(batch[i]);
                        if (!got)
                            std::this_thread::yield();
                    } else {
                        QItem* it = nullptr;
                        if (q->Dequeue(it, 4))
                            take(it);
                        else
                            std::this_thread::yield();
                    }
                }
            });
        // Once the producers are done, let the consumers drain part of the
        // rest and the stallers stall, then Clean ends it while they are
        // still taking.
        while (producersDone.load() < kProducers)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long drained = consumedCount.load();
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((g_stalls.load() == 0 || (consumedCount.load() == drained && q->GetCount() > 0)) &&
               std::chrono::steady_clock::now() < cap)
            std::this_thread::yield();
        q->Clean();
        stop = true;
        for (auto& t : th)
            t.join();
    }
    g_kiv_queue_stall_hook.store(nullptr);

    EXPECT_EQ(g_reusedUnderReader.load(), 0) << "of " << g_stalls.load() << " stalls";
    EXPECT_GT(g_stalls.load(), 0);
    EXPECT_EQ(dupErrors.load(), 0);
    EXPECT_EQ(orderErrors.load(), 0);
    EXPECT_GT(consumedCount.load(), 0);
    EXPECT_EQ(q->GetCount(), 0);
    EXPECT_EQ(q->GetTotalBytes(), 0);
    EXPECT_EQ(g_live.load(), 0);
    long destroyedOnce = 0, bad = 0;
    for (int i = 0; i < kTotal; ++i) {
        int d = g_destroyed[i].load();
        if (d == 1)
            ++destroyedOnce;
        else if (d > 1)
            ++bad;
    }
    EXPECT_EQ(bad, 0);
    // Every item made was destroyed exactly once: consumed, released by
    // Clean, or refused (the producer's own release).
    long made = 0;
    for (int i = 0; i < kTotal; ++i)
        made += g_destroyed[i].load() ? 1 : 0;
    EXPECT_EQ(destroyedOnce, made);
    q.reset();
}

TEST(TempArrayStress, DualStackExactlyOncePerProducerOrder) {
    constexpr int kP = 4, kN = 20000;
    auto q = std::make_unique<CDualStackMPMCQueue<QItem>>();
    g_consumed.reset(new std::atomic<int>[kP * kPerProducer]());
    g_destroyed.reset(new std::atomic<int>[kP * kPerProducer]());
    std::atomic<int> done{0};
    std::atomic<long> dup{0}, order{0}, got{0};
    {
        FastTicker ticker;
        std::vector<std::thread> th;
        for (int p = 0; p < kP; ++p)
            th.emplace_back([&, p] {
                for (int s = 0; s < kN; ++s) {
                    bool prio = s % 13 == 0;
                    QItem* it = new QItem(p, s, prio);
                    q->TreiberPush(prio ? q->OutputTop() : q->InputTop(), q->AllocTNode(), it);
                }
                done.fetch_add(1);
            });
        th.emplace_back([&] {
            std::vector<int> last(kP, -1);
            CKivRetireChain chain;
            for (;;) {
                bool finished = done.load() == kP;
                ebar_enter();
                QItem* it = q->PopOutNoEbr(&chain);
                if (!it && q->TransferInToOut())
                    it = q->PopOutNoEbr(&chain);
                ebar_leave();
                if (chain.count >= 32)
                    chain.Free();
                if (!it) {
                    if (finished)
                        break;
                    std::this_thread::yield();
                    continue;
                }
                if (g_consumed[it->Id()].exchange(1))
                    dup.fetch_add(1);
                if (!it->front) {
                    if (it->seq <= last[it->producer])
                        order.fetch_add(1);
                    last[it->producer] = it->seq;
                }
                got.fetch_add(1);
                it->Release();
            }
            chain.Free();
        });
        for (auto& t : th)
            t.join();
    }
    EXPECT_EQ(dup.load(), 0);
    EXPECT_EQ(order.load(), 0);
    EXPECT_EQ(got.load(), kP * kN);
    EXPECT_EQ(q->GetCount(), 0);
    q->Clean();
    EXPECT_EQ(g_live.load(), 0);
}
