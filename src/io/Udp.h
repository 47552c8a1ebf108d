#pragma once
// The named socket set of an engine: its master socket, the optional LAN
// broadcast socket, extra bindings and the shared peer-to-peer sockets, each
// under a name in a lock-free map. Also the door to the process-wide sender.

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/LockFreeHashMap.h"
#include "base/Thread.h"
#include "io/SubUdp.h"

class CKivBuff;
class IKivUnkownPackSink;

extern const char* const kKivMasterSocketName;     // "__master_kiv_socket__"
extern const char* const kKivBroadcastSocketName;  // "__brocast_kiv_socket__"
constexpr int kKivUdpMapBuckets = 1024;

// Sender queues a datagram can be posted to.
enum : int {
    kKivSendQueueTwoStack = 0,  // priority 1: keepalives; priority 0: raw datagrams
    kKivSendQueueNormal = 1,
    kKivSendQueueUrgent = 2,  // acknowledgements and notifies
};

// What the set needs of the process-wide sender. The sender takes its own
// reference on a queued buffer.
class IKivUdpSender {
public:
    virtual void PostBuff(CKivBuff* buff, int queue, int priority) = 0;
    virtual void PostSendEvent() = 0;

protected:
    ~IKivUdpSender() = default;
};

// Releases one socket reference when it goes out of scope.
class CSubUdpHelper {
public:
    explicit CSubUdpHelper(CSubUdp* s) : m_p(s) {}
    virtual ~CSubUdpHelper() {
        if (m_p)
            m_p->Release();
    }
    CSubUdpHelper(const CSubUdpHelper&) = delete;
    CSubUdpHelper& operator=(const CSubUdpHelper&) = delete;
    CSubUdp* Get() const { return m_p; }

private:
    CSubUdp* m_p;
};

class CUdp : public IThreadCall {
public:
    CUdp();
    virtual ~CUdp();

    void SetEngine(IKivUdpEngine* e) { m_pEngine = e; }
    IKivUdpEngine* GetEngine() const { return m_pEngine; }
    void SetSender(IKivUdpSender* s) { m_pSender.store(s, std::memory_order_release); }

    int Create(const char* addr, uint16_t port, const char* name, int broadcast);
    int ReCreate(const char* addr, uint16_t port, const char* name, int broadcast);
    // 1 when the descriptor was adopted, 0 when adopting it failed (the set
    // then stays closed and the descriptor stays the caller's).
    int Attach(int fd);
    int Dettach();
    void Close();
    int64_t IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }

    // The live socket of that name with a reference for the caller, or null.
    CSubUdp* GetSubUdp(const char* name);
    sockaddr* GetLocalAddr();
    int64_t Size() const { return m_map.Size(); }

    int AddBinding(const char* addr, uint16_t port, const char* name);
    CSubUdp* AddP2pSocket(const char* name);
    CSubUdp* AddP2pSocketWithExist(const char* name, int* created);
    CSubUdp* AddP2pSocketWithExist(const char* name);
    CSubUdp* AddP2pSocketWithExistByName(const char* name, const char* other);
    CSubUdp* AddP2pSocketWithExistByIPPort(const char* name, const char* addr, uint16_t port, int* created);
    void RemoveP2pSocket(const char* name);
    void CloseP2pSockets(const char* name);

    void SetUnkownPackSink(IKivUnkownPackSink* sink);
    void Enable_DONTFRAGMENT(int on);
    void SetSocketWindowSize(int recv, int size);
    void SetSenderThreadCount(int) {}

    // Send entry points: 0, or -1 when the set is closed (or has no sender).
    int __DSendKivBuff(CSubUdp* sock, CKivBuff* buff);
    int __DSendRTPBuff(CSubUdp* sock, CKivBuff* buff) { return __DSendKivBuff(sock, buff); }
    int __DSendKivBuff2(CSubUdp* sock, CKivBuff* buff) { return __DSendKivBuff(sock, buff); }
    int __DSendP2PBuff(CKivBuff* buff);
    int __DSendKivBuff(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int32_t len);
    void PostSendEvent(uint16_t);

private:
    CSubUdp* NewSocket(const char* name);
    void Insert(const char* name, CSubUdp* s);
    template <typename Fn>
    void EachSocket(Fn fn);

    IKivUdpEngine* m_pEngine = nullptr;
    CSubUdp* m_pMaster = nullptr;
    CLockFreeHashMap<std::string, CSubUdp*> m_map;
    std::atomic<int64_t> m_bClosed{1};
    std::atomic<IKivUdpSender*> m_pSender{nullptr};
};
