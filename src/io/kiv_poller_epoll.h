#pragma once
// Single-threaded epoll loop. The loop thread owns the descriptor table, the
// timer heap and the callbacks; other threads queue closures and wake it.

#include <cstdint>

struct kiv_poller;

// Registration flags.
enum {
    KIV_POLL_READ = 1,
    KIV_POLL_WRITE = 2,
    KIV_POLL_ERROR = 4,  // error and hang-up
    KIV_POLL_LEVEL = 8,  // level-triggered; edge-triggered otherwise
};
// Event bits given to callbacks: 1 readable, 2 writable, 4 error (a hang-up gives 1 and 4).

// Descriptors at or above this cannot be registered.
constexpr int kKivPollerMaxFd = 65536;

typedef void (*kiv_poller_cb)(int fd, int events, void* arg);
typedef void (*kiv_poller_fn)(void* arg);

kiv_poller* kiv_poller_create(const char* name);
// On the loop thread these act at once; elsewhere (and before the first poll)
// they are queued, the loop is woken and 0 is returned.
int kiv_poller_add(kiv_poller* p, int fd, int flags, kiv_poller_cb cb, void* arg);
int kiv_poller_mod(kiv_poller* p, int fd, int flags);
int kiv_poller_del(kiv_poller* p, int fd);
int kiv_poller_async(kiv_poller* p, kiv_poller_fn fn, void* arg);
int kiv_poller_wakeup(kiv_poller* p);
int kiv_poller_stop(kiv_poller* p);
uint64_t kiv_poller_add_timer(kiv_poller* p, uint64_t ms, int periodic, void (*cb)(void*), void* arg);
int kiv_poller_del_timer(kiv_poller* p, uint64_t id);
// One pass: number of callbacks called, 0 on time-out or EINTR, -1 on failure.
int kiv_poller_poll(kiv_poller* p, int timeout_ms);
int kiv_poller_run(kiv_poller* p);
void kiv_poller_destroy(kiv_poller* p);
int kiv_poller_epoll_is_self(kiv_poller* p);

// Introspection for tests.
uint64_t kiv_poller_table_size(kiv_poller* p);  // loop thread
int64_t kiv_poller_registered(kiv_poller* p);   // loop thread
const char* kiv_poller_name(kiv_poller* p);
