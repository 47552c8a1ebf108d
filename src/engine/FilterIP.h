#pragma once
// The three admission filters of an engine, consulted by its receive
// dispatch for a connect request that asks for a new stream: the
// repeat-connect filter (CFilterIP) recognises a request whose stream exists
// already and hands out the local id of a new one, the per-source counter
// (CFilterLimite) counts the accepted streams of each remote endpoint, and
// the black list (CFilterBlackIP) holds IPv4 addresses whose requests are
// dropped. All operations are lock-free and safe from any thread.
//
// Removals mark and unlink at once; a node a racing walk left linked is
// unlinked by the sweep that timer shard 0 runs every kFilterSweepMs.

#include <sys/socket.h>

#include <cstdint>

#include "base/LockFreeHashMap.h"

class CStreamID;

constexpr int kFilterBuckets = 2048;
constexpr uint64_t kFilterSweepMs = 5000;

class CFilterIP {
public:
    // Find's result when no local id could be had (every id in use, no
    // allocator) or the peer address is of neither family: the request is refused.
    static constexpr int32_t kNoID = -2;
    // Find's result for a new entry: the new id is in the out argument.
    static constexpr int32_t kNew = -1;

    explicit CFilterIP(CStreamID* ids = nullptr);
    virtual ~CFilterIP();
    CFilterIP(const CFilterIP&) = delete;
    CFilterIP& operator=(const CFilterIP&) = delete;

    // Set by the engine's constructor: the allocator new ids come from.
    void SetStreamID(CStreamID* ids) { m_pStreamID = ids; }

    // The local stream id of the entry for this request (found 1); or kNew
    // with a newly allocated id in newId (found 0), entered for the request
    // unless a racing equal entry came and went meanwhile; or kNoID.
    int32_t Find(const sockaddr* peer, uint16_t peerStreamId, uint32_t connId, int32_t* found, uint16_t* newId);
    void Remove(const sockaddr* peer, uint16_t peerStreamId, uint32_t connId);
    int64_t GetCount() const { return m_map.Size(); }
    void Clear() { m_map.Clear(); }
    void Reset() { m_map.Clear(); }
    // Unlinks entries marked deleted that are still linked.
    void Purge() { m_map.UnlinkDeleted(); }
    typedef CLockFreeHashMap<_acceptmapinfo, uint16_t> Map;
    const Map& GetMap() const { return m_map; }

private:
    Map m_map;
    CStreamID* m_pStreamID;
};

class CFilterLimite {
public:
    // Increase's result when the count could not be changed (no map node):
    // above any per-source maximum, so the request is refused.
    static constexpr int32_t kRefused = INT32_MAX;

    CFilterLimite();
    virtual ~CFilterLimite();
    CFilterLimite(const CFilterLimite&) = delete;
    CFilterLimite& operator=(const CFilterLimite&) = delete;

    // The endpoint's count after the increment (1 for a new entry).
    int32_t Increase(const sockaddr* peer);
    // An endpoint whose count was 1 or less loses its entry.
    void Decrease(const sockaddr* peer);
    // The endpoint's count, 0 without an entry.
    int64_t GetCount(const sockaddr* peer) const;
    int64_t Size() const { return m_map.Size(); }
    void Clear() { m_map.Clear(); }
    void Purge() { m_map.UnlinkDeleted(); }
    typedef CLockFreeHashMap<_acceptmaplimit, int64_t> Map;
    const Map& GetMap() const { return m_map; }

private:
    Map m_map;
};

class CFilterBlackIP {
public:
    CFilterBlackIP();
    virtual ~CFilterBlackIP();
    CFilterBlackIP(const CFilterBlackIP&) = delete;
    CFilterBlackIP& operator=(const CFilterBlackIP&) = delete;

    // addr: an IPv4 address in network order in the low 32 bits.
    int32_t Add(uint64_t addr);
    bool IsIn(uint64_t addr) const;
    bool Remove(uint64_t addr);
    void Clear() { m_map.Clear(); }
    int64_t GetCount() const { return m_map.Size(); }
    void Purge() { m_map.UnlinkDeleted(); }
    typedef CLockFreeHashMap<_filterblackip, int32_t> Map;
    const Map& GetMap() const { return m_map; }

private:
    Map m_map;
};

// Timer shard 0's sweep: purges the three maps, then the process-wide
// per-peer loss table.
void KivFilterSweep(CFilterIP& ip, CFilterLimite& limite, CFilterBlackIP& black);
// The sweep on shard 0 once at least kFilterSweepMs passed since *last
// (restamped when it runs); 1 when it ran. The engine starts *last at the
// time its timer shards start.
int KivFilterSweepIfDue(int shard, uint64_t now, uint64_t* last, CFilterIP& ip, CFilterLimite& limite,
                        CFilterBlackIP& black);
