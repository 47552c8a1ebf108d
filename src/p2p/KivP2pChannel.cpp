#include "p2p/KivP2pChannel.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "io/KivAddr.h"
#include "io/SubUdp.h"
#include "p2p/CpyRoutInfo.h"
#include "p2p/KivP2pClient.h"
#include "p2p/KivP2pHost.h"
#include "tembrix/KivConnectInfo.h"

namespace {

uint64_t Span(uint64_t now, uint64_t t) {
    const int64_t d = static_cast<int64_t>(now - t);
    return static_cast<uint64_t>(d < 0 ? -d : d);
}

// An address block of a stored packet, copied out: blocks sit at odd offsets.
struct Block {
    sockaddr_in6 a;
    Block(const unsigned char* ct, int off) { memcpy(&a, ct + off, sizeof a); }
    operator const sockaddr*() const { return reinterpret_cast<const sockaddr*>(&a); }
};

CSubUdp* SockOf(CKivBuff* b) {
    IRef* r = b->GetFromSocket();
    return r ? static_cast<CSubUdp*>(static_cast<CRef*>(r)) : nullptr;
}

}  // namespace

CKivP2pChannel::CKivP2pChannel() : m_pRemoteAddr(new sockaddr_in6()) {
    const uint64_t now = Now();
    m_tCreated = now;
    m_tStart = now;
    m_tLastPunch = now;
    for (LegState& l : m_Legs)
        l.lastRegister = now - kP2pLegStartBackMs;
}

CKivP2pChannel::~CKivP2pChannel() {
    delete m_pConnectInfo;
    if (m_pInitData)
        m_pInitData->Release();
    KivReleaseP2pLinkBuff(m_pLinkBuff);
    IKivP2pHost* host = m_pClient ? m_pClient->Host() : nullptr;
    for (CSubUdp* s : {m_pSubUdp, m_pMasterSubUdp}) {
        if (!s)
            continue;
        if (!s->IsPersistent()) {
            s->TryClose();
            if (host)
                host->P2pRemoveSocket(s->GetP2pName().c_str());
        }
        s->Release();
    }
    delete m_pRemoteAddr;
}

uint64_t CKivP2pChannel::Now() const { return GetTimer()->GetTickCount(); }

uint64_t CKivP2pChannel::NextDue() const {
    if (!m_tDue || m_bTaskRan || m_bReported || m_nState == kP2pTimedOut)
        return 0;
    return m_tDue;
}

// ============================================================ sends

void CKivP2pChannel::SendTo(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len) {
    if (!sock || !to || !m_pClient)
        return;
    sockaddr_in6 mapped;
    if (sock->IsIPV6() && to->sa_family == AF_INET) {
        KivAddrIPV4ToV6(to, &mapped);
        to = reinterpret_cast<const sockaddr*>(&mapped);
    }
    if (m_pClient->SendKivBuff(sock, to, data, len))
        m_nBytes += static_cast<uint64_t>(len);
}

bool CKivP2pChannel::LoopbackAllowed(CSubUdp* sock) const {
    // A leg bound to loopback, or one that reaches its server over loopback
    // (then the peers are on this host too).
    if (sock && KivP2pIsLoopback(sock->GetLocalAddr()))
        return true;
    const sockaddr_in6 srv = m_pClient ? m_pClient->GetServerAddr() : sockaddr_in6{};
    return KivP2pIsLoopback(reinterpret_cast<const sockaddr*>(&srv));
}

void CKivP2pChannel::SendTry(CSubUdp* sock, const sockaddr* to, const unsigned char* pkt, int copies) {
    if (!KivP2pUsableTarget(to, LoopbackAllowed(sock)))
        return;
    for (int i = 0; i < copies; ++i) {
        SendTo(sock, to, pkt, kP2pTryLen);
        ++m_nTries;
    }
}

void CKivP2pChannel::GuesSendTo(const sockaddr* to, CSubUdp* sock, const unsigned char* pkt, int copies, int kind) {
    int32_t& off = m_nGuess[kind ? 1 : 0];
    const int32_t port = static_cast<int32_t>(KivP2pPort(to)) + off;
    if (port >= 0 && port <= 65535 && (to->sa_family == AF_INET || to->sa_family == AF_INET6)) {
        sockaddr_in6 g;
        memcpy(&g, to, sizeof g);
        if (to->sa_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&g)->sin_port = htons(static_cast<uint16_t>(port));
        else
            g.sin6_port = htons(static_cast<uint16_t>(port));
        SendTry(sock, reinterpret_cast<const sockaddr*>(&g), pkt, copies);
    }
    off = off < kP2pGuessLast ? off + 1 : kP2pGuessFirst;
}

