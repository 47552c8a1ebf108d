/*
 * Runs a fixed array of worker slots per role and lets many owners share each thread as shards. A
 * key modulo the role's thread count picks the slot, and the owner pointer then finds the shard
 * inside it. Posted jobs go through the shard's queue and an eventfd wake-up to the slot's thread,
 * which also runs the poll, interval or tick callbacks. Registration and removal hold the pool
 * mutex; posting and the loops rely on each shard's closing flag and busy count instead. Shutdown
 * joins the threads and frees the slots, after which a registration can start the role again.
 */
#include "io/kiv_thread_pool.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/Thread.h"
#include "io/MpscQueue.h"

namespace {

// The tick-and-job loop ticks when more than this many ms passed since its last tick.
constexpr uint64_t kTickGapMs = 49;
// An idle algorithm thread sleeps in steps of this many ms after its first idle wait.
constexpr int kIdleStepMs = 50;
// Roles 0 and 1 default to half the processors within these bounds.
constexpr int kMinDefaultThreads = 1;
constexpr int kMaxDefaultThreads = 4;
// The operating system keeps this many characters of a thread name.

const char* const kRolePrefix[KIV_ROLE_COUNT] = {"kiv-algo-", "kiv-evt-",   "kiv-p2p-", "kiv-mem-",
                                                 "kiv-file-", "kiv-timer-", "kiv-log-"};

typedef int32_t (*IntFn)(void*);
typedef void (*VoidFn)(void*);
typedef void (*JobFn)(void*, void*);
typedef uint64_t (*DueFn)(void*);

// Teardown states of an entry.
enum { kNoTeardown = 0, kTeardownOnThread = 1, kTeardownByCaller = 2 };

// One registration. closing starts at 1, so an unused entry looks like a removed one. busy counts
// the threads inside the entry, be it the loop running a callback or a poster pushing a job; a
// removal deletes the queue only after closing is set and the other threads have left.
struct Shard {
    std::atomic<int64_t> closing{1};
    std::atomic<int64_t> busy{0};
    // The callbacks and owner are written under the pool mutex and published by
    // the seq_cst store that clears closing; readers load them after seeing it.
    std::atomic<IntFn> poll{nullptr};
    std::atomic<IntFn> interval_tick{nullptr};
    std::atomic<VoidFn> tick{nullptr};
    std::atomic<JobFn> run_job{nullptr};
    std::atomic<VoidFn> free_job{nullptr};
    std::atomic<DueFn> next_due{nullptr};
    std::atomic<void*> owner{nullptr};
    std::atomic<CMpscQueue*> jobs{nullptr};
    // Non-zero while a removal is unfinished; registration leaves such entries alone.
    std::atomic<int> teardown{kNoTeardown};
    VoidFn teardown_free = nullptr;  // slot thread only, while teardown is kTeardownOnThread

