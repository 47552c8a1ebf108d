// Keepalives, the check-alive probe, the FIN and the close paths.

#include <algorithm>
#include <cstring>

#include "base/DebugStr.h"
#include "link/KivSocket.h"
#include "link/KivSocketDetail.h"

using namespace kiv_socket;

// Builds and sends a request or a reply. Only the long form carries the receive window, which is
// clamped at zero because a negative value stored unsigned would look like a huge open window to
// the peer.
void CKivSocket::SendKeepalive(uint8_t type, bool withWindow, const sockaddr* to) {
    const int len = withWindow ? kKeepaliveSize : kUdpHeadSize;
    CKivBuff* b = GetEmptyKivBuff(len);
    unsigned char* d = b->ChangeDataPoint(len - kUdpHeadSize);
    if (!d) {
        b->Release();
        return;
    }
    memset(d, 0, static_cast<size_t>(len));
    UdpHead h{};
    h.nSeq = m_nTickSeq;
    h.nDesStreamID = m_pTcp->GetDesStreamID();
    h.bType = type;
    memcpy(d, &h, sizeof(h));
    if (withWindow) {
        const int32_t w = m_pTcp->GetRecvRemainingWindow();
        KivStoreBe32(d + kUdpHeadSize, static_cast<uint32_t>(w > 0 ? w : 0));
    }
    b->CpyPtrHead();
    b->SetTo(m_pSubUdp);
    b->SetToAddr(to ? to : SA(m_pRemoteAddr));
    RowSendRTPBuff(b);
    b->Release();
}

// The base is the larger of the tick time-out and a share of the link time-out, and each
// unanswered keepalive shortens it. With the defaults the share is 10000 / 4 + 500 = 3000, so the
// base is 3200; one unanswered keepalive gives 2200, and two give 1200, raised to the 1500 floor.
int32_t CKivSocket::KeepaliveIntervalMs() const {
    int32_t f;
    if (m_nLinkTimeOut > 54003)
        f = 14000;
    else if (m_nLinkTimeOut > 5999)
        f = m_nLinkTimeOut / 4 + 500;
    else
        f = 2000;
    const int32_t interval = std::max(m_nTickTimeOut, f);
    const int32_t s = m_Rtt.m_nSRtt.Get();
    const int32_t d = s > 1999 ? s / 2 : 1000;
    return std::max(interval - d * m_nTickUnanswered, kTickFloorMs);
}

// Called from the one-second step, so the interval is a minimum and the real gap is rounded up to
// a step. The unanswered count rises here and stops at its maximum; OnRecvTick2 clears it.
void CKivSocket::SendTick() {
    const uint64_t now = Now();
    if (m_nState.Get() != kLinkConnected || Span(now, m_tLastAlive.Get()) < static_cast<int64_t>(kTickMinGapMs))
        return;
    const int32_t interval = KeepaliveIntervalMs();
    if (Span(now, m_tLastTickSend) >= interval) {
        m_tLastTickSend = now;
        SendKeepalive(kUdpTypeKeepalive, true);
        if (m_nTickUnanswered < kTickUnansweredMax)
            ++m_nTickUnanswered;
    }
}

void CKivSocket::OnRecvTick1(CKivBuff* packet) {
    ReplyKeepalive(packet);
    m_pTcp->OnStreamLinkIdle();
}

void CKivSocket::ReplyKeepalive(CKivBuff* packet) {
    // The reply goes where the keepalive came from: after a NAT rebinding of
    // an idle peer that is the only way it hears back. One 28-byte reply per
    // request amplifies nothing. The peer address itself stays: other
    // threads read it.
    const sockaddr* from = packet && m_nTransID == 0 ? SA(*packet->GetFromAddr()) : nullptr;
    SendKeepalive(kUdpTypeKeepaliveReply, true, from);
}

// One result answers every caller waiting in the queue. When alive is set, line is used as the
// format and must take one unsigned argument; otherwise it is printed as plain text.
void CKivSocket::AnswerAlive(int alive, const char* line) {
    if (!m_pTcp->HasSink())
        return;
    CKivBuff* b = nullptr;
    while (m_AliveQueue.Dequeue(b) > 0 && b) {
        uint64_t cookie = 0;
        if (b->GetLen() >= 8)
            memcpy(&cookie, b->GetBuff(), 8);
        b->Release();
        b = nullptr;
        m_pTcp->OnCheckAlive(alive, cookie);
        if (alive)
            DebugStr(line, static_cast<unsigned>(m_pTcp->GetStreamID()));
        else
            DebugStr("%s", line);
    }
}

// A reply ends both the probing and the shortening of the keepalive interval. The sequence moves
// on only here, so repeated requests carry the same number until one is answered.
void CKivSocket::OnRecvTick2(CKivBuff*) {
    m_nTickUnanswered = 0;
    if (m_nAliveState == 1) {
        m_nAliveState = 2;
        AnswerAlive(1, "tcp %u alive\n");
    }
    ++m_nTickSeq;
    m_pTcp->OnStreamLinkIdle();
}

// A return of 0 does not mean the link is dead: normally the cookie has been queued and the answer
// follows through OnCheckAlive. It is also returned when the cookie could not be queued.
int CKivSocket::CheckAlive(uint64_t cookie) {
    if (Span(Now(), m_tLastAlive.Get()) <= static_cast<int64_t>(kAliveFreshMs))
        return 1;
    CKivBuff* b = GetEmptyKivBuff(8);
    unsigned char* d = b->ChangePoint(8, 0);
    if (!d) {
        b->Release();
        return 0;
    }
    memcpy(d, &cookie, 8);
    if (!m_AliveQueue.AddBuff(b)) {
        b->Release();
        return 0;
    }
    b->Release();
    // The probe and its state belong to the algorithm thread.
    m_pTcp->PostRunEvent(kJobCheckAlive, nullptr, 0);
    // The cookie must be queued before the job is posted, or the answer could be given without it.
    return 0;
}

