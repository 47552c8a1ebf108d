#pragma once
// CKivP2pChannel: one punching attempt towards one peer. Its two legs (the
// master and the sub socket) register with the rendezvous server; the
// server's connect-to names the partner's observed and local addresses;
// the attempt bursts and then punches tries at all of them with port
// guesses, answers the partner's tries, and the first reply connects it. It
// reports once: the caller side asks the engine for a stream on the winning
// leg, a time-out goes to the failure reports. Runs on the P2P thread only.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "p2p/P2pPacket.h"

class CKivBuff;
class CKivP2pClient;
class CSubUdp;
struct KivConnectInfo;

// Attempt states.
enum KivP2pState : int32_t {
    kP2pRegistering = 0,
    kP2pConnectToReceived = 1,
    kP2pTryReceived = 2,
    kP2pConnected = 3,
    kP2pTimedOut = 4,
};

// Timing of an attempt.
constexpr uint64_t kP2pRegisterFastMs = 50;    // a leg that has heard no connect-to
constexpr uint64_t kP2pRegisterSlowMs = 200;   // one that has
constexpr uint64_t kP2pRepeatWindowMs = 1499;  // an unanswered register this young is repeated
constexpr uint64_t kP2pRoundMs = 150;          // punch rounds and heartbeats
constexpr uint64_t kP2pNoRttBurstMs = 600;     // burst delay when an RTT is missing
constexpr uint64_t kP2pLatchStepMs = 50;
constexpr uint64_t kP2pLatchMaxMs = 200;
constexpr int kP2pLatchMinGap = 50;
constexpr int kP2pRttMaxMs = 1999;
constexpr int kP2pBurstCopies = 3;
constexpr int kP2pGuessFirst = -2;
constexpr int kP2pGuessLast = 20;
constexpr uint8_t kP2pNoAttemptNumber = 0xFF;
constexpr uint64_t kP2pLegStartBackMs = 1000;
constexpr int32_t kP2pNoGuessHit = -100;

class CKivP2pChannel {
public:
    CKivP2pChannel();
    virtual ~CKivP2pChannel();
    CKivP2pChannel(const CKivP2pChannel&) = delete;
    CKivP2pChannel& operator=(const CKivP2pChannel&) = delete;

    void CheckP2pRequest();
    void OnTimer();
    void OnRead(CKivBuff* buff);
    uint64_t NextDue() const;
    const sockaddr* GetRemoteAddr() const { return reinterpret_cast<const sockaddr*>(m_pRemoteAddr); }
    // The local responder answered a LAN query of this attempt's peer: the
    // attempt is connected (callee side: no stream, no failure).
    void OnLanAnswered(const sockaddr* asker);

    // ---- read by the client and by tests ----
    int32_t GetState() const { return m_nState; }
    bool IsReported() const { return m_bReported != 0; }
    uint64_t GetStartTime() const { return m_tStart; }
    uint16_t GetServerRtt() const { return m_nServerRtt; }
    uint16_t GetPeerRtt() const { return m_nPeerRtt; }
    bool OnMaster() const { return m_bOnMaster != 0; }
    int GuessOffset(int kind) const { return m_nGuess[kind ? 1 : 0]; }
    int LastGuessHit() const { return m_nGuessHit; }
    uint32_t TriesSent() const { return m_nTries; }
    uint64_t BytesSent() const { return m_nBytes; }
    const std::string& GetKey() const { return m_strKey; }
    CSubUdp* Leg(int i) const { return i ? m_pSubUdp : m_pMasterSubUdp; }

    // Filled by the client before the attempt runs.
    CKivP2pClient* m_pClient = nullptr;
    std::string m_strKey;
    std::string m_strOwn;
    std::string m_strPeer;
    std::string m_strDesId;
    uint64_t m_nUser = 0;
    int64_t m_nCaller = 0;
    KivConnectInfo* m_pConnectInfo = nullptr;
    CKivBuff* m_pInitData = nullptr;
    CKivBuff* m_pLinkBuff = nullptr;
    CSubUdp* m_pMasterSubUdp = nullptr;
    CSubUdp* m_pSubUdp = nullptr;

private:
    struct LegState {
        uint8_t heard = 0;
        uint64_t lastRegister = 0;
        uint64_t pendingRegister = 0;
        uint8_t lastAttempt = kP2pNoAttemptNumber;
    };

    void SendUdpBroCast();
    void SendRegisters();
    void TryC2CConnect(const unsigned char* ct, CSubUdp* sock, int copies);
    void GuesSendTo(const sockaddr* to, CSubUdp* sock, const unsigned char* pkt, int copies, int kind);
    void SendTry(CSubUdp* sock, const sockaddr* to, const unsigned char* pkt, int copies);
    void RunPunchTask();
    void PunchRound(const unsigned char* ct);
    void SendHartBreak();
    void OnP2pUserConnect(CKivBuff* buff);
    void OnP2pConnectOK(CKivBuff* buff);
    void OnAck(CKivBuff* buff, int leg);
    void OnConnectTo(CKivBuff* buff, int leg);
    void OnLanAnswer(CKivBuff* buff);
    void Report();
    int LegOf(CKivBuff* buff) const;
    bool FromServer(CKivBuff* buff) const;
    bool FromNamedPeer(CKivBuff* buff) const;
    bool LoopbackAllowed(CSubUdp* sock) const;
    void SendTo(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len);
    void SetRemote(const sockaddr* a);
    uint64_t Now() const;

    sockaddr_in6* m_pRemoteAddr;
    int32_t m_nState = kP2pRegistering;
    unsigned char m_ConnectTo[kP2pConnectToLen] = {};
    uint64_t m_tStart = 0;
    uint64_t m_tLastPunch = 0;
    uint8_t m_bFirstConnectTo = 0;
    uint8_t m_bReported = 0;
    uint8_t m_bOnMaster = 0;
    uint8_t m_nHeartbeat = 0;
    uint8_t m_bHasConnectTo = 0;
    uint8_t m_bQuerySent = 0;
    LegState m_Legs[2];
    int32_t m_nGuess[2] = {kP2pGuessFirst, kP2pGuessFirst};
    uint16_t m_nServerRtt = 0;
    uint16_t m_nPeerRtt = 0;
    uint8_t m_bLatch = 0;
    uint64_t m_tLatch = 0;
    uint8_t m_nLatchSteps = 0;
    uint64_t m_tDue = 0;
    uint8_t m_bTaskRan = 0;
    // Offset of the guess whose target port a reply came from (statistics).
    int32_t m_nGuessHit = kP2pNoGuessHit;
    uint16_t m_nCtPubPort[2] = {0, 0};
    uint32_t m_nTries = 0;
    uint64_t m_tCreated = 0;
    uint64_t m_nBytes = 0;
};