void CKivP2pChannel::TryC2CConnect(const unsigned char* ct, CSubUdp* sock, int copies) {
    if (!sock)
        return;
    unsigned char pkt[kP2pTryLen];
    KivP2pBuildHead(pkt, kP2pTryLen, kP2pCodeTry, KivP2pSwapKey(m_strKey));
    pkt[kP2pTryKindOff] = kP2pTryFirst;
    const uint8_t flags = ct[kP2pCtFlagsOff];
    const bool same = (flags & kP2pCtSameNet) != 0;
    if (flags & kP2pCtHasMaster) {
        SendTry(sock, Block(ct, kP2pCtMasterPubOff), pkt, copies);
        if (!same)
            GuesSendTo(Block(ct, kP2pCtMasterPubOff), sock, pkt, copies, 0);
        SendTry(sock, Block(ct, kP2pCtMasterLocalOff), pkt, copies);
    }
    if (flags & kP2pCtHasSub) {
        SendTry(sock, Block(ct, kP2pCtSubPubOff), pkt, copies);
        if (!same)
            GuesSendTo(Block(ct, kP2pCtSubPubOff), sock, pkt, copies, 1);
        SendTry(sock, Block(ct, kP2pCtSubLocalOff), pkt, copies);
    }
}

void CKivP2pChannel::RunPunchTask() {
    const uint64_t now = Now();
    m_tDue = 0;
    m_bLatch = 0;
    m_bTaskRan = 1;
    m_tLastPunch = now;
    if (m_bHasConnectTo && m_nState != kP2pConnected) {
        DebugStr("P5 task: burst=%d span=%d\n", kP2pBurstCopies, static_cast<int>(Span(now, m_tStart)));
        TryC2CConnect(m_ConnectTo, m_pMasterSubUdp, kP2pBurstCopies);
        TryC2CConnect(m_ConnectTo, m_pSubUdp, kP2pBurstCopies);
    }
}

void CKivP2pChannel::PunchRound(const unsigned char* ct) {
    if (m_bLatch || m_tDue)
        return;
    const uint64_t now = Now();
    const int span = static_cast<int>(Span(now, m_tStart));
    if (m_bTaskRan || m_nState > kP2pConnectToReceived || (m_nPeerRtt && m_nServerRtt) ||
        Span(now, m_tStart) > kP2pNoRttBurstMs - 1) {
        m_bTaskRan = 1;
        DebugStr("P5 punch: state=%d repeat=%d span=%d\n", m_nState, 1, span);
        TryC2CConnect(ct, m_pMasterSubUdp, 1);
        TryC2CConnect(ct, m_pSubUdp, 1);
    } else {
        DebugStr("P5 wait: peer=%d srv=%d span=%d\n", m_nPeerRtt, m_nServerRtt, span);
    }
}

void CKivP2pChannel::SendHartBreak() {
    if (m_nState != kP2pConnected)
        return;
    unsigned char pkt[kP2pHeartbeatLen];
    KivP2pBuildHead(pkt, kP2pHeartbeatLen, kP2pCodeHeartbeat, KivP2pSwapKey(m_strKey));
    CSubUdp* sock = m_pSubUdp;
    if (m_bOnMaster)
        sock = (m_nHeartbeat++ % 2 == 0) ? m_pMasterSubUdp : m_pSubUdp;
    SendTo(sock, GetRemoteAddr(), pkt, kP2pHeartbeatLen);
}

void CKivP2pChannel::SendUdpBroCast() {
    IKivP2pHost* host = m_pClient ? m_pClient->Host() : nullptr;
    if (!host)
        return;
    std::shared_ptr<const std::string> dev = host->P2pDeviceID();
    if (!dev || dev->empty())
        return;
    unsigned char pkt[kP2pLanQueryLen];
    KivP2pBuildHead(pkt, kP2pLanQueryLen, kP2pCodeLanQuery, m_strKey);
    pkt[kP2pLqTagOff] = host->P2pEngineTag();
    KivP2pPutText(pkt + kP2pLqDevOff, dev->c_str(), kP2pDevMax);
    KivP2pPutText(pkt + kP2pLqWantOff, m_strDesId.c_str(), kP2pDevMax);
    host->P2pBroadcast(pkt, kP2pLanQueryLen);
    m_bQuerySent = 1;
}

