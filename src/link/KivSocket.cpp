#include "link/KivSocket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "base/PackHead.h"
#include "base/PacketRef.h"
#include "io/KivAddr.h"
#include "media/MediaFrame.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
const sockaddr* SA(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }
void CopyAddr(sockaddr_in6* dst, const void* src) { memcpy(dst, src, sizeof(sockaddr_in6)); }
// Same family, port and address.
bool SameAddr(const sockaddr_in6& a, const sockaddr_in6& b) {
    if (a.sin6_family != b.sin6_family || a.sin6_port != b.sin6_port)
        return false;
    if (a.sin6_family == AF_INET) {
        const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(&a);
        const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    return memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}
bool SeqIn(uint32_t s, uint32_t base, uint32_t end) {
    return static_cast<int32_t>(s - base) >= 0 && static_cast<int32_t>(s - end) < 0;
}
int64_t Span(uint64_t now, uint64_t then) { return static_cast<int64_t>(now - then); }
}  // namespace

CKivSocket::CKivSocket() {
    m_Info.SetOwner(this);
    m_WindowControl.SetKivPoint(this);
    ReasmCreate();
    m_tConnectStart = Now();
}

CKivSocket::~CKivSocket() {
    m_SendFifo[0].Clear();
    m_SendFifo[1].Clear();
    ClearFrames();
    for (int i = 0; i < 2; ++i) {
        kiv_packetreasm_destroy(m_RecvReasm[i]);
        kiv_packetreasm_destroy(m_SendReasm[i]);
    }
    if (m_pSubUdp)
        m_pSubUdp->Release();
}

uint64_t CKivSocket::Now() const { return GetTimer()->GetTickCount(); }

void CKivSocket::Bind(IKivSocketStream* stream, IKivSocketEngine* engine, IRef* subUdp, int sendShard) {
    m_pTcp = stream;
    m_pEngine = engine;
    m_nSendShard = sendShard;
    if (subUdp)
        subUdp->AddRef();
    if (m_pSubUdp)
        m_pSubUdp->Release();
    m_pSubUdp = subUdp;
}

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

void CKivSocket::ResetChannelIndexes() {
    for (int i = 0; i < 2; ++i) {
        m_SendChannel[i].SetIndex(i);
        m_RecvChannel[i].SetIndex(i);
    }
}

void CKivSocket::Reset() {
    m_SendFifo[0].Clear();
    m_SendFifo[1].Clear();
    ClearBuffs();
    ReasmCreate();
    m_nState = kLinkIdle;
    m_Info.Reset();
    m_Rtt.Reset();
    m_WindowControl.Reset();
    m_BewCounter.Reset();
    const uint64_t now = Now();
    m_tHalfOpen = m_tLastRecv = m_tConnectStart = m_tConnectBegin = m_tClose = now;
    m_tLastAlive = now;
    m_tLastTickSend = now;
    m_tLastPace = now;
    m_tProgress[0] = m_tProgress[1] = now;
    m_tLastStatLog = m_tAliveStart = now;
    m_nRecvPackets[0] = m_nRecvPackets[1] = 0;
    m_nRecvBytes = 0;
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
    m_tFecHold = m_tFecWarmEnd = m_tFecWinStart = m_tFecLog = 0;
    m_nFecWinGroups = m_nFecLastWinGroups = m_nFecHiLossWins = m_nFecBusyWins = 0;
    m_nFecDecoded = 0;
    m_nTickSeq = 1;
    m_bIdle = 1;
    m_bFollowAddr = 1;
    m_nBucket = kBucketReset;
    m_nFecPercent = kFecResetPercent;
    m_nUnOrderDis = 2;
    m_nTimerWork.store(0, std::memory_order_relaxed);
}

