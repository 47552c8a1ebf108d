/*
 * Moves packet buffers from producer threads to the wire. PostBuff adds a buffer to one of three
 * queues and then calls Wake; the threads in DoThreadWork0 take up to a batch through
 * DrainBuffers, SendLinuxList drops what need not go and groups the rest by socket, and
 * FlushSendBatch stamps, sends and releases them. m_nPending is the wake-up latch between
 * producers and threads, and m_CtrlLock orders Start, Stop and the fork restart.
 */
#include "io/SendEngine.h"

#include <unistd.h>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/SmartYield.h"
#include "base/ebr.h"
#include "engine/KivInit.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
constexpr int kStopDrainRounds = 64;
}  // namespace

CSendEngine::CSendEngine(IKivSendWire* wire)
    : m_Threads(this, 0), m_nPid(static_cast<int32_t>(getpid())), m_pWire(wire) {}

CSendEngine::~CSendEngine() {
    Stop();
    // The queues close for good only now; Stop leaves them open for a restart.
    m_UrgentArray.Clean();
    m_NormalArray.Clean();
    m_DualQueue.Clean();
}

// Zero or less gives the default and large values are cut: 0 gives 2, 3 stays 3, 9 gives 4.
int CSendEngine::ThreadCountFor(int configured) {
    // A negative count would start no thread while the sender counts as
    // running, so every queued datagram would wait for ever.
    if (configured <= 0)
        return kSendThreadsDefault;
    if (configured > kSendThreadsMax)
        return kSendThreadsMax;
    return configured;
}

KivSendStats CSendEngine::GetStats() const {
    KivSendStats s;
    s.sent = m_nSent.load(std::memory_order_relaxed);
    s.dropped = m_nDropped.load(std::memory_order_relaxed);
    s.batches = m_nBatches.load(std::memory_order_relaxed);
    s.sleeps = m_nSleeps.load(std::memory_order_relaxed);
    return s;
}

// Calls getpid on one counted call in 64 to keep posting cheap. A forked child inherits the count:
// at 100, its 28th call (128) is the first to notice the fork. What it posted before that waits in
// the queues for the restart.
bool CSendEngine::ForkCheck() {
    uint64_t n = m_nPostCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kSendForkCheckEvery != 0)
        return false;
    return static_cast<int32_t>(getpid()) != m_nPid.load(std::memory_order_relaxed);
}

// The caller that turns the latch from 0 to 1 signals; later ones skip the event until a sender
// thread clears the latch. The buffer must be queued before this call, or a thread could look,
// find nothing and sleep.
void CSendEngine::Wake() {
    if (m_nPending.exchange(1, std::memory_order_seq_cst) == 0)
        m_Event.SetEvent();
}

int CSendEngine::PostBuff(CKivBuff* buff, int queue, int priority) {
    if (ForkCheck())
        AfterFork();
    if (queue == kSendQueueUrgent) {
        m_UrgentArray.AddBuff(buff);
    } else if (queue == kSendQueueNormal) {
        m_NormalArray.AddBuff(buff);
    } else if (buff && !m_DualQueue.IsClosed()) {
        // The reference is taken before the push, since a sender thread may pop and release the
        // buffer at once.
        buff->AddRef();
        // Priority items go straight onto the stack that is popped; the others wait on the input
        // stack until DrainDual moves them over.
        std::atomic<uint64_t>* top = priority ? m_DualQueue.OutputTop() : m_DualQueue.InputTop();
        // A push that finds the queue closed releases the reference itself.
        m_DualQueue.TreiberPush(top, m_DualQueue.AllocTNode(), buff);
    }
    Wake();
    return 0;
}

void CSendEngine::PostSendEvent() {
    if (ForkCheck())
        AfterFork();
    Wake();
}

int CSendEngine::Start() {
    if (ForkCheck()) {
        AfterFork();
        return 0;
    }
    CSubLock lock(m_CtrlLock, "CSendEngine::Start");
    if (!m_bStop.load(std::memory_order_seq_cst))
        return 0;
    StartLocked();
    return 0;
}

