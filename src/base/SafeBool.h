#pragma once
// A lock-protected flag: the run-once guard of initialisation and a few
// stream flags.

#include <atomic>
#include <cstdint>

#include "base/LockBase.h"

class CSafeBool : public CLockBase {
public:
    CSafeBool() : CLockBase(1) {}

    void Tag(int64_t value) {
        Lock();
        m_flag.store(value, std::memory_order_relaxed);
        Unlock();
    }

    // 1 for exactly one caller until the flag is cleared again, 0 for the rest.
    long TryTagTrue() {
        // Relaxed: the early read is only a shortcut; the decision is made under the lock.
        if (m_flag.load(std::memory_order_relaxed))
            return 0;
        Lock();
        if (m_flag.load(std::memory_order_relaxed)) {
            Unlock();
            return 0;
        }
        m_flag.store(1, std::memory_order_relaxed);
        Unlock();
        return 1;
    }

    int64_t IsTagged() const { return m_flag.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_flag{0};
};