void CKivP2pChannel::SendRegisters() {
    const uint64_t now = Now();
    auto due = [&](CSubUdp* s, const LegState& l) {
        return s && Span(now, l.lastRegister) >= (l.heard ? kP2pRegisterSlowMs : kP2pRegisterFastMs);
    };
    const bool masterDue = due(m_pMasterSubUdp, m_Legs[0]);
    const bool subDue = due(m_pSubUdp, m_Legs[1]);
    if (!masterDue && !subDue)
        return;
    if (m_strKey.size() > static_cast<size_t>(kP2pKeyMax)) {
        DebugStr("P2P key %s is too long, skip register\n", m_strKey.c_str());
        return;
    }
    const sockaddr_in6 srv = m_pClient->GetServerAddr();
    const bool haveServer = srv.sin6_family == AF_INET || srv.sin6_family == AF_INET6;
    unsigned char pkt[kP2pRegisterLen];
    KivP2pBuildHead(pkt, kP2pRegisterLen, kP2pCodeRegister, m_strKey);
    KivP2pPutRtt(pkt + kP2pRegRttOff, m_nServerRtt);
    auto send = [&](CSubUdp* s, LegState& l) {
        KivP2pPutAddr(pkt + kP2pRegLocalOff, s->GetLocalAddr());
        if (l.pendingRegister && Span(now, l.pendingRegister) <= kP2pRepeatWindowMs) {
            pkt[kP2pRegRepeatOff] = 1;
        } else {
            pkt[kP2pRegRepeatOff] = 0;
            l.pendingRegister = now;
        }
        KivP2pStamp(pkt);
        if (haveServer)
            SendTo(s, reinterpret_cast<const sockaddr*>(&srv), pkt, kP2pRegisterLen);
        l.lastRegister = now;
    };
    if (!m_pMasterSubUdp)
        DebugStr("no m_pMasterSubUdp\n");
    else if (masterDue)
        send(m_pMasterSubUdp, m_Legs[0]);
    if (!m_pSubUdp) {
        DebugStr("no m_pSubUdp\n");
    } else if (subDue) {
        pkt[kP2pSubOff] = kP2pCodeRegisterSub;
        send(m_pSubUdp, m_Legs[1]);
    }
}

// ============================================================ request check and timer

void CKivP2pChannel::Report() {
    IKivP2pHost* host = m_pClient->Host();
    const uint64_t now = Now();
    DebugStr("P2P report %s state=%d tries=%u bytes=%llu guess=%d span=%d\n", m_strKey.c_str(), m_nState, m_nTries,
             static_cast<unsigned long long>(m_nBytes), m_nGuessHit == kP2pNoGuessHit ? 0 : m_nGuessHit,
             static_cast<int>(Span(now, m_tCreated)));
    if (m_nState == kP2pConnected) {
        m_bReported = 1;
        DebugStr("    ===============>>>>>>>  p2p espandtime %d on master %d\n", static_cast<int>(Span(now, m_tStart)),
                 static_cast<int>(m_bOnMaster));
        if (!m_nCaller)
            return;
        DebugStr("%d Caller P2p ok %s - %s\n", static_cast<int>(m_bOnMaster), m_strOwn.c_str(), m_strPeer.c_str());
        CSubUdp* leg = m_bOnMaster ? m_pMasterSubUdp : m_pSubUdp;
        KivGetKivTools()->TraceAddr(GetRemoteAddr());
        if (leg)
            KivGetKivTools()->TraceAddr(leg->GetLocalAddr());
        if (!host->OnP2pConnectOK(leg, GetRemoteAddr(), m_nUser, m_nCaller, m_pConnectInfo, m_pInitData, m_pLinkBuff)) {
            DebugStr("===============>>>>>>>  p2p engine full, p2p link fail %s - %s\n", m_strOwn.c_str(),
                     m_strPeer.c_str());
            if (m_pLinkBuff)
                host->ReleaseP2pLinkBuff(m_pLinkBuff, m_pConnectInfo);
            host->OnP2pFaild(m_strOwn.c_str(), m_strPeer.c_str(), m_nUser, m_pConnectInfo, m_pInitData);
        }
        return;
    }
    DebugStr("    ===============>>>>>>>  p2p timeout %d\n", static_cast<int>(Span(now, m_tStart)));
    m_bReported = 1;
    if (m_nCaller && m_pLinkBuff)
        host->ReleaseP2pLinkBuff(m_pLinkBuff, m_pConnectInfo);
    host->OnP2pFaild(m_strOwn.c_str(), m_strPeer.c_str(), m_nUser, m_pConnectInfo, m_pInitData);
}

