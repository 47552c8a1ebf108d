#pragma once
// SmartYield: the back-off step of every lock-free retry loop.
// The n-th failure spins n pause instructions for n <= 10 and yields the
// processor after that; the counter drops back to 10 once it passes 200.

#include <sched.h>

inline void KivCpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// Test hook: counts pauses and yields so the schedule can be checked.
struct KivYieldStats {
    long pauses = 0;
    long yields = 0;
};
inline KivYieldStats*& KivYieldStatsTls() {
    static thread_local KivYieldStats* p = nullptr;
    return p;
}

inline void SmartYield(int& c) {
    c = c + 1;
    if (c <= 10) {
        for (int i = 0; i < c; ++i)
            KivCpuPause();
        if (KivYieldStats* st = KivYieldStatsTls())
            st->pauses += c;
    } else {
        sched_yield();
        if (KivYieldStats* st = KivYieldStatsTls())
            st->yields += 1;
        if (c > 200)
            c = 10;
    }
}
