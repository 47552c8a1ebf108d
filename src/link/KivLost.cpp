#include "link/KivLost.h"

#include <netinet/in.h>

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/SmartYield.h"
#include "base/TaggedWord.h"
#include "base/UdpHead.h"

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

std::atomic<int64_t> CKivLost::m_nLive{0};

CKivLost::~CKivLost() {
    m_nLive.fetch_sub(1, std::memory_order_relaxed);
    DebugStr("~CKivLost\n");
}

void CKivLost::LowerMin(int32_t p) {
    int32_t cur = m_nMin.load(std::memory_order_relaxed);
    while (p < cur && !m_nMin.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
    }
}

void CKivLost::RefFinalRelease() {
    if (CKivLostManage* t = m_pTable.load(std::memory_order_acquire))
        t->Detach(this);
}

namespace {
void DeleteLostRecord(void* p) {
    CKivLost* rec = static_cast<CKivLost*>(p);
    // Lookups never revive a record whose count reached zero (TryAddRef), so
    // a positive count here means a holder took a plain AddRef on a dead
    // record; its own final release retires the record again.
    if (rec->GetRef() <= 0)
        delete rec;
}
}  // namespace

void CKivLostRetire::ReleaseRef(IRef* obj) {
    // A lookup that found the record before it left the table may still be
    // reading it inside its section: free it only after the grace period.
    if (obj)
        ebr_retire(static_cast<CKivLost*>(obj), &DeleteLostRecord);
}

CKivLostRetire* CKivLostRetire::Get() {
    static CKivLostRetire s_retire;
    return &s_retire;
}

CKivLostManage::~CKivLostManage() {
    // Records still held outlive the table: their final release must not
    // come back here.
    m_map.ForEach([](const unsigned long&, CKivLost* const& rec,
                     void*) { rec->m_pTable.store(nullptr, std::memory_order_release); },
                  nullptr);
}

CKivLost* CKivLostManage::NewRecord(const KivLostKey& key, uint64_t h, CKivLostManage* table) {
    CKivLost* rec = new CKivLost();
    rec->m_Key = key;
    rec->m_nHash = h;
    // Relaxed: the map's publishing compare-and-swap releases it.
    rec->m_pTable.store(table, std::memory_order_relaxed);
    rec->SetCreator(CKivLostRetire::Get());
    rec->AddRef();
    return rec;
}

CKivLost* CKivLostManage::Acquire(const KivLostKey& key) {
    const uint64_t h = key.Hash();
    CKivLost* fresh = nullptr;
    int spins = 0;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        {
            CEbrSection s;
            if (const Map::MapNode* n = m_map.Find(static_cast<unsigned long>(h))) {
                // Inside the section the record stays readable even when its
                // final release runs meanwhile: it is freed only after the
                // grace period.
                CKivLost* rec = n->value;
                if (rec->m_Key == key) {
                    if (rec->TryAddRef()) {
                        delete fresh;  // never published
                        return rec;
                    }
                } else if (rec->GetRef() > 0) {
                    // Another live peer whose identity has the same hash owns
                    // the entry: never hand out its record.
                    break;
                }
                // Dying: its final release is taking it out of the table.
                // Help, then look again, so a new record can take the key.
                Detach(rec);
                SmartYield(spins);
                continue;
            }
        }
        if (!fresh)
            fresh = NewRecord(key, h, this);
        if (m_map.InsertIfAbsent(static_cast<unsigned long>(h), fresh))
            return fresh;
        // Someone else added the key first (or no map node could be had).
        SmartYield(spins);
    }
    // A private record, not in the table: the caller shares its loss figure
    // with nobody and its final release touches no entry. Given on a hash
    // collision with another live peer, or when no map node could be had.
    if (!fresh)
        return NewRecord(key, h, nullptr);
    fresh->m_pTable.store(nullptr, std::memory_order_relaxed);  // never published
    return fresh;
}

void CKivLostManage::Detach(CKivLost* rec) {
    if (!rec)
        return;
    typedef Map::MapNode Node;
    const unsigned long k = static_cast<unsigned long>(rec->m_nHash);
    if (m_map.Mask() < 0)
        return;
    const int b = static_cast<int>(CKivKeyPolicy<unsigned long>::Hash(k) & static_cast<uint32_t>(m_map.Mask()));
    CEbrSection s;
    int spins = 0;
    for (;;) {
        bool again = false;
        Node* pred = nullptr;
        uint64_t seen = m_map.Head(b);  // tagged on the head, a plain link after it
        Node* cur = kiv_tag::Ptr<Node>(seen);
        while (cur) {
            const uint64_t nx = cur->next.load(std::memory_order_acquire);
            if (nx & kMapNodeMark) {
                // A deleted node blocks the unlink of the nodes behind it.
                if (!m_map.UnlinkKnownLink(b, pred, seen, cur)) {
                    again = true;
                    break;
                }
                seen = pred ? pred->next.load(std::memory_order_acquire) : m_map.Head(b);
                if (pred && (seen & kMapNodeMark)) {
                    again = true;
                    break;
                }
                cur = kiv_tag::Ptr<Node>(seen);
                continue;
            }
            if (cur->key == k && cur->value == rec) {
                // Unlinks it before returning, or finds it marked by another
                // thread; the next walk checks that it is gone.
                m_map.KillAndUnlink(b, pred, seen, cur);
                again = true;
                break;
            }
            pred = cur;
            seen = nx;
            cur = kiv_tag::Ptr<Node>(nx);
        }
        if (!again)
            return;
        SmartYield(spins);
    }
}
