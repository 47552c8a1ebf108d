#pragma once
// Sends chunks of `chunk` bytes until the stream refuses one while packets
// are still in flight in its send rings (what a close then finds queued),
// or cap bytes went; returns the bytes accepted.

#include <cstdint>
#include <vector>

#include "stream/KivTcp.h"
#include "tembrix/ITembrix.h"

namespace kivtest {

inline uint64_t FillSendWindow(IKivTcp* t, int chunk, uint64_t cap) {
    // How long a refused send waits for room before it looks again.
    constexpr unsigned long kRoomWaitMs = 50;
    const std::vector<unsigned char> data(static_cast<size_t>(chunk), 0x5a);
    CKivTcp* tcp = static_cast<CKivTcp*>(t);
    uint64_t sent = 0;
    while (sent < cap && t->IsConnected()) {
        if (t->SendBuff(data.data(), chunk) == 1) {
            sent += static_cast<uint64_t>(chunk);
            continue;
        }
        if (tcp->HasResidualBuffs())
            break;
        t->GetWaitEvent()->Wait(kRoomWaitMs);
    }
    return sent;
}

}  // namespace kivtest
