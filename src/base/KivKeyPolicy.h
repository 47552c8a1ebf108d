#pragma once
// Key policies of the lock-free hash map: a 32-bit hash and an equality test
// per key type. Text keys are byte strings held as std::string (the map keeps
// its own copy); lookups may also pass a KivBytes view so no copy is made.

#include <netinet/in.h>
#include <sys/socket.h>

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

// Admission-filter keys. A peer is its family, full address, port and
// scope: addr holds an IPv4 address (network order) zero-extended, addr6
// the 16 bytes of an IPv6 address and scope its scope id; the unused part
// stays zero. KivFilterPeerSet fills them from a socket address. The port
// is the socket address's 16-bit port as held there (network order).
struct _filterblackip {
    uint64_t addr;
};
struct _acceptmaplimit {
    uint64_t addr;
    uint32_t port;
    uint32_t family;
    uint32_t scope;
    uint8_t addr6[16];
};
struct _acceptmapinfo {
    uint64_t addr;
    uint32_t port;
    uint16_t peerStreamId;
    uint32_t connId;
    uint32_t family;
    uint32_t scope;
    uint8_t addr6[16];
};

template <typename K>
struct CKivKeyPolicy;

namespace kiv_keypolicy {
inline uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t High32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// The peer fields of a filter key from a socket address; false (key
// untouched) for a null address or a family other than IPv4 and IPv6.
template <typename K>
bool KivFilterPeerSet(K& k, const sockaddr* a) {
    if (!a)
        return false;
    if (a->sa_family == AF_INET) {
        const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(a);
        k.addr = s4->sin_addr.s_addr;
        k.port = s4->sin_port;
        k.family = AF_INET;
        k.scope = 0;
        memset(k.addr6, 0, sizeof k.addr6);
        return true;
    }
    if (a->sa_family == AF_INET6) {
        // Not the word at byte 4: in an IPv6 address that is the flow
        // label, which neither names the peer nor stays fixed for it.
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(a);
        k.addr = 0;
        k.port = s6->sin6_port;
        k.family = AF_INET6;
        k.scope = s6->sin6_scope_id;
        memcpy(k.addr6, &s6->sin6_addr, sizeof k.addr6);
        return true;
    }
    return false;
}

// IPv4 keys hash as address and port alone; IPv6 keys mix in the address
// words and the scope.
template <typename K>
uint32_t PeerHash(const K& k, uint32_t h) {
    if (k.family != AF_INET6)
        return h;
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        memcpy(&w, k.addr6 + 4 * i, sizeof w);
        h = KivFmix32(w ^ h);
    }
    return KivFmix32(k.scope ^ h);
}

template <typename K>
bool PeerEqual(const K& a, const K& b) {
    return a.addr == b.addr && a.port == b.port && a.family == b.family && a.scope == b.scope &&
           memcmp(a.addr6, b.addr6, sizeof a.addr6) == 0;
}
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
        return kiv_keypolicy::PeerHash(k, KivFmix32(kiv_keypolicy::Low32(k.addr) ^ KivFmix32(k.port)));
    }
    static bool Equal(const _acceptmaplimit& a, const _acceptmaplimit& b) { return kiv_keypolicy::PeerEqual(a, b); }
};

template <>
struct CKivKeyPolicy<_acceptmapinfo> {
    static uint32_t Hash(const _acceptmapinfo& k) {
        uint32_t h = KivFmix32(kiv_keypolicy::Low32(k.addr));
        h = KivFmix32(k.port ^ h);
        h = KivFmix32((static_cast<uint32_t>(k.peerStreamId) << 16) ^ h);
        h = KivFmix32(k.connId ^ h);
        return kiv_keypolicy::PeerHash(k, h);
    }
    static bool Equal(const _acceptmapinfo& a, const _acceptmapinfo& b) {
        return kiv_keypolicy::PeerEqual(a, b) && a.peerStreamId == b.peerStreamId && a.connId == b.connId;
    }
};
