#include "io/KivAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"

namespace {
// RFC 6052 well-known prefix 64:ff9b::/96; the IPv4 address fills the last 4 bytes.
constexpr uint8_t kNat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int64_t kMaxPort = 0xFFFF;
// Any resolution that takes this long is worth a log line.
constexpr int32_t kFillDesWarnMs = 1;
constexpr int32_t kResolverWarnMs = 2000;
constexpr size_t kWatchNameSize = 128;
constexpr size_t kOwnNameSize = 512;

// Logs when a scope ran for at least its limit; it never interrupts anything.
class AddrCallWatch {
public:
    AddrCallWatch(const char* name, int32_t limitMs)
        : m_name(name), m_limit(limitMs), m_start(GetTimer()->GetTickCount()) {}
    ~AddrCallWatch() {
        uint64_t now = GetTimer()->GetTickCount();
        uint64_t spent = now >= m_start ? now - m_start : m_start - now;
        if (spent >= static_cast<uint64_t>(static_cast<int64_t>(m_limit)))
            DebugStr("warning! %s call back timeout %lu ms\n", m_name, static_cast<unsigned long>(spent));
    }
    AddrCallWatch(const AddrCallWatch&) = delete;
    AddrCallWatch& operator=(const AddrCallWatch&) = delete;

private:
    const char* m_name;
    int32_t m_limit;
    uint64_t m_start;
};

inline int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

int kiv_inet_pton4(const char* text, size_t len, uint8_t out[4]) {
    if (text == nullptr || out == nullptr)
        return 0;
    uint8_t tmp[4] = {0, 0, 0, 0};
    int parts = 0;
    int idx = 0;
    bool inPart = false;
    for (size_t i = 0; i < len; ++i) {
        char ch = text[i];
        if (ch >= '0' && ch <= '9') {
            unsigned v = tmp[idx] * 10u + static_cast<unsigned>(ch - '0');
            if (v > 255)
                return 0;
            tmp[idx] = static_cast<uint8_t>(v);
            if (!inPart) {
                if (++parts > 4)
                    return 0;
                inPart = true;
            }
        } else if (ch == '.' && inPart) {
            if (parts == 4)
                return 0;
            tmp[++idx] = 0;
            inPart = false;
        } else {
            return 0;
        }
    }
    if (parts < 4)
        return 0;
    memcpy(out, tmp, sizeof tmp);
    return 1;
}

int kiv_inet_pton6(const char* text, size_t len, uint8_t out[16]) {
    if (text == nullptr || out == nullptr)
        return 0;
    constexpr size_t kBytes = 16;
    constexpr int kMaxGroupDigits = 4;
    uint8_t tmp[kBytes];
    memset(tmp, 0, sizeof tmp);
    size_t pos = 0;
    long colonPos = -1;  // write position of "::"
    size_t i = 0;
    if (len > 0 && text[0] == ':') {
        if (len < 2 || text[1] != ':')
            return 0;
        i = 1;  // the second colon of "::" is taken by the loop
    }
    size_t groupStart = i;
    uint32_t value = 0;
    int digits = 0;
    bool dotted = false;
    bool colonLast = false;  // the text so far ends in a group separator
    for (; i < len; ++i) {
        char ch = text[i];
        int h = HexValue(ch);
        colonLast = false;
        if (h >= 0) {
            // A hex group has one to four digits; a longer run is refused at
            // its end unless it turns out to be a dotted part.
            if (digits <= kMaxGroupDigits)
                ++digits;
            if (digits <= kMaxGroupDigits)
                value = value * 16 + static_cast<uint32_t>(h);
        } else if (ch == ':') {
            groupStart = i + 1;
            if (!digits) {
                if (colonPos >= 0)
                    return 0;
                colonPos = static_cast<long>(pos);
                continue;
            }
            colonLast = true;
            if (digits > kMaxGroupDigits || pos + 2 > kBytes)
                return 0;
            tmp[pos++] = static_cast<uint8_t>(value >> 8);
            tmp[pos++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        } else if (ch == '.') {
            if (pos + 4 > kBytes)
                return 0;
            if (!kiv_inet_pton4(text + groupStart, len - groupStart, tmp + pos))
                return 0;
            pos += 4;
            dotted = true;
            break;
        } else {
            return 0;
        }
    }
    // A single colon ends nothing: it separates two groups.
    if (colonLast)
        return 0;
    if (!dotted && digits) {
        if (digits > kMaxGroupDigits || pos + 2 > kBytes)
            return 0;
        tmp[pos++] = static_cast<uint8_t>(value >> 8);
        tmp[pos++] = static_cast<uint8_t>(value);
    }
    if (colonPos >= 0) {
        // "::" stands for at least one group of zeros.
        if (pos >= kBytes)
            return 0;
        size_t cp = static_cast<size_t>(colonPos);
        size_t tail = pos - cp;
        memmove(tmp + kBytes - tail, tmp + cp, tail);
        memset(tmp + cp, 0, kBytes - pos);
    } else if (pos != kBytes) {
        return 0;
    }
    memcpy(out, tmp, sizeof tmp);
    return 1;
}

int kiv_inet_pton(int family, const char* text, void* out) {
    if (family != AF_INET && family != AF_INET6)
        return -1;
    if (text == nullptr || out == nullptr)
        return 0;
    if (inet_pton(family, text, out) == 1)
        return 1;
    size_t len = strlen(text);
    if (family == AF_INET)
        return kiv_inet_pton4(text, len, static_cast<uint8_t*>(out));
    return kiv_inet_pton6(text, len, static_cast<uint8_t*>(out));
}

void KivAddrIPV4ToV6(const struct sockaddr* in, struct sockaddr_in6* out) {
    if (in == nullptr || out == nullptr)
        return;
    if (in->sa_family == AF_INET6) {
        memcpy(out, in, sizeof *out);
        return;
    }
    const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(in);
    memset(out, 0, sizeof *out);
    out->sin6_family = AF_INET6;
    out->sin6_port = v4->sin_port;
    memcpy(out->sin6_addr.s6_addr, kNat64Prefix, sizeof kNat64Prefix);
    memcpy(out->sin6_addr.s6_addr + sizeof kNat64Prefix, &v4->sin_addr, 4);
}

void FillDesAddress(int64_t ipv6, const char* host, int64_t port, struct sockaddr* block, int32_t length,
                    int32_t* kind) {
    if (port > kMaxPort || port < 0) {
        DebugStr("FillDesAddress invalid port: %ld\n", static_cast<long>(port));
        port = 0;
    }
    char watchName[kWatchNameSize];
    memset(watchName, 0, sizeof watchName);
    if (host != nullptr)
        snprintf(watchName, sizeof watchName, "FillDesAddress %s - %d\n", host, static_cast<int>(port));
    else
        snprintf(watchName, sizeof watchName, "FillDesAddress - %d\n", static_cast<int>(port));
    AddrCallWatch watch(watchName, kFillDesWarnMs);

    int32_t ignored = 0;
    if (kind == nullptr)
        kind = &ignored;
    *kind = kKivResolveNone;
    if (block == nullptr || length < static_cast<int32_t>(sizeof(struct sockaddr_in))) {
        DebugStr("FillDesAddress address block too small: %d\n", length);
        if (block != nullptr && length > 0)
            memset(block, 0, static_cast<size_t>(length));
        return;
    }
    memset(block, 0, static_cast<size_t>(length));
    block->sa_family = AF_INET;

    char ownName[kOwnNameSize];
    const char* name = host;
    int usedOwn = 0;
    if (host == nullptr || host[0] == '\0') {
        memset(ownName, 0, sizeof ownName);
        if (gethostname(ownName, sizeof ownName - 1) != 0) {
            DebugStr("gethostname faild ,so return\n");
            return;
        }
        name = ownName;
        usedOwn = 1;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    struct addrinfo* res = nullptr;
    int rc;
    {
        AddrCallWatch resolverWatch("getaddrinfo2", kResolverWarnMs);
        rc = getaddrinfo(name, nullptr, &hints, &res);
    }
    if (rc != 0 || res == nullptr) {
        DebugStr("<<---getaddrinfo faild %s - %d - %d\n ", name, static_cast<int>(port), usedOwn);
        if (res != nullptr)
            freeaddrinfo(res);
        return;
    }

    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
    bool has4 = false;
    bool has6 = false;
    for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof v4) {
            memcpy(&v4, ai->ai_addr, sizeof v4);
            has4 = true;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof v6) {
            memcpy(&v6, ai->ai_addr, sizeof v6);
            has6 = true;
        } else if (ai->ai_family == AF_UNSPEC) {
            printf("Unspecified\n");
        } else if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
            DebugStr("Other %ld\n", static_cast<long>(ai->ai_family));
        }
    }
    freeaddrinfo(res);