void CSendEngine::StartLocked() {
    int n = ThreadCountFor(GetKivGlobalCfg()->sendThreads);
    m_nThreadCount.store(n, std::memory_order_relaxed);
    m_nPending.store(0, std::memory_order_seq_cst);
    // Cleared before the threads exist, because DoThreadWork0 returns as soon as it reads a set
    // flag.
    m_bStop.store(0, std::memory_order_seq_cst);
    m_Threads.Wait();
    int created = m_Threads.StartEx(this, 0, n, 0, kSendThreadName);
    if (created <= 0) {
        // No thread: stay stopped so the next Start tries again.
        m_bStop.store(1, std::memory_order_seq_cst);
        m_nThreadCount.store(0, std::memory_order_relaxed);
        DebugStr("CSendEngine start failed: no sender thread\n");
    } else if (created < n) {
        m_nThreadCount.store(created, std::memory_order_relaxed);
        DebugStr("CSendEngine started %d of %d sender threads\n", created, n);
    }
}

void CSendEngine::AfterFork() {
    CSubLock lock(m_CtrlLock, "CSendEngine::AfterFork");
    int32_t pid = static_cast<int32_t>(getpid());
    if (m_nPid.load(std::memory_order_relaxed) == pid)
        return;  // another caller restarted already
    m_nPid.store(pid, std::memory_order_relaxed);
    m_bStop.store(1, std::memory_order_seq_cst);
    m_nPending.store(0, std::memory_order_seq_cst);
    // Forgets the parent's threads: they do not exist here. Queued buffers
    // stay and go out through the child's threads.
    m_Threads.Wait();
    StartLocked();
}

void CSendEngine::Stop() {
    CSubLock lock(m_CtrlLock, "CSendEngine::Stop");
    if (m_bStop.load(std::memory_order_seq_cst))
        return;
    m_bStop.store(1, std::memory_order_seq_cst);
    // Signalled after the flag is set, so a woken thread sees it. A thread that misses the signal
    // leaves its timed wait within kSendIdleWaitMs and then sees it too.
    m_Event.SetEvent();
    m_Threads.Wait();
    // Release what is still queued but keep the queues open: a later Start
    // must find them usable (a cleaned queue refuses every add for good).
    CKivBuff* bufs[kSendBatchMax];
    int n;
    while ((n = m_UrgentArray.GetNBuff(bufs, kSendBatchMax)) > 0)
        for (int i = 0; i < n; ++i)
            bufs[i]->Release();
    while ((n = m_NormalArray.GetNBuff(bufs, kSendBatchMax)) > 0)
        for (int i = 0; i < n; ++i)
            bufs[i]->Release();
    CKivRetireChain chain;
    // Bounded: producers still posting cannot keep Stop here.
    int rounds = 0;
    // One pass empties the output stack, then checks whether producers refilled the input stack;
    // after 64 passes it ends regardless.
    do {
        m_DualQueue.TransferInToOut();
        for (;;) {
            CKivBuff* b;
            {
                CEbrSection s;
                b = m_DualQueue.PopOutNoEbr(&chain);
            }
            if (!b)
                break;
            b->Release();
        }
    } while (!kiv_tag::Empty(m_DualQueue.InputTop()->load(std::memory_order_seq_cst)) && ++rounds < kStopDrainRounds);
    chain.Free();
}

void CSendEngine::DoThreadWork0() {
    CKivBuff* bufs[kSendBatchMax];
    for (;;) {
        if (m_bStop.load(std::memory_order_seq_cst))
            return;
        // After sending something the loop starts over, so fresh urgent buffers go ahead of older
        // ones in the lower queues.
        if (DrainBuffers(bufs) > 0)
            continue;
        if (m_bStop.load(std::memory_order_seq_cst))
            return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        m_nPending.store(0, std::memory_order_seq_cst);
        // A post between the drain above and the clear would find pending
        // set and not signal: look once more before sleeping.
        if (DrainBuffers(bufs) > 0)
            continue;
        m_nSleeps.fetch_add(1, std::memory_order_relaxed);
        m_Event.Wait(kSendIdleWaitMs);
    }
}

