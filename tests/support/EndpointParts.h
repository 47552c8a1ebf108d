#pragma once
// Pieces the protocol harnesses share: a counted part that never frees its
// owner, the sender's treatment of one queued buffer, and the drain of the
// two send lanes. Each harness stands in for the engine around a stream; these
// are the parts of that engine they all reproduce the same way.

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/KivBuff.h"
#include "base/Ref.h"
#include "base/UdpHead.h"

namespace sim {

// A counted part that never frees its owner: the harness outlives every use
// its buffers and machine make of it.
class NoFreeRef : public IRef {
public:
    int32_t GetLen() override { return 0; }
    long AddRef() override { return ++m_n; }
    long Release() override { return --m_n; }
    void Reset() override {}
    void Delete() override {}
    int32_t TryDelete() override { return 0; }
    long GetRef() override { return m_n; }
    void RefFinalRelease() override {}
    void SetCreator(ICreator*) override {}

private:
    std::atomic<long> m_n{0};
};

// What a sender thread does with one queued buffer before it goes out: a data
// packet acknowledged while it waited stays home; any other gets its transmit
// counter and its network-order header with checksum. Gives the packet type
// in `type`; false when the buffer is not to be sent.
inline bool StampForSend(CKivBuff* b, uint8_t& type) {
    type = b->GetSendHead()->bType & kUdpTypeMask;
    if (type == kUdpTypeData && b->m_bAcked)
        return false;
    b->IncSendIndex();
    return b->PatchTimeCode() != 0;
}

// Hands every queued buffer to `transmit`, the urgent lane first, and drops
// the queue's reference afterwards.
template <class Transmit>
void DrainSendLanes(std::deque<CKivBuff*>& urgent, std::deque<CKivBuff*>& normal, Transmit&& transmit) {
    while (!urgent.empty() || !normal.empty()) {
        std::deque<CKivBuff*>& q = !urgent.empty() ? urgent : normal;
        CKivBuff* b = q.front();
        q.pop_front();
        transmit(b);
        b->Release();
    }
}

}  // namespace sim
