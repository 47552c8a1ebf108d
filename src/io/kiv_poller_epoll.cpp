/*
 * Runs a single-threaded epoll loop that finds callbacks in a table indexed by descriptor number.
 * Calls that change registrations act directly when made on the loop thread; from other threads
 * they become closures in a multi-producer queue, followed by an eventfd write that makes the loop
 * run them. kiv_poller_run repeats a poll pass and a timer dispatch, with the next timer's due
 * time as the epoll timeout. The table has no lock, so once polling has begun it belongs to the
 * loop thread. Records carry a reference count, which lets a callback remove its own descriptor.
 */
#include "io/kiv_poller_epoll.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "io/KivLoopAlloc.h"
#include "io/MpscQueue.h"
#include "io/kiv_timer.h"

namespace {
constexpr int kMaxEvents = 1024;
constexpr uint64_t kFirstTableSize = 64;
constexpr size_t kNameLen = 64;

// One registered descriptor. The block is freed when it is both marked removed and out of
// references, so a removal inside its own callback delays the free until that callback has
// returned.
struct FdEntry {
    int32_t fd;
    int32_t flags;
    kiv_poller_cb cb;
    void* arg;
    int32_t refs;  // the table's reference, plus one while the callback runs
    int32_t removed;
};

struct Closure {
    kiv_poller_fn fn;
    void* arg;
};

enum { kCmdAdd = 0, kCmdMod = 1, kCmdDel = 2 };

// A registration change on its way to the loop thread. Queue allocates it; RunCommand frees it, or
// kiv_poller_destroy does if it never ran.
struct FdCommand {
    kiv_poller* poller;
    int32_t kind;
    int32_t fd;
    int32_t flags;
    kiv_poller_cb cb;
    void* arg;
};
}  // namespace

struct kiv_poller {
    std::atomic<int32_t> stop{0};
    int epfd = -1;
    int event = -1;
    CMpscQueue closures;
    kiv_timer* timer = nullptr;
    FdEntry** table = nullptr;
    uint64_t table_size = 0;
    // The loop thread is whichever polled last; read by other threads to decide
    // between acting and queueing.
    std::atomic<pthread_t> loop_thread{};
    std::atomic<int32_t> has_loop{0};
    // Number of non-null table slots, the poller's own eventfd included, so a poller without user
    // descriptors reports 1.
    int64_t registered = 0;
    char name[kNameLen] = {};
    epoll_event* events = nullptr;
};

namespace {

// Flags 1 (read) give EPOLLIN | EPOLLET, while 9 (read plus level) gives EPOLLIN alone. An
// error-only registration gets no EPOLLET.
uint32_t EpollMask(int flags) {
    uint32_t m = 0;
    if (flags & KIV_POLL_READ)
        m |= EPOLLIN;
    if (flags & KIV_POLL_WRITE)
        m |= EPOLLOUT;
    if (flags & KIV_POLL_ERROR)
        m |= EPOLLERR | EPOLLHUP;
    if (!(flags & KIV_POLL_LEVEL) && (flags & (KIV_POLL_READ | KIV_POLL_WRITE)))
        m |= EPOLLET;
    return m;
}

// A hang-up counts as readable too, so a callback that only handles reads still gets to the read
// that reports the end: EPOLLHUP alone yields 1 | 4 = 5.
int EventBits(uint32_t ev) {
    int bits = 0;
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDNORM))
        bits |= 1;
    if (ev & (EPOLLOUT | EPOLLWRNORM))
        bits |= 2;
    if (ev & (EPOLLERR | EPOLLHUP))
        bits |= 4;
    return bits;
}

// When a callback deletes its own descriptor, refs goes from 2 to 1 in DirectDel and from 1 to 0
// after the callback, and the second call frees.
void DropRef(FdEntry* e) {
    if (--e->refs <= 0 && e->removed)
        kiv_loop_free(e);
}

// has_loop is tested first because loop_thread holds no real id before the first poll. The poll
// stores the id before the flag, so a thread that sees the flag also sees an id.
bool OnLoopThread(kiv_poller* p) {
    return p->has_loop.load(std::memory_order_acquire) &&
           pthread_equal(p->loop_thread.load(std::memory_order_acquire), pthread_self());
}

