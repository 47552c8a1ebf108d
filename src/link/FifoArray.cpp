#include "link/FifoArray.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivInterEvent.h"
#include "base/NodeFreelist.h"
#include "base/SmartYield.h"
#include "base/TaggedWord.h"
#include "base/ebr.h"

std::atomic<KivFifoEnqueueFailHook> g_kiv_fifo_enqueue_fail_hook{nullptr};

namespace {
inline CFifoNode* N(uint64_t w) { return kiv_tag::Ptr<CFifoNode>(w); }

// Only the claim holder changes the busy word, so a failed exchange with no
// claim in the value read cannot happen; the loop is for form's sake.
inline bool Claim(CFifoNode* n, uint64_t how) {
    uint64_t v = n->busy.load(std::memory_order_seq_cst);
    while ((v & kFifoNodeClaimMask) == kFifoNodeFree) {
        if (n->busy.compare_exchange_strong(v, v | how, std::memory_order_seq_cst))
            return true;
    }
    return false;
}
// Keeps the seal.
inline void Unclaim(CFifoNode* n) { n->busy.fetch_and(kFifoNodeSealed, std::memory_order_seq_cst); }
// Called with a claim held.
inline void Seal(CFifoNode* n) { n->busy.fetch_or(kFifoNodeSealed, std::memory_order_seq_cst); }
inline bool IsSealed(const CFifoNode* n) { return (n->busy.load(std::memory_order_seq_cst) & kFifoNodeSealed) != 0; }

// The count an add of one packet returns. The counter is updated after the
// queue operation, so consumers may already have subtracted packets (this
// one, or others whose adders have not counted them yet) and the raw sum can
// be 0 or below; the packet just queued is always counted in the result, so
// a successful add never returns what looks like a refusal.
inline int64_t CountAdded(int64_t c) { return c < 1 ? 1 : c; }

uint32_t MsgIndexOf(CKivBuff* b) {
    UdpHead* h = b ? b->PeekSendHead() : nullptr;
    return h ? h->nMsgIndex : 0;
}
}  // namespace

// Reads the message bytes in order: the head, then the segments.
class CFifoArray::Cursor {
public:
    Cursor(const unsigned char* head, const Seg* segs, int nsegs) : m_segs(segs), m_nsegs(nsegs) {
        m_cur.p = head;
        m_cur.n = kPackHeadSize;
    }
    void Copy(unsigned char* dst, int64_t n) {
        while (n > 0) {
            if (m_cur.n == 0) {
                if (m_next >= m_nsegs)
                    return;
                m_cur = m_segs[m_next++];
                continue;
            }
            int64_t k = m_cur.n < n ? m_cur.n : n;
            memcpy(dst, m_cur.p, static_cast<size_t>(k));
            dst += k;
            m_cur.p += k;
            m_cur.n -= k;
            n -= k;
        }
    }

private:
    const Seg* m_segs;
    int m_nsegs;
    int m_next = 0;
    Seg m_cur;
};

CFifoNode* CFifoArray::TakeNode(CKivBuff* b, bool sealed) {
    void* p = CFifoNodeFreelistPop();
    if (!p) {
        // glibc (and the sanitizers' allocators) return 16-byte aligned blocks.
        p = calloc(1, sizeof(CFifoNode));
        while (!p) {
            sched_yield();
            p = calloc(1, sizeof(CFifoNode));
        }
    }
    CFifoNode* n = static_cast<CFifoNode*>(p);
    n->freeLink.store(0, std::memory_order_relaxed);
    n->next.store(0, std::memory_order_relaxed);
    n->busy.store(sealed ? kFifoNodeSealed : kFifoNodeFree, std::memory_order_relaxed);
    n->packet.store(b, std::memory_order_relaxed);
    return n;
}

// Leaves the packet word alone: the consumer that moved the head onto an old
// dummy may still be taking that node's packet, under the node's claim.
void CFifoArray::GiveNode(CFifoNode* n) {
    if (n)
        CFifoNodeFreelistPush(n);
}

