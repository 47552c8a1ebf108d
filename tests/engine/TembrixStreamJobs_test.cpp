// Jobs streams build on a real engine: a user event (job 13) reaches the
// target's sink on its algorithm thread, and the 1000 ms timer pass runs a
// stream's second timers through job 29 on event shard 0.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TembrixImp.h"
#include "support/EngineBaseline.h"

namespace {

// Upper bound in milliseconds for one wait: a callback that does not come fails the test instead
// of hanging it.
constexpr int kWaitMs = 20000;

// Names the calling thread, so it has to run inside the callback itself. The buffer starts zeroed,
// so a failed lookup gives an empty string, which matches no expected prefix.
std::string ThreadName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// Callbacks arrive on engine threads while the test thread waits and reads; m_mu guards m_calls
// between them.
class JobSink : public IKivTcpSink {
public:
    struct Call {
        std::string name, thread;
        uint16_t stream;
        int code;
        uint64_t value;
    };
    void OnPostEvent(IKivTcp* from, int code, uint64_t value) override { Record("OnPostEvent", from, code, value); }
    void OnPostTimerDelayEvent(IKivTcp* t, int code, uint64_t value) override {
        Record("OnPostTimerDelayEvent", t, code, value);
    }
    // Returns copies taken under the lock, so the test can inspect them while engine threads go on
    // appending.
    std::vector<Call> Calls(const std::string& name) {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Call> out;
        for (const Call& c : m_calls)
            if (c.name == name)
                out.push_back(c);
        return out;
    }
    // Counts the stored calls afresh at each wake-up, so callbacks recorded before the wait began
    // count too. True means at least n calls, possibly more; false means the time ran out.
    bool WaitFor(const std::string& name, size_t n) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] {
            size_t k = 0;
            for (const Call& c : m_calls)
                k += c.name == name;
            return k >= n;
        });
    }

private:
    void Record(const char* name, IKivTcp* t, int code, uint64_t value) {
        std::lock_guard<std::mutex> g(m_mu);
        // A null stream is recorded as id 0.
        m_calls.push_back(Call{name, ThreadName(), t ? t->GetStreamID() : uint16_t(0), code, value});
        m_cv.notify_all();
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Call> m_calls;
};

CTembrixImp* NewEngine() { return static_cast<CTembrixImp*>(CreateTembrix()); }

// Run before the baseline is taken, so that the threads the first engine of the process starts are
// already part of it.
void WarmUp() {
    CTembrixImp* e = NewEngine();
    EXPECT_EQ(e->Create("127.0.0.1", 0), 1);
    e->Destroy();
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(TembrixStreamJobs, AUserEventReachesTheConnectedTargetOnItsAlgorithmThread) {
    WarmUp();
    kivtest::EngineBaseline base;
    JobSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* a = e->NewStream();
    CKivTcp* b = e->NewStream();
    ASSERT_TRUE(a && b);
    // No handshake takes place here: the state is set by hand to make b a connected target.
    b->Machine().m_nState = kLinkConnected;
    EXPECT_EQ(a->PostEvent(b, 17, 0xabcdef), 1);
    ASSERT_TRUE(sink.WaitFor("OnPostEvent", 1));
    const JobSink::Call c = sink.Calls("OnPostEvent")[0];
    EXPECT_EQ(c.stream, a->GetStreamID()) << "the poster is handed over";
    EXPECT_EQ(c.code, 17);
    EXPECT_EQ(c.value, 0xabcdefu);
    EXPECT_TRUE(StartsWith(c.thread, "kiv-algo-")) << c.thread;
    b->Machine().m_nState = kLinkClosed;
    a->Release();
    b->Release();
    e->Destroy();
    base.Expect();
}

TEST(TembrixStreamJobs, TheSecondTimerPassRunsDueTimersOnTheEventThread) {
    WarmUp();
    kivtest::EngineBaseline base;
    JobSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    ASSERT_TRUE(t);
    // Into its timer list, as accept and connect put it.
    ASSERT_EQ(e->PostRunEvent(t, DOADDTIMERLINK, nullptr, 0), 0);
    // Code 4 is the one-shot and code 5 the repeating timer, as the checks below expect.
    EXPECT_EQ(t->PostSecondTimerEvent(4, 0, 1, 44), 1);
    EXPECT_EQ(t->PostSecondTimerEvent(5, 1, 0, 55), 1);
    // With code 4 firing once, three calls mean code 5 fired at least twice, for example 4, 5, 5.
    ASSERT_TRUE(sink.WaitFor("OnPostTimerDelayEvent", 3));
    std::vector<JobSink::Call> calls = sink.Calls("OnPostTimerDelayEvent");
    EXPECT_EQ(calls[0].code, 4);
    EXPECT_EQ(calls[0].value, 44u);
    int periodic = 0;
    for (const JobSink::Call& c : calls) {
        EXPECT_EQ(c.stream, t->GetStreamID());
        EXPECT_TRUE(StartsWith(c.thread, "kiv-evt-")) << c.thread;
        periodic += c.code == 5;
    }
    // The snapshot may hold more than three calls, so the check is relative: of 4, 5, 5, 5 three
    // are periodic, which is 4 - 1.
    EXPECT_EQ(periodic, static_cast<int>(calls.size()) - 1) << "the one-shot fired once";
    t->Release();
    e->Destroy();
    base.Expect();
}

}  // namespace