int DirectAdd(kiv_poller* p, int fd, int flags, kiv_poller_cb cb, void* arg) {
    if (static_cast<uint64_t>(fd) >= p->table_size) {
        // Descriptor 65535 is the last one accepted; 65536 fails here with EFBIG.
        if (static_cast<uint64_t>(fd) + 1 > static_cast<uint64_t>(kKivPollerMaxFd)) {
            errno = EFBIG;
            return -1;
        }
        uint64_t size = p->table_size ? p->table_size : kFirstTableSize;
        // The table doubles until the index fits: with 64 slots and descriptor 200 it goes to 128,
        // then 256.
        while (size <= static_cast<uint64_t>(fd))
            size *= 2;
        if (size > static_cast<uint64_t>(kKivPollerMaxFd))
            size = kKivPollerMaxFd;
        // The result goes into a separate pointer because a failed realloc leaves the old table
        // allocated and in use.
        FdEntry** t = static_cast<FdEntry**>(realloc(p->table, size * sizeof(FdEntry*)));
        if (!t)
            return -1;
        // Lookups take null to mean "not registered", and realloc leaves the added part
        // uninitialised.
        memset(t + p->table_size, 0, (size - p->table_size) * sizeof(FdEntry*));
        p->table = t;
        p->table_size = size;
    }
    FdEntry* e = static_cast<FdEntry*>(kiv_loop_calloc(sizeof(FdEntry)));
    if (!e)
        return -1;
    e->fd = fd;
    e->flags = flags;
    e->cb = cb;
    e->arg = arg;
    e->refs = 1;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EpollMask(flags);
    ev.data.fd = fd;
    // The kernel is asked before the table changes, so a refusal, such as EEXIST for a descriptor
    // already watched, leaves the earlier entry working.
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        kiv_loop_free(e);
        return -1;
    }
    FdEntry* old = p->table[fd];
    if (old) {
        // The number was closed and reused; the old entry is stale.
        old->removed = 1;
        DropRef(old);
    } else {
        ++p->registered;
    }
    p->table[fd] = e;
    return 0;
}

// Replaces the whole flag set and keeps the callback and its argument. The stored flags change
// only after the kernel has accepted the new mask.
int DirectMod(kiv_poller* p, int fd, int flags) {
    if (static_cast<uint64_t>(fd) >= p->table_size || !p->table[fd]) {
        errno = ENOENT;
        return -1;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EpollMask(flags);
    ev.data.fd = fd;
    if (epoll_ctl(p->epfd, EPOLL_CTL_MOD, fd, &ev) != 0)
        return -1;
    p->table[fd]->flags = flags;
    return 0;
}

int DirectDel(kiv_poller* p, int fd) {
    if (static_cast<uint64_t>(fd) >= p->table_size || !p->table[fd]) {
        errno = ENOENT;
        return -1;
    }
    FdEntry* e = p->table[fd];
    --p->registered;
    e->removed = 1;
    // Emptied here so that an event for this descriptor later in the same epoll batch finds null
    // and is skipped.
    p->table[fd] = nullptr;
    // Fails harmlessly when the descriptor was already closed.
    epoll_ctl(p->epfd, EPOLL_CTL_DEL, fd, nullptr);
    DropRef(e);
    return 0;
}

// Results are dropped: the thread that queued the command already got 0 and does not learn of a
// later failure.
void RunCommand(void* arg) {
    FdCommand* c = static_cast<FdCommand*>(arg);
    switch (c->kind) {
        case kCmdAdd:
            DirectAdd(c->poller, c->fd, c->flags, c->cb, c->arg);
            break;
        case kCmdMod:
            DirectMod(c->poller, c->fd, c->flags);
            break;
        default:
            DirectDel(c->poller, c->fd);
            break;
    }
    kiv_loop_free(c);
}

// Queues without waking the loop; callers do that themselves. On -1 the argument still belongs to
// the caller.
int PostClosure(kiv_poller* p, kiv_poller_fn fn, void* arg) {
    Closure* c = static_cast<Closure*>(kiv_loop_calloc(sizeof(Closure)));
    if (!c)
        return -1;
    c->fn = fn;
    c->arg = arg;
    if (!p->closures.Push(c)) {
        kiv_loop_free(c);
        return -1;
    }
    return 0;
}

void DispatchClosures(kiv_poller* p) {
    p->closures.TakeBatch([](void* v) {
        Closure* c = static_cast<Closure*>(v);
        // Both fields are copied and the block freed first, so nothing of the closure is held
        // while fn runs.
        kiv_poller_fn fn = c->fn;
        void* arg = c->arg;
        kiv_loop_free(c);
        fn(arg);
    });
}

int Queue(kiv_poller* p, int kind, int fd, int flags, kiv_poller_cb cb, void* arg) {
    FdCommand* c = static_cast<FdCommand*>(kiv_loop_calloc(sizeof(FdCommand)));
    if (!c)
        return -1;
    c->poller = p;
    c->kind = kind;
    c->fd = fd;
    c->flags = flags;
    c->cb = cb;
    c->arg = arg;
    if (PostClosure(p, RunCommand, c) != 0) {
        kiv_loop_free(c);
        return -1;
    }
    kiv_poller_wakeup(p);
    return 0;
}

bool BadArgs(kiv_poller* p, int fd) {
    if (!p || fd < 0) {
        errno = EINVAL;
        return true;
    }
    return false;
}

}  // namespace

