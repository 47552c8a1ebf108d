#pragma once
// A lock-free list of byte buffers with a packed batch format.
//
// Packed batch (all integers big-endian): u16 command, u16 item count N,
// then N times a u32 length and that many bytes, without gaps.
//
// Every operation except MarkOwner/IsOwner is lock-free and may be called
// from any number of threads; Destroy assumes no other thread uses the list.
// Operations taking another list accept only lists made by CreateKivList.

#include <cstdint>

#include "tembrix/IKivBuff.h"
#include "tembrix/KivDefs.h"

class IKivEvent;

// Limits of a packed batch: the item count is 16 bits wide.
constexpr int kKivBatchHeadSize = 4;
constexpr int kKivBatchItemHeadSize = 4;
constexpr int kKivBatchMaxItems = 0xFFFF;
// GetNbBuffs hands out at most this many buffers per call.
constexpr int kKivListMaxGetN = 1024;

class IKivFifoList {
public:
    // The list takes its own reference and signals the bound event. Returns
    // the new count; the old one when the buffer was refused (not made by
    // the library) or could not be queued, and the caller still owns it.
    virtual int64_t AddBuff(IKivBuff* buff) = 0;
    // Removes the first buffer; its reference goes to the caller. Null when empty.
    virtual IKivBuff* GetBuff() = 0;
    // Queues a copy of n bytes as one buffer and returns the new count; -1
    // when n is negative or data is null with n > 0.
    virtual int64_t AddBuff(const unsigned char* data, int32_t n) = 0;
    // Removes the first buffer and hands out a copy of its bytes, to be freed
    // with FreeBuff. Null and 0 when empty.
    virtual void GetBuff(unsigned char** data, int32_t& n) = 0;
    virtual void FreeBuff(unsigned char* data) = 0;
    // Copies up to n bytes from the front, splitting the last buffer;
    // returns the bytes copied.
    virtual int32_t GetBuff(unsigned char* dst, int32_t n) = 0;
    virtual int64_t GetBuffSize() = 0;
    virtual int64_t GetBuffCount() = 0;
    // On: binds the stored wait event (creating the list's own one when none
    // is stored). Off: unbinds it; Wait still waits on it.
    virtual void EnableEvent(int64_t on) = 0;
    // Waits on the stored event up to ms (negative: without limit); 1
    // signalled, 0 time-out or no event stored.
    virtual int32_t Wait(int32_t ms) = 0;
    // Releases every buffer, then signals the stored event.
    virtual void Clear() = 0;
    virtual void Destroy() = 0;
    // Non-null: that event (from CreateKivEvent) becomes the stored wait event
    // and is bound; it stays the application's. Null: forgets and unbinds.
    virtual void SetWaitEvent(IKivEvent* ev) = 0;
    // Drains the list into one packed batch, owned by the caller. At most
    // kKivBatchMaxItems items, and only whole items that keep the batch
    // within a buffer's size; the rest stays in the list. The count field is
    // the number of items packed.
    virtual IKivBuff* BuildOneBuff(uint16_t cmd) = 0;
    // Appends the items of a packed batch of n bytes and stores its command.
    // The number of items appended, or -1 when the batch is malformed (too
    // short, or its items do not fit in n): then nothing is appended and the
    // command is kept. Bytes after the last item are ignored.
    virtual int32_t Attach(const unsigned char* data, int32_t n) = 0;
    virtual uint16_t GetCMD() = 0;
    // The first buffer with a reference for the caller, left in the list;
    // null when empty or contended.
    virtual IKivBuff* TryGetBuff() = 0;
    virtual void PopFrontBuff() = 0;
    // Removes up to n buffers (negative: all); returns how many.
    virtual int32_t PopFrontBuffCount(int32_t n) = 0;
    // As AddBuff(data, n), in front of all queued buffers.
    virtual int64_t AddFrontBuff(const unsigned char* data, int32_t n) = 0;
    // Drops n bytes from the first buffer (all of it when n is its length).
    virtual void DropFrontBuffBytes(int32_t n) = 0;
    // Copies this list's buffers into other: shared adds references to the
    // same buffers, otherwise byte copies. Nothing is removed.
    virtual void CpyTo(IKivFifoList* other, int64_t shared) = 0;
    // Adds other's buffers to this list; other keeps them.
    virtual void AppendList(IKivFifoList* other, int64_t shared) = 0;
    // When both hold the same number of buffers, appends other's to this
    // one and returns 1; otherwise 0.
    virtual int32_t ReplaceBy(IKivFifoList* other, int64_t shared) = 0;
    // Numbers the buffers' indexes in queue order (or reversed).
    virtual void FreshBuffIndex(int32_t reverse) = 0;
    virtual void MarkOwner(int64_t mark) = 0;
    virtual int64_t IsOwner() = 0;
    // One new buffer with all queued bytes concatenated (the list emptied
    // when clear is non-zero); null when empty.
    virtual IKivBuff* BuildRawDataBuff(int32_t clear) = 0;
    // Removes up to n (at most kKivListMaxGetN) buffers into out; returns
    // how many. The caller owns them.
    virtual int32_t GetNbBuffs(IKivBuff** out, int32_t n) = 0;

protected:
    ~IKivFifoList() = default;
};

// A new empty list; null when out of memory.
KIV_API IKivFifoList* CreateKivList();
