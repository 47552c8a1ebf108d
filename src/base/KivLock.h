#pragma once
// The small public tool objects: lock, event, reference counter, clock and
// thread.

#include <atomic>
#include <cstdint>

#include "base/KivInterEvent.h"
#include "base/LockBase.h"
#include "base/Ref.h"
#include "base/Thread.h"
#include "tembrix/IKivLock.h"
#include "tembrix/IKivRef.h"
#include "tembrix/IKivThread.h"
#include "tembrix/IKivTime.h"

class CKivLock : public IKivLock, public CLockBase {
public:
    CKivLock() : CLockBase(1) {}
    ~CKivLock() override = default;

    int32_t Lock() override { return CLockBase::Lock(); }
    int32_t Unlock() override { return CLockBase::Unlock(); }
    void Destroy() override { delete this; }
};

class CKivEvent : public IKivEvent {
public:
    CKivEvent() = default;
    virtual ~CKivEvent() = default;
    CKivEvent(const CKivEvent&) = delete;
    CKivEvent& operator=(const CKivEvent&) = delete;

    void SetEvent() override { m_event.SetEvent(); }
    void ResetEvent() override {}
    int32_t Wait(int32_t ms) override;
    void Destroy() override { delete this; }

    // The wake-up event a list binds to its queue.
    CKivInterEvent* GetInterEvent() { return &m_event; }
    bool IsValid() const { return m_event.IsValid(); }

private:
    CKivInterEvent m_event;
};

// IKivRef's and CRef's operations share their signatures (int64_t is long
// here), so each override below serves both bases.
class CKivRef : public IKivRef, public CRef {
public:
    CKivRef() { s_live.fetch_add(1, std::memory_order_relaxed); }
    ~CKivRef() override { s_live.fetch_sub(1, std::memory_order_relaxed); }

    long AddRef() override { return CRef::AddRef(); }
    long Release() override { return CRef::Release(); }
    long Add(long n) override { return CRef::Add(n); }

    // Objects not yet deleted, for leak checks.
    static int64_t LiveCount() { return s_live.load(std::memory_order_relaxed); }

private:
    // Relaxed: a statistic; nothing is published through it.
    static inline std::atomic<int64_t> s_live{0};
};
static_assert(sizeof(long) == sizeof(int64_t), "IKivRef counts are CRef counts");

class CKivTime : public IKivTime {
public:
    virtual ~CKivTime() = default;
    uint64_t GetTickCount() override;
    void Destroy() override { delete this; }
    uint64_t GetUSTickCount() override;
};

class CKivThread : public IKivThread, public IThreadCall {
public:
    static constexpr const char* kDefaultName = "P2P_ONULL";

    CKivThread();
    virtual ~CKivThread() { s_live.fetch_sub(1, std::memory_order_relaxed); }
    CKivThread(const CKivThread&) = delete;
    CKivThread& operator=(const CKivThread&) = delete;

    int32_t Start() override { return StartEx(0, kDefaultName); }
    void Stop() override { m_thread.Wait(); }
    void SetCB(IKivThreadSink* sink) override { m_sink.store(sink, std::memory_order_release); }
    void Destroy() override;
    int32_t StartEx(int32_t stack_size, const char* name) override;
    int32_t IsAllExit() override;
    void AutoRelease(int64_t unused) override;

    void DoThreadWork0() override;
    void FreeSelf() override;

    // Objects not yet deleted, for leak checks.
    static int64_t LiveCount() { return s_live.load(std::memory_order_relaxed); }

private:
    // Relaxed: a statistic; nothing is published through it.
    static inline std::atomic<int64_t> s_live{0};

    // The group's end of a detached run deletes this object, and with it the
    // group: nothing of the group may be read after the owner's FreeSelf.
    class CGroup : public CCustCallThread<CKivThread> {
    public:
        void Delete() override { m_owner->FreeSelf(); }
        CKivThread* m_owner = nullptr;
    };

    CGroup m_thread;
    // Release/acquire: set by the controlling thread, read on the new thread.
    std::atomic<IKivThreadSink*> m_sink{nullptr};
    // Threads created by the last start; controlling thread only.
    int32_t m_nStarted = 0;
    int64_t m_bAutoRelease = 0;
    int64_t m_bAutoStarted = 0;
};
