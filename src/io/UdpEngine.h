#pragma once
// What the sockets need of the engine that owns them: its packet handler and
// the few pieces of its state they read. The engine implements it; tests
// implement it to drive the sockets alone.

#include <cstdint>

class CKivBuff;
class IKivUdpIOBase;

class IKivUdpEngine {
public:
    // The packet handler: every verified protocol packet except the type-14
    // probe, on the receiving thread. The buffer's header is in host order,
    // its source socket and address are set. The handler takes its own
    // reference on whatever it keeps.
    virtual void _OnRead(CKivBuff* buff) = 0;
    // Non-zero while the engine closes: its sockets drop every datagram.
    virtual int64_t IsUdpClosing() = 0;
    // The application's replacement transport, or null.
    virtual IKivUdpIOBase* GetKivUdpBase() = 0;
    // Binds the engine's master socket and starts its services.
    virtual int Create(const char* addr, uint16_t port) = 0;

protected:
    ~IKivUdpEngine() = default;
};
