// The engine's P2P side: the entry of received P2P control packets, the
// stream of a punched link, failure reports, the device id and LAN
// broadcast, and what the rendezvous client, its attempts and the
// rendezvous server use of the engine.

#include <arpa/inet.h>

#include <cstring>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "engine/KivInit.h"
#include "engine/TembrixImp.h"
#include "io/KivAddr.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "p2p/CpyRoutInfo.h"
#include "p2p/P2pPacket.h"

namespace {

// A punched stream waits this long for its handshake, whatever the engine's
// connect time-out says: the path is known to be open.
constexpr int32_t kP2pConnectTimeOutMs = 10000;
constexpr int kOverLoadP2p = 3;
constexpr uint8_t kInternalP2pLinkType = 2;

}  // namespace

// ============================================================ ITembrix

IKivP2pClient* CTembrixImp::GetP2pClient() { return &m_P2pClient; }

void CTembrixImp::SetDeviceID(const char* id) {
    // Readers on the P2P thread keep the text they loaded alive.
    std::atomic_store(&m_pDeviceID, std::make_shared<const std::string>(id ? id : ""));
}

// In IPv6 mode the socket sends to the NAT64 form of 255.255.255.255, which
// no LAN delivers: LAN discovery works in IPv4 mode only.
long CTembrixImp::SendUdpBrocast(const unsigned char* data, int len) {
    CSubUdpHelper b(m_Udp.GetSubUdp(kKivBroadcastSocketName));
    if (!b.Get())
        return 0;
    b.Get()->SendUpdBrocast(data, len);
    return 1;
}

// ============================================================ receive

void CTembrixImp::_OnP2pRead(CKivBuff* buff) {
    if (!buff || IsClosed())
        return;
    const int type = KivP2pToClient(buff->GetBuff(), buff->GetLen()) ? DOP2PCLIENTREAD : DOP2PSERVERREAD;
    PostRunEvent(nullptr, type, buff, 0);
}

void CTembrixImp::RunP2pJob(CRefJob* job) {
    switch (kiv_job_gettype(job)) {
        case DOP2PCLIENTLOOP:
            m_P2pClient.ProcessRequest();
            m_P2pClient.P2pMainLoop();
            break;
        case DOP2PCLIENTREAD:
            m_P2pClient._InternalOnRead(kiv_job_getbuff(job));
            break;
        case DOP2PSERVERREAD:
            m_P2pServer._OnP2pReadLocal(kiv_job_getbuff(job));
            break;
        default:
            break;
    }
}

// ============================================================ link outcome

long CTembrixImp::OnP2pConnectOK(CSubUdp* sock, const sockaddr* remote, uint64_t user, int64_t, KivConnectInfo* info,
                                 CKivBuff* initData, CKivBuff* linkBuff) {
    if (!sock || !remote)
        return 0;
    // The stream holds one use of a P2P socket from here to its reset; every
    // refusal below gives it back.
    const bool counted = !sock->IsPersistent();
    if (counted && sock->UseCount().Increase() <= 1) {
        sock->UseCount().Decrease();
        DebugStr("p2p subsocket udp have be closed\n");
        return 0;
    }
    auto refuse = [&]() {
        if (counted)
            sock->TryClose();
        return 0L;
    };
    DebugStr("OnP2pConnectOK to remote %s - %s\n", KivAddrIpText(remote).c_str(), sock->GetP2pName().c_str());
    if (IsClosed())
        return refuse();
    const int32_t held = static_cast<int32_t>(m_StreamID.GetCount());
    if (held > kKivMaxHeldIDsToAdmit) {
        DebugStr("***********************== Server overflow stream count %d - %d == *******************************\n",
                 kOverLoadP2p, held);
        DebugStr("stream number overflow\n");
        return refuse();
    }
    const int32_t id = m_StreamID.GetNewStreamID();
    if (id == CStreamID::kNoID)
        return refuse();
    DebugStr("P2p ConnectTo Bellow addr....On StreamID %u\n", static_cast<unsigned>(id));
    KivGetKivTools()->TraceAddr(remote);
    CKivTcp* t = TakeStreamObject(static_cast<uint16_t>(id));
    if (!t) {
        m_StreamID.RemoveID(static_cast<uint16_t>(id));
        return refuse();
    }
    if (linkBuff)
        t->SetLinkBuff(linkBuff);
    KivConnectInfo* ci = t->GetKivLinkConnectInfo();
    if (info) {
        memcpy(ci, info, sizeof(KivConnectInfo));
        ci->pathName[kKivConnectPathNameMax] = 0;
    }
    if (initData && initData->GetLen() > 0)
        t->PutLocalConnectInitData(initData->GetBuff(), initData->GetLen());
    if (user)
        t->SetUserData(user);
    t->SetConnectID(NextConnectId());
    CKivSocket& m = t->Machine();
    m.m_nConnectTimeOut = kP2pConnectTimeOutMs;
    t->BindSocket(static_cast<CRef*>(sock), id);
    if (ci->pathName[0] == 0 && !sock->GetP2pName().empty()) {
        strncpy(ci->pathName, sock->GetP2pName().c_str(), kKivConnectPathNameMax);
        ci->pathName[kKivConnectPathNameMax] = 0;
    }
    m.ConnectAddr(remote);
    t->ResetConnectEvent();
    m_ClientTable.AddKivTcp(t);
    m.StarConnect();
    PostRunEvent(t, DOADDTIMERLINK, nullptr, 0);
    t->Release();
    return 1;
}