    // An entry without callbacks counts as free: registration may take it over and unregistering
    // does not find it.
    bool AllNull() const {
        return !poll.load(std::memory_order_relaxed) && !interval_tick.load(std::memory_order_relaxed) &&
               !tick.load(std::memory_order_relaxed) && !run_job.load(std::memory_order_relaxed) &&
               !free_job.load(std::memory_order_relaxed) && !next_due.load(std::memory_order_relaxed);
    }
    void Clear() {
        owner.store(nullptr, std::memory_order_relaxed);
        poll.store(nullptr, std::memory_order_relaxed);
        interval_tick.store(nullptr, std::memory_order_relaxed);
        tick.store(nullptr, std::memory_order_relaxed);
        run_job.store(nullptr, std::memory_order_relaxed);
        free_job.store(nullptr, std::memory_order_relaxed);
        next_due.store(nullptr, std::memory_order_relaxed);
    }
};

struct Slot {
    int role = 0;
    int index = 0;
    std::atomic<int> stop{0};
    // A high-water mark. Removal leaves a hole that a later registration fills, so the loops must
    // skip closed entries below it.
    std::atomic<int> shard_count{0};
    std::atomic<int64_t> tick_enabled{0};
    // Asks the tick-and-job loop for a tick before its regular gap has passed.
    std::atomic<int64_t> tick_requested{0};
    // Wake-up latch. The poster that turns it from 0 to 1 writes the event; others skip the write
    // until the loop clears it at the start of a pass.
    std::atomic<int64_t> pending{0};
    std::atomic<int64_t> event_writes{0};  // relaxed: a statistic
    int event = -1;
    pthread_t thread{};
    bool running = false;  // pool mutex
    char name[32] = {};
    int cur_entry = -1;  // slot thread only: the entry whose callback runs
    Shard shards[kKivShardsPerThread];
};

// The settings configured and wait can be changed only while slots is null, that is before the
// role starts or after a shutdown.
struct Role {
    int configured = 0;
    int wait = 0;
    std::atomic<int> thread_count{0};
    std::atomic<Slot*> slots{nullptr};
};

struct Pool {
    std::mutex mu;
    std::atomic<int> started{0};
    bool shutting_down = false;
    Role roles[KIV_ROLE_COUNT];
};

Pool g_pool;
// Null outside pool threads. Unregistering uses it to recognise a call from the entry's own
// callback, and shutdown to refuse a call from a pool thread.
thread_local Slot* t_slot = nullptr;
// Relaxed: armed by tests before the registration that should fail.
std::atomic<int> g_fail_thread_start{0};
// Relaxed: set by tests; what the observer records it synchronises itself.
std::atomic<kiv_thread_sleep_observer> g_sleep_observer{nullptr};

bool ValidRole(int role) { return role >= 0 && role < KIV_ROLE_COUNT; }

uint64_t Now() { return GetTimer()->GetTickCount(); }

void WriteEvent(int fd) {
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;  // a full counter still leaves the descriptor readable
}

// Returns 1 when the event became readable (and was emptied), else 0.
int SleepOnEvent(Slot* s, int timeout_ms) {
    if (s->event < 0)
        return 0;
    if (kiv_thread_sleep_observer f = g_sleep_observer.load(std::memory_order_relaxed))
        f(s->role, s->index, timeout_ms);
    struct pollfd p;
    p.fd = s->event;
    p.events = POLLIN;
    p.revents = 0;
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0 || !(p.revents & POLLIN))
        return 0;
    // One read takes the whole count (not a semaphore eventfd); a second
    // would only fail with EAGAIN on every wake-up.
    uint64_t v;
    ssize_t n = read(s->event, &v, sizeof v);
    (void)n;  // a signal racing in after the read leaves it readable: the next poll returns at once
    return 1;
}

