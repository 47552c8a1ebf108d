#include "p2p/KivP2pClient.h"

#include <cstring>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "io/KivAddr.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "p2p/KivP2pChannel.h"
#include "p2p/KivP2pHost.h"
#include "p2p/P2pPacket.h"
#include "tembrix/KivConnectInfo.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

uint64_t Span(uint64_t now, uint64_t t) {
    const int64_t d = static_cast<int64_t>(now - t);
    return static_cast<uint64_t>(d < 0 ? -d : d);
}

}  // namespace

CKivP2pClient::CKivP2pClient(IKivP2pHost* host) : m_pHost(host) {}

CKivP2pClient::~CKivP2pClient() {
    Clear();
    for (CKivP2pChannel* c : m_Pending)
        delete c;
    m_Pending.clear();
}

void CKivP2pClient::SetNatServer(const char* host, unsigned short port) {
    const std::string h = host ? host : "";
    sockaddr_in6 a{};
    if (!h.empty()) {
        int32_t kind = 0;
        FillDesAddress(m_pHost && m_pHost->P2pMasterIPv6() ? 1 : 0, h.c_str(), port, reinterpret_cast<sockaddr*>(&a),
                       static_cast<int32_t>(sizeof a), &kind);
    }
    CSubLock l(m_AddrLock, "CKivP2pClient::SetNatServer");
    m_strServerHost = h;
    m_nServerPort = port;
    if (!h.empty())
        m_ServerAddr = a;
}

sockaddr_in6 CKivP2pClient::GetServerAddr() {
    CSubLock l(m_AddrLock, "CKivP2pClient::GetServerAddr");
    return m_ServerAddr;
}

uint16_t CKivP2pClient::IncP2pIndex() {
    CSubLock l(m_Lock, "CKivP2pClient::IncP2pIndex");
    return m_nSocketIndex++;
}

long CKivP2pClient::ConnectServer(const char* own, const char* peer, const char* desId, uint64_t user, long callerFlag,
                                  KivConnectInfo* info, IKivBuff* initData, CKivBuff* linkBuff) {
    if (!own)
        return 0;
    if (strlen(own) > static_cast<size_t>(kP2pNameMax)) {
        KivGetKivTools()->DBGStr("user name %s must be less %d", own, kP2pNameMax + 1);
        return 0;
    }
    if (!peer)
        return 0;
    if (strlen(peer) > static_cast<size_t>(kP2pNameMax)) {
        KivGetKivTools()->DBGStr("user name %s must be less %d", peer, kP2pNameMax + 1);
        return 0;
    }
    if (!desId)
        desId = "";
    if (strlen(desId) > static_cast<size_t>(kP2pDevMax))
        KivGetKivTools()->DBGStr("des id %s too long (max %d), truncated on wire", desId, kP2pDevMax);
    if (!m_pHost || m_pHost->P2pClosed())
        return 0;
    const std::string key = std::string(own) + kP2pKeySeparator + peer;
    CKivP2pChannel* c = new CKivP2pChannel();
    c->m_pClient = this;
    const char* named = info && info->pathName[0] ? info->pathName : nullptr;
    CSubUdp* master = nullptr;
    if (GetKivGlobalCfg()->p2pOwnSockets == 1) {
        const std::string name = key + std::to_string(IncP2pIndex());
        master = m_pHost->P2pAddSocket(name.c_str(), named);
        if (!master) {
            DebugStr("AddP2pSocket %s failed\n ", name.c_str());
            delete c;
            return 0;
        }
    } else {
        if (named)
            master = m_pHost->P2pGetSocket(named);
        if (!master)
            master = m_pHost->P2pGetSocket(kKivMasterSocketName);
    }
    if (!master) {
        delete c;
        return 0;
    }
    if (!master->IsPersistent())
        master->UseCount().Increase();
    c->m_pMasterSubUdp = master;
    const std::string subName = key + std::to_string(IncP2pIndex());
    CSubUdp* sub = m_pHost->P2pAddSocket(subName.c_str(), named);
    if (!sub) {
        DebugStr("AddP2pSocket failed %s\n", key.c_str());
        delete c;
        return 0;
    }
    if (!sub->IsPersistent())
        sub->UseCount().Increase();
    c->m_pSubUdp = sub;
    c->m_strKey = key;
    c->m_strDesId = desId;
    c->m_nUser = user;
    c->m_strOwn = own;
    c->m_strPeer = peer;
    c->m_nCaller = callerFlag;
    if (linkBuff) {
        linkBuff->AddRef();
        c->m_pLinkBuff = linkBuff;
    }
    if (info)
        c->m_pConnectInfo = new KivConnectInfo(*info);
    if (initData) {
        const int n = static_cast<int>(initData->GetLen());
        if (CKivBuff* b = GetEmptyKivBuff(n > 0 ? n : 0)) {
            if (n > 0)
                b->Bind(initData->GetBuff(), n);
            c->m_pInitData = b;
        }
    }
    DebugStr("P2p Channel %s\n", key.c_str());
    {
        CSubLock l(m_Lock, "CKivP2pClient::ConnectServer");
        m_Pending.push_back(c);
    }
    m_pHost->P2pPostClientLoop();
    return 1;
}