// Releases the packets of a chain that was never published and parks its nodes.
void CFifoArray::DropChain(CFifoNode* first) {
    while (first) {
        CFifoNode* nx = N(first->next.load(std::memory_order_relaxed));
        if (CKivBuff* b = first->packet.exchange(nullptr, std::memory_order_relaxed))
            b->Release();
        GiveNode(first);
        first = nx;
    }
}

CFifoArray::CFifoArray() {
    CFifoNode* d = TakeNode(nullptr);
    m_head.store(kiv_tag::Plain(d), std::memory_order_seq_cst);
    m_tail.store(kiv_tag::Plain(d), std::memory_order_seq_cst);
}

CFifoArray::CFifoArray(int) : CFifoArray() {}

CFifoArray::~CFifoArray() {
    Clear();
    // No other thread uses the FIFO any more: take what Clear's bound left.
    while (CKivBuff* b = __DequeueOne())
        b->Release();
    GiveNode(N(m_head.load(std::memory_order_seq_cst)));
    m_head.store(0, std::memory_order_seq_cst);
    m_tail.store(0, std::memory_order_seq_cst);
    m_front.store(0, std::memory_order_seq_cst);
}

void CFifoArray::SetMaxBuffSize(unsigned size) {
    uint16_t v = static_cast<uint16_t>(size);
    if (v == 0) {
        DebugStr("FifoArray refused maximum payload %u\n", size);
        return;
    }
    m_nMaxPayload.store(v, std::memory_order_relaxed);
}

void CFifoArray::BindEvent(CKivInterEvent* ev) { m_pEvent.store(ev, std::memory_order_release); }

void CFifoArray::Signal() {
    if (CKivInterEvent* ev = m_pEvent.load(std::memory_order_acquire))
        ev->SetEvent();
}

// ---- queue core ----

// n on success, 0 on failure, -1 when the tail is one of the chain's own nodes.
int CFifoArray::__EnqueueChain(CFifoNode* first, CFifoNode* last, int n) {
    last->next.store(0, std::memory_order_relaxed);
    KivFifoEnqueueFailHook hook = g_kiv_fifo_enqueue_fail_hook.load(std::memory_order_relaxed);
    if (__builtin_expect(hook != nullptr, 0) && hook())
        return 0;
    CEbrSection sec;
    int c = 0;
    for (int attempt = 0; attempt < kFifoMaxAttempts; ++attempt) {
        uint64_t t = m_tail.load(std::memory_order_seq_cst);
        CFifoNode* tp = N(t);
        if (!tp)
            return 0;
        if (m_tail.load(std::memory_order_seq_cst) != t) {
            SmartYield(c);
            continue;
        }
        uint64_t nx = tp->next.load(std::memory_order_seq_cst);
        if (N(nx)) {
            uint64_t e = t;
            m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
            SmartYield(c);
            continue;
        }
        if (tp == first || tp == last) {
            printf("[ENQFAIL] reason=samenode count=%d firstMI=%u lastMI=%u\n", n,
                   MsgIndexOf(first->packet.load(std::memory_order_relaxed)),
                   MsgIndexOf(last->packet.load(std::memory_order_relaxed)));
            fflush(stdout);
            return -1;
        }
        if (tp->next.compare_exchange_strong(nx, kiv_tag::Plain(first), std::memory_order_seq_cst)) {
            uint64_t e = t;
            m_tail.compare_exchange_strong(e, kiv_tag::Next(t, last), std::memory_order_seq_cst);
            return n;
        }
        SmartYield(c);
    }
    return 0;
}

int CFifoArray::__EnqueueOne(CKivBuff* b, bool sealed) {
    for (;;) {
        CFifoNode* node = TakeNode(b, sealed);
        int r = __EnqueueChain(node, node, 1);
        if (r > 0)
            return 1;
        node->packet.store(nullptr, std::memory_order_relaxed);
        GiveNode(node);
        if (r == 0)
            return 0;
        // -1: that node is still queued (handed out twice); take another.
    }
}

