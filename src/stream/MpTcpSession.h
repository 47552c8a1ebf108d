#pragma once
// The bookkeeping of multipath sessions: the multipath connect data every
// path carries in its handshake (MpHeadInfo), the application's path list
// (KivConnectSessionIpml), the engine's registry of the sessions it opened
// with their master election (CMpSessionManager), and the coordinator each
// stream embeds to track a master's live sub paths (CMpEventCoord).

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/LockFreeHashMap.h"
#include "tembrix/IKivConnectSession.h"

// ---------------------------------------------------------------- MpHeadInfo

// Multipath connect data, big-endian: 18 bytes, then one u16 stream id per path.
constexpr int kMpHeadTickOff = 0;
constexpr int kMpHeadReservedOff = 4;
constexpr int kMpHeadConnIdOff = 8;
constexpr int kMpHeadMasterOff = 12;
constexpr int kMpHeadMasterDesOff = 14;
constexpr int kMpHeadModeOff = 16;
constexpr int kMpHeadCountOff = 17;
constexpr int kMpHeadIdsOff = 18;
constexpr int kMpHeadFixed = 18;
// The count is one byte and the reading side keeps at most this many ids.
constexpr int kMpMaxPaths = 128;
constexpr uint8_t kMpModeElect = 1;
constexpr uint8_t kMpModeJoin = 2;
// Paths of a join carry this key: they register no session.
constexpr const char* kMpJoinKey = "\n";

struct MpHeadInfo {
    uint32_t tick = 0;
    uint32_t connId = 0;
    uint16_t masterId = 0;     // join: the master's id on the sending side
    uint16_t masterDesId = 0;  // join: the master's id on the peer
    uint8_t mode = 0;
    uint8_t count = 0;
    uint16_t ids[kMpMaxPaths] = {};
};

inline int MpHeadSize(int count) { return kMpHeadFixed + 2 * count; }
// Writes the head and its ids; the length written, or 0 when out is too
// small or the count is outside 1..128.
int MpHeadWrite(const MpHeadInfo& h, unsigned char* out, int cap);
// Reads connect data of len bytes. Refuses (false, with why set) data
// shorter than its head, a count outside 1..128 or not matching the length.
bool MpHeadRead(const unsigned char* data, int len, MpHeadInfo* out, const char** why);
// The session key "%u_%u" of the time stamp and the connection id.
std::string MpSessionKey(uint32_t tick, uint32_t connId);

// ---------------------------------------------------------------- path list

class KivConnectSessionIpml final : public IKivConnectSession {
public:
    int GetSessionCount() override { return static_cast<int>(m_Paths.size()); }
    uint32_t AddPath(const char* localAddr, uint16_t localPort, const char* remoteAddr, uint16_t remotePort,
                     KivConnectInfo* options) override;
    void ClearPaths() override { m_Paths.clear(); }
    void Destroy() override { delete this; }
    const Mp_Info* GetPath(int i) override {
        return i >= 0 && i < static_cast<int>(m_Paths.size()) ? &m_Paths[static_cast<size_t>(i)] : nullptr;
    }

private:
    std::vector<Mp_Info> m_Paths;
};

// The process-wide path counter (the first path gets 1).
extern std::atomic<uint32_t> g_kivpathindex;

// ---------------------------------------------------------------- connect counter

// Paths of one elect connect whose outcome is not known yet, shared by them:
// each path holds one reference and counts its outcome down once.
class CMpConnectCount {
public:
    static CMpConnectCount* New(int32_t paths) { return new CMpConnectCount(paths); }
    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // True for the outcome that brings the count to 0.
    bool CountDown() { return m_nLeft.fetch_sub(1, std::memory_order_seq_cst) == 1; }
    int32_t Left() const { return m_nLeft.load(std::memory_order_seq_cst); }

private:
    explicit CMpConnectCount(int32_t paths) : m_nLeft(paths) {}
    std::atomic<int32_t> m_nLeft;
    std::atomic<int32_t> m_nRefs{1};
};