void CKivSocket::ClearBuffs() {
    ResetChannel();
    m_SendChannel[0].Reset();
    m_SendChannel[1].Reset();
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

void CKivSocket::ClearFrames() {
    CKivBuff* b = nullptr;
    while (m_FrameQueue.Dequeue(b) > 0 && b) {
        unsigned char rec[kMediaRecordSize] = {};
        if (b->GetExternDataPoint(rec, kMediaRecordSize) >= kMediaRecordSize && rec[0] == kMediaRecordClip) {
            IRef* clip = nullptr;
            memcpy(&clip, rec + kMediaRecordClipOff, sizeof(clip));
            if (clip)
                clip->Release();
        }
        b->Release();
        b = nullptr;
    }
}

void CKivSocket::ShutdownReassemblers() {
    for (int i = 0; i < 2; ++i) {
        kiv_packetreasm_destroy(m_RecvReasm[i]);
        kiv_packetreasm_destroy(m_SendReasm[i]);
        m_RecvReasm[i] = m_SendReasm[i] = nullptr;
    }
}

const sockaddr* CKivSocket::GetRemoteAddr() const {
    return m_nState.Get() < kLinkConnected ? SA(m_pTargetAddr) : SA(m_pRemoteAddr);
}

// ------------------------------------------------------------------ handshake

int CKivSocket::Connect(const char* host, uint16_t port) {
    m_bActive = 1;
    if (!host || !*host) {
        DebugStr("des target can not null ip or 0 port\n");
        return 0;
    }
    m_nState = kLinkIdle;
    int32_t kind = kKivResolveNone;
    if (m_pSubUdp) {
        const int fam = m_pEngine->SocketFamily(m_pSubUdp);
        FillDesAddress(fam == AF_INET6 ? 1 : 0, host, port, reinterpret_cast<sockaddr*>(&m_pTargetAddr), kKivAddrSize,
                       &kind);
    }
    if (!m_pSubUdp || kind == kKivResolveNone) {
        DebugStr("Not Init Local Addr,or Init Failed %s - %d\n", host, static_cast<int>(port));
        if (m_pTargetAddr.sin6_family != AF_INET6)
            m_pTargetAddr.sin6_family = AF_INET;
    }
    DebugStr("stream %u Kiv Connect to Server :%s - port:%d\n", static_cast<unsigned>(m_pTcp->GetStreamID()), host,
             static_cast<int>(port));
    m_strHost = host;
    m_nPort = port;
    KivGetKivTools()->TraceAddr(SA(m_pTargetAddr));
    return 1;
}

int CKivSocket::ConnectAddr(const sockaddr* addr) {
    m_bActive = 1;
    if (!addr)
        return 0;
    m_nState = kLinkIdle;
    CopyAddr(&m_pTargetAddr, addr);
    return 1;
}

void CKivSocket::StarConnect() {
    if (m_bActive && !m_bConnecting && m_nState.Get() == kLinkIdle) {
        m_bConnecting = 1;
        m_tConnectStart = Now();
    }
    DebugStr("Stream %u start try connect ...at %s\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
             m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : m_pTcp->GetPathName());
    m_pTcp->PostRunEvent(kJobTryConnect, nullptr, 0);
}

CKivBuff* CKivSocket::NewConnectPacket(uint32_t step, int dataLen, const unsigned char* data) {
    if (dataLen < 0 || !data)
        dataLen = 0;
    CKivBuff* b = GetEmptyKivBuff(kConnectPacketSize + dataLen);
    unsigned char* d = b->ChangeDataPoint(kConnectPacketSize - kUdpHeadSize + dataLen);
    if (!d) {
        b->Release();
        return nullptr;
    }
    memset(d, 0, static_cast<size_t>(kConnectPacketSize + dataLen));
    UdpHead h{};
    h.nSendIndex = static_cast<uint32_t>(Now() % kConnectModulo);
    h.nSeq = step;
    h.nDesStreamID = m_pTcp->GetDesStreamID();
    h.bType = kUdpTypeConnect;
    memcpy(d, &h, sizeof(h));
    KivStoreBe64(d + kConnectKeyOff, m_pEngine->InstanceKey(m_pSubUdp));
    if (dataLen > 0)
        memcpy(d + kConnectDataOff, data, static_cast<size_t>(dataLen));
    return b;
}

void CKivSocket::SendConnectPacket(CKivBuff* b, const sockaddr* to) {
    b->SetTo(m_pSubUdp);
    b->SetToAddr(to);
    b->CpyPtrHead();
    RowSendBuff(b);
    b->Release();
}

int CKivSocket::TryConnect() {
    const uint64_t now = Now();
    const int32_t st = m_nState.Get();
    if (m_bConnecting && (Span(now, m_tConnectStart) > m_nConnectTimeOut || m_pEngine->RefusesConnect())) {
        if (st != kLinkConnected) {
            m_nState = kLinkClosed;
            if (m_nTransID)
                m_pEngine->CloseTransChannel(m_nTransID);
            m_nTransID = 0;
            m_bConnecting = 0;
            DebugStr("TryConnect timeout %d - at:%u\n", static_cast<int>(Span(now, m_tConnectStart)),
                     static_cast<unsigned>(m_pTcp->GetStreamID()));
            KivGetKivTools()->TraceAddr(SA(m_pTargetAddr));
            OnConnected(SA(m_pTargetAddr), kConnectTimeOut, nullptr, 0);
            return 0;
        }
    }
    if (m_pTcp->IsCloseRequested()) {
        // A connected link is closed by the close path, not reported as a failed connect.
        if (st < kLinkConnected) {
            m_nState = kLinkClosed;
            DebugStr("TryConnect m_bLocalClose %d\n", static_cast<int>(Span(now, m_tConnectStart)));
            if (m_nTransID)
                m_pEngine->CloseTransChannel(m_nTransID);
            m_nTransID = 0;
            m_bConnecting = 0;
            OnConnected(SA(m_pTargetAddr), kConnectClosed, nullptr, 0);
        }
        return 0;
    }
    if (st > kLinkConnected) {
        DebugStr("kivtcp connect time out , stream %u Broken\n", static_cast<unsigned>(m_pTcp->GetStreamID()));
        return 0;
    }
    if (st == kLinkConnected)
        return 0;
    int dlen = 0;
    const unsigned char* data = m_pTcp->GetLocalConnectData(&dlen);
    CKivBuff* b = NewConnectPacket(st == kLinkHalfOpen ? kConnectStepConfirm : kConnectStepRequest, dlen, data);
    if (!b)
        return 0;
    unsigned char* d = b->GetBuff();
    KivStoreBe16(d + kConnectStreamIdOff, m_pTcp->GetStreamID());
    const KivConnectInfo* ci = m_pTcp->GetConnectInfo();
    KivConnectLink l;
    l.linkType = ci->linkType;
    l.linkIndex = ci->linkIndex;
    l.subType = ci->subType;
    l.internalType = static_cast<uint8_t>(ci->flags & 0x0f);
    l.wndIndex = ci->wndIndex;
    KivConnectWriteLink(d, l);
    d[kConnectStateOff] = static_cast<uint8_t>((st & 0x3f) << 2);
    KivStoreBe32(d + kConnectIdOff, m_nConnectID);
    memcpy(d + kConnectAddrOff, &m_pTargetAddr, kConnectAddrSize);
    SendConnectPacket(b, SA(m_pTargetAddr));
    m_pEngine->PostSendEvent(m_nSendShard);
    return 1;
}

void CKivSocket::FillLinkInto(const KivConnectFields& f) {
    KivConnectInfo* ci = m_pTcp->GetConnectInfo();
    ci->linkType = f.link.linkType;
    ci->linkIndex = f.link.linkIndex;
    ci->subType = f.link.subType;
    ci->flags = static_cast<uint8_t>((ci->flags & 0xf0) | f.link.internalType);
    ci->wndIndex = f.link.wndIndex;
    if (f.dataLen > 0 && f.data)
        m_pTcp->SetRemoteConnectData(f.data, f.dataLen);
}

// A confirm or final packet may ask to close the punching channel it came
// through; only this stream's own channel is closed, never one the peer names.
void CKivSocket::CloseTransIfOwn(CKivBuff* packet, uint32_t ownTrans) {
    const UdpHead* h = packet->EnsureHead();
    if (!(h->bType & kUdpTypeTrailer) || !(h->bFlags & kUdpFlagFinal))
        return;
    const uint32_t id = packet->m_nTail;
    if (id == 0 || id != ownTrans) {
        DebugStr("stream %u refused to close punch channel %u (own %u)\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
                 id, ownTrans);
        return;
    }
    m_pEngine->CloseTransChannel(id);
}

void CKivSocket::OnKivConnect(CKivBuff* packet) {
    if (!packet)
        return;
    KivConnectFields f;
    if (!KivConnectRead(packet->GetBuff(), packet->GetLen(), &f)) {
        DebugStr("connect packet refused: %d bytes, stream %u\n", packet->GetLen(),
                 static_cast<unsigned>(m_pTcp->GetStreamID()));
        return;
    }
    const UdpHead* h = packet->EnsureHead();
    const bool trailer = (h->bType & kUdpTypeTrailer) != 0;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(packet->GetFromAddr());
    const int32_t st = m_nState.Get();
    const uint64_t now = Now();
    switch (h->nSeq) {
        case kConnectStepRequest: {
            if (m_bActive || st == kLinkConnected || st == kLinkClosed)
                return;
            if (st != kLinkHalfOpen) {
                Reset();
                m_nState = kLinkHalfOpen;
                m_tHalfOpen = now;
                FillLinkInto(f);
                if (m_pTcp->HasSink()) {
                    DebugStr("Listener recv %d - %d\n", static_cast<int>(f.link.linkIndex),
                             static_cast<int>(f.link.linkType));
                    CCallBackTimeOut w("OnStreamPreConnect", CCallBackTimeOut::kCallBackWarnMs);
                    m_pTcp->OnStreamPreConnect(from);
                }
            }
            CopyAddr(&m_pRemoteAddr, from);
            FillLinkInto(f);
            if (trailer) {
                m_nTransID = packet->m_nTail;
                CopyAddr(&m_pTransServerAddr, from);
            }
            CKivBuff* b = NewConnectPacket(kConnectStepReply, 0, nullptr);
            if (!b)
                return;
            unsigned char* d = b->GetBuff();
            KivStoreLe16(d + kConnectStreamIdOff, m_pTcp->GetStreamID());
            memcpy(d + kConnectAddrOff, from, kConnectAddrSize);
            KivStoreBe64(d + kConnectServerTsOff, now);
            KivStoreBe64(d + kConnectClientTsOff, f.clientTs);
            SendConnectPacket(b, from);
            return;
        }
        case kConnectStepReply: {
            if (!m_bActive || st == kLinkConnected || st == kLinkClosed)
                return;
            if (st != kLinkHalfOpen) {
                const uint64_t connecting = m_bConnecting, active = m_bActive, begin = m_tConnectBegin;
                Reset();
                ResetChannel();
                m_bConnecting = connecting;
                m_bActive = active;
                m_tConnectBegin = begin;
                if (m_pTcp->HasSink()) {
                    CCallBackTimeOut w("Client OnStreamPreConnect", CCallBackTimeOut::kCallBackWarnMs);
                    m_pTcp->OnChangeWndSize();
                }
                m_pTcp->OnPreConnected();
                m_nState = kLinkHalfOpen;
                memcpy(&m_pMappedAddr, f.addr, kConnectAddrSize);
            }
            m_pTcp->SetDesStreamID(f.streamIdLe);
            CKivBuff* b = NewConnectPacket(kConnectStepConfirm, 0, nullptr);
            if (!b)
                return;
            unsigned char* d = b->GetBuff();
            KivStoreLe16(d + kConnectStreamIdOff, m_pTcp->GetStreamID());
            const KivConnectInfo* ci = m_pTcp->GetConnectInfo();
            KivConnectLink l;
            l.linkType = ci->linkType;
            l.linkIndex = ci->linkIndex;
            l.subType = ci->subType;
            l.internalType = static_cast<uint8_t>(ci->flags & 0x0f);
            l.wndIndex = ci->wndIndex;
            KivConnectWriteLink(d, l);
            KivStoreBe64(d + kConnectServerTsOff, f.serverTs);
            KivStoreBe64(d + kConnectClientTsOff, now);
            memcpy(d + kConnectAddrOff, from, kConnectAddrSize);
            SendConnectPacket(b, from);
            return;
        }
        case kConnectStepConfirm: {
            if (m_bActive)
                return;
            const uint32_t ownTrans = m_nTransID;
            if (st != kLinkConnected && trailer) {
                m_nTransID = packet->m_nTail;
                CopyAddr(&m_pTransServerAddr, from);
            }
            bool connected = false;
            if (st == kLinkHalfOpen) {
                memcpy(&m_pMappedAddr, f.addr, kConnectAddrSize);
                FillLinkInto(f);
                m_nPeerKey = f.key;
                ResetChannel();
                CloseTransIfOwn(packet, ownTrans);
                // A step 3 from the client's connect timer echoes no server
                // time: now - 0 would be the age of the clock, not a round trip.
                if (f.serverTs != 0) {
                    int sample = static_cast<int>(std::min<uint64_t>(KivGetSpanTime(f.serverTs), INT32_MAX));
                    DebugStr("server kivtick %u - rtt %d ms\n", static_cast<unsigned>(m_nPeerKey), sample);
                    m_Rtt.SetRtt(sample > 0 ? sample : 1, 1);
                } else {
                    DebugStr("server kivtick %u - no rtt sample\n", static_cast<unsigned>(m_nPeerKey));
                }
                if (m_pTcp->HasSink()) {
                    CCallBackTimeOut w("Server OnStreamPreConnect", CCallBackTimeOut::kCallBackWarnMs);
                    m_pTcp->OnChangeWndSize();
                }
                m_pTcp->OnPreConnected();
                m_nState = kLinkConnected;
                m_tConnectBegin = now;
                if (m_pTcp->GetConnectInfo()->flags & kConnectInfoFec)
                    m_pTcp->EnableFec(true);
                connected = true;
            }
            int dlen = 0;
            const unsigned char* data = m_pTcp->GetLocalConnectData(&dlen);
            CKivBuff* b = NewConnectPacket(kConnectStepFinal, dlen, data);
            if (b) {
                unsigned char* d = b->GetBuff();
                KivStoreBe64(d + kConnectClientTsOff, f.clientTs);
                memcpy(d + kConnectAddrOff, from, kConnectAddrSize);
                KivStoreLe16(d + kConnectStreamIdOff, m_pTcp->GetStreamID());
                SendConnectPacket(b, from);
            }
            if (connected)
                OnConnected(from, kConnectOk, nullptr, 0);
            return;
        }
        case kConnectStepFinal: {
            if (!m_bActive || st != kLinkHalfOpen)
                return;
            CopyAddr(&m_pRemoteAddr, from);
            memcpy(&m_pMappedAddr, f.addr, kConnectAddrSize);
            int sample = 0;
            if (f.clientTs != 0) {
                sample = static_cast<int>(std::min<uint64_t>(KivGetSpanTime(f.clientTs), INT32_MAX));
                if (sample <= 0)
                    sample = 1;
                m_Rtt.SetRtt(sample, 1);
            }
            CloseTransIfOwn(packet, m_nTransID);
            if (f.dataLen > 0 && f.data)
                m_pTcp->SetRemoteConnectData(f.data, f.dataLen);
            m_nState = kLinkConnected;
            if (m_pTcp->GetConnectInfo()->flags & kConnectInfoFec)
                m_pTcp->EnableFec(true);
            m_nPeerKey = f.key;
            DebugStr("client connectside kivtick %u - rtt %d\n", static_cast<unsigned>(m_nPeerKey), sample);
            OnConnected(SA(m_pRemoteAddr), kConnectOk, nullptr, 0);
            m_RecvChannel[0].CheckResBuffs(nullptr);
            m_RecvChannel[1].CheckResBuffs(nullptr);
            return;
        }
        default:
            return;
    }
}

void CKivSocket::OnConnected(const sockaddr* addr, int code, unsigned char*, int) {
    const uint64_t now = Now();
    DebugStr("TS:%d SUR_FRAME MODE %u - %d linktype:%d  - t:%lu - connect spend time %d ,rtt:%d\n",
             m_pTcp->IsTransLink() ? 1 : 0, 1u, m_pTcp->GetLinkDirect(), m_pTcp->GetLinkType(),
             static_cast<unsigned long>(now), static_cast<int>(Span(now, m_tConnectBegin)), m_Rtt.m_nLatest.Get());
    m_bConnecting = 0;
    m_tConnectStart = m_tLastRecv = now;
    m_tLastAlive = now;
    m_tLastTickSend = now;
    m_tProgress[0] = m_tProgress[1] = now;
    m_pTcp->SetMaxPayload(kMaxPayload);
    m_SendFifo[0].SetMaxBuffSize(kMaxPayload);
    m_SendFifo[1].SetMaxBuffSize(kMaxPayload);
    m_pTcp->OnConnected(addr, code);
    const char* name = m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : m_pTcp->GetPathName();
    if (code != kConnectOk) {
        DebugStr("Kiv Stream OnConnected faild %d - %d - %d - %s\n", static_cast<int>(m_pTcp->GetStreamID()),
                 static_cast<int>(m_pTcp->GetDesStreamID()), code, name);
        m_pTcp->OnConnectFailed(code);
        return;
    }
    m_Info.m_nLastRtt = m_Rtt.m_nLatest.Get();
    m_Info.m_nSmoothRtt = m_Rtt.m_nSRtt.Get();
    DebugStr("Kiv Stream OnConnected %u - %u - %d - %s\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
             static_cast<unsigned>(m_pTcp->GetDesStreamID()), m_Rtt.m_nLatest.Get(), name);
    KivGetKivTools()->TraceAddr(addr);
}

// ------------------------------------------------------------------ keepalive

void CKivSocket::SendKeepalive(uint8_t type, bool withWindow) {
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
    b->SetToAddr(SA(m_pRemoteAddr));
    RowSendRTPBuff(b);
    b->Release();
}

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
    // The reply goes where the keepalive came from: after a NAT rebinding of
    // an idle peer that is the only way it hears back.
    const sockaddr_in6 keep = m_pRemoteAddr;
    if (packet && m_nTransID == 0)
        CopyAddr(&m_pRemoteAddr, packet->GetFromAddr());
    SendKeepalive(kUdpTypeKeepaliveReply, true);
    m_pRemoteAddr = keep;
    m_pTcp->OnStreamLinkIdle();
}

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

