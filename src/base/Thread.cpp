#include "base/Thread.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "base/DebugStr.h"

namespace {
// Numbers every library thread, across all groups. Relaxed: only uniqueness
// matters; a wrap after 2^32 threads is harmless.
std::atomic<int32_t> s_threadCounter{0};

struct ThreadStart {
    CKivInterThread* group;
    char name[kKivThreadNameSize];
};
}  // namespace

void KivNameThisThread(const char* name) {
    char os_name[kKivOsThreadNameLen + 1];
    snprintf(os_name, sizeof(os_name), "%s", name);
    prctl(PR_SET_NAME, os_name, 0, 0, 0);
}

int KivThreadStackSize(int stack_size) {
    if (stack_size == 0)
        return 0;
    if (stack_size < kKivMinThreadStack)
        return kKivMinThreadStack;
    return stack_size;
}

int CKivInterThread::Start(int count, int stack_size, const char* name) {
    m_lock.Enable(1);
    m_lock.Lock();
    if (m_ownerPid != getpid()) {
        // First start, or a group inherited by a forked child: the parent's threads are not ours.
        m_threads.clear();
        m_ownerPid = getpid();
    }
    m_finished = 0;
    m_requested = count;
    m_lock.Unlock();

    // Read once before the first thread exists: a detached thread may delete
    // the group as soon as it has run.
    bool detached = m_detached.load(std::memory_order_relaxed) != 0;
    if (detached && count > 0)
        count = 1;
    int created = 0;
    for (int i = 0; i < count; ++i) {
        pthread_t id = CreateOneThread(stack_size, name);
        if (!id)
            continue;
        ++created;
        if (!detached)
            m_threads.push_back(id);
    }
    return created;
}

pthread_t CKivInterThread::CreateOneThread(int stack_size, const char* name) {
    int number = s_threadCounter.fetch_add(1, std::memory_order_relaxed);
    ThreadStart* start = new (std::nothrow) ThreadStart;
    if (!start) {
        DebugStr("ThreadFunction ====CreateFaild %d=======>>>>> %s - %s - %d\n", ENOMEM, name ? name : "",
                 strerror(ENOMEM), ENOMEM);
        return 0;
    }
    start->group = this;
    snprintf(start->name, sizeof(start->name), "%s-%d", name ? name : "", number);

    pthread_t id = 0;
    int rc = -1;
    int size = KivThreadStackSize(stack_size);
    if (size > 0) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_setstacksize(&attr, static_cast<size_t>(size)) == 0)
                rc = pthread_create(&id, &attr, &ThreadFunction, start);
            pthread_attr_destroy(&attr);
        }
    }
    if (rc != 0)
        rc = pthread_create(&id, nullptr, &ThreadFunction, start);
    if (rc != 0) {
        // pthread_create reports through its result, not errno.
        errno = rc;
        DebugStr("ThreadFunction ====CreateFaild %d=======>>>>> %s - %s - %d\n", rc, start->name, strerror(rc), rc);
        delete start;
        return 0;
    }
    return id;
}

void* CKivInterThread::ThreadFunction(void* param) {
    ThreadStart* start = static_cast<ThreadStart*>(param);
    CKivInterThread* group = start->group;
    char name[kKivThreadNameSize];
    memcpy(name, start->name, sizeof(name));
    delete start;

    KivNameThisThread(name);

    bool detached = group->m_detached.load(std::memory_order_relaxed) != 0;
    DebugStr("lthread %s runing\n", name);
    group->Run();
    group->OnThreadFinished();
    if (detached) {
        // The group may delete itself here; it is not touched afterwards.
        group->Delete();
        pthread_detach(pthread_self());
    }
    DebugStr("lthread %s exit\n", name);
    return nullptr;
}

void CKivInterThread::OnThreadFinished() {
    m_lock.Lock();
    ++m_finished;
    m_lock.Unlock();
}

int CKivInterThread::GetFinishedCount() {
    m_lock.Lock();
    int n = m_finished;
    m_lock.Unlock();
    return n;
}

int CKivInterThread::GetRequestedCount() {
    m_lock.Lock();
    int n = m_requested;
    m_lock.Unlock();
    return n;
}

void CKivInterThread::Wait() {
    if (m_threads.empty())
        return;
    pid_t now = getpid();
    if (m_ownerPid != now) {
        // The parent's threads do not exist in a forked child.
        DebugStr("Wait in fork child pid %d -> %d, skip join\n", static_cast<int>(m_ownerPid), static_cast<int>(now));
        m_finished = 0;
        m_requested = 0;
        m_threads.clear();
        return;
    }
    for (pthread_t id : m_threads)
        if (id)
            pthread_join(id, nullptr);
    m_threads.clear();
}
