#pragma once
// One bound UDP endpoint of an engine: the socket with its options, received
// through a batched socket on one or two pool pollers. It verifies every
// datagram, answers the type-14 WAN-address probe itself, hands protocol
// packets to the engine's packet handler and everything else to the
// application's sink. With an application transport (IKivUdpIOBase) it opens
// no descriptor and pulls datagrams every 10 ms instead.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/KivInterEvent.h"
#include "base/Ref.h"
#include "base/Thread.h"
#include "io/UdpEngine.h"
#include "io/kiv_udp.h"

class CKivBuff;
class CUdp;
class IKivUdpIOBase;
class IKivUnkownPackSink;
struct kiv_poller;

// LAN discovery and broadcast port.
constexpr uint16_t kKivBroadcastPort = 8777;
// Largest LAN broadcast payload.
constexpr int kKivBroadcastMaxLen = 1399;
// Period of the application-transport pull.
constexpr int kKivExtPullMs = 10;
// Receive buffer of the application-transport pull.
constexpr int kKivExtPullBufSize = 2048;
// Socket buffers aimed at each way.
constexpr int kKivSockBufWant = 8388608;
// Smallest size SetSocketWindowSize asks for.
constexpr int kKivSockWindowMin = 1048576;
// Read-back above this means the kernel granted the wanted size (it doubles it).
constexpr int kKivSockBufGranted = 16777215;
// Receive slot size bounds: below kKivRecvSizeMinCfg the default applies;
// the configured size is capped at kKivRecvSizeCap before rounding.
constexpr int kKivRecvSizeDefault = 32768;
constexpr int kKivRecvSizeMinCfg = 1024;
constexpr int kKivRecvSizeCap = 65536;
constexpr int kKivRecvSizeStep = 1024;

// The WAN-address probe: a bare header with type 14 and the request marker
// in the destination stream id; the echo appends the source address block.
constexpr int kKivProbeLen = 24;
constexpr int kKivProbeEchoLen = 52;
constexpr int kKivProbeAddrOff = 24;
constexpr uint16_t kKivProbeRequestMarker = 14;
constexpr uint16_t kKivProbeReplyMarker = 0;

// Receive slot capacity for a configured datagram size.
int KivUdpRecvSize(int32_t datagramSize);

// One network interface.
struct NetInfo {
    char name[56];
    int64_t wifi;
    int64_t mobile;
    int64_t wired;
    int32_t family;
    unsigned char addr[28];
};

class CSubUdp : public CRef, public IThreadCall {
public:
    explicit CSubUdp(char* unused = nullptr);
    ~CSubUdp() override;

    // The last release stops reception before the object goes: a delivery in
    // progress may still take and drop references on it meanwhile.
    long Release() override;
    // Threads that reach the socket without a reference (a poller delivering
    // to it) take one with TryAddRef, which is refused once the count reached
    // 0: they cannot revive a socket whose last release is tearing it down.

    // The receive hook of every datagram; a derived class may take it over.
    virtual void OnRecvPacket(CKivBuff* buff);

    // Binds by the process IP mode; nonzero on success.
    int Bind(const char* addr, uint16_t port);
    int BindIPV4(const char* addr, uint16_t port);
    int BindIPV6(const char* addr, uint16_t port);
    // Adopts an open UDP descriptor (it stays the caller's when adopting fails).
    void BindSocket(int fd);
    void Close();
    // Closes like Close; the descriptor field afterwards (-1 once a batched socket existed).
    int Dettach();
    long TryClose();

    sockaddr* GetLocalAddr() { return reinterpret_cast<sockaddr*>(m_pLocalAddr); }
    sockaddr* GetPreferredAddr() { return reinterpret_cast<sockaddr*>(m_pPreferredAddr); }
    std::string GetLocalIP();
    const std::string& GetP2pName() const { return m_strName; }
    void SetP2pName(const char* name) { m_strName = name ? name : ""; }

    void SetUnkownPackSink(IKivUnkownPackSink* sink) { m_pSink.store(sink, std::memory_order_release); }
    void SetSocketWindowSize(int recv, int size);
    int Enable_DONTFRAGMENT(int on);

    // The owning set and the engine whose packet handler and state the socket uses.
    void SetOwner(CUdp* owner) { m_pOwner = owner; }
    CUdp* GetOwner() const { return m_pOwner; }
    void SetEngine(IKivUdpEngine* engine) { m_pEngine.store(engine, std::memory_order_release); }
    IKivUdpEngine* GetEngine() const { return m_pEngine.load(std::memory_order_acquire); }

    void SetBroadcast(int on) { m_bBrocast = on ? 1 : 0; }
    int64_t IsBroadcast() const { return m_bBrocast; }
    void SetPersistent(int on) { m_bPersistent = on ? 1 : 0; }
    int64_t IsPersistent() const { return m_bPersistent; }
    int64_t IsIPV6() const { return m_bIPV6.load(std::memory_order_relaxed); }
    int64_t IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
    int GetFd() const { return m_fd.load(std::memory_order_acquire); }
    int32_t GetRecvSize() const { return m_nRecvSize; }
    int64_t GetSubIndex() const { return m_nSubIndex; }
    // Introspection only: the pointer may be freed by a close at any moment;
    // senders borrow it through CUdpLease.
    kiv_udp* GetKivUdp() const { return m_pUdp.load(std::memory_order_acquire); }
    CSafeLong& UseCount() { return m_useCount; }
    // Datagrams the application transport reported longer than the pull's
    // slot, dropped uncut (the socket path counts its own in kiv_udp_truncated).
    int64_t GetExtTruncated() const { return m_nExtTruncated.load(std::memory_order_relaxed); }