void CKivSocket::OnRecvTick2(CKivBuff*) {
    m_nTickUnanswered = 0;
    if (m_nAliveState == 1) {
        m_nAliveState = 2;
        AnswerAlive(1, "tcp %u alive\n");
    }
    ++m_nTickSeq;
    m_pTcp->OnStreamLinkIdle();
}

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
    return 0;
}

void CKivSocket::SendCheckAlive() {
    if (m_nState.Get() != kLinkConnected)
        return;
    m_nAliveState = 1;
    SendKeepalive(kUdpTypeKeepalive, false);
    m_tLastTickSend = Now();
}

void CKivSocket::OnTimer() {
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
    if (work)
        m_nTimerWork.fetch_or(work, std::memory_order_relaxed);
    const int64_t silenceLimit = std::min<int64_t>(static_cast<int64_t>(m_Rtt.m_nT1.Get()) + 50, 60000);
    if (!m_bSilence.Get() && m_SendChannel[1].m_nInFlight > 0 && Span(now, m_tLastRecv) >= silenceLimit) {
        m_bSilence = 1;
        if (!m_bFrozen) {
            m_bFrozen = 1;
            m_nFreezeMark = m_BewCounter.m_nLastSendIndex.Get();
            if (IsMpSession()) {
                m_tFreeze = now;
                const int64_t r = m_WindowControl.GetRate();
                m_WindowControl.m_nSafeFloor = r > 40959 ? r / 4 : kRateMin;
                m_pTcp->CpyResendBuffToMaster(0);
            } else if (m_WindowControl.GetMode() != CWindowControl::kModeQuick) {
                m_WindowControl.EnterQuickMode(static_cast<int>(Span(now, m_tLastRecv)));
            }
        }
    }
    if (m_bFrozen && IsMpSession() && Span(now, m_tFreeze) > static_cast<int64_t>(kFreezeRefreshMs)) {
        m_tFreeze = now;
        m_pTcp->PostFillBuff(1);
    }
    if (m_nAliveState == 1) {
        if (Span(now, m_tAliveStart) <= static_cast<int64_t>(kAliveProbeMs)) {
            SendCheckAlive();
        } else {
            m_nAliveState = 0;
            AnswerAlive(0, "tcp not alive at ontimer\n");
        }
    }
}

