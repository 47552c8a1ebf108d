#pragma once
// The engine's serving side of the P2P control packets: the rendezvous
// server (one job per key; a job and the job of its swapped key are paired
// and each side is sent the other's observed and local addresses) and the
// LAN responder (answers discovery queries for this engine's device id).
// Runs on the P2P thread only; the job map has no lock.

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>

#include "p2p/P2pPacket.h"

class CKivBuff;
class CKivP2pClient;
class CSubUdp;
class IKivP2pHost;

// Sweep ages of a job: paired jobs go after this long without a pairing,
// unpaired ones this long after their creation.
constexpr uint64_t kP2pJobPairedMs = 9999;
constexpr uint64_t kP2pJobUnpairedMs = 29999;
constexpr int kP2pFirstPairCopies = 3;
constexpr int kP2pAttemptCycle = 3;

// The fields of the job record in order; not packed, so that its address
// blocks are aligned for the socket calls that read them.
struct _P2pJobItem {
    char key[kP2pKeyField];
    char name[kP2pNameMax + 1];
    sockaddr_in6 masterPub;
    sockaddr_in6 masterLocal;
    sockaddr_in6 subPub;
    sockaddr_in6 subLocal;
    uint64_t lastTime;
    uint8_t removed;
    uint8_t paired;
    uint8_t hasMaster;
    uint8_t hasSub;
    uint8_t attempt;
    uint16_t rtt;
    CSubUdp* socket;  // one reference
    // When each leg's recorded source last registered, and the last pairing.
    uint64_t legHeard[2];
    uint64_t lastPair;
};

class CKivP2pServer {
public:
    CKivP2pServer(IKivP2pHost* host, CKivP2pClient* client) : m_pHost(host), m_pClient(client) {}
    ~CKivP2pServer() { ClearJobs(); }
    CKivP2pServer(const CKivP2pServer&) = delete;
    CKivP2pServer& operator=(const CKivP2pServer&) = delete;

    // Job 19: registers to the rendezvous server, LAN queries to the responder.
    void _OnP2pReadLocal(CKivBuff* buff);
    void OnConnectS(CSubUdp* sock, CKivBuff* buff);
    void TryConnectAB(_P2pJobItem* recv, _P2pJobItem* partner, bool first);
    void RemoveP2pWorksTimeOut();
    void AnswerBrocast(CSubUdp* sock, CKivBuff* buff);

    _P2pJobItem* FindJob(const std::string& key);
    void EraseKey(const std::string& key);
    void RemoveTimeoutJobs();
    void ClearJobs();
    size_t JobCount() const { return m_Jobs.size(); }

    // Registers refused by the policy (role off, job cap, held leg).
    uint64_t Refused() const { return m_nRefused; }

private:
    void Refuse(const char* why, const std::string& key);
    static void DeleteJob(_P2pJobItem* j);

    IKivP2pHost* m_pHost;
    CKivP2pClient* m_pClient;
    std::map<std::string, _P2pJobItem*> m_Jobs;
    uint64_t m_nRefused = 0;
};
