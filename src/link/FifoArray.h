#pragma once
// CFifoArray: the lock-free queue of packet buffers between the producers of
// stream data and the code that sends it, with message framing.
//
// Core: a Michael-Scott queue with a dummy node and tagged head and tail
// words, plus a stack-like front chain for packets pushed back; the front
// chain is drained before the main queue. Every node has a busy word through
// which an append into its packet, its removal, a peek and a walk exclude
// each other. Nodes come from and go back to the FIFO-node free list, whose
// reuse gate keeps a node parked while any reclamation section that began
// before it was parked is still open; every primitive runs in such a section.
//
// Framing: a message is a 5-byte PACKHEAD and its payload in the channel's
// byte stream; the first bytes go into the packet that is last in the queue
// while it has room, the rest is cut into framed packets (24 bytes of header
// room, then at most the maximum payload) stamped with a running message
// index. A message is queued completely or not at all: the tail packet stays
// claimed while the rest of the message is appended, and its new bytes are
// cut off again when that append fails.
//
// Threads: consumers (removing, peeking, walking) may run on any number of
// threads together with one producer. The framing operations must be
// serialised by the owner (a stream calls them under its send lock);
// whole-packet adders are safe against each other.

#include <atomic>
#include <cstdint>

#include "base/PackHead.h"

class CKivBuff;
class CKivInterEvent;

// Busy word of a node: a claim in the low bits, plus the seal bit.
constexpr uint64_t kFifoNodeFree = 0;
constexpr uint64_t kFifoNodeAppend = 1;  // the producer appends to or marks the packet
constexpr uint64_t kFifoNodeTake = 2;    // a consumer removes or peeks at it
constexpr uint64_t kFifoNodeWalk = 3;    // a walker reads it
constexpr uint64_t kFifoNodeClaimMask = 0xF;
// The packet has been handed out while queued (peeked at, or shared by a
// copy): other threads may read it, so the producer never grows it again and
// starts a new packet instead. Set under a claim; cleared when the node is
// taken from the free list.
constexpr uint64_t kFifoNodeSealed = 0x10;

// One queued packet. The free list links parked nodes through their first
// word, so that word is kept apart from the queue link: a parked node keeps
// its next link, and an append that still holds a stale tail finds it
// non-empty instead of linking a chain behind a node that left the queue.
struct alignas(16) CFifoNode {
    std::atomic<uint64_t> freeLink;  // the free list's link while parked
    std::atomic<uint64_t> next;      // plain node address; a pushed chain's last link keeps the front word's tag
    std::atomic<CKivBuff*> packet;   // one queue reference; null in the dummy
    std::atomic<uint64_t> busy;
};
static_assert(alignof(CFifoNode) == 16, "tagged words need 16-byte aligned nodes");
static_assert(sizeof(CFifoNode) == 32, "a node is four words");

// Limits of the queue core and the owner operations.
constexpr int kFifoMaxAttempts = 50000;
constexpr int kFifoPeekAttempts = 2;
constexpr int kFifoClearIdleAttempts = 8;
constexpr int kFifoClearMaxAttempts = 0xFFFFF;
constexpr uint16_t kFifoDefaultMaxPayload = 2028;
// A framed packet asks the pool for header room, payload and the spare bytes
// behind it, so the header can later be written in place.
constexpr int kFifoFramedExtra = kUdpHeadSize + kPackHeadSize;

// Test hook: when set and returning true, the next chain append at the tail
// fails as if its attempts had run out.
typedef bool (*KivFifoEnqueueFailHook)();
extern std::atomic<KivFifoEnqueueFailHook> g_kiv_fifo_enqueue_fail_hook;

class alignas(64) CFifoArray {
public:
    CFifoArray();
    explicit CFifoArray(int unused);
    virtual ~CFifoArray();
    CFifoArray(const CFifoArray&) = delete;
    CFifoArray& operator=(const CFifoArray&) = delete;

    // Set-up and queries.
    void SetMaxBuffSize(unsigned size);
    uint16_t GetMaxBuffSize() const { return m_nMaxPayload.load(std::memory_order_relaxed); }
    void BindEvent(CKivInterEvent* ev);
    int64_t GetTotalBuffLength() const { return m_nBytes.load(std::memory_order_seq_cst); }
    int64_t GetCount() const { return m_nCount.load(std::memory_order_seq_cst); }
    // The value the next framed packet is stamped with.
    uint32_t GetMsgIndex() const { return m_nMsgIndex.load(std::memory_order_relaxed); }
    // The packet that would be removed next, with a reference for the caller;
    // null when empty or busy through two attempts. It is sealed: the
    // producer no longer appends to it, so the caller may read all of it.
    CKivBuff* TryGetBuff();
    uint32_t GetFirstBuffTimeSpanTickCount();