CKivP2pChannel* CKivP2pClient::GetP2pChannel(const std::string& key) {
    auto it = m_Table.find(key);
    return it == m_Table.end() ? nullptr : it->second;
}

int CKivP2pClient::SendKivBuff(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len) {
    if (!m_pHost || !m_pHost->P2pSend(sock, to, data, len)) {
        DebugStr("no sender in p2p client\n");
        return 0;
    }
    return 1;
}

uint64_t CKivP2pClient::NextDue() {
    uint64_t best = 0;
    for (auto& kv : m_Table) {
        const uint64_t d = kv.second->NextDue();
        if (d && (!best || static_cast<int64_t>(d - best) < 0))
            best = d;
    }
    return best;
}

void CKivP2pClient::ProcessRequest() {
    std::vector<CKivP2pChannel*> taken;
    {
        CSubLock l(m_Lock, "CKivP2pClient::ProcessRequest");
        taken.swap(m_Pending);
    }
    for (CKivP2pChannel* c : taken) {
        auto it = m_Table.find(c->GetKey());
        if (it != m_Table.end()) {
            delete it->second;
            it->second = c;
        } else {
            m_Table.emplace(c->GetKey(), c);
        }
    }
}

void CKivP2pClient::P2pMainLoop() {
    const uint64_t now = GetTimer()->GetTickCount();
    for (auto it = m_Table.begin(); it != m_Table.end();) {
        CKivP2pChannel* c = it->second;
        c->CheckP2pRequest();
        c->OnTimer();
        if (c->IsReported() && Span(now, c->GetStartTime()) > kP2pKeepReportedMs) {
            it = m_Table.erase(it);
            delete c;
        } else {
            ++it;
        }
    }
}

void CKivP2pClient::_InternalOnRead(CKivBuff* buff) {
    if (!buff)
        return;
    std::string key;
    if (!KivP2pReadKey(buff->GetBuff(), buff->GetLen(), &key))
        return;
    if (CKivP2pChannel* c = GetP2pChannel(key))
        c->OnRead(buff);
}

void CKivP2pClient::FireFail(const char* own, const char* peer, uint64_t user, KivConnectInfo* info,
                             IKivBuff* initData) {
    if (IKivP2pSink* s = GetSink()) {
        CCallBackTimeOut w("OnP2pChannelFail", kP2pLockWatchMs);
        s->OnP2pChannelFail(own, peer, user, info, initData);
    }
    if (KivP2pFailCB cb = GetCB())
        cb(own, peer, user);
}

void CKivP2pClient::Clear() {
    for (auto& kv : m_Table)
        delete kv.second;
    m_Table.clear();
}
