// The machine's life: construction, binding, resets, the job switch of the
// algorithm thread and the link copy of a path switch.

#include "link/KivSocket.h"

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "base/PacketRef.h"
#include "io/KivAddr.h"
#include "link/KivSocketDetail.h"
#include "media/MediaFrame.h"

using namespace kiv_socket;

// SetOwner only stores the pointer, so handing out `this` from a half-built object is harmless
// there; m_Info calls back through it later, in GetLastAvgSendSpeed.
CKivSocket::CKivSocket() {
    m_Info.SetOwner(this);
    m_WindowControl.SetKivPoint(this);
    ReasmCreate();
    m_tConnectStart = Now();
}

// ClearFrames has to run before the delete: it finds the queue through m_pFrameQueue and releases
// the buffers and clips still waiting in it.
CKivSocket::~CKivSocket() {
    m_SendFifo[0].Clear();
    m_SendFifo[1].Clear();
    ClearFrames();
    delete m_pFrameQueue.load(std::memory_order_acquire);
    for (int i = 0; i < 2; ++i) {
        kiv_packetreasm_destroy(m_RecvReasm[i]);
        kiv_packetreasm_destroy(m_SendReasm[i]);
    }
    if (m_pSubUdp)
        m_pSubUdp->Release();
}

uint64_t CKivSocket::Now() const { return GetTimer()->GetTickCount(); }

// Stores the stream and engine as plain pointers without taking a reference here; only subUdp is
// counted. It may be called again to move the link to another socket, and a null subUdp leaves the
// link without one.
void CKivSocket::Bind(IKivSocketStream* stream, IKivSocketEngine* engine, IRef* subUdp, int sendShard) {
    m_pTcp = stream;
    m_pEngine = engine;
    m_nSendShard = sendShard;
    // The new reference is taken before the old one is dropped. When the same socket is bound
    // again, the opposite order could bring its count to zero and destroy it while it is being
    // stored.
    if (subUdp)
        subUdp->AddRef();
    if (m_pSubUdp)
        m_pSubUdp->Release();
    m_pSubUdp = subUdp;
}

// Fills empty slots only, so calling it repeatedly keeps the existing reassemblers and their
// state.
void CKivSocket::ReasmCreate() {
    for (int i = 0; i < 2; ++i) {
        if (!m_RecvReasm[i])
            m_RecvReasm[i] = kiv_packetreasm_construct();
        if (!m_SendReasm[i])
            m_SendReasm[i] = kiv_packetreasm_construct();
    }
}

// ------------------------------------------------------------------ lifecycle

void CKivSocket::InitPoint() {
    for (int i = 0; i < 2; ++i) {
        m_SendChannel[i].SetOwner(this, true);
        m_RecvChannel[i].SetOwner(this, false);
        m_SendChannel[i].InitPoint();
        m_RecvChannel[i].InitPoint();
    }
    ResetChannelIndexes();
    m_Info.Reset();
    m_nTransID = 0;
    m_bActive = 0;
}

// A channel's index equals its position in the array. The reset paths call this again after
// resetting the channels.
void CKivSocket::ResetChannelIndexes() {
    for (int i = 0; i < 2; ++i) {
        m_SendChannel[i].SetIndex(i);
        m_RecvChannel[i].SetIndex(i);
    }
}

// Returns the link to idle for a new connection. The binding made by Bind, m_nTransID and
// m_bActive are not assigned here; InitPoint clears the last two.
void CKivSocket::Reset() {
    // Cleared here unconditionally, because ClearBuffs leaves these FIFOs alone when the stream is
    // a multipath master.
    m_SendFifo[0].Clear();
    m_SendFifo[1].Clear();
    ClearBuffs();
    ReasmCreate();
    m_nState = kLinkIdle;
    m_Info.Reset();
    m_Rtt.Reset();
    m_WindowControl.Reset();
    m_BewCounter.Reset();
    // One tick reading feeds all the stamps below, so every timeout and interval of the new
    // connection counts from the same moment.
    const uint64_t now = Now();
    m_tHalfOpen = m_tLastRecv = m_tConnectStart = m_tConnectBegin = m_tClose = now;
    m_tLastAlive = now;
    m_tLastTickSend = now;
    m_tLastPace = now;
    m_tProgress[0] = m_tProgress[1] = now;
    m_tLastStatLog = m_tAliveStart = now;
    m_nRecvPackets[0] = m_nRecvPackets[1] = 0;
    m_nRecvBytes = 0;
    // Starts at 0, unlike the counter of the same name in m_Info, which starts at 1 because it
    // serves as a divisor.
    m_nSendBytes = 0;
    m_bConnecting = 0;
    m_bPostFin = 0;
    m_bCloseJobPosted = 0;
    m_bSilence = 0;
    m_bFrozen = 0;
    m_tFreeze = 0;
    m_nTickUnanswered = 0;
    m_nAliveState = 0;
    m_nLastLoss = 0;
    m_nPeerMinLoss = 0;
    m_bFinRecv = 0;
    m_FecChoice.Reset();
    m_nFecDecoded = 0;
    m_nTickSeq = 1;
    m_bIdle = 1;
    m_bFollowAddr = 1;
    m_nBucket = kBucketReset;
    m_nFecPercent = kFecResetPercent;
    m_nUnOrderDis = 2;
    // Drops work requested before the reset, which the next timer job would otherwise pick up.
    m_nTimerWork.store(0, std::memory_order_relaxed);
}

