// The algorithm shard's read pass on a real engine: work bits that many
// threads register for one stream all reach a pass, and the stream leaves
// the read table each time, however the registrations and passes interleave.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/TembrixImp.h"
#include "support/EngineBaseline.h"
#include "support/WaitFor.h"
#include "tembrix/ITembrix.h"

namespace {

constexpr int kProducers = 4;
constexpr int kRounds = 2000;

TEST(TembrixShards, EveryRegisteredWorkBitReachesAReadPass) {
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    CTembrixImp* e = static_cast<CTembrixImp*>(CreateTembrix());
    e->SetServerBlockSize(1);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    ASSERT_NE(t, nullptr);
    CKivTcpList* reads = e->ReadTable().ListOf(t->GetStreamID());
    ASSERT_NE(reads, nullptr);

    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                t->RegisterToReadLinks(p % 2 ? kTcpSRead : kTcpSFillMsg);
                // Wait for the pass to take it now and then, so registrations
                // meet passes in every order.
                if (i % 64 == 0)
                    WaitFor([&] { return t->ListFields().pendingBits.load() == 0; });
            }
        });
    go.store(true);
    for (std::thread& th : producers)
        th.join();
    // No wake-up lost: the last bits are taken and the stream is out of the table.
    EXPECT_TRUE(WaitFor([&] { return t->ListFields().pendingBits.load() == 0 && reads->GetCount() == 0; }));
    t->Release();
    e->Destroy();
    base.ExpectSettled();
}

}  // namespace
