#pragma once
// Two rendezvous clients and a rendezvous server on recording hosts in
// virtual time. Datagrams move only when a test delivers them, with the
// source address it names, so each step of registering, pairing and
// punching can be checked on its own.

#include <memory>
#include <string>
#include <vector>

#include "P2pTestHost.h"
#include "VirtualClock.h"
#include "base/KivBuff.h"
#include "p2p/KivP2pChannel.h"
#include "p2p/KivP2pClient.h"
#include "p2p/KivP2pServer.h"

namespace kivtest {

struct P2pSide {
    P2pTestHost host;
    CKivP2pClient client{&host};
    std::string key;

    CKivP2pChannel* Attempt() { return client.GetP2pChannel(key); }
    // Queues and takes over one attempt (ConnectServer, then job 16's step).
    bool Start(const char* own, const char* peer, long caller, const char* desId = "") {
        key = std::string(own) + "@" + peer;
        if (!client.ConnectServer(own, peer, desId, 42, caller, nullptr, nullptr))
            return false;
        client.ProcessRequest();
        return Attempt() != nullptr;
    }
    void Loop() { client.P2pMainLoop(); }
    // One client-side datagram arriving on sock (default: the master leg) from.
    void Deliver(const std::vector<unsigned char>& bytes, const sockaddr_in6& from, CSubUdp* sock = nullptr) {
        CKivBuff* b = Received(bytes, from, sock ? sock : host.master);
        client._InternalOnRead(b);
        b->Release();
    }
    CSubUdp* SubLeg() { return Attempt() ? Attempt()->Leg(1) : nullptr; }
};

struct P2pSim {
    VirtualClock clock;
    sockaddr_in6 server = V4("10.9.9.9", 7000);
    P2pTestHost srvHost;
    CKivP2pServer srv{&srvHost, nullptr};
    P2pSide a, b;

    P2pSim() {
        a.host.nextLocal = V4("192.168.1.10", 6001);
        b.host.nextLocal = V4("192.168.2.20", 6002);
        b.host.master = b.host.NewSocket(kKivMasterSocketName, V4("192.168.2.20", 5002));
        b.host.master->SetPersistent(1);
        a.host.master = a.host.NewSocket(kKivMasterSocketName, V4("192.168.1.10", 5001));
        a.host.master->SetPersistent(1);
        a.client.SetNatServer("10.9.9.9", 7000);
        b.client.SetNatServer("10.9.9.9", 7000);
    }
    // A register (or LAN query) reaching the server from src.
    void ToServer(const std::vector<unsigned char>& bytes, const sockaddr_in6& src) {
        CKivBuff* buf = Received(bytes, src, srvHost.master);
        srv._OnP2pReadLocal(buf);
        buf->Release();
    }
};

}  // namespace kivtest
