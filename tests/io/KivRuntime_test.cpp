// Public poller and thread-pool objects.

#include "io/KivRuntime.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/WaitFor.h"
#include "tembrix/IKivPoller.h"
#include "tembrix/IKivThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looks through the names the kernel lists for this process's threads. A thread that ends during
// the scan just yields an empty name, which does not match. The kernel keeps at most 15
// characters, so a longer name would never be found.
bool ThreadNamed(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name)
            found = true;
    }
    closedir(d);
    return found;
}

std::string ThreadName() {
    // PR_GET_NAME fills up to 16 bytes with the terminator.
    char buf[17] = {};
    prctl(PR_GET_NAME, buf, 0, 0, 0);
    return buf;
}

TEST(KivPollerApiTest, DescriptorsJobsAndTimersRunOnTheLoopThread) {
    IKivPoller* p = CreateKivPoller(nullptr);
    ASSERT_NE(nullptr, p);
    int fds[2];
    // The pipe must not block: on_read reads until the pipe is empty, and a blocking read would
    // then hold up the loop thread.
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    struct Ctx {
        IKivPoller* p;
        std::atomic<int> reads{0};
        std::atomic<int> inline_post{0};
        std::atomic<int> timer_runs{0};
        std::string loop_name;
    } ctx{p, {0}, {0}, {0}, {}};
    auto on_read = [](int fd, int ev, void* arg) {
        Ctx* c = static_cast<Ctx*>(arg);
        char buf[16];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        // A plain string, so it is written before the reads counter is raised; the test looks at
        // it only after seeing that counter at 1.
        c->loop_name = ThreadName();
        // Post from the loop thread runs before it returns.
        static std::atomic<int> ran;
        // Reset on each call, because the static would otherwise still hold the 1 of an earlier
        // run.
        ran.store(0);
        c->p->Post([](void*) { ran.store(1); }, nullptr);
        c->inline_post.store(ran.load());
        c->reads.fetch_add(1);
    };
    // Descriptors can be added before the loop has a thread. Here 1 means done and 0 refused, and
    // the two refused calls that follow leave the size at 1.
    EXPECT_EQ(1, p->Add(fds[0], 1, on_read, &ctx));
    EXPECT_EQ(0, p->Add(fds[0], 1, on_read, &ctx));  // already added
    EXPECT_EQ(0, p->Add(-1, 1, on_read, &ctx));
    EXPECT_EQ(1, p->GetSize());
    EXPECT_EQ(1, p->StartThread("app-loop", 256 * 1024));
    EXPECT_EQ(0, p->StartThread("again", 0));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    ASSERT_TRUE(WaitFor([&] { return ctx.reads.load() == 1; }));
    EXPECT_EQ(1, ctx.inline_post.load());
    EXPECT_EQ("app-loop", ctx.loop_name);
    EXPECT_EQ(0, p->IsLoopThread());

    // The second argument is the repeat flag: 0 makes a one-shot that runs once after 20 ms.
    uint64_t once = p->AddTimer(
        20, 0, [](void* a) { static_cast<Ctx*>(a)->timer_runs.fetch_add(1); }, &ctx);
    ASSERT_NE(0u, once);
    // Due late enough for the DelTimer below to come first; if the callback runs anyway, the test
    // fails.
    uint64_t never = p->AddTimer(
        200, 0, [](void*) { ADD_FAILURE(); }, nullptr);
    EXPECT_EQ(1, p->DelTimer(never));
    EXPECT_EQ(0, p->DelTimer(never));
    // A period of 0 is refused, and handle 0 is how the caller learns of it.
    EXPECT_EQ(0u, p->AddTimer(
                      0, 0, [](void*) {}, nullptr));
    ASSERT_TRUE(WaitFor([&] { return ctx.timer_runs.load() == 1; }));
    EXPECT_EQ(0, p->DelTimer(once));  // a one-shot's record is gone once it ran

    EXPECT_EQ(1, p->Del(fds[0]));
    EXPECT_EQ(0, p->Del(fds[0]));
    EXPECT_EQ(0, p->GetSize());
    p->Destroy();
    close(fds[0]);
    close(fds[1]);
}

