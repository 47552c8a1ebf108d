#pragma once
// Forwarding of local UDP flows over one stream (port mapping): every
// datagram the pin's socket receives is sent on the stream as one send, and
// every buffer the stream delivers leaves the socket as one datagram, to a
// fixed target or to the sender of the latest local datagram.

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivTcp;
class IUDPSink;

class IUDPInOutPin {
public:
    virtual uint16_t GetID() = 0;
    // Binds the pin's socket; a null or empty address binds 127.0.0.1 only
    // ("0.0.0.0" for every host). Nonzero on success.
    virtual long InitListen(const char* addr, uint16_t port) = 0;
    // Replies go to host:port instead of the latest sender. A null or empty
    // host or port 0 is refused with a log line and changes nothing.
    virtual void SetDesTarget(const char* host, uint16_t port) = 0;
    virtual void BindSink(IKivTcp* tcp, IUDPSink* sink) = 0;
    // Closes the socket and drops the application's reference.
    virtual void Destroy() = 0;

protected:
    ~IUDPInOutPin() = default;
};

KIV_API IUDPInOutPin* CreateUDPInOutPin();
