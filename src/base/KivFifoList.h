#pragma once
// CKivFifoList: the public buffer list, a shell over the packet FIFO with a
// packed batch format and an optional wait event.

#include <atomic>
#include <cstdint>

#include "base/LockBase.h"
#include "link/FifoArray.h"
#include "tembrix/IKivFifoList.h"

class CKivBuff;
class CKivInterEvent;

// A batch never outgrows a packet buffer's int32 length, with the buffer's
// spare room behind it.
constexpr int64_t kKivBatchMaxBytes = INT32_MAX - kFifoFramedExtra;

class CKivFifoList : public IKivFifoList {
public:
    CKivFifoList();
    virtual ~CKivFifoList();
    CKivFifoList(const CKivFifoList&) = delete;
    CKivFifoList& operator=(const CKivFifoList&) = delete;

    int64_t AddBuff(IKivBuff* buff) override;
    IKivBuff* GetBuff() override;
    int64_t AddBuff(const unsigned char* data, int32_t n) override;
    void GetBuff(unsigned char** data, int32_t& n) override;
    void FreeBuff(unsigned char* data) override;
    int32_t GetBuff(unsigned char* dst, int32_t n) override;
    int64_t GetBuffSize() override { return m_fifo.GetTotalBuffLength(); }
    int64_t GetBuffCount() override { return m_fifo.GetCount(); }
    void EnableEvent(int64_t on) override;
    int32_t Wait(int32_t ms) override;
    void Clear() override;
    void Destroy() override;
    void SetWaitEvent(IKivEvent* ev) override;
    IKivBuff* BuildOneBuff(uint16_t cmd) override;
    int32_t Attach(const unsigned char* data, int32_t n) override;
    uint16_t GetCMD() override { return m_nCmd.load(std::memory_order_relaxed); }
    IKivBuff* TryGetBuff() override;
    void PopFrontBuff() override { m_fifo.PopFrontBuff(); }
    int32_t PopFrontBuffCount(int32_t n) override;
    int64_t AddFrontBuff(const unsigned char* data, int32_t n) override;
    void DropFrontBuffBytes(int32_t n) override;
    void CpyTo(IKivFifoList* other, int64_t shared) override;
    void AppendList(IKivFifoList* other, int64_t shared) override;
    int32_t ReplaceBy(IKivFifoList* other, int64_t shared) override;
    void FreshBuffIndex(int32_t reverse) override { m_fifo.FreshBuffIndex(reverse); }
    void MarkOwner(int64_t mark) override;
    int64_t IsOwner() override;
    IKivBuff* BuildRawDataBuff(int32_t clear) override;
    int32_t GetNbBuffs(IKivBuff** out, int32_t n) override;

    // The embedded FIFO, for library code that fills a list directly.
    CFifoArray* GetFifo() { return &m_fifo; }

private:
    // One pooled buffer holding a copy of n bytes; null when refused.
    static CKivBuff* CopyToBuff(const unsigned char* data, int32_t n, const char* op);
    // Another list of this kind, or null (logged) for anything else or this list.
    CKivFifoList* Peer(IKivFifoList* other, const char* op);
    void SignalWaitEvent();

    CFifoArray m_fifo;
    // The event Wait waits on: the list's own or the application's.
    // Release/acquire: a waiter on another thread reads the event it points to.
    std::atomic<CKivInterEvent*> m_pEvent{nullptr};
    // The list's own event, made at most once and freed with the list; kept
    // apart from m_pEvent so replacing the stored event neither leaks nor
    // frees an event a waiter may still use. Acquire/release: published by
    // compare-and-swap, so two first enables make one event.
    std::atomic<CKivInterEvent*> m_pOwnEvent{nullptr};
    // Relaxed: a plain value without data behind it.
    std::atomic<uint16_t> m_nCmd{0};
    CLockBase m_lock;
    int64_t m_nOwner = 0;
};
