#pragma once
// Forwarding of one local TCP connection over one stream (port mapping).
// The pin copies bytes both ways without framing of its own and carries a
// half-close across the stream as the 7-byte marker "byebye!". Each pin runs
// one thread of its own.
//
// Order of calls: CreateTCPInOutPin, BindSink, optionally
// WaitForRemoteReady, then one of InitListen, AttachSocket or a
// SetDesTarget form; finally Destroy.

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivTcp;
class IUDPSink;
struct sockaddr;

class ITCPInOutPin {
public:
    virtual uint16_t GetID() = 0;
    // Listens on an IPv4 address and serves one client at a time. A null or
    // empty address binds 127.0.0.1 only; "0.0.0.0" opens the port to every
    // host. 1 listening, 0 failed. The stream must be connected.
    virtual long InitListen(const char* addr, uint16_t port) = 0;
    // Takes over a connected socket (the pin closes it). 1.
    virtual long AttachSocket(int fd) = 0;
    // Connects to host and port within 5 s. 1 connected, 0 failed (the far
    // pin is then told to end with the marker).
    virtual long SetDesTarget(const char* host, uint16_t port) = 0;
    // Connects to target; a non-null source is kept as the connection's own
    // source address (IP_TRANSPARENT, needs the privilege). 1 or 0.
    virtual long SetDesTarget(sockaddr* target, sockaddr* source) = 0;
    // Connects to "host:port" or "[v6]:port" within 5 s; text without a port
    // is refused. 1 or 0.
    virtual long SetDesTarget(const char* hostAndPort) = 0;
    // The stream the pin forwards over; sink and option are only stored.
    virtual void BindSink(IKivTcp* tcp, IUDPSink* sink, long option) = 0;
    // 1 once the stream is connected, 0 when ms passed first.
    virtual long WaitForRemoteReady(int ms) = 0;
    // Stops the pin, waits for its thread and deletes it.
    virtual void Destroy() = 0;
    // Nonzero once the current run of the pin's thread has ended.
    virtual long IsFinished() = 0;

protected:
    ~ITCPInOutPin() = default;
};

KIV_API ITCPInOutPin* CreateTCPInOutPin();
