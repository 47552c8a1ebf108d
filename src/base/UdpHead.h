#pragma once
// The datagram header on the wire: 24 bytes, multi-byte fields big-endian,
// an RFC 1071 checksum of bytes 0-21 in bytes 22-23. An acknowledgement
// extends it to 37 bytes; a relayed packet carries a 4-byte trailer after
// its payload. This file is the one place that knows these layouts.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Byte-order helpers for unaligned wire fields.
inline uint16_t KivLoadBe16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t KivLoadBe32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void KivStoreBe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void KivStoreBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
// Host-order fields kept in place in a byte array (no alignment assumed).
inline uint16_t KivLoadHost16(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline uint32_t KivLoadHost32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void KivStoreHost16(unsigned char* p, uint16_t v) { memcpy(p, &v, 2); }
inline void KivStoreHost32(unsigned char* p, uint32_t v) { memcpy(p, &v, 4); }
// In-place conversions between host and wire order (the same swap both ways).
inline void KivHostToBe32InPlace(unsigned char* p) { KivStoreBe32(p, KivLoadHost32(p)); }
inline void KivHostToBe16InPlace(unsigned char* p) { KivStoreBe16(p, KivLoadHost16(p)); }
inline void KivBeToHost32InPlace(unsigned char* p) { KivStoreHost32(p, KivLoadBe32(p)); }
inline void KivBeToHost16InPlace(unsigned char* p) { KivStoreHost16(p, KivLoadBe16(p)); }

// Host-order image of the header; the same layout as the wire bytes.
struct UdpHead {
    uint32_t nSendIndex;    // transmit counter (types 6, 7, 12) or per-type value
    uint32_t nSeq;          // sequence, cumulative ack or handshake step
    uint32_t nMsgIndex;     // running index of framed packets
    uint32_t nRecvBytes;    // sender's payload bytes received so far
    uint16_t nDesStreamID;  // receiver's stream id
    uint16_t nFecGroup;     // FEC group id
    uint8_t bType;          // bits 0-4 type, 0x20 trailer, 0x40 channel, 0x80 ack request
    uint8_t bFlags;         // kUdpFlag*
    uint16_t nCheckSum;
};

constexpr int kUdpHeadSize = 24;
constexpr int kUdpHeadAckSize = 37;
constexpr int kUdpTailSize = 4;
// Checksummed bytes of the header; the checksum itself follows.
constexpr int kUdpHeadSumBytes = 22;

static_assert(sizeof(UdpHead) == kUdpHeadSize, "UdpHead is 24 bytes");
static_assert(offsetof(UdpHead, nSendIndex) == 0, "UdpHead layout");
static_assert(offsetof(UdpHead, nSeq) == 4, "UdpHead layout");
static_assert(offsetof(UdpHead, nMsgIndex) == 8, "UdpHead layout");
static_assert(offsetof(UdpHead, nRecvBytes) == 12, "UdpHead layout");
static_assert(offsetof(UdpHead, nDesStreamID) == 16, "UdpHead layout");
static_assert(offsetof(UdpHead, nFecGroup) == 18, "UdpHead layout");
static_assert(offsetof(UdpHead, bType) == 20, "UdpHead layout");
static_assert(offsetof(UdpHead, bFlags) == 21, "UdpHead layout");
static_assert(offsetof(UdpHead, nCheckSum) == 22, "UdpHead layout");

// Byte 20.
constexpr uint8_t kUdpTypeMask = 0x1f;
constexpr uint8_t kUdpTypeTrailer = 0x20;
constexpr uint8_t kUdpTypeChannel = 0x40;
constexpr uint8_t kUdpTypeAckReq = 0x80;
// Byte 21.
constexpr uint8_t kUdpFlagFin = 0x01;  // on an acknowledgement: no map
constexpr uint8_t kUdpFlagNoMap = 0x01;
constexpr uint8_t kUdpFlagP2p = 0x02;
constexpr uint8_t kUdpFlagRelay = 0x04;
constexpr uint8_t kUdpFlagFinal = 0x08;
constexpr uint8_t kUdpFlagChainNode = 0x10;
constexpr uint8_t kUdpFlagFec = 0x20;

// Packet types.
constexpr uint8_t kUdpTypeKeepalive = 1;
constexpr uint8_t kUdpTypeKeepaliveReply = 2;
constexpr uint8_t kUdpTypeConnect = 3;
constexpr uint8_t kUdpTypeAck = 4;
constexpr uint8_t kUdpTypeNotify = 6;
constexpr uint8_t kUdpTypeData = 7;
constexpr uint8_t kUdpTypeRelayReg = 8;
constexpr uint8_t kUdpTypeUnreliable = 9;
constexpr uint8_t kUdpTypeFecRepair = 12;
constexpr uint8_t kUdpTypeWanProbe = 14;
constexpr uint8_t kUdpTypeP2pCtrl = 15;

// Acknowledgement head: the header's wire bytes, then the extension (bytes
// 24-36, read through the offsets below; the u32 at 33 is unaligned).
struct UdpHeadAck {
    unsigned char head[kUdpHeadSize];
    unsigned char ext[kUdpHeadAckSize - kUdpHeadSize];
};
constexpr int kUdpAckMapBaseOff = 24;   // u32, left unconverted with kUdpFlagNoMap
constexpr int kUdpAckMapLenLoOff = 28;  // u8
constexpr int kUdpAckMapLenHiOff = 29;  // u8
constexpr int kUdpAckReorderOff = 30;   // u16
constexpr int kUdpAckLossOff = 32;      // u8
constexpr int kUdpAckWindowOff = 33;    // u32, unaligned
static_assert(sizeof(UdpHeadAck) == kUdpHeadAckSize, "UdpHeadAck is 37 bytes");
static_assert(offsetof(UdpHeadAck, ext) == kUdpHeadSize, "UdpHeadAck layout");
static_assert(kUdpAckWindowOff + 4 == kUdpHeadAckSize, "UdpHeadAck layout");

// Relay trailer behind the payload.
struct UdpTail {
    uint32_t nChannelID;
};
static_assert(sizeof(UdpTail) == kUdpTailSize, "UdpTail is 4 bytes");

// Folded one's-complement sum of n/2 big-endian 16-bit words (n even; an
// odd last byte is not summed). The sum does not depend on byte order (RFC
// 1071, 2.B): the words are added as native 64-bit loads with the carries
// wrapped around, folded to 16 bits, and the two result bytes swapped.
// 0 only when every summed byte is 0, as a word-by-word sum gives.
inline uint16_t KivOnesSum16(const unsigned char* p, int n) {
    uint64_t sum = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        sum += w;
        sum += sum < w ? 1 : 0;
    }
    for (; i + 1 < n; i += 2) {
        uint16_t w;
        memcpy(&w, p + i, 2);
        sum += w;
        sum += sum < w ? 1 : 0;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t r = static_cast<uint16_t>(sum);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>((r << 8) | (r >> 8));
#else
    return r;
#endif
}

// Stores the checksum of wire bytes 0-21 into bytes 22-23.
inline void KivUdpHeadSetChecksum(unsigned char* wire) {
    KivStoreBe16(wire + kUdpHeadSumBytes, static_cast<uint16_t>(~KivOnesSum16(wire, kUdpHeadSumBytes)));
}

// 1 when the 24 wire bytes at p carry a valid checksum. The caller has
// checked that len covers the header.
inline int KivUdpHeadChecksumOk(const unsigned char* p, int len) {
    if (!p || len < kUdpHeadSize)
        return 0;
    return KivOnesSum16(p, kUdpHeadSize) == 0xffff ? 1 : 0;
}

// The acknowledgement extension fields that travel big-endian. toWire
// selects the direction; flags is the header's byte 21 (host order is the
// same for a single byte). The caller guarantees 37 bytes at p.
inline void KivUdpAckExtConvert(unsigned char* p, uint8_t flags, bool toWire) {
    if (toWire) {
        if (!(flags & kUdpFlagNoMap))
            KivHostToBe32InPlace(p + kUdpAckMapBaseOff);
        KivHostToBe16InPlace(p + kUdpAckReorderOff);
        KivHostToBe32InPlace(p + kUdpAckWindowOff);
    } else {
        if (!(flags & kUdpFlagNoMap))
            KivBeToHost32InPlace(p + kUdpAckMapBaseOff);
        KivBeToHost16InPlace(p + kUdpAckReorderOff);
        KivBeToHost32InPlace(p + kUdpAckWindowOff);
    }
}
