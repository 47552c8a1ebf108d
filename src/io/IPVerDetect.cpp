#include "io/IPVerDetect.h"

#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"

namespace {
uint64_t SpanMs(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool SameAddr(const HostInfo& hi, const sockaddr* from, socklen_t fromlen) {
    if (!from || from->sa_family != hi.family)
        return false;
    if (hi.family == AF_INET) {
        if (fromlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
            return false;
        const sockaddr_in* f = reinterpret_cast<const sockaddr_in*>(from);
        return f->sin_port == hi.v4.sin_port && f->sin_addr.s_addr == hi.v4.sin_addr.s_addr;
    }
    if (fromlen < static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return false;
    const sockaddr_in6* f = reinterpret_cast<const sockaddr_in6*>(from);
    return f->sin6_port == hi.v6.sin6_port && memcmp(&f->sin6_addr, &hi.v6.sin6_addr, 16) == 0;
}

int AddrBytes(int family) {
    return family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}
}  // namespace

size_t StringSpliteString(const char* text, char sep, std::vector<std::string>& out) {
    if (!text)
        return out.size();
    std::string piece;
    for (const char* p = text; *p; ++p) {
        if (*p == sep) {
            out.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(*p);
        }
    }
    if (!piece.empty())
        out.push_back(piece);
    return out.size();
}

CIPVerDetect::CIPVerDetect() {
    memset(&m_Responder, 0, sizeof m_Responder);
    memset(&m_WanAddr, 0, sizeof m_WanAddr);
}

CIPVerDetect::~CIPVerDetect() { CloseAll(); }

void CIPVerDetect::ListHosts(std::vector<HostInfo>& out) const {
    out.clear();
    m_Hosts.ForEach(
        [](const int32_t&, const HostInfo& h, void* user) { static_cast<std::vector<HostInfo>*>(user)->push_back(h); },
        &out);
}

void CIPVerDetect::CloseAll() {
    std::vector<HostInfo> hosts;
    ListHosts(hosts);
    for (const HostInfo& h : hosts)
        close(h.sock);
    m_Hosts.Clear();
}

void CIPVerDetect::Reset() {
    m_bWan = 0;
    m_bIPV6 = 0;
    m_bAnswered = 0;
    CloseAll();
    memset(&m_WanAddr, 0, sizeof m_WanAddr);
}

void CIPVerDetect::TestHost(const char* hosts, uint16_t port) {
    CCallBackTimeOut watch("TestHost", kPingWatchdogMs);
    Reset();
    std::vector<std::string> pieces;
    StringSpliteString(hosts, ';', pieces);
    for (const std::string& h : pieces)
        AddTestHost(h.c_str(), port);
    BeginTest();
    CloseAll();
}

void CIPVerDetect::AddTestHost(const char* host, uint16_t port) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0) {
        DebugStr("<<---getaddrinfo faild %s\n ", host ? host : "");
        return;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        HostInfo hi;
        memset(&hi, 0, sizeof hi);
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(&hi.v4, ai->ai_addr, sizeof(sockaddr_in));
            hi.v4.sin_port = htons(port);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            memcpy(&hi.v6, ai->ai_addr, sizeof(sockaddr_in6));
            hi.v6.sin6_port = htons(port);
        } else {
            if (ai->ai_family == AF_UNSPEC)
                printf("Unspecified\n");
            else
                DebugStr("Other %ld\n", static_cast<long>(ai->ai_family));
            continue;
        }
        hi.family = ai->ai_family;
        hi.sock = socket(hi.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (hi.sock < 0)
            continue;
        timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = kPingSockTimeoutUs;
        setsockopt(hi.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(hi.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!m_LocalIP.empty()) {
            sockaddr_in local;
            memset(&local, 0, sizeof local);
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, m_LocalIP.c_str(), &local.sin_addr) != 1 ||
                bind(hi.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                DebugStr("ipdetect bind local ip %s faild\n", m_LocalIP.c_str());
        }
        if (!m_Hosts.Insert(hi.sock, hi)) {
            DebugStr("ipdetect no room for probe socket %d\n", hi.sock);
            close(hi.sock);
        }
    }
    freeaddrinfo(res);
}

void CIPVerDetect::TestSend() {
    std::vector<HostInfo> hosts;
    ListHosts(hosts);
    CKivBuffPTRAutoFree probe(GetEmptyKivBuff(0));
    unsigned char* d = probe->ChangePoint(kUdpHeadSize, 1);
    if (!d)
        return;
    memset(d, 0, kUdpHeadSize);
    KivStoreHost16(d + 16, kPingProbeMarker);
    d[20] = static_cast<unsigned char>((d[20] & ~kUdpTypeMask) | kUdpTypeWanProbe);
    probe->SelfPatchTimeCode();
    for (const HostInfo& h : hosts) {
        const sockaddr* to =
            h.family == AF_INET ? reinterpret_cast<const sockaddr*>(&h.v4) : reinterpret_cast<const sockaddr*>(&h.v6);
        // A failed send is covered by the next probe.
        sendto(h.sock, d, kUdpHeadSize, MSG_DONTWAIT, to, static_cast<socklen_t>(AddrBytes(h.family)));
    }
}

int CIPVerDetect::CheckEcho(const HostInfo& hi, const unsigned char* data, int len, const sockaddr* from,
                            socklen_t fromlen, sockaddr_in6* wan, uint8_t* hasWan) {
    // Only an echo from the address this socket probed is an answer: any
    // other datagram that finds the socket's port says nothing about the server.
    if (!data || len < kUdpHeadSize || !SameAddr(hi, from, fromlen))
        return 0;
    if (!KivUdpHeadChecksumOk(data, len))
        return 0;
    if ((data[20] & kUdpTypeMask) != kUdpTypeWanProbe || KivLoadBe16(data + 16) != kPingEchoMarker)
        return 0;
    int n = AddrBytes(hi.family);
    memset(wan, 0, static_cast<size_t>(n));
    if (len >= kUdpHeadSize + n) {
        memcpy(wan, data + kUdpHeadSize, static_cast<size_t>(n));
        *hasWan = 1;
    }
    return 1;
}

void CIPVerDetect::BeginTest() {
    if (m_Hosts.Size() <= 0)
        return;
    CKivBuffPTRAutoFree rb(GetEmptyKivBuff(kPingRecvSize));
    unsigned char* buf = rb->ChangePoint(kPingRecvSize, 1);
    if (!buf)
        return;
    uint64_t start = GetTimer()->GetTickCount();
    uint64_t now = start;
    uint64_t lastSend = now - 1000;
    std::vector<pollfd> fds;
    std::vector<HostInfo> hosts;
    while (SpanMs(now, start) < static_cast<uint64_t>(m_nTimeOut > 0 ? m_nTimeOut : 0)) {
        if (SpanMs(now, lastSend) >= static_cast<uint64_t>(kPingResendMs)) {
            lastSend = now;
            TestSend();
        }
        memset(buf, 0, kPingRecvSize);
        ListHosts(hosts);
        if (hosts.empty())
            break;
        fds.clear();
        for (const HostInfo& h : hosts)
            fds.push_back(pollfd{h.sock, POLLIN, 0});
        // poll, not select: a descriptor at or above FD_SETSIZE would overrun an fd_set.
        int r = poll(fds.data(), fds.size(), kPingPollMs);
        if (r < 0) {
            DebugStr("ipdetect ip select faild\n");
            return;
        }
        now = GetTimer()->GetTickCount();
        if (r == 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const HostInfo& h = hosts[i];
            sockaddr_in6 from;
            memset(&from, 0, sizeof from);
            socklen_t fromlen = static_cast<socklen_t>(AddrBytes(h.family));
            ssize_t n =
                recvfrom(h.sock, buf, kPingRecvSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
            if (n < 1)
                continue;
            sockaddr_in6 wan;
            uint8_t hasWan = 0;
            if (!CheckEcho(h, buf, static_cast<int>(n), reinterpret_cast<sockaddr*>(&from), fromlen, &wan, &hasWan))
                continue;
            m_bAnswered = 1;
            if (h.family == AF_INET6)
                m_bIPV6 = 1;
            m_nPingValue = static_cast<int32_t>(SpanMs(now, start));
            m_Responder = from;
            memset(&m_WanAddr, 0, static_cast<size_t>(AddrBytes(h.family)));
            if (hasWan) {
                m_bWan = 1;
                memcpy(&m_WanAddr, &wan, static_cast<size_t>(AddrBytes(h.family)));
            }
            DebugStr("Read Ping %dMS from -->%s\n", m_nPingValue,
                     KivGetKivTools()->KivGetAddrString(reinterpret_cast<sockaddr*>(&m_Responder)).c_str());
            return;
        }
    }
}

int32_t CIPVerDetect::TestNat(const char* host1, uint16_t port1, const char* host2, uint16_t port2) {
    char t1[kPingNatTextSize] = {0};
    char t2[kPingNatTextSize] = {0};
    const char* hosts[2] = {host1, host2};
    uint16_t ports[2] = {port1, port2};
    char* texts[2] = {t1, t2};
    for (int i = 0; i < 2; ++i) {
        Reset();
        AddTestHost(hosts[i], ports[i]);
        BeginTest();
        if (m_bWan == 1)
            KivGetKivTools()->GetAddrString(texts[i], reinterpret_cast<sockaddr*>(&m_WanAddr));
    }
    CloseAll();
    if (t1[0] == 0)
        return -1;
    if (strcmp(t1, t2) == 0)
        return 1;
    return 2;
}

int32_t CKivPing::Ping(const char* hosts, uint16_t port) {
    m_Detect.TestHost(hosts, port);
    return static_cast<int32_t>(m_Detect.m_bAnswered);
}

const sockaddr* CKivPing::GetWanAddr() {
    if (m_Detect.m_bAnswered && m_Detect.m_bWan == 1)
        return reinterpret_cast<const sockaddr*>(&m_Detect.m_WanAddr);
    return nullptr;
}

const char* CKivPing::GetFastHostIP() {
    const sockaddr_in* r = reinterpret_cast<const sockaddr_in*>(&m_Detect.m_Responder);
    // Own buffer instead of inet_ntoa's static one, which other threads share.
    if (!inet_ntop(AF_INET, &r->sin_addr, m_IPText, sizeof m_IPText))
        strcpy(m_IPText, "0.0.0.0");
    return m_IPText;
}

int32_t CKivPing::TestNat(const char* host1, uint16_t port1, const char* host2, uint16_t port2) {
    CIPVerDetect probe;
    return probe.TestNat(host1, port1, host2, port2);
}

KIV_API IKivPing* CreateKivPing() { return new CKivPing(); }
