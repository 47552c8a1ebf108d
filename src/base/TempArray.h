#pragma once
// Lock-free queues: CTempArray (Michael-Scott queue with a dummy
// node), CDualStackMPMCQueue (two Treiber stacks), CSinglePtr (latest-item
// slot). Every operation that follows node links runs in a reclamation
// section; unlinked nodes go straight back to the queue-node
// free list, whose reuse gate keeps a node parked while any
// section that began before it was parked is still open.
//
// Beyond the textbook algorithm:
//  - AddBuffFront no longer links the new node behind the head node it read
//    (a concurrent Dequeue may already have moved the head past that node,
//    which loses the item). It swings the head itself, by compare-and-swap,
//    to a fresh dummy node whose next is the new item's node, whose next is
//    the old first item; the old dummy is parked.
//  - AddBuff reads the item's length before publishing it (a consumer may
//    take and release the item the moment it is linked).
//  - Clean seals the end of the list (the last next word gets a mark no add
//    can link behind) and takes the head with one exchange, so adds and takes
//    still running cannot leak or double-release an item.

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "base/FrameTimer.h"
#include "base/NodeFreelist.h"
#include "base/SmartYield.h"
#include "base/TaggedWord.h"
#include "base/ebr.h"

// Test hook: when set, called by Dequeue and GetNBuff with the head node
// between reading the head and following its link (the stress tests stall
// readers there and check the node was not reused meanwhile).
typedef void (*KivQueueStallHook)(const TNode* head);
extern std::atomic<KivQueueStallHook> g_kiv_queue_stall_hook;

inline void KivQueueStallPoint(const TNode* head) {
    KivQueueStallHook h = g_kiv_queue_stall_hook.load(std::memory_order_relaxed);
    if (__builtin_expect(h != nullptr, 0))
        h(head);
}

namespace kiv_q {
// The end mark Clean writes into the last next word: a non-zero address no
// node can have.
constexpr uint64_t kSealed = 0x10;
inline bool Sealed(uint64_t w) { return kiv_tag::Addr(w) == kSealed; }

inline TNode* TakeNode() {
    void* n = TNodeFreelistPop();
    if (n)
        return static_cast<TNode*>(n);
    return KivAllocTNode();
}
inline TNode* N(uint64_t w) { return kiv_tag::Ptr<TNode>(w); }
}  // namespace kiv_q

template <typename T>
class CTempArray {
public:
    CTempArray() {
        TNode* d = kiv_q::TakeNode();
        while (!d) {
            sched_yield();
            d = kiv_q::TakeNode();
        }
        d->item.store(nullptr, std::memory_order_relaxed);
        d->next.store(0, std::memory_order_relaxed);
        m_head.store(kiv_tag::Plain(d), std::memory_order_seq_cst);
        m_tail.store(kiv_tag::Plain(d), std::memory_order_seq_cst);
        m_nMaxCount.store(100, std::memory_order_relaxed);
        m_nMaxBytes.store(10 * (1 << 20), std::memory_order_relaxed);
        m_nLastCheck.store(static_cast<int64_t>(GetTimer()->GetTickCount()), std::memory_order_relaxed);
    }
    virtual ~CTempArray() { Clean(); }
    CTempArray(const CTempArray&) = delete;
    CTempArray& operator=(const CTempArray&) = delete;

