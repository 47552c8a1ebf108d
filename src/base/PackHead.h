#pragma once
// The 5-byte message head in front of every message of a channel's byte
// stream: u8 flags, u32 big-endian payload length (the head not counted).

#include <cstddef>
#include <cstdint>

#include "base/UdpHead.h"

struct PACKHEAD {
    uint8_t bFlags;
    unsigned char nLen[4];  // big-endian payload length
};
constexpr int kPackHeadSize = 5;
static_assert(sizeof(PACKHEAD) == kPackHeadSize, "PACKHEAD is 5 bytes");
static_assert(offsetof(PACKHEAD, nLen) == 1, "PACKHEAD layout");

constexpr uint8_t kPackFlagFrame = 0x01;
constexpr uint8_t kPackFlagInternal = 0x02;
constexpr uint8_t kPackFlagEncrypted = 0x04;

// Payload lengths of 2^31 and more are never valid: the length field is
// carried as a signed 32-bit count everywhere behind the head.
constexpr uint32_t kPackHeadLenLimit = 0x80000000u;

inline void KivPackHeadWrite(unsigned char* out, uint8_t flags, uint32_t len) {
    out[0] = flags;
    KivStoreBe32(out + 1, len);
}
inline uint32_t KivPackHeadLen(const unsigned char* head) { return KivLoadBe32(head + 1); }