void CKivSocket::SendCheckAlive() {
    if (m_nState.Get() != kLinkConnected)
        return;
    m_nAliveState = 1;
    SendKeepalive(kUdpTypeKeepalive, false);
    // The stamp also delays the next ordinary keepalive, but m_nTickUnanswered is left alone, so
    // probes do not shorten the interval.
    m_tLastTickSend = Now();
}

void CKivSocket::Close() {
    // An unconnected link keeps its state; the active side merely stops OnTimer from trying again.
    if (m_nState.Get() != kLinkConnected) {
        if (m_bActive)
            m_bConnecting = 0;
        return;
    }
    m_tClose = Now();
    m_nState = kLinkClosed;
    if (m_nAliveState == 1) {
        m_nAliveState = 0;
        AnswerAlive(0, "tcp not alive on close\n");
    }
}

// Queues the FIN at most once. It travels through send channel 1 like data, behind what is already
// there. Unsent data is dropped first, except for a multipath master or a delayed close.
void CKivSocket::PostFinBuff() {
    if (m_bPostFin.Get() || m_nState.Get() == kLinkClosed)
        return;
    m_bPostFin = 1;
    if (!m_pTcp->IsMpMaster() && !LinkState()->m_bDelayedClose) {
        m_SendFifo[1].Clear();
        m_SendChannel[1].MarkNoSendBuffsToFinBuff();
    }
    CKivBuff* b = GetEmptyKivBuff(kFinSize);
    unsigned char* d = b->ChangeDataPoint(kFinSize - kUdpHeadSize);
    if (!d) {
        b->Release();
        return;
    }
    memset(d, 0, kFinSize);
    d[21] = kUdpFlagFin;
    d[kUdpHeadSize] = CChannel::kFinMarker;
    b->SetTo(m_pSubUdp);
    b->SetToAddr(SA(m_pRemoteAddr));
    b->CpyPtrHead();
    m_SendChannel[1].AddSendBuff(b);
    b->Release();
    // The queued FIN is work to do, so the idle mark must go before the fill is posted.
    m_bIdle = 0;
    m_pTcp->PostFillBuff(1);
}

void CKivSocket::DoDelayClose() {
    if (!m_pTcp->IsLocalClose())
        PostFinBuff();
}

void CKivSocket::PostCloseNotifyNow(int discard) {
    // The discard is done here as well because PostFinBuff keeps unsent data when a delayed close
    // is set.
    if (!m_pTcp->IsMpMaster() && discard) {
        m_SendFifo[1].Clear();
        m_SendChannel[1].MarkNoSendBuffsToFinBuff();
    }
    PostFinBuff();
    // The credit is set to 1024 bytes (1024000 / 1000) and the last pace to 1 ms ago, so that
    // SendBuffs need not wait for the pacer to earn credit for the FIN.
    m_nBucket = kFinBurstBucket;
    m_tLastPace = Now() - 1;
    SendBuffs();
}

void CKivSocket::PostDelayCloseEvent(int discard) {
    PostCloseNotifyNow(discard);
    // From here ClosingChecks measures how long the FIN stays unanswered.
    m_pTcp->SetCloseRequestTick(Now());
}

// A nonzero sender means our own FIN was acknowledged, which leads to the local close; zero means
// the peer's FIN arrived, which is reported as a broken link. Only the first of the two events is
// handled.
void CKivSocket::OnFinBuff(CKivBuff*, long sender) {
    if (m_bFinRecv)
        return;
    m_bFinRecv = 1;
    m_Info.UpDateCurrentSpeed();
    if (sender) {
        DebugStr("Sender %d - %d of FinBuff OnFinBuff ,@_@ .) recv FinAck ,so broken,perfect closed\n",
                 static_cast<int>(m_bActive), static_cast<int>(m_pTcp->GetStreamID()));
        m_pTcp->PostRunEvent(kJobLocalClose, nullptr, 0);
    } else {
        DebugStr("==> Recver %d OnFinBuff\n", static_cast<int>(m_pTcp->GetStreamID()));
        if (m_nState.Get() == kLinkConnected && !m_pTcp->IsBrokenReported()) {
            m_nTransID = 0;
            m_tClose = Now();
            m_pTcp->SetWaitEvent();
            m_pTcp->OnRemoteBroken(kBrokenFin);
        }
    }
    m_pTcp->SetWaitEvent();
}

// Reports a break once and only from the connected state. The state itself is not changed here;
// Close does that.
void CKivSocket::OnRemoteBroken(int reason) {
    if (m_nState.Get() != kLinkConnected || m_pTcp->IsBrokenReported())
        return;
    m_nTransID = 0;
    m_tClose = Now();
    m_pTcp->SetWaitEvent();
    m_pTcp->OnRemoteBroken(reason);
}

// Arguments are in seconds and stored in milliseconds; zero or less keeps the current value, so
// (0, 60, 0) changes only the link time-out, to 60000.
void CKivSocket::SetTimerTimeout(int connect, int link, int tick) {
    if (connect > 0)
        m_nConnectTimeOut = connect * 1000;
    if (link > 0)
        m_nLinkTimeOut = link * 1000;
    if (tick > 0)
        m_nTickTimeOut = tick * 1000;
}