    int AddBuff(T* item) {
        if (!item)
            return 0;
        item->AddRef();
        TNode* node = kiv_q::TakeNode();
        while (!node) {
            sched_yield();
            node = kiv_q::TakeNode();
        }
        if (kiv_q::N(m_tail.load(std::memory_order_seq_cst)) == node) {
            item->Release();
            return 0;
        }
        const int64_t len = item->GetLen();
        node->item.store(item, std::memory_order_relaxed);
        node->next.store(0, std::memory_order_relaxed);
        ebar_enter();
        int c = 0;
        for (int attempt = 0; attempt < 49999; ++attempt) {
            if (m_closed.load(std::memory_order_seq_cst))
                break;
            uint64_t t = m_tail.load(std::memory_order_seq_cst);
            TNode* tp = kiv_q::N(t);
            if (!tp)
                break;
            if (tp == node) {
                ebar_leave();
                item->Release();
                return 0;
            }
            uint64_t nx = tp->next.load(std::memory_order_seq_cst);
            if (m_tail.load(std::memory_order_seq_cst) != t) {
                SmartYield(c);
                continue;
            }
            if (kiv_tag::Empty(nx)) {
                if (tp->next.compare_exchange_strong(nx, kiv_tag::Plain(node), std::memory_order_seq_cst)) {
                    uint64_t e = t;
                    m_tail.compare_exchange_strong(e, kiv_tag::Next(t, node), std::memory_order_seq_cst);
                    m_bytes.fetch_add(len, std::memory_order_seq_cst);
                    m_count.fetch_add(1, std::memory_order_seq_cst);
                    ebar_leave();
                    return 1;
                }
                SmartYield(c);
                continue;
            }
            if (kiv_q::Sealed(nx))
                break;
            if (kiv_q::N(nx) == tp) {
                if (!tp->next.compare_exchange_strong(nx, 0, std::memory_order_seq_cst))
                    break;
                SmartYield(c);
                continue;
            }
            uint64_t e = t;
            m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
            SmartYield(c);
        }
        ebar_leave();
        TNodeFreelistPush(node);
        item->Release();
        return 0;
    }

    int AddBuffFront(T* item) {
        if (!item || m_closed.load(std::memory_order_seq_cst))
            return 0;
        item->AddRef();
        TNode* node = kiv_q::TakeNode();
        if (!node || kiv_q::N(m_tail.load(std::memory_order_seq_cst)) == node) {
            item->Release();
            return 0;
        }
        const int64_t len = item->GetLen();
        node->item.store(item, std::memory_order_relaxed);
        node->next.store(0, std::memory_order_relaxed);
        TNode* dummy = nullptr;  // taken when the queue is not empty
        bool ok = false;
        ebar_enter();
        int c = 0;
        for (int pass = 0; pass < 49999; ++pass) {
            if (m_closed.load(std::memory_order_seq_cst))
                break;
            uint64_t h = m_head.load(std::memory_order_seq_cst);
            TNode* hp = kiv_q::N(h);
            if (!hp)
                break;
            uint64_t t = m_tail.load(std::memory_order_seq_cst);
            TNode* tp = kiv_q::N(t);
            if (!tp)
                break;
            uint64_t nx = hp->next.load(std::memory_order_seq_cst);
            if (m_head.load(std::memory_order_seq_cst) != h) {
                SmartYield(c);
                continue;
            }
            if (kiv_q::Sealed(nx))
                break;
            TNode* nxp = kiv_q::N(nx);
            if (hp == tp) {
                if (!nxp) {
                    // Empty queue: append behind the dummy (no take can move
                    // past a dummy whose next is empty). An earlier pass may
                    // have linked node to a first item that is gone now.
                    node->next.store(0, std::memory_order_relaxed);
                    if (hp->next.compare_exchange_strong(nx, kiv_tag::Plain(node), std::memory_order_seq_cst)) {
                        uint64_t e = t;
                        m_tail.compare_exchange_strong(e, kiv_tag::Next(t, node), std::memory_order_seq_cst);
                        ok = true;
                        break;
                    }
                    SmartYield(c);
                } else if (nxp == hp) {
                    if (!hp->next.compare_exchange_strong(nx, 0, std::memory_order_seq_cst))
                        break;
                    SmartYield(c);
                } else {
                    uint64_t e = t;
                    m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
                }
                continue;
            }
            if (!nxp) {
                SmartYield(c);
                continue;
            }
            if (nxp == hp) {
                if (!hp->next.compare_exchange_strong(nx, 0, std::memory_order_seq_cst))
                    break;
                SmartYield(c);
                continue;
            }
            if (hp == node) {
                ebar_leave();
                item->Release();
                if (dummy)
                    TNodeFreelistPush(dummy);
                return 0;
            }
            if (!dummy) {
                dummy = kiv_q::TakeNode();
                if (!dummy)
                    break;
            }
            // head -> dummy -> node -> first item; the old dummy is unlinked.
            node->next.store(kiv_tag::Addr(nx), std::memory_order_relaxed);
            dummy->item.store(nullptr, std::memory_order_relaxed);
            dummy->next.store(kiv_tag::Plain(node), std::memory_order_relaxed);
            uint64_t e = h;
            if (m_head.compare_exchange_strong(e, kiv_tag::Next(h, dummy), std::memory_order_seq_cst)) {
                dummy = nullptr;
                TNodeFreelistPush(hp);
                ok = true;
                break;
            }
            SmartYield(c);
        }
        if (ok) {
            m_bytes.fetch_add(len, std::memory_order_seq_cst);
            m_count.fetch_add(1, std::memory_order_seq_cst);
            m_nActivity.fetch_add(1, std::memory_order_relaxed);
            ebar_leave();
            if (dummy)
                TNodeFreelistPush(dummy);
            return 1;
        }
        ebar_leave();
        item->Release();
        TNodeFreelistPush(node);
        if (dummy)
            TNodeFreelistPush(dummy);
        return 0;
    }

