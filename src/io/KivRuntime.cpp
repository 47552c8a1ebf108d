/*
 * Runs two independent services: an epoll-style event loop and a pool of worker threads, each
 * worker with its own job queue, eventfd and timer set. Calls from other threads allocate a small
 * record, link or queue it, then wake the thread that will run the callback. Mutexes guard the
 * record lists but are released before user callbacks run, so a callback may call back into the
 * same object. Deleted records are handed to the loop or worker to free, because that thread may
 * still hold a pointer to them. Teardown ends the threads before it frees what they use; when
 * asked for from one of those threads, it is left for that thread to finish once its loop has
 * ended.
 */
#include "io/KivRuntime.h"

#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "base/DebugStr.h"
#include "base/Thread.h"
#include "engine/KivInit.h"
#include "io/kiv_poller_epoll.h"
#include "io/kiv_timer.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
constexpr const char* kDefaultPollerName = "kiv-app-poll";
constexpr const char* kDefaultPoolPrefix = "kiv-app-";
constexpr int kEventMask = 7;  // read 1, write 2, error 4
// A timer handle has eight bits above the shift for the worker index, and 255 workers use indices
// 0 to 254, so an index fits.
constexpr int kMaxPoolThreads = 255;
constexpr int kMaxDefaultPoolThreads = 4;
constexpr int kWorkerIdleMs = 100;
constexpr int kHandleIndexShift = 56;
// The low 56 bits of a handle hold the timer id and the high 8 the worker index: id 5 on worker 2
// gives 0x0200000000000005.
constexpr uint64_t kHandleIdMask = (1ull << kHandleIndexShift) - 1;

// With stack_size > 0 tries that stack first, then default attributes.
bool StartThread(pthread_t* t, int stack_size, void* (*fn)(void*), void* arg) {
    if (stack_size > 0) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            // pthread_attr_setstacksize rejects a size below the system minimum; that case, like a
            // failed create, falls through to the default attributes instead of failing the call.
            bool ok = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_size)) == 0 &&
                      pthread_create(t, &attr, fn, arg) == 0;
            pthread_attr_destroy(&attr);
            if (ok)
                return true;
        }
    }
    return pthread_create(t, nullptr, fn, arg) == 0;
}

// Turns the earliest timer deadline into a poll timeout, where a negative limit means no cap. With
// now 1000 and next 1500, a limit of 100 gives 100 and a limit of -1 gives 500; a deadline already
// reached gives 0, so poll returns at once and the timer is dispatched.
int WaitTimeout(kiv_timer* timer, int limit_ms) {
    uint64_t next = kiv_timer_next(timer);
    if (next == kKivTimerNone)
        return limit_ms;
    uint64_t now = kiv_timer_now_ms();
    if (now >= next)
        return 0;
    uint64_t left = next - now;
    // The sign test comes first because a limit of -1 cast to uint64_t would be a huge number
    // rather than "no limit".
    if (limit_ms >= 0 && left > static_cast<uint64_t>(limit_ms))
        return limit_ms;
    return left > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(left);
}

void WriteEvent(int fd) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;  // a full counter still leaves the descriptor readable
}

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexLock() { pthread_mutex_unlock(m_); }

private:
    pthread_mutex_t* m_;
};

// The timer records of a poller and of each pool worker form a doubly linked
// list guarded by the owner's mutex; these run with that mutex held.
template <class Rec>
void TimerListPush(Rec*& head, Rec* rec) {
    // rec->prev is not set here, so the caller must pass a record whose prev is already null; the
    // callers get that from calloc.
    rec->next = head;
    if (head)
        head->prev = rec;
    head = rec;
}

// Returns null when no listed record has the id, which covers a timer already deleted and a
// one-shot that has already fired.
template <class Rec>
Rec* TimerListFind(Rec* head, uint64_t id) {
    while (head && head->id != id)
        head = head->next;
    return head;
}

// Whether rec is still listed: a timer deleted meanwhile is not.
template <class Rec>
bool TimerListHas(Rec* head, const Rec* rec) {
    while (head && head != rec)
        head = head->next;
    return head != nullptr;
}

// rec must be on this list: a null prev is taken to mean that it is the head. Its own links are
// left as they were, so a caller that chains it elsewhere has to reset them.
template <class Rec>
void TimerListUnlink(Rec*& head, Rec* rec) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        head = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
}

// Frees a chain of malloc'd records linked through next.
template <class Rec>
void FreeChain(Rec* rec) {
    while (rec) {
        // The link is read before the free, since the record cannot be touched afterwards.
        Rec* next = rec->next;
        free(rec);
        rec = next;
    }
}
}  // namespace

