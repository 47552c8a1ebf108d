#include "base/LockBase.h"

namespace {
bool InitRecursive(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    bool ok = pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}
}  // namespace

CLockBase::CLockBase(long enable) { Enable(enable); }

CLockBase::~CLockBase() {
    if (m_created)
        pthread_mutex_destroy(&m_mutex);
}

void CLockBase::Enable(long enable) {
    if (enable) {
        if (!m_created)
            m_created = InitRecursive(&m_mutex) ? 1 : 0;
    } else if (m_created) {
        pthread_mutex_destroy(&m_mutex);
        m_created = 0;
    }
    m_enabled.store(enable, std::memory_order_relaxed);
}

int CLockBase::Lock() {
    // A mutex that failed to initialise leaves the lock inert, as if off.
    if (!m_enabled.load(std::memory_order_relaxed) || !m_created)
        return 0;
    return pthread_mutex_lock(&m_mutex);
}

int CLockBase::Unlock() {
    if (!m_enabled.load(std::memory_order_relaxed) || !m_created)
        return 0;
    return pthread_mutex_unlock(&m_mutex);
}

// The watchdog starts first so the wait for the lock counts towards the limit.
CSubLock::CSubLock(CLockBase& lock, const char* name) : CCallBackTimeOut(name, kSubLockWarnMs), m_lock(&lock) {
    m_lock->Lock();
}

CSubLock::~CSubLock() { Unlock(); }

void CSubLock::Unlock() {
    if (m_released)
        return;
    m_released = 1;
    m_lock->Unlock();
}