// On true the caller holds one busy count and must give it back; on false it holds nothing and
// must not touch the entry's callbacks.
bool ShardEnter(Shard* e) {
    // seq_cst pairs with the unregistering thread's store of closing and load of busy:
    // either it sees this increment and waits, or this load sees closing set.
    e->busy.fetch_add(1, std::memory_order_seq_cst);
    if (e->closing.load(std::memory_order_seq_cst)) {
        e->busy.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

// Passes the jobs still queued to free_job, or just discards them when it is null. The function
// travels as the context pointer because the lambda captures nothing.
void DropJobs(CMpscQueue* q, VoidFn free_job) {
    q->Destroy(
        [](void* ctx, void* job) {
            VoidFn f = reinterpret_cast<VoidFn>(ctx);
            if (f)
                f(job);
        },
        reinterpret_cast<void*>(free_job));
    delete q;
}

// Finishes a removal asked for from one of the entry's own callbacks, now that
// the callback returned. Runs on the slot thread, holding one busy count.
void FinishTeardownOnThread(Shard* e) {
    // The remaining count is this thread's own. Any others belong to posters that entered before
    // the removal and may still be pushing into the queue.
    while (e->busy.load(std::memory_order_seq_cst) > 1)
        sched_yield();
    CMpscQueue* q = e->jobs.load(std::memory_order_relaxed);
    if (q) {
        e->jobs.store(nullptr, std::memory_order_relaxed);
        DropJobs(q, e->teardown_free);
    }
    e->teardown_free = nullptr;
    // Reset last, because registration skips the entry until then and so cannot hand it to a new
    // owner while the old queue is being deleted.
    e->teardown.store(kNoTeardown, std::memory_order_release);
}

void ShardLeave(Slot* s, Shard* e) {
    s->cur_entry = -1;
    // A relaxed load is enough: only this thread sets this state, from inside the callback that
    // has just returned. The teardown must come before the busy count is dropped.
    if (e->teardown.load(std::memory_order_relaxed) == kTeardownOnThread)
        FinishTeardownOnThread(e);
    e->busy.fetch_sub(1, std::memory_order_seq_cst);
}

enum CbKind { kCbPoll, kCbInterval, kCbTick };

// Runs one callback of the shard. The result is 0 for a closed entry, a missing callback or a
// tick, and otherwise what the callback returned.
int32_t ShardRun(Slot* s, int i, CbKind kind) {
    Shard* e = &s->shards[i];
    if (!ShardEnter(e))
        return 0;
    void* owner = e->owner.load(std::memory_order_relaxed);
    int32_t r = 0;
    // Lets an unregister call made by the callback see that it would be waiting for itself.
    s->cur_entry = i;
    if (kind == kCbTick) {
        VoidFn f = e->tick.load(std::memory_order_relaxed);
        if (f)
            f(owner);
    } else {
        IntFn f = (kind == kCbPoll ? e->poll : e->interval_tick).load(std::memory_order_relaxed);
        if (f)
            r = f(owner);
    }
    ShardLeave(s, e);
    return r;
}

// A result of 0 means nothing is scheduled; other values are compared with Now(), so the callback
// must report times on that clock.
uint64_t ShardNextDue(Slot* s, int i) {
    Shard* e = &s->shards[i];
    if (!ShardEnter(e))
        return 0;
    DueFn f = e->next_due.load(std::memory_order_relaxed);
    uint64_t due = 0;
    if (f) {
        s->cur_entry = i;
        due = f(e->owner.load(std::memory_order_relaxed));
    }
    ShardLeave(s, e);
    return due;
}

// The queue's consumer: runs every job queued until the queue is seen empty.
int ShardJobsRun(Slot* s, int i) {
    Shard* e = &s->shards[i];
    if (!ShardEnter(e))
        return 0;
    CMpscQueue* q = e->jobs.load(std::memory_order_relaxed);
    if (!q) {
        // No callback ran here, so there is neither a cur_entry to reset nor a teardown to finish,
        // and dropping the count is enough.
        e->busy.fetch_sub(1, std::memory_order_seq_cst);
        return 0;
    }
    void* owner = e->owner.load(std::memory_order_relaxed);
    // Copied before the loop because a job that unregisters its own shard clears the stored
    // pointers while this batch is still being taken.
    JobFn run = e->run_job.load(std::memory_order_relaxed);
    VoidFn drop = e->free_job.load(std::memory_order_relaxed);
    s->cur_entry = i;
    int ran = 0;
    // Stops once a job has removed the shard; ShardLeave then frees what is left in the queue.
    while (!q->Empty() && e->teardown.load(std::memory_order_relaxed) != kTeardownOnThread) {
        q->TakeBatch([&](void* job) {
            // A job may unregister its own shard; the rest of the batch will not run.
            if (e->teardown.load(std::memory_order_relaxed) == kTeardownOnThread) {
                if (e->teardown_free)
                    e->teardown_free(job);
            } else if (run) {
                // Nothing frees the job after this call, so disposing of it is up to the run_job
                // callback.
                run(owner, job);
            } else if (drop) {
                drop(job);
            }
        });
        ran = 1;
    }
    ShardLeave(s, e);
    return ran;
}

// A cheap filter only. The entry may close right after it, which is why ShardEnter checks again
// under the busy count.
bool EntryLive(Shard* e) { return !e->closing.load(std::memory_order_acquire); }

// The loop of the algorithm role. Each pass polls the live shards, runs their interval ticks when
// due and drains their jobs. As long as a poll reports work or a queue had jobs, it goes round
// again without sleeping.
void LoopFull(Slot* s, int wait) {
    uint64_t last_interval = Now();
    int idle = 0;
    for (;;) {
        if (s->stop.load(std::memory_order_acquire))
            return;
        // Read once per pass, so a shard added meanwhile is picked up by the next one.
        int n = s->shard_count.load(std::memory_order_acquire);
        uint64_t now = Now();
        // seq_cst: a poster whose CAS finds the latch still set is ordered before this
        // clear, so its job is visible to the drains below.
        s->pending.store(0, std::memory_order_seq_cst);
        int work = 0;
        for (int i = 0; i < n; ++i)
            if (EntryLive(&s->shards[i]))
                work |= ShardRun(s, i, kCbPoll);
        int ticked = 0;
        // With wait at 10 the interval callbacks run once 10 ms or more have passed since the last
        // round. With a negative wait they do not run at all.
        if (wait > 0 && now - last_interval >= static_cast<uint64_t>(wait)) {
            for (int i = 0; i < n; ++i)
                if (EntryLive(&s->shards[i]))
                    ticked |= ShardRun(s, i, kCbInterval);
            last_interval = now;
        }
        for (int i = 0; i < n; ++i)
            if (EntryLive(&s->shards[i]))
                work |= ShardJobsRun(s, i);
        if (work) {
            idle = 0;
            continue;
        }
        int sleep_ms;
        // A tick that reported activity does not cause an immediate new pass, but it keeps the
        // sleep at the short step.
        if (ticked) {
            sleep_ms = wait;
            idle = 0;
        } else {
            if (idle < 2)
                ++idle;
            // With wait at 10, the first idle pass sleeps up to 10 ms and later ones up to 50;
            // with wait at -1 they all sleep until the event. A posted job ends any of these
            // sleeps early.
            sleep_ms = idle == 1 ? wait : (wait > 0 ? kIdleStepMs : wait);
        }
        SleepOnEvent(s, sleep_ms);
    }
}

// The loop of the remaining roles. Each pass ticks if the gap has passed or a tick was requested,
// drains the jobs, and then sleeps until the earliest due time, the wait limit or an event.
void LoopTickJob(Slot* s, int wait) {
    uint64_t last_tick = Now();
    bool check_stop = true;
    for (;;) {
        if (check_stop && s->stop.load(std::memory_order_acquire))
            return;
        check_stop = true;
        int n = s->shard_count.load(std::memory_order_acquire);
        s->pending.store(0, std::memory_order_seq_cst);  // as in LoopFull
        int64_t te = s->tick_enabled.load(std::memory_order_acquire);
        if (te) {
            uint64_t t = Now();
            bool do_tick = false;
            // Whole milliseconds are compared, so 49 is not enough and 50 is. A requested tick
            // leaves last_tick alone and so does not postpone the regular one.
            if (t - last_tick > kTickGapMs) {
                last_tick = t;
                do_tick = true;
            } else if (s->tick_requested.load(std::memory_order_acquire)) {
                do_tick = true;
            }
            if (do_tick) {
                // Cleared before the callbacks run, so a request that arrives during them is kept
                // for the next pass.
                s->tick_requested.store(0, std::memory_order_release);
                for (int i = 0; i < n; ++i)
                    if (EntryLive(&s->shards[i]))
                        ShardRun(s, i, kCbTick);
            }
        }
        for (int i = 0; i < n; ++i)
            if (EntryLive(&s->shards[i]))
                ShardJobsRun(s, i);

        int sleep_ms;
        // Without a live tick shard, or with no wait limit, only an event ends the sleep and due
        // times are not asked for.
        if (!te || wait < 0) {
            sleep_ms = -1;
        } else if (n <= 0) {
            sleep_ms = wait;
        } else {
            uint64_t due = 0;
            for (int i = 0; i < n; ++i) {
                if (!EntryLive(&s->shards[i]))
                    continue;
                uint64_t d = ShardNextDue(s, i);
                // Keeps the earliest time; 0 is left out, as it would otherwise win as the
                // smallest.
                if (d != 0 && (due == 0 || d < due))
                    due = d;
            }
            if (due == 0) {
                sleep_ms = wait;
            } else {
                uint64_t now = Now();
                if (now >= due) {
                    // Already due: the request makes the next pass tick even if the regular gap
                    // has not passed, and the zero timeout gets there without a sleep.
                    s->tick_requested.store(1, std::memory_order_release);
                    sleep_ms = 0;
                } else {
                    uint64_t left = due - now;
                    // With due at 1030 and now at 1000, a wait of 50 gives 30 ms and a wait of 20
                    // gives 20. The comparison comes before the cast, so a distant due time cannot
                    // overflow the int.
                    sleep_ms = left < static_cast<uint64_t>(wait) ? static_cast<int>(left) : wait;
                }
            }
        }
        if (!SleepOnEvent(s, sleep_ms))
            continue;
        // Any event, a posted job included, brings a tick in the next pass, ahead of the jobs.
        if (te && wait >= 0)
            s->tick_requested.store(1, std::memory_order_release);
        if (s->stop.load(std::memory_order_acquire))
            return;
        // The flag was read just above, so the next pass need not read it again. A stop set in
        // between comes with an event write, which ends the next sleep and leads back to this
        // check.
        check_stop = false;
    }
}

void* ThreadEntry(void* arg) {
    Slot* s = static_cast<Slot*>(arg);
    // Set before the loop starts, so it is in place for the first callback.
    t_slot = s;
    KivNameThisThread(s->name);
    // The role's settings are fixed once its slots exist; pthread_create orders this read.
    int wait = g_pool.roles[s->role].wait;
    if (s->role == KIV_ROLE_ALGO)
        LoopFull(s, wait);
    else
        LoopTickJob(s, wait);
    return nullptr;
}

// Pool mutex held.
bool StartThread(Slot* s) {
    if (s->running)
        return true;
    int fail = g_fail_thread_start.load(std::memory_order_relaxed);
    // Test hook: a count of n makes the next n starts fail without creating a thread. running
    // stays false, so a later registration on this slot tries again.
    if (fail > 0) {
        g_fail_thread_start.store(fail - 1, std::memory_order_relaxed);
    } else if (pthread_create(&s->thread, nullptr, ThreadEntry, s) == 0) {
        s->running = true;
        return true;
    }
    fprintf(stderr, "[thread_pool] FAILED start thread %d\n", s->index);
    fflush(stderr);
    return false;
}

// One processor gives 0, raised to 1; 6 give 3; 16 give 8, lowered to 4.
int DefaultThreads() {
    int n = kiv_thread_pool_cpu_count() / 2;
    if (n < kMinDefaultThreads)
        n = kMinDefaultThreads;
    if (n > kMaxDefaultThreads)
        n = kMaxDefaultThreads;
    return n;
}

// Pool mutex held.
bool StartRole(int role) {
    // Prepares the slots and their event descriptors but no threads; a slot's thread starts with
    // the first registration that lands on it.
    Role& r = g_pool.roles[role];
    int count = r.configured;
    // A wait of 0 would make the loops spin, so an unset value becomes -1, meaning sleep until an
    // event.
    if (r.wait == 0)
        r.wait = -1;
    if (count <= 0)
        count = (role == KIV_ROLE_ALGO || role == KIV_ROLE_EVT) ? DefaultThreads() : 1;
    Slot* slots = new (std::nothrow) Slot[count];
    if (!slots) {
        r.thread_count.store(0, std::memory_order_relaxed);
        return false;
    }
    for (int j = 0; j < count; ++j) {
        Slot& s = slots[j];
        s.role = role;
        s.index = j;
        snprintf(s.name, sizeof s.name, "%s%d", kRolePrefix[role], j);
        s.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.event < 0) {
            // Closes the descriptors opened so far. The slots were not published, so the next
            // registration starts the role from scratch.
            for (int k = 0; k < j; ++k)
                close(slots[k].event);
            delete[] slots;
            r.thread_count.store(0, std::memory_order_relaxed);
            return false;
        }
    }
    // Stored before slots, while SlotFor loads slots first, so a thread that sees the new array
    // also sees its size.
    r.thread_count.store(count, std::memory_order_release);
    r.slots.store(slots, std::memory_order_release);
    g_pool.started.store(1, std::memory_order_release);
    return true;
}

// Pool mutex held.
void RecomputeTickEnabled(Slot* s) {
    // Used after a removal: when the last live tick shard is gone, the loop goes back to sleeping
    // until an event.
    int n = s->shard_count.load(std::memory_order_relaxed);
    int64_t te = 0;
    for (int i = 0; i < n; ++i) {
        Shard* e = &s->shards[i];
        if (!e->closing.load(std::memory_order_relaxed) && e->tick.load(std::memory_order_relaxed))
            te = 1;
    }
    s->tick_enabled.store(te, std::memory_order_release);
}

Slot* SlotFor(int role, uint64_t key) {
    Role& r = g_pool.roles[role];
    Slot* slots = r.slots.load(std::memory_order_acquire);
    int count = r.thread_count.load(std::memory_order_acquire);
    if (!slots || count <= 0)
        return nullptr;
    // With 3 threads, key 7 picks slot 1. Registering, posting and unregistering must pass keys
    // that lead to the same slot, or the owner is not found.
    return &slots[key % static_cast<uint64_t>(count)];
}

}  // namespace