    int Dequeue(T*& out, int n = 1) {
        if (n <= 0)
            n = 1;
        ebar_enter();
        int c = 0;
        while (n > c) {
            uint64_t h = m_head.load(std::memory_order_seq_cst);
            TNode* hp = kiv_q::N(h);
            if (m_closed.load(std::memory_order_seq_cst) || !hp)
                break;
            uint64_t t = m_tail.load(std::memory_order_seq_cst);
            KivQueueStallPoint(hp);
            uint64_t nx = hp->next.load(std::memory_order_seq_cst);
            if (m_head.load(std::memory_order_seq_cst) != h) {
                SmartYield(c);
                continue;
            }
            if (kiv_q::Sealed(nx))
                break;
            TNode* nxp = kiv_q::N(nx);
            if (hp == kiv_q::N(t)) {
                if (!nxp)
                    break;
                if (nxp == hp) {
                    if (!hp->next.compare_exchange_strong(nx, 0, std::memory_order_seq_cst))
                        SmartYield(c);
                    KivCpuPause();
                    continue;
                }
                uint64_t e = t;
                m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
                KivCpuPause();
                continue;
            }
            if (!nxp) {
                if (m_count.load(std::memory_order_seq_cst) <= 0)
                    break;
                SmartYield(c);
                continue;
            }
            if (nxp == hp) {
                if (!hp->next.compare_exchange_strong(nx, 0, std::memory_order_seq_cst))
                    SmartYield(c);
                KivCpuPause();
                continue;
            }
            T* it = static_cast<T*>(nxp->item.load(std::memory_order_acquire));
            if (!it) {
                SmartYield(c);
                continue;
            }
            uint64_t e = h;
            if (m_head.compare_exchange_strong(e, kiv_tag::Next(h, nxp), std::memory_order_seq_cst)) {
                m_bytes.fetch_sub(it->GetLen(), std::memory_order_seq_cst);
                m_count.fetch_sub(1, std::memory_order_seq_cst);
                TNodeFreelistPush(hp);
                ebar_leave();
                out = it;
                return 1;
            }
            SmartYield(c);
        }
        ebar_leave();
        return 0;
    }

