#pragma once
// The connect packet (type 3) of the four-step handshake: the 24-byte header
// (host order in the buffer, big-endian on the wire), then 66 bytes of link
// fields written as they go on the wire, then the sender's connect data in
// the steps that carry it. This file is the one place that knows the layout.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/UdpHead.h"

constexpr int kConnectPacketSize = 90;
constexpr int kConnectAddrOff = 24;  // 28-byte address block the packet was sent to
constexpr int kConnectAddrSize = 28;
constexpr int kConnectIdOff = 52;         // u32 BE
constexpr int kConnectStreamIdOff = 56;   // u16: BE from the connect timer, LE in replies
constexpr int kConnectLinkTypeOff = 58;   // u16 BE
constexpr int kConnectLinkIndexOff = 60;  // u16 BE
constexpr int kConnectClientTsOff = 62;   // u64 BE
constexpr int kConnectServerTsOff = 70;   // u64 BE
constexpr int kConnectKeyOff = 78;        // u64 BE
constexpr int kConnectSubTypeOff = 86;
constexpr int kConnectInternalOff = 87;  // bits 0-3
constexpr int kConnectWndIndexOff = 88;
constexpr int kConnectStateOff = 89;  // bits 2-7
constexpr int kConnectDataOff = 90;

// Wire image, for the size and offset checks only (fields are read through
// the byte-order helpers below, never through this struct).
struct KivConnectWire {
    unsigned char head[kUdpHeadSize];
    unsigned char addr[kConnectAddrSize];
    unsigned char connectId[4];
    unsigned char streamId[2];
    unsigned char linkType[2];
    unsigned char linkIndex[2];
    unsigned char clientTs[8];
    unsigned char serverTs[8];
    unsigned char key[8];
    uint8_t subType;
    uint8_t internal;
    uint8_t wndIndex;
    uint8_t state;
};
static_assert(sizeof(KivConnectWire) == kConnectPacketSize, "connect packet is 90 bytes");
static_assert(offsetof(KivConnectWire, addr) == kConnectAddrOff, "connect layout");
static_assert(offsetof(KivConnectWire, connectId) == kConnectIdOff, "connect layout");
static_assert(offsetof(KivConnectWire, streamId) == kConnectStreamIdOff, "connect layout");
static_assert(offsetof(KivConnectWire, linkType) == kConnectLinkTypeOff, "connect layout");
static_assert(offsetof(KivConnectWire, linkIndex) == kConnectLinkIndexOff, "connect layout");
static_assert(offsetof(KivConnectWire, clientTs) == kConnectClientTsOff, "connect layout");
static_assert(offsetof(KivConnectWire, serverTs) == kConnectServerTsOff, "connect layout");
static_assert(offsetof(KivConnectWire, key) == kConnectKeyOff, "connect layout");
static_assert(offsetof(KivConnectWire, subType) == kConnectSubTypeOff, "connect layout");
static_assert(offsetof(KivConnectWire, internal) == kConnectInternalOff, "connect layout");
static_assert(offsetof(KivConnectWire, wndIndex) == kConnectWndIndexOff, "connect layout");
static_assert(offsetof(KivConnectWire, state) == kConnectStateOff, "connect layout");

// Handshake steps (header word 1).
constexpr uint32_t kConnectStepRequest = 1;
constexpr uint32_t kConnectStepReply = 2;
constexpr uint32_t kConnectStepConfirm = 3;
constexpr uint32_t kConnectStepFinal = 4;

inline uint64_t KivLoadBe64(const unsigned char* p) {
    return (static_cast<uint64_t>(KivLoadBe32(p)) << 32) | KivLoadBe32(p + 4);
}
inline void KivStoreBe64(unsigned char* p, uint64_t v) {
    KivStoreBe32(p, static_cast<uint32_t>(v >> 32));
    KivStoreBe32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t KivLoadLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void KivStoreLe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// The link fields of the connect options that travel in steps 1 and 3.
struct KivConnectLink {
    uint16_t linkType = 0;
    uint16_t linkIndex = 0;
    uint8_t subType = 0;
    uint8_t internalType = 0;  // low nibble only
    uint8_t wndIndex = 0;
};

// Everything past the header, decoded. streamIdBe and streamIdLe are the two
// readings of byte 56; which one is meant depends on the step.
struct KivConnectFields {
    unsigned char addr[kConnectAddrSize];
    uint32_t connectId;
    uint16_t streamIdBe;
    uint16_t streamIdLe;
    KivConnectLink link;
    uint64_t clientTs;
    uint64_t serverTs;
    uint64_t key;
    uint8_t state;              // bits 2-7 of byte 89, shifted down
    const unsigned char* data;  // connect data behind the fields, or null
    int dataLen;
};

// Decodes a connect packet of len bytes (its header already in host order).
// 0 when it is shorter than the fixed part: nothing is read then.
inline int KivConnectRead(const unsigned char* p, int len, KivConnectFields* out) {
    if (!p || !out || len < kConnectPacketSize)
        return 0;
    memcpy(out->addr, p + kConnectAddrOff, kConnectAddrSize);
    out->connectId = KivLoadBe32(p + kConnectIdOff);
    out->streamIdBe = KivLoadBe16(p + kConnectStreamIdOff);
    out->streamIdLe = KivLoadLe16(p + kConnectStreamIdOff);
    out->link.linkType = KivLoadBe16(p + kConnectLinkTypeOff);
    out->link.linkIndex = KivLoadBe16(p + kConnectLinkIndexOff);
    out->link.subType = p[kConnectSubTypeOff];
    out->link.internalType = static_cast<uint8_t>(p[kConnectInternalOff] & 0x0f);
    out->link.wndIndex = p[kConnectWndIndexOff];
    out->clientTs = KivLoadBe64(p + kConnectClientTsOff);
    out->serverTs = KivLoadBe64(p + kConnectServerTsOff);
    out->key = KivLoadBe64(p + kConnectKeyOff);
    out->state = static_cast<uint8_t>(p[kConnectStateOff] >> 2);
    out->data = len > kConnectPacketSize ? p + kConnectDataOff : nullptr;
    out->dataLen = len - kConnectPacketSize;
    return 1;
}

inline void KivConnectWriteLink(unsigned char* p, const KivConnectLink& l) {
    KivStoreBe16(p + kConnectLinkTypeOff, l.linkType);
    KivStoreBe16(p + kConnectLinkIndexOff, l.linkIndex);
    p[kConnectSubTypeOff] = l.subType;
    p[kConnectInternalOff] = static_cast<uint8_t>(l.internalType & 0x0f);
    p[kConnectWndIndexOff] = l.wndIndex;
}
