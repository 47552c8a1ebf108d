// P2P by name in the engine: registering a device at a message server.

#include <cstdint>
#include <cstring>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "engine/TembrixImp.h"
#include "p2p/CpyRoutInfo.h"
#include "p2p/P2pName.h"
#include "tembrix/KivP2pTsInfo.h"

namespace {
constexpr uint8_t kInternalRegister = 1;
}

void CTembrixImp::P2PMsgConnectRegister(const char* host, unsigned short port, Kiv_P2p_TS_Info* info,
                                        const char* pass) {
    if (!info) {
        DebugStr("pP2pInfo can not be NULL\n");
        return;
    }
    if (info->ownSN[0] == 0) {
        DebugStr("SN can not be NULL\n");
        return;
    }
    KivConnectInfo ci = info->connectInfo;
    ci.flags = static_cast<uint8_t>((ci.flags & ~kKivConnectInternalTypeMask) | kInternalRegister);
    char sn[kKivP2pSNSize];
    KivCopySN(sn, info->ownSN);
    const std::vector<unsigned char> data = KivBuildRegisterData(sn, pass);
    CKivBuff* init = GetEmptyKivBuff(static_cast<int>(data.size()));
    CKivBuff* rec = GetEmptyKivBuff(static_cast<int>(sizeof(Kiv_P2p_TS_Info)));
    if (!init || !rec) {
        DebugStr("P2PMsgConnectRegister %s: no buffer free\n", sn);
        if (init)
            init->Release();
        if (rec)
            rec->Release();
        return;
    }
    init->Bind(data.data(), static_cast<int>(data.size()));
    // The tunnel's copy of the record keeps pointing at the initial data:
    // it holds its own life on it, dropped with the record.
    if (info->initData)
        info->initData->AddLife();
    rec->Bind(reinterpret_cast<const unsigned char*>(info), static_cast<int>(sizeof(Kiv_P2p_TS_Info)));
    IKivTcp* t =
        Connect(host, port, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rec)), 0, 100, nullptr, &ci, init, 1);
    if (!t) {
        // The connect did not adopt the record.
        DebugStr("P2PMsgConnectRegister %s to %s:%u failed\n", sn, host ? host : "", static_cast<unsigned>(port));
        if (info->initData)
            info->initData->Destroy();
        rec->Release();
    }
    init->Release();
}

// ---------------------------------------------------------------- requests

CKivP2pNameHost* CTembrixImp::P2pNameHost() { return &m_P2pNameHost; }

void CTembrixImp::OnP2pRequest(Kiv_P2p_TS_Info* info, uint32_t role, uint16_t index, const char* sn, const char* text) {
    if (IsClosed() || !info)
        return;
    DebugStr("%u recv p2pindex:%u SN:%s - %s p2p request\n", static_cast<unsigned>(role), static_cast<unsigned>(index),
             sn ? sn : "", text ? text : "");
    Kiv_P2p_TS_Info r;
    memcpy(&r, info, sizeof(r));
    r.role = role;
    r.p2pIndex = index;
    PostP2pRequest(&r);
}

namespace {
// The link buffer the relayed connect of a request hands its new stream.
thread_local CKivBuff* t_pendingLink = nullptr;
constexpr uint8_t kInternalP2pLink = 2;
}  // namespace

void KivAdoptPendingP2pLink(CKivTcp* t) {
    CKivBuff* link = t_pendingLink;
    if (!link)
        return;
    t_pendingLink = nullptr;
    t->SetLinkBuff(link);
    if (CpyRoutInfo* tr = KivP2pTracker(link)) {
        CSubLock l(tr->m_Lock, "CKivTcp::OnConnected");
        tr->m_nRelayStreamID = t->GetStreamID();
    }
}

