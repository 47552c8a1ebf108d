#pragma once
// The application's receiver of a pin's notices.

#include <cstdint>

class IKivTcp;

class IUDPSink {
public:
    // A datagram arrived for a stream that is not connected (it is dropped):
    // the stream, the pin's id and 0.
    virtual void OnStreamNotReady(IKivTcp* tcp, uint16_t pinId, long code) = 0;

protected:
    ~IUDPSink() = default;
};
