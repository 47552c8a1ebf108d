#include "p2p/A2s2bList.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivHash.h"
#include "base/KivTools.h"
#include "base/UdpHead.h"
#include "base/ebr.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "tembrix/IKivFifoList.h"

namespace {

std::atomic<int64_t> g_relayRecords{0};

void ReleaseEnd(TransEnd& e) {
    if (e.sock)
        e.sock->Release();
    e.sock = nullptr;
}

void DeleteEnds(void* p) {
    TransEnds* e = static_cast<TransEnds*>(p);
    ReleaseEnd(e->a);
    ReleaseEnd(e->b);
    delete e;
}

void DeleteInfo(void* p) {
    TransInfo* t = static_cast<TransInfo*>(p);
    if (TransEnds* e = t->ends.load(std::memory_order_acquire))
        DeleteEnds(e);
    delete t;
}

// The sender of buff as an end (socket referenced).
TransEnd EndOf(CKivBuff* buff, uint64_t e) {
    TransEnd end;
    end.id = e;
    memcpy(&end.addr, buff->GetFromAddr(), sizeof end.addr);
    end.sock = static_cast<CSubUdp*>(static_cast<CRef*>(buff->GetFromSocket()));
    if (end.sock)
        end.sock->AddRef();
    return end;
}

TransEnd CopyEnd(const TransEnd& from) {
    TransEnd e = from;
    if (e.sock)
        e.sock->AddRef();
    return e;
}

bool IsEnd(const TransEnd& end, uint64_t e, const sockaddr_in6& addr) {
    return end.id != 0 && end.id == e && KivRelaySameAddr(end.addr, addr);
}

uint64_t EndpointId(const sockaddr_in6* from, uint32_t id) {
    return KivGetKivTools()->Addr2Int64(reinterpret_cast<const sockaddr*>(from), id);
}

// The source address without its port, hashed, for the new-pairs budget.
uint32_t SourceHash(const sockaddr_in6& a) {
    if (a.sin6_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        return KivFmix32(v4->sin_addr.s_addr ^ 0x9e3779b9u);
    }
    return KivFmix32(HashBits(&a.sin6_addr, sizeof a.sin6_addr));
}

// Once per kRelayLogEveryMs across threads.
bool LogDue(std::atomic<int64_t>& last, int64_t now) {
    int64_t seen = last.load(std::memory_order_relaxed);
    // Relaxed: only spaces log lines out; the CAS picks one thread.
    return now - seen >= kRelayLogEveryMs &&
           last.compare_exchange_strong(seen, now, std::memory_order_relaxed, std::memory_order_relaxed);
}

}  // namespace

bool KivRelaySameAddr(const sockaddr_in6& x, const sockaddr_in6& y) {
    if (x.sin6_family != y.sin6_family)
        return false;
    if (x.sin6_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&x);
        const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(&y);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

int64_t KivRelayRecordsLive() { return g_relayRecords.load(std::memory_order_relaxed); }

// ============================================================ names

TransInfo::TransInfo() { g_relayRecords.fetch_add(1, std::memory_order_relaxed); }
TransInfo::~TransInfo() { g_relayRecords.fetch_sub(1, std::memory_order_relaxed); }

void TransInfo::SetNames(const char* s, const char* d) {
    while (nameLock.test_and_set(std::memory_order_acquire)) {
    }
    snprintf(src, sizeof src, "%s", s ? s : "");
    snprintf(des, sizeof des, "%s", d ? d : "");
    nameLock.clear(std::memory_order_release);
}

void TransInfo::CopyNames(char* s, char* d) {
    while (nameLock.test_and_set(std::memory_order_acquire)) {
    }
    memcpy(s, src, sizeof src);
    memcpy(d, des, sizeof des);
    nameLock.clear(std::memory_order_release);
}

// ============================================================ limits

bool CRelayLimits::TakePair(const sockaddr_in6& addr, int64_t now) {
    const char* why = nullptr;
    if (maxPairs > 0 && pairs.fetch_add(1, std::memory_order_relaxed) >= maxPairs) {
        pairs.fetch_sub(1, std::memory_order_relaxed);
        why = "pair limit";
    } else if (maxPairs <= 0) {
        pairs.fetch_add(1, std::memory_order_relaxed);
    }
    if (!why && perSourcePerSecond > 0) {
        // Addresses that share a slot share its budget: a collision can only
        // make the cap stricter.
        std::atomic<uint64_t>& slot = m_slots[SourceHash(addr) % kRelaySourceSlots];
        const uint64_t sec = static_cast<uint64_t>(now / 1000) & 0xffffffffu;
        uint64_t w = slot.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t n = (w >> 32) == sec ? (w & 0xffffffffu) : 0;
            if (n >= static_cast<uint64_t>(perSourcePerSecond)) {
                why = "new pairs per second of one source";
                break;
            }
            // Relaxed: the slot word is the whole state of its budget.
            if (slot.compare_exchange_weak(w, (sec << 32) | (n + 1), std::memory_order_relaxed))
                break;
        }
        if (why)
            pairs.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!why)
        return true;
    const int64_t n = refusedPairs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (LogDue(m_lastLog, now))
        DebugStr("relay pair refused: %s reached (%lld refused so far)\n", why, static_cast<long long>(n));
    return false;
}

