/*
 * Keeps a process-wide array of epoll pollers behind one mutex and hands them out by id modulo the
 * array size. The first request creates all the pollers, but a thread starts only when its own
 * slot is first asked for. Shutdown stops and joins the threads, destroys the pollers and returns
 * the pool to its uncreated state, so a later request builds a new one. Pointers handed out before
 * a shutdown are dead after it.
 */
#include "io/kiv_poller_pool.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "base/Thread.h"
#include "io/kiv_poller_epoll.h"

namespace {
constexpr int kDefaultPollers = 2;
constexpr long kRestopNs = 10L * 1000 * 1000;
const char* const kPollerPrefix = "SDK_Recv";

// The thread receives the address of its slot, so the array must stay in place until that thread
// has been joined.
struct PollerSlot {
    kiv_poller* poller = nullptr;
    pthread_t thread{};
    bool running = false;
    char name[32] = {};
};

struct PollerPool {
    std::mutex mu;
    bool created = false;
    int configured = 0;
    int count = 0;
    PollerSlot* slots = nullptr;
};

PollerPool g_ppool;

void* PollerThreadEntry(void* arg) {
    PollerSlot* s = static_cast<PollerSlot*>(arg);
    KivNameThisThread(s->name);
    fprintf(stderr, "[pool] thread %s start\n", s->name);
    fflush(stderr);
    kiv_poller_run(s->poller);
    fprintf(stderr, "[pool] thread %s EXITED run loop\n", s->name);
    fflush(stderr);
    return nullptr;
}

// Pool mutex held.
bool CreatePool() {
    int count = g_ppool.configured < 1 ? kDefaultPollers : g_ppool.configured;
    PollerSlot* slots = new (std::nothrow) PollerSlot[count];
    if (!slots)
        return false;
    for (int i = 0; i < count; ++i) {
        snprintf(slots[i].name, sizeof slots[i].name, "%s%d", kPollerPrefix, i);
        slots[i].poller = kiv_poller_create(slots[i].name);
        if (!slots[i].poller) {
            // Destroys the pollers made before the failure. Nothing has been published yet, so the
            // next request starts over.
            for (int k = 0; k < i; ++k)
                kiv_poller_destroy(slots[k].poller);
            delete[] slots;
            g_ppool.count = 0;
            return false;
        }
    }
    g_ppool.slots = slots;
    g_ppool.count = count;
    g_ppool.created = true;
    return true;
}
}  // namespace

void kiv_poller_pool_set_size(int role, int count) {
    if (role != 0)
        return;
    // A size given after creation is ignored; the pool must be shut down before a new one takes
    // effect.
    std::lock_guard<std::mutex> lock(g_ppool.mu);
    if (!g_ppool.created)
        g_ppool.configured = count;
}

int kiv_poller_pool_is_configured(int role) {
    if (role != 0)
        return 0;
    std::lock_guard<std::mutex> lock(g_ppool.mu);
    return g_ppool.configured > 0 ? 1 : 0;
}

int kiv_poller_pool_size(int role) {
    if (role != 0)
        return -1;
    std::lock_guard<std::mutex> lock(g_ppool.mu);
    if (g_ppool.created)
        return g_ppool.count;
    return g_ppool.configured > 0 ? g_ppool.configured : kDefaultPollers;
}

int kiv_poller_pool_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n <= 0 ? 1 : static_cast<int>(n);
}

kiv_poller* kiv_poller_pool_get_by_id(int role, uint64_t id) {
    if (role != 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_ppool.mu);
    if (!g_ppool.created && !CreatePool())
        return nullptr;
    // With 2 pollers, id 5 goes to slot 1. An id keeps its poller for as long as the pool exists.
    int idx = static_cast<int>(id % static_cast<uint64_t>(g_ppool.count));
    PollerSlot* s = &g_ppool.slots[idx];
    if (!s->running) {
        if (pthread_create(&s->thread, nullptr, PollerThreadEntry, s) != 0) {
            fprintf(stderr, "[pool] FAILED start thread role=%d idx=%d\n", role, idx);
            fflush(stderr);
            return nullptr;
        }
        // Set only after a successful start, so a failed one is tried again by the next request
        // for this slot.
        s->running = true;
    }
    return s->poller;
}

// The mutex stays held during the joins. A poller callback must therefore not call into this pool
// while a shutdown runs, nor start the shutdown itself.
void kiv_poller_pool_shutdown() {
    std::lock_guard<std::mutex> lock(g_ppool.mu);
    if (!g_ppool.created)
        return;
    // All threads are told to stop before the first join, so they wind down side by side.
    for (int i = 0; i < g_ppool.count; ++i)
        if (g_ppool.slots[i].running)
            kiv_poller_stop(g_ppool.slots[i].poller);
    for (int i = 0; i < g_ppool.count; ++i) {
        PollerSlot& s = g_ppool.slots[i];
        // A thread that had not reached its run loop yet clears the stop when it
        // gets there; asking again until it ends covers that start-up window.
        while (s.running) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += kRestopNs;
            // The join takes an absolute time with nanoseconds below one second: 995000000 +
            // 10000000 becomes one more second and 5000000.
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            if (pthread_timedjoin_np(s.thread, nullptr, &until) == 0)
                s.running = false;
            else
                kiv_poller_stop(s.poller);
        }
        // Reached only once the thread has ended; slots whose thread never started own a poller
        // too.
        kiv_poller_destroy(s.poller);
    }
    delete[] g_ppool.slots;
    g_ppool.slots = nullptr;
    g_ppool.count = 0;
    g_ppool.created = false;
}

int kiv_poller_pool_thread_running(int role, int idx) {
    if (role != 0)
        return 0;
    std::lock_guard<std::mutex> lock(g_ppool.mu);
    if (!g_ppool.created || idx < 0 || idx >= g_ppool.count)
        return 0;
    return g_ppool.slots[idx].running ? 1 : 0;
}