    int GetNBuff(T** out, int n) {
        if (n <= 0 || !out || m_count.load(std::memory_order_seq_cst) <= 0)
            return 0;
        ebar_enter();
        int got = 0;
        int64_t sum = 0;
        TNode* chain = nullptr;
        TNode* chainLast = nullptr;
        while (got < n) {
            if (m_closed.load(std::memory_order_seq_cst))
                break;
            uint64_t h = m_head.load(std::memory_order_seq_cst);
            TNode* hp = kiv_q::N(h);
            if (!hp)
                break;
            uint64_t t = m_tail.load(std::memory_order_seq_cst);
            KivQueueStallPoint(hp);
            uint64_t nx = hp->next.load(std::memory_order_seq_cst);
            if (m_head.load(std::memory_order_seq_cst) != h)
                break;
            TNode* nxp = kiv_q::N(nx);
            if (!nxp || nxp == hp || kiv_q::Sealed(nx))
                break;
            if (hp == kiv_q::N(t)) {
                uint64_t e = t;
                m_tail.compare_exchange_strong(e, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst);
                continue;
            }
            T* it = static_cast<T*>(nxp->item.load(std::memory_order_acquire));
            if (!it)
                break;
            uint64_t e = h;
            if (!m_head.compare_exchange_strong(e, kiv_tag::Next(h, nxp), std::memory_order_seq_cst))
                break;
            out[got++] = it;
            sum += it->GetLen();
            KivNodeLink(hp).store(0, std::memory_order_relaxed);
            if (chainLast)
                KivNodeLink(chainLast).store(kiv_tag::Plain(hp), std::memory_order_relaxed);
            else
                chain = hp;
            chainLast = hp;
        }
        if (got) {
            m_bytes.fetch_sub(sum, std::memory_order_seq_cst);
            m_count.fetch_sub(got, std::memory_order_seq_cst);
        }
        ebar_leave();
        TNodeFreelistPushBatch(chain, got);
        return got;
    }

    void Clean() {
        if (m_closed.load(std::memory_order_seq_cst))
            return;
        T* it = nullptr;
        while (Dequeue(it, 64))
            it->Release();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_closed.exchange(1, std::memory_order_seq_cst))
            return;  // another Clean got here first
        // Take the chain: no take can move the head any more.
        uint64_t h = m_head.exchange(0, std::memory_order_seq_cst);
        m_tail.store(0, std::memory_order_seq_cst);
        TNode* first = kiv_q::N(h);
        if (!first)
            return;
        // Walk, sealing the end so that no add still running can link behind.
        TNode* chain = nullptr;
        long n = 0;
        int64_t items = 0, bytes = 0;
        TNode* cur = first;
        while (cur && n < 1000000) {
            uint64_t nx = cur->next.load(std::memory_order_seq_cst);
            TNode* nxp = nullptr;
            for (;;) {
                if (kiv_tag::Empty(nx)) {
                    if (cur->next.compare_exchange_strong(nx, kiv_q::kSealed, std::memory_order_seq_cst))
                        break;  // end sealed
                    continue;   // an add linked meanwhile: nx reloaded
                }
                if (!kiv_q::Sealed(nx) && kiv_q::N(nx) != cur && kiv_q::N(nx) != first)
                    nxp = kiv_q::N(nx);
                break;
            }
            if (cur != first) {
                T* x = static_cast<T*>(cur->item.load(std::memory_order_acquire));
                if (x) {
                    bytes += x->GetLen();
                    ++items;
                    x->Release();
                }
            }
            KivNodeLink(cur).store(kiv_tag::Plain(chain), std::memory_order_relaxed);
            chain = cur;
            ++n;
            cur = nxp;
        }
        if (items) {
            m_bytes.fetch_sub(bytes, std::memory_order_seq_cst);
            m_count.fetch_sub(items, std::memory_order_seq_cst);
        }
        TNodeFreelistPushBatch(chain, n);
    }

    void DeleteTNodeHelper(void* node) {
        if (node)
            TNodeFreelistPush(node);
    }

    int64_t GetCount() const { return m_count.load(std::memory_order_seq_cst); }
    int64_t GetTotalBytes() const { return m_bytes.load(std::memory_order_seq_cst); }
    int64_t IsClosed() const { return m_closed.load(std::memory_order_seq_cst); }