// Sends one batch from the first queue that has something and returns the number taken, dropped
// ones included. With 20 urgent and 5 normal buffers, one thread takes 16, then 4, then 5.
int CSendEngine::DrainBuffers(CKivBuff** bufs) {
    int n = m_UrgentArray.GetNBuff(bufs, kSendBatchMax);
    if (n > 0)
        return SendLinuxList(n, bufs);
    n = m_NormalArray.GetNBuff(bufs, kSendBatchMax);
    if (n > 0)
        return SendLinuxList(n, bufs);
    if (m_DualQueue.GetCount() < 1)
        return 0;
    return DrainDual(bufs);
}

// Collects up to a batch, popping the output stack first. When that runs dry it detaches the input
// stack, reverses it and puts it on the output stack for the next pass to pop. Several sender
// threads may do this at once.
int CSendEngine::DrainDual(CKivBuff** bufs) {
    CDualStackMPMCQueue<CKivBuff>& q = m_DualQueue;
    std::atomic<uint64_t>* out = q.OutputTop();
    std::atomic<uint64_t>* in = q.InputTop();
    CKivRetireChain retire;
    int got = 0;
    int idle = 0;
    while (got < kSendBatchMax) {
        int before = got;
        {
            CEbrSection s;
            while (got < kSendBatchMax && !q.IsClosed()) {
                CKivBuff* b = q.PopOutNoEbr(&retire);
                if (!b)
                    break;
                bufs[got++] = b;
            }
        }
        if (got >= kSendBatchMax || q.IsClosed())
            break;
        // Take the whole normal stack at once.
        uint64_t w = in->load(std::memory_order_seq_cst);
        // A failed exchange reloads w, so the loop needs no body. On success w still holds the old
        // top, and that chain now belongs to this thread alone.
        while (!in->compare_exchange_weak(w, kiv_tag::NextAddr(w, 0), std::memory_order_seq_cst)) {
        }
        TNode* chain = kiv_q::N(w);
        // Nothing to move, but another thread may just have put its chain on the output stack, so
        // one more pop decides whether to stop.
        if (!chain) {
            CKivBuff* b;
            {
                CEbrSection s;
                b = q.PopOutNoEbr(&retire);
            }
            if (!b)
                break;
            bufs[got++] = b;
        } else {
            // Oldest first: the stack holds the newest on top.
            TNode* rev = nullptr;
            // The newest node becomes the tail. Pushes A, B, C leave C-B-A here; after the loop
            // rev is A-B-C and last is C, where an existing output stack can be linked on.
            TNode* last = chain;
            for (TNode* cur = chain; cur;) {
                TNode* nx = kiv_q::N(cur->next.load(std::memory_order_seq_cst));
                cur->next.store(kiv_tag::Plain(rev), std::memory_order_seq_cst);
                rev = cur;
                cur = nx;
            }
            int spin = 0;
            for (;;) {
                if (q.IsClosed()) {
                    // The chain is on neither stack now, so its references would be lost if they
                    // were not released here.
                    q.ReleaseChain(rev);
                    break;
                }
                uint64_t o = out->load(std::memory_order_seq_cst);
                if (kiv_tag::Empty(o)) {
                    last->next.store(0, std::memory_order_seq_cst);
                    if (out->compare_exchange_strong(o, kiv_tag::Next(o, rev), std::memory_order_seq_cst))
                        break;
                    continue;
                }
                if (got >= kSendBatchMax) {
                    // Full: the moved chain goes in front of the newer priority items.
                    last->next.store(kiv_tag::Addr(o), std::memory_order_seq_cst);
                    if (out->compare_exchange_strong(o, kiv_tag::Next(o, rev), std::memory_order_seq_cst))
                        break;
                    last->next.store(0, std::memory_order_seq_cst);
                    continue;
                }
                // Priority items arrived meanwhile: they leave before the moved chain.
                CKivBuff* b;
                {
                    CEbrSection s;
                    b = q.PopOutNoEbr(&retire);
                }
                if (b)
                    bufs[got++] = b;
                else
                    SmartYield(spin);
            }
        }
        if (got == before) {
            // A pass can gain nothing when other threads pop the chain moved here; the ninth such
            // pass in a row ends the drain.
            if (++idle > kSendDualIdlePassesMax)
                break;
        } else {
            idle = 0;
        }
    }
    retire.Free();
    if (got > 0)
        SendLinuxList(got, bufs);
    return got;
}