int CFifoArray::__PushFrontChain(CFifoNode* first, CFifoNode* last, int n) {
    CEbrSection sec;
    int c = 0;
    for (int attempt = 0; attempt < kFifoMaxAttempts; ++attempt) {
        uint64_t f = m_front.load(std::memory_order_seq_cst);
        if (N(f) == first || N(f) == last)
            return 0;
        last->next.store(f, std::memory_order_seq_cst);
        if (m_front.compare_exchange_strong(f, kiv_tag::Next(f, first), std::memory_order_seq_cst))
            return n;
        SmartYield(c);
    }
    return 0;
}

CKivBuff* CFifoArray::__DequeueOne() {
    CEbrSection sec;
    int c = 0;
    bool frontSeenEmpty = false;
    for (int it = 0; it < kFifoMaxAttempts; ++it) {
        if (!frontSeenEmpty) {
            uint64_t f = m_front.load(std::memory_order_seq_cst);
            CFifoNode* p = N(f);
            if (!p) {
                frontSeenEmpty = true;
            } else {
                if (!Claim(p, kFifoNodeTake)) {
                    SmartYield(c);
                    continue;
                }
                // With p claimed no one else can pop it, so its link is stable
                // for as long as the front word still names it.
                uint64_t nx = p->next.load(std::memory_order_seq_cst);
                uint64_t e = f;
                if (m_front.compare_exchange_strong(e, kiv_tag::NextAddr(f, nx), std::memory_order_seq_cst)) {
                    CKivBuff* b = p->packet.exchange(nullptr, std::memory_order_acq_rel);
                    Unclaim(p);
                    GiveNode(p);
                    if (b)
                        return b;
                    continue;
                }
                Unclaim(p);
                SmartYield(c);
                continue;
            }
        }
        uint64_t h = m_head.load(std::memory_order_seq_cst);
        CFifoNode* hp = N(h);
        if (!hp)
            return nullptr;
        uint64_t t = m_tail.load(std::memory_order_seq_cst);
        uint64_t nx = hp->next.load(std::memory_order_seq_cst);
        if (m_head.load(std::memory_order_seq_cst) != h) {
            SmartYield(c);
            continue;
        }
        CFifoNode* np = N(nx);
        if (hp == N(t)) {
            if (!np)
                return nullptr;
            uint64_t e = t;
            m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
            SmartYield(c);
            continue;
        }
        if (!np || !Claim(np, kFifoNodeTake)) {
            SmartYield(c);
            continue;
        }
        uint64_t e = h;
        if (!m_head.compare_exchange_strong(e, kiv_tag::Next(h, np), std::memory_order_seq_cst)) {
            Unclaim(np);
            SmartYield(c);
            continue;
        }
        // np is the new dummy.
        CKivBuff* b = np->packet.exchange(nullptr, std::memory_order_acq_rel);
        Unclaim(np);
        GiveNode(hp);
        if (b)
            return b;
    }
    return nullptr;
}

CKivBuff* CFifoArray::Peek(bool seal) {
    CEbrSection sec;
    int c = 0;
    for (int attempt = 0; attempt < kFifoPeekAttempts; ++attempt) {
        uint64_t f = m_front.load(std::memory_order_seq_cst);
        uint64_t h = 0;
        CFifoNode* p = N(f);
        const bool fromFront = p != nullptr;
        if (!p) {
            h = m_head.load(std::memory_order_seq_cst);
            CFifoNode* hp = N(h);
            if (!hp)
                return nullptr;
            p = N(hp->next.load(std::memory_order_seq_cst));
            if (!p)
                return nullptr;
        }
        if (!Claim(p, kFifoNodeTake)) {
            SmartYield(c);
            continue;
        }
        // Still first? Removal needs the claim we hold, so it stays first.
        bool first = fromFront ? m_front.load(std::memory_order_seq_cst) == f
                               : m_head.load(std::memory_order_seq_cst) == h &&
                                     kiv_tag::Empty(m_front.load(std::memory_order_seq_cst));
        CKivBuff* b = first ? p->packet.load(std::memory_order_acquire) : nullptr;
        if (b) {
            if (seal)
                Seal(p);
            b->AddRef();
        }
        Unclaim(p);
        if (b)
            return b;
        SmartYield(c);
    }
    return nullptr;
}