void CRelayLimits::RefuseEnd(uint32_t id, int64_t now) {
    const int64_t n = refusedEnds.fetch_add(1, std::memory_order_relaxed) + 1;
    if (LogDue(m_lastLog, now))
        DebugStr("relay channel %u: a third endpoint refused while both ends are live (%lld refused so far)\n", id,
                 static_cast<long long>(n));
}

// ============================================================ shard

CA2s2bList::CA2s2bList() = default;

CA2s2bList::~CA2s2bList() {
    // No thread uses the shard any more: what is left goes at once.
    for (Map* m : {&m_Pairs, &m_Pending}) {
        std::vector<TransInfo*> left;
        m->ForEach([](const unsigned int&, TransInfo* const& v,
                      void* u) { static_cast<std::vector<TransInfo*>*>(u)->push_back(v); },
                   &left);
        m->Clear();
        for (TransInfo* t : left)
            DeleteInfo(t);
    }
}

TransInfo* CA2s2bList::NewPair(uint32_t id, uint64_t e, CKivBuff* buff, int64_t now) {
    TransInfo* t = new TransInfo;
    TransEnds* ends = new TransEnds;
    ends->a = EndOf(buff, e);
    ends->heardA.store(now, std::memory_order_relaxed);
    t->key = id;
    t->ends.store(ends, std::memory_order_relaxed);
    t->last.store(now, std::memory_order_relaxed);
    t->windowStart.store(now, std::memory_order_relaxed);
    return t;
}

