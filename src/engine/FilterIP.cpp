/*
 * Builds map keys from socket addresses and runs the lookups, inserts and counts behind the three
 * admission filters. A connect request is keyed by peer address, peer stream id and connection id,
 * while the per-source count is keyed by the peer address alone and the black list by a plain
 * integer address. Lookup and insert are separate map operations with no lock around them, so Find
 * and Increase each handle another thread changing the same key in between. The timed sweep at the
 * end purges all three maps and then maintains the loss table.
 */
#include "engine/FilterIP.h"

#include "base/DebugStr.h"
#include "base/SmartYield.h"
#include "engine/KivInit.h"
#include "engine/StreamID.h"

namespace {
// Rounds of lookup and insert before Increase gives up: each failed round
// means a racing insert or removal of the same endpoint, or no node memory.
constexpr int kLimiteRounds = 1000;

// When this returns false the stream and connection ids are still zero, so callers must drop the
// key.
bool InfoKey(_acceptmapinfo* k, const sockaddr* peer, uint16_t peerStreamId, uint32_t connId) {
    *k = _acceptmapinfo{};
    if (!kiv_keypolicy::KivFilterPeerSet(*k, peer))
        return false;
    k->peerStreamId = peerStreamId;
    k->connId = connId;
    return true;
}

bool LimitKey(_acceptmaplimit* k, const sockaddr* peer) {
    *k = _acceptmaplimit{};
    return kiv_keypolicy::KivFilterPeerSet(*k, peer);
}
}  // namespace

// ---- CFilterIP --------------------------------------------------------------

CFilterIP::CFilterIP(CStreamID* ids) : m_map(kFilterBuckets), m_pStreamID(ids) {}

CFilterIP::~CFilterIP() { m_map.Clear(); }

int32_t CFilterIP::Find(const sockaddr* peer, uint16_t peerStreamId, uint32_t connId, int32_t* found, uint16_t* newId) {
    int32_t dummy = 0;
    if (!found)
        found = &dummy;
    *found = 0;
    _acceptmapinfo k;
    if (!InfoKey(&k, peer, peerStreamId, connId))
        return kNoID;
    uint16_t local = 0;
    if (m_map.Get(k, &local)) {
        *found = 1;
        return local;
    }
    int32_t id = m_pStreamID ? m_pStreamID->GetNewStreamID() : CStreamID::kNoID;
    if (id == CStreamID::kNoID) {
        DebugStr("CFilterIP::Find: no stream id left (peer stream %u)\n", static_cast<unsigned>(peerStreamId));
        return kNoID;
    }
    // Written before the insert, so it is set on both paths that return kNew. If the insert loses
    // to an equal request, this id is given back below, so newId counts only when the result is
    // kNew.
    if (newId)
        *newId = static_cast<uint16_t>(id);
    if (m_map.InsertIfAbsent(k, static_cast<uint16_t>(id)))
        return kNew;
    // An equal request won the insert meanwhile: its stream is the one.
    if (m_map.Get(k, &local)) {
        // Without this the unused id would stay taken in the allocator. The pointer cannot be null
        // here, since the id came from it.
        m_pStreamID->RemoveID(static_cast<uint16_t>(id));
        *found = 1;
        return local;
    }
    // Gone again already: the new id serves, without an entry.
    return kNew;
}

void CFilterIP::Remove(const sockaddr* peer, uint16_t peerStreamId, uint32_t connId) {
    _acceptmapinfo k;
    if (InfoKey(&k, peer, peerStreamId, connId))
        m_map.Remove(k);
}

// ---- CFilterLimite ----------------------------------------------------------

CFilterLimite::CFilterLimite() : m_map(kFilterBuckets) {}

CFilterLimite::~CFilterLimite() { m_map.Clear(); }

int32_t CFilterLimite::Increase(const sockaddr* peer) {
    _acceptmaplimit k;
    if (!LimitKey(&k, peer))
        return kRefused;
    int spins = 0;
    for (int round = 0; round < kLimiteRounds; ++round) {
        int64_t now = 0;
        // The update retries on a racing change; the count it left is the one that took effect.
        if (m_map.UpdateIfFound(
                k,
                [](int64_t& v, void* user) {
                    *static_cast<int64_t*>(user) = ++v;
                    // False keeps the entry; Decrease returns true from its callback to have it
                    // removed.
                    return false;
                },
                &now))
            return now > INT32_MAX ? INT32_MAX : static_cast<int32_t>(now);
        if (m_map.InsertIfAbsent(k, 1))
            return 1;
        SmartYield(spins);
    }
    DebugStr("CFilterLimite::Increase: count not changed after %d rounds\n", kLimiteRounds);
    return kRefused;
}

void CFilterLimite::Decrease(const sockaddr* peer) {
    _acceptmaplimit k;
    if (!LimitKey(&k, peer))
        return;
    m_map.UpdateIfFound(
        k,
        [](int64_t& v, void*) {
            // A count of 2 drops to 1 and stays, while a count of 1 takes the entry out, so no
            // entry is left at zero.
            if (v <= 1)
                return true;
            --v;
            return false;
        },
        nullptr);
}

int64_t CFilterLimite::GetCount(const sockaddr* peer) const {
    _acceptmaplimit k;
    int64_t v = 0;
    if (LimitKey(&k, peer))
        m_map.Get(k, &v);
    return v;
}

// ---- CFilterBlackIP ---------------------------------------------------------

CFilterBlackIP::CFilterBlackIP() : m_map(kFilterBuckets) {}

CFilterBlackIP::~CFilterBlackIP() { m_map.Clear(); }

int32_t CFilterBlackIP::Add(uint64_t addr) {
    // The insert's result is ignored, so adding an address twice also returns 1.
    m_map.InsertIfAbsent(_filterblackip{addr}, 1);
    return 1;
}

bool CFilterBlackIP::IsIn(uint64_t addr) const { return m_map.Contains(_filterblackip{addr}) != 0; }

bool CFilterBlackIP::Remove(uint64_t addr) { return m_map.Remove(_filterblackip{addr}) != 0; }

// ---- sweep ------------------------------------------------------------------

void KivFilterSweep(CFilterIP& ip, CFilterLimite& limite, CFilterBlackIP& black) {
    ip.Purge();
    limite.Purge();
    black.Purge();
    CKivInit::MaintainLostM();
}

int KivFilterSweepIfDue(int shard, uint64_t now, uint64_t* last, CFilterIP& ip, CFilterLimite& limite,
                        CFilterBlackIP& black) {
    // The test for now below *last must come before the subtraction, which is unsigned and would
    // wrap to a huge interval. With *last at 10000, a call at 14999 returns 0 and one at 15000
    // sweeps.
    if (shard != 0 || !last || now < *last || now - *last < kFilterSweepMs)
        return 0;
    *last = now;
    KivFilterSweep(ip, limite, black);
    return 1;
}
