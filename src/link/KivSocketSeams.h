#pragma once
// What the protocol machine needs of its stream and of the engine. The
// stream object and the engine implement these; tests drive the machine
// through doubles. Every call is made on the stream's algorithm thread unless
// its comment says otherwise.

#include <sys/socket.h>

#include <climits>
#include <cstdint>

#include "link/ChannelOwner.h"
#include "link/ConnectPacket.h"
#include "tembrix/KivConnectInfo.h"

class CKivBuff;
class CKivSocket;
struct CPacketRef;
struct PACKHEAD;
class IRef;

// The stream's connect options are the public record.
constexpr uint8_t kConnectInfoFec = kKivConnectFec;

// Jobs the machine posts to its stream (the stream's algorithm shard runs
// them and hands the ones that end in the machine to CKivSocket::RunJob).
enum KivSocketJob : int {
    kJobLocalClose = 7,        // the stream's internal close (calls CKivSocket::Close)
    kJobDelayClose = 10,       // DoDelayClose
    kJobClearNoSendData = 12,  // ClearNoSendData(1)
    kJobLinkCpy = 21,          // DoLinkCpy with the donor stream
    kJobTryConnect = 24,       // TryConnect
    kJobDelayCloseEvent = 26,  // PostDelayCloseEvent(code)
    kJobCloseNotifyNow = 27,   // PostCloseNotifyNow(1)
    kJobSendAcks = 28,         // code bit 0x01 receive channel 0, 0x02 receive channel 1
    kJobClearKivLost = 33,     // release send channel 1's loss record
    // The timer thread's steps and the application's check-alive probe run
    // here too, so the machine's state has one writer.
    kJobTimer50 = 40,
    kJobTimer1s = 41,
    kJobCheckAlive = 42,
};

class IKivSocketStream {
public:
    // The counted part of the stream: every packet the machine sends holds one.
    virtual IRef* StreamRef() = 0;
    virtual CKivStreamLinkState* StreamLinkState() = 0;
    virtual uint16_t GetStreamID() = 0;
    virtual uint16_t GetDesStreamID() = 0;
    virtual void SetDesStreamID(uint16_t id) = 0;
    virtual KivConnectInfo* GetConnectInfo() = 0;
    // Local connect data sent in steps 1, 3 and 4; null/0 when none.
    virtual const unsigned char* GetLocalConnectData(int* len) = 0;
    // Stores the peer's connect data (a zero byte is kept behind it).
    virtual void SetRemoteConnectData(const unsigned char* data, int len) = 0;
    virtual const char* GetPathName() = 0;
    virtual int GetLinkType() = 0;
    virtual int GetLinkDirect() = 0;
    virtual bool IsTransLink() = 0;
    virtual int32_t GetRecvRemainingWindow() = 0;
    virtual void SetRemoteRecvWindow(int32_t window, int flag) = 0;
    virtual void SetMaxPayload(int n) = 0;

    // Close and life marks.
    virtual bool IsCloseRequested() = 0;  // read under its lock
    virtual bool IsDropped() = 0;         // read under its lock
    virtual bool IsLocalClose() = 0;
    virtual bool IsBrokenReported() = 0;
    virtual bool IsSendAllThenClose() = 0;
    virtual int32_t GetDelayedCloseLimit() = 0;
    virtual uint64_t GetCloseRequestTick() = 0;
    virtual void SetCloseRequestTick(uint64_t t) = 0;
    virtual void SetWaitEvent() = 0;

    // Sink callbacks (the stream wraps them in its watchdog). HasSink false
    // means the application gave no sink: no callback is made.
    virtual bool HasSink() = 0;
    virtual void OnStreamPreConnect(const sockaddr* from) = 0;
    virtual void OnChangeWndSize() = 0;
    virtual void OnCheckAlive(int alive, uint64_t cookie) = 0;
    virtual void OnStreamLinkIdle() = 0;
    virtual void OnStreamChancetoFillBuff() = 0;