TransInfo* CA2s2bList::AcquirePairNode(uint32_t id, uint64_t e, CKivBuff* buff, bool log, int64_t now) {
    const sockaddr_in6& from = *buff->GetFromAddr();
    const int32_t hold = m_pLimits ? m_pLimits->HoldMs() : 0;
    for (int attempt = 0; attempt < kRelayAcquireAttempts; ++attempt) {
        const Map::MapNode* n = m_Pairs.Find(id);
        if (!n) {
            if (m_pLimits && !m_pLimits->TakePair(from, now))
                return nullptr;
            TransInfo* t = NewPair(id, e, buff, now);
            if (m_Pairs.InsertIfAbsent(id, t)) {
                if (log)
                    DebugStr("new register ts info %u\n", id);
                ConsumeConfigInfo(id, t);
                return t;
            }
            if (m_pLimits)
                m_pLimits->GivePair();
            DeleteInfo(t);
            continue;
        }
        TransInfo* r = n->value;
        TransEnds* cur = r->ends.load(std::memory_order_acquire);
        if (IsEnd(cur->a, e, from)) {
            cur->heardA.store(now, std::memory_order_relaxed);
            return r;
        }
        if (IsEnd(cur->b, e, from)) {
            cur->heardB.store(now, std::memory_order_relaxed);
            return r;
        }
        TransEnds* next = new TransEnds;
        const bool hasA = cur->a.id != 0, hasB = cur->b.id != 0;
        const int64_t heardA = cur->heardA.load(std::memory_order_relaxed);
        const int64_t heardB = cur->heardB.load(std::memory_order_relaxed);
        if (hasA && hasB) {
            const bool silentA = hold <= 0 || now - heardA >= hold;
            const bool silentB = hold <= 0 || now - heardB >= hold;
            if (silentA && silentB) {
                // Both gone quiet (or no hold): the newcomer waits as end A.
                next->a = EndOf(buff, e);
                next->heardA.store(now, std::memory_order_relaxed);
            } else if (silentA) {
                next->a = EndOf(buff, e);
                next->b = CopyEnd(cur->b);
                next->heardA.store(now, std::memory_order_relaxed);
                next->heardB.store(heardB, std::memory_order_relaxed);
            } else if (silentB) {
                next->a = CopyEnd(cur->a);
                next->b = EndOf(buff, e);
                next->heardA.store(heardA, std::memory_order_relaxed);
                next->heardB.store(now, std::memory_order_relaxed);
            } else {
                delete next;
                if (m_pLimits)
                    m_pLimits->RefuseEnd(id, now);
                return nullptr;
            }
        } else if (hasA) {
            next->a = CopyEnd(cur->a);
            next->b = EndOf(buff, e);
            next->heardA.store(heardA, std::memory_order_relaxed);
            next->heardB.store(now, std::memory_order_relaxed);
            DebugStr("Find brother node %llu\n", static_cast<unsigned long long>(e));
        } else {
            next->a = EndOf(buff, e);
            next->b = CopyEnd(cur->b);
            next->heardA.store(now, std::memory_order_relaxed);
            next->heardB.store(heardB, std::memory_order_relaxed);
        }
        // Acq_rel: the new ends are complete before anyone reads them, and
        // this thread saw cur's contents before retiring it.
        if (r->ends.compare_exchange_strong(cur, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            ebr_retire(cur, &DeleteEnds);
            return r;
        }
        DeleteEnds(next);
    }
    return nullptr;
}

TransInfo* CA2s2bList::Register(CKivBuff* buff, int64_t now) {
    const uint32_t id = buff->m_nTail;
    if (id == 0 || !(buff->EnsureHead()->bType & kUdpTypeTrailer))
        return nullptr;
    CEbrSection s;
    TransInfo* t = AcquirePairNode(id, EndpointId(buff->GetFromAddr(), id), buff, true, now);
    if (t)
        t->last.store(now, std::memory_order_relaxed);
    return t;
}

int CA2s2bList::TransBuff(CKivBuff* buff, CUdp* udp, int64_t now) {
    const uint32_t id = buff->m_nTail;
    if (id == 0)
        return 0;
    const sockaddr_in6 from = *buff->GetFromAddr();
    const uint64_t e = EndpointId(&from, id);
    CEbrSection s;
    TransInfo* t = AcquirePairNode(id, e, buff, false, now);
    if (!t)
        return 0;
    t->last.store(now, std::memory_order_relaxed);
    const int len = buff->GetLen();
    if (const uint32_t cap = t->cap.load(std::memory_order_relaxed)) {
        int64_t start = t->windowStart.load(std::memory_order_relaxed);
        const int64_t elapsed = now >= start ? now - start : start - now;
        if (elapsed > kRelayCapWindowMs) {
            // One thread restarts the window; relaxed: these are statistics
            // and a cap whose window may be off by a datagram.
            if (t->windowStart.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
                const uint32_t bytes = t->windowBytes.exchange(0, std::memory_order_relaxed);
                t->rate.store(static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 1000 / elapsed),
                              std::memory_order_relaxed);
            }
        } else if (t->windowBytes.load(std::memory_order_relaxed) > cap) {
            return 0;
        }
    }
    UdpHead* h = buff->EnsureHead();
    h->bFlags = static_cast<uint8_t>((h->bFlags & ~kUdpFlagRelay) | kUdpFlagFinal);
    m_nRelayedBytes.fetch_add(len, std::memory_order_relaxed);
    TransEnds* ends = t->ends.load(std::memory_order_acquire);
    const TransEnd* to = nullptr;
    if (IsEnd(ends->a, e, from))
        to = &ends->b;
    else if (IsEnd(ends->b, e, from))
        to = &ends->a;
    if (!to || to->id == 0 || !to->sock || !udp)
        return 0;
    buff->SetTo(to->sock);
    buff->SetToAddr(reinterpret_cast<const sockaddr*>(&to->addr));
    if (udp->__DSendKivBuff2(to->sock, buff) != 0)
        return 0;
    const uint32_t payload = static_cast<uint32_t>(len > kUdpHeadSize ? len - kUdpHeadSize : 0);
    t->windowBytes.fetch_add(payload, std::memory_order_relaxed);
    t->reportBytes.fetch_add(payload, std::memory_order_relaxed);
    return 1;
}

