// Multipath traffic on the master: received and acknowledged packets of
// every path ordered by their multipath sequence, delivered and completed in
// that order; a broken or stalled path's unacknowledged packets moved back
// to the master and sent again over the paths that remain.

#include <algorithm>
#include <climits>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/UdpHead.h"
#include "engine/RefJob.h"
#include "link/FifoArray.h"
#include "stream/KivTcp.h"

namespace {
int64_t NowMs() { return static_cast<int64_t>(GetTimer()->GetTickCount()); }
int ChannelOf(const UdpHead* h) { return (h->bType & kUdpTypeChannel) ? 1 : 0; }
bool Behind(uint32_t seq, int32_t expect) { return static_cast<int32_t>(seq - static_cast<uint32_t>(expect)) < 0; }
// A reorder window holds at most this many packets per path of the session:
// more than any path's send window lets through.
constexpr int64_t kMpReorderPerPath = 1 << 16;
constexpr int kMpBatch = 64;
// Marked packets a stream holds until it is bound.
constexpr int64_t kMpHeldMax = 1 << 16;
// The step of the link time-out check.
constexpr int64_t kMpLossCheckStepMs = 1000;
}  // namespace

// ---------------------------------------------------------------- the master

CKivTcp* CKivTcp::GetMpMasterTcp() {
    if (m_bMpMaster.load() || !IsMpMember()) {
        AddRef();
        return this;
    }
    CKivTcp* m = FindTcp(m_nMasterStreamID.load());
    // Only a master whose coordinator holds this path: an id names whatever
    // stream holds it now.
    if (m && (m == this || !m->m_bMpMaster.load() || !m->m_Mp.coord.HasSub(GetStreamID()))) {
        m->Release();
        return nullptr;
    }
    return m;
}

CKivSocket* CKivTcp::AcquireMpMasterSock(IRef** ref) {
    if (ref)
        *ref = nullptr;
    CKivTcp* m = GetMpMasterTcp();
    if (!m)
        return nullptr;
    if (m == this || m->IsLocalClose() || m->m_Mp.terminal.load()) {
        m->Release();
        return nullptr;
    }
    if (ref)
        *ref = m;
    return &m->m_Sock;
}

CKivTcp* CKivTcp::MpForwardTarget(const char* tag, const char* what) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    if (!IsMpMember()) {
        DebugStr("[%s] sid=%u-%u is no multipath member: marked %s dropped\n", tag, sid, des, what);
        return nullptr;
    }
    CKivTcp* master = GetMpMasterTcp();
    if (!master || master == this) {
        DebugStr("[%s] master %u of sub %u-%u not found: %s dropped\n", tag,
                 static_cast<unsigned>(m_nMasterStreamID.load()), sid, des, what);
        if (master)
            master->Release();
        return nullptr;
    }
    return master;
}

void CKivTcp::OnMpReadPacket(CKivBuff* buff) {
    if (m_bMpMaster.load()) {
        MpQueuePacket(buff, false);
        return;
    }
    // The far end marks its packets once it joined a session; the command
    // that binds this end travels on channel 0 and may come after marked
    // data on channel 1. Held, never dropped: they are acknowledged already.
    if (!IsMpMember()) {
        MpHold(buff);
        return;
    }
    if (CKivTcp* master = MpForwardTarget("MpRead", "packet")) {
        master->MpQueuePacket(buff, false);
        master->Release();
    }
}

void CKivTcp::MpHold(CKivBuff* buff) {
    if (!buff)
        return;
    if (m_Mp.held.GetCount() >= kMpHeldMax) {
        DebugStr("[MpRead] sid=%u-%u is no multipath member: more than %d marked packets held, dropped\n",
                 static_cast<unsigned>(GetStreamID()), static_cast<unsigned>(GetDesStreamID()), kMpHeldMax);
        return;
    }
    if (m_Mp.held.GetCount() == 0 && m_Mp.heldNoted.exchange(1) == 0)
        DebugStr("[MpRead] sid=%u-%u is no multipath member yet: marked packets held until it binds\n",
                 static_cast<unsigned>(GetStreamID()), static_cast<unsigned>(GetDesStreamID()));
    CKivBuff* copy = buff->Clone();
    m_Mp.held.AddBuff(copy);
    copy->Release();
    // It may have become a member meanwhile.
    if (IsMpMember())
        MpFlushHeld();
}

