// The TCP pin: set-up of its three modes, the stream's read hook and the
// parts both loops share. The loops are in TCPInOutPinLoops.cpp.

#include "pin/TCPInOutPin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "pin/PinCommon.h"
#include "stream/KivTcp.h"
#include "tembrix/ITembrix.h"

namespace {

constexpr int kConnectStepMs = 10;

// Asks for a buffer size, halving while the request is refused; the size granted.
int SetBufHalving(int fd, int opt, int want) {
    int v = want;
    while (v > 0 && setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v) != 0)
        v /= 2;
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, opt, &got, &len);
    return got;
}

}  // namespace

CTCPInOutPin::CTCPInOutPin() {
    KivPinIgnoreSigpipe();
    m_nPinIDHeld = KivPinTakeID();
    if (m_nPinIDHeld >= 0)
        m_nPinID = static_cast<uint16_t>(m_nPinIDHeld);
}

CTCPInOutPin::~CTCPInOutPin() {
    if (m_nPinIDHeld >= 0)
        KivPinReturnID(static_cast<uint16_t>(m_nPinIDHeld));
    delete[] m_pUpBuf;
}

uint64_t CTCPInOutPin::Now() const { return GetTimer()->GetTickCount(); }

void CTCPInOutPin::CloseFd(std::atomic<int>& fd, bool reset) {
    const int s = fd.exchange(-1, std::memory_order_acq_rel);
    if (s < 0)
        return;
    if (reset) {
        linger l{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(s);
}

CKivTcp* CTCPInOutPin::LookupStream() {
    ITembrix* e = m_pTembrix.load(std::memory_order_acquire);
    const int32_t id = m_nStreamID.load(std::memory_order_acquire);
    if (!e || id < 0)
        return nullptr;
    return static_cast<CKivTcp*>(e->GetClientByStreamID(static_cast<unsigned short>(id)));
}

void CTCPInOutPin::BindSink(IKivTcp* tcp, IUDPSink* sink, long option) {
    m_pSink = sink;
    m_nOption = option;
    if (!tcp)
        return;
    m_pTembrix.store(tcp->GetTembrix(), std::memory_order_release);
    m_nStreamID.store(tcp->GetStreamID(), std::memory_order_release);
    static_cast<CKivTcp*>(tcp)->BindReadPin(this);
}

void CTCPInOutPin::StartThread() {
    m_bStop.store(0, std::memory_order_release);
    // A previous run ends on its own (or by Destroy); a new one starts after it.
    m_Thread.Wait();
    m_bFinished.store(0, std::memory_order_release);
    m_bPeerEnd.store(0, std::memory_order_relaxed);
    m_bLocalEnd.store(0, std::memory_order_relaxed);
    m_bAbortClose.store(0, std::memory_order_relaxed);
    m_bWrShut = false;
    m_bMarkerDue = false;
    m_bSendDrain = false;
    m_nUpOff = m_nUpLen = 0;
    m_Thread.StartEx(this, 0, 1, kThreadStack, "TCPInOutPin");
}

void CTCPInOutPin::DoThreadWork0() {
    if (m_bAttach.load(std::memory_order_acquire))
        AttachLoop();
    else
        ListenLoop();
    m_bFinished.store(1, std::memory_order_release);
}

// ---------------------------------------------------------------- listen

long CTCPInOutPin::InitListen(const char* addr, uint16_t port) {
    CloseFd(m_nListen, false);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const char* text = KivPinListenAddr(addr, "TCPInOutPin");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (addr && *addr)
        DebugStr("socket bind addrs %s\n", text);
    if (inet_pton(AF_INET, text, &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        DebugStr("TCPInOutPin bind faild\n");
        close(fd);
        return 0;
    }
    if (listen(fd, kListenBacklog) != 0) {
        DebugStr("TCPInOutPin listen faild\n");
        close(fd);
        return 0;
    }
    m_nListen.store(fd, std::memory_order_release);
    m_bAttach.store(0, std::memory_order_release);
    StartThread();
    return 1;
}

// ---------------------------------------------------------------- attach and targets

long CTCPInOutPin::AttachSocket(int fd) {
    CloseFd(m_nLocal, false);
    m_bAttach.store(1, std::memory_order_release);
    m_nLocal.store(fd, std::memory_order_release);
    const int want = kLocalRcvBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    DebugStr("[RCVBUF] sock=%d req=%d got=%d\n", fd, want, got);
    StartThread();
    return 1;
}

long CTCPInOutPin::TargetConnected(int fd) {
    CloseFd(m_nTarget, false);
    m_nTarget.store(fd, std::memory_order_release);
    m_bStop.store(0, std::memory_order_release);
    DebugStr("[TGTSOCK] snd req=512K got=%d\n", SetBufHalving(fd, SO_SNDBUF, kTargetSockBuf));
    DebugStr("[TGTSOCK] rcv req=512K got=%d\n", SetBufHalving(fd, SO_RCVBUF, kTargetSockBuf));
    m_bAttach.store(1, std::memory_order_release);
    StartThread();
    return 1;
}

long CTCPInOutPin::TargetFailed() {
    // The far pin learns of the failure as an end of input and closes its side.
    if (CKivTcp* tcp = LookupStream()) {
        if (tcp->IsConnected())
            tcp->SendBuffEx(reinterpret_cast<const unsigned char*>(kPinMarker), kPinMarkerLen);
        tcp->ReleaseLife();
    }
    return 0;
}

long CTCPInOutPin::SetDesTarget(const char* host, uint16_t port) {
    const int fd = KIVConnectToAndRetunSocket(host, port);
    if (fd < 0) {
        DebugStr("SetDesTarget %s-%d failed\n", host ? host : "", port);
        return TargetFailed();
    }
    DebugStr("Target %s-%d connect ok\n", host, port);
    return TargetConnected(fd);
}

long CTCPInOutPin::SetDesTarget(const char* hostAndPort) {
    char host[kMaxHostText];
    uint16_t port = 0;
    const char* text = hostAndPort ? hostAndPort : "";
    if (!KivPinSplitHostPort(text, host, sizeof host, &port)) {
        DebugStr("SetDesTarget %s refused: expected host:port or [v6]:port\n", text);
        return TargetFailed();
    }
    bool resolved = false;
    const int fd = KIVConnectToAndRetunSocket(host, port, &resolved);
    if (fd < 0) {
        DebugStr(resolved ? "connect3 domain %s failed\n" : "connect domain %s failed\n", text);
        return TargetFailed();
    }
    DebugStr("Target domain %s connect ok\n", text);
    return TargetConnected(fd);
}

long CTCPInOutPin::SetDesTarget(sockaddr* target, sockaddr* source) {
    if (!target || (target->sa_family != AF_INET && target->sa_family != AF_INET6))
        return TargetFailed();
    const int fd = socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DebugStr("socket faild\n");
        return TargetFailed();
    }
    if (source) {
        const int on = 1;
        const int level = target->sa_family == AF_INET ? SOL_IP : SOL_IPV6;
        const int opt = target->sa_family == AF_INET ? IP_TRANSPARENT : IPV6_TRANSPARENT;
        if (setsockopt(fd, level, opt, &on, sizeof on) != 0) {
            DebugStr("socket set IP_TRANSPARENT faild\n");
            close(fd);
            return TargetFailed();
        }
        const socklen_t slen = source->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (bind(fd, source, slen) != 0) {
            DebugStr("tcp bind faild\n");
            close(fd);
            return TargetFailed();
        }
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    DebugStr("Start to Connect to ...\n");
    KivGetKivTools()->TraceAddr(target);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const socklen_t tlen = target->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool ok = connect(fd, target, tlen) == 0;
    if (!ok && errno == EINPROGRESS) {
        const uint64_t start = Now();
        while (!m_bStop.load(std::memory_order_acquire) && Now() - start < kTransparentConnectMs) {
            pollfd p{fd, POLLOUT, 0};
            const int r = poll(&p, 1, kConnectStepMs);
            if (r < 0 && errno != EINTR)
                break;
            if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
    }
    if (!ok) {
        close(fd);
        return TargetFailed();
    }
    DebugStr("Target connect ok :)\n");
    return TargetConnected(fd);
}

long CTCPInOutPin::WaitForRemoteReady(int ms) {
    if (m_bRemoteReady.load(std::memory_order_acquire))
        return 1;
    const uint64_t start = Now();
    for (;;) {
        if (CKivTcp* tcp = LookupStream()) {
            const bool up = tcp->IsConnected() != 0;
            tcp->ReleaseLife();
            if (up) {
                m_bRemoteReady.store(1, std::memory_order_release);
                return 1;
            }
        }
        if (ms <= 0 || Now() - start >= static_cast<uint64_t>(ms))
            return 0;
        KivGetKivTools()->KivSleep(kWaitMs);
    }
}

// ---------------------------------------------------------------- downstream

long CTCPInOutPin::OnKivTcpReadBuff(CKivBuff* buff) {
    if (!buff)
        return 0;
    const int len = buff->GetLen();
    // A buffer the pin cannot keep is consumed at once: counted as pending,
    // it would narrow the stream's receive window for good.
    if (m_bStop.load(std::memory_order_acquire))
        return len;
    const int64_t pend = m_nPendDn.fetch_add(len, std::memory_order_acq_rel) + len;
    if (!m_DnQueue.AddBuff(buff)) {
        m_nPendDn.fetch_sub(len, std::memory_order_acq_rel);
        return len;
    }
    m_nDn.fetch_add(len, std::memory_order_relaxed);
    int64_t peak = m_nPeakPendAll.load(std::memory_order_relaxed);
    // Relaxed: a statistic; the maximum only ever grows.
    while (pend > peak && !m_nPeakPendAll.compare_exchange_weak(peak, pend, std::memory_order_relaxed)) {
    }
    if (!m_bStop.load(std::memory_order_acquire))
        m_Wake.SetEvent();
    return 0;
}

CKivBuff* CTCPInOutPin::Head() {
    if (!m_pHead) {
        CKivBuff* b = nullptr;
        if (m_DnQueue.Dequeue(b, 64) != 1)
            return nullptr;
        m_pHead = b;
        m_nHeadOff = 0;
    }
    return m_pHead;
}

void CTCPInOutPin::Consumed(CKivTcp* tcp, int n) {
    m_nPendDn.fetch_sub(n, std::memory_order_acq_rel);
    if (tcp)
        tcp->UpdateRecvPendingSize(-n, 0);
}

void CTCPInOutPin::DropQueued(CKivTcp* tcp) {
    int64_t bytes = 0;
    if (m_pHead) {
        bytes += m_pHead->GetLen() - m_nHeadOff;
        m_pHead->Release();
        m_pHead = nullptr;
        m_nHeadOff = 0;
    }
    CKivBuff* b = nullptr;
    while (m_DnQueue.Dequeue(b, 64) == 1) {
        bytes += b->GetLen();
        b->Release();
    }
    if (bytes > 0)
        Consumed(tcp, static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)));
}

int CTCPInOutPin::WriteDown(int s, bool attach, CKivTcp* tcp) {
    for (;;) {
        if (m_bStop.load(std::memory_order_acquire))
            return 0;
        CKivBuff* h = Head();
        if (!h)
            return 0;
        const unsigned char* p = h->GetBuff() + m_nHeadOff;
        const int len = h->GetLen() - m_nHeadOff;
        if (len <= 0 || (m_nHeadOff == 0 && IsPinMarker(p, len))) {
            if (len > 0) {
                if (attach)
                    DebugStr("[GRACE] recv byebye from remote, start drain, resCount=%d\n",
                             static_cast<int>(m_DnQueue.GetCount()));
                else
                    DebugStr("recv bye! consume & continue;\n");
                m_bPeerEnd.store(1, std::memory_order_release);
                Consumed(tcp, len);
            }
            h->Release();
            m_pHead = nullptr;
            continue;
        }
        const ssize_t n = send(s, p, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n > 0) {
            m_nDns.fetch_add(n, std::memory_order_relaxed);
            if (m_bSbRun) {
                m_nSb += static_cast<int64_t>(Now() - m_tSbStart);
                m_bSbRun = false;
            }
            if (!m_tFirstDn) {
                m_tFirstDn = Now();
                if (attach && KivPinStatOn())
                    DebugStr("[FIRSTDN] sid=%d sock=%d len=%d t=%lu\n", m_nPinID, s, static_cast<int>(n),
                             static_cast<unsigned long>(m_tFirstDn));
            }
            m_nHeadOff += static_cast<int>(n);
            if (m_nHeadOff >= h->GetLen()) {
                h->Release();
                m_pHead = nullptr;
            }
            Consumed(tcp, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!m_bSbRun) {
            m_bSbRun = true;
            m_tSbStart = Now();
        }
        return 1;
    }
}

// ---------------------------------------------------------------- upstream

bool CTCPInOutPin::FlushUp(CKivTcp* tcp) {
    while (m_nUpLen > m_nUpOff) {
        if (!tcp)
            return false;
        const unsigned char* p = m_pUpBuf + m_nUpOff;
        int take = m_nUpLen - m_nUpOff;
        // Seven application bytes equal to the marker would end the far
        // side's output: they go as two messages.
        if (IsPinMarker(p, take))
            take = kPinMarkerLen / 2;
        if (!tcp->SendBuffEx(p, take))
            return false;
        m_nUps.fetch_add(take, std::memory_order_relaxed);
        m_nUpOff += take;
    }
    m_nUpOff = m_nUpLen = 0;
    if (m_bMarkerDue) {
        if (!tcp || !tcp->SendBuffEx(reinterpret_cast<const unsigned char*>(kPinMarker), kPinMarkerLen))
            return false;
        m_bMarkerDue = false;
    }
    return true;
}

// ---------------------------------------------------------------- destroy

void CTCPInOutPin::Destroy() {
    m_bStop.store(1, std::memory_order_release);
    m_Wake.SetEvent();
    if (CKivTcp* tcp = LookupStream()) {
        tcp->UnbindReadPin(this);
        tcp->ReleaseLife();
    }
    m_Thread.Wait();
    DropQueued(nullptr);
    m_DnQueue.Clean();
    CloseFd(m_nListen, false);
    CloseFd(m_nLocal, false);
    CloseFd(m_nTarget, false);
    DebugStr("CTCPInOutPin::Destroy\n");
    delete this;
}