void CKivSocket::ClearBuffs() {
    ResetChannel();
    m_SendChannel[0].Reset();
    m_SendChannel[1].Reset();
    // Without a stream the link counts as no master, and its FIFOs are emptied.
    if (!(m_pTcp && m_pTcp->IsMpMaster())) {
        m_SendFifo[0].Clear();
        m_SendFifo[1].Clear();
    }
    m_RecvChannel[0].Reset();
    m_RecvChannel[1].Reset();
    ResetChannelIndexes();
    for (int i = 0; i < 2; ++i) {
        kiv_packetreasm_clear(m_RecvReasm[i]);
        kiv_packetreasm_clear(m_SendReasm[i]);
    }
    m_WindowControl.Reset();
    m_BewCounter.Reset();
}

// Each dequeued buffer carries a reference that is released here. A null entry ends a drain loop
// just as an empty queue does.
void CKivSocket::ResetChannel() {
    CKivBuff* b = nullptr;
    while (m_RecvQueue.Dequeue(b) > 0 && b)
        b->Release();
    ClearFrames();
    b = nullptr;
    while (m_AliveQueue.Dequeue(b) > 0 && b)
        b->Release();
    m_SendChannel[1].Reset();
    m_SendChannel[0].Reset();
    m_RecvChannel[1].Reset();
    m_RecvChannel[0].Reset();
    ResetChannelIndexes();
}