void CKivSocket::Close() {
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
    m_bIdle = 0;
    m_pTcp->PostFillBuff(1);
}

void CKivSocket::DoDelayClose() {
    if (!m_pTcp->IsLocalClose())
        PostFinBuff();
}

void CKivSocket::PostCloseNotifyNow(int discard) {
    if (!m_pTcp->IsMpMaster() && discard) {
        m_SendFifo[1].Clear();
        m_SendChannel[1].MarkNoSendBuffsToFinBuff();
    }
    PostFinBuff();
    m_nBucket = kFinBurstBucket;
    m_tLastPace = Now() - 1;
    SendBuffs();
}

void CKivSocket::PostDelayCloseEvent(int discard) {
    PostCloseNotifyNow(discard);
    m_pTcp->SetCloseRequestTick(Now());
}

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
            m_pTcp->OnRemoteBroken(0);
        }
    }
    m_pTcp->SetWaitEvent();
}

void CKivSocket::OnRemoteBroken(int reason) {
    if (m_nState.Get() != kLinkConnected || m_pTcp->IsBrokenReported())
        return;
    m_nTransID = 0;
    m_tClose = Now();
    m_pTcp->SetWaitEvent();
    m_pTcp->OnRemoteBroken(reason);
}

void CKivSocket::SetTimerTimeout(int connect, int link, int tick) {
    if (connect > 0)
        m_nConnectTimeOut = connect * 1000;
    if (link > 0)
        m_nLinkTimeOut = link * 1000;
    if (tick > 0)
        m_nTickTimeOut = tick * 1000;
}

// ------------------------------------------------------------------ threads

void CKivSocket::PostTimer50() { m_pTcp->PostRunEvent(kJobTimer50, nullptr, 0); }

void CKivSocket::PostTimer1s() { m_pTcp->PostRunEvent(kJobTimer1s, nullptr, 0); }

