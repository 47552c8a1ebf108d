#pragma once
// A stream: one reliable, ordered link to a remote engine. The application
// never deletes one; it holds life references (AddLife, ReleaseLife,
// Destroy). Results of 1/0 mean success or true / failure or false.
//
// The slot order of these interfaces is part of the binary interface.

#include <cstdint>
#include <cwchar>

#include "tembrix/IKivBuff.h"
#include "tembrix/IKivInfo.h"
#include "tembrix/KivConnectInfo.h"
#include "tembrix/KivDefs.h"

struct sockaddr;
class IKivConnectSession;
class IKivCrypto;
class IKivFifoList;
class IKivFSink;
class IKivTcpSink;
class IMediaPush;
class ITembrix;

// The stream's wake-up event: signalled when send room opens and when a
// connect or close outcome is known.
class IWaitEvent {
public:
    // 1 when signalled within ms milliseconds, else 0.
    virtual long Wait(unsigned long ms) = 0;
    virtual void SetEvent() = 0;

protected:
    ~IWaitEvent() = default;
};

// File transfer over a stream. Direction arguments: non-zero the sending
// side, 0 the receiving side.
class IKivFileTransmitor {
public:
    // Progress 0.0 to 1.0 in steps of 0.01.
    virtual float GetPercent(long send) = 0;
    // 0 offer sent, -1 not connected, -2 no such path, -3 cannot be opened.
    virtual int SendFile(const char* path) = 0;
    virtual long IsDone(long send) = 0;
    virtual void SetSaveFileDir(const char* dir) = 0;
    virtual void SetSaveFileName(const char* path) = 0;
    virtual void SetFSink(IKivFSink* sink) = 0;
    virtual void Cancel(long send) = 0;
    virtual uint64_t GetTotalSendfileLen() = 0;
    virtual uint64_t GetTotalReadfileLen() = 0;
    // Write block length, at least 1024.
    virtual void SetBPLength(long len) = 0;
    virtual long GetBPLength() = 0;
    virtual const char* GetSendFileName() = 0;
    virtual const char* GetReadFileName() = 0;
    virtual int SendFileW(const wchar_t* path) = 0;
    virtual void ResetState(long unused) = 0;
    virtual int SendDir(const char* path, long recursive, long continueOnFailure, long async) = 0;
    virtual void EnableThreadPopAlert() = 0;

protected:
    ~IKivFileTransmitor() = default;
};

