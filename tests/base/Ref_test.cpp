#include "base/Ref.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/VirtualClock.h"

namespace {
int g_destroyed = 0;

class Probe : public CRef {
public:
    using CRef::CRef;
    ~Probe() override { ++g_destroyed; }
    void Reset() override {
        ++resets;
        CRef::Reset();
    }
    void RefFinalRelease() override { finalOrder = resets; }
    int resets = 0;
    int finalOrder = -1;
};

class RecordingCreator : public ICreator {
public:
    IRef* GetNewRef() override { return nullptr; }
    IRef* CreateInstance() override { return nullptr; }
    void ReleaseRef(IRef* obj) override {
        ++released;
        last = obj;
    }
    int released = 0;
    IRef* last = nullptr;
};
}  // namespace

TEST(Ref, FinalReleaseWithoutCreatorDestroys) {
    g_destroyed = 0;
    auto* p = new Probe(1);
    EXPECT_EQ(p->GetRef(), 1);
    EXPECT_EQ(p->GetLen(), 0);
    EXPECT_EQ(p->Release(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(Ref, FinalReleaseGoesToCreatorAfterResetAndStampsTick) {
    VirtualClock clock(10000);
    RecordingCreator creator;
    Probe p(1);
    p.SetCreator(&creator);
    p.AddRef();
    EXPECT_EQ(p.Release(), 1);
    EXPECT_EQ(creator.released, 0);
    clock.Advance(40);
    EXPECT_EQ(p.Release(), 0);
    EXPECT_EQ(creator.released, 1);
    EXPECT_EQ(creator.last, static_cast<IRef*>(&p));
    EXPECT_EQ(p.resets, 1);
    EXPECT_EQ(p.finalOrder, 1);  // RefFinalRelease ran after Reset
    EXPECT_EQ(p.GetReleaseTick(), 10040);
    // An extra release is still a final release, never a silent no-op.
    p.Release();
    EXPECT_EQ(creator.released, 2);
}

TEST(Ref, TryDeleteWaitsMoreThan200ms) {
    VirtualClock clock(100000);
    g_destroyed = 0;
    auto* p = new Probe();
    clock.Advance(200);
    EXPECT_EQ(p->TryDelete(), 0);
    clock.Advance(1);
    EXPECT_EQ(p->TryDelete(), 1);
    EXPECT_EQ(g_destroyed, 1);

    auto* q = new Probe();    // release tick 100201
    clock.Set(100201 - 300);  // the tick lies 300 ms in the future
    EXPECT_EQ(q->TryDelete(), 1);
    EXPECT_EQ(g_destroyed, 2);
}

TEST(SafeLong, ArithmeticAndReclaim) {
    CSafeLong v;
    EXPECT_EQ(v.IncreaseN(5), 5);
    EXPECT_EQ(v.DecreaseN(7), -2);
    v.Reset();
    EXPECT_EQ(v.TryReclaim(), 1);
    EXPECT_EQ(v.GetT(), 0);
    v.IncreaseN(2);
    EXPECT_EQ(v.TryReclaim(), 0);
    EXPECT_EQ(v.GetT(), 2);
}

TEST(Ref, ConcurrentAddReleaseFinalisesOnce) {
    RecordingCreator creator;
    Probe p(1);
    p.SetCreator(&creator);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                p.AddRef();
                p.Release();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(creator.released, 0);
    EXPECT_EQ(p.Release(), 0);
    EXPECT_EQ(creator.released, 1);
}
