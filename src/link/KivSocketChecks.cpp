// The 50 ms and one-second steps: silence and freeze, the close and link
// time-outs, the statistics.

#include <algorithm>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "link/KivSocket.h"
#include "link/KivSocketDetail.h"
#include "tembrix/KivGlobalCfg.h"

using namespace kiv_socket;

// Runs the 50 ms step on the algorithm thread. Until the link is connected it only drives the
// handshake: TryConnect is repeated while m_bConnecting is set, so clearing that mark, as Close
// does, stops the attempts. On a connected link it runs the acknowledgement timers, detects
// silence and repeats a pending check-alive probe. The slower decisions, such as time-outs and
// ordinary keepalives, are left to OnTimer1sAlgo.
void CKivSocket::OnTimer() {
    // As for the send pass: the acknowledgement timers read the cached tick.
    GetTimer()->UpdateCachedTickCount();
    const uint64_t now = Now();
    const int32_t st = m_nState.Get();
    if (st != kLinkConnected) {
        if (m_pTcp->IsMpMaster())
            m_Info.UpDateCurrentSpeed();
        if (st <= kLinkHalfOpen && m_bConnecting)
            TryConnect();
        return;
    }
    m_pTcp->OnStreamChancetoFillBuff();
    uint32_t work = 0;
    if (m_RecvChannel[0].OnTimer())
        work |= kTimerWorkAck0;
    if (m_RecvChannel[1].OnTimer())
        work |= kTimerWorkAck1;
    // The bits are OR-ed in because the engine's callback takes them later; a plain store could
    // wipe a channel's mark that has not been taken yet.
    if (work)
        m_nTimerWork.fetch_or(work, std::memory_order_relaxed);
    // Silence needs data in flight, so an idle link never enters it. With m_nT1 at 300 the limit
    // is 350 ms; a very large m_nT1 is capped so that silence is declared after one minute at the
    // latest.
    const int64_t silenceLimit = std::min<int64_t>(static_cast<int64_t>(m_Rtt.m_nT1.Get()) + 50, 60000);
    if (!m_bSilence.Get() && m_SendChannel[1].m_nInFlight > 0 && Span(now, m_tLastRecv) >= silenceLimit) {
        m_bSilence = 1;
        // The freeze is entered once and may outlast the silence mark, so a second silence during
        // a freeze does not take the rate measures again. m_nFreezeMark keeps the last send index
        // of that moment.
        if (!m_bFrozen) {
            m_bFrozen = 1;
            m_nFreezeMark = m_BewCounter.m_nLastSendIndex.Get();
            if (IsMpSession()) {
                m_tFreeze = now;
                const int64_t r = m_WindowControl.GetRate();
                // A multipath session keeps a quarter of its rate as floor: 400000 gives 100000.
                // Rates of 40959 or less fall back to kRateMin, as a quarter of them would be
                // under 10240.
                m_WindowControl.m_nSafeFloor = r > 40959 ? r / 4 : kRateMin;
                m_pTcp->CpyResendBuffToMaster(0);
            } else if (m_WindowControl.GetMode() != CWindowControl::kModeQuick) {
                m_WindowControl.EnterQuickMode(static_cast<int>(Span(now, m_tLastRecv)));
            }
        }
    }
    // While a multipath session stays frozen, channel 1 is asked to fill again about once a
    // second. Stamping m_tFreeze first keeps the 50 ms steps in between from posting too.
    if (m_bFrozen && IsMpSession() && Span(now, m_tFreeze) > static_cast<int64_t>(kFreezeRefreshMs)) {
        m_tFreeze = now;
        m_pTcp->PostFillBuff(1);
    }
    // State 1 means a probe is unanswered. It is sent again on each step for about 3.5 seconds;
    // after that the state is cleared and the waiting callers are told 0. OnRecvTick2 ends the
    // probing earlier by moving to state 2.
    if (m_nAliveState == 1) {
        if (Span(now, m_tAliveStart) <= static_cast<int64_t>(kAliveProbeMs)) {
            SendCheckAlive();
        } else {
            m_nAliveState = 0;
            AnswerAlive(0, "tcp not alive at ontimer\n");
        }
    }
}