// ---------------------------------------------------------------- registry

struct MpSessionEntry {
    // 0 until elected, then kMpMasterTagBit | the master's stream id.
    std::atomic<uint64_t> masterTag{0};
    std::atomic<uint16_t> masterId{0};
    std::atomic<int32_t> electCount{0};
    std::vector<uint16_t> ids;
};
// A copy of an entry for the caller.
struct MpSessionInfo {
    uint64_t masterTag = 0;
    uint16_t masterId = 0;
    int32_t electCount = 0;
    std::vector<uint16_t> ids;
};

constexpr uint64_t kMpMasterTagBit = 0x80000000ull;

class CMpSessionManager {
public:
    static constexpr int kBuckets = 64;
    CMpSessionManager() : m_Map(kBuckets) {}
    ~CMpSessionManager();
    CMpSessionManager(const CMpSessionManager&) = delete;
    CMpSessionManager& operator=(const CMpSessionManager&) = delete;

    // The key of the new session; empty when an entry of that key exists
    // already (it is kept: its paths may be electing).
    std::string RegisterSession(const MpHeadInfo& head, const uint16_t* ids, int count);
    int FindSession(const std::string& key, MpSessionInfo* out);
    // 1 when id became the master; 0 otherwise with *master the elected
    // master's id (0 for a key not registered).
    int TryElectMaster(const std::string& key, uint16_t id, uint16_t* master);
    int RemoveSession(const std::string& key);
    int64_t Size() const { return m_Map.Size(); }
    void Clear();

private:
    CLockFreeHashMap<std::string, MpSessionEntry*> m_Map;
};

// ---------------------------------------------------------------- coordinator

class CMpEventCoord {
public:
    enum : int64_t { kIdle = 0, kMasterReady = 1, kWaitMaster = 2, kWaitingSubs = 3 };
    static constexpr int kBuckets = 16;
    CMpEventCoord() : m_Active(kBuckets), m_Pending(kBuckets) {}
    CMpEventCoord(const CMpEventCoord&) = delete;
    CMpEventCoord& operator=(const CMpEventCoord&) = delete;

    void OnMasterConnected();
    // 1 when live subs remain (the coordinator waits for them).
    int OnMasterDisconnected();
    // 1 when the path-connect report may be made now; 0 when it waits for
    // the master (FlushPendingConnects hands it out then).
    int OnSubConnecting(uint16_t id);
    // (handled, master broken).
    std::pair<int, int> OnSubDisconnected(uint16_t id);
    int FlushPendingConnects(std::vector<uint16_t>* out);
    void AddSubStream(uint16_t id) { m_Active.InsertIfAbsent(id, id); }
    void RemoveSubStream(uint16_t id) { m_Active.Remove(id); }
    // Also takes the id out of the pending set; 1 when it was in either.
    int ForgetSub(uint16_t id);
    int GetSubCount() const { return static_cast<int>(m_Active.Size()); }
    bool HasSub(uint16_t id) const { return m_Active.Contains(id) != 0; }
    bool HasPending(uint16_t id) const { return m_Pending.Contains(id) != 0; }
    void GetAllSubIds(std::vector<uint16_t>* out) const;
    bool IsWaiting() const { return GetState() == kWaitingSubs; }
    int64_t GetState() const { return m_nState.load(std::memory_order_seq_cst); }
    // A master end whose paths bind before it is announced waits in state 2.
    void EnterWaitMaster();
    void Reset();
    void ClearAllSubStreams();

private:
    static void Ids(const CLockFreeHashMap<uint16_t, uint16_t>& m, std::vector<uint16_t>* out);
    std::atomic<int64_t> m_nState{kIdle};
    CLockFreeHashMap<uint16_t, uint16_t> m_Active;
    CLockFreeHashMap<uint16_t, uint16_t> m_Pending;
};