template <typename F>
void CFifoArray::Walk(F visit, bool seal) {
    CEbrSection sec;
    // A node without packet has been removed meanwhile; its link is no longer
    // part of the queue, so that part of the walk ends there.
    auto walkChain = [&](CFifoNode* p) {
        while (p) {
            if (Claim(p, kFifoNodeWalk)) {
                CKivBuff* b = p->packet.load(std::memory_order_acquire);
                if (!b) {
                    Unclaim(p);
                    return;
                }
                if (seal)
                    Seal(p);
                visit(b);
                Unclaim(p);
            }
            p = N(p->next.load(std::memory_order_seq_cst));
        }
    };
    // Front chain first, then the queue behind its dummy head.
    walkChain(N(m_front.load(std::memory_order_seq_cst)));
    if (CFifoNode* hp = N(m_head.load(std::memory_order_seq_cst)))
        walkChain(N(hp->next.load(std::memory_order_seq_cst)));
}

CFifoNode* CFifoArray::ClaimTail(bool forHead, int* room) {
    *room = 0;
    CEbrSection sec;
    int c = 0;
    for (;;) {
        uint64_t t = m_tail.load(std::memory_order_seq_cst);
        CFifoNode* tp = N(t);
        if (!tp || m_tail.load(std::memory_order_seq_cst) != t) {
            SmartYield(c);
            if (!tp)
                return nullptr;
            continue;
        }
        uint64_t nx = tp->next.load(std::memory_order_seq_cst);
        if (N(nx)) {
            uint64_t e = t;
            m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
            SmartYield(c);
            continue;
        }
        if (tp == N(m_head.load(std::memory_order_seq_cst)))
            return nullptr;  // only the dummy: empty
        if (!Claim(tp, kFifoNodeAppend)) {
            SmartYield(c);
            continue;
        }
        CKivBuff* b = tp->packet.load(std::memory_order_acquire);
        // Removed meanwhile, or no longer the last node: another look.
        if (!b || tp == N(m_head.load(std::memory_order_seq_cst)) || N(tp->next.load(std::memory_order_seq_cst))) {
            Unclaim(tp);
            SmartYield(c);
            continue;
        }
        // Handed out while queued: readers may look at it, so it stays as it is.
        if (IsSealed(tp) || (forHead && b->m_bCopied)) {
            Unclaim(tp);
            return nullptr;
        }
        int r = static_cast<int>(GetMaxBuffSize()) - (b->GetLen() - kUdpHeadSize);
        if (r <= 0) {
            Unclaim(tp);
            return nullptr;
        }
        *room = r;
        return tp;
    }
}

// ---- removing ----

CKivBuff* CFifoArray::GetBuff() {
    CKivBuff* b = __DequeueOne();
    if (b) {
        m_nCount.fetch_sub(1, std::memory_order_seq_cst);
        m_nBytes.fetch_sub(b->GetLen(), std::memory_order_seq_cst);
    }
    return b;
}

int CFifoArray::GetNBuff(CKivBuff** out, int n) {
    if (!out)
        return 0;
    int got = 0;
    while (got < n) {
        CKivBuff* b = GetBuff();
        if (!b)
            break;
        out[got++] = b;
    }
    return got;
}

void CFifoArray::PopFrontBuff() {
    if (CKivBuff* b = GetBuff())
        b->Release();
}