void CKivSocket::OnTimer1sCallbacks() { m_pTcp->LoopSeconsTimerCall(); }

// Progress on a channel also counts as a sign of life, so it postpones the next keepalive in
// SendTick and lets CheckAlive answer at once.
void CKivSocket::ChanProgress(int channel) {
    const uint64_t now = Now();
    m_tProgress[channel ? 1 : 0] = now;
    m_tLastAlive = now;
}

// A multipath path answers for its send rings alone; any other socket must have empty FIFOs as
// well, since messages there have not reached a ring yet.
bool CKivSocket::EverythingSent() {
    const bool rings = m_SendChannel[0].m_SendRing.GetCount() == 0 && m_SendChannel[1].m_SendRing.GetCount() == 0;
    if (IsMpPath())
        return rings;
    return rings && m_SendFifo[0].GetCount() == 0 && m_SendFifo[1].GetCount() == 0;
}

// Decides what a requested close does next. It returns true when the rest of the one-second step
// is to be skipped, and false when the link must still be checked for time-outs. It relies on
// m_bIdle, which OnTimer1sAlgo refreshes just before the call.
bool CKivSocket::ClosingChecks() {
    const uint64_t now = Now();
    const int32_t delayLimit = m_pTcp->GetDelayedCloseLimit();
    // The wait is the longer of four round-trip allowances and the stream's own limit. With
    // m_nLatest 200, m_nT2 250 and a stream limit of 1000, it is 4 * 300 = 1200 ms.
    const int64_t limit = std::max<int64_t>(
        4 * std::max<int64_t>(static_cast<int64_t>(m_Rtt.m_nLatest.Get()) + 100, m_Rtt.m_nT2.Get()), delayLimit);
    const int64_t since = Span(now, m_pTcp->GetCloseRequestTick());
    const unsigned me = m_pTcp->GetStreamID(), peer = m_pTcp->GetDesStreamID();
    if (m_bPostFin.Get() && !m_bFinRecv) {
        if (since > limit) {
            DebugStr("stream %u-%u Fin-Wait delay time out %d ,force close %d\n", me, peer, static_cast<int>(since),
                     delayLimit);
            // Restarting the clock gives the posted job a full new wait before this branch can
            // post another.
            m_pTcp->SetCloseRequestTick(now);
            m_pTcp->PostRunEvent(kJobLocalClose, nullptr, 0);
        }
        return true;
    }
    const bool sent = m_bIdle.Get() != 0;
    // This mode has no deadline of its own: while data remains it returns false, so LinkChecks
    // still ends the link if the peer vanishes.
    if (m_pTcp->IsSendAllThenClose()) {
        if (!sent)
            return false;
        m_pTcp->SetCloseRequestTick(now);
        // The mark is shared by the three branches that post this job, so whichever comes first
        // posts it and later steps do not repeat it.
        if (!m_bCloseJobPosted) {
            m_bCloseJobPosted = 1;
            DebugStr("stream %u-%u all data send done,close\n", me, peer);
            m_pTcp->PostRunEvent(kJobDelayCloseEvent, nullptr, 0);
        }
        return true;
    }
    if (sent) {
        m_pTcp->SetCloseRequestTick(now);
        DebugStr("stream %u-%u SendDone so TcpDelayClose %d delay time out ,force close %d\n", me, peer,
                 static_cast<int>(m_bActive), delayLimit);
        if (!m_bCloseJobPosted) {
            m_bCloseJobPosted = 1;
            m_pTcp->PostRunEvent(kJobDelayCloseEvent, nullptr, 1);
        }
        return true;
    }
    if (since > limit) {
        DebugStr("stream %u-%u TcpDelayClose %d delay time out %d ,force close %d\n", me, peer,
                 static_cast<int>(m_bActive), static_cast<int>(since), delayLimit);
        if (!m_bCloseJobPosted) {
            m_bCloseJobPosted = 1;
            m_pTcp->PostRunEvent(kJobDelayCloseEvent, nullptr, 1);
        }
        return true;
    }
    return false;
}

