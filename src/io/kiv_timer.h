#pragma once
// Millisecond timer heap owned by one loop thread. Any thread adds or cancels
// timers by queueing a command; the loop thread applies the commands and runs
// the due timers, so the heap itself needs no lock.

#include <cstdint>

struct kiv_timer;
typedef void (*kiv_timer_cb)(void* arg);

constexpr uint64_t kKivTimerNone = ~0ull;

kiv_timer* kiv_timer_create();
// Any thread. The new timer's id (never 0), or 0 when the timer could not be
// added (null timer or callback, delay 0, memory exhausted).
uint64_t kiv_timer_add(kiv_timer* t, uint64_t delay_ms, int periodic, kiv_timer_cb cb, void* arg);
// Any thread. 0 once queued (also for an unknown id); -1 for id 0 or a null timer.
int kiv_timer_del(kiv_timer* t, uint64_t id);
// Loop thread. Due tick of the earliest live timer, kKivTimerNone when none.
uint64_t kiv_timer_next(kiv_timer* t);
// Loop thread. Applies queued commands, then runs every due timer.
void kiv_timer_dispatch(kiv_timer* t);
// When no loop runs it any more.
void kiv_timer_destroy(kiv_timer* t);
uint64_t kiv_timer_now_ms();

// Introspection for tests: the heap's entry count and capacity (loop thread).
uint64_t kiv_timer_heap_count(kiv_timer* t);
uint64_t kiv_timer_heap_capacity(kiv_timer* t);
