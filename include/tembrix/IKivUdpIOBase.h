#pragma once
// Replacement for an engine's UDP sockets: when an application installs one,
// the engine opens no descriptor, pulls datagrams from RecvFrom every 10 ms
// and hands every outgoing datagram to SendTo.

#include <sys/socket.h>

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivUdpIOBase {
public:
    // Fills buf (capacity bytes) and the 28-byte source address block with one
    // datagram and returns its length; below 1 when nothing is waiting. A
    // datagram longer than capacity returns its full length (the bytes beyond
    // capacity are not written): the engine drops it rather than read it cut.
    virtual int32_t RecvFrom(struct sockaddr* from, unsigned char* buf, int32_t capacity) = 0;
    // Transmits one datagram; the result is passed back to the sender.
    virtual int32_t SendTo(const struct sockaddr* to, const unsigned char* data, int32_t len) = 0;

protected:
    ~IKivUdpIOBase() = default;
};