// Breaks the link for one of two reasons: nothing was received for longer than L, or queued data
// made no progress for L although packets may still arrive. True tells the caller to stop the
// step.
bool CKivSocket::LinkChecks() {
    const uint64_t now = Now();
    // A delayed close may outlast the normal time-out, so L is raised to its limit: 10000 and
    // 30000 give 30000, while a shorter limit leaves 10000.
    int64_t L = m_nLinkTimeOut;
    if (LinkState()->m_bDelayedClose)
        L = std::max<int64_t>(L, m_pTcp->GetDelayedCloseLimit());
    char addr[100];
    const int64_t quiet = Span(now, m_tLastRecv);
    if (quiet > L && m_nState.Get() == kLinkConnected) {
        m_Info.UpDateCurrentSpeed();
        KivGetKivTools()->GetAddrString(addr, SA(m_pRemoteAddr));
        DebugStr("Direct:%d LINK TIME OUT %d ms src - des: %d - %d - %s - %u - %s\n", static_cast<int>(m_bActive),
                 static_cast<int>(quiet), static_cast<int>(m_pTcp->GetStreamID()),
                 static_cast<int>(m_pTcp->GetDesStreamID()), addr, static_cast<unsigned>(now),
                 m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : "");
        OnRemoteBroken(kBrokenTimeOut);
        return true;
    }
    // A closed peer window stops progress by the peer's choice; the
    // keepalives that keep flowing meanwhile show whether it is alive.
    const int64_t m = Span(now, std::max(m_tProgress[0], m_tProgress[1]));
    if (m >= L && !m_bIdle.Get() && !LinkState()->IsRemoteWindowClosed()) {
        KivGetKivTools()->GetAddrString(addr, SA(m_pRemoteAddr));
        DebugStr("Direct:%d - %d ms LINK TIME OUT NODATA IDLE MSG %d src - des: %d - %s - %d - %s\n",
                 static_cast<int>(m_bActive), static_cast<int>(m), static_cast<int>(m_pTcp->GetStreamID()),
                 static_cast<int>(m_pTcp->GetDesStreamID()), addr, static_cast<int>(m_bIdle.Get()),
                 m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : "");
        m_Info.UpDateCurrentSpeed();
        OnRemoteBroken(kBrokenTimeOut);
        return true;
    }
    return false;
}

void CKivSocket::LogStats() {
    CBuffMapLists& r = m_SendChannel[1].m_SendRing;
    const uint64_t recv = m_Info.m_nRecvBytes.Get();
    // Widening before the multiplication keeps the product from wrapping once more than about 42.9
    // million bytes were decoded. Dividing by 1 covers the case where nothing was received.
    const unsigned pct = static_cast<unsigned>(static_cast<uint64_t>(m_nFecDecoded) * 100 / (recv ? recv : 1));
    DebugStr(
        "FecDecode Size %u / %llu = FecPercent: %d - fec %d -unorder %d -or %d: SendBuff:suc:%d- "
        "uc:%d-cd:%d-us:%d-ts:%d "
        "- syn:%u fifo: %llu lst:%d-%d\n",
        m_nFecDecoded, static_cast<unsigned long long>(recv), static_cast<int>(pct), m_nFecPercent,
        m_Cfg.w[KivCfg::kGameMode] ? 1 : m_nUnOrderDis, static_cast<int>(m_RecvChannel[1].m_nReorder), r.m_nInFlight,
        r.m_nHeldBytes - r.m_nAckedBytes, r.m_nAckedBytes.Get(), r.m_nHeldBytes - r.m_nInFlight - r.m_nAckedBytes,
        r.m_nHeldBytes.Get(), static_cast<unsigned>(m_SendChannel[1].m_nProbes),
        static_cast<unsigned long long>(m_SendFifo[1].GetTotalBuffLength()), m_nLastLoss.Get(), m_nPeerMinLoss);
}