void kiv_thread_pool_set_size(int role, int count) {
    if (!ValidRole(role))
        return;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    // Ignored once the role has slots, because their number is fixed until shutdown. Zero or less
    // selects the default.
    if (!g_pool.roles[role].slots.load(std::memory_order_relaxed))
        g_pool.roles[role].configured = count;
}

void kiv_thread_pool_set_wait_ms(int role, int ms) {
    if (!ValidRole(role))
        return;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    if (!g_pool.roles[role].slots.load(std::memory_order_relaxed))
        g_pool.roles[role].wait = ms < 0 ? -1 : ms;
}

int kiv_thread_pool_is_configured(int role) {
    if (!ValidRole(role))
        return 0;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    return g_pool.roles[role].configured > 0 ? 1 : 0;
}

int kiv_thread_pool_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n <= 0 ? 1 : static_cast<int>(n);
}

int kiv_thread_pool_shard_register(int role, uint64_t key, const kiv_thread_shard_ops* ops, void* owner,
                                   int** evt_out) {
    if (!ops || !ValidRole(role))
        return -1;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    if (g_pool.shutting_down)
        return -1;
    // The first registration for a role starts it.
    if (!g_pool.roles[role].slots.load(std::memory_order_relaxed) && !StartRole(role))
        return -1;
    Slot* s = SlotFor(role, key);
    if (!s)
        return -1;
    int i = 0;
    for (; i < kKivShardsPerThread; ++i) {
        Shard* e = &s->shards[i];
        // A removal is still waiting or freeing the queue here, although closing is already set.
        if (e->teardown.load(std::memory_order_acquire) != kNoTeardown)
            continue;
        if (e->closing.load(std::memory_order_relaxed) || e->AllNull())
            break;
    }
    // The key fixes the slot, so a full one makes the registration fail even if other slots have
    // room.
    if (i == kKivShardsPerThread)
        return -1;
    // Before the entry goes live, so a thread that cannot start leaves nothing registered.
    if (!StartThread(s))
        return -1;
    Shard* e = &s->shards[i];
    if (!e->jobs.load(std::memory_order_relaxed)) {
        CMpscQueue* q = new (std::nothrow) CMpscQueue();
        if (!q || !q->Init()) {
            delete q;
            return -1;
        }
        e->jobs.store(q, std::memory_order_relaxed);
    }
    e->owner.store(owner, std::memory_order_relaxed);
    e->poll.store(ops->poll, std::memory_order_relaxed);
    e->interval_tick.store(ops->interval_tick, std::memory_order_relaxed);
    e->tick.store(ops->tick, std::memory_order_relaxed);
    e->run_job.store(ops->run_job, std::memory_order_relaxed);
    e->free_job.store(ops->free_job, std::memory_order_relaxed);
    e->next_due.store(ops->next_due, std::memory_order_relaxed);
    // A poster or the loop may still hold a count for a moment after finding the entry closed; it
    // is opened only when they have left.
    while (e->busy.load(std::memory_order_seq_cst) != 0)
        sched_yield();
    // Publishes owner, callbacks and queue to the loop and to posters.
    e->closing.store(0, std::memory_order_seq_cst);
    // Raised after the entry is open, so a loop that sees the higher count finds a finished entry.
    if (i >= s->shard_count.load(std::memory_order_relaxed))
        s->shard_count.store(i + 1, std::memory_order_release);
    // Points into the slot, so it may be used only until shutdown frees the slots.
    if (evt_out)
        *evt_out = &s->event;
    // Only a tick shard wakes the thread here. Another kind is noticed on the thread's next pass,
    // or when a posted job writes the event.
    if (ops->tick) {
        s->tick_enabled.store(1, std::memory_order_release);
        // Asked for explicitly: the thread may have consumed a wake-up in a pass that
        // still saw no tick shard, and the new shard should tick at once.
        s->tick_requested.store(1, std::memory_order_release);
        WriteEvent(s->event);
    }
    return 0;
}

