#pragma once
// Splits one thread's time between accounts (the two ends of a simulated
// transfer and the simulator itself) by the time-stamp counter: each end's
// work opens a scope of its own account, and the simulator's calls made from
// inside an end open one of the simulator's. Optionally counts user-mode
// instructions and L1 data-cache misses per account through perf counter
// groups, which are switched on and off with the account (two system calls
// per switch, so time and counters are taken in separate runs). Under
// callgrind (--collect-atstart=no) it can collect one account alone, which
// gives exact instruction counts and simulated cache misses per side where
// the machine has no counters.
//
// Header-only so benchmarks can use it.

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstring>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KIV_COST_METER_CALLGRIND 1
#endif

namespace sim {

class CostMeter {
public:
    enum Account : int { kSideA = 0, kSideB = 1, kSim = 2, kAccounts = 3 };
    enum Counter : int { kInstructions = 0, kL1dMisses = 1, kCounters = 2 };

    CostMeter() = default;
    ~CostMeter() { CloseCounters(); }
    CostMeter(const CostMeter&) = delete;
    CostMeter& operator=(const CostMeter&) = delete;

    // Opens a counter group per account; false (with errno left) when the
    // machine exposes no hardware counters.
    bool OpenCounters() {
        for (int a = 0; a < kAccounts; ++a) {
            m_fd[a][kInstructions] = Open(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, -1);
            if (m_fd[a][kInstructions] < 0) {
                CloseCounters();
                return false;
            }
            m_fd[a][kL1dMisses] = Open(
                PERF_TYPE_HW_CACHE,
                PERF_COUNT_HW_CACHE_L1D | (PERF_COUNT_HW_CACHE_OP_READ << 8) | (PERF_COUNT_HW_CACHE_RESULT_MISS << 16),
                m_fd[a][kInstructions]);
            if (m_fd[a][kL1dMisses] < 0) {
                CloseCounters();
                return false;
            }
        }
        m_counting = true;
        return true;
    }

    // Callgrind collects only while acc is current (-1: no toggling).
    void CollectOnly(int acc) { m_collect = acc; }

    void Start() {
        std::memset(m_ticks, 0, sizeof(m_ticks));
        m_cur = kSim;
        m_last = __rdtsc();
        if (m_counting) {
            for (int a = 0; a < kAccounts; ++a)
                ioctl(m_fd[a][0], PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
            ioctl(m_fd[m_cur][0], PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
        }
    }
    void Stop() {
        Switch(kSim);
        if (m_counting)
            ioctl(m_fd[kSim][0], PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
    }

    // Charges the time since the last switch to the current account and
    // makes acc current; returns the account that was current.
    int Switch(int acc) {
        const uint64_t now = __rdtsc();
        m_ticks[m_cur] += now - m_last;
        m_last = now;
        const int prev = m_cur;
        if (m_counting && acc != prev) {
            ioctl(m_fd[prev][0], PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
            ioctl(m_fd[acc][0], PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
        }
#ifdef KIV_COST_METER_CALLGRIND
        if (m_collect >= 0 && (prev == m_collect) != (acc == m_collect))
            CALLGRIND_TOGGLE_COLLECT;
#endif
        m_cur = acc;
        return prev;
    }

    uint64_t Ticks(int acc) const { return m_ticks[acc]; }
    uint64_t TotalTicks() const { return m_ticks[0] + m_ticks[1] + m_ticks[2]; }
    bool Counting() const { return m_counting; }
    uint64_t Count(int acc, int counter) const {
        uint64_t v = 0;
        if (m_counting && read(m_fd[acc][counter], &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v)))
            v = 0;
        return v;
    }

private:
    static int Open(uint32_t type, uint64_t config, int group) {
        perf_event_attr at;
        std::memset(&at, 0, sizeof(at));
        at.size = sizeof(at);
        at.type = type;
        at.config = config;
        at.disabled = group < 0 ? 1 : 0;
        at.exclude_kernel = 1;
        at.exclude_hv = 1;
        return static_cast<int>(syscall(SYS_perf_event_open, &at, 0, -1, group, 0));
    }
    void CloseCounters() {
        for (auto& acc : m_fd)
            for (int& fd : acc) {
                if (fd >= 0)
                    close(fd);
                fd = -1;
            }
        m_counting = false;
    }

    uint64_t m_ticks[kAccounts] = {0, 0, 0};
    uint64_t m_last = 0;
    int m_cur = kSim;
    int m_collect = -1;
    bool m_counting = false;
    int m_fd[kAccounts][kCounters] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

// Charges the scope's time to acc; a null meter measures nothing.
class CostScope {
public:
    CostScope(CostMeter* m, int acc) : m_meter(m), m_prev(m ? m->Switch(acc) : 0) {}
    ~CostScope() {
        if (m_meter)
            m_meter->Switch(m_prev);
    }
    CostScope(const CostScope&) = delete;
    CostScope& operator=(const CostScope&) = delete;

private:
    CostMeter* m_meter;
    int m_prev;
};

}  // namespace sim
