#include "link/KivLost.h"

#include <netinet/in.h>

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/UdpHead.h"
#include "engine/KivInit.h"

void CLostCount::Reset() {
    m_tStart = GetTimer()->GetCachedTickCount();
    for (int i = 0; i < kBuckets; ++i) {
        m_nCount[i] = 0;
        m_nLow[i] = m_nHigh[i] = 0;
        m_bUsed[i] = 0;
    }
    m_nIndex = 0;
    m_bWrapped = 0;
    m_nLossPercent = kNone;
    m_nBias = kBiasAcks;
    m_nTotal = 0;
}

void CLostCount::AddSendSample(const UdpHead* head) {
    if (!head)
        return;
    const uint32_t c = head->nSendIndex;
    const int64_t now = GetTimer()->GetCachedTickCount();
    if (now - m_tStart >= kBucketMs) {
        m_tStart = now;
        m_nIndex = static_cast<uint8_t>((m_nIndex + 1) % kBuckets);
        if (m_bUsed[m_nIndex]) {
            m_bWrapped = 1;
            m_nTotal -= m_nCount[m_nIndex];
            m_nCount[m_nIndex] = 0;
            m_nLow[m_nIndex] = m_nHigh[m_nIndex] = c;
            m_bUsed[m_nIndex] = 0;
        }
    }
    const int i = m_nIndex;
    ++m_nCount[i];
    ++m_nTotal;
    if (!m_bUsed[i]) {
        m_bUsed[i] = 1;
        m_nLow[i] = m_nHigh[i] = c;
    } else if (static_cast<int32_t>(c - m_nHigh[i]) > 0) {
        m_nHigh[i] = c;
    }
    if (m_nTotal > kMinSamples) {
        const uint32_t low = m_bWrapped ? m_nLow[(i + 1) % kBuckets] : m_nLow[0];
        const int32_t span = static_cast<int32_t>(m_nHigh[i] - low);
        if (span > 0) {
            const int64_t v = 100 + (-100 * static_cast<int64_t>(m_nTotal)) / span;
            if (v >= 0 && v <= 99)
                m_nLossPercent = static_cast<uint8_t>(v);
        }
    }
}

int32_t CLostReturn::Add(int32_t p) {
    for (int i = 0; i < m_nHeld; ++i)
        if (m_nValues[i] == p)
            return m_nEstimate;
    if (m_nHeld == 3 && p >= m_nValues[2])
        return m_nEstimate;
    int n = m_nHeld < 3 ? m_nHeld : 2;  // with three held the largest drops out
    int pos = n;
    while (pos > 0 && m_nValues[pos - 1] > p) {
        m_nValues[pos] = m_nValues[pos - 1];
        --pos;
    }
    m_nValues[pos] = p;
    if (m_nHeld < 3)
        ++m_nHeld;
    if (m_nHeld < 3) {
        m_nEstimate = m_nValues[0];
    } else {
        const int32_t m = (m_nValues[0] + m_nValues[1] + m_nValues[2]) / 3;
        m_nEstimate = static_cast<uint32_t>(m - m_nValues[0]) <= 3 ? m_nValues[0] : m;
    }
    return m_nEstimate;
}

KivLostKey KivLostKey::Of(uint64_t instance, const sockaddr* sa) {
    KivLostKey k;
    k.nInstance = instance;
    if (!sa)
        return k;
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        k.addr[0] = AF_INET;
        memcpy(k.addr + 2, &s4->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        k.addr[0] = AF_INET6;
        memcpy(k.addr + 2, &s6->sin6_addr, 16);
    }
    return k;
}

bool KivLostKey::operator==(const KivLostKey& o) const {
    return nInstance == o.nInstance && memcmp(addr, o.addr, sizeof(addr)) == 0;
}

uint64_t KivLostKey::Hash() const {
    uint64_t h = nInstance * 0x9E3779B97F4A7C15ull;
    for (unsigned char c : addr)
        h = (h ^ c) * 0x100000001B3ull;
    return h ^ (h >> 29);
}

CKivLost::~CKivLost() {
    DebugStr("~CKivLost\n");
}

void CKivLost::LowerMin(int32_t p) {
    int32_t cur = m_nMin.load(std::memory_order_relaxed);
    while (p < cur && !m_nMin.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
    }
}

void CKivLost::RefFinalRelease() {
    if (m_pTable)
        m_pTable->Detach(this);
}

void CKivLostRetire::ReleaseRef(IRef* obj) {
    // A lookup may have taken a reference just before the record left the
    // table; then the record lives on until that holder lets go.
    if (obj && obj->GetRef() <= 0)
        delete static_cast<CKivLost*>(obj);
}

CKivLostRetire* CKivLostRetire::Get() {
    static CKivLostRetire s_retire;
    return &s_retire;
}

CKivLostManage::~CKivLostManage() {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& kv : m_map)
        kv.second->m_pTable = nullptr;
    m_map.clear();
}

CKivLost* CKivLostManage::Acquire(const KivLostKey& key) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_map.find(key);
    if (it != m_map.end()) {
        CKivLost* rec = it->second;
        if (rec->GetRef() > 0) {
            rec->AddRef();
            return rec;
        }
        // On its way out: its final release finds it gone and deletes it.
        rec->m_pTable = nullptr;
        m_map.erase(it);
    }
    CKivLost* rec = new CKivLost();
    rec->m_Key = key;
    rec->m_pTable = this;
    rec->SetCreator(CKivLostRetire::Get());
    rec->AddRef();
    m_map.emplace(key, rec);
    return rec;
}

void CKivLostManage::Detach(CKivLost* rec) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_map.find(rec->m_Key);
    if (it != m_map.end() && it->second == rec)
        m_map.erase(it);
}

size_t CKivLostManage::Count() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_map.size();
}

namespace {
std::mutex s_lostMu;
std::atomic<CKivLostManage*> s_lost{nullptr};
}  // namespace

CKivLostManage* CKivInit::GetKivLostM() {
    CKivLostManage* m = s_lost.load(std::memory_order_acquire);
    if (m)
        return m;
    std::lock_guard<std::mutex> lock(s_lostMu);
    m = s_lost.load(std::memory_order_relaxed);
    if (!m) {
        m = new CKivLostManage();
        s_lost.store(m, std::memory_order_release);
    }
    return m;
}

void CKivInit::MaintainLostM() {
    if (CKivLostManage* m = s_lost.load(std::memory_order_acquire))
        m->Maintain();
}

void CKivInit::FreeLostM() {
    std::lock_guard<std::mutex> lock(s_lostMu);
    delete s_lost.exchange(nullptr, std::memory_order_acq_rel);
}