// Removes all of the owner's shards in the slot, including those registered under another key that
// maps there: with 2 threads, keys 1 and 3 share a slot. Called from elsewhere than the shard's
// own callback, it returns after running callbacks have ended and queued jobs have been discarded,
// so the owner may then be destroyed.
int kiv_thread_pool_shard_unregister(int role, uint64_t key, void* owner) {
    std::unique_lock<std::mutex> lock(g_pool.mu);
    if (role < 0 || !g_pool.started.load(std::memory_order_relaxed) || role >= KIV_ROLE_COUNT)
        return -1;
    Slot* s = SlotFor(role, key);
    if (!s)
        return -1;
    int n = s->shard_count.load(std::memory_order_relaxed);
    if (n <= 0)
        return -1;
    bool matched = false;
    for (int i = 0; i < n; ++i) {
        Shard* e = &s->shards[i];
        if (e->closing.load(std::memory_order_relaxed) || e->AllNull() ||
            e->owner.load(std::memory_order_relaxed) != owner)
            continue;
        matched = true;
        // Read now because Clear erases it, while the leftover jobs still need it.
        VoidFn free_job = e->free_job.load(std::memory_order_relaxed);
        e->closing.store(1, std::memory_order_seq_cst);
        if (t_slot == s && s->cur_entry == i) {
            // Called from this entry's own callback: its busy count is ours, so
            // waiting here would never end. The thread finishes once it returns.
            e->teardown_free = free_job;
            // Here the call returns 0 before the removal is complete; the queue and its jobs go
            // only after the callback has returned.
            e->teardown.store(kTeardownOnThread, std::memory_order_release);
            e->Clear();
            continue;
        }
        e->teardown.store(kTeardownByCaller, std::memory_order_release);
        while (e->busy.load(std::memory_order_seq_cst) != 0) {
            // The mutex is released while waiting because the callback being waited for may itself
            // register or unregister. The teardown mark keeps the entry from being reused in the
            // meantime.
            lock.unlock();
            sched_yield();
            lock.lock();
        }
        CMpscQueue* q = e->jobs.load(std::memory_order_relaxed);
        e->jobs.store(nullptr, std::memory_order_relaxed);
        if (q)
            DropJobs(q, free_job);
        e->Clear();
        e->teardown.store(kNoTeardown, std::memory_order_release);
    }
    if (!matched)
        return -1;
    RecomputeTickEnabled(s);
    return 0;
}

