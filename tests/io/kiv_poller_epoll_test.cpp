// Epoll poller: direct versus queued calls, descriptor entries and their
// lifetime, the closure queue and the run loop.

#include "io/kiv_poller_epoll.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "io/kiv_timer.h"
#include "support/LiveBuffers.h"

namespace {

// The read end has to be non-blocking because OnEvent reads until read fails; on a blocking pipe
// the loop thread would hang once the data is drained.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC)); }
    ~Pipe() { CloseAll(); }
    void CloseAll() {
        for (int& f : fds) {
            if (f >= 0)
                close(f);
            // Marking the slot closed keeps a second call, such as the destructor's, from closing
            // a number that has since been given to another file.
            f = -1;
        }
    }
    int r() const { return fds[0]; }
    void Poke() { ASSERT_EQ(1, write(fds[1], "x", 1)); }
};

struct Hits {
    std::atomic<int> count{0};
    int last_fd = -1;
    int last_bits = 0;
    kiv_poller* p = nullptr;
    bool remove_self = false;
    // Starts at 1, so a 0 afterwards shows that the callback made the removal and that it
    // succeeded.
    int del_result = 1;
};

void OnEvent(int fd, int bits, void* arg) {
    Hits* h = static_cast<Hits*>(arg);
    h->last_fd = fd;
    h->last_bits = bits;
    char buf[64];
    // Drains the descriptor. An empty pipe ends the loop with -1, a closed peer with 0.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    if (h->remove_self)
        h->del_result = kiv_poller_del(h->p, fd);
    h->count.fetch_add(1);
}

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        p = kiv_poller_create("test-poller");
        ASSERT_NE(nullptr, p);
    }
    void TearDown() override { kiv_poller_destroy(p); }
    kiv_poller* p = nullptr;
};

TEST_F(PollerTest, RefusesBadArguments) {
    // Cleared first, so the EINVAL below must come from the add and not from an earlier call.
    errno = 0;
    EXPECT_EQ(-1, kiv_poller_add(nullptr, 3, 1, OnEvent, nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, kiv_poller_add(p, -1, 1, OnEvent, nullptr));
    EXPECT_EQ(-1, kiv_poller_async(p, nullptr, nullptr));
    EXPECT_EQ(0u, kiv_poller_add_timer(
                      nullptr, 5, 0, [](void*) {}, nullptr));
    EXPECT_EQ(-1, kiv_poller_del_timer(nullptr, 1));
    EXPECT_STREQ("test-poller", kiv_poller_name(p));
    EXPECT_EQ(0, kiv_poller_epoll_is_self(p));
}

TEST_F(PollerTest, AddBeforeTheFirstPollIsQueuedAndTakesEffectThere) {
    Pipe a;
    Hits h;
    // From another thread and from this one: no loop thread yet, so both queue.
    std::thread([&] { EXPECT_EQ(0, kiv_poller_add(p, a.r(), KIV_POLL_READ, OnEvent, &h)); }).join();
    // Only the queueing is reported here. The change can succeed later because it runs after the
    // queued add of the same descriptor.
    EXPECT_EQ(0, kiv_poller_mod(p, a.r(), KIV_POLL_READ | KIV_POLL_ERROR));
    a.Poke();
    int called = 0;
    // A pass may return 0 without having called back, so up to five are tried, and the loop ends
    // at the first that reports a callback.
    for (int i = 0; i < 5 && !called; ++i)
        called = kiv_poller_poll(p, 1000);
    EXPECT_EQ(1, called);
    EXPECT_EQ(1, h.count.load());
    EXPECT_EQ(a.r(), h.last_fd);
    EXPECT_EQ(1, kiv_poller_epoll_is_self(p));
}

TEST_F(PollerTest, LoopThreadActsDirectlyOthersQueue) {
    kiv_poller_poll(p, 0);  // this thread is the loop thread now
    Pipe a;
    Hits h;
    // Direct: a failure is reported at once.
    EXPECT_EQ(-1, kiv_poller_del(p, a.r()));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, kiv_poller_mod(p, a.r(), KIV_POLL_READ));
    ASSERT_EQ(0, kiv_poller_add(p, a.r(), KIV_POLL_READ, OnEvent, &h));
    // The descriptor is still open and registered, so the kernel refuses it. Compare the reused
    // number further down, where the kernel has already forgotten the old one.
    EXPECT_EQ(-1, kiv_poller_add(p, a.r(), KIV_POLL_READ, OnEvent, &h));  // already in epoll
    bool ran_inline = false;
    kiv_poller_async(
        p, [](void* arg) { *static_cast<bool*>(arg) = true; }, &ran_inline);
    EXPECT_TRUE(ran_inline);
    // From another thread: queued, run in the next pass in posting order, and a
    // queued removal stops the callbacks.
    static std::vector<int> order;
    // Static because a lambda passed as a plain function pointer cannot capture; cleared so that a
    // repeated run in the same process starts empty.
    order.clear();
    static int vals[100];
    std::thread([&] {
        EXPECT_EQ(0, kiv_poller_epoll_is_self(p));
        for (int i = 0; i < 100; ++i) {
            vals[i] = i;
            ASSERT_EQ(0, kiv_poller_async(
                             p, [](void* v) { order.push_back(*static_cast<int*>(v)); }, &vals[i]));
        }
        EXPECT_EQ(0, kiv_poller_del(p, 9999));  // queued: its failure is silent
    }).join();
    EXPECT_TRUE(order.empty());
    kiv_poller_poll(p, 0);
    ASSERT_EQ(100u, order.size());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(i, order[i]);
    // The pipe becomes readable while the removal is still queued, so the removal must take effect
    // before the callback would be called. The second pass shows that no event was left over.
    std::thread([&] { EXPECT_EQ(0, kiv_poller_del(p, a.r())); }).join();
    a.Poke();
    kiv_poller_poll(p, 0);
    kiv_poller_poll(p, 0);
    EXPECT_EQ(0, h.count.load());
}