// Puts a removed packet back in front; the caller's reference goes with it.
int64_t CFifoArray::PushBackFront(CKivBuff* b) {
    int64_t len = b->GetLen();
    CFifoNode* node = TakeNode(b);
    if (__PushFrontChain(node, node, 1) <= 0) {
        DebugStr("FifoArray push-back failed, %lld bytes dropped\n", static_cast<long long>(len));
        node->packet.store(nullptr, std::memory_order_relaxed);
        GiveNode(node);
        b->Release();
        return m_nCount.load(std::memory_order_seq_cst);
    }
    m_nBytes.fetch_add(len, std::memory_order_seq_cst);
    return CountAdded(m_nCount.fetch_add(1, std::memory_order_seq_cst) + 1);
}

int CFifoArray::GetBuff(unsigned char* dst, int n) {
    if (!dst || n <= 0)
        return 0;
    int copied = 0;
    while (copied < n) {
        CKivBuff* b = GetBuff();
        if (!b)
            break;
        int len = b->GetLen();
        int left = n - copied;
        if (len <= left) {
            if (len > 0)
                memcpy(dst + copied, b->GetBuff(), len);
            copied += len;
            b->Release();
            continue;
        }
        b->Pop(dst + copied, left);
        copied += left;
        PushBackFront(b);
    }
    return copied;
}

void CFifoArray::DropFrontBuffBytes(int n) {
    CKivBuff* b = GetBuff();
    if (!b)
        return;
    int len = b->GetLen();
    if (n == len) {
        b->Release();
        return;
    }
    if (n < len)
        b->Drop(1, n);
    else
        DebugStr("data erro\n");
    PushBackFront(b);
}

void CFifoArray::Clear() {
    m_nMsgIndex.store(0, std::memory_order_relaxed);
    int idle = 0;
    for (int total = 0; idle < kFifoClearIdleAttempts && total < kFifoClearMaxAttempts; ++total) {
        CKivBuff* b = GetBuff();
        if (b) {
            b->Release();
            idle = 0;
        } else {
            ++idle;
        }
    }
}

CKivBuff* CFifoArray::BuildRawDataBuff(int clear) {
    int64_t total = GetTotalBuffLength();
    if (total <= 0)
        return nullptr;
    if (total > INT32_MAX - kFifoFramedExtra) {
        DebugStr("BuildRawDataBuff refused %lld bytes\n", static_cast<long long>(total));
        return nullptr;
    }
    CKivBuff* out = GetEmptyKivBuff(static_cast<int>(total));
    unsigned char* d = out->ChangePoint(static_cast<int>(total), 0);
    if (!d) {
        out->Release();
        return nullptr;
    }
    int64_t written = 0;
    Walk([&](CKivBuff* b) {
        int64_t k = b->GetLen();
        if (k > total - written)
            k = total - written;
        if (k > 0) {
            memcpy(d + written, b->GetBuff(), static_cast<size_t>(k));
            written += k;
        }
    });
    if (clear)
        Clear();
    if (written == 0) {
        out->Release();
        return nullptr;
    }
    out->Drop(0, static_cast<int>(total - written));
    return out;
}

// ---- adding whole packets ----

int64_t CFifoArray::AddBuff(CKivBuff* b) { return AddWhole(b, false); }

int64_t CFifoArray::AddShared(CKivBuff* b) { return AddWhole(b, true); }

int64_t CFifoArray::AddWhole(CKivBuff* b, bool sealed) {
    if (!b)
        return GetCount();
    b->AddRef();
    // Read before publishing: a consumer may take and release it at once.
    int64_t len = b->GetLen();
    if (!__EnqueueOne(b, sealed)) {
        b->Release();
        return GetCount();
    }
    m_nBytes.fetch_add(len, std::memory_order_seq_cst);
    int64_t c = CountAdded(m_nCount.fetch_add(1, std::memory_order_seq_cst) + 1);
    Signal();
    return c;
}

int64_t CFifoArray::AddBuff2(CKivBuff* b) {
    if (!b)
        return GetCount();
    b->AddRef();
    int64_t c = PushBackFront(b);
    Signal();
    return c;
}