void CKivSocket::RunJob(int job, CKivBuff*, int code) {
    switch (job) {
        case kJobDelayClose:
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

// ------------------------------------------------------------------ receive

bool CKivSocket::IsValidLinkPacket(CKivBuff* packet) {
    if (!packet || m_nState.Get() != kLinkConnected)
        return false;
    const UdpHead* h = packet->EnsureHead();
    if (h->nDesStreamID != m_pTcp->GetStreamID())
        return false;
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    switch (h->bType & kUdpTypeMask) {
        case kUdpTypeData: {
            const CChannel& r = m_RecvChannel[c];
            return SeqIn(h->nSeq, r.m_nWndBase, r.m_nWndEnd);
        }
        case kUdpTypeFecRepair: {
            KivFecRepairInfo ri;
            if (!KivFecReadRepair(packet->GetBuff(), packet->GetLen(), &ri))
                return false;
            const CChannel& r = m_RecvChannel[c];
            return SeqIn(ri.firstSeq + ri.k - 1, r.m_nWndBase, r.m_nWndEnd);
        }
        case kUdpTypeAck: {
            KivAckFields a;
            if (!KivAckParse(packet->GetBuff(), packet->GetLen(), &a))
                return false;
            const CChannel& s = m_SendChannel[c];
            return static_cast<int32_t>(a.nCumAck - s.m_nWndBase) >= 0 &&
                   static_cast<int32_t>(a.nCumAck - s.m_nNextSeq) <= 0;
        }
        case kUdpTypeKeepaliveReply:
            // Only a reply that answers a keepalive or probe of ours.
            return m_nTickUnanswered > 0 || m_nAliveState == 1;
        default:
            return false;
    }
}

int CKivSocket::FollowPeerAddr(CKivBuff* packet, bool accepted) {
    if (!accepted || !packet || !m_bFollowAddr || m_nTransID || m_pTcp->IsTransLink() ||
        m_nState.Get() != kLinkConnected)
        return 0;
    const sockaddr_in6* from = packet->GetFromAddr();
    if (from->sin6_family != AF_INET && from->sin6_family != AF_INET6)
        return 0;
    if (SameAddr(*from, m_pRemoteAddr))
        return 0;
    char was[100], now[100];
    KivGetKivTools()->GetAddrString(was, SA(m_pRemoteAddr));
    KivGetKivTools()->GetAddrString(now, reinterpret_cast<const sockaddr*>(from));
    DebugStr("stream %u peer address %s moved to %s\n", static_cast<unsigned>(m_pTcp->GetStreamID()), was, now);
    CopyAddr(&m_pRemoteAddr, from);
    ++m_nAddrFollowed;
    return 1;
}

int CKivSocket::OnAck(CKivBuff* ack) {
    if (!ack)
        return 0;
    m_bSilence = 0;
    const bool valid = IsValidLinkPacket(ack);
    const int c = (ack->EnsureHead()->bType & kUdpTypeChannel) ? 1 : 0;
    const int n = m_SendChannel[c].CheckAcks(ack);
    if (c == 1)
        FreeFrozenState();
    FollowPeerAddr(ack, valid);
    return n;
}

void CKivSocket::_OnRead(CKivBuff* packet) {
    if (!packet)
        return;
    const UdpHead* h = packet->EnsureHead();
    const int t = h->bType & kUdpTypeMask;
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    const int32_t st = m_nState.Get();
    if (t == kUdpTypeConnect) {
        if (st != kLinkClosed && !m_pTcp->IsCloseRequested() && !m_pTcp->IsDropped()) {
            OnKivConnect(packet);
            m_pEngine->PostSendEvent(m_nSendShard);
        }
        return;
    }
    if (!(st == kLinkConnected || (m_bActive && st == kLinkHalfOpen)))
        return;
    const bool valid = IsValidLinkPacket(packet);
    switch (t) {
        case kUdpTypeKeepalive:
            if (packet->GetLen() > kKeepaliveSize - 1)
                m_pTcp->SetRemoteRecvWindow(static_cast<int32_t>(KivLoadBe32(packet->GetBuff() + kUdpHeadSize)), 0);
            OnRecvTick1(packet);
            if (IsNoSendBuffs()) {
                m_tLastAlive = m_tLastRecv;
                m_tProgress[0] = m_tProgress[1] = m_tLastRecv;
            }
            break;
        case kUdpTypeKeepaliveReply:
            if (packet->GetLen() > kKeepaliveSize - 1)
                m_pTcp->SetRemoteRecvWindow(static_cast<int32_t>(KivLoadBe32(packet->GetBuff() + kUdpHeadSize)), 0);
            m_tLastAlive = m_tLastRecv;
            m_tProgress[0] = m_tProgress[1] = m_tLastRecv;
            OnRecvTick2(packet);
            break;
        case kUdpTypeNotify:
            ++m_nRecvPackets[c];
            m_RecvChannel[c].AddNotifyBuff(packet);
            break;
        case kUdpTypeData:
            ++m_nRecvPackets[c];
            m_RecvChannel[c].AddReadBuff(packet);
            break;
        case kUdpTypeUnreliable:
            m_pTcp->OnUnSafeBuffRec(packet);
            break;
        case kUdpTypeFecRepair:
            m_RecvChannel[c].AddFecRePairBuff(packet);
            break;
        default:
            DebugStr("erro kiv head type %d - len:%d\n", t, packet->GetLen());
            return;
    }
    FollowPeerAddr(packet, valid);
}

void CKivSocket::InternalArrivedKivBuff(CKivBuff* packet) {
    if (m_bPostFin.Get())
        return;
    const UdpHead* h = packet->EnsureHead();
    if (h->bFlags & kUdpFlagChainNode) {
        m_pTcp->OnMpReadPacket(packet);
        return;
    }
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    m_pTcp->CountDelivered(c);
    if (h->bFlags & kUdpFlagFec) {
        // The receive group still reads this packet from its header on to
        // rebuild its neighbours: the reassembler gets a copy whose start
        // may move, not the shared buffer.
        CKivBuff* copy = packet->Clone();
        copy->Offsize(kUdpHeadSize);
        OnReadPack(c, copy);
        copy->Release();
        return;
    }
    packet->Offsize(kUdpHeadSize);
    OnReadPack(c, packet);
}

void CKivSocket::InternalSendedKivBuff(CKivBuff* packet) {
    if (m_bPostFin.Get())
        return;
    const UdpHead* h = packet->EnsureHead();
    if (h->bFlags & kUdpFlagChainNode) {
        m_pTcp->OnMpWritePacket(packet);
        return;
    }
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    m_pTcp->CountAcked(c);
    if (m_pTcp->IsFileMode()) {
        m_pTcp->OnKivWriteEvent(packet->GetLen() - kUdpHeadSize);
        return;
    }
    packet->Offsize(kUdpHeadSize);
    OnWritePack(c, packet);
}

void CKivSocket::OnReadPack(int channel, CKivBuff* packet) {
    const int ch = channel ? 1 : 0;
    CPacketReassembler* r = m_RecvReasm[ch];
    const int n = kiv_packetreasm_feed(r, packet, 1);
    if (n == kKivReasmProtocolError)
        DebugStr("stream %u channel %d message head refused\n", static_cast<unsigned>(m_pTcp->GetStreamID()), ch);
    const int ready = kiv_packetreasm_getreadycount(r);
    for (int i = 0; i < ready; ++i) {
        CPacketRef* m = kiv_packetreasm_getready(r, i);
        if (!m || kiv_packetref_getpayloadlen(m) <= 0)
            continue;
        const bool internal = kiv_packetref_isinternal(m) != 0;
        const int e = internal ? 2 : ch;
        const bool enc = kiv_packetref_isencrypted(m) != 0;
        if (enc)
            m_pTcp->NotifyPeerEncrypted();
        if (m_pTcp->IsCryptActive(e)) {
            if (!enc) {
                // Refused, reported, and the rest of the batch still goes through.
                DebugStr("stream %u refused unencrypted message on encrypting channel %d\n",
                         static_cast<unsigned>(m_pTcp->GetStreamID()), e);
                m_pTcp->NotifyCryptRefused(e);
                continue;
            }
            if (m_pTcp->CryptDecryptPacket(e, m) < 0)
                break;
        } else if (enc) {
            m_pTcp->NotifyCryptFail(5);
            break;
        }
        if (internal) {
            CKivBuff* b = kiv_packetref_trygetcontiguousbuff(m);
            if (!b)
                continue;
            PACKHEAD head;
            KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), kPackFlagInternal,
                             static_cast<uint32_t>(b->GetLen()));
            m_pTcp->OnInteralReadEventBuff(ch, b, head);
            b->Release();
        } else {
            m_pTcp->OnEventBuffsV(m, kiv_packetref_isframe(m), ch);
            m_Info.m_nMsgRead[ch] += 1;
        }
    }
    kiv_packetreasm_clearready(r);
}

void CKivSocket::OnWritePack(int channel, CKivBuff* packet) {
    const int ch = channel ? 1 : 0;
    CPacketReassembler* r = m_SendReasm[ch];
    kiv_packetreasm_feed(r, packet, m_pEngine->WriteEventEnabled() ? 1 : 0);
    const int ready = kiv_packetreasm_getreadycount(r);
    for (int i = 0; i < ready; ++i) {
        CPacketRef* m = kiv_packetreasm_getready(r, i);
        if (!m || kiv_packetref_getpayloadlen(m) <= 0)
            continue;
        if (kiv_packetref_isinternal(m)) {
            const bool view = kiv_packetref_ispayloadviewready(m) != 0;
            CKivBuff* b = view ? kiv_packetref_getpayloadview(m) : kiv_packetref_trygetcontiguousbuff(m);
            if (!b)
                continue;
            PACKHEAD head;
            KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), kPackFlagInternal,
                             static_cast<uint32_t>(kiv_packetref_getpayloadlen(m)));
            m_pTcp->OnInteralWriteEventBuff(ch, b, head);
            if (!view)
                b->Release();
        } else {
            m_pEngine->FireEventV(ch ? 103 : 105, m, kiv_packetref_isframe(m) ? 1 : 0);
            m_Info.m_nMsgWritten[ch] += 1;
        }
    }
    kiv_packetreasm_clearready(r);
}

// ------------------------------------------------------------------ send

bool CKivSocket::IsMpSession() { return LinkState()->m_bMultipathMember || m_pTcp->IsMpMaster(); }

bool CKivSocket::IsMpPath() { return LinkState()->m_bMultipathMember && !m_pTcp->IsMpMaster(); }

int CKivSocket::FillChannelBuffs(int channel) {
    const int ch = channel ? 1 : 0;
    if (ch == 1 && m_bFrozen && Span(Now(), m_tFreeze) > static_cast<int64_t>(kFreezeFillMs))
        return 0;
    return IsMpPath() ? MpFillChannelBuffs(ch) : SpFillChannelBuffs(ch);
}

int CKivSocket::SpFillChannelBuffs(int channel) {
    if (m_nState.Get() != kLinkConnected || m_SendFifo[channel].GetCount() == 0)
        return 1;
    CChannel& sc = m_SendChannel[channel];
    int h = sc.IsMaxBufferHungry();
    if (!h)
        return 0;
    bool moved = false;
    for (;;) {
        CKivBuff* b = m_SendFifo[channel].GetBuff();
        if (!b)
            break;
        b->SetTo(m_pSubUdp);
        b->SetToAddr(SA(m_pRemoteAddr));
        sc.AddSendBuff(b, 0);
        b->Release();
        moved = true;
        h = sc.IsMaxBufferHungry();
        if (!h)
            break;
    }
    if (moved)
        m_bIdle = 0;
    return h;
}

