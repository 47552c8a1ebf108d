#pragma once
// The engine's rendezvous client (ITembrix::GetP2pClient): it knows one
// rendezvous server, runs one punching attempt per key (own name, '@', peer
// name) and reports failed attempts. A successful attempt on the caller side
// makes a stream to the peer, which the peer's engine accepts as an ordinary
// incoming connect. The slot order is part of the binary interface.

#include <cstdint>

#include "tembrix/IKivBuff.h"
#include "tembrix/KivConnectInfo.h"

// The application's receiver of failed punching attempts. Called on the
// engine's "kiv-p2p-" thread.
class IKivP2pSink {
public:
    virtual void OnP2pChannelFail(const char* own, const char* peer, uint64_t user, KivConnectInfo* info,
                                  IKivBuff* initData) = 0;

protected:
    ~IKivP2pSink() = default;
};

// Plain failure callback: own name, peer name, user value.
typedef void (*KivP2pFailCB)(const char* own, const char* peer, uint64_t user);

class IKivP2pClient {
public:
    // Stores the server and resolves it (IPv6 when the master socket is IPv6).
    virtual void SetNatServer(const char* host, unsigned short port) = 0;
    // Attempt time-out in ms (default 5000).
    virtual void SetTimeOut(uint64_t ms) = 0;
    // Queues an attempt; names of at most 24 characters, desId (may be null)
    // the peer's device id for LAN discovery. callerFlag non-zero: this side
    // makes the stream. 1 queued, 0 refused.
    virtual long ConnectServer(const char* own, const char* peer, const char* desId, uint64_t user, long callerFlag,
                               KivConnectInfo* info, IKivBuff* initData) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Clear() = 0;
    virtual void SetSink(IKivP2pSink* sink) = 0;
    virtual void SetCB(KivP2pFailCB cb) = 0;

protected:
    ~IKivP2pClient() = default;
};
