#include "p2p/KivTransSessionM.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivHash.h"
#include "base/UdpHead.h"
#include "engine/RefJob.h"
#include "engine/TembrixImp.h"
#include "io/KivAddr.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "p2p/A2s2bList.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

// The loopback twin of a local address at the same port.
sockaddr_in6 Loopback(const sockaddr_in6& local) {
    sockaddr_in6 a = local;
    if (local.sin6_family == AF_INET) {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        a.sin6_addr = in6addr_loopback;
        a.sin6_scope_id = 0;
    }
    return a;
}

}  // namespace

CKivTransSessionM::CKivTransSessionM() : CLockBase(1) { m_tLastPass = Now(); }

CKivTransSessionM::~CKivTransSessionM() { CloseAllChannels(); }

void CKivTransSessionM::SetClock(std::function<int64_t()> now) {
    m_Now = std::move(now);
    m_tLastPass = Now();
}

int64_t CKivTransSessionM::Now() const { return m_Now ? m_Now() : static_cast<int64_t>(GetTimer()->GetTickCount()); }

uint32_t CKivTransSessionM::GetChannel(const char* name) {
    return name ? HashBits(name, static_cast<int32_t>(strlen(name))) : 0;
}

void CKivTransSessionM::EndSocket(CSubUdp* s) {
    if (!s)
        return;
    if (!s->IsPersistent()) {
        const std::string name = s->GetP2pName();
        s->TryClose();
        if (m_pUdp)
            m_pUdp->RemoveP2pSocket(name.c_str());
    }
}

void CKivTransSessionM::OpenChannel(const char* host, unsigned short port, const char* name, const char* socketName) {
    if ((m_pEngine && m_pEngine->IsClosed()) || !name || !*name)
        return;
    const uint32_t id = GetChannel(name);
    CloseChannel(id);
    if (!host || !*host || !m_pUdp)
        return;
    CSubUdp* s = nullptr;
    const bool hasSockName = socketName && *socketName;
    if (GetKivGlobalCfg()->p2pOwnSockets == 1) {
        s = hasSockName ? m_pUdp->AddP2pSocketWithExistByName(name, socketName) : m_pUdp->AddP2pSocketWithExist(name);
        if (!s)
            DebugStr("AddP2pSocket socket failed %s\n", name);
    } else {
        s = m_pUdp->GetSubUdp(hasSockName ? socketName : kKivMasterSocketName);
        if (!s && hasSockName)
            s = m_pUdp->GetSubUdp(kKivMasterSocketName);
    }
    if (!s) {
        DebugStr("no socket create\n");
        return;
    }
    // The refusals below leave no socket made for this channel behind.
    auto refuse = [&] {
        if (!s->IsPersistent())
            s->UseCount().Increase();
        EndSocket(s);
        s->Release();
    };
    Channel c;
    c.id = id;
    int32_t kind = kKivResolveNone;
    FillDesAddress(s->IsIPV6() ? 1 : 0, host, port, reinterpret_cast<sockaddr*>(&c.target), sizeof c.target, &kind);
    if (kind == kKivResolveNone) {
        DebugStr("OpenChanel %s refused: %s does not resolve\n", name, host);
        refuse();
        return;
    }
    snprintf(c.name, sizeof c.name, "%s", name);
    if (sockaddr* local = m_pUdp->GetLocalAddr()) {
        sockaddr_in6 own{};
        memcpy(&own, local, local->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        if (KivRelaySameAddr(c.target, own)) {
            DebugStr("can't send self1\n");
            refuse();
            return;
        }
        if (KivRelaySameAddr(c.target, Loopback(own))) {
            DebugStr("can't send self2\n");
            refuse();
            return;
        }
    }
    c.opened = Now();
    c.sock = s;  // the lookup's reference becomes the record's
    if (!s->IsPersistent())
        s->UseCount().Increase();
    {
        CSubLock l(*this, "CKivTransSessionM::OpenChannel");
        m_Channels.push_back(c);
    }
    DebugStr("OpenChanel %s - %u - %s - %d at time: %s\n", name, id, host, static_cast<int>(port), "00:10:04");
    if (m_pEngine)
        m_pEngine->PostRunEvent(nullptr, DOPUNCHCHANNELS, nullptr, 0);
}

int CKivTransSessionM::CloseChannel(const char*, unsigned short, const char* name) {
    if (!name)
        return 0;
    return CloseChannel(GetChannel(name));
}

int CKivTransSessionM::CloseChannel(uint32_t id) {
    CSubUdp* s = nullptr;
    bool found = false;
    {
        CSubLock l(*this, "CKivTransSessionM::CloseChannel");
        for (auto it = m_Channels.begin(); it != m_Channels.end(); ++it) {
            if (it->id == id) {
                s = it->sock;
                m_Channels.erase(it);
                found = true;
                break;
            }
        }
    }
    if (s) {
        EndSocket(s);
        s->Release();
    }
    return found ? 1 : 0;
}

void CKivTransSessionM::CloseAllChannels() {
    std::list<Channel> all;
    {
        CSubLock l(*this, "CKivTransSessionM::CloseAllChannels");
        all.swap(m_Channels);
    }
    for (Channel& c : all) {
        if (c.sock) {
            EndSocket(c.sock);
            c.sock->Release();
        }
    }
}

int CKivTransSessionM::GetChannelAddr(sockaddr_in6* out, const char* name) {
    if (!out || !name)
        return 0;
    CSubLock l(*this, "CKivTransSessionM::GetChannelAddr");
    for (const Channel& c : m_Channels) {
        if (strcmp(c.name, name) == 0) {
            *out = c.target;
            return 1;
        }
    }
    return 0;
}

CSubUdp* CKivTransSessionM::GetChannelSocket(const char* name) {
    if (!name)
        return nullptr;
    CSubLock l(*this, "CKivTransSessionM::GetChannelAddr");
    for (const Channel& c : m_Channels) {
        if (strcmp(c.name, name) == 0 && c.sock) {
            c.sock->AddRef();
            return c.sock;
        }
    }
    return nullptr;
}

int CKivTransSessionM::Count() {
    CSubLock l(*this, "CKivTransSessionM::GetChannelAddr");
    return static_cast<int>(m_Channels.size());
}

void CKivTransSessionM::DickChannels() {
    const int64_t now = Now();
    if (now - m_tLastPass <= kTransPassMs)
        return;
    m_tLastPass = now;
    std::vector<CSubUdp*> ended;
    {
        CSubLock l(*this, "CKivTransSessionM::DickChannels");
        for (auto it = m_Channels.begin(); it != m_Channels.end();) {
            CKivBuff* b = GetEmptyKivBuff(kTransRegisterBuffSize);
            b->ChangePoint(kUdpHeadSize, 1);
            UdpHead* h = b->EnsureHead();
            memset(h, 0, sizeof *h);
            h->bType = kUdpTypeRelayReg | kUdpTypeTrailer;
            h->bFlags = kUdpFlagRelay;
            b->m_nTail = it->id;
            b->SetTo(it->sock);
            b->SetToAddr(reinterpret_cast<const sockaddr*>(&it->target));
            if (m_pUdp && m_pUdp->__DSendKivBuff2(it->sock, b) == 0)
                ++m_nSent;
            b->Release();
            const int64_t age = now >= it->opened ? now - it->opened : it->opened - now;
            if (age > kTransLifeMs) {
                ended.push_back(it->sock);
                it = m_Channels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CSubUdp* s : ended) {
        if (s) {
            EndSocket(s);
            s->Release();
        }
    }
}