int CKivSocket::MpFillChannelBuffs(int channel) {
    if (m_nState.Get() != kLinkConnected)
        return 1;
    IRef* ref = nullptr;
    CKivSocket* master = m_pTcp->AcquireMpMaster(&ref);
    if (!master) {
        if (ref)
            ref->Release();
        return 0;
    }
    CFifoArray& src = master->m_SendFifo[channel];
    int h = 1;
    if (src.GetCount() > 0) {
        CChannel& sc = m_SendChannel[channel];
        h = sc.IsMaxBufferHungry();
        bool moved = false;
        while (h) {
            CKivBuff* b = src.GetBuff();
            if (!b)
                break;
            b->SetTo(m_pSubUdp);
            b->SetToAddr(SA(m_pRemoteAddr));
            sc.AddSendBuff(b, 0);
            b->Release();
            moved = true;
            h = sc.IsMaxBufferHungry();
        }
        if (moved)
            m_bIdle = 0;
    }
    if (ref)
        ref->Release();
    return h;
}

void CKivSocket::SendArray(CFifoArray* src, int channel, long post, long frame, long sub) {
    if (!src || src->GetTotalBuffLength() == 0)
        return;
    const int ch = channel ? 1 : 0;
    m_bIdle = 0;
    if (frame)
        m_SendFifo[ch].BuildSendBuff2Frame(src, static_cast<int>(frame), static_cast<int>(sub));
    else
        m_SendFifo[ch].BuildSendBuff(src, static_cast<int>(sub));
    if (post)
        m_pTcp->PostFillBuff(ch);
}

int CKivSocket::SendBuff(int channel, const unsigned char* data, int len, int frame) {
    const int ch = channel ? 1 : 0;
    if (!IsConnected() || !data || len <= 0)
        return 0;
    const int ok = frame ? m_SendFifo[ch].BuildSendBuff2Frame(data, len, frame, 0, 0)
                         : m_SendFifo[ch].BuildSendBuff(data, len, 1, 0, 0);
    if (ok)
        m_bIdle = 0;
    return ok;
}

void CKivSocket::SendBuffs() {
    const int64_t W = m_WindowControl.GetRate();
    const int64_t R = m_Cfg.w[KivCfg::kFixedRate] ? m_Cfg.w[KivCfg::kFixedRate] : W;
    const uint64_t now = Now();
    const int32_t d = std::abs(static_cast<int32_t>(now - m_tLastPace.Get()));
    m_tLastPace = now;
    int64_t b;
    if (d <= 0) {
        b = m_nBucket;
        if (b <= 0)
            return;
    } else {
        int64_t c = static_cast<int64_t>(std::min<__int128>(static_cast<__int128>(R) * d, INT64_MAX / 4));
        if (m_nPeerMinLoss > 5 && m_Cfg.w[KivCfg::kFixedRate] == 0) {
            const int64_t x = m_nPeerMinLoss - m_WindowControl.GetExpectLost();
            if (x > 0)
                c = std::min(c + c * (x + 8) / 100, 2 * c);
        }
        const int64_t K = std::min(std::max<int64_t>(W * 1500, kBucketReset), kBucketCapMax);
        if (m_nBucket < K)
            m_nBucket = std::min(m_nBucket + c, K);
        else
            m_nBucket = K;
        b = m_nBucket;
        if (b <= 0)
            return;
    }
    const int n = b > kBudgetCapBucket ? kBudgetCap : static_cast<int>(b / 1000);
    if (n == 0)
        return;
    int b0 = n, b1 = n;
    int64_t s = m_SendChannel[0].SendMultBuffs(b0);
    s += m_SendChannel[1].SendMultBuffs(b1);
    if (s == 0)
        return;
    if (m_nBucket > 0)
        m_nBucket -= 1000 * s;
}

int CKivSocket::IsSendTickDue() {
    if (m_WindowControl.GetMode() == CWindowControl::kModeQuick)
        return 1;
    const int64_t W = m_WindowControl.GetRate();
    if (W <= 0)
        return 1;
    const int64_t i = std::min<int64_t>(kTurnWindowRate / W, kTurnMaxGapMs);
    if (i == 0)
        return 1;
    const int64_t gap = std::llabs(static_cast<int64_t>(Now() - m_tLastPace.Get()));
    return gap >= i ? 1 : 0;
}

void CKivSocket::RowSendBuff(CKivBuff* packet) { RowSendOn(packet, KivSendLane::kNormal); }

void CKivSocket::RowSendRTPBuff(CKivBuff* packet) { RowSendOn(packet, KivSendLane::kRtp); }

void CKivSocket::RowSendOn(CKivBuff* packet, KivSendLane lane) {
    packet->SetOwnerTcp(this);
    if (m_nTransID) {
        UdpHead* h = packet->GetSendHead();
        h->bFlags |= kUdpFlagRelay;
        if (packet->m_nTail != m_nTransID) {
            h->bType |= kUdpTypeTrailer;
            packet->m_nTail = m_nTransID;
            packet->SetToAddr(SA(m_pTransServerAddr));
        }
    }
    m_pEngine->SendKivBuff(packet, lane);
}

void CKivSocket::SendMsgBuff(CKivBuff* packet) { RowSendRTPBuff(packet); }

void CKivSocket::InternalSendKivBuff(const int& channel, CKivBuff* packet) {
    packet->m_bSendState = 1;
    m_SendChannel[channel ? 1 : 0].OnSendBuffBefore(packet);
    RowSendBuff(packet);
}

void CKivSocket::OnSendNewBuff(int channel, CKivBuff* packet) {
    if ((packet->m_bSendFlags & kBuffFlagClone) || m_bPostFin.Get() || !m_pTcp->IsFecEnabled())
        return;
    const int ch = channel ? 1 : 0;
    CKivFecEnGroup* g = m_SendChannel[ch].GetFecEnGroup();
    if (g->GetK() == 0) {
        if (ch == 0)
            g->Init(5, 7);
        else
            g->Init(5, 6);
    }
    if (g->Push(packet) == 2)
        UpdateFecParmas(ch);
}

void CKivSocket::SendKivInternalMsg(const unsigned char* data, int length, int command) {
    if (m_nState.Get() != kLinkConnected || m_bPostFin.Get()) {
        DebugStr("[SendInt] DROP cmd=%d len=%d state=%d bPostFin=%d sid=%u\n", command, length, m_nState.Get(),
                 static_cast<int>(m_bPostFin.Get()), m_pTcp ? static_cast<unsigned>(m_pTcp->GetStreamID()) : 0u);
        return;
    }
    const int n = (length > 0 ? length : 0) + kInternalHeadSize;
    CKivBuff* b = GetEmptyKivBuff(n);
    unsigned char* d = b->ChangePoint(n, 1);
    if (!d) {
        b->Release();
        return;
    }
    memset(d, 0, static_cast<size_t>(n));
    d[0] = 2;
    d[1] = static_cast<uint8_t>(command);
    KivStoreBe32(d + 3, static_cast<uint32_t>(n));
    if (length > 0 && data)
        memcpy(d + kInternalHeadSize, data, static_cast<size_t>(length));
    m_pTcp->SendInternalKivCmd(0, d, n);
    b->Release();
}

