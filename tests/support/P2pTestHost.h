#pragma once
// A recording engine for the rendezvous client, its punching attempts and
// the rendezvous server: sockets are unbound CSubUdp objects with the local
// addresses a test gives them, sends are recorded instead of leaving, and
// the link outcome calls are counted. Paired with VirtualClock the P2P
// parts run in virtual time on the test's thread.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "p2p/KivP2pHost.h"
#include "p2p/P2pPacket.h"
#include "tembrix/KivConnectInfo.h"

namespace kivtest {

inline sockaddr_in6 V4(const char* ip, uint16_t port) {
    sockaddr_in6 a{};
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&a);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, ip, &s->sin_addr);
    return a;
}

inline const sockaddr* Sa(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }

inline std::string IpPort(const sockaddr_in6& a) {
    char t[64] = {};
    const sockaddr_in* s = reinterpret_cast<const sockaddr_in*>(&a);
    if (a.sin6_family == AF_INET)
        inet_ntop(AF_INET, &s->sin_addr, t, sizeof t);
    else if (a.sin6_family == AF_INET6)
        inet_ntop(AF_INET6, &a.sin6_addr, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(s->sin_port));
}

// A received datagram as a socket hands it over: bytes, source, socket.
inline CKivBuff* Received(const std::vector<unsigned char>& bytes, const sockaddr_in6& from, CSubUdp* sock) {
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(bytes.size()));
    if (!bytes.empty())
        b->Bind(bytes.data(), static_cast<int>(bytes.size()));
    b->EnsureAddrs();
    memcpy(b->GetFromAddr(), &from, sizeof from);
    if (sock)
        b->SetFrom(sock);
    return b;
}

struct SentDatagram {
    CSubUdp* sock;
    sockaddr_in6 to;
    std::vector<unsigned char> bytes;
    uint8_t Code() const { return bytes.size() > 24 ? bytes[24] : 0; }
};

class P2pTestHost : public IKivP2pHost {
public:
    P2pTestHost() {
        master = NewSocket(kKivMasterSocketName, V4("10.0.0.2", 5000));
        master->SetPersistent(1);
    }
    ~P2pTestHost() {
        for (auto& kv : sockets)
            kv.second->Release();
    }
    P2pTestHost(const P2pTestHost&) = delete;
    P2pTestHost& operator=(const P2pTestHost&) = delete;

    // A socket under name with a local address (the set's reference).
    CSubUdp* NewSocket(const std::string& name, const sockaddr_in6& local) {
        CSubUdp* s = new CSubUdp();
        s->SetP2pName(name.c_str());
        memcpy(s->GetLocalAddr(), &local, sizeof local);
        auto it = sockets.find(name);
        if (it != sockets.end())
            it->second->Release();
        sockets[name] = s;
        return s;
    }
    // The next P2P socket made gets this local address.
    sockaddr_in6 nextLocal = V4("10.0.0.2", 6000);

    CSubUdp* P2pGetSocket(const char* name) override {
        auto it = sockets.find(name ? name : "");
        if (it == sockets.end())
            return nullptr;
        it->second->AddRef();
        return it->second;
    }
    CSubUdp* P2pAddSocket(const char* name, const char*) override {
        if (failAdd)
            return nullptr;
        if (CSubUdp* s = P2pGetSocket(name))
            return s;
        CSubUdp* s = NewSocket(name, nextLocal);
        s->AddRef();
        return s;
    }
    void P2pRemoveSocket(const char* name) override {
        auto it = sockets.find(name ? name : "");
        if (it == sockets.end())
            return;
        removed.push_back(it->first);
        it->second->Release();
        sockets.erase(it);
    }
    int P2pSend(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len) override {
        if (!sock || !to)
            return 0;
        SentDatagram d{sock, {}, std::vector<unsigned char>(data, data + len)};
        memcpy(&d.to, to, to->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        sent.push_back(d);
        return 1;
    }
    bool P2pClosed() override { return closed; }
    int P2pPostClientLoop() override {
        ++loopsPosted;
        return 0;
    }
    bool P2pMasterIPv6() override { return false; }
    bool P2pIsMaster(CSubUdp* sock) override { return sock == master; }
    long OnP2pConnectOK(CSubUdp* sock, const sockaddr* remote, uint64_t user, int64_t, KivConnectInfo*, CKivBuff*,
                        CKivBuff*) override {
        okSock = sock;
        memcpy(&okRemote, remote, remote->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        okUser = user;
        ++connectOK;
        return refuseConnect ? 0 : 1;
    }
    void OnP2pFaild(const char* own, const char* peer, uint64_t, KivConnectInfo*, IKivBuff*) override {
        ++failed;
        lastFailed = std::string(own) + "/" + peer;
    }
    void ReleaseP2pLinkBuff(CKivBuff*, KivConnectInfo*) override { ++linkReleased; }
    void P2pBroadcast(const unsigned char* data, int len) override { broadcasts.emplace_back(data, data + len); }
    std::shared_ptr<const std::string> P2pDeviceID() override { return std::make_shared<const std::string>(device); }
    uint8_t P2pEngineTag() override { return tag; }
    bool P2pLocalAddr(sockaddr_in6* out) override {
        *out = localAddr;
        return localAddr.sin6_family != 0;
    }
    bool P2pStrictSource() override { return strict; }
    bool P2pRendezvousServer() override { return server; }
    int32_t P2pLegHoldMs() override { return legHoldMs; }

    // Sends with byte 24 equal to code, in order.
    std::vector<SentDatagram> Sent(uint8_t code) const {
        std::vector<SentDatagram> v;
        for (const SentDatagram& d : sent)
            if (d.Code() == code)
                v.push_back(d);
        return v;
    }

    CSubUdp* master;
    std::map<std::string, CSubUdp*> sockets;
    std::vector<SentDatagram> sent;
    std::vector<std::vector<unsigned char>> broadcasts;
    std::vector<std::string> removed;
    bool closed = false;
    bool failAdd = false;
    bool strict = true;
    bool server = true;
    bool refuseConnect = false;
    int32_t legHoldMs = 1000;
    std::string device;
    uint8_t tag = 7;
    sockaddr_in6 localAddr{};
    int loopsPosted = 0;
    int connectOK = 0;
    int failed = 0;
    int linkReleased = 0;
    std::string lastFailed;
    CSubUdp* okSock = nullptr;
    sockaddr_in6 okRemote{};
    uint64_t okUser = 0;
};

}  // namespace kivtest