kiv_poller* kiv_poller_create(const char* name) {
    kiv_poller* p = new (std::nothrow) kiv_poller();
    if (!p)
        return nullptr;
    if (name)
        snprintf(p->name, sizeof p->name, "%s", name);
    p->events = static_cast<epoll_event*>(kiv_loop_calloc(kMaxEvents * sizeof(epoll_event)));
    if (p->events)
        p->epfd = epoll_create(kMaxEvents);
    // Non-blocking mode is required: the poll pass reads this descriptor until a read fails, and a
    // blocking one would hang the loop there.
    if (p->epfd >= 0)
        p->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = p->event >= 0 && p->closures.Init();
    if (ok)
        p->timer = kiv_timer_create();
    // Added directly because no loop thread exists yet to run a queued command. The callback is
    // null since the poll pass recognises this descriptor by its number.
    if (!ok || !p->timer || DirectAdd(p, p->event, KIV_POLL_READ, nullptr, nullptr) != 0) {
        kiv_timer_destroy(p->timer);
        p->closures.Destroy(nullptr, nullptr);
        if (p->event >= 0)
            close(p->event);
        if (p->epfd >= 0)
            close(p->epfd);
        free(p->table);
        kiv_loop_free(p->events);
        delete p;
        return nullptr;
    }
    return p;
}

int kiv_poller_add(kiv_poller* p, int fd, int flags, kiv_poller_cb cb, void* arg) {
    if (BadArgs(p, fd))
        return -1;
    if (OnLoopThread(p))
        return DirectAdd(p, fd, flags, cb, arg);
    return Queue(p, kCmdAdd, fd, flags, cb, arg);
}

int kiv_poller_mod(kiv_poller* p, int fd, int flags) {
    if (BadArgs(p, fd))
        return -1;
    if (OnLoopThread(p))
        return DirectMod(p, fd, flags);
    return Queue(p, kCmdMod, fd, flags, nullptr, nullptr);
}

int kiv_poller_del(kiv_poller* p, int fd) {
    if (BadArgs(p, fd))
        return -1;
    if (OnLoopThread(p))
        return DirectDel(p, fd);
    return Queue(p, kCmdDel, fd, 0, nullptr, nullptr);
}

// On the loop thread fn runs inside this call, before it returns, so the caller must not hold a
// lock that fn takes. From other threads it runs in a later dispatch.
int kiv_poller_async(kiv_poller* p, kiv_poller_fn fn, void* arg) {
    if (!p || !fn) {
        errno = EINVAL;
        return -1;
    }
    if (OnLoopThread(p)) {
        fn(arg);
        return 0;
    }
    if (PostClosure(p, fn, arg) != 0)
        return -1;
    kiv_poller_wakeup(p);
    return 0;
}

