// Multipath connect data, the path list, the session registry with its
// election, and the coordinator of a master's sub paths.

#include "stream/MpTcpSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/DebugStr.h"
#include "base/UdpHead.h"
#include "base/ebr.h"
#include "tembrix/IKivConnectSession.h"

// Encodes and decodes the multipath head of the handshake, keeps the paths an application adds,
// and tracks sessions and sub paths as they connect and break. A session is registered under its
// tick and connection id; its paths then race in TryElectMaster, where one compare-exchange on
// masterTag settles the winner. The coordinator uses m_nState to decide whether a sub path is
// reported at once or parked in m_Pending until FlushPendingConnects, and which departure ends the
// wait after the master has gone. Registry entries are read inside a CEbrSection and given up
// through ebr_retire.
std::atomic<uint32_t> g_kivpathindex{1};

// ---------------------------------------------------------------- MpHeadInfo

int MpHeadWrite(const MpHeadInfo& h, unsigned char* out, int cap) {
    // count is a byte and could hold up to 255 while ids has 128 slots, so this check also bounds
    // the loop below. Three paths need cap >= 18 + 2 * 3 = 24.
    if (h.count < 1 || h.count > kMpMaxPaths || !out || cap < MpHeadSize(h.count))
        return 0;
    KivStoreBe32(out + kMpHeadTickOff, h.tick);
    KivStoreBe32(out + kMpHeadReservedOff, 0);
    KivStoreBe32(out + kMpHeadConnIdOff, h.connId);
    KivStoreBe16(out + kMpHeadMasterOff, h.masterId);
    KivStoreBe16(out + kMpHeadMasterDesOff, h.masterDesId);
    out[kMpHeadModeOff] = h.mode;
    out[kMpHeadCountOff] = h.count;
    for (int i = 0; i < h.count; ++i)
        KivStoreBe16(out + kMpHeadIdsOff + 2 * i, h.ids[i]);
    return MpHeadSize(h.count);
}

bool MpHeadRead(const unsigned char* data, int len, MpHeadInfo* out, const char** why) {
    const char* w = nullptr;
    if (!data || len < kMpHeadFixed)
        w = "shorter than its 18-byte head";
    // n stays 0 for short data, so the count byte is not read past the end; the later checks are
    // skipped once w is set and the first reason is kept.
    const int n = w ? 0 : data[kMpHeadCountOff];
    // The count the length describes: (len / 2) - 9.
    if (!w && (n < 1 || n > kMpMaxPaths))
        w = "path count outside 1..128";
    // With len 24, 24 / 2 - 9 = 3 ids. A match guarantees that the id loop below stays inside
    // data.
    if (!w && len / 2 - 9 != n)
        w = "path count does not match the length";
    if (w) {
        if (why)
            *why = w;
        return false;
    }
    // Filled in after the checks, so a refused head leaves *out as it was. Slots of ids from n
    // upwards keep their old contents.
    out->tick = KivLoadBe32(data + kMpHeadTickOff);
    out->connId = KivLoadBe32(data + kMpHeadConnIdOff);
    out->masterId = KivLoadBe16(data + kMpHeadMasterOff);
    out->masterDesId = KivLoadBe16(data + kMpHeadMasterDesOff);
    out->mode = data[kMpHeadModeOff];
    out->count = static_cast<uint8_t>(n);
    for (int i = 0; i < n; ++i)
        out->ids[i] = KivLoadBe16(data + kMpHeadIdsOff + 2 * i);
    return true;
}

// The separator keeps pairs apart: (1, 23) gives "1_23" and (12, 3) gives "12_3". Two ten-digit
// numbers, the separator and the terminator take 22 of the 32 bytes.
std::string MpSessionKey(uint32_t tick, uint32_t connId) {
    char k[32];
    snprintf(k, sizeof k, "%u_%u", tick, connId);
    return k;
}

// ---------------------------------------------------------------- path list

namespace {
void CopyAddr(char* to, const char* from) {
    to[0] = 0;
    if (!from)
        return;
    // strncpy writes no terminator when the source fills the whole length, hence the next line;
    // the target must hold kKivMpAddrMax + 1 bytes.
    strncpy(to, from, kKivMpAddrMax);
    to[kKivMpAddrMax] = 0;
}
}  // namespace

uint32_t KivConnectSessionIpml::AddPath(const char* localAddr, uint16_t localPort, const char* remoteAddr,
                                        uint16_t remotePort, KivConnectInfo* options) {
    Mp_Info p;
    CopyAddr(p.localAddr, localAddr);
    CopyAddr(p.remoteAddr, remoteAddr);
    p.localPort = localPort;
    p.remotePort = remotePort;
    if (options) {
        memcpy(&p.options, options, sizeof(KivConnectInfo));
        p.options.pathName[kKivConnectPathNameMax] = 0;
        p.hasOptions = 1;
    }
    // Relaxed order is enough: the index has to be distinct across lists and threads, but it
    // publishes no other data.
    p.pathIndex = g_kivpathindex.fetch_add(1, std::memory_order_relaxed);
    m_Paths.push_back(p);
    return p.pathIndex;
}