void CKivSocket::CopyInfo() {
    m_Info.m_nLastRtt = m_Rtt.m_nLatest.Get();
    m_Info.m_nRecvWndEnd = m_RecvChannel[1].m_nWndEnd;
    m_Info.m_nSmoothRtt = m_Rtt.m_nSRtt.Get();
    // Negative values are clamped before the cast, which would otherwise turn them into huge
    // unsigned numbers. The same holds for the loss and the bucket below.
    m_Info.m_nFecPercent = static_cast<uint64_t>(std::max(m_nFecPercent, 0));
    m_Info.m_nSendWndEnd = m_SendChannel[1].m_nWndEnd;
    m_Info.m_nLossPercent = static_cast<uint64_t>(std::max(m_nLastLoss.Get(), 0));
    // A configured fixed rate, when not zero, is reported instead of the controller's rate.
    const int32_t fixed = m_Cfg.w[KivCfg::kFixedRate];
    m_Info.m_nSendRate = static_cast<uint64_t>(fixed ? fixed : m_WindowControl.GetRate());
    m_Info.m_nBucket = static_cast<uint64_t>(std::max<int64_t>(m_nBucket / kBucketUnit, 0));
    m_Info.m_nTailProbes = m_SendChannel[1].m_nProbes;
    m_Info.m_nInFlight = m_SendChannel[1].m_nInFlight;
    m_Info.m_nBdp = static_cast<int32_t>(std::min<int64_t>(LinkState()->m_nBdpBytes, INT32_MAX));
}

void CKivSocket::OnTimer1sAlgo() {
    GetTimer()->UpdateCachedTickCount();
    const int32_t st = m_nState.Get();
    const uint64_t now = Now();
    if (st != kLinkConnected) {
        // Only the side without m_bActive gives up a half-open link here. The relay channel is
        // closed before its id is zeroed, and the closed state keeps later steps from repeating
        // this.
        if (!m_bActive && st == kLinkHalfOpen && Span(now, m_tHalfOpen) >= m_nConnectTimeOut) {
            if (m_nTransID)
                m_pEngine->CloseTransChannel(m_nTransID);
            m_nTransID = 0;
            m_tClose = now;
            m_nState = kLinkClosed;
            char addr[100];
            KivGetKivTools()->GetAddrString(addr, SA(m_pRemoteAddr));
            DebugStr("%d ** HALF LINK ** TIME OUT %d ms src - des: %d - %d - %s - %u - %s\n",
                     static_cast<int>(m_bActive), static_cast<int>(Span(now, m_tHalfOpen)),
                     static_cast<int>(m_pTcp->GetStreamID()), static_cast<int>(m_pTcp->GetDesStreamID()), addr,
                     static_cast<unsigned>(now), m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : "");
            m_pTcp->SetWaitEvent();
        }
        return;
    }
    m_BewCounter.UpdateAvgSpeed();
    // Another thread may queue data and clear the mark while this measures:
    // the mark is set only when the queues are still empty afterwards, and
    // data waiting while the 1 ms walk may have dropped the stream wakes the
    // worker, which puts it back in the walk.
    if (EverythingSent()) {
        m_bIdle = 1;
        if (!EverythingSent())
            m_bIdle = 0;
    } else {
        m_bIdle = 0;
        for (int ch = 0; ch < 2; ++ch)
            if (m_SendFifo[ch].GetCount() > 0 || m_SendChannel[ch].m_SendRing.GetCount() > 0)
                m_pTcp->PostFillBuff(ch);
    }
    // The close goes first: during a FIN wait the link time-outs, keepalives and statistics are
    // all skipped.
    if (m_pTcp->IsCloseRequested() && ClosingChecks())
        return;
    if (LinkChecks())
        return;
    // Data held back by a closed peer window leaves the link silent: either
    // side then asks with keepalives, whose replies carry the peer's window,
    // so that sending resumes once it opens.
    // A silent link with data held back asks too: the reply ends the silence.
    if ((m_bIdle.Get() && m_bActive) || (!m_bIdle.Get() && (LinkState()->IsRemoteWindowClosed() || m_bSilence.Get())))
        SendTick();
    if (GetKivGlobalCfg()->streamStatsLog && Span(now, m_tLastStatLog) > static_cast<int64_t>(kStatLogGapMs)) {
        m_tLastStatLog = now;
        LogStats();
    }
    // If address following was off, a relayed link turns it on once more than ten seconds have
    // passed since m_tConnectStart.
    if (!m_bFollowAddr && m_pTcp->IsTransLink() &&
        Span(now, m_tConnectStart) > static_cast<int64_t>(kFollowAddrRelayMs))
        m_bFollowAddr = 1;
    CopyInfo();
    m_Info.UpDateCurrentSpeed();
}
