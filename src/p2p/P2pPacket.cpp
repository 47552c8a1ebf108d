#include "p2p/P2pPacket.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

const unsigned char kNat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

int KivP2pSub(const unsigned char* d, int len) {
    if (!d || len <= kP2pSubOff)
        return -1;
    return d[kP2pSubOff] >> kP2pSubShift;
}

bool KivP2pToClient(const unsigned char* d, int len) {
    return d && len > kP2pSubOff && (d[kP2pSubOff] & kP2pRouteClient) != 0;
}

bool KivP2pReadKey(const unsigned char* d, int len, std::string* key) {
    if (!d || len < kP2pKeyEnd)
        return false;
    const void* nul = memchr(d + kP2pKeyOff, 0, kP2pKeyField);
    if (!nul)
        return false;
    const size_t n = static_cast<const unsigned char*>(nul) - (d + kP2pKeyOff);
    if (n == 0)
        return false;
    if (key)
        key->assign(reinterpret_cast<const char*>(d + kP2pKeyOff), n);
    return true;
}

std::string KivP2pReadText(const unsigned char* d, int len, int off, int max) {
    if (!d || off < 0 || len <= off)
        return std::string();
    int room = len - off;
    if (room > max)
        room = max;
    const void* nul = memchr(d + off, 0, static_cast<size_t>(room));
    const size_t n =
        nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - (d + off)) : static_cast<size_t>(room);
    return std::string(reinterpret_cast<const char*>(d + off), n);
}

std::string KivP2pSwapKey(const std::string& key) {
    const size_t at = key.find(kP2pKeySeparator);
    if (at == std::string::npos)
        return std::string();
    return key.substr(at + 1) + kP2pKeySeparator + key.substr(0, at);
}

bool KivP2pReadAddr(const unsigned char* d, int len, int off, sockaddr_in6* out) {
    memset(out, 0, sizeof *out);
    if (!d || off < 0 || len < off + kP2pAddrSize)
        return false;
    memcpy(out, d + off, kP2pAddrSize);
    return true;
}

uint16_t KivP2pReadRtt(const unsigned char* d, int len, int off) {
    if (!d || off < 0 || len < off + 2)
        return 0;
    return static_cast<uint16_t>(d[off] | (d[off + 1] << 8));
}

void KivP2pBuildHead(unsigned char* d, int len, uint8_t code, const std::string& key) {
    memset(d, 0, static_cast<size_t>(len));
    d[20] = kUdpTypeP2pCtrl;
    d[21] = kUdpFlagP2p;
    d[kP2pSubOff] = code;
    if (len >= kP2pKeyEnd)
        KivP2pPutText(d + kP2pKeyOff, key.c_str(), kP2pKeyMax);
    KivP2pStamp(d);
}

void KivP2pPutAddr(unsigned char* at, const sockaddr* a) {
    memset(at, 0, kP2pAddrSize);
    if (!a)
        return;
    if (a->sa_family == AF_INET)
        memcpy(at, a, sizeof(sockaddr_in));
    else if (a->sa_family == AF_INET6)
        memcpy(at, a, sizeof(sockaddr_in6));
}

void KivP2pPutText(unsigned char* at, const char* text, int max) {
    const size_t n = text ? strnlen(text, static_cast<size_t>(max)) : 0;
    if (n)
        memcpy(at, text, n);
    at[n] = 0;
}

bool KivP2pAddrIPv4(const sockaddr* a, uint32_t* ip) {
    if (!a)
        return false;
    if (a->sa_family == AF_INET) {
        *ip = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
        return true;
    }
    if (a->sa_family != AF_INET6)
        return false;
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
    if (memcmp(b, kMappedPrefix, 12) != 0 && memcmp(b, kNat64Prefix, 12) != 0)
        return false;
    memcpy(ip, b + 12, 4);
    return true;
}

bool KivP2pSameIP(const sockaddr* a, const sockaddr* b) {
    uint32_t x = 0, y = 0;
    const bool ax = KivP2pAddrIPv4(a, &x), by = KivP2pAddrIPv4(b, &y);
    if (ax || by)
        return ax && by && x == y;
    if (!a || !b || a->sa_family != AF_INET6 || b->sa_family != AF_INET6)
        return false;
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
}

uint16_t KivP2pPort(const sockaddr* a) {
    if (!a)
        return 0;
    if (a->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    if (a->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    return 0;
}

bool KivP2pSameAddr(const sockaddr* a, const sockaddr* b) {
    return KivP2pSameIP(a, b) && KivP2pPort(a) == KivP2pPort(b);
}

bool KivP2pIsLoopback(const sockaddr* a) {
    uint32_t ip = 0;
    if (KivP2pAddrIPv4(a, &ip))
        return (ntohl(ip) >> 24) == 127;
    return a && a->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
}

bool KivP2pUsableTarget(const sockaddr* a, bool allowLoopback) {
    if (!a || KivP2pPort(a) == 0)
        return false;
    uint32_t ip = 0;
    if (KivP2pAddrIPv4(a, &ip)) {
        const uint32_t h = ntohl(ip);
        if (h == INADDR_ANY || h == INADDR_BROADCAST || (h >> 28) == 0xE)
            return false;
        if ((h >> 24) == 127)
            return allowLoopback;
        return true;
    }
    if (a->sa_family != AF_INET6)
        return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6))
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return allowLoopback;
    return true;
}
