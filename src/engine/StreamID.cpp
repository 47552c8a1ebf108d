#include "engine/StreamID.h"

#include "base/FrameTimer.h"

CStreamID::CStreamID()
    : m_counter(reinterpret_cast<uintptr_t>(this) + static_cast<uint64_t>(GetTimer()->GetTickCount())),
      m_ids(kIdBuckets) {}

CStreamID::CStreamID(uint64_t seed) : m_counter(seed), m_ids(kIdBuckets) {}

CStreamID::~CStreamID() { Clear(); }

int32_t CStreamID::GetNewStreamID() {
    // One cycle of candidates visits every value once (unless other
    // allocations draw some of them meanwhile), so a full set ends the loop
    // instead of spinning on it for ever.
    for (int i = 0; i < kIdSpace; ++i) {
        // Relaxed: the map's insert decides ownership; the counter only
        // spreads candidates.
        uint16_t candidate = static_cast<uint16_t>(m_counter.fetch_add(1, std::memory_order_relaxed));
        if (m_ids.InsertIfAbsent(candidate, candidate))
            return candidate;
    }
    return kNoID;
}

void CStreamID::RemoveID(uint16_t id) { m_ids.Remove(id); }