// Takes no mutex. On 0 the queue has the job, which ends in run_job or free_job; on -1 the job
// remains the caller's to free.
int kiv_thread_pool_shard_post(int role, uint64_t key, void* owner, void* job) {
    if (!job || !ValidRole(role) || !g_pool.started.load(std::memory_order_acquire))
        return -1;
    Slot* s = SlotFor(role, key);
    if (!s)
        return -1;
    int n = s->shard_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        Shard* e = &s->shards[i];
        if (e->closing.load(std::memory_order_acquire) || e->owner.load(std::memory_order_acquire) != owner ||
            !e->jobs.load(std::memory_order_acquire))
            continue;
        e->busy.fetch_add(1, std::memory_order_seq_cst);
        // Checked again inside the busy mark: the entry may have been unregistered
        // and handed to another owner since the scan above.
        CMpscQueue* q = nullptr;
        if (!e->closing.load(std::memory_order_seq_cst) && e->owner.load(std::memory_order_acquire) == owner)
            q = e->jobs.load(std::memory_order_acquire);
        if (!q) {
            e->busy.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        if (!q->Push(job)) {
            e->busy.fetch_sub(1, std::memory_order_seq_cst);
            return -1;
        }
        int64_t idle = 0;
        // Three posts between two passes cause a single write: the first sets the latch, and the
        // others find it set and rely on the wake-up already under way.
        if (s->pending.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) {
            s->event_writes.fetch_add(1, std::memory_order_relaxed);
            WriteEvent(s->event);
        }
        // Released last, since a removal waits for this count before deleting the queue.
        e->busy.fetch_sub(1, std::memory_order_seq_cst);
        return 0;
    }
    return -1;
}

