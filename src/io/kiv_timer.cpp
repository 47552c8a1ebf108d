#include "io/kiv_timer.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "base/FrameTimer.h"
#include "io/KivLoopAlloc.h"
#include "io/MpscQueue.h"

namespace {
constexpr uint64_t kFirstCapacity = 8;

struct Entry {
    uint64_t id;
    uint64_t due;
    uint64_t period;  // 0: one-shot
    kiv_timer_cb cb;
    void* arg;
    int32_t cancelled;
};

enum { kCmdAdd = 0, kCmdDel = 1 };

struct Command {
    int32_t kind;
    Entry* entry;
    uint64_t id;
};
}  // namespace

struct kiv_timer {
    CMpscQueue commands;
    Entry** heap = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;
    Entry* running = nullptr;
    // Relaxed: only uniqueness matters, which the atomic add gives.
    std::atomic<uint64_t> ids{0};
};

namespace {

// The heap whose timers this thread is running; the loop thread owns it
// then, so a deletion from one of its callbacks can mark the entry at once.
thread_local kiv_timer* t_dispatching = nullptr;

bool Less(const Entry* a, const Entry* b) { return a->due < b->due; }

void SiftUp(kiv_timer* t, uint64_t i) {
    while (i > 0) {
        uint64_t parent = (i - 1) / 2;
        if (!Less(t->heap[i], t->heap[parent]))
            break;
        Entry* tmp = t->heap[i];
        t->heap[i] = t->heap[parent];
        t->heap[parent] = tmp;
        i = parent;
    }
}

void SiftDown(kiv_timer* t, uint64_t i) {
    for (;;) {
        uint64_t l = 2 * i + 1, r = 2 * i + 2, pick = i;
        if (l < t->count && Less(t->heap[l], t->heap[pick]))
            pick = l;
        if (r < t->count && Less(t->heap[r], t->heap[pick]))
            pick = r;
        if (pick == i)
            return;
        Entry* tmp = t->heap[i];
        t->heap[i] = t->heap[pick];
        t->heap[pick] = tmp;
        i = pick;
    }
}

// False when the array cannot grow; the caller then releases the entry.
bool Insert(kiv_timer* t, Entry* e) {
    if (t->count == t->capacity) {
        uint64_t cap = t->capacity ? t->capacity * 2 : kFirstCapacity;
        Entry** h = static_cast<Entry**>(realloc(t->heap, cap * sizeof(Entry*)));
        if (!h)
            return false;
        t->heap = h;
        t->capacity = cap;
    }
    t->heap[t->count] = e;
    SiftUp(t, t->count++);
    return true;
}

Entry* PopTop(kiv_timer* t) {
    Entry* top = t->heap[0];
    t->heap[0] = t->heap[--t->count];
    if (t->count)
        SiftDown(t, 0);
    return top;
}

// Loop thread. True when the id named a live entry, now cancelled.
bool CancelNow(kiv_timer* t, uint64_t id) {
    if (t->running && t->running->id == id) {
        t->running->cancelled = 1;
        return true;
    }
    for (uint64_t i = 0; i < t->count; ++i) {
        if (t->heap[i]->id == id) {
            t->heap[i]->cancelled = 1;
            return true;
        }
    }
    return false;
}

void ApplyCommand(kiv_timer* t, Command* c) {
    if (c->kind == kCmdDel) {
        CancelNow(t, c->id);
    } else if (!Insert(t, c->entry)) {
        kiv_loop_free(c->entry);
    }
    kiv_loop_free(c);
}

bool Queue(kiv_timer* t, int kind, Entry* e, uint64_t id) {
    Command* c = static_cast<Command*>(kiv_loop_calloc(sizeof(Command)));
    if (!c)
        return false;
    c->kind = kind;
    c->entry = e;
    c->id = id;
    if (!t->commands.Push(c)) {
        kiv_loop_free(c);
        return false;
    }
    return true;
}

}  // namespace

uint64_t kiv_timer_now_ms() { return GetTimer()->GetTickCount(); }

kiv_timer* kiv_timer_create() {
    kiv_timer* t = new (std::nothrow) kiv_timer();
    if (!t)
        return nullptr;
    if (!t->commands.Init()) {
        delete t;
        return nullptr;
    }
    return t;
}

uint64_t kiv_timer_add(kiv_timer* t, uint64_t delay_ms, int periodic, kiv_timer_cb cb, void* arg) {
    if (!t || !cb || delay_ms == 0)
        return 0;
    Entry* e = static_cast<Entry*>(kiv_loop_calloc(sizeof(Entry)));
    if (!e)
        return 0;
    uint64_t id = t->ids.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0)
        id = t->ids.fetch_add(1, std::memory_order_relaxed) + 1;
    e->id = id;
    e->due = kiv_timer_now_ms() + delay_ms;
    e->period = periodic ? delay_ms : 0;
    e->cb = cb;
    e->arg = arg;
    if (!Queue(t, kCmdAdd, e, 0)) {
        // Callers test the id for 0; an id for a timer that never fires would lie.
        kiv_loop_free(e);
        return 0;
    }
    return id;
}

int kiv_timer_del(kiv_timer* t, uint64_t id) {
    if (!t || id == 0)
        return -1;
    // From a callback of this heap's own pass: a timer still due in this
    // pass must not fire after its owner deleted it (and maybe freed its
    // argument). An add still queued is met by the queued deletion below.
    if (t_dispatching == t && CancelNow(t, id))
        return 0;
    return Queue(t, kCmdDel, nullptr, id) ? 0 : -1;
}

uint64_t kiv_timer_next(kiv_timer* t) {
    if (!t)
        return kKivTimerNone;
    while (t->count && t->heap[0]->cancelled)
        kiv_loop_free(PopTop(t));
    return t->count ? t->heap[0]->due : kKivTimerNone;
}

void kiv_timer_dispatch(kiv_timer* t) {
    if (!t)
        return;
    // Saved and restored: a callback may dispatch this heap or another.
    kiv_timer* outer_heap = t_dispatching;
    t_dispatching = t;
    t->commands.TakeBatch([t](void* v) { ApplyCommand(t, static_cast<Command*>(v)); });
    while (t->count) {
        Entry* top = t->heap[0];
        if (top->cancelled) {
            kiv_loop_free(PopTop(t));
            continue;
        }
        if (kiv_timer_now_ms() < top->due)
            break;
        PopTop(t);
        top->cancelled = 0;
        // Saved and restored: the callback may dispatch this heap again.
        Entry* outer = t->running;
        t->running = top;
        top->cb(top->arg);
        t->running = outer;
        if (!top->cancelled && top->period) {
            top->due = kiv_timer_now_ms() + top->period;
            if (!Insert(t, top))
                kiv_loop_free(top);
        } else {
            kiv_loop_free(top);
        }
    }
    t_dispatching = outer_heap;
}

void kiv_timer_destroy(kiv_timer* t) {
    if (!t)
        return;
    t->commands.Destroy(
        [](void*, void* v) {
            Command* c = static_cast<Command*>(v);
            if (c->kind == kCmdAdd)
                kiv_loop_free(c->entry);
            kiv_loop_free(c);
        },
        nullptr);
    for (uint64_t i = 0; i < t->count; ++i)
        kiv_loop_free(t->heap[i]);
    free(t->heap);
    delete t;
}

uint64_t kiv_timer_heap_count(kiv_timer* t) { return t ? t->count : 0; }
uint64_t kiv_timer_heap_capacity(kiv_timer* t) { return t ? t->capacity : 0; }
