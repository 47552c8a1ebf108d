#pragma once
// Small helpers the protocol machine's source files share.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace kiv_socket {

inline const sockaddr* SA(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }
inline void CopyAddr(sockaddr_in6* dst, const void* src) { memcpy(dst, src, sizeof(sockaddr_in6)); }
// Same family, port and address.
inline bool SameAddr(const sockaddr_in6& a, const sockaddr_in6& b) {
    if (a.sin6_family != b.sin6_family || a.sin6_port != b.sin6_port)
        return false;
    if (a.sin6_family == AF_INET) {
        const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(&a);
        const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    return memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}
inline bool SeqIn(uint32_t s, uint32_t base, uint32_t end) {
    return static_cast<int32_t>(s - base) >= 0 && static_cast<int32_t>(s - end) < 0;
}
inline int64_t Span(uint64_t now, uint64_t then) { return static_cast<int64_t>(now - then); }

}  // namespace kiv_socket
