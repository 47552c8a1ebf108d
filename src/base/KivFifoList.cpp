#include "base/KivFifoList.h"

#include <string.h>

#include <new>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivInterEvent.h"
#include "base/KivLock.h"
#include "base/UdpHead.h"
#include "engine/KivInit.h"

namespace {
CKivBuff* AsKivBuff(IKivBuff* b) { return dynamic_cast<CKivBuff*>(b); }
}  // namespace

CKivFifoList::CKivFifoList() : m_lock(1) {}

CKivFifoList::~CKivFifoList() {
    m_fifo.BindEvent(nullptr);
    m_fifo.Clear();
    // An application's event is theirs; only the own one is freed.
    delete m_pOwnEvent.load(std::memory_order_acquire);
}

CKivBuff* CKivFifoList::CopyToBuff(const unsigned char* data, int32_t n, const char* op) {
    if (n < 0 || (n > 0 && !data)) {
        DebugStr("KivFifoList %s refused len %d\n", op, n);
        return nullptr;
    }
    CKivBuff* b = GetEmptyKivBuff(n);
    if (!b->Bind(data, n)) {
        b->Release();
        return nullptr;
    }
    return b;
}

CKivFifoList* CKivFifoList::Peer(IKivFifoList* other, const char* op) {
    CKivFifoList* p = dynamic_cast<CKivFifoList*>(other);
    if (!p || p == this) {
        DebugStr("KivFifoList %s refused %s list\n", op, p ? "the same" : "a foreign");
        return nullptr;
    }
    return p;
}

void CKivFifoList::SignalWaitEvent() {
    if (CKivInterEvent* ev = m_pEvent.load(std::memory_order_acquire))
        ev->SetEvent();
}

// ---- buffers in and out ----

int64_t CKivFifoList::AddBuff(IKivBuff* buff) {
    if (!buff)
        return m_fifo.GetCount();
    CKivBuff* b = AsKivBuff(buff);
    if (!b) {
        DebugStr("KivFifoList AddBuff refused a buffer not made by the library\n");
        return m_fifo.GetCount();
    }
    return m_fifo.AddBuff(b);
}

IKivBuff* CKivFifoList::GetBuff() { return m_fifo.GetBuff(); }

int64_t CKivFifoList::AddBuff(const unsigned char* data, int32_t n) {
    CKivBuff* b = CopyToBuff(data, n, "AddBuff");
    if (!b)
        return -1;
    // The FIFO holds its own reference once queued.
    int64_t c = m_fifo.AddBuff(b);
    b->Release();
    return c;
}

int64_t CKivFifoList::AddFrontBuff(const unsigned char* data, int32_t n) {
    CKivBuff* b = CopyToBuff(data, n, "AddFrontBuff");
    if (!b)
        return -1;
    int64_t c = m_fifo.AddBuff2(b);
    b->Release();
    return c;
}

void CKivFifoList::GetBuff(unsigned char** data, int32_t& n) {
    n = 0;
    if (!data)
        return;
    *data = nullptr;
    CKivBuff* b = m_fifo.GetBuff();
    if (!b)
        return;
    int32_t len = b->GetLen();
    // At least one byte, so an empty buffer still yields a non-null array.
    unsigned char* copy = new (std::nothrow) unsigned char[len > 0 ? len : 1];
    if (!copy) {
        DebugStr("KivFifoList GetBuff: no memory for %d bytes, buffer kept\n", len);
        m_fifo.AddBuff2(b);
        b->Release();
        return;
    }
    if (len > 0)
        memcpy(copy, b->GetBuff(), static_cast<size_t>(len));
    b->Release();
    *data = copy;
    n = len;
}

void CKivFifoList::FreeBuff(unsigned char* data) { delete[] data; }

int32_t CKivFifoList::GetBuff(unsigned char* dst, int32_t n) { return m_fifo.GetBuff(dst, n); }

IKivBuff* CKivFifoList::TryGetBuff() { return m_fifo.TryGetBuff(); }

