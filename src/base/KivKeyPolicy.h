#pragma once
// Key policies of the lock-free hash map: a 32-bit hash and an equality test
// per key type. Text keys are byte strings held as std::string (the map keeps
// its own copy); lookups may also pass a KivBytes view so no copy is made.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/KivHash.h"

// A borrowed byte range, for lookups of byte-string keys.
struct KivBytes {
    const void* data;
    size_t len;
};

// Admission-filter keys. Callers fill the address word with the IPv4
// address zero-extended and the port with the socket's 16-bit port.
struct _filterblackip {
    uint64_t addr;
};
struct _acceptmaplimit {
    uint64_t addr;
    uint32_t port;
};
struct _acceptmapinfo {
    uint64_t addr;
    uint32_t port;
    uint16_t peerStreamId;
    uint32_t connId;
};

template <typename K>
struct CKivKeyPolicy;

namespace kiv_keypolicy {
inline uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t High32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
}  // namespace kiv_keypolicy

// Small integers: fmix32 of the key widened to 32 bits.
template <typename T>
struct CKivSmallIntKeyPolicy {
    static uint32_t Hash(T k) { return KivFmix32(static_cast<uint32_t>(k)); }
    static bool Equal(T a, T b) { return a == b; }
};
template <>
struct CKivKeyPolicy<unsigned short> : CKivSmallIntKeyPolicy<unsigned short> {};
template <>
struct CKivKeyPolicy<unsigned int> : CKivSmallIntKeyPolicy<unsigned int> {};
template <>
struct CKivKeyPolicy<int> : CKivSmallIntKeyPolicy<int> {};

template <>
struct CKivKeyPolicy<unsigned long> {
    static uint32_t Hash(unsigned long k) {
        return KivFmix32(kiv_keypolicy::Low32(k) ^ KivFmix32(kiv_keypolicy::High32(k)));
    }
    static bool Equal(unsigned long a, unsigned long b) { return a == b; }
};

template <>
struct CKivKeyPolicy<std::string> {
    static uint32_t Hash(const std::string& k) { return KivFnv1a32(k.data(), k.size()); }
    static uint32_t Hash(const KivBytes& k) { return KivFnv1a32(k.data, k.len); }
    static bool Equal(const std::string& a, const std::string& b) { return a == b; }
    static bool Equal(const std::string& a, const KivBytes& b) {
        return a.size() == b.len && (b.len == 0 || memcmp(a.data(), b.data, b.len) == 0);
    }
};

template <>
struct CKivKeyPolicy<_filterblackip> {
    static uint32_t Hash(const _filterblackip& k) { return KivFmix32(kiv_keypolicy::Low32(k.addr)); }
    static bool Equal(const _filterblackip& a, const _filterblackip& b) { return a.addr == b.addr; }
};

template <>
struct CKivKeyPolicy<_acceptmaplimit> {
    static uint32_t Hash(const _acceptmaplimit& k) {
        return KivFmix32(kiv_keypolicy::Low32(k.addr) ^ KivFmix32(k.port));
    }
    static bool Equal(const _acceptmaplimit& a, const _acceptmaplimit& b) {
        return a.addr == b.addr && a.port == b.port;
    }
};

template <>
struct CKivKeyPolicy<_acceptmapinfo> {
    static uint32_t Hash(const _acceptmapinfo& k) {
        uint32_t h = KivFmix32(kiv_keypolicy::Low32(k.addr));
        h = KivFmix32(k.port ^ h);
        h = KivFmix32((static_cast<uint32_t>(k.peerStreamId) << 16) ^ h);
        h = KivFmix32(k.connId ^ h);
        return h;
    }
    static bool Equal(const _acceptmapinfo& a, const _acceptmapinfo& b) {
        return a.addr == b.addr && a.port == b.port && a.peerStreamId == b.peerStreamId && a.connId == b.connId;
    }
};