TEST_F(PollerTest, TableGrowsByDoublingAndRefusesHugeDescriptors) {
    kiv_poller_poll(p, 0);
    Pipe a;
    // Gives the pipe's read end the number 100 without opening a hundred files.
    int high = dup2(a.r(), 100);
    ASSERT_EQ(100, high);
    Hits h;
    ASSERT_EQ(0, kiv_poller_add(p, 100, KIV_POLL_READ, OnEvent, &h));
    // Index 100 does not fit in 64 entries, so the next doubling, 128, is the expected size.
    EXPECT_EQ(128u, kiv_poller_table_size(p));
    errno = 0;
    // This number is not open. Getting EFBIG and not EBADF shows that the limit is checked before
    // the kernel is asked.
    EXPECT_EQ(-1, kiv_poller_add(p, 70000, KIV_POLL_READ, OnEvent, &h));
    EXPECT_EQ(EFBIG, errno);
    // Remove before closing: a.r() still refers to the same open pipe end, so closing the
    // duplicate alone would leave it registered in epoll.
    EXPECT_EQ(0, kiv_poller_del(p, 100));
    close(high);
}

TEST_F(PollerTest, CallbackMayRemoveItsOwnDescriptor) {
    kiv_poller_poll(p, 0);
    Pipe a;
    Hits h;
    h.p = p;
    h.remove_self = true;
    // Compared with a baseline, so the test does not depend on what the poller counts for itself.
    int64_t before = kiv_poller_registered(p);
    ASSERT_EQ(0, kiv_poller_add(p, a.r(), KIV_POLL_READ | KIV_POLL_LEVEL, OnEvent, &h));
    a.Poke();
    EXPECT_EQ(1, kiv_poller_poll(p, 1000));
    EXPECT_EQ(0, h.del_result);
    EXPECT_EQ(before, kiv_poller_registered(p));
    // This byte stays unread, so a level-triggered registration that still existed would report it
    // in the next pass.
    a.Poke();
    EXPECT_EQ(0, kiv_poller_poll(p, 0));  // level-triggered, but no longer registered
    EXPECT_EQ(1, h.count.load());
}

