#pragma once
// The engine: one set of UDP sockets with the streams on them. Made by
// CreateTembrix, opened with Create, ended with Destroy or ThreadDestroy;
// never deleted by the application. Settings made before Create take effect
// at the next Create.
//
// The slot order of this interface is part of the binary interface.

#include <sys/socket.h>

#include <cstdint>

#include "tembrix/IKivBuff.h"
#include "tembrix/IKivFifoList.h"
#include "tembrix/IKivTcp.h"
#include "tembrix/IKivTcpSink.h"
#include "tembrix/IKivUdpIOBase.h"
#include "tembrix/IKivUnkownPackSink.h"
#include "tembrix/KivConnectInfo.h"
#include "tembrix/KivDefs.h"

class CRef;
class IKivConnectSession;
class IKivCrypto;
class IKivP2pClient;
class IKivTrans;
struct Kiv_P2p_TS_Info;

class ITembrix {
public:
    // Opens the engine on a local address (null: any) and port (0: a free
    // one); 1 on success, 0 on failure.
    virtual long Create(const char* address, unsigned short port) = 0;
    // A further named socket; a duplicate name is refused.
    virtual long AddBinding(const char* address, unsigned short port, const char* name) = 0;
    // An outgoing stream, or null. sync non-zero waits for the outcome;
    // channel names a relay punch channel; info and initData may be null.
    // With noLife 0 the caller holds one life on the stream.
    virtual IKivTcp* Connect(const char* host, unsigned short port, long sync, uint64_t user, uint64_t sendRate,
                             int cfgValue, const char* channel, KivConnectInfo* info, IKivBuff* initData,
                             long noLife) = 0;
    // Detaches the master socket's descriptor, then closes.
    virtual long Dettach() = 0;
    virtual void Destroy() = 0;
    virtual void SetUnkownPackSink(IKivUnkownPackSink* sink) = 0;
    virtual void SetSink(IKivTcpSink* sink) = 0;
    // 1..64 (above 64 gives 64; negative values are ignored).
    virtual void SetServerBlockSize(int size) = 0;
    virtual sockaddr* GetLocalAddr() = 0;
    virtual IKivP2pClient* GetP2pClient() = 0;
    // Raw bytes to an address on the master socket; -1 when closed.
    virtual int __DSendKivBuff(sockaddr* to, const unsigned char* data, int len) = 0;
    virtual IKivTrans* GetKivTrans() = 0;
    // No effect: the global configuration sets the sender threads.
    virtual void SetUdpSendThreadCount(int n) = 0;
    virtual void SetConnectTimeOut(int seconds) = 0;
    virtual void Enable_DONTFRAGMENT(long on) = 0;
    virtual long GetClientsCount() = 0;
    // The configuration new streams take when its first value is 1:
    // nineteen 32-bit values.
    virtual int32_t* GetPreCreateKivTcpCfg() = 0;
    virtual void SetUserData(uint64_t value) = 0;
    virtual uint64_t GetUserData() = 0;
    virtual void LowCost() = 0;
    virtual long GetTransFromLinkCount() = 0;
    virtual void EnableTimer(long on) = 0;
    virtual long SendUdpBrocast(const unsigned char* data, int len) = 0;
    virtual void EnableUdpBrocast() = 0;
    virtual void SetDeviceID(const char* id) = 0;
    // Destroys the engine on a thread of its own and returns at once.
    virtual void ThreadDestroy() = 0;
    // flag non-zero: receive buffer, 0: send buffer.
    virtual long SetSocketWindowSize(int flag, int size) = 0;
    virtual void SetSameSrcMaxCount(int n) = 0;
    virtual void EnableWriteEvent(long on) = 0;
    virtual long IsIPv6() = 0;
    virtual long LinkCpyRoute(unsigned short src, unsigned short dst, long flag) = 0;
    virtual void P2PMsgConnectRegister(const char* host, unsigned short port, Kiv_P2p_TS_Info* info,
                                       const char* password) = 0;
    virtual void PostP2pRequest(Kiv_P2p_TS_Info* info) = 0;
    virtual void SetKivUdpBase(IKivUdpIOBase* io) = 0;
    virtual void PostLoopClientsEvent(int code, IKivBuff* buff) = 0;
    virtual void EnableFileTransmit(long on) = 0;
    virtual void EnableP2pFuction(long on) = 0;
    // The stream with one life taken for the caller, or null.
    virtual IKivTcp* GetClientByStreamID(unsigned short id) = 0;
    virtual void GetTransFromLinkInputAndOutLastSecond(long long& in, long long& out) = 0;
    // 1 when a sink accepted the context, else 0.
    virtual long CheckAllClientContext(int code, IKivBuff* buff) = 0;
    virtual void PostMPConnects(IKivConnectSession* paths, uint64_t user) = 0;
    virtual long ReCreate(const char* address, unsigned short port) = 0;
    virtual long RemoveReconnectTargetTcp(const char* host, unsigned short port) = 0;
    // trigger non-zero breaks the stream, else closes it after delayMs.
    virtual void CloseTcpByStreamID(unsigned short id, long trigger, long delayMs) = 0;
    // Refuses Connect until the next Create.
    virtual void CancelAllConnecting() = 0;
    virtual long AddTransmitInfo(const char* cfg) = 0;
    virtual long AddTransmitInfo(const char* cfg, int flag) = 0;
    virtual long GetTransmitInfos(IKivFifoList* out) = 0;
    // Dotted IPv4 text; 0 for null, empty or other text.
    virtual long AddBlackIP(const char* ip) = 0;
    virtual long RemoveBlackIP(const char* ip) = 0;
    virtual long IsBlackIP(const char* ip) = 0;
    virtual void ClearBlackIP() = 0;
    virtual long SetKivCrypto(IKivCrypto* cipher, void* user) = 0;
    virtual IKivCrypto* GetKivCrypto() = 0;
    virtual void* GetKivCryptoUser() = 0;

protected:
    ~ITembrix() = default;
};

extern "C++" {
// A new engine (closed until Create); null when the library cannot build one.
KIV_API ITembrix* CreateTembrix();

// The process-wide count of engines: 1, plus one for each engine from
// CreateTembrix to its Destroy. Never freed. Opaque outside the library.
KIV_API CRef* GetKivRefInstance();

// Probes the path to an engine listening on host and port: connects a stream
// of its own engine, sends for durationMs and reports the stream's round trip
// in ms (rtt), its average acknowledged send rate in bytes per second (speed)
// and the share of resent bytes in percent (loss). Blocks for about the
// duration plus the connect time. 1 on success; -1 when an output pointer is
// null, the local engine cannot open or the connect fails. Leaves nothing
// behind.
KIV_API int TestSpeed(const char* host, unsigned short port, int durationMs, int* rtt, uint64_t* speed, int* loss);
}
