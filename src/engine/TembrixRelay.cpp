// The engine's relay side: the serving switch in front of the pairing table,
// the speed caps and statistics the application sets and reads, and the
// punch channels it opens.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivHash.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"

void CTembrixImp::OnRelayRead(CKivBuff* buff, bool reg) {
    const int64_t now = static_cast<int64_t>(GetTimer()->GetTickCount());
    if (!m_Policy.RelayServer()) {
        // Anyone can send these: one line per 10 s keeps a flood out of the log.
        const int64_t n = m_nRelayOff.fetch_add(1, std::memory_order_relaxed) + 1;
        int64_t seen = m_tRelayOffLog.load(std::memory_order_relaxed);
        if (now - seen >= kRelayLogEveryMs &&
            m_tRelayOffLog.compare_exchange_strong(seen, now, std::memory_order_relaxed))
            DebugStr("relay datagram dropped: this engine does not relay (%lld dropped so far)\n",
                     static_cast<long long>(n));
        return;
    }
    CA2s2bList& shard = m_Relay.Shard(buff->m_nTail);
    if (reg)
        shard.Register(buff, now);
    else
        shard.TransBuff(buff, &m_Udp, now);
}

void CTembrixImp::ReleaseStreamSocket(IRef* sock) {
    CSubUdp* s = static_cast<CSubUdp*>(static_cast<CRef*>(sock));
    if (s && !s->IsPersistent())
        s->TryClose();
}

IKivTrans* CTembrixImp::GetKivTrans() { return &m_TransM; }

long CTembrixImp::AddTransmitInfo(const char* text) {
    if (!text)
        return 0;
    std::vector<std::string> f;
    std::string cur;
    for (const char* p = text;; ++p) {
        if (*p == ';' || *p == 0) {
            f.push_back(cur);
            cur.clear();
            if (*p == 0)
                break;
        } else {
            cur += *p;
        }
    }
    if (f.size() != 4) {
        DebugStr("%s set erro\n", text);
        return 0;
    }
    // The relay channel id both devices of that P2P request use.
    const std::string key = f[0] + f[2] + '@' + f[1] + f[2];
    const uint32_t id = HashBits(key.data(), static_cast<int32_t>(key.size()));
    const int speed = static_cast<int>(strtol(f[3].c_str(), nullptr, 10));
    m_Relay.Shard(id).AddTransmitInfo(id, speed, f[0].c_str(), f[1].c_str(),
                                      static_cast<int64_t>(GetTimer()->GetTickCount()));
    return 1;
}

long CTembrixImp::AddTransmitInfo(const char* name, int speed) {
    if (!name)
        return 0;
    const uint32_t id = HashBits(name, static_cast<int32_t>(strlen(name)));
    m_Relay.Shard(id).AddTransmitInfo(id, speed, name, name, static_cast<int64_t>(GetTimer()->GetTickCount()));
    return 1;
}

long CTembrixImp::GetTransmitInfos(IKivFifoList* out) {
    if (!out)
        return 0;
    m_Relay.GetTransmitInfos(out);
    return 1;
}
