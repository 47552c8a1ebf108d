#include "p2p/KivP2pServer.h"

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "io/SubUdp.h"
#include "p2p/KivP2pChannel.h"
#include "p2p/KivP2pClient.h"
#include "p2p/KivP2pHost.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

uint64_t Now() { return GetTimer()->GetTickCount(); }

uint64_t Span(uint64_t now, uint64_t t) {
    const int64_t d = static_cast<int64_t>(now - t);
    return static_cast<uint64_t>(d < 0 ? -d : d);
}

const sockaddr* Sa(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }

bool IsPow2(uint64_t n) { return n > 0 && (n & (n - 1)) == 0; }

CSubUdp* SockOf(CKivBuff* b) {
    IRef* r = b->GetFromSocket();
    return r ? static_cast<CSubUdp*>(static_cast<CRef*>(r)) : nullptr;
}

void CopyAddr(sockaddr_in6* dst, const sockaddr* src) {
    memset(dst, 0, sizeof *dst);
    if (src)
        memcpy(dst, src, src->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

// Both legs' four addresses are IPv4, the local ones in one /24 and the
// observed ones from one public IP (their mapped ports differ).
bool SameNetwork(const sockaddr_in6& recvPub, const sockaddr_in6& partPub, const sockaddr_in6& recvLocal,
                 const sockaddr_in6& partLocal) {
    if (recvPub.sin6_family != AF_INET || partPub.sin6_family != AF_INET || recvLocal.sin6_family != AF_INET ||
        partLocal.sin6_family != AF_INET)
        return false;
    const unsigned char* a =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&recvLocal)->sin_addr);
    const unsigned char* b =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&partLocal)->sin_addr);
    return memcmp(a, b, 3) == 0 && KivP2pSameIP(Sa(recvPub), Sa(partPub));
}

}  // namespace

void CKivP2pServer::DeleteJob(_P2pJobItem* j) {
    if (!j)
        return;
    if (j->socket)
        j->socket->Release();
    delete j;
}

void CKivP2pServer::Refuse(const char* why, const std::string& key) {
    // Anyone can send registers: one line per power of two.
    if (IsPow2(++m_nRefused))
        DebugStr("SRV register refused (%s) %s - %llu so far\r\n", why, key.c_str(),
                 static_cast<unsigned long long>(m_nRefused));
}

_P2pJobItem* CKivP2pServer::FindJob(const std::string& key) {
    auto it = m_Jobs.find(key);
    return it == m_Jobs.end() ? nullptr : it->second;
}

void CKivP2pServer::EraseKey(const std::string& key) {
    auto it = m_Jobs.find(key);
    if (it == m_Jobs.end())
        return;
    DebugStr("Remove key %s\r\n", key.c_str());
    DeleteJob(it->second);
    m_Jobs.erase(it);
}

void CKivP2pServer::RemoveTimeoutJobs() {
    for (auto it = m_Jobs.begin(); it != m_Jobs.end();) {
        if (it->second->removed) {
            DebugStr("Remove time out %s\r\n", it->first.c_str());
            DeleteJob(it->second);
            it = m_Jobs.erase(it);
        } else {
            ++it;
        }
    }
}

void CKivP2pServer::ClearJobs() {
    for (auto& kv : m_Jobs)
        DeleteJob(kv.second);
    m_Jobs.clear();
}

void CKivP2pServer::RemoveP2pWorksTimeOut() {
    const uint64_t now = Now();
    for (auto& kv : m_Jobs) {
        _P2pJobItem* j = kv.second;
        const uint64_t age = Span(now, j->lastTime);
        if ((j->paired && age > kP2pJobPairedMs) || (!j->paired && age > kP2pJobUnpairedMs))
            j->removed = 1;
    }
    RemoveTimeoutJobs();
}