// ---- CKivPollerApi ----

struct CKivPollerApi::FdRec {
    // Static callbacks receive just the record, so it carries the object they have to lock and
    // update.
    CKivPollerApi* obj;
    KivPollerFdCallback cb;
    void* arg;
    int fd;
    FdRec* next;
};

struct CKivPollerApi::TimerRec {
    CKivPollerApi* obj;
    KivPollerFunc cb;
    void* arg;
    uint64_t id;
    int periodic;
    TimerRec* prev;
    TimerRec* next;
};

// A posted function waiting for the loop. It is on m_jobs as well as in the poller's queue, so
// that teardown can free jobs whose closures were dropped.
struct CKivPollerApi::JobRec {
    CKivPollerApi* obj;
    KivPollerFunc fn;
    void* arg;
    JobRec* next;
};

CKivPollerApi::CKivPollerApi(const char* name) {
    snprintf(m_name, sizeof m_name, "%s", name && *name ? name : kDefaultPollerName);
    pthread_mutex_init(&m_mu, nullptr);
    m_poller = kiv_poller_create(m_name);
    m_timer = kiv_timer_create();
}

CKivPollerApi::~CKivPollerApi() = default;

// Registers one callback per descriptor and returns 1, or 0 for bad arguments, a duplicate
// descriptor, lack of memory or a poller failure. The record is complete and listed before the
// poller learns of it, since an event may arrive before this call returns.
int CKivPollerApi::Add(int fd, int events, KivPollerFdCallback cb, void* arg) {
    if (fd < 0 || !m_poller || !cb)
        return 0;
    FdRec* rec = static_cast<FdRec*>(calloc(1, sizeof(FdRec)));
    if (!rec)
        return 0;
    rec->obj = this;
    rec->cb = cb;
    rec->arg = arg;
    rec->fd = fd;
    {
        // The duplicate check and the insert share one locked section; otherwise two threads
        // adding the same fd could both find it absent.
        MutexLock lock(&m_mu);
        for (FdRec* r = m_fds; r; r = r->next) {
            if (r->fd == fd) {
                free(rec);
                return 0;
            }
        }
        rec->next = m_fds;
        m_fds = rec;
        ++m_fd_count;
    }
    if (kiv_poller_add(m_poller, fd, events & kEventMask, OnFd, rec) == 0)
        return 1;
    // The poller refused the descriptor. The list may have changed since the insert, so the record
    // is searched for again rather than assumed to be the head.
    MutexLock lock(&m_mu);
    for (FdRec** pp = &m_fds; *pp; pp = &(*pp)->next) {
        if (*pp == rec) {
            *pp = rec->next;
            --m_fd_count;
            break;
        }
    }
    free(rec);
    return 0;
}

int CKivPollerApi::Mod(int fd, int events) {
    if (!m_poller)
        return 0;
    return kiv_poller_mod(m_poller, fd, events & kEventMask) == 0 ? 1 : 0;
}

// Unlinks the record before asking the poller to drop the descriptor, so of two threads deleting
// the same fd just one finds it and the other returns 0.
int CKivPollerApi::Del(int fd) {
    if (!m_poller)
        return 0;
    FdRec* rec = nullptr;
    {
        MutexLock lock(&m_mu);
        for (FdRec** pp = &m_fds; *pp; pp = &(*pp)->next) {
            if ((*pp)->fd == fd) {
                rec = *pp;
                *pp = rec->next;
                --m_fd_count;
                break;
            }
        }
    }
    if (!rec)
        return 0;
    // The poller still has the descriptor, so its record goes back on the list and the count is
    // restored.
    if (kiv_poller_del(m_poller, fd) != 0) {
        MutexLock lock(&m_mu);
        rec->next = m_fds;
        m_fds = rec;
        ++m_fd_count;
        return 0;
    }
    // Freed behind the removal, so no callback can reach the record afterwards;
    // kept on the dead list meanwhile, so destroying the poller (which drops
    // queued closures) still frees it.
    {
        MutexLock lock(&m_mu);
        rec->next = m_deadFds;
        m_deadFds = rec;
    }
    if (kiv_poller_async(m_poller, FreeFdRec, rec) != 0)
        DebugStr("[poller] %s: record of fd %d kept, no memory to queue its release\n", m_name, fd);
    return 1;
}

// Runs on the loop as a queued closure. It frees the record while it is on the dead list, and
// unlinks it under the same lock, so DestroyNow cannot free it a second time.
void CKivPollerApi::FreeFdRec(void* arg) {
    FdRec* rec = static_cast<FdRec*>(arg);
    CKivPollerApi* self = rec->obj;
    MutexLock lock(&self->m_mu);
    for (FdRec** pp = &self->m_deadFds; *pp; pp = &(*pp)->next) {
        if (*pp == rec) {
            *pp = rec->next;
            free(rec);
            return;
        }
    }
}