void CKivP2pChannel::CheckP2pRequest() {
    if (!m_pClient)
        return;
    if (!m_bReported && (m_nState == kP2pConnected || m_nState == kP2pTimedOut)) {
        Report();
        return;
    }
    if (m_nCaller && !m_bReported && m_nState <= kP2pTryReceived)
        SendUdpBroCast();
    if (m_nState > kP2pTryReceived)
        return;
    SendRegisters();
}

void CKivP2pChannel::OnTimer() {
    if (m_nState == kP2pTimedOut || m_bReported || !m_pClient)
        return;
    uint64_t now = Now();
    if (m_tDue && static_cast<int64_t>(now - m_tDue) >= 0)
        RunPunchTask();
    if (m_bLatch && Span(now, m_tLatch) >= m_nLatchSteps * kP2pLatchStepMs) {
        m_bLatch = 0;
        DebugStr("P5 latch-lift: step=%d span=%d\n", m_nLatchSteps, static_cast<int>(Span(now, m_tLatch)));
        if (m_bHasConnectTo && m_nState != kP2pConnected) {
            m_tLastPunch = now;
            PunchRound(m_ConnectTo);
        }
    }
    if (Span(now, m_tLastPunch) > kP2pRoundMs) {
        m_tLastPunch = now;
        SendHartBreak();
        if (m_bHasConnectTo && m_nState != kP2pConnected)
            PunchRound(m_ConnectTo);
    }
    if (Span(now, m_tStart) >= m_pClient->GetTimeOut() && m_nState != kP2pConnected)
        m_nState = kP2pTimedOut;
}

// ============================================================ reading

int CKivP2pChannel::LegOf(CKivBuff* buff) const {
    CSubUdp* s = SockOf(buff);
    if (!s)
        return -1;
    if (s == m_pMasterSubUdp)
        return 0;
    if (s == m_pSubUdp)
        return 1;
    return -1;
}

bool CKivP2pChannel::FromServer(CKivBuff* buff) const {
    const sockaddr_in6 srv = m_pClient->GetServerAddr();
    return KivP2pSameAddr(reinterpret_cast<const sockaddr*>(buff->GetFromAddr()),
                          reinterpret_cast<const sockaddr*>(&srv));
}

bool CKivP2pChannel::FromNamedPeer(CKivBuff* buff) const {
    if (!m_bHasConnectTo)
        return false;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    for (int off : {kP2pCtMasterPubOff, kP2pCtMasterLocalOff, kP2pCtSubLocalOff, kP2pCtSubPubOff})
        if (KivP2pSameIP(from, Block(m_ConnectTo, off)))
            return true;
    return false;
}

