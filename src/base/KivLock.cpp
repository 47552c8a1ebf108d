/*
 * Backs the small tool objects with event waits, clock reads and thread lifetime, and creates them
 * through factories. A thread object has two lifetimes. Normally its controller joins and destroys
 * it; after AutoRelease, a successful start hands it to its own thread, whose group ends by
 * calling FreeSelf. AutoRelease therefore has to precede the start it should affect.
 */
#include "base/KivLock.h"

#include <new>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"

// ---- CKivEvent ----

int32_t CKivEvent::Wait(int32_t ms) {
    // Cast to unsigned long, -1 would become the largest possible timeout, so negative values take
    // the overload without one.
    if (ms < 0)
        return m_event.Wait();
    return m_event.Wait(static_cast<unsigned long>(ms));
}

// ---- CKivTime ----

uint64_t CKivTime::GetTickCount() { return GetTimer()->GetTickCount(); }

uint64_t CKivTime::GetUSTickCount() { return GetTimer()->GetUSTickCount(); }

// ---- CKivThread ----

CKivThread::CKivThread() {
    m_thread.m_owner = this;
    s_live.fetch_add(1, std::memory_order_relaxed);
}

int32_t CKivThread::StartEx(int32_t stack_size, const char* name) {
    if (m_bAutoStarted) {
        // The object belongs to its running thread now.
        DebugStr("KivThread: start refused, an auto-released thread owns the object\n");
        return 0;
    }
    // Joins the previous run before anything is changed.
    m_thread.Wait();
    const int64_t detached = m_bAutoRelease;
    m_thread.SetDetached(detached);
    // Set before the start, because afterwards the object may already be gone.
    if (detached)
        m_bAutoStarted = 1;
    int created = m_thread.StartEx(this, 0, 1, KivThreadStackSize(stack_size), name ? name : kDefaultName);
    if (created > 0 && detached)
        return 1;  // the thread may have deleted this object already
    // A failed detached start returns ownership to the controller, so Destroy and another start
    // work again.
    m_bAutoStarted = 0;
    m_nStarted = created > 0 ? created : 0;
    return created > 0 ? 1 : 0;
}

int32_t CKivThread::IsAllExit() { return m_thread.GetFinishedCount() >= m_nStarted ? 1 : 0; }

void CKivThread::AutoRelease(int64_t) { m_bAutoRelease = 1; }

void CKivThread::Destroy() {
    if (m_bAutoStarted)
        return;
    // Joins first, so no run still uses the object when it is deleted.
    Stop();
    delete this;
}

void CKivThread::DoThreadWork0() {
    if (IKivThreadSink* s = m_sink.load(std::memory_order_acquire))
        s->KivRun();
}

void CKivThread::FreeSelf() {
    if (IKivThreadSink* s = m_sink.load(std::memory_order_acquire))
        s->FreeSelf();
    delete this;
}

// ---- factories ----

IKivLock* CreateKivLock() { return new (std::nothrow) CKivLock(); }

IKivEvent* CreateKivEvent() {
    CKivEvent* e = new (std::nothrow) CKivEvent();
    if (e && !e->IsValid()) {
        DebugStr("CreateKivEvent: no wake-up event\n");
        delete e;
        return nullptr;
    }
    return e;
}

IKivRef* CreateKivRef() { return new (std::nothrow) CKivRef(); }

IKivTime* CreateKivTime() { return new (std::nothrow) CKivTime(); }

IKivThread* CreateKivThread() { return new (std::nothrow) CKivThread(); }