void CKivPollerApi::OnFd(int fd, int events, void* arg) {
    // The callback may delete this descriptor, which frees the record: copy first.
    FdRec* rec = static_cast<FdRec*>(arg);
    KivPollerFdCallback cb = rec->cb;
    void* uarg = rec->arg;
    cb(fd, events & kEventMask, uarg);
}

// Queues fn for the loop. The record is listed before the closure is queued, because OnJob may run
// at once and skips a record that it does not find on m_jobs.
int CKivPollerApi::Post(KivPollerFunc fn, void* arg) {
    if (!fn || !m_poller)
        return 0;
    JobRec* rec = static_cast<JobRec*>(calloc(1, sizeof(JobRec)));
    if (!rec)
        return 0;
    rec->obj = this;
    rec->fn = fn;
    rec->arg = arg;
    {
        MutexLock lock(&m_mu);
        rec->next = m_jobs;
        m_jobs = rec;
    }
    if (kiv_poller_async(m_poller, OnJob, rec) == 0)
        return 1;
    MutexLock lock(&m_mu);
    for (JobRec** pp = &m_jobs; *pp; pp = &(*pp)->next) {
        if (*pp == rec) {
            *pp = rec->next;
            break;
        }
    }
    free(rec);
    return 0;
}

// Takes the record off m_jobs before running it, which makes this call its sole owner. The
// function runs without the mutex, so it can post, add or delete on the same poller.
void CKivPollerApi::OnJob(void* arg) {
    JobRec* rec = static_cast<JobRec*>(arg);
    CKivPollerApi* self = rec->obj;
    bool listed = false;
    {
        MutexLock lock(&self->m_mu);
        for (JobRec** pp = &self->m_jobs; *pp; pp = &(*pp)->next) {
            if (*pp == rec) {
                *pp = rec->next;
                listed = true;
                break;
            }
        }
    }
    if (!listed)
        return;
    rec->fn(rec->arg);
    free(rec);
}

// Adds a timer of ms milliseconds, which must be above zero, and returns its id, or 0 on failure.
uint64_t CKivPollerApi::AddTimer(int ms, int periodic, KivPollerFunc cb, void* arg) {
    if (!cb || !m_timer || ms <= 0)
        return 0;
    TimerRec* rec = static_cast<TimerRec*>(calloc(1, sizeof(TimerRec)));
    if (!rec)
        return 0;
    rec->obj = this;
    rec->cb = cb;
    rec->arg = arg;
    rec->periodic = periodic ? 1 : 0;
    {
        MutexLock lock(&m_mu);
        // The timer is armed with m_mu held. If it fires on the loop straight away, OnTimer waits
        // for the mutex and then finds the record listed and its id set.
        uint64_t id = kiv_timer_add(m_timer, static_cast<uint64_t>(ms), rec->periodic, OnTimer, rec);
        if (!id) {
            free(rec);
            return 0;
        }
        rec->id = id;
        TimerListPush(m_timers, rec);
    }
    // The loop may be sleeping on a timeout computed before this timer existed; waking it makes it
    // work out a new one.
    Wakeup();
    return rec->id;
}

// Returns 1 if the timer was still listed, else 0. A one-shot is unlinked before its callback
// runs, so deleting it from inside that callback returns 0 and leaves the free to OnTimer.
int CKivPollerApi::DelTimer(uint64_t id) {
    if (!id || !m_timer)
        return 0;
    {
        MutexLock lock(&m_mu);
        TimerRec* rec = TimerListFind(m_timers, id);
        if (!rec)
            return 0;
        TimerListUnlink(m_timers, rec);
        kiv_timer_del(m_timer, id);
        // Freed by the loop after its timer dispatch: the deletion is applied at the
        // start of the next dispatch, before any timer runs, so no callback sees it freed.
        rec->prev = nullptr;
        rec->next = m_garbage;
        m_garbage = rec;
    }
    Wakeup();
    return 1;
}

// Copies what it needs under the lock and calls back without it. A periodic callback may delete
// its own timer, so the record is not read again after the call.
void CKivPollerApi::OnTimer(void* arg) {
    TimerRec* rec = static_cast<TimerRec*>(arg);
    CKivPollerApi* self = rec->obj;
    KivPollerFunc cb;
    void* uarg;
    int periodic;
    {
        MutexLock lock(&self->m_mu);
        if (!TimerListHas(self->m_timers, rec))
            return;  // deleted meanwhile
        cb = rec->cb;
        uarg = rec->arg;
        periodic = rec->periodic;
        // Unlinking a one-shot here makes OnTimer its owner: DelTimer can no longer find it and
        // put it on the garbage list, so it is freed once.
        if (!periodic)
            TimerListUnlink(self->m_timers, rec);
    }
    cb(uarg);
    if (!periodic)
        free(rec);
}

