// The engine's receive dispatch: where each verified datagram goes (a new
// stream through admission control, a stream's acknowledgement intake or
// its receive queue), the lookups by stream id and the walk over all
// streams.

#include <netinet/in.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "base/UdpHead.h"
#include "engine/TembrixImp.h"
#include "io/KivAddr.h"
#include "io/SubUdp.h"
#include "link/ConnectPacket.h"

namespace {

bool IsPow2(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The connect request's header names the stream that is to take it.
void SetDestination(CKivBuff* buff, uint16_t id) {
    buff->EnsureHead()->nDesStreamID = id;
    KivStoreHost16(buff->GetBuff() + offsetof(UdpHead, nDesStreamID), id);
}

}  // namespace

void CTembrixImp::CountUnserved(const char* kind) {
    const int64_t n = m_nUnserved.fetch_add(1, std::memory_order_relaxed) + 1;
    // Anyone can send these: one line per power of two keeps a flood out of the log.
    if (IsPow2(n))
        DebugStr("%s datagram dropped: not served (%lld so far)\n", kind, static_cast<long long>(n));
}

void CTembrixImp::_OnRead(CKivBuff* buff) {
    if (!buff || IsClosed())
        return;
    UdpHead* h = buff->EnsureHead();
    const uint8_t type = h->bType & kUdpTypeMask;
    if (h->bFlags & kUdpFlagP2p) {
        if (m_bP2p.load(std::memory_order_relaxed))
            _OnP2pRead(buff);
        else
            CountUnserved("P2P control");
        return;
    }
    if (type == kUdpTypeRelayReg || ((h->bType & kUdpTypeTrailer) && (h->bFlags & kUdpFlagRelay))) {
        OnRelayRead(buff, type == kUdpTypeRelayReg);
        return;
    }
    CKivTcp* tcp = nullptr;
    if (type == kUdpTypeConnect && h->nDesStreamID == 0 && h->nSeq == kConnectStepRequest) {
        const int32_t id = Accept(buff, &tcp);
        if (id < 0)
            return;
        SetDestination(buff, static_cast<uint16_t>(id));
    }
    if (!tcp)
        tcp = m_ClientTable.GetKivTcp(h->nDesStreamID);
    if (!tcp)
        return;
    GetTimer()->UpdateCachedTickCount();
    CKivSocket& m = tcp->Machine();
    const int32_t state = m.GetState();
    // The peer's source address is not adopted here: the machine follows it
    // only for packets it validated as this link's.
    if (state != kLinkClosed) {
        if (state == kLinkConnected)
            m.AddRecvBytes(static_cast<uint32_t>(buff->GetLen() - kUdpHeadSize));
        if (type == kUdpTypeAck) {
            if (state == kLinkConnected && tcp->OnRecvAckBuff(buff))
                tcp->RegisterToReadLinks(kTcpSAck);
        } else {
            // A refused append releases the queue's own reference.
            m.m_RecvQueue.AddBuff(buff);
            tcp->RegisterToReadLinks(kTcpSRead);
        }
    }
    tcp->Release();
}

int32_t CTembrixImp::Accept(CKivBuff* buff, CKivTcp** out) {
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    uint32_t ip4 = 0;
    if (m_bBlackListActive.load(std::memory_order_seq_cst) && m_FilterBlackIP.GetCount() > 0 &&
        KivAddrPeerIPv4(from, &ip4) && m_FilterBlackIP.IsIn(ip4))
        return -1;
    if (CheckStreamCountIsOverLoad(kKivOverLoadAccept)) {
        DebugStr("***********************== Server overflow stream count ==******************************* 2\n");
        return -1;
    }
    KivConnectFields f;
    if (!KivConnectRead(buff->GetBuff(), buff->GetLen(), &f)) {
        DebugStr("connect request refused: %d bytes is too short\n", buff->GetLen());
        return -1;
    }
    if (f.link.internalType == 1 && !Policy().Load().messageServer) {
        DebugStr("connect request refused: internal type 1 (peer stream %u): this engine is no message server\n",
                 static_cast<unsigned>(f.streamIdBe));
        return -1;
    }
    if (f.link.internalType > 1 && f.link.internalType != kKivInternalMultipath) {
        // P2P links are not served.
        DebugStr("connect request refused: internal type %d (peer stream %u) is not served\n",
                 static_cast<int>(f.link.internalType), static_cast<unsigned>(f.streamIdBe));
        return -1;
    }
    int32_t found = 0;
    uint16_t id = 0;
    const int32_t known = m_FilterIP.Find(from, f.streamIdBe, f.connectId, &found, &id);
    if (known == CFilterIP::kNoID)
        return -1;
    if (found)
        return known;
    const int32_t count = m_FilterLimite.Increase(from);
    bool admitted = count <= m_nSameSrcMax.load(std::memory_order_relaxed);
    CKivTcp* t = admitted ? TakeStreamObject(id) : nullptr;
    if (!t) {
        // kRefused left the count unchanged: nothing to take back there.
        if (count != CFilterLimite::kRefused)
            m_FilterLimite.Decrease(from);
        m_FilterIP.Remove(from, f.streamIdBe, f.connectId);
        m_StreamID.RemoveID(id);
        if (!admitted)
            DebugStr(
                "***********************Warning,Server Maybe by someone Attacked!!!!!$$$$@@@@@ == Server Limite stream "
                "count == %d******************************* 3\n",
                count);
        else
            DebugStr("connect request refused: no stream object for id %u\n", static_cast<unsigned>(id));
        return -1;
    }
    t->SetConnectID(f.connectId);
    if (IRef* sock = buff->GetFromSocket()) {
        t->BindSocket(sock, id);
        CSubUdp* s = static_cast<CSubUdp*>(static_cast<CRef*>(sock));
        // The stream's reset gives this use back.
        if (!s->IsPersistent())
            s->UseCount().Increase();
        const std::string& name = s->GetP2pName();
        KivConnectInfo* ci = t->GetKivLinkConnectInfo();
        if (!name.empty() && ci->pathName[0] == 0) {
            strncpy(ci->pathName, name.c_str(), kKivConnectPathNameMax);
            ci->pathName[kKivConnectPathNameMax] = 0;
        }
    }
    t->SetAcceptedPeer(from);
    t->SetSourceCounted(from);
    t->SetDesStreamID(f.streamIdBe);
    KivGetKivTools()->TraceAddr(from);
    PostRunEvent(t, DOADDTIMERLINK, nullptr, 0);
    m_ClientTable.AddKivTcp(t);
    *out = t;
    return id;
}

int CTembrixImp::CheckStreamCountIsOverLoad(int kind) {
    const int32_t count = static_cast<int32_t>(m_StreamID.GetCount());
    if (count <= kKivMaxHeldIDsToAdmit)
        return 0;
    DebugStr("***********************== Server overflow stream count %d - %d == *******************************\n",
             kind, count);
    return 1;
}

int CTembrixImp::KivCheckSpanTimeAndUpdate(uint64_t& stamp, int spanMs) {
    const uint64_t now = GetTimer()->GetTickCount();
    if (static_cast<int64_t>(now - stamp) < spanMs)
        return 0;
    stamp = now;
    return 1;
}

// ============================================================ lookups and walks

CKivTcp* CTembrixImp::GetClientTcpByStreamID(uint16_t id) { return m_ClientTable.GetKivTcp(id); }

void CTembrixImp::CloseTcpByStreamID(unsigned short id, long trigger, long delayMs) {
    CKivTcp* t = GetClientTcpByStreamID(id);
    if (!t)
        return;
    if (trigger)
        t->TrigBroken(1);
    else
        t->Close(delayMs);
    t->Release();
}

long CTembrixImp::RemoveReconnectTargetTcp(const char* host, unsigned short port) {
    const char* text = host ? host : "(null)";
    for (int32_t i = 0; i < m_ClientTable.GetListCount(); ++i) {
        if (m_ClientTable.GetList(i)->RemoveReconnectTargetTcp(host, port) == 1) {
            DebugStr("RemoveReconnectTargetTcp %s - %u ok\n", text, static_cast<unsigned>(port));
            return 1;
        }
    }
    DebugStr("RemoveReconnectTargetTcp %s - %u failed\n", text, static_cast<unsigned>(port));
    return 0;
}

long CTembrixImp::CheckAllClientContext(int code, IKivBuff* buff) {
    std::vector<CKivTcp*> all;
    for (int32_t i = 0; i < m_ClientTable.GetListCount(); ++i)
        m_ClientTable.GetList(i)->CpyAllClientsToList(all);
    long stopped = 0;
    for (CKivTcp* t : all) {
        if (!stopped) {
            if (IKivTcpSink* sink = t->GetTcpSink()) {
                CCallBackTimeOut w("OnLoopCheckClientsEvent", kKivCallbackLimitMs);
                stopped = sink->OnLoopCheckClientsEvent(code, buff, t) != 0 ? 1 : 0;
            }
        }
        t->Release();
    }
    return stopped;
}