void CKivSocket::DoLinkCpy(CKivSocket* donor) {
    if (!donor || !donor->m_pTcp)
        return;
    DebugStr("DoLinkCpy ...%u  From %u\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
             static_cast<unsigned>(donor->m_pTcp->GetStreamID()));
    if (!m_bActive)
        m_pEngine->FilterRemove(m_nState.Get() > kLinkHalfOpen ? SA(m_pRemoteAddr) : SA(m_pTargetAddr),
                                m_pTcp->GetDesStreamID(), m_nConnectID);
    if (!donor->m_bActive)
        m_pEngine->FilterRemove(donor->GetRemoteAddr(), donor->m_pTcp->GetDesStreamID(), donor->m_nConnectID);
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
        for (uint32_t seq = ch.m_nWndBase; seq != ch.m_nNextSeq; ++seq)
            if (CKivBuff* b = ch.m_SendRing.Find(seq))
                b->SetToAddr(to);
    }
}

void CKivSocket::FreeFrozenState() {
    if (m_bFrozen && static_cast<int32_t>(m_nFreezeMark - m_SendChannel[1].m_nHighEcho) < 0) {
        m_bFrozen = 0;
        m_tFreeze = 0;
        if (IsMpSession())
            m_pTcp->PostFillBuff(1);
    }
}

// ------------------------------------------------------------------ queries

int32_t CKivSocket::GetMaxUnOrderDis(int channel) {
    if (m_Cfg.w[KivCfg::kGameMode] != 0 || channel == 0)
        return 1;
    return m_nUnOrderDis;
}

void CKivSocket::ResetReadBuffsCount() {
    m_RecvChannel[0].m_nAckReqPending = 0;
    m_RecvChannel[1].m_nAckReqPending = 0;
    m_nRecvPackets[0] = m_nRecvPackets[1] = 0;
}

void CKivSocket::SendChannelAcks(int n) {
    if (m_RecvChannel[1].m_nAckReqPending >= n && m_RecvChannel[1].m_nAckReqPending > 0)
        m_RecvChannel[1].SendAcks();
    if (m_RecvChannel[0].m_nAckReqPending >= n && m_RecvChannel[0].m_nAckReqPending > 0)
        m_RecvChannel[0].SendAcks();
}

void CKivSocket::ClearNoSendData(int channel) { m_SendFifo[channel ? 1 : 0].Clear(); }

int64_t CKivSocket::GetExpectWindowSize() { return m_SendChannel[1].GetExpectWindowSize(); }

int CKivSocket::IsFullBuffs(int channel) {
    if (m_nState.Get() != kLinkConnected)
        return 1;
    if (channel != 1)
        return 0;
    if (IsMpPath())
        return m_SendChannel[1].IsMaxBufferHungry() ? 0 : 1;
    return !m_SendChannel[1].IsMaxBufferHungry() || m_SendFifo[1].GetCount() > kFullFifoPackets ? 1 : 0;
}

int CKivSocket::IsNoSendBuffs() {
    return m_SendChannel[0].m_SendRing.GetCount() == 0 && m_SendChannel[1].m_SendRing.GetCount() == 0 &&
                   m_SendFifo[0].GetCount() == 0 && m_SendFifo[1].GetCount() == 0
               ? 1
               : 0;
}

int CKivSocket::IsAllSendDone(int channel) {
    const int ch = channel ? 1 : 0;
    return m_SendChannel[ch].m_SendRing.GetCount() == 0 && m_SendFifo[ch].GetCount() == 0 ? 1 : 0;
}

int64_t CKivSocket::GetAppBuffAndKivWndBuffSize() {
    int64_t n = m_SendFifo[0].GetTotalBuffLength() + m_SendFifo[1].GetTotalBuffLength();
    for (int i = 0; i < 2; ++i)
        n += m_SendChannel[i].m_SendRing.m_nHeldBytes - m_SendChannel[i].m_SendRing.m_nAckedBytes;
    return n;
}

int64_t CKivSocket::GetBuffWindow(int channel) {
    if (channel < 0 || channel > 1)
        return 0;
    return m_SendFifo[channel].GetTotalBuffLength();
}

void CKivSocket::OnTimer1sCallbacks() { m_pTcp->LoopSeconsTimerCall(); }

void CKivSocket::ChanProgress(int channel) {
    const uint64_t now = Now();
    m_tProgress[channel ? 1 : 0] = now;
    m_tLastAlive = now;
}

void CKivSocket::ChanAddressBuff(CKivBuff* buff) {
    buff->SetTo(m_pSubUdp);
    buff->SetToAddr(SA(m_pRemoteAddr));
    buff->SetOwnerTcp(this);
}

void CKivSocket::PostSendEvent() { m_pEngine->PostSendEvent(m_nSendShard); }

void CKivSocket::RateSetBdp(int64_t bytes, int32_t packets) {
    CKivStreamLinkState* s = LinkState();
    s->m_nBdpBytes = bytes;
    s->m_nBdpPackets = packets;
}

void CKivSocket::RateQuickModeEntered() {
    m_nUnOrderDis = 2;
    m_nLastLoss = 0;
    m_nPeerMinLoss = 0;
    m_SendChannel[1].m_LostReturn.Reset();
    m_RecvChannel[1].m_LostCount.Reset();
    m_pTcp->PostRunEvent(kJobClearKivLost, nullptr, 0);
}

void CKivSocket::BuffOwnerMarked(CKivBuff* buff, int payloadLen) {
    if (payloadLen > 0)
        m_nSendBytes += static_cast<uint32_t>(payloadLen);
    m_BewCounter.m_nSentBytes = static_cast<int32_t>(m_nSendBytes.Get());
    // The freeze mark and the estimator pair transmit counters of the byte
    // channel; channel 0 counts its own.
    if (buff->EnsureHead()->bType & kUdpTypeChannel)
        m_BewCounter.MarkBuff(buff);
}

// ------------------------------------------------------------------ one-second timer

bool CKivSocket::EverythingSent() {
    const bool rings = m_SendChannel[0].m_SendRing.GetCount() == 0 && m_SendChannel[1].m_SendRing.GetCount() == 0;
    if (IsMpPath())
        return rings;
    return rings && m_SendFifo[0].GetCount() == 0 && m_SendFifo[1].GetCount() == 0;
}