// Detaches the whole chain under the lock and frees it outside, so a DelTimer on another thread is
// held up just for the pointer swap.
void CKivPollerApi::FreeGarbage() {
    TimerRec* g;
    {
        MutexLock lock(&m_mu);
        g = m_garbage;
        m_garbage = nullptr;
    }
    FreeChain(g);
}

int CKivPollerApi::IsLoopThread() { return kiv_poller_epoll_is_self(m_poller); }

int CKivPollerApi::GetSize() {
    MutexLock lock(&m_mu);
    return m_fd_count;
}

// Drives the loop on the calling thread. A negative timeout repeats until Stop or a poll error;
// zero or more makes a single pass, whether or not Stop was called. Returns the last poll result,
// or -1 if there is no poller or another Run is active.
int CKivPollerApi::Run(int timeout_ms) {
    int64_t idle = 0;
    if (!m_poller || !m_running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return -1;
    int r = 0;
    if (timeout_ms < 0) {
        while (!m_stop.load(std::memory_order_acquire)) {
            // The wait is worked out afresh on each pass, so timers added or deleted in the
            // meantime are taken into account.
            r = kiv_poller_poll(m_poller, WaitTimeout(m_timer, -1));
            kiv_timer_dispatch(m_timer);
            FreeGarbage();
            if (r < 0)
                break;
        }
    } else {
        r = kiv_poller_poll(m_poller, WaitTimeout(m_timer, timeout_ms));
        kiv_timer_dispatch(m_timer);
        FreeGarbage();
    }
    m_running.store(0, std::memory_order_release);
    if (m_destroy_pending.load(std::memory_order_acquire)) {
        // Destroy was called from inside this loop; finish it now that the loop is done.
        {
            MutexLock lock(&m_mu);
            if (m_has_thread && pthread_equal(m_thread, pthread_self())) {
                pthread_detach(m_thread);
                m_has_thread = false;
            }
        }
        DestroyNow();
    }
    return r;
}

void* CKivPollerApi::ThreadEntry(void* arg) {
    CKivPollerApi* self = static_cast<CKivPollerApi*>(arg);
    KivNameThisThread(self->m_name);
    static_cast<IKivPoller*>(self)->Run(-1);  // the object may be gone after this
    return nullptr;
}

// Starts a thread that runs the loop until it is stopped. Returns 0 if one was already started,
// after Stop, or if no thread can be created. m_stop is never cleared, so a stopped poller cannot
// be started again.
int CKivPollerApi::StartThread(const char* name, int stack_size) {
    if (!m_poller)
        return 0;
    MutexLock lock(&m_mu);
    if (m_has_thread || m_stop.load(std::memory_order_acquire))
        return 0;
    // The name is stored before the thread is created, because ThreadEntry reads it to name the
    // thread.
    if (name && *name)
        snprintf(m_name, sizeof m_name, "%s", name);
    // The leading :: picks the helper above rather than this method. m_mu stays held until
    // m_has_thread is set, so a Destroy or the end of Run that checks the thread under the lock
    // sees both fields filled in.
    if (!::StartThread(&m_thread, stack_size, ThreadEntry, this))
        return 0;
    m_has_thread = true;
    return 1;
}

void CKivPollerApi::Stop() {
    m_stop.store(1, std::memory_order_seq_cst);
    Wakeup();
}

void CKivPollerApi::Wakeup() {
    if (m_poller)
        kiv_poller_wakeup(m_poller);
}

// Stops the loop, waits for it to end and deletes the object. Called from a callback on the loop,
// it returns at once and the object lives until Run unwinds, so the callback can still return
// through it.
void CKivPollerApi::Destroy() {
    m_stop.store(1, std::memory_order_seq_cst);
    Wakeup();
    if (m_running.load(std::memory_order_acquire) && kiv_poller_epoll_is_self(m_poller)) {
        // On the loop thread, inside Run: joining or waiting for Run here would never
        // end. The loop sees stop, and Run destroys the object on its way out.
        m_destroy_pending.store(1, std::memory_order_release);
        return;
    }
    pthread_t t{};
    bool join = false;
    {
        MutexLock lock(&m_mu);
        if (m_has_thread) {
            t = m_thread;
            join = true;
            m_has_thread = false;
        }
    }
    // Joined with the mutex released, since the loop thread may need m_mu to finish its current
    // callback.
    if (join)
        pthread_join(t, nullptr);
    while (m_running.load(std::memory_order_acquire))
        usleep(1000);
    DestroyNow();
}

// The last step, with no loop running. The poller goes first, so that no closure or descriptor
// event can still use a record, and after it the records themselves. Posted functions that never
// ran are freed without being called.
void CKivPollerApi::DestroyNow() {
    kiv_poller_destroy(m_poller);  // discards queued closures
    m_poller = nullptr;
    FdRec* fds;
    TimerRec* timers;
    JobRec* jobs;
    {
        MutexLock lock(&m_mu);
        fds = m_fds;
        timers = m_timers;
        jobs = m_jobs;
        // Dead records whose release closure the poller dropped.
        while (m_deadFds) {
            FdRec* d = m_deadFds;
            m_deadFds = d->next;
            d->next = fds;
            fds = d;
        }
        m_fds = nullptr;
        m_timers = nullptr;
        m_jobs = nullptr;
    }
    FreeChain(fds);
    FreeChain(timers);
    FreeChain(jobs);
    FreeGarbage();
    kiv_timer_destroy(m_timer);
    m_timer = nullptr;
    // Comes after FreeGarbage, which still locks this mutex.
    pthread_mutex_destroy(&m_mu);
    delete this;
}

// ---- CKivThreadPool ----

struct CKivThreadPool::TimerRec {
    CKivThreadPool* pool;
    KivPoolFunc cb;
    void* arg;
    uint64_t id;
    int32_t periodic;
    int32_t index;
    TimerRec* prev;
    TimerRec* next;
};

namespace {
struct PoolJob {
    KivPoolFunc fn;
    void* arg;
};

// One bit for each resource a worker acquired, so FreeWorkers releases exactly what a partly
// finished setup managed to create.
enum { kHasMutex = 1, kHasEvent = 2, kHasJobs = 4, kHasGarbage = 8, kHasTimer = 16 };

// The worker running on this thread, null elsewhere. Destroy uses it to tell whether it was called
// from one of the pool's own workers.
thread_local CKivThreadPool::CWorker* t_worker = nullptr;
}  // namespace

// State of one worker. Other threads push to jobs and garbage and then write event; the worker
// thread empties both queues and dispatches timer. The mutex guards the timers list.
struct CKivThreadPool::CWorker {
    CKivThreadPool* pool = nullptr;
    int index = 0;
    char name[64] = {};
    CMpscQueue jobs;
    CMpscQueue garbage;
    int event = -1;
    kiv_timer* timer = nullptr;
    pthread_t thread{};
    bool started = false;
    std::atomic<int64_t> stop{0};
    int setup = 0;
    pthread_mutex_t mu;
    TimerRec* timers = nullptr;
};

// Sets up each worker completely before starting any thread. A failure undoes the work and leaves
// the thread count at 0, which is how CreateKivThreadPool recognises it.
CKivThreadPool::CKivThreadPool(int threads, int stack_size, const char* prefix) {
    if (threads < 1) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        // With no count given, 8 processors give 4 threads and 2 give 2; if the number is unknown
        // the pool gets 1.
        threads = cpus < 1 ? 1 : (cpus > kMaxDefaultPoolThreads ? kMaxDefaultPoolThreads : static_cast<int>(cpus));
    }
    if (threads > kMaxPoolThreads)
        threads = kMaxPoolThreads;
    snprintf(m_prefix, sizeof m_prefix, "%s", prefix && *prefix ? prefix : kDefaultPoolPrefix);
    m_workers = new (std::nothrow) CWorker[threads];
    if (!m_workers)
        return;
    for (int i = 0; i < threads; ++i) {
        CWorker* w = &m_workers[i];
        w->pool = this;
        w->index = i;
        snprintf(w->name, sizeof w->name, "%.31s%d", m_prefix, i);
        // Raised before this worker's setup, so that a failure part-way through still includes it
        // in FreeWorkers.
        m_worker_count = i + 1;
        if (pthread_mutex_init(&w->mu, nullptr) == 0)
            w->setup |= kHasMutex;
        w->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->event >= 0)
            w->setup |= kHasEvent;
        if (w->jobs.Init())
            w->setup |= kHasJobs;
        if (w->garbage.Init())
            w->setup |= kHasGarbage;
        w->timer = kiv_timer_create();
        if (w->timer)
            w->setup |= kHasTimer;
        if (w->setup != (kHasMutex | kHasEvent | kHasJobs | kHasGarbage | kHasTimer)) {
            FreeWorkers(m_worker_count);
            return;
        }
    }
    for (int i = 0; i < threads; ++i) {
        CWorker* w = &m_workers[i];
        if (!::StartThread(&w->thread, stack_size, WorkerEntry, w)) {
            StopAndJoin(-1);
            FreeWorkers(m_worker_count);
            return;
        }
        w->started = true;
    }
    // Published last: until then Post and AddTimer see 0 threads and refuse.
    m_thread_count.store(threads, std::memory_order_release);
}

