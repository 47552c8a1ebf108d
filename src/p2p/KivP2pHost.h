#pragma once
// What the rendezvous client, its punching attempts and the rendezvous
// server need of their engine: sockets, the send path, the link outcome and
// the LAN and policy settings. The engine implements it; tests drive the
// P2P parts through a recording one in virtual time.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

class CKivBuff;
class CSubUdp;
struct KivConnectInfo;
class IKivBuff;

class IKivP2pHost {
public:
    // The live socket of that name with a reference for the caller, or null.
    virtual CSubUdp* P2pGetSocket(const char* name) = 0;
    // The P2P socket of that name, reused or made (bound on the local IP of
    // the socket named bindLike when given, else on any address; port 0),
    // with a reference for the caller; null on failure.
    virtual CSubUdp* P2pAddSocket(const char* name, const char* bindLike) = 0;
    // Takes the socket of that name out of the socket set.
    virtual void P2pRemoveSocket(const char* name) = 0;
    // One ready-made datagram through sock to to: 1 queued, 0 no socket set.
    virtual int P2pSend(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len) = 0;
    // The engine refuses new attempts (closed).
    virtual bool P2pClosed() = 0;
    // Posts job 16 (pending attempts, then the main loop) to the P2P shard.
    virtual int P2pPostClientLoop() = 0;
    // The master socket is an IPv6 socket.
    virtual bool P2pMasterIPv6() = 0;
    // Is the engine's master socket.
    virtual bool P2pIsMaster(CSubUdp* sock) = 0;

    // The link outcome of a punching attempt (engine side).
    virtual long OnP2pConnectOK(CSubUdp* sock, const sockaddr* remote, uint64_t user, int64_t caller,
                                KivConnectInfo* info, CKivBuff* initData, CKivBuff* linkBuff) = 0;
    virtual void OnP2pFaild(const char* own, const char* peer, uint64_t user, KivConnectInfo* info,
                            IKivBuff* initData) = 0;
    virtual void ReleaseP2pLinkBuff(CKivBuff* linkBuff, KivConnectInfo* info) = 0;

    // LAN discovery.
    virtual void P2pBroadcast(const unsigned char* data, int len) = 0;
    virtual std::shared_ptr<const std::string> P2pDeviceID() = 0;
    virtual uint8_t P2pEngineTag() = 0;
    // The engine's local address for LAN answers, copied to out; false: none.
    virtual bool P2pLocalAddr(sockaddr_in6* out) = 0;

    // Policy: acks and connect-tos only from the server, tries and replies
    // only from the IPs the server named.
    virtual bool P2pStrictSource() = 0;
    // Policy: answer registers at all; how long a leg's recorded source is
    // held against a register from elsewhere.
    virtual bool P2pRendezvousServer() = 0;
    virtual int32_t P2pLegHoldMs() = 0;

protected:
    ~IKivP2pHost() = default;
};