int32_t CKivFifoList::PopFrontBuffCount(int32_t n) {
    int32_t removed = 0;
    while (n < 0 || removed < n) {
        CKivBuff* b = m_fifo.GetBuff();
        if (!b)
            break;
        b->Release();
        ++removed;
    }
    return removed;
}

void CKivFifoList::DropFrontBuffBytes(int32_t n) {
    if (n < 0) {
        DebugStr("KivFifoList DropFrontBuffBytes refused %d\n", n);
        return;
    }
    m_fifo.DropFrontBuffBytes(n);
}

IKivBuff* CKivFifoList::BuildRawDataBuff(int32_t clear) { return m_fifo.BuildRawDataBuff(clear); }

int32_t CKivFifoList::GetNbBuffs(IKivBuff** out, int32_t n) {
    if (!out || n <= 0)
        return 0;
    if (n > kKivListMaxGetN)
        n = kKivListMaxGetN;
    int32_t got = 0;
    while (got < n) {
        CKivBuff* b = m_fifo.GetBuff();
        if (!b)
            break;
        out[got++] = b;
    }
    return got;
}

void CKivFifoList::Clear() {
    m_fifo.Clear();
    SignalWaitEvent();
}

void CKivFifoList::Destroy() {
    Clear();
    delete this;
}

// ---- wait event ----

void CKivFifoList::EnableEvent(int64_t on) {
    if (!on) {
        m_fifo.BindEvent(nullptr);
        return;
    }
    CKivInterEvent* ev = m_pEvent.load(std::memory_order_acquire);
    if (!ev) {
        CKivInterEvent* own = m_pOwnEvent.load(std::memory_order_acquire);
        if (!own) {
            CKivInterEvent* made = new (std::nothrow) CKivInterEvent();
            if (!made || !made->IsValid()) {
                DebugStr("KivFifoList EnableEvent: no wake-up event\n");
                delete made;
                return;
            }
            if (m_pOwnEvent.compare_exchange_strong(own, made, std::memory_order_acq_rel, std::memory_order_acquire))
                own = made;
            else
                delete made;  // another enable won; own holds its event
        }
        CKivInterEvent* expected = nullptr;
        m_pEvent.compare_exchange_strong(expected, own, std::memory_order_acq_rel, std::memory_order_acquire);
        ev = m_pEvent.load(std::memory_order_acquire);
    }
    m_fifo.BindEvent(ev);
}

void CKivFifoList::SetWaitEvent(IKivEvent* ev) {
    if (!ev) {
        m_pEvent.store(nullptr, std::memory_order_release);
        m_fifo.BindEvent(nullptr);
        return;
    }
    CKivEvent* kev = dynamic_cast<CKivEvent*>(ev);
    if (!kev) {
        DebugStr("KivFifoList SetWaitEvent refused an event not made by the library\n");
        return;
    }
    m_pEvent.store(kev->GetInterEvent(), std::memory_order_release);
    m_fifo.BindEvent(kev->GetInterEvent());
}

int32_t CKivFifoList::Wait(int32_t ms) {
    CKivInterEvent* ev = m_pEvent.load(std::memory_order_acquire);
    if (!ev)
        return 0;
    if (ms < 0)
        return ev->Wait();
    return ev->Wait(static_cast<unsigned long>(ms));
}

// ---- packed batch ----