bool CKivSocket::ClosingChecks() {
    const uint64_t now = Now();
    const int32_t delayLimit = m_pTcp->GetDelayedCloseLimit();
    const int64_t limit = std::max<int64_t>(
        4 * std::max<int64_t>(static_cast<int64_t>(m_Rtt.m_nLatest.Get()) + 100, m_Rtt.m_nT2.Get()), delayLimit);
    const int64_t since = Span(now, m_pTcp->GetCloseRequestTick());
    const unsigned me = m_pTcp->GetStreamID(), peer = m_pTcp->GetDesStreamID();
    if (m_bPostFin.Get() && !m_bFinRecv) {
        if (since > limit) {
            DebugStr("stream %u-%u Fin-Wait delay time out %d ,force close %d\n", me, peer, static_cast<int>(since),
                     delayLimit);
            m_pTcp->SetCloseRequestTick(now);
            m_pTcp->PostRunEvent(kJobLocalClose, nullptr, 0);
        }
        return true;
    }
    const bool sent = m_bIdle.Get() != 0;
    if (m_pTcp->IsSendAllThenClose()) {
        if (!sent)
            return false;
        m_pTcp->SetCloseRequestTick(now);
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

bool CKivSocket::LinkChecks() {
    const uint64_t now = Now();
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
        OnRemoteBroken(1);
        return true;
    }
    const int64_t m = Span(now, std::max(m_tProgress[0], m_tProgress[1]));
    if (m >= L && !m_bIdle.Get()) {
        KivGetKivTools()->GetAddrString(addr, SA(m_pRemoteAddr));
        DebugStr("Direct:%d - %d ms LINK TIME OUT NODATA IDLE MSG %d src - des: %d - %s - %d - %s\n",
                 static_cast<int>(m_bActive), static_cast<int>(m), static_cast<int>(m_pTcp->GetStreamID()),
                 static_cast<int>(m_pTcp->GetDesStreamID()), addr, static_cast<int>(m_bIdle.Get()),
                 m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : "");
        m_Info.UpDateCurrentSpeed();
        OnRemoteBroken(1);
        return true;
    }
    return false;
}

void CKivSocket::LogStats() {
    CBuffMapLists& r = m_SendChannel[1].m_SendRing;
    const uint64_t recv = m_Info.m_nRecvBytes.Get();
    const unsigned pct = static_cast<unsigned>(static_cast<uint64_t>(m_nFecDecoded) * 100 / (recv ? recv : 1));
    DebugStr(
        "FecDecode Size %u / %llu = FecPercent: %d - fec %d -unorder %d -or %d: SendBuff:suc:%d- "
        "uc:%d-cd:%d-us:%d-ts:%d "
        "- syn:%u fifo: %llu lst:%d-%d\n",
        m_nFecDecoded, static_cast<unsigned long long>(recv), static_cast<int>(pct), m_nFecPercent,
        m_Cfg.w[KivCfg::kGameMode] ? 1 : m_nUnOrderDis, static_cast<int>(m_RecvChannel[1].m_nReorder), r.m_nInFlight,
        r.m_nHeldBytes - r.m_nAckedBytes, r.m_nAckedBytes, r.m_nHeldBytes - r.m_nInFlight - r.m_nAckedBytes,
        r.m_nHeldBytes, static_cast<unsigned>(m_SendChannel[1].m_nProbes),
        static_cast<unsigned long long>(m_SendFifo[1].GetTotalBuffLength()), m_nLastLoss, m_nPeerMinLoss);
}

void CKivSocket::CopyInfo() {
    m_Info.m_nLastRtt = m_Rtt.m_nLatest.Get();
    m_Info.m_nRecvWndEnd = m_RecvChannel[1].m_nWndEnd;
    m_Info.m_nSmoothRtt = m_Rtt.m_nSRtt.Get();
    m_Info.m_nFecPercent = static_cast<uint64_t>(std::max(m_nFecPercent, 0));
    m_Info.m_nSendWndEnd = m_SendChannel[1].m_nWndEnd;
    m_Info.m_nLossPercent = static_cast<uint64_t>(std::max(m_nLastLoss, 0));
    const int32_t fixed = m_Cfg.w[KivCfg::kFixedRate];
    m_Info.m_nSendRate = static_cast<uint64_t>(fixed ? fixed : m_WindowControl.GetRate());
    m_Info.m_nBucket = static_cast<uint64_t>(std::max<int64_t>(m_nBucket / 1000, 0));
    m_Info.m_nTailProbes = m_SendChannel[1].m_nProbes;
    m_Info.m_nInFlight = m_SendChannel[1].m_nInFlight;
    m_Info.m_nBdp = static_cast<int32_t>(std::min<int64_t>(LinkState()->m_nBdpBytes, INT32_MAX));
}

void CKivSocket::OnTimer1sAlgo() {
    const int32_t st = m_nState.Get();
    const uint64_t now = Now();
    if (st != kLinkConnected) {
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
    m_bIdle = EverythingSent() ? 1 : 0;
    if (m_pTcp->IsCloseRequested() && ClosingChecks())
        return;
    if (LinkChecks())
        return;
    if (m_bIdle.Get() && m_bActive)
        SendTick();
    if (GetKivGlobalCfg()->streamStatsLog && Span(now, m_tLastStatLog) > static_cast<int64_t>(kStatLogGapMs)) {
        m_tLastStatLog = now;
        LogStats();
    }
    if (!m_bFollowAddr && m_pTcp->IsTransLink() &&
        Span(now, m_tConnectStart) > static_cast<int64_t>(kFollowAddrRelayMs))
        m_bFollowAddr = 1;
    CopyInfo();
    m_Info.UpDateCurrentSpeed();
}

void CKivSocket::FecChoiceByMode(int mode, int L, int* k, int* n) {
    switch (mode) {
        case 1:
            if (L <= 14) {
                *k = 3;
                *n = 4;
            } else if (L <= 34) {
                *k = 2;
                *n = 4;
            } else {
                *k = 1;
                *n = 4;
            }
            return;
        case 2:
            *k = 1;
            *n = 3;
            return;
        case 3:
            *k = 1;
            *n = 4;
            return;
        default:
            *k = 9;
            *n = 10;
            return;
    }
}

void CKivSocket::UpdateFecParmas(int channel) {
    const int mode = m_Cfg.w[KivCfg::kGameMode];
    const int L = m_WindowControl.GetExpectLost() + m_nPeerMinLoss;
    int k = 9, n = 10;
    if (mode == 0)
        UpdateFecOverNormalMs_Params(k, n, L);
    else
        FecChoiceByMode(mode, L, &k, &n);
    m_nFecPercent = FecPercentOf(k, n);
    m_SendChannel[channel ? 1 : 0].GetFecEnGroup()->Init(k, n);
}

void CKivSocket::UpdateFecOverNormalMs_Params(int& k, int& n, int L) {
    const uint64_t now = Now();
    if (m_tFecWarmEnd == 0) {
        m_tFecWinStart = now;
        m_tFecWarmEnd = now + kFecWarmMs;
    }
    ++m_nFecWinGroups;
    if (now - m_tFecWinStart > kFecWindowMs) {
        m_nFecLastWinGroups = m_nFecWinGroups;
        m_nFecWinGroups = 0;
        m_tFecWinStart = now;
        if (L > 23) {
            ++m_nFecHiLossWins;
            if (m_nFecHiLossWins > 1)
                m_tFecHold = now + kFecHoldMs;
            m_nFecBusyWins = 0;
        } else {
            m_nFecHiLossWins = 0;
            if (L > 11 || m_nFecLastWinGroups < kFecBusyGroups) {
                m_nFecBusyWins = 0;
            } else {
                ++m_nFecBusyWins;
                if (m_nFecBusyWins > 2) {
                    m_tFecWarmEnd = now;
                    m_tFecHold = now;
                    m_nFecBusyWins = 0;
                }
            }
        }
    }
    const int slow = m_nFecLastWinGroups >= 1 && m_nFecLastWinGroups < kFecBusyGroups ? 1 : 0;
    const bool warm = now < m_tFecWarmEnd, hold = now < m_tFecHold;
    if (L <= 11) {
        if (warm || hold || slow) {
            k = 2;
            n = 4;
        } else {
            k = 9;
            n = 10;
        }
    } else if (L <= 17) {
        k = 7;
        n = 8;
    } else if (L <= 23) {
        k = 6;
        n = 7;
    } else if (L <= 29) {
        k = 3;
        n = 4;
    } else {
        k = 2;
        n = 4;
    }
    if (now - m_tFecLog > kFecWindowMs) {
        m_tFecLog = now;
        DebugStr(
            "FECLNK felost:%d sugess:%d lostrate:%d rtt:%d grtt:%d slow:%d warm:%d hold:%d winRate:%d k:%d n:%d "
            "fecp:%d B:%lld st:%d\n",
            L, m_nPeerMinLoss, m_nLastLoss, m_Rtt.m_nLatest.Get(), m_Rtt.m_nT1.Get(), slow, warm ? 1 : 0, hold ? 1 : 0,
            m_nFecLastWinGroups, k, n, FecPercentOf(k, n), static_cast<long long>(m_WindowControl.GetRate()),
            m_WindowControl.GetMode());
    }
}
