#include "base/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/KivInterEvent.h"
#include "support/LogCapture.h"

namespace {
struct Seen {
    std::string os_name;     // pthread_getname_np
    std::string prctl_name;  // PR_GET_NAME
    size_t stack_size;
};

struct Target : IThreadCall {
    std::atomic<int> work[3] = {{0}, {0}, {0}};
    std::atomic<int> freed{0};
    std::mutex mu;
    std::vector<Seen> seen;
    CKivInterEvent* entered = nullptr;  // signalled when a work entry starts
    CKivInterEvent* release = nullptr;  // waited on before a work entry returns

    void Record(int mode) {
        work[mode].fetch_add(1, std::memory_order_relaxed);
        Seen s;
        char buf[64] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        s.os_name = buf;
        char pbuf[17] = {0};
        prctl(PR_GET_NAME, pbuf, 0, 0, 0);
        s.prctl_name = pbuf;
        pthread_attr_t attr;
        s.stack_size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &s.stack_size);
            pthread_attr_destroy(&attr);
        }
        {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(s);
        }
        if (entered)
            entered->SetEvent();
        if (release)
            release->Wait();
    }
    void DoThreadWork0() override { Record(0); }
    void DoThreadWork1() override { Record(1); }
    void DoThreadWork2() override { Record(2); }
    void FreeSelf() override { freed.fetch_add(1, std::memory_order_relaxed); }
};

using Group = CCustCallThread<Target>;

// Full thread names of the "lthread %s runing" lines whose name starts with prefix.
std::vector<std::string> RunningNames(LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    const std::string head = "lthread ";
    const std::string tail = " runing\n";
    for (const std::string& l : log.Lines()) {
        if (l.compare(0, head.size(), head) != 0 || l.size() < head.size() + tail.size())
            continue;
        if (l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        std::string name = l.substr(head.size(), l.size() - head.size() - tail.size());
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(name);
    }
    return out;
}

int NumberOf(const std::string& name) { return std::atoi(name.c_str() + name.rfind('-') + 1); }

// ThreadSanitizer enlarges every stack it is asked for; elsewhere the size is exact.
void ExpectStack(size_t got, size_t want) {
#if defined(KIV_TSAN)
    EXPECT_GE(got, want);
#else
    EXPECT_EQ(got, want);
#endif
}

int32_t Completion(uint64_t arg) { return static_cast<int32_t>(arg * 2); }
}  // namespace

TEST(Thread, StackSizeRule) {
    const struct {
        int requested, used;
    } cases[] = {{0, 0}, {1, 102400}, {-5, 102400}, {102399, 102400}, {102400, 102400}, {409600, 409600}};
    for (const auto& c : cases)
        EXPECT_EQ(KivThreadStackSize(c.requested), c.used) << c.requested;
}

TEST(Thread, NamesAreNumberedProcessWideAndCutForTheSystem) {
    LogCapture log;
    Target a, b;
    Group ga, gb;
    ASSERT_EQ(ga.StartEx(&a, 0, 3, 409600, "TCPInOutPin"), 3);
    ga.Wait();
    ASSERT_EQ(gb.StartEx(&b, 0, 2, 0, "AVeryLongGroupName"), 2);
    gb.Wait();

    std::vector<std::string> na = RunningNames(log, "TCPInOutPin-");
    std::vector<std::string> nb = RunningNames(log, "AVeryLongGroupName-");
    ASSERT_EQ(na.size(), 3u);
    ASSERT_EQ(nb.size(), 2u);
    std::vector<int> nums;
    for (auto& n : na)
        nums.push_back(NumberOf(n));
    std::sort(nums.begin(), nums.end());
    std::vector<int> numsb;
    for (auto& n : nb)
        numsb.push_back(NumberOf(n));
    std::sort(numsb.begin(), numsb.end());
    // One counter across groups: the second group continues where the first stopped.
    EXPECT_EQ(nums[1], nums[0] + 1);
    EXPECT_EQ(nums[2], nums[0] + 2);
    EXPECT_EQ(numsb[0], nums[2] + 1);
    EXPECT_EQ(numsb[1], nums[2] + 2);

    // The system sees the first 15 characters; the log keeps the full name.
    for (Target* t : {&a, &b}) {
        std::vector<std::string> full = t == &a ? na : nb;
        std::vector<std::string> expect, got_os, got_prctl;
        for (auto& n : full)
            expect.push_back(n.substr(0, kKivOsThreadNameLen));
        for (auto& s : t->seen) {
            got_os.push_back(s.os_name);
            got_prctl.push_back(s.prctl_name);
        }
        std::sort(expect.begin(), expect.end());
        std::sort(got_os.begin(), got_os.end());
        std::sort(got_prctl.begin(), got_prctl.end());
        EXPECT_EQ(got_os, expect);
        EXPECT_EQ(got_prctl, expect);
    }
    EXPECT_EQ(b.seen[0].os_name, "AVeryLongGroupN");
    for (auto& n : nb) {
        EXPECT_EQ(log.Count("lthread " + n + " runing\n"), 1);
        EXPECT_EQ(log.Count("lthread " + n + " exit\n"), 1);
    }
    for (auto& s : a.seen)
        ExpectStack(s.stack_size, 409600u);
    EXPECT_EQ(a.freed.load(), 0);  // joinable groups never call Delete
}

