#pragma once
// What the link engine knows of media push: the pooled frame object and the
// command record that media push attaches to every frame buffer it queues
// into a protocol machine.

#include <cstdint>

#include "base/Ref.h"
#include "link/FifoArray.h"

// The 64-byte record in a queued frame buffer's extern data block.
constexpr int kMediaRecordSize = 64;
// First byte of a record that holds a clip object.
constexpr uint8_t kMediaRecordClip = 4;
// Where such a record keeps the clip object's pointer (an IRef*, released
// when the frame buffer is dropped).
constexpr int kMediaRecordClipOff = 56;

// One media frame: its packets in a FIFO. The frame pool counts GetLen into
// its byte total.
class CKivFrame : public CRef {
public:
    CKivFrame() = default;
    int32_t GetLen() override { return static_cast<int32_t>(m_Packets.GetTotalBuffLength()); }
    void Reset() override {
        m_Packets.Clear();
        CRef::Reset();
    }

    CFifoArray m_Packets;
};