void CA2s2bList::ConsumeConfigInfo(uint32_t id, TransInfo* pair) {
    TransInfo* p = nullptr;
    if (!m_Pending.Get(id, &p) || !p)
        return;
    char src[kRelayNameMax + 1], des[kRelayNameMax + 1];
    p->CopyNames(src, des);
    const uint32_t cap = p->cap.load(std::memory_order_relaxed);
    pair->cap.store(cap, std::memory_order_relaxed);
    pair->SetNames(src, des);
    DebugStr("set maxspeed src:%s - des:%s  speed:%d\n", src, des, static_cast<int>(cap));
    RemoveIf(m_Pending, id, p, false);
}

void CA2s2bList::AddTransmitInfo(uint32_t id, int speed, const char* src, const char* des, int64_t now) {
    const uint32_t cap = speed > 0 ? static_cast<uint32_t>(speed) : 0;
    CEbrSection s;
    if (const Map::MapNode* n = m_Pairs.Find(id)) {
        TransInfo* t = n->value;
        t->cap.store(cap, std::memory_order_relaxed);
        t->SetNames(src, des);
        char s2[kRelayNameMax + 1], d2[kRelayNameMax + 1];
        t->CopyNames(s2, d2);
        DebugStr("set maxspeed src:%s - des:%s  speed:%d\n", s2, d2, static_cast<int>(cap));
        return;
    }
    for (int attempt = 0; attempt < kRelayAcquireAttempts; ++attempt) {
        if (const Map::MapNode* n = m_Pending.Find(id)) {
            n->value->cap.store(cap, std::memory_order_relaxed);
            n->value->SetNames(src, des);
            return;
        }
        TransInfo* t = new TransInfo;
        t->key = id;
        t->last.store(now, std::memory_order_relaxed);
        t->cap.store(cap, std::memory_order_relaxed);
        t->SetNames(src, des);
        if (m_Pending.InsertIfAbsent(id, t))
            return;
        DeleteInfo(t);
    }
}

void CA2s2bList::GetTransmitInfos(IKivFifoList* list) {
    if (!list)
        return;
    std::vector<TransInfo*> all;
    CEbrSection s;
    m_Pairs.ForEach([](const unsigned int&, TransInfo* const& v,
                       void* u) { static_cast<std::vector<TransInfo*>*>(u)->push_back(v); },
                    &all);
    for (TransInfo* t : all) {
        char src[kRelayNameMax + 1], des[kRelayNameMax + 1];
        t->CopyNames(src, des);
        char text[512] = {};
        const uint32_t bytes = t->reportBytes.exchange(0, std::memory_order_relaxed);
        const int n = snprintf(text, sizeof text, "%s;%s;%d;%d\n", src, des, static_cast<int>(bytes),
                               static_cast<int>(t->rate.load(std::memory_order_relaxed)));
        const int len = n < 0 ? 0 : (n >= static_cast<int>(sizeof text) ? static_cast<int>(sizeof text) - 1 : n);
        CKivBuffPTRAutoFree b(GetEmptyKivBuff(len));
        b->ResetCreateTickCount();
        if (b->Bind(reinterpret_cast<const unsigned char*>(text), len))
            list->AddBuff(b.Get());
    }
}