protected:
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
    // The totals change on every add and take; the closed flag is read on
    // every attempt but written once, so it gets a line of its own and stays
    // shared in every reader's cache.
    alignas(64) std::atomic<int64_t> m_bytes{0};
    std::atomic<int64_t> m_count{0};
    alignas(64) std::atomic<int64_t> m_closed{0};

public:
    // Control fields of the object pools (object pools): relaxed atomics, as
    // several threads touch them. Their own line: the activity count changes
    // on every pool take and return.
    alignas(64) std::atomic<int64_t> m_nMaxCount{0};
    std::atomic<int64_t> m_nMaxBytes{0};
    std::atomic<int64_t> m_nActivity{0};
    std::atomic<int64_t> m_nLastCheck{0};
    std::atomic<int64_t> m_nRate{0};
};

// A chain of unlinked nodes a consumer gathers and frees in one batch; its
// nodes are linked through their first words.
struct CKivRetireChain {
    TNode* first = nullptr;
    TNode* last = nullptr;
    long count = 0;
    // Gives the whole chain back to the node free list.
    void Free() {
        TNodeFreelistPushBatch(first, count);
        first = last = nullptr;
        count = 0;
    }
};

template <typename T>
class CDualStackMPMCQueue {
public:
    CDualStackMPMCQueue() = default;
    ~CDualStackMPMCQueue() { Clean(); }
    CDualStackMPMCQueue(const CDualStackMPMCQueue&) = delete;
    CDualStackMPMCQueue& operator=(const CDualStackMPMCQueue&) = delete;

    TNode* AllocTNode() { return kiv_q::TakeNode(); }

    int TreiberPush(std::atomic<uint64_t>* top, TNode* node, T* item) {
        node->item.store(item, std::memory_order_relaxed);
        int c = 0;
        for (;;) {
            if (m_closed.load(std::memory_order_seq_cst)) {
                if (item)
                    item->Release();
                TNodeFreelistPush(node);
                return 0;
            }
            uint64_t t = top->load(std::memory_order_seq_cst);
            node->next.store(kiv_tag::Addr(t), std::memory_order_relaxed);
            if (top->compare_exchange_strong(t, kiv_tag::Next(t, node), std::memory_order_seq_cst)) {
                m_count.fetch_add(1, std::memory_order_seq_cst);
                // A Clean that began before this push may have emptied the
                // stack already: empty it again so no item is left behind.
                if (m_closed.load(std::memory_order_seq_cst))
                    DrainStack(top);
                return 1;
            }
            SmartYield(c);
        }
    }

    // The caller holds a reclamation section around it.
    T* PopOutNoEbr(CKivRetireChain* chain) {
        int c = 0;
        for (;;) {
            if (m_closed.load(std::memory_order_seq_cst))
                return nullptr;
            uint64_t t = m_out.load(std::memory_order_seq_cst);
            TNode* tp = kiv_q::N(t);
            if (!tp)
                return nullptr;
            uint64_t nx = tp->next.load(std::memory_order_seq_cst);
            if (m_out.compare_exchange_strong(t, kiv_tag::NextAddr(t, nx), std::memory_order_seq_cst)) {
                m_count.fetch_sub(1, std::memory_order_seq_cst);
                T* item = static_cast<T*>(tp->item.load(std::memory_order_acquire));
                if (chain) {
                    KivNodeLink(tp).store(0, std::memory_order_relaxed);
                    if (chain->last)
                        KivNodeLink(chain->last).store(kiv_tag::Plain(tp), std::memory_order_relaxed);
                    else
                        chain->first = tp;
                    chain->last = tp;
                    chain->count++;
                } else {
                    TNodeFreelistPush(tp);
                }
                return item;
            }
            SmartYield(c);
        }
    }