TEST(KivPollerApiTest, RunOnCallerThreadWithTimeouts) {
    IKivPoller* p = CreateKivPoller("caller-loop");
    ASSERT_NE(nullptr, p);
    std::atomic<int> fired{0};
    p->AddTimer(
        5, 0, [](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &fired);
    EXPECT_EQ(0, p->Run(0));  // does not wait for the timer
    // A long time-out is cut short by the timer due in 5 ms: far sooner than
    // the time-out, however loaded the machine.
    constexpr int kLongMs = 60000;
    auto t0 = Clock::now();
    // A pass may end before the timer is due, so up to three are allowed.
    for (int i = 0; i < 3 && !fired.load(); ++i)
        p->Run(kLongMs);
    EXPECT_EQ(1, fired.load());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kLongMs / 2));
    // The thread that called Run counts as the loop thread, unlike the test thread in the case
    // above, where StartThread supplied one.
    EXPECT_EQ(1, p->IsLoopThread());
    // A second Run while one is active is refused.
    static std::pair<IKivPoller*, std::atomic<int>> second;
    second.first = p;
    second.second.store(0);
    // The callback joins its helper thread before it returns, so the outer Run is certain to be
    // active when the helper calls Run(0). 1 records the expected -1, 2 any other result, and 0
    // means the timer has not run yet.
    p->AddTimer(
        1, 0, [](void*) { std::thread([] { second.second.store(second.first->Run(0) == -1 ? 1 : 2); }).join(); },
        nullptr);
    t0 = Clock::now();
    while (!second.second.load() && Clock::now() - t0 < std::chrono::seconds(5))
        p->Run(100);
    EXPECT_EQ(1, second.second.load());
    p->Destroy();
}

TEST(KivPollerApiTest, DestroyFromItsOwnLoopThreadDoesNotDeadlock) {
    IKivPoller* p = CreateKivPoller("self-destroy");
    ASSERT_NE(nullptr, p);
    // Without a name here, the thread takes the one given to CreateKivPoller, as the next check
    // shows.
    ASSERT_EQ(1, p->StartThread(nullptr, 0));
    // Wait until the name shows up; otherwise its absence at the end could mean that the thread
    // had not been named yet rather than that it had ended.
    ASSERT_TRUE(WaitFor([] { return ThreadNamed("self-destroy"); }));
    std::atomic<int> returned{0};
    struct Ctx {
        IKivPoller* p;
        std::atomic<int>* returned;
    };
    static Ctx ctx;
    ctx = Ctx{p, &returned};
    p->Post(
        [](void* a) {
            Ctx* c = static_cast<Ctx*>(a);
            // The poller must not be touched after this call. The store that follows uses only
            // memory owned by the test.
            c->p->Destroy();
            c->returned->store(1);
        },
        &ctx);
    ASSERT_TRUE(WaitFor([&] { return returned.load() == 1; }));
    // The loop thread ends once it has freed the object.
    EXPECT_TRUE(WaitFor([] { return !ThreadNamed("self-destroy"); }));

    // The same from a timer while the loop runs on the caller's thread.
    IKivPoller* q = CreateKivPoller(nullptr);
    ASSERT_NE(nullptr, q);
    q->AddTimer(
        5, 0, [](void* a) { static_cast<IKivPoller*>(a)->Destroy(); }, q);
    EXPECT_EQ(0, q->Run(-1));  // returns after the pass; q is gone
}

