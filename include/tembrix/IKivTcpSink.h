#pragma once
// The application's callbacks for an engine and its streams. Every
// operation has a default body, so a sink overrides only what it needs.
//
// Threads: the stream events (connect, read, write, message read and write,
// multipath connect and broken) run on the stream's event thread, in the
// order they were fired, one at a time per stream. Other callbacks run on
// the thread that causes them (the stream's algorithm or timer thread, the
// closing thread, the P2P thread), so a sink must accept calls for one
// stream from several threads. Data pointers are valid only during the call.

#include <cstdint>

#include "tembrix/IKivBuff.h"
#include "tembrix/KivConnectInfo.h"
#include "tembrix/KivDefs.h"

struct sockaddr;
class IKivTcp;

class IKivTcpSink {
public:
    // Accepting side, when a connect request creates the stream; info is the
    // stream's own record.
    virtual void OnStreamPreConnect(sockaddr* /*from*/, IKivTcp* /*tcp*/, KivConnectInfo* /*info*/) {}
    virtual void OnStreamConnect(IKivTcp* /*tcp*/, int /*code*/) {}
    virtual void OnFileStreamConnect(IKivTcp* /*tcp*/, int /*code*/) {}
    virtual void OnStreamBroken(IKivTcp* /*tcp*/) {}
    virtual void OnStreamRead(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    virtual void OnStreamWrite(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    virtual void OnStreamMsgRead(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    virtual void OnStreamMsgWrite(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    // Bytes the application can still take; becomes the stream's receive window.
    virtual int64_t OnQueryRecvBufferWindow(IKivTcp* /*tcp*/) { return 0; }
    virtual void OnStreamNeedMoreData(IKivTcp* /*tcp*/, int64_t /*amount*/) {}
    // An unreliable datagram's payload.
    virtual void OnUnSafeStreamRead(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    // The engine's close, after its threads stopped serving it.
    virtual void OnInteranlThreadExit() {}
    virtual void OnStreamLinkIdle(IKivTcp* /*tcp*/) {}
    virtual void OnStreamChancetoFillBuff(IKivTcp* /*tcp*/) {}
    virtual void OnMediaPushFrameEvent(IKivTcp* /*tcp*/, uint32_t /*tag*/, uint16_t /*subStreamId*/, int /*code*/,
                                       int /*count*/) {}
    virtual void OnStreamFinalRelease(IKivTcp* /*tcp*/) {}
    // The stream's engine is closing.
    virtual void OnLocalTembrixDestroy(IKivTcp* /*tcp*/) {}
    virtual void OnTembrixTimer() {}
    virtual void OnPostEvent(IKivTcp* /*from*/, int /*code*/, uint64_t /*value*/) {}
    // The engine is gone.
    virtual void OnTembrixFinalRelease() {}
    virtual void OnTcpCongestionNotify(IKivTcp* /*tcp*/, float /*loss*/, uint64_t /*speed*/, int /*rttMs*/) {}
    // Rendezvous server: the P2P configuration text sent to the peer.
    virtual const char* OnGetServerP2pConfigJson(IKivTcp* /*requester*/, IKivTcp* /*peer*/) { return "{}"; }
    // reason: "NO USER" when the server does not know the peer; may be null.
    virtual void OnP2pTsFaild(uint8_t /*role*/, uint16_t /*p2pIndex*/, const char* /*peer*/, uint64_t /*user*/,
                              const char* /*reason*/) {}
    virtual void OnLoopClientsEvent(int /*code*/, IKivBuff* /*buff*/, IKivTcp* /*tcp*/) {}
    virtual void OnTsLinkChange(IKivTcp* /*tcp*/) {}
    virtual void OnStreamReadFrame(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    virtual void OnStreamMsgReadFrame(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    virtual void OnStreamWriteFrame(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    virtual void OnStreamMsgWriteFrame(IKivTcp* /*tcp*/, const unsigned char* /*data*/, int /*len*/) {}
    // Non-zero ends the walk over the streams.
    virtual int OnLoopCheckClientsEvent(int /*code*/, IKivBuff* /*buff*/, IKivTcp* /*tcp*/) { return 1; }
    // code 1: the peer answered the probe with value; 0: no answer.
    virtual void OnCheckAlive(IKivTcp* /*tcp*/, int /*code*/, uint64_t /*value*/) {}
    virtual void OnChangeWndSize(IKivTcp* /*tcp*/, KivConnectInfo* /*info*/) {}
    virtual void OnPostTimerDelayEvent(IKivTcp* /*tcp*/, int /*code*/, uint64_t /*value*/) {}
    // Register and P2P links; non-zero closes the stream.
    virtual int OnInternalConnect(IKivTcp* /*tcp*/) { return 0; }
    virtual void OnMPathConnect(IKivTcp* /*master*/, IKivTcp* /*path*/, int /*code*/) {}
    virtual void OnMPathBroken(IKivTcp* /*master*/, IKivTcp* /*path*/) {}
    virtual void OnCryptEvent(IKivTcp* /*tcp*/, int /*code*/, int /*reserved*/) {}

protected:
    ~IKivTcpSink() = default;
};