TEST(Thread, SmallStacksAreRaised) {
    for (int requested : {1, -5, 102399}) {
        Target t;
        Group g;
        ASSERT_EQ(g.StartEx(&t, 1, 1, requested, "stk"), 1);
        g.Wait();
        ASSERT_EQ(t.seen.size(), 1u);
        SCOPED_TRACE(requested);
        ExpectStack(t.seen[0].stack_size, 102400u);
    }
}

TEST(Thread, ModeSelectsTheWorkEntryAndCompletionRuns) {
    for (int mode : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(mode);
        Target t;
        Group g;
        g.SetCompletion(&Completion, 21);
        ASSERT_EQ(g.StartEx(&t, mode, 2, 0, "mode"), 2);
        g.Wait();
        for (int m = 0; m < 3; ++m)
            EXPECT_EQ(t.work[m].load(), m == mode ? 2 : 0);
        EXPECT_EQ(g.GetCompletionResult(), 42);
        EXPECT_EQ(g.GetFinishedCount(), 2);
        EXPECT_EQ(g.GetRequestedCount(), 2);
    }
}

TEST(Thread, StartExWaitsForThePreviousRun) {
    Target t;
    Group g;
    ASSERT_EQ(g.StartEx(&t, 0, 2, 0, "again"), 2);
    ASSERT_EQ(g.StartEx(&t, 1, 3, 0, "again"), 3);
    g.Wait();
    EXPECT_EQ(t.work[0].load(), 2);
    EXPECT_EQ(t.work[1].load(), 3);
    EXPECT_EQ(g.GetFinishedCount(), 3);  // counted from the last start
    EXPECT_EQ(g.StartEx(nullptr, 0, 1, 0, "none"), 0);
}

TEST(Thread, ZeroCountStartsNothing) {
    Target t;
    Group g;
    EXPECT_EQ(g.StartEx(&t, 0, 0, 0, "zero"), 0);
    g.Wait();  // nothing recorded: returns at once
    EXPECT_EQ(g.GetFinishedCount(), 0);
    EXPECT_EQ(g.GetRequestedCount(), 0);
    g.SetDetached(1);
    EXPECT_EQ(g.StartEx(&t, 0, 0, 0, "zero"), 0);
    EXPECT_EQ(t.work[0].load(), 0);
}

namespace {
struct SelfDeleting : Group {
    CKivInterEvent* destroyed;
    explicit SelfDeleting(CKivInterEvent* ev) : destroyed(ev) {}
    ~SelfDeleting() override { destroyed->SetEvent(); }
};
}  // namespace

TEST(Thread, DetachedGroupRunsOnceAndDeletesItself) {
    LogCapture log;
    Target t;
    CKivInterEvent destroyed;
    SelfDeleting* g = new SelfDeleting(&destroyed);
    g->SetDetached(1);
    g->SetAutoDelete(1);
    g->SetCompletion(&Completion, 5);
    // The group may be gone once StartEx returns.
    ASSERT_EQ(g->StartEx(&t, 2, 5, 102400, "UD"), 1);
    ASSERT_EQ(destroyed.Wait(), 1);
    std::vector<std::string> names = RunningNames(log, "UD-");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(log.WaitFor("lthread " + names[0] + " exit\n"));
    EXPECT_EQ(t.work[2].load(), 1);
    EXPECT_EQ(t.freed.load(), 1);
    ASSERT_EQ(t.seen.size(), 1u);
    ExpectStack(t.seen[0].stack_size, 102400u);
}

TEST(Thread, DetachedGroupWithoutAutoDeleteSurvives) {
    LogCapture log;
    Target t;
    CKivInterEvent freed;
    struct Freeing : Target {
        CKivInterEvent* ev;
        void FreeSelf() override {
            Target::FreeSelf();
            ev->SetEvent();
        }
    } ft;
    ft.ev = &freed;
    Group g;
    g.SetDetached(1);
    ASSERT_EQ(g.StartEx(&ft, 0, 3, 0, "det"), 1);
    ASSERT_EQ(freed.Wait(), 1);
    std::vector<std::string> names = RunningNames(log, "det-");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(log.WaitFor("lthread " + names[0] + " exit\n"));
    g.Wait();  // no ids recorded for a detached group
    EXPECT_EQ(g.GetFinishedCount(), 1);
    EXPECT_EQ(ft.work[0].load(), 1);
}

TEST(Thread, WaitInForkedChildSkipsTheJoin) {
    LogCapture log;
    CKivInterEvent entered, release;
    Target t;
    t.entered = &entered;
    t.release = &release;
    Group g;
    ASSERT_EQ(g.StartEx(&t, 0, 1, 0, "forked"), 1);
    ASSERT_EQ(entered.Wait(), 1);  // the thread is inside its work, not logging
    log.Clear();
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Joining the parent's thread here would hang for ever.
        g.Wait();
        g.Wait();  // nothing left to forget: silent
        std::string want =
            "Wait in fork child pid " + std::to_string(parent) + " -> " + std::to_string(getpid()) + ", skip join\n";
        std::vector<std::string> lines = log.Lines();
        bool ok = lines.size() == 1 && lines[0] == want && g.GetFinishedCount() == 0 && g.GetRequestedCount() == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    release.SetEvent();
    g.Wait();
    EXPECT_EQ(t.work[0].load(), 1);
    EXPECT_EQ(log.Count("skip join"), 0);
}