void CFifoArray::AddFrontWithBuffList(CKivBuff* const* list, int n) {
    if (!list || n <= 0)
        return;
    CFifoNode* first = nullptr;
    CFifoNode* last = nullptr;
    int cnt = 0;
    int64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        CKivBuff* b = list[i];
        if (!b)
            continue;
        bytes += b->GetLen();
        CFifoNode* node = TakeNode(b);
        if (last)
            last->next.store(kiv_tag::Plain(node), std::memory_order_relaxed);
        else
            first = node;
        last = node;
        ++cnt;
    }
    if (!first)
        return;
    if (__PushFrontChain(first, last, cnt) <= 0) {
        DebugStr("FifoArray push-front of %d packets failed\n", cnt);
        last->next.store(0, std::memory_order_relaxed);
        DropChain(first);
        return;
    }
    m_nBytes.fetch_add(bytes, std::memory_order_seq_cst);
    m_nCount.fetch_add(cnt, std::memory_order_seq_cst);
}

// ---- adding bytes as raw pieces ----

// Queues len bytes as packets of at most piece bytes in one chain: all of
// them or none. The number of packets, 0 when nothing was queued.
int CFifoArray::AppendPieces(const unsigned char* data, int len, int piece, bool end) {
    CFifoNode* first = nullptr;
    CFifoNode* last = nullptr;
    int cnt = 0;
    for (int64_t off = 0; off < len; off += piece) {
        int k = static_cast<int>(len - off < piece ? len - off : piece);
        CKivBuff* b = GetEmptyKivBuff(k);
        if (!b->Bind(data + off, k)) {
            b->Release();
            if (first)
                DropChain(first);
            return 0;
        }
        CFifoNode* node = TakeNode(b);
        if (last)
            last->next.store(kiv_tag::Plain(node), std::memory_order_relaxed);
        else
            first = node;
        last = node;
        ++cnt;
    }
    if (end)
        last->packet.load(std::memory_order_relaxed)->m_bSendFlags |= kBuffFlagMsgEnd;
    if (__EnqueueChain(first, last, cnt) <= 0) {
        DebugStr("FifoArray append of %d bytes failed\n", len);
        DropChain(first);
        return 0;
    }
    m_nBytes.fetch_add(len, std::memory_order_seq_cst);
    m_nCount.fetch_add(cnt, std::memory_order_seq_cst);
    return cnt;
}

int CFifoArray::AddBuff(const unsigned char* data, int len, int end) {
    if (len < 1 || !data)
        return 0;
    if (!AppendPieces(data, len, GetMaxBuffSize(), end != 0))
        return 0;
    Signal();
    return len;
}

void CFifoArray::AddBuffSplit(const unsigned char* data, int len, int piece) {
    if (len < 1 || !data)
        return;
    if (piece < 1) {
        DebugStr("AddBuffSplit refused piece size %d\n", piece);
        return;
    }
    AppendPieces(data, len, piece, false);
}

// ---- framing ----

CKivBuff* CFifoArray::__MakeChainNode(Cursor& c, int n, bool sub) {
    CKivBuff* b = GetEmptyKivBuff(n + kFifoFramedExtra);
    unsigned char* d = b->ChangeDataPoint(n);
    if (!d) {
        b->Release();
        return nullptr;
    }
    // A pooled buffer keeps the bytes of its previous use.
    memset(d, 0, kUdpHeadSize);
    c.Copy(d + kUdpHeadSize, n);
    UdpHead* h = b->GetSendHead();
    h->nMsgIndex = m_nMsgIndex.fetch_add(1, std::memory_order_relaxed);
    if (sub)
        h->bFlags |= kUdpFlagChainNode;
    return b;
}

