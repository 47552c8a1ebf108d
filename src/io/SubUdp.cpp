/*
 * Runs one UDP socket of the engine, from binding through receiving and sending to teardown. Bind
 * picks the address family and BindCommon creates a batched socket on the pollers, or a timer that
 * pulls from the application's transport when one is installed. Both receive paths meet in
 * HandleRecvPacket, which sorts datagrams between the engine, the probe echo and the sink for
 * foreign packets. Sends on the batched socket hold a CUdpLease, and CloseInner waits for the
 * leases before destroying it. Release closes the socket before the object is freed.
 */
#include "io/SubUdp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "base/ebr.h"
#include "engine/KivInit.h"
#include "io/KivAddr.h"
#include "io/kiv_poller_epoll.h"
#include "io/kiv_poller_pool.h"
#include "tembrix/IKivUdpIOBase.h"
#include "tembrix/IKivUnkownPackSink.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

// Handed to ebr_retire by Release, which needs a plain function to call once the waiting is over.
void DeleteSubUdp(void* p) { delete static_cast<CSubUdp*>(p); }

constexpr int kIpModeV4 = 1;
constexpr int kIpModeV6 = 2;
// Room for 32 entries on 64-bit Linux, where an ifreq takes 40 bytes; interfaces beyond that are
// not listed.
constexpr int kIfConfBufSize = 1280;
// Address texts this short (or none) bind to any address and report the
// preferred interface's address.
constexpr size_t kShortAddrText = 4;
constexpr size_t kMinBindText = 2;
constexpr int kBroadcastTimeoutUs = 10000;
constexpr int kSockTimeoutUs = 5000;
constexpr int kAddrLen4 = static_cast<int>(sizeof(sockaddr_in));
constexpr int kAddrLen6 = static_cast<int>(sizeof(sockaddr_in6));
constexpr int kLeaseWaitSleepUs = 200;

// Sockets are numbered so consecutive ones spread over the pool pollers.
std::atomic<int64_t> g_subIndex{0};

int32_t ProcessIpMode() {
    // Relaxed: a mode word written once by a bind; binds run on control paths.
    return __atomic_load_n(&GetKivInitInstance()->m_nIPMode, __ATOMIC_RELAXED);
}
void SetProcessIpMode(int32_t m) { __atomic_store_n(&GetKivInitInstance()->m_nIPMode, m, __ATOMIC_RELAXED); }

// Halves the size until the kernel accepts it: 1000, 500, 250 and so on, and -1 once it reaches 0.
// Linux may accept a size yet silently cap it, so success does not prove the size was granted;
// ForceBuf reads it back.
int SetBufWithHalving(int fd, int opt, int v) {
    while (setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v) != 0) {
        v /= 2;
        if (v <= 0)
            return -1;
    }
    return 0;
}

// The FORCE options pass the sysctl limit but need CAP_NET_ADMIN. Their result is not looked at,
// because the second read tells what the socket really got.
void ForceBuf(int fd, int opt, int forceOpt, const char* side, const char* sysctl) {
    int v = 0;
    socklen_t l = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, opt, &v, &l) != 0 || v > kKivSockBufGranted)
        return;
    int want = kKivSockBufWant;
    setsockopt(fd, SOL_SOCKET, forceOpt, &want, sizeof want);
    l = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, opt, &v, &l) != 0)
        return;
    // Linux reports twice the size that was set, to cover its own bookkeeping, hence v / 2 in the
    // messages.
    if (v > kKivSockBufGranted)
        DebugStr("[kiv] %s %d applied via FORCE\n", side, v / 2);
    else
        DebugStr("[kiv] %s stuck at %d (want %d): raise %s or grant CAP_NET_ADMIN\n", side, v / 2, kKivSockBufWant,
                 sysctl);
}

void SetCloseOnExec(int fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl < 0) {
        DebugStr("fcntl F_GETFD\n");
        return;
    }
    if (fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0)
        DebugStr("fcntl F_SETFD\n");
}