TEST(KivThreadPoolTest, SizesNamesAndKeyedOrder) {
    IKivThreadPool* big = CreateKivThreadPool(300, "big-", 0);
    ASSERT_NE(nullptr, big);
    // A request for 300 threads is cut to 255.
    EXPECT_EQ(255, big->GetThreadCount());
    big->Destroy();

    IKivThreadPool* def = CreateKivThreadPool(0, nullptr, 128 * 1024);
    ASSERT_NE(nullptr, def);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // 0 asks for the default, one thread per online processor within 1 to 4: two processors give
    // 2, sixteen give 4, and a failed sysconf (-1) gives 1.
    EXPECT_EQ(std::min(4L, std::max(1L, cpus)), def->GetThreadCount());
    def->Destroy();

    IKivThreadPool* pool = CreateKivThreadPool(3, "wk-", 0);
    ASSERT_NE(nullptr, pool);
    struct Rec {
        std::mutex mu;
        std::vector<std::pair<int, std::string>> seen;
    } rec;
    struct Item {
        Rec* rec;
        int n;
    };
    std::vector<Item> items;
    // Jobs hold pointers to these elements, so the vector is filled before the first post and not
    // grown afterwards.
    items.reserve(200);
    for (int i = 0; i < 200; ++i)
        items.push_back(Item{&rec, i});
    auto job = [](void* a) {
        Item* it = static_cast<Item*>(a);
        std::lock_guard<std::mutex> l(it->rec->mu);
        it->rec->seen.push_back({it->n, ThreadName()});
    };
    // Keys 7 and 7 + thread count share a worker and keep posting order.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(1, pool->PostEx(i % 2 ? 7 : 10, job, &items[i]));
    // -1 waits without a limit. All jobs are finished afterwards, which is why rec.seen can be
    // read below without its mutex.
    EXPECT_EQ(1, pool->WaitIdle(-1));
    EXPECT_EQ(0, pool->GetJobCount());
    ASSERT_EQ(200u, rec.seen.size());
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(i, rec.seen[i].first);
        EXPECT_EQ("wk-1", rec.seen[i].second);
    }
    EXPECT_EQ(0, pool->Post(nullptr, nullptr));
    EXPECT_EQ(1, pool->WaitIdle(0));
    pool->Destroy();
}

TEST(KivThreadPoolTest, TimersByHandle) {
    IKivThreadPool* pool = CreateKivThreadPool(4, nullptr, 0);
    ASSERT_NE(nullptr, pool);
    std::atomic<int> runs{0};
    // Period 10 ms, repeating, on shard 3, the last argument.
    uint64_t h = pool->AddTimer(
        10, 1, [](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &runs, 3);
    ASSERT_NE(0u, h);
    EXPECT_EQ(3u, h >> 56);
    // The mask keeps just the top byte, which gives a handle for shard 3 with no timer id; it must
    // be refused without disturbing the real timer.
    EXPECT_EQ(0, pool->DelTimer(h & ~((1ull << 56) - 1)));  // id part 0
    ASSERT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
    EXPECT_EQ(1, pool->DelTimer(h));
    EXPECT_EQ(0, pool->DelTimer(h));
    int after = runs.load();
    // A one-shot of the same period on the same shard: once it fired, the
    // deleted timer's next turn has passed too.
    std::atomic<int> probe{0};
    ASSERT_NE(0u, pool->AddTimer(
                      10, 0, [](void* a) { static_cast<std::atomic<int>*>(a)->store(1); }, &probe, 3));
    ASSERT_TRUE(WaitFor([&] { return probe.load() == 1; }));
    EXPECT_LE(runs.load(), after + 1);  // at most one already under way
    uint64_t never = pool->AddTimer(
        100, 0, [](void*) { ADD_FAILURE(); }, nullptr, 0);
    EXPECT_EQ(1, pool->DelTimer(never));
    EXPECT_EQ(0u, pool->AddTimer(
                      0, 0, [](void*) {}, nullptr, 0));
    pool->Destroy();
}

TEST(KivThreadPoolTest, DestroyFromOwnJobDoesNotDeadlock) {
    IKivThreadPool* pool = CreateKivThreadPool(2, "selfkill-", 0);
    ASSERT_NE(nullptr, pool);
    static std::atomic<int> returned;
    returned.store(0);
    ASSERT_EQ(1, pool->Post(
                     [](void* a) {
                         // Runs on one of the pool's own workers. The pool is not used after this,
                         // only the static flag.
                         static_cast<IKivThreadPool*>(a)->Destroy();
                         returned.store(1);
                     },
                     pool));
    ASSERT_TRUE(WaitFor([] { return returned.load() == 1; }));
    // Both workers have to end, the one that called Destroy as well as the idle one.
    EXPECT_TRUE(WaitFor([] { return !ThreadNamed("selfkill-0") && !ThreadNamed("selfkill-1"); }));
}

}  // namespace
