#pragma once
// CKivP2pClient: the engine's rendezvous client. It knows one rendezvous
// server, queues punching attempts from any thread, keeps them in a table
// by key on the P2P thread, drives them from the P2P tick, hands them the
// client-side P2P control packets and sends their datagrams.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/LockBase.h"
#include "tembrix/IKivP2pClient.h"

class CKivBuff;
class CKivP2pChannel;
class CSubUdp;
class IKivP2pHost;

constexpr uint64_t kP2pDefaultTimeOutMs = 5000;
// A reported attempt stays this long after its start (or connection).
constexpr uint64_t kP2pKeepReportedMs = 10000;
constexpr int kP2pLockWatchMs = 2000;

class CKivP2pClient : public IKivP2pClient {
public:
    explicit CKivP2pClient(IKivP2pHost* host);
    virtual ~CKivP2pClient();
    CKivP2pClient(const CKivP2pClient&) = delete;
    CKivP2pClient& operator=(const CKivP2pClient&) = delete;

    // ---- IKivP2pClient ----
    void SetNatServer(const char* host, unsigned short port) override;
    void SetTimeOut(uint64_t ms) override { m_nTimeOut.store(ms, std::memory_order_relaxed); }
    long ConnectServer(const char* own, const char* peer, const char* desId, uint64_t user, long callerFlag,
                       KivConnectInfo* info, IKivBuff* initData) override {
        return ConnectServer(own, peer, desId, user, callerFlag, info, initData, nullptr);
    }
    void Start() override {}
    void Stop() override {}
    void Clear() override;
    void SetSink(IKivP2pSink* sink) override { m_pSink.store(sink, std::memory_order_release); }
    void SetCB(KivP2pFailCB cb) override { m_pCB.store(cb, std::memory_order_release); }

    // ---- inside the engine ----
    long ConnectServer(const char* own, const char* peer, const char* desId, uint64_t user, long callerFlag,
                       KivConnectInfo* info, IKivBuff* initData, CKivBuff* linkBuff);
    CKivP2pChannel* GetP2pChannel(const std::string& key);
    uint16_t IncP2pIndex();
    int SendKivBuff(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len);
    uint64_t NextDue();
    void ProcessRequest();
    void P2pMainLoop();
    void _InternalOnRead(CKivBuff* buff);
    // The sink and then the callback of a failed attempt.
    void FireFail(const char* own, const char* peer, uint64_t user, KivConnectInfo* info, IKivBuff* initData);
    IKivP2pSink* GetSink() const { return m_pSink.load(std::memory_order_acquire); }
    KivP2pFailCB GetCB() const { return m_pCB.load(std::memory_order_acquire); }

    IKivP2pHost* Host() const { return m_pHost; }
    uint64_t GetTimeOut() const { return m_nTimeOut.load(std::memory_order_relaxed); }
    // The server address (zero family until SetNatServer resolved one).
    sockaddr_in6 GetServerAddr();
    size_t Size() const { return m_Table.size(); }

private:
    IKivP2pHost* m_pHost;
    // Written by SetNatServer on the application's thread, read by attempts.
    CLockBase m_AddrLock{1};
    sockaddr_in6 m_ServerAddr{};
    std::atomic<IKivP2pSink*> m_pSink{nullptr};
    std::atomic<KivP2pFailCB> m_pCB{nullptr};
    std::atomic<uint64_t> m_nTimeOut{kP2pDefaultTimeOutMs};
    int64_t m_nServerPort = 0;
    std::string m_strServerHost;
    uint16_t m_nSocketIndex = 0;
    CLockBase m_Lock{1};
    std::vector<CKivP2pChannel*> m_Pending;
    std::map<std::string, CKivP2pChannel*> m_Table;
};
