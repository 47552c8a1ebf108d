#pragma once
// Reference counting: the interface every shared object carries, its one
// implementation and the atomic counter used for counts and byte totals.

#include <atomic>
#include <cstdint>

class CSafeLong {
public:
    CSafeLong() = default;
    explicit CSafeLong(long v) : m_v(v) {}

    long Increase() { return m_v.fetch_add(1, std::memory_order_seq_cst) + 1; }
    long Decrease() { return m_v.fetch_sub(1, std::memory_order_seq_cst) - 1; }
    long IncreaseN(long n) { return m_v.fetch_add(n, std::memory_order_seq_cst) + n; }
    long DecreaseN(long n) { return m_v.fetch_sub(n, std::memory_order_seq_cst) - n; }
    long GetT() const { return m_v.load(std::memory_order_seq_cst); }
    // Increases only while the count is above zero: the new value, or 0 when
    // it was not (an object whose count reached zero is never revived).
    long IncreaseIfPositive() {
        long v = m_v.load(std::memory_order_seq_cst);
        while (v > 0 && !m_v.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst))
            ;
        return v > 0 ? v + 1 : 0;
    }
    void Reset() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        m_v.store(0, std::memory_order_seq_cst);
    }
    // For an object no other thread can reach: it gets to one only through
    // a queue or list whose own operations order the store.
    void StoreOwned(long v) { m_v.store(v, std::memory_order_relaxed); }
    // 0 -> -1 -> 0: succeeds only when nobody holds the object at this instant.
    int TryReclaim() {
        long expected = 0;
        if (!m_v.compare_exchange_strong(expected, -1, std::memory_order_seq_cst))
            return 0;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        m_v.store(0, std::memory_order_seq_cst);
        return 1;
    }

private:
    std::atomic<long> m_v{0};
};

class ICreator;

class IRef {
public:
    virtual int32_t GetLen() = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual void Reset() = 0;
    virtual void Delete() = 0;
    virtual int32_t TryDelete() = 0;
    virtual long GetRef() = 0;
    virtual void RefFinalRelease() = 0;
    virtual void SetCreator(ICreator* c) = 0;
};

// The pool side of a pooled object: it hands objects out and takes them back
// at their final release.
class ICreator {
public:
    virtual IRef* GetNewRef() = 0;
    virtual IRef* CreateInstance() = 0;
    virtual void ReleaseRef(IRef* obj) = 0;
};

class CRef : public IRef {
public:
    CRef();
    explicit CRef(int first);

    int32_t GetLen() override { return 0; }
    long AddRef() override { return m_count.Increase(); }
    long Release() override;
    void Reset() override;
    void Delete() override;
    int32_t TryDelete() override;
    long GetRef() override { return m_count.GetT(); }
    // Takes a reference only while one is held, so a lookup racing the final
    // release never revives the object.
    bool TryAddRef() { return m_count.IncreaseIfPositive() > 0; }
    void RefFinalRelease() override {}
    void SetCreator(ICreator* c) override { m_creator = c; }
    // The first reference of an object taken from the calling thread's own
    // cache, which no other thread can reach: a plain store, no locked add.
    void FirstRefOwned() { m_count.StoreOwned(1); }

    virtual ~CRef() = default;
    virtual long Add(long n) { return m_count.IncreaseN(n); }

    ICreator* GetCreator() const { return m_creator; }
    int64_t GetReleaseTick() const { return m_releaseTick.load(std::memory_order_relaxed); }

protected:
    // Reset by an object's last holder, which no other thread can reach
    // without a queue or list in between (packet buffers: nothing looks them
    // up to take a reference), so the count needs no fence.
    void ResetCountOwned() { m_count.StoreOwned(0); }

    ICreator* m_creator = nullptr;
    CSafeLong m_count;
    // Relaxed: written by the releasing thread, read by pools as a hint.
    std::atomic<int64_t> m_releaseTick;
};

// Releases one reference when it goes out of scope.
class CKivAutoRef {
public:
    explicit CKivAutoRef(IRef* r) : m_ref(r) {}
    ~CKivAutoRef() {
        if (m_ref)
            m_ref->Release();
    }
    IRef* Detach() {
        IRef* r = m_ref;
        m_ref = nullptr;
        return r;
    }
    CKivAutoRef(const CKivAutoRef&) = delete;
    CKivAutoRef& operator=(const CKivAutoRef&) = delete;

private:
    IRef* m_ref;
};
