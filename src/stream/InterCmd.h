#pragma once
// Commands two connected streams exchange inside the stream, on the message
// channel of channel 0: an 11-byte head (InterCmdBase) and a payload. Main
// kind 2 are internal commands (codes 102 to 113), main kind 1 file commands.
// This file is the one place that knows the head and the internal payloads;
// every reader takes (pointer, length) and refuses before it reads.

#include <cstddef>
#include <cstdint>

#include "base/UdpHead.h"

// Head, big-endian on the wire.
constexpr int kInterCmdHeadSize = 11;
constexpr int kInterCmdMainOff = 0;
constexpr int kInterCmdSubOff = 1;
constexpr int kInterCmdSub2Off = 2;
constexpr int kInterCmdLengthOff = 3;  // u32: head plus payload
constexpr int kInterCmdSeqOff = 7;     // u32: file commands; 0 in internal commands

constexpr uint8_t kInterCmdMainFile = 1;
constexpr uint8_t kInterCmdMainInternal = 2;

// Internal command codes (107, 109 and 110 are not assigned).
constexpr uint8_t KIV_INTERNAL_CMD_LINKCPY = 102;
constexpr uint8_t KIV_INTERNAL_CMD_LINK_POP = 103;
constexpr uint8_t KIV_INTERNAL_CMD_P2P_REQUEST = 104;
constexpr uint8_t KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P = 105;
constexpr uint8_t KIV_INTERNAL_CMD_P2P_NOT_FINDUSER = 106;
constexpr uint8_t KIV_INTERNAL_CMD_USERLIST = 108;
constexpr uint8_t KIV_INTERNAL_CMD_WNDUPDATE = 111;
constexpr uint8_t SET_MPMASTER = 112;
constexpr uint8_t SUBPATH_MASTER = 113;

// Payload sizes.
constexpr int kInterCmdLinkCpySize = 4;
constexpr int kInterCmdP2pRequestSize = 131;  // the P2P request record
constexpr int kInterCmdP2pConfigFixed = 135;  // record, then the u32 text length
constexpr int kInterCmdWndUpdateSize = 4;
constexpr int kInterCmdSetMpMasterMin = 3;  // master id, flags
constexpr int kInterCmdSetMpMasterNameOff = 5;
constexpr int kInterCmdSubPathPlainMin = 6;  // master id, master's peer id, sub's peer id
constexpr int kInterCmdSubPathFlagMin = 7;   // the same, then flags
constexpr int kInterCmdSubPathPlainNameOff = 8;
constexpr int kInterCmdSubPathFlagNameOff = 9;
// A name longer than this is cut by its sender.
constexpr int kInterCmdMaxPathName = 255;
// SET_MPMASTER takes a name of at most 254 bytes (255 means none).
constexpr int kInterCmdSetMpMasterMaxName = 254;
constexpr uint8_t kInterCmdSetMpMasterUpgrade = 0x01;
constexpr uint8_t kInterCmdSubPathSilent = 0x01;

// Wire image, for the size and offset checks only.
struct InterCmdWire {
    uint8_t cmdmain;
    uint8_t subcmd1;
    uint8_t subcmd2;
    unsigned char length[4];
    unsigned char seq[4];
};
static_assert(sizeof(InterCmdWire) == kInterCmdHeadSize, "command head is 11 bytes");
static_assert(offsetof(InterCmdWire, cmdmain) == kInterCmdMainOff, "command head layout");
static_assert(offsetof(InterCmdWire, subcmd1) == kInterCmdSubOff, "command head layout");
static_assert(offsetof(InterCmdWire, subcmd2) == kInterCmdSub2Off, "command head layout");
static_assert(offsetof(InterCmdWire, length) == kInterCmdLengthOff, "command head layout");
static_assert(offsetof(InterCmdWire, seq) == kInterCmdSeqOff, "command head layout");

// A head read off the wire, fields in host order, with its payload.
struct InterCmdBase {
    uint8_t cmdmain = 0;
    uint8_t subcmd1 = 0;
    uint8_t subcmd2 = 0;
    uint32_t length = 0;
    uint32_t seq = 0;
    const unsigned char* payload = nullptr;
    int payloadLen = 0;
};

enum KivInterCmdStatus : int {
    kInterCmdOk = 0,
    kInterCmdShort = 1,           // fewer than 11 bytes
    kInterCmdLengthMismatch = 2,  // the head's length is not the received length
};

inline const char* KivInterCmdStatusText(int s) {
    switch (s) {
        case kInterCmdOk:
            return "ok";
        case kInterCmdShort:
            return "shorter than its head";
        case kInterCmdLengthMismatch:
            return "head length differs from the received length";
        default:
            return "bad";
    }
}

// Reads the head of a received command of len bytes.
inline int KivInterCmdParse(const unsigned char* d, int len, InterCmdBase* out) {
    *out = InterCmdBase();
    if (!d || len < kInterCmdHeadSize)
        return kInterCmdShort;
    const uint32_t n = KivLoadBe32(d + kInterCmdLengthOff);
    if (n != static_cast<uint32_t>(len))
        return kInterCmdLengthMismatch;
    out->cmdmain = d[kInterCmdMainOff];
    out->subcmd1 = d[kInterCmdSubOff];
    out->subcmd2 = d[kInterCmdSub2Off];
    out->length = n;
    out->seq = KivLoadBe32(d + kInterCmdSeqOff);
    out->payload = d + kInterCmdHeadSize;
    out->payloadLen = len - kInterCmdHeadSize;
    return kInterCmdOk;
}