    // Removing.
    CKivBuff* GetBuff();
    int GetNBuff(CKivBuff** out, int n);
    void PopFrontBuff();
    // Copies up to n bytes from the front; a packet holding more than the
    // room left is cut and its rest pushed back to the front.
    int GetBuff(unsigned char* dst, int n);
    void DropFrontBuffBytes(int n);
    void Clear();
    CKivBuff* BuildRawDataBuff(int clear);

    // Adding whole packets; the FIFO takes a reference of its own. A
    // successful add returns the new count, never below 1 even when
    // consumers have already taken the packet; a failed one the current count.
    int64_t AddBuff(CKivBuff* b);
    int64_t AddBuff2(CKivBuff* b);
    // Takes over the list's references and pushes the packets, in list
    // order, in front of everything queued.
    void AddFrontWithBuffList(CKivBuff* const* list, int n);

    // Adding bytes as raw pieces. AddBuff returns the bytes taken, 0 when
    // nothing could be queued.
    int AddBuff(const unsigned char* data, int len, int end);
    void AddBuffSplit(const unsigned char* data, int len, int piece);

    // Framing a message. 1 when the whole message was queued; 0 when it was
    // refused or could not be appended (then nothing of it is queued).
    int BuildSendBuff(const unsigned char* data, int len, int end, int sub, int encrypted);
    int BuildSendBuff2Frame(const unsigned char* data, int len, int frame, int sub, int encrypted);
    int BuildSendInternalBuff(const unsigned char* data, int len, int sub, int encrypted);
    // One message made of the source's packets; 0 also when the source is
    // empty. On failure the packets go back in front of the source.
    int BuildSendBuff(CFifoArray* src, int sub);
    int BuildSendBuff2Frame(CFifoArray* src, int frame, int sub);

    // Copying.
    void CpyTo(CFifoArray* dst, int shared);
    void AppendList(CFifoArray* src, int shared);
    int ReplaceBy(CFifoArray* src, int shared);
    void FreshBuffIndex(int reverse);

private:
    struct Seg {
        const unsigned char* p;
        int64_t n;
    };
    class Cursor;

    static CFifoNode* TakeNode(CKivBuff* b, bool sealed = false);
    static void GiveNode(CFifoNode* n);
    static void DropChain(CFifoNode* first);
    int AppendPieces(const unsigned char* data, int len, int piece, bool end);

    // Queue core; counters are the callers' business.
    int __EnqueueChain(CFifoNode* first, CFifoNode* last, int n);
    int __EnqueueOne(CKivBuff* b, bool sealed = false);
    int __PushFrontChain(CFifoNode* first, CFifoNode* last, int n);
    CKivBuff* __DequeueOne();
    // With seal, the packet handed out is sealed (see kFifoNodeSealed).
    CKivBuff* Peek(bool seal);
    // Calls visit(packet) for every queued packet in removal order with the
    // packet's node claimed, so no append runs while it is read; with seal,
    // every visited packet is sealed first.
    template <typename F>
    void Walk(F visit, bool seal = false);
    // AddBuff of a packet that is shared with other holders: queued sealed.
    int64_t AddShared(CKivBuff* b);
    int64_t AddWhole(CKivBuff* b, bool sealed);
    // The tail node with its busy word claimed for the producer; null when
    // the queue is empty, or, with forHead, when the tail packet is a resend
    // copy. The room left in its packet comes back in room.
    CFifoNode* ClaimTail(bool forHead, int* room);

    // The framing core: head plus the segments, as one complete message.
    int __AddPackHeadAndData(const unsigned char* head, const Seg* segs, int nsegs, bool end, bool sub);
    CKivBuff* __MakeChainNode(Cursor& c, int n, bool sub);
    int BuildFromSource(CFifoArray* src, uint8_t flags, bool sub);
    int FrameData(uint8_t flags, const unsigned char* data, int len, bool end, bool sub);
    int64_t PushBackFront(CKivBuff* b);
    void Signal();

    std::atomic<CKivInterEvent*> m_pEvent{nullptr};
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<uint64_t> m_front{0};
    alignas(64) std::atomic<int64_t> m_nCount{0};
    std::atomic<int64_t> m_nBytes{0};
    // Set by the owner, read by producers: relaxed, a stale value only
    // changes where one packet is cut.
    alignas(64) std::atomic<uint16_t> m_nMaxPayload{kFifoDefaultMaxPayload};
    // Written by the (serialised) producers and Clear: relaxed is enough.
    std::atomic<uint32_t> m_nMsgIndex{0};
};