IKivConnectSession* CreateConnectSession() { return new KivConnectSessionIpml(); }

// ---------------------------------------------------------------- registry

namespace {
void DeleteEntry(void* p) { delete static_cast<MpSessionEntry*>(p); }
bool TakeEntry(MpSessionEntry*& v, void* user) {
    *static_cast<MpSessionEntry**>(user) = v;
    return true;
}
void CollectKey(const std::string& k, MpSessionEntry* const&, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(k);
}
}  // namespace

CMpSessionManager::~CMpSessionManager() { Clear(); }

// Collects the keys first so that the map is not changed during its own ForEach. A session
// registered after the collection stays in the map.
void CMpSessionManager::Clear() {
    std::vector<std::string> keys;
    m_Map.ForEach(&CollectKey, &keys);
    for (const std::string& k : keys)
        RemoveSession(k);
}

std::string CMpSessionManager::RegisterSession(const MpHeadInfo& head, const uint16_t* ids, int count) {
    const std::string key = MpSessionKey(head.tick, head.connId);
    MpSessionEntry* e = new MpSessionEntry();
    // The ids are filled in before the insert because other threads can read the entry as soon as
    // the map holds it.
    for (int i = 0; ids && i < count; ++i)
        e->ids.push_back(ids[i]);
    if (!m_Map.InsertIfAbsent(key, e)) {
        delete e;
        DebugStr("[RegSession] key=%s exists already, refused\n", key.c_str());
        return std::string();
    }
    DebugStr("[RegSession] key=%s sids_count=%d\n", key.c_str(), count);
    return key;
}

int CMpSessionManager::FindSession(const std::string& key, MpSessionInfo* out) {
    CEbrSection s;
    MpSessionEntry* e = nullptr;
    if (!m_Map.Get(key, &e) || !e)
        return 0;
    // The fields are loaded one by one, so a copy taken during an election can show masterTag set
    // while masterId or electCount is still 0.
    if (out) {
        out->masterTag = e->masterTag.load(std::memory_order_seq_cst);
        out->masterId = e->masterId.load(std::memory_order_seq_cst);
        out->electCount = e->electCount.load(std::memory_order_seq_cst);
        out->ids = e->ids;
    }
    return 1;
}

int CMpSessionManager::TryElectMaster(const std::string& key, uint16_t id, uint16_t* master) {
    if (master)
        *master = 0;
    // The entry stays readable inside the section even when it is removed
    // meanwhile: its reclamation waits for the section to end.
    CEbrSection s;
    MpSessionEntry* e = nullptr;
    if (!m_Map.Get(key, &e) || !e)
        return 0;
    uint64_t expect = 0;
    // The first caller swaps 0 for the tag, id 5 giving 0x80000005; the high bit keeps the tag
    // nonzero even for id 0. For a later caller expect receives the winner's tag, whose low 16
    // bits are the master's id.
    if (e->masterTag.compare_exchange_strong(expect, kMpMasterTagBit | id, std::memory_order_seq_cst)) {
        e->electCount.fetch_add(1, std::memory_order_seq_cst);
        e->masterId.store(id, std::memory_order_seq_cst);
        return 1;
    }
    if (master)
        *master = static_cast<uint16_t>(expect & 0xFFFF);
    return 0;
}

int CMpSessionManager::RemoveSession(const std::string& key) {
    MpSessionEntry* e = nullptr;
    if (!m_Map.UpdateIfFound(key, &TakeEntry, &e) || !e)
        return 0;
    // A finder or elector on another thread may still hold this pointer inside its section, so the
    // delete has to be deferred.
    ebr_retire(e, &DeleteEntry);
    return 1;
}

// ---------------------------------------------------------------- coordinator

namespace {
void CollectId(const uint16_t& k, const uint16_t&, void* user) {
    static_cast<std::vector<uint16_t>*>(user)->push_back(k);
}
}  // namespace

void CMpEventCoord::Ids(const CLockFreeHashMap<uint16_t, uint16_t>& m, std::vector<uint16_t>* out) {
    out->clear();
    m.ForEach(&CollectId, out);
    std::sort(out->begin(), out->end());
}

void CMpEventCoord::GetAllSubIds(std::vector<uint16_t>* out) const {
    if (out)
        Ids(m_Active, out);
}