void CKivP2pServer::_OnP2pReadLocal(CKivBuff* buff) {
    if (!buff)
        return;
    const int sub = KivP2pSub(buff->GetBuff(), buff->GetLen());
    if (sub == kP2pSubRegister)
        OnConnectS(SockOf(buff), buff);
    else if (sub == kP2pSubLanQuery)
        AnswerBrocast(SockOf(buff), buff);
}

void CKivP2pServer::OnConnectS(CSubUdp* sock, CKivBuff* buff) {
    const unsigned char* d = buff->GetBuff();
    const int len = buff->GetLen();
    std::string key;
    // Shorter registers do not hold the local address they report.
    if (len < kP2pRegisterMinLen || !KivP2pReadKey(d, len, &key))
        return;
    if (!m_pHost->P2pRendezvousServer()) {
        Refuse("not a rendezvous server", key);
        return;
    }
    const uint64_t now = Now();
    const int leg = (d[kP2pSubOff] & kP2pSubLegBit) ? 1 : 0;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    sockaddr_in6 local;
    KivP2pReadAddr(d, len, kP2pRegLocalOff, &local);
    _P2pJobItem* j = FindJob(key);
    if (j) {
        const uint8_t present = leg ? j->hasSub : j->hasMaster;
        const sockaddr_in6& pub = leg ? j->subPub : j->masterPub;
        const int32_t hold = m_pHost->P2pLegHoldMs();
        // A register from elsewhere takes a leg over only once the leg's
        // recorded source has gone silent.
        if (present && !KivP2pSameAddr(from, Sa(pub)) && hold > 0 &&
            Span(now, j->legHeard[leg]) < static_cast<uint64_t>(hold)) {
            Refuse("leg held", key);
            return;
        }
    } else {
        if (m_Jobs.size() >= static_cast<size_t>(rendezvousMaxJobs)) {
            Refuse("job table full", key);
            return;
        }
        j = new _P2pJobItem();
        memset(j, 0, sizeof *j);
        memcpy(j->key, key.c_str(), key.size() + 1);
        const std::string name = KivP2pReadText(d, len, kP2pRegNameOff, kP2pNameMax);
        memcpy(j->name, name.c_str(), name.size() + 1);
        j->lastTime = now;
        if (sock) {
            sock->AddRef();
            j->socket = sock;
        }
        m_Jobs.emplace(key, j);
        DebugStr("SRV job NEW %s randomc=%d - jobs=%d\r\n", key.c_str(), leg, static_cast<int>(m_Jobs.size()));
    }
    if (leg) {
        j->subLocal = local;
        CopyAddr(&j->subPub, from);
        j->hasSub = 1;
    } else {
        j->masterLocal = local;
        CopyAddr(&j->masterPub, from);
        j->hasMaster = 1;
    }
    j->legHeard[leg] = now;
    if (len > kP2pRegRepeatOff) {
        const uint16_t rtt = KivP2pReadRtt(d, len, kP2pRegRttOff);
        if (rtt)
            j->rtt = rtt;
        if (d[kP2pRegRepeatOff] == 0) {
            unsigned char ack[kP2pAckLen];
            KivP2pBuildHead(ack, kP2pAckLen, kP2pCodeRegisterAck, j->key);
            m_pHost->P2pSend(sock, from, ack, kP2pAckLen);
        }
    }
    _P2pJobItem* p = FindJob(KivP2pSwapKey(key));
    if (!p)
        return;
    const bool first = !j->paired;
    const uint64_t last = j->lastPair > p->lastPair ? j->lastPair : p->lastPair;
    // Every register would pair again: once a pair is paired, at most once per interval.
    if (!first && last && Span(now, last) < static_cast<uint64_t>(rendezvousPairIntervalMs))
        return;
    j->attempt = static_cast<uint8_t>(j->attempt % kP2pAttemptCycle + 1);
    p->attempt = j->attempt;
    j->paired = p->paired = 1;
    DebugStr("SRV PAIR %s <-> %s -> C2C%s\r\n", j->key, p->key, first ? " [align]" : "");
    TryConnectAB(j, p, first);
    TryConnectAB(p, j, first);
    j->lastTime = p->lastTime = now;
    j->lastPair = p->lastPair = now;
}

