#pragma once
// UDP reachability prober: asks servers (any bound socket of this library)
// for an echo of the WAN-address probe, and reports whether one answered,
// how fast, over which IP version, and the public address it saw.

#include <sys/socket.h>

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivPing {
public:
    // Probes every address of every host in the ';'-separated list; blocks up
    // to the time-out. 1 when an echo came back, else 0.
    virtual int32_t Ping(const char* hosts, uint16_t port) = 0;
    // Milliseconds later probes wait for an echo (1500 by default).
    virtual void SetTimeOut(int32_t ms) = 0;
    // 1 when the answer came over IPv6.
    virtual int32_t IsIPV6() = 0;
    virtual void Destroy() = 0;
    // Milliseconds from the first probe to the answer; -1 without answer.
    virtual int32_t GetPingValue() = 0;
    // The 28-byte address block the server reported seeing, or null.
    virtual const sockaddr* GetWanAddr() = 0;
    // Dotted IPv4 text of the server that answered ("0.0.0.0" before any answer).
    virtual const char* GetFastHostIP() = 0;
    // 1 when both servers report the same public address, 2 when they differ
    // or the second reports none, -1 when the first reports none.
    virtual int32_t TestNat(const char* host1, uint16_t port1, const char* host2, uint16_t port2) = 0;
    // IPv4 address the probe sockets bind to; null is ignored.
    virtual void SetLocalIP(const char* ip) = 0;

protected:
    ~IKivPing() = default;
};

// A new prober; release it with Destroy.
KIV_API IKivPing* CreateKivPing();