class IKivTcp : public IKivFileTransmitor {
public:
    // One more life held by the caller; the new life count.
    virtual long AddLife() = 0;
    // Clears the read pin, closes, then ReleaseLife; its result.
    virtual long Destroy() = 0;
    virtual long IsConnected() = 0;
    // Back-pressure test of a channel.
    virtual long IsFullBuffs(int channel) = 0;
    // Does nothing.
    virtual void SetBuffWindow(int channel, unsigned long size) = 0;
    virtual void SetMaxDataWindowSize(int channel, unsigned long packets) = 0;
    // Bytes on the data channel (1).
    virtual long SendBuff(const unsigned char* data, int len) = 0;
    // One message on the message channel (0).
    virtual long SendMsg(const unsigned char* data, int len) = 0;
    virtual IKivInfo* GetKivInfo() = 0;
    // The stream's configuration record: nineteen 32-bit values.
    virtual int32_t* GetKivCfg() = 0;
    virtual uint16_t GetStreamID() = 0;
    virtual uint16_t GetDesStreamID() = 0;
    virtual uint64_t GetUserData() = 0;
    virtual void SetUserData(uint64_t value) = 0;
    virtual IWaitEvent* GetWaitEvent() = 0;
    virtual sockaddr* GetRemoteAddr() = 0;
    virtual sockaddr* GetLocalAddr() = 0;
    // A raw datagram to an address; the engine's result.
    virtual int __DSendKivBuff(sockaddr* to, const unsigned char* data, int len) = 0;
    // An unreliable datagram to the peer.
    virtual int __DSendKivBuff2(sockaddr* to, const unsigned char* data, int len) = 0;
    virtual int64_t GetAppBuffAndKivWndBuffSize() = 0;
    // Bytes queued on channel 0 or 1; 0 for other values.
    virtual int64_t GetBuffWindow(int channel) = 0;
    // Time-outs in seconds: a the link time-out; b and c change two further
    // time-outs only where they are already set.
    virtual void SetTimeOut(int a, int b, int c) = 0;
    // The 30 track-data slots.
    virtual uint64_t* GetKivTrackData() = 0;
    // Does nothing.
    virtual void SetFloatDataSize(int size) = 0;
    virtual long GetFloatDataSize() = 0;
    // Closes the stream once, after delayMs (0: now).
    virtual long Close(long delayMs) = 0;
    // Drops one life; the life count before the release.
    virtual long ReleaseLife() = 0;
    // Bytes waiting in the data channel's receive queue go to queued;
    // other is not touched.
    virtual void DetectReadedBuffSize(long& queued, long& other) = 0;
    virtual IMediaPush* GetMediaPush() = 0;
    virtual ITembrix* GetTembrix() = 0;
    virtual long IsTransLink() = 0;
    virtual sockaddr* GetTransServerAddr() = 0;
    virtual uint16_t GetLinkType() = 0;
    virtual uint16_t GetLinkIndex() = 0;
    // Does nothing.
    virtual void EnableAutoAjustBuffs(long on) = 0;
    // 1 when this side opened the link.
    virtual long GetLinkDirect() = 0;
    virtual int64_t GetUncheckedUserBuffSize(int channel) = 0;
    // Data sent with the connect request, at most 1024 bytes; null clears it.
    // 0 for a longer or negative length.
    virtual long PutLocalConnectInitData(const unsigned char* data, int len) = 0;
    virtual IKivBuff* GetRemoteConnectInitData() = 0;
    virtual IKivBuff* GetLocalConnectInitData() = 0;
    virtual long IsAllSendDone(int channel) = 0;
    // Drops the data not yet sent.
    virtual void ClearNoSendData() = 0;
    // A user event (the target's sink hears OnPostEvent).
    virtual long PostEvent(IKivTcp* to, int code, uint64_t value) = 0;
    virtual long SendBuffList(IKivFifoList* list) = 0;
    virtual long SendMsgList(IKivFifoList* list) = 0;
    // Closes and waits up to 1500 ms.
    virtual long WaitForClose() = 0;
    virtual void EnableFec(long on) = 0;
    virtual long BlockSendBuff(int channel, const unsigned char* data, int len, int timeoutMs) = 0;
    // Elapsed ms of the last file send (non-zero) or receive (0).
    virtual uint64_t GetSpendTime(long send) = 0;
    virtual long LinkCpyRoute(IKivTcp* other, long flag) = 0;
    virtual long P2pConnectTo(const char* peer, KivConnectInfo* info) = 0;
    // This side's address as the peer saw it.
    virtual sockaddr* Get3wAddr() = 0;
    virtual long DownloadP2pUserLists() = 0;
    virtual uint8_t GetLinkSubType() = 0;
    virtual uint8_t GetLinkInternalType() = 0;
    // The loss percentage the peer last reported.
    virtual int32_t GetLinkLost() = 0;
    virtual const char* GetRegisterPass() = 0;
    virtual uint16_t GetP2pIndex() = 0;
    // Only while connected.
    virtual void SetTcpSink(IKivTcpSink* sink) = 0;
    virtual long CheckAlive(uint64_t value) = 0;
    virtual long SendBuffEx(const unsigned char* data, int len) = 0;
    virtual long SendAndClose(const unsigned char* data, int len, int closeDelayMs) = 0;
    virtual long SendBuffEx2(const unsigned char* data, int len) = 0;
    virtual long PostSecondTimerEvent(int eventId, int seconds, int oneShot, uint64_t value) = 0;
    virtual int64_t GetFifoBuffSize(int channel) = 0;
    virtual long SendAllDoneAndClose() = 0;
    virtual KivConnectInfo* GetKivLinkConnectInfo() = 0;
    virtual long SendBuffFrame(const unsigned char* data, int len, long force) = 0;
    virtual long SendMsgFrame(const unsigned char* data, int len, long force) = 0;
    virtual long SendBuffListFrame(IKivFifoList* list, long force) = 0;
    virtual long SendMsgListFrame(IKivFifoList* list, long force) = 0;
    virtual long TrigBroken(long withSubs) = 0;
    virtual void SetMaxSendBuffDelayAndSize(int delayMs, int bytes, int breakLink) = 0;
    virtual int64_t GetSendBuffDelay() = 0;
    // Keeps a copy of the bytes with the stream; 0 for a negative length.
    virtual long BindUserData(const unsigned char* data, int len) = 0;
    virtual IKivBuff* GetBindUserData() = 0;
    virtual long BlockWaitForAllSendDone() = 0;
    virtual long AddMultPath(IKivConnectSession* paths, void* user) = 0;
    virtual const char* GetRegisterSN() = 0;
    virtual long AddIndexBuff(uint16_t index, IKivBuff* buff, int flag) = 0;
    virtual long RemoveIndexBuff(uint16_t index) = 0;
    virtual IKivBuff* GetIndexBuff(uint16_t index) = 0;
    virtual long AddMultPath(IKivTcp* path) = 0;
    virtual int64_t GetSuggesBitrate() = 0;
    virtual const char* GetPathName() = 0;
    virtual void SetFlowControlWindow(int bytes) = 0;
    virtual int GetFlowControlWindow() = 0;
    virtual void SetCrypto(IKivCrypto* cipher, void* user) = 0;
    virtual IKivCrypto* GetCrypto() = 0;
    virtual void SetCryptoChannel(int channel, long on) = 0;
    virtual long IsPeerEncrypted() = 0;

protected:
    ~IKivTcp() = default;
};
