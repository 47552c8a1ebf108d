#pragma once
// The library's one mutex type: recursive, and able to be switched off so
// objects that are never shared pay nothing for their lock.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/CallBackTimeOut.h"

class CLockBase {
public:
    CLockBase() = default;
    explicit CLockBase(long enable);
    virtual ~CLockBase();

    CLockBase(const CLockBase&) = delete;
    CLockBase& operator=(const CLockBase&) = delete;

    // Switch only while no thread holds or waits for the lock: switching off
    // destroys the mutex.
    void Enable(long enable);
    bool IsEnabled() const { return m_enabled.load(std::memory_order_relaxed) != 0; }

    // Result of the mutex call; 0 without doing anything while switched off.
    int Lock();
    int Unlock();

private:
    // Relaxed: threads of a group lock while their owner may re-enable the
    // (already created) lock; the mutex itself orders everything it guards.
    std::atomic<int64_t> m_enabled{0};
    int64_t m_created = 0;
    pthread_mutex_t m_mutex;
};

// Scoped lock that warns when the scope waited for and held its lock for
// kSubLockWarnMs or more in total.
class CSubLock : public CCallBackTimeOut {
public:
    static constexpr int kSubLockWarnMs = 2000;

    CSubLock(CLockBase& lock, const char* name);
    ~CSubLock() override;

    CSubLock(const CSubLock&) = delete;
    CSubLock& operator=(const CSubLock&) = delete;

    // Gives the lock back before the scope ends; the destructor then only
    // runs the watchdog.
    void Unlock();

private:
    CLockBase* m_lock;
    int64_t m_released = 0;
};