// Creates the queue on first use without a lock. Threads may race here: one publishes its queue,
// and the others delete theirs and return the published one.
CTempArray<CKivBuff>* CKivSocket::FrameQueue() {
    CTempArray<CKivBuff>* q = m_pFrameQueue.load(std::memory_order_acquire);
    if (q)
        return q;
    CTempArray<CKivBuff>* made = new CTempArray<CKivBuff>();
    // Must be the strong form: a spurious failure of the weak one would leave q null, and null
    // would be returned. On a real failure q receives the winner's pointer, and the acquire order
    // makes that queue's contents visible.
    if (m_pFrameQueue.compare_exchange_strong(q, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    delete made;
    return q;
}

// Empties the queue but keeps it for reuse; if FrameQueue never made one, there is nothing to do.
void CKivSocket::ClearFrames() {
    CTempArray<CKivBuff>* q = m_pFrameQueue.load(std::memory_order_acquire);
    CKivBuff* b = nullptr;
    while (q && q->Dequeue(b) > 0 && b) {
        // A pending clip is the application's object: its own Release, once.
        MediaPushCmd cmd;
        // The command is copied out while the buffer is still held, since the Release below may
        // free it.
        if (MediaCmdRead(b, &cmd) && cmd.cmd == kMediaCmdClip && cmd.clip)
            cmd.clip->Release();
        b->Release();
        b = nullptr;
    }
}

void CKivSocket::ShutdownReassemblers() {
    for (int i = 0; i < 2; ++i) {
        kiv_packetreasm_destroy(m_RecvReasm[i]);
        kiv_packetreasm_destroy(m_SendReasm[i]);
        // Nulling the slots lets ReasmCreate fill them again and keeps the destructor from
        // destroying the same objects twice.
        m_RecvReasm[i] = m_SendReasm[i] = nullptr;
    }
}

const sockaddr* CKivSocket::GetRemoteAddr() const {
    // Relies on the link states being numbered in order of progress: every value below
    // kLinkConnected selects the target address.
    return m_nState.Get() < kLinkConnected ? SA(m_pTargetAddr) : SA(m_pRemoteAddr);
}

// ------------------------------------------------------------------ threads

void CKivSocket::PostTimer50() { m_pTcp->PostRunEvent(kJobTimer50, nullptr, 0); }

void CKivSocket::PostTimer1s() { m_pTcp->PostRunEvent(kJobTimer1s, nullptr, 0); }

// The meaning of code depends on the job: a bit mask of channels for kJobSendAcks, an argument
// passed on for kJobDelayCloseEvent. The buffer is not used, and unknown jobs are ignored.
void CKivSocket::RunJob(int job, CKivBuff*, int code) {
    switch (job) {
        case kJobDelayClose:
            // The state is tested when the job runs, as it may have changed since the job was
            // posted.
            if (m_nState.Get() == kLinkConnected)
                DoDelayClose();
            break;
        case kJobClearNoSendData:
            ClearNoSendData(1);
            break;
        case kJobTryConnect:
            TryConnect();
            break;
        case kJobDelayCloseEvent:
            PostDelayCloseEvent(code);
            break;
        case kJobCloseNotifyNow:
            PostCloseNotifyNow(1);
            break;
        case kJobSendAcks:
            if (code & kTimerWorkAck0)
                m_RecvChannel[0].SendAcks();
            if (code & kTimerWorkAck1)
                m_RecvChannel[1].SendAcks();
            break;
        case kJobClearKivLost:
            m_SendChannel[1].ClearKivLost();
            break;
        case kJobTimer50: {
            OnTimer();
            // Already on the algorithm thread: the acknowledgements the timer
            // asked for go out here; the window-update bit stays for the stream.
            const uint32_t w = m_nTimerWork.fetch_and(~static_cast<uint32_t>(kTimerWorkAck0 | kTimerWorkAck1),
                                                      std::memory_order_relaxed);
            // fetch_and returned the bits as they were before clearing, so a request raised after
            // it survives for the next run. Outside kLinkConnected the bits taken here are
            // dropped, not kept.
            if (m_nState.Get() == kLinkConnected) {
                if (w & kTimerWorkAck1)
                    m_RecvChannel[1].SendAcks();
                if (w & kTimerWorkAck0)
                    m_RecvChannel[0].SendAcks();
            }
            break;
        }
        case kJobTimer1s:
            OnTimer1sAlgo();
            break;
        case kJobCheckAlive:
            SendCheckAlive();
            m_tAliveStart = Now();
            break;
        default:
            break;
    }
}

// Moves this link onto the donor's path: its relay or remote address, then its socket, and finally
// the destination of packets already sent. The donor keeps its own references.
void CKivSocket::DoLinkCpy(CKivSocket* donor) {
    if (!donor || !donor->m_pTcp)
        return;
    DebugStr("DoLinkCpy ...%u  From %u\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
             static_cast<unsigned>(donor->m_pTcp->GetStreamID()));
    // Both filter removals come before the addresses are copied, because this link's entry is
    // looked up by the address about to be overwritten.
    if (!m_bActive)
        m_pEngine->FilterRemove(m_nState.Get() > kLinkHalfOpen ? SA(m_pRemoteAddr) : SA(m_pTargetAddr),
                                m_pTcp->GetDesStreamID(), m_nConnectID);
    if (!donor->m_bActive)
        m_pEngine->FilterRemove(donor->GetRemoteAddr(), donor->m_pTcp->GetDesStreamID(), donor->m_nConnectID);
    // A nonzero m_nTransID means the donor goes through a relay: the relay's address is copied and
    // m_pRemoteAddr stays as it is. Otherwise the id is zeroed, so that the choice of `to` below
    // falls on the new remote address.
    if (donor->m_nTransID) {
        memcpy(&m_pTransServerAddr, donor->GetTransServerAddr(), kKivAddrSize);
        m_nTransID = donor->m_nTransID;
    } else {
        CopyAddr(&m_pRemoteAddr, &donor->m_pRemoteAddr);
        m_nTransID = 0;
        KivGetKivTools()->Trace("Change Addr to ...\n");
        KivGetKivTools()->TraceAddr(SA(m_pRemoteAddr));
    }
    if (!m_pSubUdp || !donor->m_pSubUdp) {
        DebugStr("%p - %p\n", static_cast<void*>(m_pSubUdp), static_cast<void*>(donor->m_pSubUdp));
    } else if (m_pSubUdp != donor->m_pSubUdp) {
        DebugStr("Socket cpy from %s change to %s\n", m_pEngine->SocketName(m_pSubUdp),
                 m_pEngine->SocketName(donor->m_pSubUdp));
        // The old socket's reference is held until SwitchSocket returns, so both sockets are alive
        // during the call.
        IRef* old = m_pSubUdp;
        m_pSubUdp = donor->m_pSubUdp;
        m_pSubUdp->AddRef();
        m_pEngine->SwitchSocket(old, m_pSubUdp);
        old->Release();
    }
    // Unacknowledged packets go the new way when resent (a packet keeps the
    // socket it was first given; the relay trailer is rewritten at resend).
    const sockaddr* to = m_nTransID ? SA(m_pTransServerAddr) : SA(m_pRemoteAddr);
    for (int c = 1; c >= 0; --c) {
        CChannel& ch = m_SendChannel[c];
        // Covers the window from m_nWndBase up to but excluding m_nNextSeq. Testing with != rather
        // than < survives wraparound: from 0xFFFFFFFE to 2 it visits 0xFFFFFFFE, 0xFFFFFFFF, 0 and
        // 1. Sequence numbers with no buffer in the ring are skipped.
        for (uint32_t seq = ch.m_nWndBase; seq != ch.m_nNextSeq; ++seq)
            if (CKivBuff* b = ch.m_SendRing.Find(seq))
                b->SetToAddr(to);
    }
}