// The eventfd adds up its writes, so several wake-ups before the loop reads it end in one pass.
int kiv_poller_wakeup(kiv_poller* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    uint64_t one = 1;
    return write(p->event, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : -1;
}

int kiv_poller_stop(kiv_poller* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    // Set before the wake-up, so the loop finds the flag when it comes out of its wait.
    // kiv_poller_run clears it on entry, so a stop asked for earlier than that is lost.
    p->stop.store(1, std::memory_order_release);
    return kiv_poller_wakeup(p);
}

uint64_t kiv_poller_add_timer(kiv_poller* p, uint64_t ms, int periodic, void (*cb)(void*), void* arg) {
    if (!p) {
        errno = EINVAL;
        return 0;
    }
    // Goes straight to the timer object from the calling thread, not through the closure queue.
    // The wake-up then makes the loop work out its timeout again, in case the new timer is due
    // sooner.
    uint64_t id = kiv_timer_add(p->timer, ms, periodic, cb, arg);
    kiv_poller_wakeup(p);
    return id;
}

int kiv_poller_del_timer(kiv_poller* p, uint64_t id) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    int r = kiv_timer_del(p->timer, id);
    kiv_poller_wakeup(p);
    return r;
}

int kiv_poller_poll(kiv_poller* p, int timeout_ms) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    p->loop_thread.store(pthread_self(), std::memory_order_release);
    p->has_loop.store(1, std::memory_order_release);
    // Runs closures queued before the wait. One pushed later is followed by an eventfd write, so
    // the wait below ends promptly.
    DispatchClosures(p);
    int n = epoll_wait(p->epfd, p->events, kMaxEvents, timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    int called = 0;
    for (int i = 0; i < n; ++i) {
        int fd = p->events[i].data.fd;
        if (fd == p->event) {
            uint64_t v;
            // Drained before the closures run. Draining afterwards could swallow the wake-up of a
            // closure pushed between the two steps and leave it waiting.
            while (read(p->event, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
            }
            DispatchClosures(p);
            continue;
        }
        // A callback earlier in this batch may have removed the descriptor.
        if (fd < 0 || static_cast<uint64_t>(fd) >= p->table_size || !p->table[fd])
            continue;
        FdEntry* e = p->table[fd];
        // Keeps the record alive if the callback removes this descriptor or replaces its
        // registration.
        ++e->refs;
        int bits = EventBits(p->events[i].events);
        if (bits && e->cb) {
            e->cb(fd, bits, e->arg);
            ++called;
        }
        DropRef(e);
    }
    return called;
}

// Each timeout comes from the next timer: due at 1500 with the clock at 1200 gives 300, an overdue
// timer gives 0, and no timer gives -1, an unlimited wait.
int kiv_poller_run(kiv_poller* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    p->stop.store(0, std::memory_order_release);
    for (;;) {
        uint64_t next = kiv_timer_next(p->timer);
        int timeout = -1;
        if (next != kKivTimerNone) {
            uint64_t now = kiv_timer_now_ms();
            uint64_t left = next > now ? next - now : 0;
            // Capped because a larger value would not fit an int; waking early is harmless, since
            // the next round computes the rest.
            timeout = left > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(left);
        }
        int r = kiv_poller_poll(p, timeout);
        kiv_timer_dispatch(p->timer);
        if (r < 0 && errno != EINTR)
            return r;
        if (p->stop.load(std::memory_order_acquire))
            return 0;
    }
}

// Nothing here is locked, so the loop must have ended and other threads must have stopped using
// the poller. User descriptors are not closed, only their records are freed.
void kiv_poller_destroy(kiv_poller* p) {
    if (!p)
        return;
    // Removed while still open, as epoll cannot delete a closed descriptor.
    if (p->event >= 0 && static_cast<uint64_t>(p->event) < p->table_size && p->table[p->event])
        DirectDel(p, p->event);
    close(p->event);
    close(p->epfd);
    for (uint64_t i = 0; i < p->table_size; ++i) {
        if (p->table[i]) {
            p->table[i]->removed = 1;
            DropRef(p->table[i]);
        }
    }
    free(p->table);
    // Closures still queued are discarded unrun; queued commands own a block.
    p->closures.Destroy(
        [](void*, void* v) {
            Closure* c = static_cast<Closure*>(v);
            if (c->fn == RunCommand)
                kiv_loop_free(c->arg);
            kiv_loop_free(c);
        },
        nullptr);
    kiv_timer_destroy(p->timer);
    kiv_loop_free(p->events);
    delete p;
}

int kiv_poller_epoll_is_self(kiv_poller* p) { return p && OnLoopThread(p) ? 1 : 0; }

uint64_t kiv_poller_table_size(kiv_poller* p) { return p ? p->table_size : 0; }
int64_t kiv_poller_registered(kiv_poller* p) { return p ? p->registered : 0; }
const char* kiv_poller_name(kiv_poller* p) { return p ? p->name : ""; }