// Writes without the latch, so each call wakes the thread. In the tick-and-job loop that also
// requests a tick if ticking is enabled and the wait is not negative.
void kiv_thread_pool_evt_signal(int* evt) {
    if (evt && *evt >= 0)
        WriteEvent(*evt);
}

void kiv_thread_pool_shutdown() {
    if (t_slot) {
        // A pool thread cannot join itself, and freeing its slot under it would crash.
        DebugStr("[thread_pool] shutdown refused on pool thread %s\n", t_slot->name);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_pool.mu);
        if (!g_pool.started.load(std::memory_order_relaxed) || g_pool.shutting_down)
            return;
        g_pool.shutting_down = true;
        for (Role& r : g_pool.roles) {
            Slot* slots = r.slots.load(std::memory_order_relaxed);
            for (int j = 0; slots && j < r.thread_count.load(std::memory_order_relaxed); ++j) {
                // Stored before the event write, so the woken thread finds it set. Slots without a
                // thread get both too, with no effect.
                slots[j].stop.store(1, std::memory_order_release);
                WriteEvent(slots[j].event);
            }
        }
    }
    // Joined without the mutex, so a callback that unregisters meanwhile cannot block
    // the shutdown; registrations are refused until it ends.
    for (Role& r : g_pool.roles) {
        Slot* slots = r.slots.load(std::memory_order_relaxed);
        for (int j = 0; slots && j < r.thread_count.load(std::memory_order_relaxed); ++j) {
            Slot& s = slots[j];
            if (s.running)
                pthread_join(s.thread, nullptr);
            s.running = false;
        }
    }
    std::lock_guard<std::mutex> lock(g_pool.mu);
    // Turns new posts away before the slots are freed. Posters hold no mutex, so callers must have
    // finished their calls before the shutdown.
    g_pool.started.store(0, std::memory_order_release);
    for (Role& r : g_pool.roles) {
        Slot* slots = r.slots.load(std::memory_order_relaxed);
        if (!slots)
            continue;
        for (int j = 0; j < r.thread_count.load(std::memory_order_relaxed); ++j) {
            Slot& s = slots[j];
            // Shards still registered get no further callback apart from free_job, which receives
            // the jobs left in their queues.
            for (Shard& e : s.shards) {
                CMpscQueue* q = e.jobs.load(std::memory_order_relaxed);
                if (q)
                    DropJobs(q, e.free_job.load(std::memory_order_relaxed));
                e.jobs.store(nullptr, std::memory_order_relaxed);
            }
            close(s.event);
        }
        // The configured count and wait are kept, so the role's next start uses them again.
        r.slots.store(nullptr, std::memory_order_release);
        r.thread_count.store(0, std::memory_order_release);
        delete[] slots;
    }
    g_pool.shutting_down = false;
}