CKivThreadPool::~CKivThreadPool() = default;

const char* CKivThreadPool::WorkerName(int idx) const {
    return idx >= 0 && idx < m_worker_count ? m_workers[idx].name : "";
}

// Needs the worker threads finished and no call still inside the pool, since it closes the
// eventfds and deletes the array they use.
void CKivThreadPool::FreeWorkers(int n) {
    for (int i = 0; i < n; ++i) {
        CWorker* w = &m_workers[i];
        if (w->setup & kHasTimer)
            kiv_timer_destroy(w->timer);
        FreeChain(w->timers);
        w->timers = nullptr;
        if (w->setup & kHasGarbage)
            w->garbage.Destroy([](void*, void* v) { free(v); }, nullptr);
        // Jobs posted after the final drain are freed without running.
        if (w->setup & kHasJobs)
            w->jobs.Destroy([](void*, void* v) { free(v); }, nullptr);
        if (w->setup & kHasEvent)
            close(w->event);
        if (w->setup & kHasMutex)
            pthread_mutex_destroy(&w->mu);
        w->setup = 0;
    }
    delete[] m_workers;
    m_workers = nullptr;
    m_worker_count = 0;
    m_thread_count.store(0, std::memory_order_release);
}

// Signals the workers first and joins them in a second pass, so they wind down in parallel.
// self_idx names the calling worker, which is detached because a thread cannot join itself; -1
// means the caller is not a worker.
void CKivThreadPool::StopAndJoin(int self_idx) {
    for (int i = 0; i < m_worker_count; ++i) {
        CWorker* w = &m_workers[i];
        w->stop.store(1, std::memory_order_release);
        if (w->setup & kHasEvent)
            WriteEvent(w->event);
    }
    for (int i = 0; i < m_worker_count; ++i) {
        CWorker* w = &m_workers[i];
        if (!w->started)
            continue;
        if (i == self_idx)
            pthread_detach(w->thread);
        else
            pthread_join(w->thread, nullptr);
        w->started = false;
    }
}