void CTembrixImp::OnP2pFaild(const char* own, const char* peer, uint64_t user, KivConnectInfo* info,
                             IKivBuff* initData) {
    DebugStr("OnP2pFaild %s - %s\n", own ? own : "", peer ? peer : "");
    m_P2pClient.FireFail(own, peer, user, info, initData);
}

void CTembrixImp::ReleaseP2pLinkBuff(CKivBuff* linkBuff, KivConnectInfo* info) {
    if (!linkBuff || !info || (info->flags & kKivConnectInternalTypeMask) != kInternalP2pLinkType)
        return;
    CpyRoutInfo* t = KivP2pTracker(linkBuff);
    if (!t) {
        DebugStr("No p2p Info %s - %d\n", __FILE__, __LINE__);
        return;
    }
    int64_t n = t->m_nCounter.load(std::memory_order_acquire);
    do {
        if (n <= 0)
            return;
    } while (!t->m_nCounter.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    if (n - 1 != 0)
        return;
    GetKivInitInstance()->m_StreamID.RemoveID(t->m_Request.p2pIndex);
    if (IKivTcpSink* sink = GetSink()) {
        sink->OnP2pTsFaild(static_cast<uint8_t>(t->m_Request.role & 0xff), t->m_Request.p2pIndex, t->m_Request.peerSN,
                           t->m_Request.user, "p2p erro");
        if (KivP2pFailCB cb = m_P2pClient.GetCB())
            cb(t->m_Request.ownSN, t->m_Request.peerSN, t->m_Request.user);
    }
}

// ============================================================ what the P2P parts use

CSubUdp* CTembrixImp::P2pSeam::P2pGetSocket(const char* name) { return m_e->m_Udp.GetSubUdp(name); }

CSubUdp* CTembrixImp::P2pSeam::P2pAddSocket(const char* name, const char* bindLike) {
    CSubUdp* s = bindLike && *bindLike ? m_e->m_Udp.AddP2pSocketWithExistByName(name, bindLike)
                                       : m_e->m_Udp.AddP2pSocketWithExist(name);
    if (s)
        s->SetUnkownPackSink(m_e->m_pUnkownSink.load(std::memory_order_acquire));
    return s;
}

void CTembrixImp::P2pSeam::P2pRemoveSocket(const char* name) { m_e->m_Udp.RemoveP2pSocket(name); }

int CTembrixImp::P2pSeam::P2pSend(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len) {
    if (!sock || !to)
        return 0;
    return m_e->m_Udp.__DSendKivBuff(sock, to, data, len) == 0 ? 1 : 0;
}

bool CTembrixImp::P2pSeam::P2pClosed() { return m_e->IsClosed() != 0; }

int CTembrixImp::P2pSeam::P2pPostClientLoop() { return m_e->PostRunEvent(nullptr, DOP2PCLIENTLOOP, nullptr, 0); }

bool CTembrixImp::P2pSeam::P2pIsMaster(CSubUdp* sock) { return sock && sock->GetP2pName() == kKivMasterSocketName; }

bool CTembrixImp::P2pSeam::P2pLocalAddr(sockaddr_in6* out) {
    const sockaddr* a = m_e->GetLocalAddr();
    if (!a || (a->sa_family != AF_INET && a->sa_family != AF_INET6))
        return false;
    memset(out, 0, sizeof *out);
    memcpy(out, a, a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return true;
}