int CFifoArray::__AddPackHeadAndData(const unsigned char* head, const Seg* segs, int nsegs, bool end, bool sub) {
    // One clock reading stamps all packets of the message.
    CKivPassTick pass;
    int64_t total = kPackHeadSize;
    for (int i = 0; i < nsegs; ++i)
        total += segs[i].n;
    const int maxPayload = GetMaxBuffSize();
    const uint32_t index0 = GetMsgIndex();
    Cursor cur(head, segs, nsegs);

    // The first bytes go into the tail packet, which stays claimed until the
    // rest of the message is queued behind it: consumers cannot take it
    // meanwhile, and on failure its new bytes can still be cut off.
    int room = 0;
    CFifoNode* tail = ClaimTail(true, &room);
    CKivBuff* tb = tail ? tail->packet.load(std::memory_order_relaxed) : nullptr;
    int q = 0;
    if (tb) {
        q = static_cast<int>(total < room ? total : room);
        int before = tb->GetLen();
        unsigned char tmp[256];
        for (int done = 0; done < q;) {
            int k = q - done < static_cast<int>(sizeof(tmp)) ? q - done : static_cast<int>(sizeof(tmp));
            cur.Copy(tmp, k);
            tb->AppendBuff(tmp, k);
            done += k;
        }
        if (tb->GetLen() != before + q) {
            tb->Drop(0, tb->GetLen() - before);
            Unclaim(tail);
            DebugStr("FifoArray message of %lld bytes dropped: tail append failed\n",
                     static_cast<long long>(total - kPackHeadSize));
            return 0;
        }
    }

    CFifoNode* first = nullptr;
    CFifoNode* last = nullptr;
    int cnt = 0;
    int64_t chainBytes = 0;
    bool ok = true;
    for (int64_t left = total - q; left > 0;) {
        int k = left < maxPayload ? static_cast<int>(left) : maxPayload;
        CKivBuff* b = __MakeChainNode(cur, k, sub);
        if (!b) {
            ok = false;
            break;
        }
        chainBytes += b->GetLen();
        CFifoNode* node = TakeNode(b);
        if (last)
            last->next.store(kiv_tag::Plain(node), std::memory_order_relaxed);
        else
            first = node;
        last = node;
        ++cnt;
        left -= k;
    }
    if (ok && end && !sub) {
        CKivBuff* m = last ? last->packet.load(std::memory_order_relaxed) : tb;
        if (m)
            m->m_bSendFlags |= kBuffFlagMsgEnd;
    }
    if (ok && first && __EnqueueChain(first, last, cnt) <= 0)
        ok = false;
    if (!ok) {
        if (first) {
            last->next.store(0, std::memory_order_relaxed);
            DropChain(first);
        }
        m_nMsgIndex.store(index0, std::memory_order_relaxed);
        if (tb && q > 0)
            tb->Drop(0, q);
        if (tail)
            Unclaim(tail);
        DebugStr("FifoArray message of %lld bytes dropped: append failed\n",
                 static_cast<long long>(total - kPackHeadSize));
        return 0;
    }
    if (tail)
        Unclaim(tail);
    m_nBytes.fetch_add(q + chainBytes, std::memory_order_seq_cst);
    if (cnt)
        m_nCount.fetch_add(cnt, std::memory_order_seq_cst);
    Signal();
    return 1;
}

int CFifoArray::FrameData(uint8_t flags, const unsigned char* data, int len, bool end, bool sub) {
    if (len < 0 || (len > 0 && !data)) {
        DebugStr("FifoArray refused message of %d bytes\n", len);
        return 0;
    }
    unsigned char head[kPackHeadSize];
    KivPackHeadWrite(head, flags, static_cast<uint32_t>(len));
    Seg s{data, len};
    return __AddPackHeadAndData(head, &s, len > 0 ? 1 : 0, end, sub);
}

int CFifoArray::BuildSendBuff(const unsigned char* data, int len, int end, int sub, int encrypted) {
    return FrameData(encrypted ? kPackFlagEncrypted : 0, data, len, end != 0, sub != 0);
}

int CFifoArray::BuildSendBuff2Frame(const unsigned char* data, int len, int frame, int sub, int encrypted) {
    uint8_t f = static_cast<uint8_t>((frame ? kPackFlagFrame : 0) | (encrypted ? kPackFlagEncrypted : 0));
    return FrameData(f, data, len, true, sub != 0);
}