int CKivThreadPool::GetThreadCount() { return m_thread_count.load(std::memory_order_acquire); }

// Round robin. With 4 threads the first calls give 1, 2, 3, 0. Callers check that the thread count
// is above zero first, as it is the divisor.
int CKivThreadPool::NextWorker() {
    uint64_t c = m_rr.fetch_add(1, std::memory_order_relaxed) + 1;
    return static_cast<int>((c & 0x7fffffffull) %
                            static_cast<uint64_t>(m_thread_count.load(std::memory_order_relaxed)));
}

// seq_cst on both sides (the count here and m_destroyed in Destroy, read in
// the other order by each): either the call sees the pool destroyed, or the
// teardown sees the call and waits for it.
class CKivThreadPool::CallScope {
public:
    explicit CallScope(CKivThreadPool* p) : m_p(p) {
        m_p->m_calls.fetch_add(1, std::memory_order_seq_cst);
        ok = m_p->m_destroyed.load(std::memory_order_seq_cst) == 0;
    }
    ~CallScope() { m_p->m_calls.fetch_sub(1, std::memory_order_seq_cst); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool ok;

private:
    CKivThreadPool* m_p;
};

// Needs m_destroyed set beforehand: later calls then back out without touching a worker, and the
// wait covers those that got in earlier.
void CKivThreadPool::WaitCallsDone() {
    while (m_calls.load(std::memory_order_seq_cst) != 0)
        sched_yield();
}

int CKivThreadPool::PostTo(int idx, KivPoolFunc fn, void* arg) {
    CWorker* w = &m_workers[idx];
    PoolJob* job = static_cast<PoolJob*>(malloc(sizeof(PoolJob)));
    if (!job)
        return 0;
    job->fn = fn;
    job->arg = arg;
    // Counted before the push, because the worker may run the job and subtract it before Push
    // returns; WaitIdle would otherwise see zero with a job still queued.
    m_pending.fetch_add(1, std::memory_order_acq_rel);
    if (!w->jobs.Push(job)) {
        m_pending.fetch_sub(1, std::memory_order_acq_rel);
        free(job);
        return 0;
    }
    WriteEvent(w->event);
    return 1;
}

int CKivThreadPool::Post(KivPoolFunc fn, void* arg) {
    CallScope call(this);
    if (!call.ok || !fn || GetThreadCount() <= 0)
        return 0;
    return PostTo(NextWorker(), fn, arg);
}

// The same key goes to the same worker, so its jobs share one queue and never run at the same
// time: with 4 threads, keys 3 and 7 both go to worker 3.
int CKivThreadPool::PostEx(uint64_t key, KivPoolFunc fn, void* arg) {
    CallScope call(this);
    int n = GetThreadCount();
    if (!call.ok || !fn || n <= 0)
        return 0;
    return PostTo(static_cast<int>(key % static_cast<uint64_t>(n)), fn, arg);
}

uint64_t CKivThreadPool::AddTimer(int ms, int periodic, KivPoolFunc cb, void* arg, uint64_t key) {
    CallScope call(this);
    int n = GetThreadCount();
    if (!call.ok || !cb || ms <= 0 || n <= 0)
        return 0;
    // Key 0 means no preference and takes the next worker in turn; any other key picks the worker
    // that PostEx would use for it.
    int idx = key ? static_cast<int>(key % static_cast<uint64_t>(n)) : NextWorker();
    CWorker* w = &m_workers[idx];
    TimerRec* rec = static_cast<TimerRec*>(calloc(1, sizeof(TimerRec)));
    if (!rec)
        return 0;
    rec->pool = this;
    rec->cb = cb;
    rec->arg = arg;
    rec->periodic = periodic ? 1 : 0;
    rec->index = idx;
    // Kept in a local because a one-shot may fire and be freed as soon as the mutex is released,
    // before the handle is built.
    uint64_t id;
    {
        MutexLock lock(&w->mu);
        id = kiv_timer_add(w->timer, static_cast<uint64_t>(ms), rec->periodic, OnTimer, rec);
        if (!id || id > kHandleIdMask) {
            // An id past 56 bits would not survive the handle; the timer is dropped.
            if (id)
                kiv_timer_del(w->timer, id);
            free(rec);
            return 0;
        }
        rec->id = id;
        TimerListPush(w->timers, rec);
    }
    WriteEvent(w->event);
    return id | (static_cast<uint64_t>(idx) << kHandleIndexShift);
}

// Splits the handle back into worker and id. Returns 0 for an id of 0, a worker index out of
// range, or a timer no longer listed.
int CKivThreadPool::DelTimer(uint64_t handle) {
    uint64_t id = handle & kHandleIdMask;
    int idx = static_cast<int>(handle >> kHandleIndexShift);
    CallScope call(this);
    if (!call.ok || !id || idx >= GetThreadCount())
        return 0;
    CWorker* w = &m_workers[idx];
    TimerRec* rec;
    {
        MutexLock lock(&w->mu);
        rec = TimerListFind(w->timers, id);
        if (!rec)
            return 0;
        // Once unlinked, the record belongs to this call. It cannot be freed here, as the worker
        // may be in its callback, so the push to the worker's garbage is retried until it
        // succeeds.
        TimerListUnlink(w->timers, rec);
    }
    kiv_timer_del(w->timer, id);
    // The worker frees the record before it applies the deletion; the deletion then
    // keeps the timer from firing, so no callback reaches the freed record.
    while (!w->garbage.Push(rec))
        sched_yield();
    WriteEvent(w->event);
    return 1;
}

void CKivThreadPool::OnTimer(void* arg) {
    TimerRec* rec = static_cast<TimerRec*>(arg);
    CKivThreadPool* pool = rec->pool;
    if (!pool || rec->index < 0 || rec->index >= pool->m_worker_count)
        return;
    CWorker* w = &pool->m_workers[rec->index];
    KivPoolFunc cb;
    void* uarg;
    int periodic;
    {
        MutexLock lock(&w->mu);
        if (!TimerListHas(w->timers, rec))
            return;
        cb = rec->cb;
        uarg = rec->arg;
        periodic = rec->periodic;
        if (!periodic)
            TimerListUnlink(w->timers, rec);
    }
    cb(uarg);
    if (!periodic)
        free(rec);  // on the worker's own thread, where garbage is freed anyway
}

int64_t CKivThreadPool::GetJobCount() { return m_pending.load(std::memory_order_acquire); }

// Polls about once a millisecond until no job is pending, returning 1, or 0 after ms milliseconds;
// a negative ms waits without limit. Running jobs count as pending, so a job that waits here
// without a limit never returns. Timers are not counted.
int CKivThreadPool::WaitIdle(int ms) {
    uint64_t start = kiv_timer_now_ms();
    for (;;) {
        if (m_pending.load(std::memory_order_acquire) <= 0)
            return 1;
        if (ms >= 0 && kiv_timer_now_ms() - start >= static_cast<uint64_t>(ms))
            return 0;
        usleep(1000);
    }
}

void* CKivThreadPool::WorkerEntry(void* arg) {
    CWorker* w = static_cast<CWorker*>(arg);
    t_worker = w;
    KivNameThisThread(w->name);
    CKivThreadPool* pool = w->pool;
    pool->WorkerLoop(w);
    if (pool->m_destroy_on.load(std::memory_order_acquire) == w->index) {
        // Destroy was called from one of this worker's jobs or timers.
        pool->StopAndJoin(w->index);
        // The other workers are joined by now, but a thread outside the pool may still be in a
        // Post, about to write to an eventfd that FreeWorkers closes.
        pool->WaitCallsDone();
        pool->FreeWorkers(pool->m_worker_count);
        delete pool;
    }
    return nullptr;
}

// Each round runs jobs, frees deleted timer records and then dispatches timers. On stop, a last
// drain runs the jobs already queued, but timers fire no more.
void CKivThreadPool::WorkerLoop(CWorker* w) {
    auto drain_jobs = [this, w]() {
        bool ran = false;
        while (!w->jobs.Empty()) {
            w->jobs.TakeBatch([&](void* v) {
                PoolJob* job = static_cast<PoolJob*>(v);
                if (job->fn)
                    job->fn(job->arg);
                // Subtracted after the job returns, so WaitIdle also waits for the one in
                // progress.
                m_pending.fetch_sub(1, std::memory_order_acq_rel);
                free(job);
                ran = true;
            });
        }
        return ran;
    };
    auto drain_garbage = [w]() {
        while (!w->garbage.Empty())
            w->garbage.TakeBatch([](void* v) { free(v); });
    };
    for (;;) {
        if (w->stop.load(std::memory_order_acquire)) {
            drain_jobs();
            drain_garbage();
            return;
        }
        bool ran = drain_jobs();
        drain_garbage();
        kiv_timer_dispatch(w->timer);
        // After running jobs it looks again before sleeping, since those jobs may have queued more
        // or added timers.
        if (ran)
            continue;
        struct pollfd p;
        p.fd = w->event;
        p.events = POLLIN;
        p.revents = 0;
        // A post made after the drain has left the eventfd readable, so poll returns at once and
        // the job does not wait out the idle time. With nothing due sooner, the sleep is capped at
        // 100 ms.
        if (poll(&p, 1, WaitTimeout(w->timer, kWorkerIdleMs)) > 0 && (p.revents & POLLIN)) {
            uint64_t v;
            // One read returns the sum of the writes and resets the counter; the next fails on the
            // non-blocking descriptor and ends the loop. The queues are drained again afterwards,
            // so a job behind a cleared wake-up is still found.
            while (read(w->event, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
            }
        }
    }
}

void CKivThreadPool::Destroy() {
    // Set before the workers are stopped, so a job or another thread that posts during teardown
    // gets 0.
    m_destroyed.store(1, std::memory_order_seq_cst);
    if (t_worker && t_worker->pool == this) {
        // Joining our own thread would never return: that worker finishes the
        // teardown when the job or timer that called us returns.
        m_destroy_on.store(t_worker->index, std::memory_order_release);
        for (int i = 0; i < m_worker_count; ++i) {
            m_workers[i].stop.store(1, std::memory_order_release);
            WriteEvent(m_workers[i].event);
        }
        return;
    }
    if (m_workers) {
        StopAndJoin(-1);
        WaitCallsDone();
        FreeWorkers(m_worker_count);
    }
    delete this;
}

// ---- factories ----

IKivPoller* CreateKivPoller(const char* name) {
    // The process services first, as for every tool that runs work of its own.
    KivStartLazyServices();
    CKivPollerApi* p = new (std::nothrow) CKivPollerApi(name);
    if (!p)
        return nullptr;
    if (!p->IsValid()) {
        p->Destroy();
        return nullptr;
    }
    return p;
}

// An n below 1 asks for the default number of threads. Returns null if the pool could not be set
// up completely.
IKivThreadPool* CreateKivThreadPool(int n, const char* prefix, int stack_size) {
    KivStartLazyServices();
    CKivThreadPool* p = new (std::nothrow) CKivThreadPool(n, stack_size, prefix);
    if (!p)
        return nullptr;
    if (p->GetThreadCount() <= 0) {
        p->Destroy();
        return nullptr;
    }
    return p;
}