// Writes a head for a payload of payloadLen bytes; the length field counts
// the head too.
inline void KivInterCmdWriteHead(unsigned char* d, uint8_t main, uint8_t sub, uint32_t payloadLen, uint32_t seq) {
    d[kInterCmdMainOff] = main;
    d[kInterCmdSubOff] = sub;
    d[kInterCmdSub2Off] = 0;
    KivStoreBe32(d + kInterCmdLengthOff, payloadLen + kInterCmdHeadSize);
    KivStoreBe32(d + kInterCmdSeqOff, seq);
}

// ---- internal payloads: each reader answers nullptr when the command holds
// what its code needs, else why it does not.

struct KivLinkCpyCmd {
    uint16_t takerId = 0;  // the stream that takes over the route
    uint16_t ownId = 0;
};
inline const char* KivReadLinkCpy(const InterCmdBase& c, KivLinkCpyCmd* out) {
    if (c.payloadLen < kInterCmdLinkCpySize)
        return "shorter than its 4 fixed bytes";
    out->takerId = KivLoadBe16(c.payload);
    out->ownId = KivLoadBe16(c.payload + 2);
    return nullptr;
}

// 104 and 106 carry the P2P request record.
inline const char* KivReadP2pRecord(const InterCmdBase& c) {
    return c.payloadLen < kInterCmdP2pRequestSize ? "shorter than its 131-byte request record" : nullptr;
}

struct KivP2pConfigCmd {
    const unsigned char* record = nullptr;
    uint32_t textLen = 0;
    const unsigned char* text = nullptr;
};
inline const char* KivReadP2pConfig(const InterCmdBase& c, KivP2pConfigCmd* out) {
    if (c.payloadLen < kInterCmdP2pConfigFixed)
        return "shorter than its 135 fixed bytes";
    out->record = c.payload;
    out->textLen = KivLoadBe32(c.payload + kInterCmdP2pRequestSize);
    if (out->textLen > static_cast<uint32_t>(c.payloadLen - kInterCmdP2pConfigFixed))
        return "configuration text runs past the data";
    out->text = out->textLen ? c.payload + kInterCmdP2pConfigFixed : nullptr;
    return nullptr;
}

inline const char* KivReadWndUpdate(const InterCmdBase& c, uint32_t* window) {
    if (c.payloadLen != kInterCmdWndUpdateSize)
        return "window update is not 4 bytes";
    *window = KivLoadBe32(c.payload);
    return nullptr;
}

struct KivSetMpMasterCmd {
    uint16_t masterId = 0;
    bool upgrade = false;
    const unsigned char* name = nullptr;
    int nameLen = 0;
};
inline const char* KivReadSetMpMaster(const InterCmdBase& c, KivSetMpMasterCmd* out) {
    if (c.payloadLen < kInterCmdSetMpMasterMin)
        return "shorter than its 3 fixed bytes";
    out->masterId = KivLoadBe16(c.payload);
    out->upgrade = (c.payload[2] & kInterCmdSetMpMasterUpgrade) != 0;
    if (c.payloadLen < kInterCmdSetMpMasterNameOff)
        return nullptr;
    const int n = KivLoadBe16(c.payload + 3);
    if (n < 1 || n > kInterCmdSetMpMasterMaxName)
        return nullptr;
    if (n > c.payloadLen - kInterCmdSetMpMasterNameOff)
        return "path name runs past the data";
    out->name = c.payload + kInterCmdSetMpMasterNameOff;
    out->nameLen = n;
    return nullptr;
}

struct KivSubPathMasterCmd {
    uint16_t masterId = 0;     // the master's id on the sending side
    uint16_t masterDesId = 0;  // the master's id on the receiving side
    uint16_t subDesId = 0;     // the sub path's id on the receiving side
    bool flagForm = false;
    bool silent = false;
    const unsigned char* name = nullptr;
    int nameLen = 0;
};
inline const char* KivReadSubPathMaster(const InterCmdBase& c, KivSubPathMasterCmd* out) {
    const int p = c.payloadLen;
    if (p < kInterCmdSubPathPlainMin)
        return "shorter than its 6 fixed bytes";
    const unsigned char* d = c.payload;
    out->masterId = KivLoadBe16(d);
    out->masterDesId = KivLoadBe16(d + 2);
    out->subDesId = KivLoadBe16(d + 4);
    if (p == kInterCmdSubPathFlagMin) {
        out->flagForm = true;
    } else if (p >= kInterCmdSubPathFlagNameOff + 1) {
        const int n = KivLoadBe16(d + 7);
        out->flagForm = n >= 1 && n <= kInterCmdMaxPathName && p == kInterCmdSubPathFlagNameOff + n;
    }
    if (out->flagForm) {
        out->silent = (d[6] & kInterCmdSubPathSilent) != 0;
        if (p > kInterCmdSubPathFlagMin) {
            out->name = d + kInterCmdSubPathFlagNameOff;
            out->nameLen = p - kInterCmdSubPathFlagNameOff;
        }
        return nullptr;
    }
    if (p < kInterCmdSubPathPlainNameOff)
        return nullptr;
    const int n = KivLoadBe16(d + 6);
    if (n < 1 || n > kInterCmdMaxPathName)
        return nullptr;
    if (n > p - kInterCmdSubPathPlainNameOff)
        return "path name runs past the data";
    out->name = d + kInterCmdSubPathPlainNameOff;
    out->nameLen = n;
    return nullptr;
}

// Serial order of file-command sequences: seq is newer than last when the
// low 16 bits of last minus those of seq, as a signed 16-bit value, are
// negative. Sequence 0 always runs.
inline bool KivFileCmdSeqIsNewer(uint32_t seq, uint32_t last) {
    if (seq == 0)
        return true;
    return static_cast<int16_t>(static_cast<uint16_t>(last) - static_cast<uint16_t>(seq)) < 0;
}