void CKivTcp::MpFlushHeld() {
    CKivBuff* b[kMpBatch];
    int n;
    while ((n = m_Mp.held.GetNBuff(b, kMpBatch)) > 0) {
        for (int i = 0; i < n; ++i) {
            OnMpReadPacket(b[i]);
            b[i]->Release();
        }
    }
}

void CKivTcp::OnMpWritePacket(CKivBuff* buff) {
    if (m_bMpMaster.load()) {
        MpQueuePacket(buff, true);
        return;
    }
    if (CKivTcp* master = MpForwardTarget("MpWrite", "completion")) {
        master->MpQueuePacket(buff, true);
        master->Release();
    }
}

void CKivTcp::MpQueuePacket(CKivBuff* buff, bool write) {
    if (!buff || buff->GetLen() < kUdpHeadSize)
        return;
    const UdpHead* h = buff->EnsureHead();
    const int c = ChannelOf(h);
    const int32_t expect = (write ? m_nExpectWrite[c] : m_nExpectRead[c]).load(std::memory_order_relaxed);
    if (Behind(h->nMsgIndex, expect))
        return;
    // The master owns its copy: the path's ring keeps the original.
    CKivBuff* copy = buff->Clone();
    (write ? m_Mp.writeQueue[c] : m_Mp.readQueue[c]).AddBuff(copy);
    copy->Release();
    if (!IsLocalClose())
        RegisterToReadLinks(write ? kTcpSMpWrite : kTcpSMpRead);
}

// Moves what the paths queued into the window; false when the window would
// grow past its bound (the session then ends).
bool CKivTcp::MpFillWindow(CTempArray<CKivBuff>& q, std::map<int32_t, CKivBuff*>& w, int32_t expect) {
    const int64_t bound = kMpReorderPerPath * (1 + m_Mp.coord.GetSubCount());
    CKivBuff* b[kMpBatch];
    int n;
    bool ok = true;
    while ((n = q.GetNBuff(b, kMpBatch)) > 0) {
        for (int i = 0; i < n; ++i) {
            const uint32_t seq = b[i]->EnsureHead()->nMsgIndex;
            const int64_t ahead = static_cast<int32_t>(seq - static_cast<uint32_t>(expect));
            if (ahead < 0 || !ok) {
                b[i]->Release();
                continue;
            }
            if (ahead >= bound) {
                ok = false;
                b[i]->Release();
                continue;
            }
            auto r = w.emplace(static_cast<int32_t>(seq), b[i]);
            if (!r.second)
                b[i]->Release();
        }
    }
    return ok && static_cast<int64_t>(w.size()) <= bound;
}

void CKivTcp::DoMpReadBuffs() {
    for (int c = 0; c < 2; ++c) {
        std::map<int32_t, CKivBuff*>& w = m_Mp.readWnd[c];
        if (m_Mp.readQueue[c].GetCount() <= 0 && w.empty())
            continue;
        if (!MpFillWindow(m_Mp.readQueue[c], w, m_nExpectRead[c].load())) {
            MpEndOnWindow("read", c, "far ahead or more than its bound");
            return;
        }
        bool moved = false;
        for (auto it = w.begin(); it != w.end() && it->first == m_nExpectRead[c].load();) {
            CKivBuff* b = it->second;
            it = w.erase(it);
            m_nExpectRead[c].fetch_add(1, std::memory_order_relaxed);
            moved = true;
            b->Offsize(kUdpHeadSize);
            m_Sock.OnReadPack(c, b);
            b->Release();
            // Numbers wrap: the window's order is not the sequence order there.
            if (it == w.end() || it->first != m_nExpectRead[c].load())
                it = w.find(m_nExpectRead[c].load());
        }
        if (!MpWindowProgress(m_Mp.readStall[c], moved, w.empty())) {
            MpEndOnWindow("read", c, "no progress for two link time-outs");
            return;
        }
    }
}