    // Stream operations.
    virtual void OnPreConnected() = 0;
    virtual void OnConnected(const sockaddr* addr, int code) = 0;  // event 100 with the code
    virtual void OnConnectFailed(int code) = 0;
    virtual void OnRemoteBroken(int reason) = 0;
    virtual void PostRunEvent(int job, CKivBuff* buff, int code) = 0;
    virtual void PostFillBuff(int channel) = 0;
    virtual bool IsFecEnabled() = 0;
    virtual void EnableFec(bool on) = 0;
    virtual bool IsFileMode() = 0;
    virtual void OnKivWriteEvent(int length) = 0;
    virtual void CountDelivered(int channel) = 0;
    virtual void CountAcked(int channel) = 0;

    // Messages.
    virtual void OnEventBuffsV(CPacketRef* msg, int frame, int channel) = 0;
    virtual void OnInteralReadEventBuff(int channel, CKivBuff* buff, const PACKHEAD& head) = 0;
    virtual void OnInteralWriteEventBuff(int channel, CKivBuff* buff, const PACKHEAD& head) = 0;
    virtual void OnUnSafeBuffRec(CKivBuff* buff) = 0;
    virtual void SendInternalKivCmd(int channel, const unsigned char* data, int len) = 0;
    virtual void LoopSeconsTimerCall() = 0;

    // Cipher link.
    virtual void NotifyPeerEncrypted() = 0;
    virtual bool IsCryptActive(int cipherChannel) = 0;
    virtual int CryptDecryptPacket(int cipherChannel, CPacketRef* msg) = 0;
    virtual void NotifyCryptFail(int code) = 0;
    // An unencrypted message reached a channel whose cipher is active and was
    // refused; the link stays up and the other messages are delivered.
    virtual void NotifyCryptRefused(int cipherChannel) = 0;

    // Multipath (a path is a member that is not the master).
    virtual bool IsMpMaster() = 0;
    // The master's machine with a reference on the master held in *ref (the
    // caller releases it); null when there is no master.
    virtual CKivSocket* AcquireMpMaster(IRef** ref) = 0;
    virtual void OnMpReadPacket(CKivBuff* buff) = 0;
    virtual void OnMpWritePacket(CKivBuff* buff) = 0;
    virtual void CpyResendBuffToMaster(int unused) = 0;
    // A path's share of its master's receive window at the far end.
    virtual int32_t GetMpMasterRecvWindow() { return INT32_MAX; }

    // Sender threads: one of the stream's datagrams went out at tick.
    virtual void OnBuffSent(uint64_t tick) {}

protected:
    ~IKivSocketStream() = default;
};

// Which lane of the sender a packet goes on.
enum class KivSendLane : int {
    kNormal = 0,  // connect packets, data, resends, probes
    kRtp = 1,     // keepalives, replies, check-alive probes, ACKs, notifies
};

class IKivSocketEngine {
public:
    // Queues a finished packet on the sender for the socket it names; the
    // sender takes its own reference.
    virtual void SendKivBuff(CKivBuff* buff, KivSendLane lane) = 0;
    // Wakes the sender (send shard number of the stream).
    virtual void PostSendEvent(int shard) = 0;
    // The creation tick of the engine plus the index of the bound socket.
    virtual uint64_t InstanceKey(IRef* socket) = 0;
    virtual bool RefusesConnect() = 0;
    // Name of a bound socket for the log lines; never null.
    virtual const char* SocketName(IRef* socket) = 0;
    virtual int SocketFamily(IRef* socket) = 0;
    // Removes a punching channel (1 when found).
    virtual int CloseTransChannel(uint32_t id) = 0;
    // A message of the stream was acknowledged whole (103 channel 1, 105
    // channel 0); made only while WriteEventEnabled.
    virtual void FireEventV(int code, IKivSocketStream* stream, CPacketRef* msg, int frame) = 0;
    virtual bool WriteEventEnabled() = 0;
    virtual void FilterRemove(const sockaddr* addr, uint16_t peerStreamId, uint32_t connectId) = 0;
    // Route take-over: this machine's socket moves from oldSock to newSock
    // (use counts, closing a no longer used peer-to-peer socket).
    virtual void SwitchSocket(IRef* oldSock, IRef* newSock) = 0;

protected:
    ~IKivSocketEngine() = default;
};
