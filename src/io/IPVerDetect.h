#pragma once
// The WAN-address prober behind IKivPing. One plain UDP socket per resolved
// server address sends the type-14 probe every 50 ms until the first valid
// echo comes back from an address it probed, or the time-out passes. Used by
// one thread at a time; the work blocks the caller.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/LockFreeHashMap.h"
#include "tembrix/IKivPing.h"

constexpr int kPingTimeOutDefaultMs = 1500;
constexpr int kPingResendMs = 50;
constexpr int kPingPollMs = 10;
constexpr int kPingSockTimeoutUs = 10000;
constexpr int kPingRecvSize = 1500;
constexpr int kPingWatchdogMs = 2000;
constexpr int kPingNatTextSize = 128;
// The probe's marker in the 16-bit field at offset 16; the echo carries 0.
constexpr uint16_t kPingProbeMarker = 14;
constexpr uint16_t kPingEchoMarker = 0;

// One probe socket.
struct HostInfo {
    int32_t family;  // AF_INET or AF_INET6
    int32_t sock;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

class CIPVerDetect {
public:
    CIPVerDetect();
    virtual ~CIPVerDetect();
    CIPVerDetect(const CIPVerDetect&) = delete;
    CIPVerDetect& operator=(const CIPVerDetect&) = delete;

    void TestHost(const char* hosts, uint16_t port);
    int32_t TestNat(const char* host1, uint16_t port1, const char* host2, uint16_t port2);
    void AddTestHost(const char* host, uint16_t port);
    void BeginTest();
    void TestSend();

    // 1 when data (len bytes from from) is a valid echo of a probe hi sent;
    // wan gets the reported address when the echo carries one (its flag set).
    static int CheckEcho(const HostInfo& hi, const unsigned char* data, int len, const sockaddr* from,
                         socklen_t fromlen, sockaddr_in6* wan, uint8_t* hasWan);

    int64_t m_bIPV6 = 0;
    int64_t m_bAnswered = 0;
    int32_t m_nTimeOut = kPingTimeOutDefaultMs;
    int32_t m_nPingValue = 0;
    std::string m_LocalIP;
    sockaddr_in6 m_Responder;
    sockaddr_in6 m_WanAddr;
    uint8_t m_bWan = 0;

private:
    void CloseAll();
    void Reset();
    // The probe sockets, copied out of the map in one section.
    void ListHosts(std::vector<HostInfo>& out) const;

    // Probe sockets by descriptor.
    CLockFreeHashMap<int32_t, HostInfo> m_Hosts{kKivMapDefaultBuckets};
};

class CKivPing : public IKivPing {
public:
    CKivPing() = default;
    int32_t Ping(const char* hosts, uint16_t port) override;
    void SetTimeOut(int32_t ms) override { m_Detect.m_nTimeOut = ms; }
    int32_t IsIPV6() override { return m_Detect.m_bAnswered ? static_cast<int32_t>(m_Detect.m_bIPV6) : 0; }
    void Destroy() override { delete this; }
    int32_t GetPingValue() override { return m_Detect.m_bAnswered ? m_Detect.m_nPingValue : -1; }
    const sockaddr* GetWanAddr() override;
    const char* GetFastHostIP() override;
    int32_t TestNat(const char* host1, uint16_t port1, const char* host2, uint16_t port2) override;
    void SetLocalIP(const char* ip) override {
        if (ip)
            m_Detect.m_LocalIP = ip;
    }
    virtual ~CKivPing() = default;

private:
    CIPVerDetect m_Detect;
    char m_IPText[INET_ADDRSTRLEN] = {0};
};

// Appends the pieces of text between separators to out (an empty piece for
// two separators in a row; a trailing empty piece is not appended); returns
// out's new size.
size_t StringSpliteString(const char* text, char sep, std::vector<std::string>& out);