bool CKivTcp::DoMpWriteBuffs() {
    bool advanced = false;
    for (int c = 0; c < 2; ++c) {
        std::map<int32_t, CKivBuff*>& w = m_Mp.writeWnd[c];
        if (m_Mp.writeQueue[c].GetCount() <= 0 && w.empty())
            continue;
        if (!MpFillWindow(m_Mp.writeQueue[c], w, m_nExpectWrite[c].load())) {
            MpEndOnWindow("write", c, "far ahead or more than its bound");
            return advanced;
        }
        bool moved = false;
        for (auto it = w.find(m_nExpectWrite[c].load()); it != w.end(); it = w.find(m_nExpectWrite[c].load())) {
            CKivBuff* b = it->second;
            w.erase(it);
            const uint32_t seq = static_cast<uint32_t>(m_nExpectWrite[c].fetch_add(1, std::memory_order_relaxed));
            m_Mp.inflight[c].Remove(seq);
            moved = true;
            b->Offsize(kUdpHeadSize);
            m_Sock.OnWritePack(c, b);
            b->Release();
        }
        advanced = advanced || moved;
        if (!MpWindowProgress(m_Mp.writeStall[c], moved, w.empty())) {
            MpEndOnWindow("write", c, "no progress for two link time-outs");
            return advanced;
        }
    }
    return advanced;
}

// A window that holds packets must move once a lost path's packets had
// their chance on the others: the far end notices the loss only after its
// own link time-out (checked once a second) and then resends them, so a
// gap that waits longer than that no path will fill.
bool CKivTcp::MpWindowProgress(int64_t& stall, bool moved, bool empty) {
    const int64_t now = NowMs();
    if (moved || empty || stall == 0) {
        stall = empty ? 0 : now;
        return true;
    }
    const int64_t link = m_Sock.m_nLinkTimeOut > 0 ? m_Sock.m_nLinkTimeOut : CKivSocket::kDefaultLinkTimeOutMs;
    return now - stall <= 2 * link + kMpLossCheckStepMs;
}

void CKivTcp::MpEndOnWindow(const char* which, int channel, const char* why) {
    DebugStr("[MpOrder] master %u-%u %s window of channel %d: %s, session ends\n", static_cast<unsigned>(GetStreamID()),
             static_cast<unsigned>(GetDesStreamID()), which, channel, why);
    m_Mp.terminal.store(1);
    ClearMpQueues();
    ForEachSub([](CKivTcp* s) {
        s->Close(0);
        return false;
    });
    m_Mp.coord.ClearAllSubStreams();
    FireMpSessionBrokenEvent();
    Close(0);
}

// The machine counted a packet of this stream's own link in order: packets
// of other paths may be next now.
void CKivTcp::OnMpCounted(bool write) {
    if (!m_bMpMaster.load())
        return;
    const int c0 = write ? !m_Mp.writeWnd[0].empty() : !m_Mp.readWnd[0].empty();
    const int c1 = write ? !m_Mp.writeWnd[1].empty() : !m_Mp.readWnd[1].empty();
    if (c0 || c1)
        RegisterToReadLinks(write ? kTcpSMpWrite : kTcpSMpRead);
}

// ---------------------------------------------------------------- resend

void CKivTcp::CpyResendBuffToMaster(int reason) {
    if (m_bMpMaster.load()) {
        if (m_CloseRequested.IsTagged()) {
            DebugStr("master LOCAL TRIGBROKEN\n");
            return;
        }
        const int n0 = MoveToResendQueue(0, this);
        const int n1 = MoveToResendQueue(1, this);
        if ((n0 || n1) && !IsLocalClose())
            PostRunEvent(DOMPRESEND, nullptr, 1);
        return;
    }
    if (!IsMpMember())
        return;
    CKivTcp* master = GetMpMasterTcp();
    if (!master)
        return;
    if (master == this) {
        master->Release();
        return;
    }
    DebugStr("CpyResendBuffToMaster master:%u-%u sub:%u-%u\n", static_cast<unsigned>(master->GetStreamID()),
             static_cast<unsigned>(master->GetDesStreamID()), static_cast<unsigned>(GetStreamID()),
             static_cast<unsigned>(GetDesStreamID()));
    const int n0 = master->MoveToResendQueue(0, this);
    const int n1 = master->MoveToResendQueue(1, this);
    if (n0 || n1) {
        DebugStr("master %d(%u-%u) resend %d count %d - %d\n", 0, static_cast<unsigned>(GetStreamID()),
                 static_cast<unsigned>(GetDesStreamID()), reason, n0, n1);
        PostKivInteralEvent(master, DOMPRESEND, 1, 0);
    }
    master->Release();
}

namespace {
struct ClaimArg {
    int32_t count;
};
bool ClaimUp(int32_t& v, void* user) {
    v += 1;
    static_cast<ClaimArg*>(user)->count = v;
    return false;
}
bool ClaimDown(int32_t& v, void* user) {
    v -= 1;
    static_cast<ClaimArg*>(user)->count = v;
    return v <= 0;
}
}  // namespace