// us must stay below 1000000, since tv_sec is fixed at 0 and the kernel refuses a larger tv_usec.
void SetTimeouts(int fd, int us) {
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = us;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// Rounds up to the next step strictly above the value. If the step were 64, 1500 would give 1536
// and 1536 would give 1600, so a capped value still gains one step and the result can exceed the
// cap.
int KivUdpRecvSize(int32_t datagramSize) {
    if (datagramSize < kKivRecvSizeMinCfg)
        return kKivRecvSizeDefault;
    int32_t v = datagramSize > kKivRecvSizeCap ? kKivRecvSizeCap : datagramSize;
    return v / kKivRecvSizeStep * kKivRecvSizeStep + kKivRecvSizeStep;
}

CSubUdp::CSubUdp(char*) {
    m_nSubIndex = g_subIndex.fetch_add(1, std::memory_order_relaxed) + 1;
    m_pLocalAddr = CKivBuff::KivNewAddr();
    m_pPreferredAddr = CKivBuff::KivNewAddr();
    memset(m_pLocalAddr, 0, sizeof *m_pLocalAddr);
    memset(m_pPreferredAddr, 0, sizeof *m_pPreferredAddr);
    // A new object starts out holding a reference, which the final Release gives back.
    AddRef();
}

CSubUdp::~CSubUdp() {
    Close();
    delete m_pLocalAddr;
    delete m_pPreferredAddr;
}

// Goes through zero twice. The first time, one thread moves m_teardown from 0 to 1, raises the
// count to 1 again, closes the socket, sets 2 and calls Release once more; that call reaches zero
// in state 2 and retires the object. So reception has stopped before the memory can go.
long CSubUdp::Release() {
    long n = m_count.Decrease();
    if (n > 0)
        return n;
    if (m_teardown.load(std::memory_order_acquire) == 2) {
        // A name lookup that found the socket inside its section may still
        // be about to try a reference: freed only once every such section
        // has ended.
        if (n == 0)
            ebr_retire(this, &DeleteSubUdp);
        return n;
    }
    int expected = 0;
    if (!m_teardown.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return n;  // another thread is stopping reception and will delete
    m_count.Increase();
    Close();
    m_teardown.store(2, std::memory_order_release);
    return Release();
}

IKivUdpIOBase* CSubUdp::ExtIO() {
    IKivUdpEngine* e = GetEngine();
    return e ? e->GetKivUdpBase() : nullptr;
}

// ---- life -----------------------------------------------------------------

int CSubUdp::Bind(const char* addr, uint16_t port) {
    if (addr) {
        DebugStr("CSubUdp::Bind %s - %u\n", addr, port);
        m_bIPV6.store(0, std::memory_order_relaxed);
        if (strlen(addr) < kMinBindText) {
            InitIPs();
        } else if (strchr(addr, ':')) {
            m_bIPV6.store(1, std::memory_order_relaxed);
            // A colon in the text switches the mode for the whole process, not just this socket.
            // While the mode stays v6, later Bind calls take the IPv6 path whatever their address
            // text.
            SetProcessIpMode(kIpModeV6);
        }
    } else {
        DebugStr("CSubUdp::Bind NULL - %u\n", port);
        m_bIPV6.store(0, std::memory_order_relaxed);
        InitIPs();
    }
    if (ProcessIpMode() == kIpModeV6) {
        m_bIPV6.store(1, std::memory_order_relaxed);
        return BindIPV6(addr, port);
    }
    m_bIPV6.store(0, std::memory_order_relaxed);
    return BindIPV4(addr, port);
}

int CSubUdp::BindIPV4(const char* addr, uint16_t port) { return BindCommon(addr, port, false); }

int CSubUdp::BindIPV6(const char* addr, uint16_t port) { return BindCommon(addr, port, true); }

// On failure m_pExtPoller is null again, so Close and StopExtPull find nothing to stop. A timer id
// of 0 means that no timer was made.
int CSubUdp::StartExtPull() {
    m_pExtPoller = kiv_poller_pool_get_by_id(0, static_cast<uint64_t>(m_nSubIndex));
    if (!m_pExtPoller)
        return 0;
    m_nExtTimer = kiv_poller_add_timer(m_pExtPoller, kKivExtPullMs, 1, ExtTimerCb, this);
    if (m_nExtTimer == 0) {
        m_pExtPoller = nullptr;
        return 0;
    }
    return 1;
}

// A socket with its own poller uses that one. Otherwise it gets two neighbours from the pool when
// there are two: index 5 asks for ids 5 and 6. out[0] may be null, which both callers test.
int CSubUdp::PickPollers(kiv_poller** out) {
    if (m_pOwnPoller) {
        out[0] = m_pOwnPoller;
        out[1] = nullptr;
        return 1;
    }
    int np = kiv_poller_pool_size(0) >= 2 ? 2 : 1;
    out[0] = kiv_poller_pool_get_by_id(0, static_cast<uint64_t>(m_nSubIndex));
    out[1] = np == 2 ? kiv_poller_pool_get_by_id(0, static_cast<uint64_t>(m_nSubIndex + 1)) : nullptr;
    return np;
}

int CSubUdp::RecvSlotSize() const {
    const int cfg = KivUdpRecvSize(GetKivGlobalCfg()->datagramSize);
    return m_nOwnSlotSize > cfg ? m_nOwnSlotSize : cfg;
}

// Returns 1 when the socket is open, 0 on failure. With an application transport no descriptor is
// created and the pull timer is the whole of the bind.
int CSubUdp::BindCommon(const char* addr, uint16_t port, bool v6) {
    if (!IsClosed())
        CloseInner();
    if (ExtIO()) {
        if (!StartExtPull())
            return 0;
        m_bClosed.store(0, std::memory_order_release);
        return 1;
    }
    if (v6) {
        if (addr)
            DebugStr("BindIPV6 %s - %d\n", addr, port);
        else
            DebugStr("BindIPV6 - Port%d\n", port);
    } else {
        if (addr)
            DebugStr("BindIPV4 %s - %d\n", addr, port);
        else
            DebugStr("BindIPV4 - Port: %d\n", port);
    }
    // Set before the batched socket exists, because the buffer provider reads it for each slot it
    // fills.
    m_nRecvSize = RecvSlotSize();

    kiv_poller* pollers[2];
    int np = PickPollers(pollers);
    kiv_udp* u = pollers[0] ? kiv_udp_create_multi(pollers, np) : nullptr;
    if (!u) {
        DebugStr("kiv_udp create faild\n");
        return 0;
    }
    kiv_udp_set_buf_provider_multi(u, OnUdpBufProviderMulti, OnUdpBufRelease, OnUdpRecv, this);
    // Every engine of a host listens for LAN queries on the one broadcast port.
    if (m_bBrocast)
        kiv_udp_set_reuse_addr(u, 1);
    const char* text = addr;
    if (v6 && (!addr || !*addr))
        text = "::";
    if (kiv_udp_bind(u, text, port) != 0) {
        // Saved at once, since the logging below may change errno.
        int e = errno;
        if (v6) {
            m_fd.store(-1, std::memory_order_release);
            DebugStr("BindIPV6 - Port%d faild %d - %d\n", port, e, -1);
        } else {
            DebugStr("socket bind faild %d\n", e);
        }
        kiv_udp_destroy(u);
        return 0;
    }
    // The descriptor is stored first because Init sets its options through m_fd.
    m_fd.store(kiv_udp_fd(u), std::memory_order_release);
    m_pUdp.store(u, std::memory_order_seq_cst);
    Init();

    int fd = m_fd.load(std::memory_order_relaxed);
    memset(m_pLocalAddr, 0, sizeof *m_pLocalAddr);
    socklen_t alen = sizeof *m_pLocalAddr;
    bool named = getsockname(fd, reinterpret_cast<sockaddr*>(m_pLocalAddr), &alen) == 0;
    if (!named && v6)
        DebugStr("getsockname erro - %d\n", errno);
    else if (!v6)
        KivGetKivTools()->TraceAddr(reinterpret_cast<sockaddr*>(m_pLocalAddr));
    // With port 0 the system picks one, so the real port is read back from getsockname.
    uint16_t realPort = port;
    if (named && port == 0)
        realPort = ntohs(m_pLocalAddr->sin6_port);  // the port sits at the same offset for both families
    // An any-address socket reports the preferred interface's address, when
    // one was found; otherwise the address the system reports stays.
    if ((!addr || strlen(addr) <= kShortAddrText) && m_pPreferredAddr->sin6_family != 0) {
        // The copy overwrites the port as well, so the real one is put back after it.
        memcpy(m_pLocalAddr, m_pPreferredAddr, sizeof *m_pLocalAddr);
        if (realPort != 0)
            m_pLocalAddr->sin6_port = htons(realPort);
    }
    DebugStr(v6 ? "bind6 real addr ...\n" : "bind4 real addr ...\n");
    KivGetKivTools()->TraceAddr(reinterpret_cast<sockaddr*>(m_pLocalAddr));
    m_IPList.clear();
    // Opened last: until here a lease finds the socket closed and refuses, so nothing is sent
    // while the local address is still being filled in.
    m_bClosed.store(0, std::memory_order_release);
    return 1;
}

// Takes over a descriptor made elsewhere; the family comes from the address it is bound to. There
// is no result, so a caller recognises failure by a descriptor of -1, on which SendBuff answers
// -1.
void CSubUdp::BindSocket(int fd) {
    if (!IsClosed())
        CloseInner();
    m_fd.store(fd, std::memory_order_release);
    memset(m_pLocalAddr, 0, sizeof *m_pLocalAddr);
    socklen_t alen = sizeof *m_pLocalAddr;
    getsockname(fd, reinterpret_cast<sockaddr*>(m_pLocalAddr), &alen);
    m_bIPV6.store(m_pLocalAddr->sin6_family == AF_INET6 ? 1 : 0, std::memory_order_relaxed);
    m_nRecvSize = RecvSlotSize();
    kiv_poller* pollers[2];
    int np = PickPollers(pollers);
    kiv_udp* u = pollers[0] ? kiv_udp_create_multi(pollers, np) : nullptr;
    if (u) {
        kiv_udp_set_buf_provider_multi(u, OnUdpBufProviderMulti, OnUdpBufRelease, OnUdpRecv, this);
        // Published and open before the descriptor goes live: a datagram
        // already waiting is delivered at once, and its answer (the probe
        // echo) needs the batched socket.
        m_pUdp.store(u, std::memory_order_seq_cst);
        m_bClosed.store(0, std::memory_order_release);
        if (kiv_udp_attach(u, fd) == 0) {
            Init();
            return;
        }
        // The socket was already published, so a sender may hold a lease. The pointer is cleared
        // first and the leases are waited out, as in CloseInner, before the destroy.
        m_pUdp.store(nullptr, std::memory_order_seq_cst);
        while (m_nUdpLeases.load(std::memory_order_seq_cst) > 0)
            usleep(kLeaseWaitSleepUs);
        kiv_udp_destroy(u);
    }
    m_fd.store(-1, std::memory_order_release);
    m_bClosed.store(0, std::memory_order_release);
}

void CSubUdp::StopExtPull() {
    if (!m_pExtPoller)
        return;
    if (m_nExtTimer)
        kiv_poller_del_timer(m_pExtPoller, m_nExtTimer);
    m_nExtTimer = 0;
    // Reset before the sentinel is queued, so that a signal left from an earlier stop cannot end
    // the wait too soon.
    m_ExtEvent.ResetEvent();
    // The sentinel runs after any pull in progress and before the queued
    // timer deletion can let another one start.
    if (kiv_poller_async(m_pExtPoller, ExtPullSentinel, this) == 0)
        m_ExtEvent.Wait();
    m_pExtPoller = nullptr;
}

// Seq_cst on m_pUdp and m_nUdpLeases: a lease counts itself and then reads
// the pointer; a close clears the pointer and then reads the count. In the
// single total order either the lease's read comes after the clear (it sees
// null) or its count comes before the close's read (the close waits for it).
CSubUdp::CUdpLease::CUdpLease(CSubUdp* s) : m_pSock(s) {
    // A closed socket refuses without touching the count, so senders that
    // keep coming cannot hold a close off.
    if (!s || !s->m_pUdp.load(std::memory_order_seq_cst)) {
        m_pSock = nullptr;
        return;
    }
    s->m_nUdpLeases.fetch_add(1, std::memory_order_seq_cst);
    // This second read is the one that counts; the test above is a shortcut that can be out of
    // date by now.
    m_pUdp = s->m_pUdp.load(std::memory_order_seq_cst);
    if (!m_pUdp || s->IsClosed()) {
        // Both pointers are cleared: Get then reports the refusal, and the destructor does not
        // take the count down a second time.
        m_pUdp = nullptr;
        s->m_nUdpLeases.fetch_sub(1, std::memory_order_seq_cst);
        m_pSock = nullptr;
    }
}

CSubUdp::CUdpLease::~CUdpLease() {
    if (m_pSock)
        m_pSock->m_nUdpLeases.fetch_sub(1, std::memory_order_seq_cst);
}

void CSubUdp::CloseInner() {
    // Marked closed before the pointer is cleared, so a lease that still reads the old pointer can
    // be turned away by its IsClosed test.
    m_bClosed.store(1, std::memory_order_seq_cst);
    // The exchange hands the pointer to a single caller, so two concurrent closes cannot destroy
    // the batched socket twice.
    if (kiv_udp* u = m_pUdp.exchange(nullptr, std::memory_order_seq_cst)) {
        // Leases are held only around one send call, which waits at most
        // its short time-out for room.
        while (m_nUdpLeases.load(std::memory_order_seq_cst) > 0)
            usleep(kLeaseWaitSleepUs);
        kiv_udp_destroy_sync(u, -1);
        m_fd.store(-1, std::memory_order_release);
    }
    StopExtPull();
}

// The closed flag alone does not prove there is nothing to stop: a bind sets the socket pointer or
// the poller before it clears the flag. All three are tested for that reason.
void CSubUdp::Close() {
    if (IsClosed() && !m_pUdp.load(std::memory_order_seq_cst) && !m_pExtPoller)
        return;
    CloseInner();
}

int CSubUdp::Dettach() {
    Close();
    return m_fd.load(std::memory_order_acquire);
}

// Counts users, apart from the reference count. The last user closes the socket, while the object
// lives on until its references are gone.
long CSubUdp::TryClose() {
    long n = m_useCount.Decrease();
    if (n == 0) {
        KivGetKivTools()->DBGStr("Last TryClose %s\n", m_strName.c_str());
        Close();
    }
    return n;
}

std::string CSubUdp::GetLocalIP() {
    const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(m_pLocalAddr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    return text;
}

// ---- options --------------------------------------------------------------

void CSubUdp::InitBrocaster() {
    int fd = m_fd.load(std::memory_order_relaxed);
    SetTimeouts(fd, kBroadcastTimeoutUs);
    SetCloseOnExec(fd);
    int64_t on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int CSubUdp::Init() {
    int fd = m_fd.load(std::memory_order_relaxed);
    // A broadcast socket leaves here with the system's buffer sizes and its own, longer time-outs.
    if (m_bBrocast) {
        InitBrocaster();
        return 1;
    }
    SetBufWithHalving(fd, SO_SNDBUF, kKivSockBufWant);
    SetBufWithHalving(fd, SO_RCVBUF, kKivSockBufWant);
    ForceBuf(fd, SO_SNDBUF, SO_SNDBUFFORCE, "SO_SNDBUF", "net.core.wmem_max");
    ForceBuf(fd, SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF", "net.core.rmem_max");
    // Read for compatibility with deployments that set it; busy polling is not used.
    if (const char* bp = getenv("KIV_BUSY_POLL_US"))
        (void)strtol(bp, nullptr, 10);
    int zero = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
    SetTimeouts(fd, kSockTimeoutUs);
    SetCloseOnExec(fd);
    return 1;
}

// recv chooses the receive or the send buffer. Small sizes are raised to kKivSockWindowMin, though
// the halving can still go below it if the kernel refuses.
void CSubUdp::SetSocketWindowSize(int recv, int size) {
    int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    if (size < kKivSockWindowMin)
        size = kKivSockWindowMin;
    SetBufWithHalving(fd, recv ? SO_RCVBUF : SO_SNDBUF, size);
}

// With the option on, the kernel sets the don't-fragment bit and refuses datagrams larger than the
// path allows; off lets them be fragmented. Returns the result of setsockopt.
int CSubUdp::Enable_DONTFRAGMENT(int on) {
    int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return setsockopt(m_fd.load(std::memory_order_acquire), IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
}

// ---- interfaces -----------------------------------------------------------

void CSubUdp::LinuxCountIPV4() {
    m_IPList.clear();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return;
    alignas(ifreq) char buf[kIfConfBufSize];
    ifconf ifc;
    memset(&ifc, 0, sizeof ifc);
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(s, SIOCGIFCONF, &ifc) != 0) {
        DebugStr("erro ioctrl %d\n", errno);
        close(s);
        return;
    }
    // The kernel puts the bytes it used into ifc_len: 80 bytes at 40 per entry mean two
    // interfaces.
    int count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count; ++i) {
        ifreq* r = reinterpret_cast<ifreq*>(buf) + i;
        NetInfo info;
        memset(&info, 0, sizeof info);
        memcpy(info.name, r->ifr_name, IFNAMSIZ);
        info.name[IFNAMSIZ < sizeof info.name ? IFNAMSIZ : sizeof info.name - 1] = '\0';
        // An alias such as eth0:1 is cut to eth0 so the name tests below match it. The queries
        // keep the full name from r, so they reach the alias itself.
        if (char* colon = strchr(info.name, ':'))
            *colon = '\0';
        ifreq q;
        memset(&q, 0, sizeof q);
        memcpy(q.ifr_name, r->ifr_name, IFNAMSIZ);
        if (ioctl(s, SIOCGIFFLAGS, &q) == 0) {
            // Skips loopback and interfaces that are not both up and running. If the flags cannot
            // be read the interface stays in the race; a failed address query below drops it.
            if ((q.ifr_flags & IFF_LOOPBACK) || (q.ifr_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
                continue;
        } else {
            DebugStr("ioctl LinuxCountIPV4 SIOCGIFFLAGS erro %d\n", errno);
        }
        // The kind follows from the name alone. A name such as enp3s0 sets none of the three marks
        // and is found by SelectIP as kind 3.
        info.wired = strcmp(info.name, "eth0") == 0;
        info.wifi = strcmp(info.name, "en0") == 0 || strcmp(info.name, "wlan0") == 0;
        info.mobile = strcmp(info.name, "pdp_ip0") == 0;
        // The request is a union, so the flags answer has overwritten part of it; it is cleared
        // and named again for the next query.
        memset(&q, 0, sizeof q);
        memcpy(q.ifr_name, r->ifr_name, IFNAMSIZ);
        if (ioctl(s, SIOCGIFADDR, &q) != 0) {
            DebugStr("ioctl LinuxCountIPV4 SIOCGIFADDR erro %d\n", errno);
            continue;
        }
        int fam = q.ifr_addr.sa_family;
        if (fam != AF_INET && fam != AF_INET6)
            continue;
        info.family = fam;
        memcpy(info.addr, &q.ifr_addr, fam == AF_INET ? kAddrLen4 : sizeof q.ifr_addr);
        m_IPList.push_back(info);
    }
    close(s);
}

// Kind 1 is wifi, 2 is mobile and 3 is everything else, wired included. The first match in list
// order wins; without one, out stays zeroed and the result is 0.
int CSubUdp::SelectIP(int kind, NetInfo* out) {
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    for (const NetInfo& n : m_IPList) {
        bool match = (kind == 1 && n.wifi) || (kind == 2 && n.mobile) || (kind == 3 && !n.wifi && !n.mobile);
        if (match) {
            *out = n;
            return 1;
        }
    }
    return 0;
}

// Prefers wifi, then mobile, then the rest. When nothing matches, m_pPreferredAddr keeps what it
// held, and a family of 0 there tells BindCommon to leave the system's address alone.
void CSubUdp::InitIPs() {
    m_bIPV6.store(0, std::memory_order_relaxed);
    LinuxCountIPV4();
    NetInfo n;
    if (SelectIP(1, &n))
        DebugStr("select wifi %d\n", n.family);
    else if (SelectIP(2, &n))
        DebugStr("select 4g %d\n", n.family);
    else if (SelectIP(3, &n))
        DebugStr("select random ip %d\n", n.family);
    else
        return;
    if (n.family == AF_INET6)
        m_bIPV6.store(1, std::memory_order_relaxed);
    memcpy(m_pPreferredAddr, n.addr, sizeof *m_pPreferredAddr);
    KivGetKivTools()->TraceAddr(reinterpret_cast<sockaddr*>(m_pPreferredAddr));
}

// ---- receive --------------------------------------------------------------

int CSubUdp::OnUdpBufProviderMulti(kiv_udp*, kiv_udp_buf* slots, int n, void* arg) {
    // Each filled slot carries one buffer reference, which comes back through OnUdpBufRelease or
    // is taken over by OnUdpRecv. When buffers run out the result is smaller than n and counts the
    // slots that are usable.
    CSubUdp* self = static_cast<CSubUdp*>(arg);
    int size = self->m_nRecvSize;
    // One clock reading stamps the whole batch of receive buffers.
    CKivPassTick pass;
    int i = 0;
    for (; i < n; ++i) {
        CKivBuff* b = GetEmptyKivBuff(size);
        unsigned char* d = b ? b->ChangePoint(size, 0) : nullptr;
        if (!d) {
            if (b)
                b->Release();
            break;
        }
        slots[i].buffer = b;
        slots[i].data = d;
        slots[i].capacity = size;
    }
    return i;
}

void CSubUdp::OnUdpBufRelease(kiv_udp*, kiv_udp_buf* slot, void*) {
    if (slot && slot->buffer)
        static_cast<CKivBuff*>(slot->buffer)->Release();
}

void CSubUdp::OnUdpRecv(kiv_udp*, kiv_udp_buf* slot, int32_t len, const sockaddr* from, int32_t fromlen, void* arg) {
    CSubUdp* self = static_cast<CSubUdp*>(arg);
    // Takes over the slot's reference, so the buffer is released on each way out, the early return
    // included.
    CKivBuffPTRAutoFree hold(static_cast<CKivBuff*>(slot->buffer));
    CKivBuff* b = hold.Get();
    // The last release is stopping reception: the datagram goes nowhere.
    if (!self->TryAddRef())
        return;
    // Gives back the reference TryAddRef took; until then the socket outlives a handler that drops
    // the last other one.
    CKivAutoRef guard(self);
    // Marked here rather than when lent: an idle spare buffer must not keep
    // its socket alive.
    b->SetFrom(self);
    sockaddr_in6* src = b->GetFromAddr();
    // An IPv4 address fills only part of the field. The rest must be zero, since the probe echo
    // copies the full kKivAddrSize bytes to the peer.
    memset(src, 0, sizeof *src);
    if (from && fromlen > 0)
        memcpy(src, from, static_cast<size_t>(fromlen < kKivAddrSize ? fromlen : kKivAddrSize));
    b->ChangePoint(len, 0);
    self->OnRecvPacket(b);
}

// Datagrams that arrive without an engine, or while it is closing, are dropped here.
void CSubUdp::OnRecvPacket(CKivBuff* buff) {
    IKivUdpEngine* e = GetEngine();
    if (e && !e->IsUdpClosing())
        HandleRecvPacket(e, buff);
}

// A packet whose header Attatch accepts goes to the engine, unless it is a probe, which is
// answered or dropped here. Whatever is too short or not accepted goes to the sink, if one is set.
void CSubUdp::HandleRecvPacket(IKivUdpEngine* engine, CKivBuff* buff) {
    int len = buff->GetLen();
    unsigned char* d = buff->GetBuff();
    if (len >= kUdpHeadSize) {
        // The probe is a bare header: its wire length decides, before a trailer is cut.
        bool probeLen = len == kKivProbeLen;
        if (buff->Attatch(0)) {
            if ((d[20] & kUdpTypeMask) != kUdpTypeWanProbe) {
                engine->_OnRead(buff);
                return;
            }
            // A probe with another length or marker is dropped without an answer and reaches
            // neither the engine nor the sink.
            if (probeLen && KivLoadHost16(d + 16) == kKivProbeRequestMarker) {
                KivStoreHost16(d + 16, kKivProbeReplyMarker);
                unsigned char* e = buff->ChangePoint(kKivProbeEchoLen, 0);
                if (!e)
                    return;
                // The echo carries the sender's address as seen from here, so the peer can learn
                // which address its probe arrived from.
                memcpy(e + kKivProbeAddrOff, buff->GetFromAddr(), kKivAddrSize);
                buff->SelfPatchTimeCode();
                buff->SetToAddr(reinterpret_cast<sockaddr*>(buff->GetFromAddr()));
                SendBuff(reinterpret_cast<sockaddr*>(buff->GetToAddr()), e, kKivProbeEchoLen);
            }
            return;
        }
    }
    // A single byte '1' on a socket that is closed or has no descriptor is swallowed, not passed
    // to the sink.
    if (len == 1 && d[0] == '1' && (IsClosed() || GetFd() < 0))
        return;
    if (IKivUnkownPackSink* sink = m_pSink.load(std::memory_order_acquire))
        sink->OnUnkownPack(reinterpret_cast<sockaddr*>(buff->GetFromAddr()), d, len);
}

// ---- application transport ------------------------------------------------

void CSubUdp::ExtTimerCb(void* arg) { static_cast<CSubUdp*>(arg)->OnExtPull(); }

void CSubUdp::ExtPullSentinel(void* arg) { static_cast<CSubUdp*>(arg)->m_ExtEvent.SetEvent(); }

// Runs on the poller's timer and pulls datagrams until the transport has none left, no buffer can
// be had, or the socket or engine closes.
void CSubUdp::OnExtPull() {
    IKivUdpEngine* e = GetEngine();
    IKivUdpIOBase* io = e ? e->GetKivUdpBase() : nullptr;
    if (!io || e->IsUdpClosing())
        return;
    // A close from inside the dispatch must not free the socket under the
    // loop; a socket whose last release is under way is not pulled.
    if (!TryAddRef())
        return;
    CKivAutoRef self(this);
    CKivBuffPTRAutoFree b(GetEmptyKivBuff(kKivExtPullBufSize));
    while (b.Get()) {
        // Set to full size in each round, because a buffer kept after an oversized datagram is
        // used again.
        unsigned char* d = b->ChangePoint(kKivExtPullBufSize, 0);
        // Tested in each round, since handling the previous datagram may have closed the socket or
        // the engine.
        if (!d || IsClosed() || e->IsUdpClosing())
            break;
        sockaddr_in6* from = b->GetFromAddr();
        memset(from, 0, sizeof *from);
        int n = io->RecvFrom(reinterpret_cast<sockaddr*>(from), d, kKivExtPullBufSize);
        if (n < 1)
            break;
        if (n > kKivExtPullBufSize) {
            // Cut to the slot it could still pass the header check; the
            // buffer is reused for the next datagram.
            m_nExtTruncated.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        b->SetFrom(this);
        b->ChangePoint(n, 0);
        HandleRecvPacket(e, b.Get());
        // A handler may have kept a reference to the delivered buffer, so the next datagram gets a
        // new one.
        b.Reset(GetEmptyKivBuff(kKivExtPullBufSize));
    }
}

// ---- send -----------------------------------------------------------------

int CSubUdp::SendBuff(const sockaddr* to, const unsigned char* data, int32_t len) {
    if (IKivUdpIOBase* io = ExtIO())
        return io->SendTo(to, data, len);
    // -1 means the call cannot be served: closed, no descriptor, no target or an unknown family. A
    // close that slips in after this test makes the lease refuse, and the result is 0.
    if (IsClosed() || GetFd() < 0 || !to)
        return -1;
    int alen;
    if (to->sa_family == AF_INET6) {
        alen = kAddrLen6;
    } else if (to->sa_family == AF_INET) {
        alen = kAddrLen4;
    } else {
        DebugStr("err ...................%d.\n", to->sa_family);
        return -1;
    }
    CUdpLease lease(this);
    if (!lease.Get())
        return 0;
    return kiv_udp_send_wait(lease.Get(), data, len, to, static_cast<socklen_t>(alen), kKivUdpSendWaitMs);
}

void CSubUdp::SendUpdBrocast(const unsigned char* data, int32_t len) {
    // Invalid or overlong data is dropped silently; an empty datagram passes.
    if (!data || len < 0 || len > kKivBroadcastMaxLen)
        return;
    // Large enough for both families; the IPv4 branch uses the front part and passes the shorter
    // length.
    sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    socklen_t alen;
    if (!IsIPV6()) {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&to);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(kKivBroadcastPort);
        s4->sin_addr.s_addr = htonl(INADDR_BROADCAST);
        alen = kAddrLen4;
    } else {
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(kKivBroadcastPort);
        // The IPv4 broadcast address inside 64:ff9b::/96, the well-known prefix for IPv4 addresses
        // written as IPv6.
        kiv_inet_pton(AF_INET6, "64:ff9b::255.255.255.255", &to.sin6_addr);
        alen = kAddrLen6;
    }
    if (IKivUdpIOBase* io = ExtIO()) {
        io->SendTo(reinterpret_cast<sockaddr*>(&to), data, len);
        return;
    }
    CUdpLease lease(this);
    if (lease.Get())
        kiv_udp_send_wait(lease.Get(), data, len, reinterpret_cast<sockaddr*>(&to), alen, kKivUdpSendWaitMs);
}

// ---- descriptor waits -----------------------------------------------------

int KivSelectReadWriteAble(int fd, int read, int ms) {
    if (fd == -1)
        return -1;
    pollfd p;
    p.fd = fd;
    p.events = read ? POLLIN : POLLOUT;
    p.revents = 0;
    // poll, unlike select, takes descriptors of any number.
    int r = poll(&p, 1, ms);
    // 1 means ready. A time-out, a failed poll and an error event without the requested bit all
    // give 0, so a caller cannot tell them apart.
    return r > 0 && (p.revents & p.events) ? 1 : 0;
}

// Returns a bit set: 1 for the socket, 2 for the event, 3 for both, 0 for neither and -1 without a
// descriptor. With no usable event it falls back to the plain wait, whose 1 means the same.
int KivSelectSockOrKivEvent(int fd, CKivInterEvent* ev, int read, int ms) {
    if (fd == -1)
        return -1;
    if (!ev || ev->GetFd() < 0)
        return KivSelectReadWriteAble(fd, read, ms);
    pollfd p[2];
    p[0].fd = fd;
    p[0].events = read ? POLLIN : POLLOUT;
    p[0].revents = 0;
    p[1].fd = ev->GetFd();
    p[1].events = POLLIN;
    p[1].revents = 0;
    int r = poll(p, 2, ms);
    if (r <= 0)
        return 0;
    int bits = 0;
    if (p[0].revents & p[0].events)
        bits |= 1;
    if (p[1].revents & POLLIN) {
        bits |= 2;
        uint64_t v;
        // Reads the event empty so the next wait does not return at once on an old signal. The
        // loop ends when a read fails, so the event's descriptor has to be non-blocking.
        while (::read(ev->GetFd(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
        }
    }
    return bits;
}