IKivBuff* CKivFifoList::BuildOneBuff(uint16_t cmd) {
    int64_t total = m_fifo.GetTotalBuffLength();
    int64_t count = m_fifo.GetCount();
    if (count > kKivBatchMaxItems)
        count = kKivBatchMaxItems;
    if (count < 0)
        count = 0;
    int64_t want = kKivBatchHeadSize + kKivBatchItemHeadSize * count + (total > 0 ? total : 0);
    if (want > kKivBatchMaxBytes)
        want = kKivBatchMaxBytes;
    CKivBuff* out = GetEmptyKivBuff(static_cast<int>(want));
    out->ChangePoint(0, 0);

    unsigned char head[kKivBatchHeadSize];
    KivStoreBe16(head, cmd);
    KivStoreBe16(head + 2, 0);
    out->AppendBuff(head, kKivBatchHeadSize);

    int64_t size = kKivBatchHeadSize;
    uint16_t packed = 0;
    while (packed < count) {
        CKivBuff* b = m_fifo.GetBuff();
        if (!b)
            break;  // other consumers took the rest
        int32_t len = b->GetLen();
        if (size + kKivBatchItemHeadSize + len > kKivBatchMaxBytes) {
            // Does not fit: it stays first in the list for the next batch.
            m_fifo.AddBuff2(b);
            b->Release();
            break;
        }
        unsigned char lenBe[kKivBatchItemHeadSize];
        KivStoreBe32(lenBe, static_cast<uint32_t>(len));
        out->AppendBuff(lenBe, kKivBatchItemHeadSize);
        out->AppendBuff(b->GetBuff(), len);
        b->Release();
        size += kKivBatchItemHeadSize + len;
        ++packed;
    }
    // The count of what was actually packed, not of what was queued.
    KivStoreBe16(out->GetBuff() + 2, packed);
    return out;
}

int32_t CKivFifoList::Attach(const unsigned char* data, int32_t n) {
    if (!data || n < kKivBatchHeadSize) {
        DebugStr("KivFifoList Attach refused a batch of %d bytes\n", n);
        return -1;
    }
    const uint16_t cmd = KivLoadBe16(data);
    const uint32_t items = KivLoadBe16(data + 2);
    // First pass: every item must lie within the n bytes, before anything is
    // allocated or queued.
    int64_t p = kKivBatchHeadSize;
    for (uint32_t i = 0; i < items; ++i) {
        if (n - p < kKivBatchItemHeadSize) {
            DebugStr("KivFifoList Attach refused: item %u of %u has no length field\n", i + 1, items);
            return -1;
        }
        uint32_t len = KivLoadBe32(data + p);
        p += kKivBatchItemHeadSize;
        if (static_cast<int64_t>(len) > n - p) {
            DebugStr("KivFifoList Attach refused: item %u of %u claims %u bytes, %lld left\n", i + 1, items, len,
                     static_cast<long long>(n - p));
            return -1;
        }
        p += len;
    }
    m_nCmd.store(cmd, std::memory_order_relaxed);
    p = kKivBatchHeadSize;
    int32_t added = 0;
    for (uint32_t i = 0; i < items; ++i) {
        int32_t len = static_cast<int32_t>(KivLoadBe32(data + p));
        p += kKivBatchItemHeadSize;
        if (AddBuff(data + p, len) >= 0)
            ++added;
        p += len;
    }
    return added;
}

// ---- list to list ----

void CKivFifoList::CpyTo(IKivFifoList* other, int64_t shared) {
    if (CKivFifoList* p = Peer(other, "CpyTo"))
        m_fifo.CpyTo(&p->m_fifo, shared ? 1 : 0);
}

void CKivFifoList::AppendList(IKivFifoList* other, int64_t shared) {
    if (CKivFifoList* p = Peer(other, "AppendList"))
        m_fifo.AppendList(&p->m_fifo, shared ? 1 : 0);
}

int32_t CKivFifoList::ReplaceBy(IKivFifoList* other, int64_t shared) {
    CKivFifoList* p = Peer(other, "ReplaceBy");
    return p ? m_fifo.ReplaceBy(&p->m_fifo, shared ? 1 : 0) : 0;
}

// ---- owner mark ----

void CKivFifoList::MarkOwner(int64_t mark) {
    m_lock.Lock();
    m_nOwner = mark;
    m_lock.Unlock();
}

int64_t CKivFifoList::IsOwner() {
    m_lock.Lock();
    int64_t v = m_nOwner;
    m_lock.Unlock();
    return v;
}

// ---- factory ----

IKivFifoList* CreateKivList() {
    KivStartLazyServices();
    return new (std::nothrow) CKivFifoList();
}
