#pragma once
// CpyRoutInfo: the tracker of one P2P request on the caller side. It rides
// in point 0 of a pooled link buffer; every attempt of the request (the
// punching attempt, the relayed stream) holds one reference on that buffer,
// and the holder that drops the last one deletes the tracker. The counter
// says how many attempts are still alive: the last to fail reports the
// request's failure.

#include <atomic>
#include <cstdint>

#include "base/LockBase.h"
#include "base/SafeBool.h"

class CKivBuff;

// The request record's fields the link outcome reads (the full record comes
// with P2P requests by name).
struct KivP2pRequestCopy {
    uint32_t role = 0;
    uint16_t p2pIndex = 0;
    char ownSN[64] = {};
    char peerSN[64] = {};
    uint64_t user = 0;
};

class CpyRoutInfo {
public:
    CpyRoutInfo() = default;
    virtual ~CpyRoutInfo() = default;
    CpyRoutInfo(const CpyRoutInfo&) = delete;
    CpyRoutInfo& operator=(const CpyRoutInfo&) = delete;

    CLockBase m_Lock{1};
    uint64_t m_nWinner = 0;
    std::atomic<int64_t> m_nCounter{0};
    uint16_t m_nRelayStreamID = 0;
    KivP2pRequestCopy m_Request;
};

// A link buffer holding a new tracker in point 0, with one reference for
// the caller; null when no buffer is free.
CKivBuff* KivNewP2pLinkBuff(CpyRoutInfo** tracker);
// The tracker in point 0, or null.
CpyRoutInfo* KivP2pTracker(CKivBuff* link);
// Drops one holder's reference; the last one deletes the tracker.
void KivReleaseP2pLinkBuff(CKivBuff* link);