void CKivP2pServer::TryConnectAB(_P2pJobItem* recv, _P2pJobItem* partner, bool first) {
    unsigned char ct[kP2pConnectToLen];
    KivP2pBuildHead(ct, kP2pConnectToLen, kP2pCodeConnectTo, recv->key);
    uint8_t flags = static_cast<uint8_t>(recv->attempt << kP2pCtAttemptShift);
    KivP2pPutRtt(ct + kP2pCtRttOff, partner->rtt);
    if (partner->hasSub) {
        flags |= kP2pCtHasSub;
        KivP2pPutAddr(ct + kP2pCtSubPubOff, Sa(partner->subPub));
        KivP2pPutAddr(ct + kP2pCtSubLocalOff, Sa(partner->subLocal));
    }
    if (partner->hasMaster) {
        flags |= kP2pCtHasMaster;
        KivP2pPutAddr(ct + kP2pCtMasterPubOff, Sa(partner->masterPub));
        KivP2pPutAddr(ct + kP2pCtMasterLocalOff, Sa(partner->masterLocal));
    }
    const bool viaMaster = partner->hasMaster != 0;
    if (viaMaster ? SameNetwork(recv->masterPub, partner->masterPub, recv->masterLocal, partner->masterLocal)
                  : SameNetwork(recv->subPub, partner->subPub, recv->subLocal, partner->subLocal))
        flags |= kP2pCtSameNet;
    ct[kP2pCtFlagsOff] = flags;
    KivP2pStamp(ct);
    const int copies = first ? kP2pFirstPairCopies : 1;
    for (int i = 0; i < copies; ++i) {
        if (recv->hasSub)
            m_pHost->P2pSend(recv->socket, Sa(recv->subPub), ct, kP2pConnectToLen);
        if (recv->hasMaster)
            m_pHost->P2pSend(recv->socket, Sa(recv->masterPub), ct, kP2pConnectToLen);
    }
}

void CKivP2pServer::AnswerBrocast(CSubUdp* sock, CKivBuff* buff) {
    const unsigned char* d = buff->GetBuff();
    const int len = buff->GetLen();
    if (len < kP2pLanQueryLen)
        return;
    std::shared_ptr<const std::string> dev = m_pHost->P2pDeviceID();
    if (!dev || dev->empty())
        return;
    // Ids compare as they travel: the wire holds at most 50 characters.
    const std::string own = dev->substr(0, kP2pDevMax);
    const std::string sender = KivP2pReadText(d, len, kP2pLqDevOff, kP2pDevField);
    if (sender == own && d[kP2pLqTagOff] == m_pHost->P2pEngineTag())
        return;
    const std::string wanted = KivP2pReadText(d, len, kP2pLqWantOff, kP2pDevField);
    if (wanted != own)
        return;
    const std::string key = KivP2pReadText(d, len, kP2pKeyOff, kP2pKeyMax);
    unsigned char ans[kP2pLanAnswerLen];
    KivP2pBuildHead(ans, kP2pLanAnswerLen, kP2pCodeLanAnswer, key);
    sockaddr_in6 local;
    if (m_pHost->P2pLocalAddr(&local))
        KivP2pPutAddr(ans + kP2pLaAddrOff, Sa(local));
    KivP2pStamp(ans);
    const sockaddr* from = reinterpret_cast<const sockaddr*>(buff->GetFromAddr());
    m_pHost->P2pSend(sock, from, ans, kP2pLanAnswerLen);
    // The asker will connect to this engine: its own attempt for the asker
    // has found its peer too.
    if (m_pClient && !key.empty())
        if (CKivP2pChannel* c = m_pClient->GetP2pChannel(KivP2pSwapKey(key)))
            c->OnLanAnswered(from);
}