    // The drain step of the only consumer (the sender): when the output stack
    // is empty, moves the whole input stack onto it, oldest first. Returns
    // the number of nodes moved. Should a priority push land on the output
    // stack meanwhile, the moved chain is put on top of it (nothing is lost;
    // those priority items then come after the moved ones).
    long TransferInToOut() {
        if (!kiv_tag::Empty(m_out.load(std::memory_order_seq_cst)))
            return 0;
        uint64_t in = m_in.load(std::memory_order_seq_cst);
        while (!m_in.compare_exchange_weak(in, kiv_tag::NextAddr(in, 0), std::memory_order_seq_cst))
            ;
        TNode* cur = kiv_q::N(in);
        if (!cur)
            return 0;
        TNode* rev = nullptr;
        TNode* last = cur;
        long n = 0;
        while (cur) {
            TNode* nx = kiv_q::N(cur->next.load(std::memory_order_seq_cst));
            cur->next.store(kiv_tag::Plain(rev), std::memory_order_seq_cst);
            rev = cur;
            cur = nx;
            ++n;
        }
        uint64_t o = m_out.load(std::memory_order_seq_cst);
        for (;;) {
            last->next.store(kiv_tag::Addr(o), std::memory_order_seq_cst);
            if (m_out.compare_exchange_weak(o, kiv_tag::Next(o, rev), std::memory_order_seq_cst))
                break;
        }
        if (m_closed.load(std::memory_order_seq_cst))
            DrainStack(&m_out);
        return n;
    }

    void ReleaseChain(TNode* node) {
        long n = 0;
        TNode* chain = nullptr;
        while (node) {
            TNode* nx = kiv_q::N(node->next.load(std::memory_order_seq_cst));
            T* item = static_cast<T*>(node->item.load(std::memory_order_acquire));
            if (item)
                item->Release();
            KivNodeLink(node).store(kiv_tag::Plain(chain), std::memory_order_relaxed);
            chain = node;
            ++n;
            node = nx;
        }
        TNodeFreelistPushBatch(chain, n);
    }

    void Clean() {
        if (m_closed.load(std::memory_order_seq_cst))
            return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_closed.exchange(1, std::memory_order_seq_cst))
            return;
        DrainStack(&m_in);
        DrainStack(&m_out);
    }

    std::atomic<uint64_t>* InputTop() { return &m_in; }
    std::atomic<uint64_t>* OutputTop() { return &m_out; }
    int64_t GetCount() const { return m_count.load(std::memory_order_seq_cst); }
    int64_t IsClosed() const { return m_closed.load(std::memory_order_seq_cst); }

private:
    void DrainStack(std::atomic<uint64_t>* top) {
        uint64_t t = top->load(std::memory_order_seq_cst);
        while (!top->compare_exchange_weak(t, kiv_tag::NextAddr(t, 0), std::memory_order_seq_cst))
            ;
        TNode* cur = kiv_q::N(t);
        long n = 0;
        for (TNode* p = cur; p; p = kiv_q::N(p->next.load(std::memory_order_seq_cst)))
            ++n;
        ReleaseChain(cur);
        if (n)
            m_count.fetch_sub(n, std::memory_order_seq_cst);
    }

    alignas(64) std::atomic<uint64_t> m_in{0};
    alignas(64) std::atomic<uint64_t> m_out{0};
    alignas(64) std::atomic<int64_t> m_count{0};
    std::atomic<int64_t> m_closed{0};
};

template <typename T>
class CSinglePtr : public CTempArray<T> {
public:
    void Update(T* item) {
        if (!item)
            return;
        T* old = nullptr;
        while (this->Dequeue(old, 64))
            old->Release();
        this->AddBuff(item);
    }
    ~CSinglePtr() override { this->Clean(); }
};