    const uint16_t netPort = htons(static_cast<uint16_t>(port));
    const bool fits6 = length >= kKivAddrBlockSize;
    if (ipv6) {
        DebugStr("self IP is IPv6\n");
        if (!fits6) {
            DebugStr("FillDesAddress address block too small: %d\n", length);
            return;
        }
        struct sockaddr_in6* out = reinterpret_cast<struct sockaddr_in6*>(block);
        if (has6) {
            DebugStr("Host IP is IPv6\n");
            memcpy(out, &v6, sizeof v6);
            out->sin6_port = netPort;
        } else if (has4) {
            DebugStr("Host IP is IPv4\n");
            KivGetKivTools()->TraceAddr(reinterpret_cast<const struct sockaddr*>(&v4));
            KivAddrIPV4ToV6(reinterpret_cast<const struct sockaddr*>(&v4), out);
            out->sin6_port = netPort;
            out->sin6_flowinfo = 0;
            out->sin6_scope_id = 0;
        }
    } else if (has4) {
        memcpy(block, &v4, sizeof v4);
        reinterpret_cast<struct sockaddr_in*>(block)->sin_port = netPort;
    } else if (has6) {
        // The caller's socket is IPv4, but an IPv6-only name still gets its address.
        if (!fits6) {
            DebugStr("FillDesAddress address block too small: %d\n", length);
            return;
        }
        memcpy(block, &v6, sizeof v6);
        reinterpret_cast<struct sockaddr_in6*>(block)->sin6_port = netPort;
    }
    *kind = has4 && has6 ? kKivResolveBoth : (has6 ? kKivResolveV6 : kKivResolveV4);
}

bool KivAddrPeerIPv4(const struct sockaddr* a, uint32_t* ip) {
    if (!a)
        return false;
    if (a->sa_family == AF_INET) {
        *ip = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
        return true;
    }
    if (a->sa_family != AF_INET6)
        return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6))
        return false;
    memcpy(ip, v6.s6_addr + 12, 4);
    return true;
}

std::string KivAddrIpText(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a && a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    return text;
}
