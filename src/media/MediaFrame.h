#pragma once
// What both media push and the link engine know of media frames: the pooled
// frame object with its 8-byte wire header, and the command record media
// push attaches to every command buffer it queues into a protocol machine
// (the machine's drain of that queue reads the same record).

#include <cstddef>
#include <cstdint>

#include "base/Ref.h"
#include "link/FifoArray.h"
#include "tembrix/IMediaPush.h"

class CKivBuff;
class CKivTcp;

// Command numbers of MediaPushCmd.
enum : uint8_t {
    kMediaCmdDescribed = 0,
    kMediaCmdRaw = 1,
    kMediaCmdClearAV = 2,
    kMediaCmdClearAll = 3,
    kMediaCmdClip = 4,
};

// The record in a queued command buffer's extern data block: fields in
// order with natural alignment, zero-filled.
struct MediaPushCmd {
    uint8_t cmd;
    uint32_t tag;
    uint16_t subStreamId;
    int32_t type;
    int32_t extra;
    uint8_t flags;
    Media_FrameInfo info;   // commands 0 and 4
    IMediaFrameClip* clip;  // command 4; released once by whoever takes the command
};
constexpr int kMediaRecordSize = 64;
constexpr uint8_t kMediaRecordClip = kMediaCmdClip;
constexpr int kMediaRecordClipOff = 56;
static_assert(sizeof(MediaPushCmd) == kMediaRecordSize, "the command record is 64 bytes");
static_assert(offsetof(MediaPushCmd, tag) == 4 && offsetof(MediaPushCmd, subStreamId) == 8 &&
                  offsetof(MediaPushCmd, type) == 12 && offsetof(MediaPushCmd, extra) == 16 &&
                  offsetof(MediaPushCmd, flags) == 20 && offsetof(MediaPushCmd, info) == 24,
              "command record layout");
static_assert(offsetof(MediaPushCmd, clip) == kMediaRecordClipOff, "the drain reads the clip at byte 56");

// Reads the record of a command buffer; false when it holds none.
bool MediaCmdRead(CKivBuff* b, MediaPushCmd* out);

// The frame header at the start of every media frame's message.
constexpr int kMediaHeadSize = 8;
// Byte 0: bit 0 always set, bits 1-2 type, bits 3-5 extra.
inline void MediaHeadWrite(unsigned char* p, uint32_t tag, uint16_t subStreamId, int type, int extra, uint8_t flags) {
    p[0] = static_cast<unsigned char>(1u | (static_cast<unsigned>(type) & 3u) << 1 |
                                      (static_cast<unsigned>(extra) & 7u) << 3);
    p[1] = static_cast<unsigned char>(tag >> 24);
    p[2] = static_cast<unsigned char>(tag >> 16);
    p[3] = static_cast<unsigned char>(tag >> 8);
    p[4] = static_cast<unsigned char>(tag);
    p[5] = static_cast<unsigned char>(subStreamId >> 8);
    p[6] = static_cast<unsigned char>(subStreamId);
    p[7] = flags;
}

// One media frame: its 8-byte header buffer and its payload's packets in a
// FIFO. The frame pool counts GetLen into its byte total.
class CKivFrame : public CRef {
public:
    CKivFrame();
    ~CKivFrame() override;
    int32_t GetLen() override { return static_cast<int32_t>(m_Packets.GetTotalBuffLength()); }
    void Reset() override;

    // From raw bytes cut into packets of the FIFO's packet size, the last
    // one marked as a message end. A frame without payload is its header
    // alone. 0 (frame left empty) for a negative length or missing bytes.
    int AddBuff(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                uint8_t flags);
    // From a payload already in a buffer of its own: the frame takes a
    // reference on it instead of copying it (the send path cuts it into
    // packets). An empty buffer gives the header alone.
    int AddBuff(uint32_t tag, uint16_t subStreamId, CKivBuff* payload, int type, int extra, uint8_t flags);
    // From collected parts: every buffer of parts moves over in order; parts
    // is left empty.
    int AddBuff(uint32_t tag, uint16_t subStreamId, CFifoArray& parts, int type, int extra, uint8_t flags);

    void SetOwner(CKivTcp* tcp, unsigned maxPayload);

    // Frame objects that exist, pooled or in use.
    static CSafeLong m_framecount;

    CKivTcp* m_pTcp = nullptr;
    CFifoArray m_Packets;

private:
    int AddHead(uint32_t tag, uint16_t subStreamId, int type, int extra, uint8_t flags);
};