bool CKivTcp::MpClaim(int c, uint32_t seq) {
    for (;;) {
        ClaimArg a{0};
        if (m_Mp.inflight[c].UpdateIfFound(seq, &ClaimUp, &a)) {
            if (a.count > 1) {
                MpUnclaim(c, seq);
                return false;
            }
            return true;
        }
        if (m_Mp.inflight[c].InsertIfAbsent(seq, 1))
            return true;
    }
}

void CKivTcp::MpUnclaim(int c, uint32_t seq) {
    ClaimArg a{0};
    m_Mp.inflight[c].UpdateIfFound(seq, &ClaimDown, &a);
}

int CKivTcp::MoveToResendQueue(int c, CKivTcp* from) {
    CFifoArray tmp;
    CChannel& ch = from->m_Sock.m_SendChannel[c];
    ch.SendRing().CpyBuffList(ch.m_nWndBase, &tmp);
    int moved = 0;
    while (CKivBuff* b = tmp.GetBuff()) {
        const UdpHead* h = b->EnsureHead();
        // A path's own commands are its link's, not the session's.
        if (from != this && !(h->bFlags & kUdpFlagChainNode)) {
            b->Release();
            continue;
        }
        if ((h->bType & kUdpTypeMask) == kUdpTypeData && b->m_bAcked.load(std::memory_order_relaxed)) {
            MpQueuePacket(b, true);
            b->Release();
            continue;
        }
        const uint32_t seq = h->nMsgIndex;
        if (!MpClaim(c, seq)) {
            b->Release();
            continue;
        }
        const int64_t before = m_Mp.resendQueue[c].GetCount();
        m_Mp.resendQueue[c].AddBuff(b);
        if (m_Mp.resendQueue[c].GetCount() <= before)
            MpUnclaim(c, seq);
        else
            ++moved;
        b->Release();
    }
    return moved;
}

void CKivTcp::AddMpReSendBuffs(int) {
    if (!m_bMpMaster.load()) {
        printf("file: %s line: %d\n", __FILE__, __LINE__);
        return;
    }
    bool wake[2] = {false, false};
    for (int c = 0; c < 2; ++c) {
        CTempArray<CKivBuff>& q = m_Mp.resendQueue[c];
        if (q.GetCount() <= 0)
            continue;
        CFifoArray& fifo = m_Sock.m_SendFifo[c];
        const bool wasEmpty = fifo.GetCount() == 0;
        const int32_t expect = m_nExpectWrite[c].load();
        const uint32_t last = fifo.GetMsgIndex();
        std::vector<CKivBuff*> keep;
        CKivBuff* b[kMpBatch];
        int n;
        bool any = false;
        while ((n = q.GetNBuff(b, kMpBatch)) > 0) {
            any = true;
            for (int i = 0; i < n; ++i) {
                const uint32_t seq = b[i]->EnsureHead()->nMsgIndex;
                MpUnclaim(c, seq);
                // Already completed, or beyond what was ever queued: never twice.
                if (Behind(seq, expect) || static_cast<int32_t>(seq - last) >= 0) {
                    b[i]->Release();
                    continue;
                }
                keep.push_back(b[i]);
            }
        }
        std::sort(keep.begin(), keep.end(), [](CKivBuff* x, CKivBuff* y) {
            return static_cast<int32_t>(x->EnsureHead()->nMsgIndex - y->EnsureHead()->nMsgIndex) < 0;
        });
        // The queue takes over the references.
        if (!keep.empty())
            fifo.AddFrontWithBuffList(keep.data(), static_cast<int>(keep.size()));
        wake[c] = any && (wasEmpty || !keep.empty());
    }
    for (int c = 0; c < 2; ++c) {
        if (!wake[c])
            continue;
        if (m_Sock.IsNetStateConnected()) {
            m_Sock.m_bIdle = 0;
            PostFillBuff(c);
        }
        ForEachSub([c](CKivTcp* s) {
            if (s->m_Sock.IsNetStateConnected()) {
                s->m_Sock.m_bIdle = 0;
                s->PostFillBuff(c);
            }
            return false;
        });
    }
}

void CKivTcp::MpWakeSubs(int channel) {
    if (!m_bMpMaster.load())
        return;
    ForEachSub([channel](CKivTcp* s) {
        if (s->m_Sock.IsNetStateConnected())
            s->PostFillBuff(channel);
        return false;
    });
}