void CTembrixImp::PostP2pRequest(Kiv_P2p_TS_Info* info) {
    if (IsClosed())
        return;
    if (!info) {
        DebugStr("pP2pInfo Is NULL\n");
        return;
    }
    if (strncmp(info->ownSN, info->peerSN, kKivSNMax) == 0) {
        DebugStr("target is same device.\n");
        return;
    }
    const bool caller = info->role == 1;
    CpyRoutInfo* tr = nullptr;
    CKivBuff* link = caller ? KivNewP2pLinkBuff(&tr) : nullptr;
    if (caller && !link) {
        DebugStr("P2P request %u: no link buffer free\n", static_cast<unsigned>(info->p2pIndex));
        GetKivInitInstance()->m_StreamID.RemoveID(info->p2pIndex);
        return;
    }
    if (tr) {
        tr->m_Request.role = info->role;
        tr->m_Request.p2pIndex = info->p2pIndex;
        KivCopySN(tr->m_Request.ownSN, info->ownSN);
        KivCopySN(tr->m_Request.peerSN, info->peerSN);
        tr->m_Request.user = info->user;
    }
    KivConnectInfo ci = info->connectInfo;
    ci.flags = static_cast<uint8_t>((ci.flags & ~kKivConnectInternalTypeMask) | kInternalP2pLink);
    const std::string key = KivP2pRelayKey(info->role, info->ownSN, info->peerSN, info->p2pIndex);
    const uint8_t path = ci.flags & (kKivConnectDirectOnly | kKivConnectRelayOnly);
    int started = 0;
    if (path == kKivConnectRelayOnly || path == 0) {
        m_TransM.OpenChannel(info->relayServer, info->relayPort, key.c_str(), ci.pathName[0] ? ci.pathName : nullptr);
        if (caller) {
            // Counted before the start so that a failure reported at once
            // finds it; given back when the start fails.
            tr->m_nCounter.fetch_add(1, std::memory_order_acq_rel);
            t_pendingLink = link;
            IKivTcp* t = Connect(info->relayServer, info->relayPort, 0, 0, 0, 100, key.c_str(), &ci, info->initData, 1);
            t_pendingLink = nullptr;
            if (t)
                ++started;
            else
                tr->m_nCounter.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    if (path == kKivConnectDirectOnly || path == 0) {
        m_P2pClient.SetNatServer(info->natServer, info->natPort);
        const std::string own = KivP2pRendezvousName(info->ownSN, info->p2pIndex);
        const std::string peer = KivP2pRendezvousName(info->peerSN, info->p2pIndex);
        if (caller)
            tr->m_nCounter.fetch_add(1, std::memory_order_acq_rel);
        const long ok = m_P2pClient.ConnectServer(own.c_str(), peer.c_str(), info->desId, 0, caller ? 1 : 0, &ci,
                                                  info->initData, caller ? link : nullptr);
        if (caller) {
            if (ok)
                ++started;
            else
                tr->m_nCounter.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    if (caller && started == 0 && path != (kKivConnectDirectOnly | kKivConnectRelayOnly)) {
        // No attempt runs: the request fails now, once.
        DebugStr("P2P request %u to %s: no attempt could start\n", static_cast<unsigned>(info->p2pIndex), info->peerSN);
        GetKivInitInstance()->m_StreamID.RemoveID(info->p2pIndex);
        if (IKivTcpSink* sink = GetSink()) {
            sink->OnP2pTsFaild(static_cast<uint8_t>(info->role & 0xff), info->p2pIndex, info->peerSN, info->user,
                               nullptr);
            if (KivP2pFailCB cb = m_P2pClient.GetCB())
                cb(info->ownSN, info->peerSN, info->user);
        }
    } else if (caller && path == (kKivConnectDirectOnly | kKivConnectRelayOnly)) {
        GetKivInitInstance()->m_StreamID.RemoveID(info->p2pIndex);
        DebugStr("P2P request %u chose no path: nothing started\n", static_cast<unsigned>(info->p2pIndex));
    }
    if (link)
        KivReleaseP2pLinkBuff(link);
}

// ---------------------------------------------------------------- host

bool CTembrixP2pNameHost::MessageServerOn() { return m_e->Policy().Load().messageServer != 0; }
bool CTembrixP2pNameHost::UserListOn() { return m_e->Policy().Load().messageServerUserList != 0; }

CKivTcp* CTembrixP2pNameHost::FindRegisterTunnel(const std::string& sn) {
    CKivTcp* found = nullptr;
    CMultMapKivTcpList& table = m_e->ClientTable();
    for (int32_t i = 0; i < table.GetListCount() && !found; ++i) {
        CKivTcpList* l = table.GetList(i);
        if (!l)
            continue;
        l->ForEachLive([&](CKivTcp* t) {
            if (!found && t->GetLinkInternalType() == CKivTcp::kRegisterTunnelType && t->GetLinkDirect() != 1 &&
                t->IsConnected() && t->P2pName().SNEquals(sn)) {
                t->AddRef();
                found = t;
            }
        });
    }
    return found;
}

void CTembrixP2pNameHost::CopyRegisteredSNs(std::vector<std::string>& out) {
    CMultMapKivTcpList& table = m_e->ClientTable();
    for (int32_t i = 0; i < table.GetListCount(); ++i) {
        CKivTcpList* l = table.GetList(i);
        if (!l)
            continue;
        l->ForEachLive([&](CKivTcp* t) {
            std::string sn;
            if (t->GetLinkInternalType() == CKivTcp::kRegisterTunnelType && t->GetLinkDirect() != 1 &&
                t->IsConnected() && t->P2pName().GetSN(&sn) && !sn.empty())
                out.push_back(sn);
        });
    }
}

KivP2pFailCB CTembrixP2pNameHost::FailCallback() { return m_e->P2pClient().GetCB(); }

void CTembrixP2pNameHost::OnP2pRequest(Kiv_P2p_TS_Info* info, uint32_t role, uint16_t index, const char* sn,
                                       const char* text) {
    m_e->OnP2pRequest(info, role, index, sn, text);
}
