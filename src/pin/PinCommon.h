#pragma once
// What both pins share: the half-close marker, the read gate and window
// figures, the statistics switch, the local default address and the connect
// helpers of the TCP pin.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

class IKivTcp;

// The in-band half-close of a TCP pin: one message of exactly these bytes.
constexpr char kPinMarker[] = "byebye!";
constexpr int kPinMarkerLen = 7;
static_assert(sizeof(kPinMarker) == kPinMarkerLen + 1, "marker is 7 bytes");

inline bool IsPinMarker(const unsigned char* p, int len) {
    return len == kPinMarkerLen && memcmp(p, kPinMarker, kPinMarkerLen) == 0;
}

// Read gate of a TCP pin: half the send speed, within these bounds.
constexpr int kPinGateMin = 0x20000;
constexpr int kPinGateMax = 0x100000;
// Receive window steered by the receive speed, within these bounds.
constexpr int kPinWndMin = 0x20000;
constexpr int kPinWndMax = 0x400000;
// UDP pin back-pressure: in-flight bytes above max(this, 2 x send speed).
constexpr int64_t kUdpPinInflightMin = 0x200000;

// The gate for an average send speed spd and a current one cur (bytes/s):
// a current speed below the average takes its place.
int KivPinGate(uint64_t spd, uint64_t cur);
// GetTcpCacheGateSize: the gate of a stream (kPinGateMin without one or
// without statistics), with its "[GATE]" line at most every two seconds.
int GetTcpCacheGateSize(IKivTcp* tcp);
// The window a receive speed asks for; 0 when nothing was measured.
int KivPinWindowFor(uint64_t recvSpeed);
// In-flight bytes above which the UDP pin holds its receive for 10 ms.
int64_t KivUdpPinInflightLimit(uint64_t sendSpeed);

// The statistics switch, decided once per process from TTCPG_PINSTAT.
bool KivPinStatOn();
// Tests only: decide again on the next use.
void KivPinStatResetForTest();

// The address a pin listens on: given text, or 127.0.0.1 (logged) when null
// or empty, so that only this host reaches the port unless asked otherwise.
const char* KivPinListenAddr(const char* addr, const char* who);

// Connects a TCP socket to host:port, trying each resolved address for at
// most 5 s without blocking; the socket or -1. resolved (optional) tells
// whether the host resolved at all.
int KIVConnectToAndRetunSocket(const char* host, uint16_t port, bool* resolved = nullptr);

// Splits "host:port" or "[v6]:port" into host (without brackets) and port.
// False for text without a port, an empty host or a port outside 1..65535.
bool KivPinSplitHostPort(const char* text, char* host, size_t hostSize, uint16_t* port);

// SIGPIPE ignored for the process, once.
void KivPinIgnoreSigpipe();

// Pin ids from the process-wide allocator; -1 when none is free.
int32_t KivPinTakeID();
void KivPinReturnID(uint16_t id);
