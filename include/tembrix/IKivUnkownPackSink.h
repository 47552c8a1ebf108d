#pragma once
// Receives every datagram on an engine's sockets that is not a protocol
// packet (shorter than the 24-byte header or failing its checksum), whole.

#include <sys/socket.h>

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivUnkownPackSink {
public:
    // Runs on the receiving thread; data is valid only during the call.
    virtual int32_t OnUnkownPack(const struct sockaddr* from, const unsigned char* data, int32_t len) = 0;

protected:
    ~IKivUnkownPackSink() = default;
};
