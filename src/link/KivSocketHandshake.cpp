// The four-step handshake: request, reply, confirm, final.

#include <algorithm>
#include <cstring>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "io/KivAddr.h"
#include "link/KivSocket.h"
#include "link/KivSocketDetail.h"

using namespace kiv_socket;

namespace {
// Round trip from a time stamp the peer echoed. The peer chooses the value:
// one far off would make a sample near the 32-bit maximum. A handshake step
// is answered within its time-out or not at all, so no sample exceeds it.
int HandshakeRttSample(uint64_t echoed, int32_t connectTimeOutMs) {
    const uint64_t span = KivGetSpanTime(echoed);
    const uint64_t bound = static_cast<uint64_t>(std::max<int32_t>(connectTimeOutMs, 1));
    return static_cast<int>(std::max<uint64_t>(std::min(span, bound), 1));
}
}  // namespace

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
    WriteLocalLink(d);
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

// Local link fields as the connect packet carries them.
void CKivSocket::WriteLocalLink(unsigned char* d) {
    const KivConnectInfo* ci = m_pTcp->GetConnectInfo();
    KivConnectLink l;
    l.linkType = ci->linkType;
    l.linkIndex = ci->linkIndex;
    l.subType = ci->subType;
    l.internalType = static_cast<uint8_t>(ci->flags & 0x0f);
    l.wndIndex = ci->wndIndex;
    KivConnectWriteLink(d, l);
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
    switch (packet->EnsureHead()->nSeq) {
        case kConnectStepRequest:
            OnConnectRequest(packet, f);
            return;
        case kConnectStepReply:
            OnConnectReply(packet, f);
            return;
        case kConnectStepConfirm:
            OnConnectConfirm(packet, f);
            return;
        case kConnectStepFinal:
            OnConnectFinal(packet, f);
            return;
        default:
            return;
    }
}

// Step 1, passive side: open half-way and answer with step 2.
void CKivSocket::OnConnectRequest(CKivBuff* packet, const KivConnectFields& f) {
    const bool trailer = (packet->EnsureHead()->bType & kUdpTypeTrailer) != 0;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(packet->GetFromAddr());
    const int32_t st = m_nState.Get();
    const uint64_t now = Now();
    if (m_bActive || st == kLinkConnected || st == kLinkClosed)
        return;
    if (st != kLinkHalfOpen) {
        Reset();
        m_nState = kLinkHalfOpen;
        m_tHalfOpen = now;
        FillLinkInto(f);
        if (m_pTcp->HasSink()) {
            DebugStr("Listener recv %d - %d\n", static_cast<int>(f.link.linkIndex), static_cast<int>(f.link.linkType));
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
}

// Step 2, active side: open half-way and confirm with step 3.
void CKivSocket::OnConnectReply(CKivBuff* packet, const KivConnectFields& f) {
    const sockaddr* from = reinterpret_cast<const sockaddr*>(packet->GetFromAddr());
    const int32_t st = m_nState.Get();
    const uint64_t now = Now();
    if (!m_bActive || st == kLinkConnected || st == kLinkClosed)
        return;
    if (st != kLinkHalfOpen) {
        // Reset keeps the role; the role flag is read by application threads
        // (GetLinkDirect), so it is not written here at all.
        const uint64_t connecting = m_bConnecting, begin = m_tConnectBegin;
        Reset();
        ResetChannel();
        m_bConnecting = connecting;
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
    WriteLocalLink(d);
    KivStoreBe64(d + kConnectServerTsOff, f.serverTs);
    KivStoreBe64(d + kConnectClientTsOff, now);
    memcpy(d + kConnectAddrOff, from, kConnectAddrSize);
    SendConnectPacket(b, from);
}

// Step 3, passive side: connected; every step 3 is answered with step 4.
void CKivSocket::OnConnectConfirm(CKivBuff* packet, const KivConnectFields& f) {
    const bool trailer = (packet->EnsureHead()->bType & kUdpTypeTrailer) != 0;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(packet->GetFromAddr());
    const int32_t st = m_nState.Get();
    const uint64_t now = Now();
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
            const int sample = HandshakeRttSample(f.serverTs, m_nConnectTimeOut);
            DebugStr("server kivtick %u - rtt %d ms\n", static_cast<unsigned>(m_nPeerKey), sample);
            m_Rtt.SetRtt(sample, 1);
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
}

// Step 4, active side: connected.
void CKivSocket::OnConnectFinal(CKivBuff* packet, const KivConnectFields& f) {
    const sockaddr* from = reinterpret_cast<const sockaddr*>(packet->GetFromAddr());
    if (!m_bActive || m_nState.Get() != kLinkHalfOpen)
        return;
    CopyAddr(&m_pRemoteAddr, from);
    memcpy(&m_pMappedAddr, f.addr, kConnectAddrSize);
    int sample = 0;
    if (f.clientTs != 0) {
        sample = HandshakeRttSample(f.clientTs, m_nConnectTimeOut);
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
    // Before the outcome is signalled: a synchronous connect reads the
    // statistics as soon as it wakes.
    if (code == kConnectOk) {
        m_Info.m_nLastRtt = m_Rtt.m_nLatest.Get();
        m_Info.m_nSmoothRtt = m_Rtt.m_nSRtt.Get();
    }
    m_pTcp->OnConnected(addr, code);
    const char* name = m_pSubUdp ? m_pEngine->SocketName(m_pSubUdp) : m_pTcp->GetPathName();
    if (code != kConnectOk) {
        DebugStr("Kiv Stream OnConnected faild %d - %d - %d - %s\n", static_cast<int>(m_pTcp->GetStreamID()),
                 static_cast<int>(m_pTcp->GetDesStreamID()), code, name);
        m_pTcp->OnConnectFailed(code);
        return;
    }
    DebugStr("Kiv Stream OnConnected %u - %u - %d - %s\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
             static_cast<unsigned>(m_pTcp->GetDesStreamID()), m_Rtt.m_nLatest.Get(), name);
    KivGetKivTools()->TraceAddr(addr);
}