int CFifoArray::BuildSendInternalBuff(const unsigned char* data, int len, int sub, int encrypted) {
    uint8_t f = static_cast<uint8_t>(kPackFlagInternal | (encrypted ? kPackFlagEncrypted : 0));
    return FrameData(f, data, len, true, sub != 0);
}

// The packets are detached from the source first and the head carries what
// they actually hold: the source's byte total may be stale by then.
int CFifoArray::BuildFromSource(CFifoArray* src, uint8_t flags, bool sub) {
    if (!src)
        return 0;
    if (src == this) {
        DebugStr("FifoArray refused framing its own packets\n");
        return 0;
    }
    int64_t n = src->GetCount();
    if (n < 1)
        return 0;
    std::vector<CKivBuff*> got;
    std::vector<Seg> segs;
    got.reserve(static_cast<size_t>(n));
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        CKivBuff* b = src->GetBuff();
        if (!b)
            break;
        got.push_back(b);
        int len = b->GetLen();
        if (len > 0) {
            segs.push_back(Seg{b->GetBuff(), len});
            total += len;
        }
    }
    if (got.empty())
        return 0;
    int r = 0;
    if (total >= static_cast<int64_t>(kPackHeadLenLimit)) {
        DebugStr("FifoArray refused message of %lld bytes\n", static_cast<long long>(total));
    } else {
        unsigned char head[kPackHeadSize];
        KivPackHeadWrite(head, flags, static_cast<uint32_t>(total));
        // Only empty packets: a head-only message without end mark.
        r = __AddPackHeadAndData(head, segs.data(), static_cast<int>(segs.size()), total > 0, sub);
    }
    if (!r) {
        src->AddFrontWithBuffList(got.data(), static_cast<int>(got.size()));
        return 0;
    }
    for (CKivBuff* b : got)
        b->Release();
    return 1;
}

int CFifoArray::BuildSendBuff(CFifoArray* src, int sub) { return BuildFromSource(src, 0, sub != 0); }

int CFifoArray::BuildSendBuff2Frame(CFifoArray* src, int frame, int sub) {
    return BuildFromSource(src, frame ? kPackFlagFrame : 0, sub != 0);
}

// ---- copying and queries ----

void CFifoArray::CpyTo(CFifoArray* dst, int shared) {
    if (!dst)
        return;
    if (dst == this) {
        DebugStr("FifoArray refused copying into itself\n");
        return;
    }
    // A shared packet is sealed here and in dst: neither producer may grow
    // it while the other FIFO's consumers read it. A byte copy is taken
    // under the walk's claim, so no append runs meanwhile.
    Walk(
        [&](CKivBuff* b) {
            if (shared)
                dst->AddShared(b);
            else
                dst->AddBuff(b->GetBuff(), b->GetLen(), 0);
        },
        shared != 0);
}

void CFifoArray::AppendList(CFifoArray* src, int shared) {
    if (src)
        src->CpyTo(this, shared);
}

int CFifoArray::ReplaceBy(CFifoArray* src, int shared) {
    if (!src || static_cast<int32_t>(GetCount()) != static_cast<int32_t>(src->GetCount()))
        return 0;
    src->CpyTo(this, shared);
    return 1;
}

void CFifoArray::FreshBuffIndex(int reverse) {
    const int64_t n = GetCount();
    int64_t i = 0;
    Walk([&](CKivBuff* b) {
        b->SetIndex(static_cast<int>(reverse ? n - 1 - i : i));
        ++i;
    });
}

CKivBuff* CFifoArray::TryGetBuff() { return Peek(true); }

// Reads only the create tick, which appends leave alone: no seal needed.
uint32_t CFifoArray::GetFirstBuffTimeSpanTickCount() {
    CKivBuff* b = Peek(false);
    if (!b)
        return 0;
    uint64_t now = GetTimer()->GetTickCount();
    uint32_t span = static_cast<uint32_t>(now - static_cast<uint64_t>(b->GetCreateTickCount()));
    b->Release();
    return span;
}