int kiv_thread_pool_thread_count(int role) {
    if (!ValidRole(role))
        return 0;
    // Counts slots, not started threads, and is 0 until the role's first registration.
    return g_pool.roles[role].thread_count.load(std::memory_order_acquire);
}

int kiv_thread_pool_thread_running(int role, int idx) {
    if (!ValidRole(role))
        return 0;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    Role& r = g_pool.roles[role];
    Slot* slots = r.slots.load(std::memory_order_relaxed);
    if (!slots || idx < 0 || idx >= r.thread_count.load(std::memory_order_relaxed))
        return 0;
    return slots[idx].running ? 1 : 0;
}

int kiv_thread_pool_get_wait_ms(int role) {
    if (!ValidRole(role))
        return 0;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    // Without a setting this is 0 before the role first starts and -1 afterwards.
    return g_pool.roles[role].wait;
}

int64_t kiv_thread_pool_event_writes(int role, int idx) {
    if (!ValidRole(role))
        return 0;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    Role& r = g_pool.roles[role];
    Slot* slots = r.slots.load(std::memory_order_relaxed);
    if (!slots || idx < 0 || idx >= r.thread_count.load(std::memory_order_relaxed))
        return 0;
    // Counts only the writes made by posts. Registration, shutdown and direct signals are left
    // out.
    return slots[idx].event_writes.load(std::memory_order_relaxed);
}

void kiv_thread_pool_fail_thread_start(int n) { g_fail_thread_start.store(n, std::memory_order_relaxed); }

int kiv_thread_pool_shutting_down() {
    std::lock_guard<std::mutex> lock(g_pool.mu);
    return g_pool.shutting_down ? 1 : 0;
}

void kiv_thread_pool_set_sleep_observer(kiv_thread_sleep_observer fn) {
    g_sleep_observer.store(fn, std::memory_order_relaxed);
}