    // Datagram to an explicit address (the probe echo); bytes sent or -1.
    int SendBuff(const sockaddr* to, const unsigned char* data, int32_t len);
    void SendUpdBrocast(const unsigned char* data, int32_t len);

    // The dispatch of one received datagram.
    void HandleRecvPacket(IKivUdpEngine* engine, CKivBuff* buff);

    // Interface choice.
    void InitIPs();
    int SelectIP(int kind, NetInfo* out);
    void LinuxCountIPV4();
    const std::vector<NetInfo>& Interfaces() const { return m_IPList; }

    // A borrow of the batched socket for one send: Get() is null when the
    // socket is closed or has none; otherwise the object stays alive until
    // the lease ends, since a close waits for every lease before destroying
    // it. The caller must keep the CSubUdp itself alive (hold a reference).
    class CUdpLease {
    public:
        explicit CUdpLease(CSubUdp* s);
        ~CUdpLease();
        CUdpLease(const CUdpLease&) = delete;
        CUdpLease& operator=(const CUdpLease&) = delete;
        kiv_udp* Get() const { return m_pUdp; }

    private:
        CSubUdp* m_pSock;
        kiv_udp* m_pUdp = nullptr;
    };

    // Receive callbacks of the batched socket.
    static int OnUdpBufProviderMulti(kiv_udp* u, kiv_udp_buf* slots, int n, void* arg);
    static void OnUdpBufRelease(kiv_udp* u, kiv_udp_buf* slot, void* arg);
    static void OnUdpRecv(kiv_udp* u, kiv_udp_buf* slot, int32_t len, const sockaddr* from, int32_t fromlen, void* arg);

    // The application-transport pull.
    void OnExtPull();
    static void ExtTimerCb(void* arg);
    static void ExtPullSentinel(void* arg);

protected:
    // A derived socket may receive on a poller of its own (null: the pool's)
    // and with receive slots of at least slotSize bytes. Set before binding.
    void SetOwnReceive(kiv_poller* poller, int slotSize) {
        m_pOwnPoller = poller;
        m_nOwnSlotSize = slotSize;
    }

private:
    // The pollers a new batched socket receives on; their count.
    int PickPollers(kiv_poller** out);
    int RecvSlotSize() const;
    kiv_poller* m_pOwnPoller = nullptr;
    int m_nOwnSlotSize = 0;
    int Init();
    void InitBrocaster();
    void CloseInner();
    void StopExtPull();
    int StartExtPull();
    int BindCommon(const char* addr, uint16_t port, bool v6);
    IKivUdpIOBase* ExtIO();

    CUdp* m_pOwner = nullptr;
    CSafeLong m_useCount;
    std::atomic<IKivUnkownPackSink*> m_pSink{nullptr};
    // Read by the receive and send threads while the control path rebinds.
    std::atomic<int> m_fd{-1};
    std::atomic<int64_t> m_bClosed{1};
    sockaddr_in6* m_pLocalAddr;
    sockaddr_in6* m_pPreferredAddr;
    // Relaxed: set by the control path before the socket exists; other
    // threads read it only as a family hint.
    std::atomic<int64_t> m_bIPV6{0};
    int64_t m_bBrocast = 0;
    int64_t m_bPersistent = 0;
    std::string m_strName;
    std::vector<NetInfo> m_IPList;
    int64_t m_nSubIndex;
    // Published by a bind, taken back by a close; senders borrow it through
    // CUdpLease, which counts them in m_nUdpLeases.
    std::atomic<kiv_udp*> m_pUdp{nullptr};
    std::atomic<int64_t> m_nUdpLeases{0};
    int32_t m_nRecvSize = kKivRecvSizeDefault;
    kiv_poller* m_pExtPoller = nullptr;
    uint64_t m_nExtTimer = 0;
    CKivInterEvent m_ExtEvent;
    // Relaxed: a statistic on its own.
    std::atomic<int64_t> m_nExtTruncated{0};
    std::atomic<IKivUdpEngine*> m_pEngine{nullptr};
    // 0 live, 1 closing after the last release, 2 closed: the next release to 0 deletes.
    std::atomic<int> m_teardown{0};
};

// Waits up to ms for fd to become readable (read != 0) or writable: 1 when
// ready, 0 on time-out or error, -1 for descriptor -1.
int KivSelectReadWriteAble(int fd, int read, int ms);
// The same with ev's descriptor always watched for reading: bit 1 the
// socket, bit 2 the event (drained), 0 on time-out or error.
int KivSelectSockOrKivEvent(int fd, CKivInterEvent* ev, int read, int ms);