TEST_F(PollerTest, ReusedDescriptorNumberReplacesTheStaleEntry) {
    kiv_poller_poll(p, 0);
    Hits old_hits, new_hits;
    // On the heap so that it can be closed before the second pipe is opened, which frees its
    // numbers for reuse.
    Pipe* a = new Pipe();
    int num = a->r();
    ASSERT_EQ(0, kiv_poller_add(p, num, KIV_POLL_READ, OnEvent, &old_hits));
    int64_t registered = kiv_poller_registered(p);
    delete a;  // closed without removal: the kernel drops it from epoll, the table does not
    Pipe b;
    ASSERT_EQ(num, b.r());  // the lowest free number comes back
    ASSERT_EQ(0, kiv_poller_add(p, b.r(), KIV_POLL_READ, OnEvent, &new_hits));
    // An unchanged count means that the entry was replaced and not counted twice.
    EXPECT_EQ(registered, kiv_poller_registered(p));
    b.Poke();
    EXPECT_EQ(1, kiv_poller_poll(p, 1000));
    EXPECT_EQ(1, new_hits.count.load());
    EXPECT_EQ(0, old_hits.count.load());
    EXPECT_EQ(0, kiv_poller_del(p, b.r()));
}

TEST_F(PollerTest, HangUpReportsReadableAndError) {
    kiv_poller_poll(p, 0);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    Hits h;
    ASSERT_EQ(0, kiv_poller_add(p, sv[0], KIV_POLL_READ, OnEvent, &h));
    close(sv[1]);
    EXPECT_EQ(1, kiv_poller_poll(p, 1000));
    // Bit 1 is readable and bit 4 is error, 5 together. Only reading was asked for, so the error
    // bit arrives unrequested.
    EXPECT_EQ(1 | 4, h.last_bits);
    EXPECT_EQ(0, kiv_poller_del(p, sv[0]));
    close(sv[0]);
}

TEST_F(PollerTest, RunLoopServesTimersAndStops) {
    struct Ctx {
        kiv_poller* p;
        std::atomic<int> fired{0};
        std::atomic<int> on_loop{0};
    } ctx{p};
    // From here the loop belongs to this thread, while the timer is added from the test thread,
    // perhaps before the first pass has begun.
    std::thread loop([&] { EXPECT_EQ(0, kiv_poller_run(p)); });
    uint64_t id = kiv_poller_add_timer(
        p, 10, 1,
        [](void* arg) {
            Ctx* c = static_cast<Ctx*>(arg);
            c->on_loop.fetch_add(kiv_poller_epoll_is_self(c->p));
            // fetch_add returns the old value: 0, 1, then 2 on the third firing, which stops the
            // loop from inside its own callback.
            if (c->fired.fetch_add(1) == 2)
                kiv_poller_stop(c->p);
        },
        &ctx);
    ASSERT_NE(0u, id);
    loop.join();  // the third firing stops the loop
    EXPECT_EQ(3, ctx.fired.load());
    EXPECT_EQ(3, ctx.on_loop.load());
    // The repeating timer is still registered after the loop ends. It is cancelled here because
    // its argument lives on this stack, which is gone by the time TearDown destroys the poller.
    EXPECT_EQ(0, kiv_poller_del_timer(p, id));
}

TEST_F(PollerTest, DestroyDiscardsQueuedWork) {
    Pipe a;
    Hits h;
    // Constructed before the poller, so the count covers what its creation adds as well.
    LiveBuffers records;
    kiv_poller* own = kiv_poller_create("test-discard");
    ASSERT_NE(nullptr, own);
    ASSERT_EQ(0, kiv_poller_add(own, a.r(), KIV_POLL_READ, OnEvent, &h));  // queued, never applied
    ASSERT_EQ(0, kiv_poller_async(
                     own, [](void*) { ADD_FAILURE(); }, nullptr));
    ASSERT_NE(0u, kiv_poller_add_timer(
                      own, 10, 0, [](void*) { ADD_FAILURE(); }, nullptr));
    // Without this check, the zero after the destroy would also pass if nothing had been counted
    // at all.
    EXPECT_GT(records.Added(), 0);
    kiv_poller_destroy(own);
    EXPECT_EQ(0, records.Added()) << "records left behind by the destroy";
}

}  // namespace