bool CA2s2bList::RemoveIf(Map& map, uint32_t key, TransInfo* p, bool pair) {
    struct Match {
        TransInfo* p;
        bool killed;
    } m{p, false};
    // A failed attempt may have voted to kill before the entry went: only
    // a call that found and changed the entry counts.
    const int changed = map.UpdateIfFound(
        key,
        [](TransInfo*& v, void* u) {
            Match* mm = static_cast<Match*>(u);
            mm->killed = v == mm->p;
            return mm->killed;
        },
        &m);
    if (!changed || !m.killed)
        return false;
    if (pair && m_pLimits)
        m_pLimits->GivePair();
    ebr_retire(p, &DeleteInfo);
    return true;
}

void CA2s2bList::ClearTimeOutNode(int64_t now) {
    struct Entry {
        uint32_t key;
        TransInfo* p;
        int64_t last;
    };
    for (Map* m : {&m_Pairs, &m_Pending}) {
        std::vector<Entry> all;
        CEbrSection s;
        m->ForEach(
            [](const unsigned int& k, TransInfo* const& v, void* u) {
                static_cast<std::vector<Entry>*>(u)->push_back({k, v, v->last.load()});
            },
            &all);
        for (const Entry& e : all) {
            if (now - e.last <= kRelayIdleMs)
                continue;
            // Heard again since the walk: keep it.
            if (now - e.p->last.load(std::memory_order_relaxed) <= kRelayIdleMs)
                continue;
            if (RemoveIf(*m, e.key, e.p, m == &m_Pairs) && m == &m_Pairs)
                DebugStr("remove %u stream\n", e.key);
        }
    }
}

void CA2s2bList::ClearAllNodes() {
    // Entry by entry, so a pair made meanwhile by a poller thread is neither
    // lost nor retired twice: it stays for the next clear or the destructor.
    for (Map* m : {&m_Pairs, &m_Pending}) {
        std::vector<std::pair<uint32_t, TransInfo*>> all;
        CEbrSection s;
        m->ForEach(
            [](const unsigned int& k, TransInfo* const& v, void* u) {
                static_cast<std::vector<std::pair<uint32_t, TransInfo*>>*>(u)->push_back({k, v});
            },
            &all);
        for (auto& e : all)
            RemoveIf(*m, e.first, e.second, m == &m_Pairs);
    }
}

CA2s2bList::PairView CA2s2bList::View(uint32_t id) {
    PairView v;
    CEbrSection s;
    const Map::MapNode* n = m_Pairs.Find(id);
    if (!n)
        return v;
    TransInfo* t = n->value;
    TransEnds* e = t->ends.load(std::memory_order_acquire);
    v.found = true;
    v.a = e->a;
    v.b = e->b;
    v.a.sock = v.b.sock = nullptr;  // no reference goes with the copy
    v.cap = t->cap.load(std::memory_order_relaxed);
    v.rate = t->rate.load(std::memory_order_relaxed);
    v.reportBytes = t->reportBytes.load(std::memory_order_relaxed);
    v.last = t->last.load(std::memory_order_relaxed);
    return v;
}

// ============================================================ all shards

CA2s2bListEX::CA2s2bListEX() {
    for (CA2s2bList& l : m_Lists)
        l.SetLimits(&m_Limits);
}

int64_t CA2s2bListEX::RelayedBytes() const {
    int64_t t = 0;
    for (const CA2s2bList& l : m_Lists)
        t += l.RelayedBytes();
    return t;
}

int CA2s2bListEX::GetTransFromCount() const {
    int n = 0;
    for (const CA2s2bList& l : m_Lists)
        n += l.GetTransFromCount();
    return n;
}

void CA2s2bListEX::GetTransmitInfos(IKivFifoList* list) {
    for (CA2s2bList& l : m_Lists)
        l.GetTransmitInfos(list);
}

void CA2s2bListEX::ClearTimeOutNode(int64_t now) {
    for (CA2s2bList& l : m_Lists)
        l.ClearTimeOutNode(now);
}

void CA2s2bListEX::ClearAllNodes() {
    for (CA2s2bList& l : m_Lists)
        l.ClearAllNodes();
}
