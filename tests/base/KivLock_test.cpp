// The small public tool objects: lock, event, counter, clock and thread.

#include "base/KivLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/KivInterEvent.h"
#include "tembrix/IKivLock.h"
#include "tembrix/IKivRef.h"
#include "tembrix/IKivThread.h"
#include "tembrix/IKivTime.h"

namespace {
constexpr int kLockThreads = 4;
constexpr int kLockRounds = 20000;
}  // namespace

TEST(KivLock, RecursiveAndExclusive) {
    IKivLock* lock = CreateKivLock();
    ASSERT_NE(lock, nullptr);
    // The same thread may lock again.
    EXPECT_EQ(lock->Lock(), 0);
    EXPECT_EQ(lock->Lock(), 0);
    EXPECT_EQ(lock->Unlock(), 0);
    EXPECT_EQ(lock->Unlock(), 0);

    // A plain counter is only safe if the lock excludes (TSan checks it).
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < kLockThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kLockRounds; ++i) {
                lock->Lock();
                lock->Lock();
                ++counter;
                lock->Unlock();
                lock->Unlock();
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, static_cast<long>(kLockThreads) * kLockRounds);
    lock->Destroy();
}

TEST(KivEvent, SignalIsConsumedByOneWait) {
    IKivEvent* ev = CreateKivEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Wait(0), 0);
    ev->SetEvent();
    ev->ResetEvent();  // does nothing: the signal stays until a wait takes it
    EXPECT_EQ(ev->Wait(0), 1);
    EXPECT_EQ(ev->Wait(0), 0);
    EXPECT_EQ(ev->Wait(5), 0);

    std::thread t([ev] { ev->SetEvent(); });
    EXPECT_EQ(ev->Wait(-1), 1);  // without limit
    t.join();
    ev->Destroy();
}

TEST(KivRef, CountsAndDeletesAtLastRelease) {
    const int64_t live = CKivRef::LiveCount();
    IKivRef* r = CreateKivRef();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(CKivRef::LiveCount(), live + 1);
    EXPECT_EQ(r->AddRef(), 1);
    EXPECT_EQ(r->Release(), 0);
    EXPECT_EQ(CKivRef::LiveCount(), live);

    r = CreateKivRef();
    EXPECT_EQ(r->Release(), -1);  // a fresh object: one release deletes it
    EXPECT_EQ(CKivRef::LiveCount(), live);

    r = CreateKivRef();
    EXPECT_EQ(r->Add(5), 5);
    EXPECT_EQ(r->Add(-4), 1);  // Add never deletes, even on the way down
    EXPECT_EQ(r->AddRef(), 2);
    EXPECT_EQ(r->Release(), 1);
    EXPECT_EQ(CKivRef::LiveCount(), live + 1);
    EXPECT_EQ(r->Release(), 0);
    EXPECT_EQ(CKivRef::LiveCount(), live);
}

TEST(KivTime, MillisecondsBothWays) {
    IKivTime* t = CreateKivTime();
    ASSERT_NE(t, nullptr);
    uint64_t a = t->GetTickCount();
    uint64_t us = t->GetUSTickCount();
    uint64_t b = t->GetTickCount();
    EXPECT_LE(a, us);
    EXPECT_LE(us, b);
    t->Destroy();
}

namespace {
class BlockingSink : public IKivThreadSink {
public:
    void KivRun() override {
        runs.fetch_add(1, std::memory_order_seq_cst);
        started.SetEvent();
        go.Wait();
    }
    void FreeSelf() override { freed.fetch_add(1, std::memory_order_seq_cst); }
    CKivInterEvent started, go;
    std::atomic<int> runs{0}, freed{0};
};

// Owned by its thread once started in auto-release mode.
class SelfFreeingSink : public IKivThreadSink {
public:
    explicit SelfFreeingSink(CKivInterEvent* done) : m_done(done) { s_live.fetch_add(1); }
    ~SelfFreeingSink() override { s_live.fetch_sub(1); }
    static inline std::atomic<int> s_live{0};
    void KivRun() override {}
    void FreeSelf() override {
        CKivInterEvent* done = m_done;
        delete this;
        done->SetEvent();
    }

private:
    CKivInterEvent* m_done;
};
}  // namespace

TEST(KivThread, RunsSinkJoinsAndRestarts) {
    BlockingSink sink;
    IKivThread* th = CreateKivThread();
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(th->IsAllExit(), 1);  // before the first start
    th->SetCB(&sink);
    ASSERT_EQ(th->Start(), 1);
    ASSERT_EQ(sink.started.Wait(), 1);
    EXPECT_EQ(th->IsAllExit(), 0);
    sink.go.SetEvent();
    th->Stop();
    EXPECT_EQ(th->IsAllExit(), 1);

    // A second start joins the first run; the stack size is raised to the minimum.
    ASSERT_EQ(th->StartEx(1, "kiv-tool-test"), 1);
    ASSERT_EQ(sink.started.Wait(), 1);
    sink.go.SetEvent();
    th->Destroy();  // joins, then deletes
    EXPECT_EQ(sink.runs.load(), 2);
    EXPECT_EQ(sink.freed.load(), 0);  // not auto-released: the sink is not freed
}

TEST(KivThread, WithoutSinkRunsNothing) {
    IKivThread* th = CreateKivThread();
    ASSERT_EQ(th->Start(), 1);
    th->Stop();
    EXPECT_EQ(th->IsAllExit(), 1);
    th->Destroy();
}

TEST(KivThread, AutoReleaseFreesSinkAndObject) {
    // Static: the detached thread may still be inside SetEvent when the test ends.
    static CKivInterEvent done;
    const int64_t live = CKivThread::LiveCount();
    const int64_t sinks = SelfFreeingSink::s_live.load();
    IKivThread* th = CreateKivThread();
    th->SetCB(new SelfFreeingSink(&done));
    th->AutoRelease(0);  // any argument switches it on
    ASSERT_EQ(th->Start(), 1);
    // The object is the thread's now: it goes right after the sink.
    ASSERT_EQ(done.Wait(), 1);
    EXPECT_EQ(SelfFreeingSink::s_live.load(), sinks);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CKivThread::LiveCount() != live && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(CKivThread::LiveCount(), live);
}

TEST(KivThread, AutoReleaseNeverStartedIsDeletedByDestroy) {
    const int64_t live = CKivThread::LiveCount();
    IKivThread* th = CreateKivThread();
    EXPECT_EQ(CKivThread::LiveCount(), live + 1);
    th->AutoRelease(1);
    th->Destroy();  // no thread owns it: Destroy deletes
    EXPECT_EQ(CKivThread::LiveCount(), live);
}
