#pragma once
// CStreamID hands out 16-bit identifiers unique among those currently held
// from the same allocator: the local stream ids of an engine's streams, and
// (one process-wide instance) the numbers of port-mapping pins and P2P
// requests. Successive allocations walk the 16-bit space in order from a
// seeded counter, skipping the ids in use; every operation is lock-free.

#include <atomic>
#include <cstdint>

#include "base/LockFreeHashMap.h"

class CStreamID {
public:
    // Distinct ids, and the candidates one allocation tries before it gives up.
    static constexpr int kIdSpace = 65536;
    static constexpr int kIdBuckets = 65536;
    // GetNewStreamID's result when every id is in use (or no map node was
    // left): every 16-bit value is a valid id, so the failure lies outside them.
    static constexpr int32_t kNoID = -1;

    // Seeded from the object's address and the millisecond tick, so different
    // allocators and runs start at different points.
    CStreamID();
    // Seeded with the given counter (its low 16 bits are the next candidate).
    explicit CStreamID(uint64_t seed);
    virtual ~CStreamID();
    CStreamID(const CStreamID&) = delete;
    CStreamID& operator=(const CStreamID&) = delete;

    // An id not in use (0..0xffff), or kNoID after one full cycle of
    // candidates found none free. Callers refuse what needed the id.
    int32_t GetNewStreamID();
    // Gives the id back; an id not in use is ignored.
    void RemoveID(uint16_t id);
    int64_t GetCount() const { return m_ids.Size(); }
    // Gives every id back. Not while another thread allocates.
    void Clear() { m_ids.Clear(); }

private:
    // Only the low 16 bits are used; atomic fetch-and-add hands each caller
    // its own candidate.
    std::atomic<uint64_t> m_counter;
    CLockFreeHashMap<uint16_t, uint16_t> m_ids;
};