// Retries when another thread changes the state between load and exchange; kMasterReady and
// kWaitingSubs are left alone. Parked ids stay parked until FlushPendingConnects.
void CMpEventCoord::OnMasterConnected() {
    for (;;) {
        int64_t s = m_nState.load(std::memory_order_seq_cst);
        if (s != kIdle && s != kWaitMaster)
            return;
        if (m_nState.compare_exchange_strong(s, kMasterReady, std::memory_order_seq_cst)) {
            DebugStr("[MpCoord] Master connected, state=MASTER_READY, pending=%d\n",
                     static_cast<int>(m_Pending.Size()));
            return;
        }
    }
}

void CMpEventCoord::EnterWaitMaster() {
    int64_t s = kIdle;
    m_nState.compare_exchange_strong(s, kWaitMaster, std::memory_order_seq_cst);
}

int CMpEventCoord::OnMasterDisconnected() {
    if (GetSubCount() == 0) {
        m_nState.store(kIdle, std::memory_order_seq_cst);
        return 0;
    }
    m_nState.store(kWaitingSubs, std::memory_order_seq_cst);
    // A last sub leaving between the first count and the store did not see kWaitingSubs, so the
    // count is taken again. The exchange lets either this call or OnSubDisconnected finish the
    // wait, not both.
    int64_t s = kWaitingSubs;
    if (GetSubCount() == 0 && m_nState.compare_exchange_strong(s, kIdle, std::memory_order_seq_cst))
        return 0;
    DebugStr("[MpCoord] Master disconnected, waiting for %d subs\n", GetSubCount());
    return 1;
}

int CMpEventCoord::OnSubConnecting(uint16_t id) {
    const int64_t s = m_nState.load(std::memory_order_seq_cst);
    if (s == kMasterReady) {
        m_Active.InsertIfAbsent(id, id);
        return 1;
    }
    if (s != kWaitMaster) {
        m_Active.InsertIfAbsent(id, id);
        DebugStr("[MpCoord] WARNING: Sub %u connecting in state=%d, allowing\n", static_cast<unsigned>(id),
                 static_cast<int>(s));
        return 1;
    }
    m_Pending.InsertIfAbsent(id, id);
    // The master may have become ready between the read and the insert;
    // whoever takes the id out of the pending set reports it.
    if (m_nState.load(std::memory_order_seq_cst) != kWaitMaster && m_Pending.Remove(id)) {
        m_Active.InsertIfAbsent(id, id);
        return 1;
    }
    DebugStr("[MpCoord] Sub %u deferred (waiting for Master), pending=%d\n", static_cast<unsigned>(id),
             static_cast<int>(m_Pending.Size()));
    return 0;
}

std::pair<int, int> CMpEventCoord::OnSubDisconnected(uint16_t id) {
    m_Active.Remove(id);
    if (m_nState.load(std::memory_order_seq_cst) != kWaitingSubs)
        return {1, 0};
    int64_t s = kWaitingSubs;
    // Two subs leaving together can both count 0, but one exchange succeeds, so the broken master
    // is reported once.
    if (GetSubCount() == 0 && m_nState.compare_exchange_strong(s, kIdle, std::memory_order_seq_cst)) {
        DebugStr("[MpCoord] Last sub %u disconnected, firing Master_Broken\n", static_cast<unsigned>(id));
        return {1, 1};
    }
    DebugStr("[MpCoord] Sub %u disconnected, still waiting for %d subs", static_cast<unsigned>(id), GetSubCount());
    return {1, 0};
}

int CMpEventCoord::FlushPendingConnects(std::vector<uint16_t>* out) {
    std::vector<uint16_t> ids;
    Ids(m_Pending, &ids);
    int n = 0;
    for (uint16_t id : ids) {
        // Remove decides who owns the id: one already taken by OnSubConnecting or ForgetSub is
        // skipped and not reported twice.
        if (!m_Pending.Remove(id))
            continue;
        m_Active.InsertIfAbsent(id, id);
        if (out)
            out->push_back(id);
        ++n;
    }
    if (n > 0)
        DebugStr("[MpCoord] Flushed %d pending connects after Master ready\n", n);
    return n;
}

int CMpEventCoord::ForgetSub(uint16_t id) {
    const int a = m_Active.Remove(id);
    const int p = m_Pending.Remove(id);
    // Both removals have run by now; testing them directly in one || expression would skip the
    // pending set whenever the id was active.
    return a || p ? 1 : 0;
}

void CMpEventCoord::Reset() {
    m_nState.store(kIdle, std::memory_order_seq_cst);
    ClearAllSubStreams();
}

void CMpEventCoord::ClearAllSubStreams() {
    m_Active.Clear();
    m_Pending.Clear();
}
