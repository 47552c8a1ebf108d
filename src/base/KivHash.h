#pragma once
// The library's small hashes. Peers compute HashBits (through GetHashLong)
// independently to name rendezvous and relay channels, so its values are
// part of the protocol and must never change.

#include <cstddef>
#include <cstdint>

// h = n; for each byte b: h = rotl(h, 5) ^ b. A length of 0 or less is
// returned as is (so the empty hash is 0).
inline uint32_t HashBits(const void* data, int32_t n) {
    uint32_t h = static_cast<uint32_t>(n);
    if (n <= 0 || data == nullptr)
        return h;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < n; ++i)
        h = ((h << 5) | (h >> 27)) ^ p[i];
    return h;
}

// Finalisation step of MurmurHash3; fmix32(0) == 0.
inline uint32_t KivFmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

constexpr uint32_t kFnv1a32Offset = 0x811C9DC5u;
constexpr uint32_t kFnv1a32Prime = 16777619u;

// 32-bit FNV-1a over n bytes.
inline uint32_t KivFnv1a32(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t h = kFnv1a32Offset;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnv1a32Prime;
    }
    return h;
}
