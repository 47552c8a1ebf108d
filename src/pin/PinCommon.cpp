// Figures and helpers both pins share.

#include "pin/PinCommon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "engine/KivInit.h"
#include "tembrix/IKivInfo.h"
#include "tembrix/IKivTcp.h"

namespace {

// The wall-clock second of the last "[GATE]" line, for the whole process.
std::atomic<int64_t> s_lastGateLine{0};
constexpr int64_t kGateLineEverySec = 2;

// -1 undecided, 0 off, 1 on.
std::atomic<int> s_statOn{-1};

constexpr uint64_t kConnectLimitMs = 5000;
constexpr int kConnectStepMs = 10;

const char kLoopback[] = "127.0.0.1";

}  // namespace

int KivPinGate(uint64_t spd, uint64_t cur) {
    if (cur != 0 && cur < spd)
        spd = cur;
    const uint64_t half = spd / 2;
    return static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(half, kPinGateMin), kPinGateMax));
}

int GetTcpCacheGateSize(IKivTcp* tcp) {
    IKivInfo* info = tcp ? tcp->GetKivInfo() : nullptr;
    if (!info)
        return kPinGateMin;
    const uint64_t spd = info->GetSpeed(1);
    const uint64_t cur = info->GetCurrentSpeed(1);
    const int gate = KivPinGate(spd, cur);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t last = s_lastGateLine.load(std::memory_order_relaxed);
    // Relaxed: the line is a rate-limited log; a second one in a race is harmless.
    if (now - last >= kGateLineEverySec && s_lastGateLine.compare_exchange_strong(last, now, std::memory_order_relaxed))
        DebugStr("[GATE] spd=%u cur=%u gate=%d inflight=%d\n", static_cast<unsigned>(spd), static_cast<unsigned>(cur),
                 gate, static_cast<int>(tcp->GetAppBuffAndKivWndBuffSize()));
    return gate;
}

int KivPinWindowFor(uint64_t recvSpeed) {
    if (recvSpeed == 0)
        return 0;
    return static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(recvSpeed, kPinWndMin), kPinWndMax));
}

int64_t KivUdpPinInflightLimit(uint64_t sendSpeed) {
    const uint64_t twice = sendSpeed * 2;
    return twice > static_cast<uint64_t>(kUdpPinInflightMin) ? static_cast<int64_t>(twice) : kUdpPinInflightMin;
}

bool KivPinStatOn() {
    int v = s_statOn.load(std::memory_order_acquire);
    if (v < 0) {
        const char* e = getenv("TTCPG_PINSTAT");
        v = (e && e[0] != '\0' && e[0] != '0') ? 1 : 0;
        s_statOn.store(v, std::memory_order_release);
    }
    return v == 1;
}

void KivPinStatResetForTest() { s_statOn.store(-1, std::memory_order_release); }

const char* KivPinListenAddr(const char* addr, const char* who) {
    if (addr && *addr)
        return addr;
    DebugStr("%s: no address given, listening on %s only\n", who, kLoopback);
    return kLoopback;
}

namespace {

// Waits in short steps until fd is writable or the limit passed; true when
// connected (writable and no pending error).
bool AwaitConnected(int fd, uint64_t limitMs) {
    const uint64_t start = GetTimer()->GetTickCount();
    for (;;) {
        const uint64_t spent = GetTimer()->GetTickCount() - start;
        if (spent >= limitMs)
            return false;
        pollfd p{fd, POLLOUT, 0};
        const int left = static_cast<int>(std::min<uint64_t>(limitMs - spent, kConnectStepMs));
        const int r = poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return false;
            return err == 0;
        }
    }
}

}  // namespace

int KIVConnectToAndRetunSocket(const char* host, uint16_t port, bool* resolved) {
    if (resolved)
        *resolved = false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
        DebugStr("getaddrinfo faild\n");
        return -1;
    }
    if (resolved)
        *resolved = true;
    int result = -1;
    for (addrinfo* ai = list; ai && result < 0; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            DebugStr("socket faild\n");
            continue;
        }
        sockaddr_storage to{};
        memcpy(&to, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof to));
        if (ai->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(port);
        DebugStr("Start to Connect to ...\n");
        KivGetKivTools()->TraceAddr(reinterpret_cast<sockaddr*>(&to));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const int r = connect(fd, reinterpret_cast<sockaddr*>(&to), ai->ai_addrlen);
        if (r == 0 || (errno == EINPROGRESS && AwaitConnected(fd, kConnectLimitMs)))
            result = fd;
        else
            close(fd);
    }
    freeaddrinfo(list);
    return result;
}

bool KivPinSplitHostPort(const char* text, char* host, size_t hostSize, uint16_t* port) {
    if (!text || !host || hostSize == 0 || !port)
        return false;
    const std::string s(text);
    std::string h;
    std::string p;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        h = s.substr(1, close - 1);
        p = s.substr(close + 2);
    } else {
        const size_t colon = s.rfind(':');
        // A second colon means a bare IPv6 address: its port needs brackets.
        if (colon == std::string::npos || s.find(':') != colon)
            return false;
        h = s.substr(0, colon);
        p = s.substr(colon + 1);
    }
    if (h.empty() || p.empty() || h.size() >= hostSize || p.size() > 5)
        return false;
    unsigned long v = 0;
    for (char c : p) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v < 1 || v > 65535)
        return false;
    memcpy(host, h.c_str(), h.size() + 1);
    *port = static_cast<uint16_t>(v);
    return true;
}

void KivPinIgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

int32_t KivPinTakeID() { return GetKivInitInstance()->m_StreamID.GetNewStreamID(); }

void KivPinReturnID(uint16_t id) { GetKivInitInstance()->m_StreamID.RemoveID(id); }