void CKivP2pChannel::SetRemote(const sockaddr* a) {
    memset(m_pRemoteAddr, 0, sizeof *m_pRemoteAddr);
    if (a)
        memcpy(m_pRemoteAddr, a, a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

void CKivP2pChannel::OnRead(CKivBuff* buff) {
    if (!buff || !m_pClient)
        return;
    const unsigned char* d = buff->GetBuff();
    const int len = buff->GetLen();
    if (!d || len < kP2pKeyEnd)
        return;
    const bool strict = m_pClient->Host()->P2pStrictSource();
    const int sub = KivP2pSub(d, len);
    switch (sub) {
        case kP2pSubRegister:
            if ((d[kP2pSubOff] & 0x01) && (!strict || FromServer(buff)))
                OnAck(buff, LegOf(buff));
            return;
        case kP2pSubConnectTo:
            if (len >= kP2pConnectToMinLen && (!strict || FromServer(buff)))
                OnConnectTo(buff, LegOf(buff));
            return;
        case kP2pSubTry:
            if (len < kP2pTryLen || (strict && !FromNamedPeer(buff)))
                return;
            OnP2pUserConnect(buff);
            CheckP2pRequest();
            return;
        case kP2pSubReply:
            if (len < kP2pTryLen || (strict && !FromNamedPeer(buff)))
                return;
            OnP2pConnectOK(buff);
            CheckP2pRequest();
            return;
        case kP2pSubLanAnswer:
            OnLanAnswer(buff);
            return;
        default:
            return;
    }
}

void CKivP2pChannel::OnAck(CKivBuff*, int leg) {
    if (leg < 0 || !m_Legs[leg].pendingRegister)
        return;
    const uint64_t now = Now();
    const int rtt = static_cast<int>(Span(now, m_Legs[leg].pendingRegister));
    m_Legs[leg].pendingRegister = 0;
    DebugStr("P5 ack: leg=%d rtt=%d srv=%d\n", leg, rtt, m_nServerRtt);
    if (rtt < 1 || rtt > kP2pRttMaxMs)
        return;
    m_nServerRtt =
        m_nServerRtt == 0 ? static_cast<uint16_t>(rtt) : static_cast<uint16_t>((3 * m_nServerRtt + rtt + 2) / 4);
}

void CKivP2pChannel::OnConnectTo(CKivBuff* buff, int leg) {
    const unsigned char* d = buff->GetBuff();
    const int len = buff->GetLen();
    const uint64_t now = Now();
    bool dup = false;
    if (leg >= 0) {
        const uint8_t num = d[kP2pCtFlagsOff] >> kP2pCtAttemptShift;
        dup = num != 0 && num == m_Legs[leg].lastAttempt;
        m_Legs[leg].lastAttempt = num;
    }
    if (m_nState == kP2pRegistering) {
        m_bFirstConnectTo = 1;
        m_nState = kP2pConnectToReceived;
        m_tStart = now;
        m_tLastPunch = now;
    }
    if (len >= kP2pConnectToLen)
        m_nPeerRtt = KivP2pReadRtt(d, len, kP2pCtRttOff);
    const bool both = m_nPeerRtt && m_nServerRtt;
    if (!m_bLatch && !m_bTaskRan && m_nState != kP2pConnected && both) {
        const int gap = static_cast<int>(m_nPeerRtt) - static_cast<int>(m_nServerRtt);
        if (gap >= kP2pLatchMinGap) {
            int dd = ((gap + 49) / 50) * 50;
            if (dd > static_cast<int>(kP2pLatchMaxMs))
                dd = static_cast<int>(kP2pLatchMaxMs);
            m_bLatch = 1;
            m_tLatch = now;
            m_nLatchSteps = static_cast<uint8_t>(dd / static_cast<int>(kP2pLatchStepMs));
            DebugStr("P5 latch: d=%d gap=%d peer=%d srv=%d\n", dd, gap, m_nPeerRtt, m_nServerRtt);
        }
    }
    if (!m_bTaskRan && m_nState <= kP2pConnectToReceived) {
        uint64_t delay;
        if (both) {
            delay = m_bLatch ? m_nLatchSteps * kP2pLatchStepMs : 0;
        } else {
            const uint64_t span = Span(now, m_tStart);
            delay = span > kP2pNoRttBurstMs - 1 ? 0 : kP2pNoRttBurstMs - span;
        }
        const uint64_t due = now + delay;
        if (!m_tDue || static_cast<int64_t>(due - m_tDue) < 0)
            m_tDue = due;
        const uint64_t lift = m_tLatch + m_nLatchSteps * kP2pLatchStepMs;
        if (m_bLatch && static_cast<int64_t>(m_tDue - lift) < 0)
            m_tDue = lift;
    }
    m_bHasConnectTo = 1;
    // A short connect-to leaves no stale tail of an earlier one.
    const int n = len < kP2pConnectToLen ? len : kP2pConnectToLen;
    memcpy(m_ConnectTo, d, static_cast<size_t>(n));
    memset(m_ConnectTo + n, 0, static_cast<size_t>(kP2pConnectToLen - n));
    // A block the datagram holds only in part counts as absent.
    for (int off : {kP2pCtMasterPubOff, kP2pCtMasterLocalOff, kP2pCtSubLocalOff, kP2pCtSubPubOff})
        if (off + kP2pAddrSize > n)
            memset(m_ConnectTo + off, 0, kP2pAddrSize);
    m_nCtPubPort[0] = KivP2pPort(Block(m_ConnectTo, kP2pCtMasterPubOff));
    m_nCtPubPort[1] = KivP2pPort(Block(m_ConnectTo, kP2pCtSubPubOff));
    if (leg >= 0)
        m_Legs[leg].heard = 1;
    if (!dup)
        PunchRound(m_ConnectTo);
}

void CKivP2pChannel::OnP2pUserConnect(CKivBuff* buff) {
    if (m_bReported)
        return;
    if (m_nState == kP2pRegistering || m_nState == kP2pConnectToReceived || m_nState == kP2pTimedOut)
        m_nState = kP2pTryReceived;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    KivP2pPutAddr(m_ConnectTo + kP2pCtMasterPubOff, from);
    unsigned char pkt[kP2pTryLen];
    KivP2pBuildHead(pkt, kP2pTryLen, kP2pCodeReply, KivP2pSwapKey(m_strKey));
    pkt[kP2pTryKindOff] = kP2pTryFirst;
    SendTo(SockOf(buff), from, pkt, kP2pTryLen);
}

void CKivP2pChannel::OnP2pConnectOK(CKivBuff* buff) {
    const unsigned char* d = buff->GetBuff();
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    CSubUdp* sock = SockOf(buff);
    if (m_nState != kP2pConnected) {
        SetRemote(from);
        // Which public port answered: the guess that hit, when one did.
        for (int k = 0; k < 2; ++k) {
            const Block pub(m_ConnectTo, k ? kP2pCtSubPubOff : kP2pCtMasterPubOff);
            const int32_t off = static_cast<int32_t>(KivP2pPort(from)) - m_nCtPubPort[k];
            if (m_nCtPubPort[k] && KivP2pSameIP(from, pub) && off >= kP2pGuessFirst && off <= kP2pGuessLast) {
                m_nGuessHit = off;
                break;
            }
        }
        KivP2pPutAddr(m_ConnectTo + kP2pCtMasterPubOff, from);
        // The stream goes on the leg that heard the reply.
        m_bOnMaster = sock && sock == m_pMasterSubUdp ? 1 : 0;
        m_nState = kP2pConnected;
        m_tStart = Now();
        DebugStr("%s - %s  p2p OK %d - %s\r\n", m_strKey.c_str(), sock ? sock->GetP2pName().c_str() : "",
                 static_cast<int>(KivP2pPort(from)), KivAddrIpText(from).c_str());
        if (m_nGuessHit != kP2pNoGuessHit && m_nGuessHit != 0)
            DebugStr("%s p2p port guess hit offset %d\n", m_strKey.c_str(), m_nGuessHit);
    }
    if (d[kP2pTryKindOff] != kP2pReplyFinal) {
        unsigned char pkt[kP2pTryLen];
        KivP2pBuildHead(pkt, kP2pTryLen, kP2pCodeReply, KivP2pSwapKey(m_strKey));
        pkt[kP2pTryKindOff] = kP2pReplyFinal;
        SendTo(sock, from, pkt, kP2pTryLen);
    }
}

void CKivP2pChannel::OnLanAnswer(CKivBuff* buff) {
    if (m_nState == kP2pConnected)
        return;
    const unsigned char* d = buff->GetBuff();
    const int len = buff->GetLen();
    // Only the side that asked, and only once it asked.
    if (!m_nCaller || !m_bQuerySent || len < kP2pLanAnswerLen)
        return;
    sockaddr_in6 block;
    KivP2pReadAddr(d, len, kP2pLaAddrOff, &block);
    const sockaddr* b = reinterpret_cast<const sockaddr*>(&block);
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    const uint16_t port = KivP2pPort(b);
    if (port == 0)
        return;
    sockaddr_in6 target;
    memset(&target, 0, sizeof target);
    if (KivP2pSameIP(b, from)) {
        memcpy(&target, b, sizeof target);
    } else {
        // The answer's source is where the peer is; the block only says its port.
        memcpy(&target, from, from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (from->sa_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
        else
            target.sin6_port = htons(port);
    }
    SetRemote(reinterpret_cast<const sockaddr*>(&target));
    DebugStr("Local Addr:\n");
    KivGetKivTools()->TraceAddr(GetRemoteAddr());
    m_bOnMaster = 1;
    m_nState = kP2pConnected;
    m_tStart = Now();
    DebugStr("%s ****************** udpbrocast p2p OK *******************\r\n", m_strKey.c_str());
}

void CKivP2pChannel::OnLanAnswered(const sockaddr* asker) {
    if (m_bReported || m_nState == kP2pConnected)
        return;
    SetRemote(asker);
    m_bOnMaster = 1;
    m_nState = kP2pConnected;
    m_tStart = Now();
    DebugStr("%s ****************** udpbrocast p2p OK (answered) *******************\r\n", m_strKey.c_str());
}