// Returns -1 after releasing the buffer, so the caller must not touch it again. The trailer lies
// outside GetLen: 100 bytes with the trailer bit set give 100 + kUdpTailSize.
int CSendEngine::PrepareSendBuff(CKivBuff* buff, uint8_t* raw) {
    if (!buff->GetToSocket()) {
        buff->Release();
        m_nDropped.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    buff->EnsureAddrs();
    if (buff->m_bSendFlags & kBuffFlagRaw) {
        *raw = 1;
        return buff->GetLen();
    }
    *raw = 0;
    const UdpHead* h = buff->GetSendHead();
    if ((h->bFlags & kUdpFlagFinal) || (h->bType & kUdpTypeMask) != kUdpTypeData || !buff->m_bAcked) {
        int len = buff->GetLen();
        if (h->bType & kUdpTypeTrailer)
            len += kUdpTailSize;
        return len;
    }
    // Acknowledged while it waited: sending it again only costs bandwidth.
    buff->Release();
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

// Keeps queue order and batches neighbours with the same target: sockets A, A, B, A make batches
// of 2, 1 and 1. Dropped buffers do not split a group. Returns n even when some were dropped, so
// the thread loop counts the pass as work.
int CSendEngine::SendLinuxList(int n, CKivBuff** bufs) {
    uint64_t now = GetTimer()->GetTickCount();
    // Buffers whose last reference goes with their batch take this reading too.
    CKivPassTick pass(now);
    CKivBuff* group[kSendBatchMax];
    int lens[kSendBatchMax];
    uint8_t raw[kSendBatchMax];
    IRef* sock = nullptr;
    int gn = 0;
    for (int i = 0; i < n; ++i) {
        CKivBuff* b = bufs[i];
        uint8_t r = 0;
        int len = PrepareSendBuff(b, &r);
        if (len < 0)
            continue;
        IRef* s = b->GetToSocket();
        if (gn > 0 && s != sock) {
            FlushSendBatch(sock, group, lens, raw, gn, now);
            gn = 0;
        }
        sock = s;
        group[gn] = b;
        lens[gn] = len;
        raw[gn] = r;
        if (++gn == kSendBatchMax) {
            FlushSendBatch(sock, group, lens, raw, gn, now);
            gn = 0;
        }
    }
    if (gn > 0)
        FlushSendBatch(sock, group, lens, raw, gn, now);
    return n;
}

void CSendEngine::FlushSendBatch(IRef* sock, CKivBuff** bufs, int* lens, uint8_t* raw, int n, uint64_t now) {
    for (int i = 0; i < n; ++i) {
        // Raw datagrams carry no protocol header, so they are neither stamped here nor recorded by
        // OnSended below.
        if (!raw[i]) {
            bufs[i]->TakeFinMark();
            bufs[i]->IncSendIndex();
            bufs[i]->PatchTimeCode();
        }
    }
    IKivSendWire* wire = m_pWire.load(std::memory_order_acquire);
    if (!wire)
        wire = KivDefaultSendWire();
    if (wire)
        wire->SendBatch(sock, bufs, lens, n);
    m_nBatches.fetch_add(1, std::memory_order_relaxed);
    m_nSent.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    // A failed transmission is recorded like one that went out: the
    // protocol's resend covers it.
    for (int i = 0; i < n; ++i) {
        if (!raw[i])
            bufs[i]->OnSended(now);
        // Drops the sender's reference. The buffers hold their target socket, so neither sock nor
        // bufs[i] may be used afterwards.
        bufs[i]->Release();
    }
}

CSendEngine* GetKivSendEngine() { return &GetKivInitInstance()->m_SendEngine; }
