// The TCP pin's thread: the attach loop (handed-over sockets and target
// connections) and the listen loop (one accepted client at a time).

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/DebugStr.h"
#include "base/KivTools.h"
#include "pin/PinCommon.h"
#include "pin/TCPInOutPin.h"
#include "stream/KivTcp.h"
#include "tembrix/IKivInfo.h"

namespace {

void MakeForwarding(int fd) {
    if (fd < 0)
        return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits up to ms for s (readable or writable; -1: not watched) or the event;
// bit 1 the socket (an error or hang-up counts), bit 2 the event (taken).
int WaitSockOrEvent(int s, bool read, CKivInterEvent& ev, int ms) {
    pollfd p[2];
    int n = 0;
    if (s >= 0)
        p[n++] = pollfd{s, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    const int evAt = n;
    const int efd = ev.GetFd();
    if (efd >= 0)
        p[n++] = pollfd{efd, POLLIN, 0};
    if (n == 0)
        return 0;
    if (poll(p, static_cast<nfds_t>(n), ms) <= 0)
        return 0;
    int bits = 0;
    if (s >= 0 && p[0].revents)
        bits |= 1;
    if (efd >= 0 && (p[evAt].revents & POLLIN) && ev.TakeSignal())
        bits |= 2;
    return bits;
}

// KivWaitPinOrKivWrite: the pin's event or the stream's wait event (send
// room after acknowledgements); 3 both, 1 the stream's, 2 the pin's, 0 none.
int KivWaitPinOrKivWrite(CKivInterEvent& ev, CKivTcp* tcp) {
    constexpr int kShortMs = 2;
    constexpr int kLongMs = 10;
    const int sfd = tcp && tcp->IsConnected() ? tcp->GetWaitEventFd() : -1;
    const int efd = ev.GetFd();
    if (sfd < 0 || efd < 0)
        return ev.Wait(kShortMs) ? 2 : 0;
    pollfd p[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    if (poll(p, 2, kLongMs) <= 0)
        return 0;
    int r = 0;
    if ((p[0].revents & POLLIN) && tcp->Wait(0))
        r |= 1;
    if ((p[1].revents & POLLIN) && ev.TakeSignal())
        r |= 2;
    return r;
}

int Unread(int s) {
    int v = 0;
    return s >= 0 && ioctl(s, FIONREAD, &v) == 0 ? v : 0;
}
int Unsent(int s) {
    int v = 0;
    return s >= 0 && ioctl(s, TIOCOUTQ, &v) == 0 ? v : 0;
}

}  // namespace

// ---------------------------------------------------------------- attach loop

void CTCPInOutPin::AttachLoop() {
    if (m_nUpBufSize < kAttachReadSize) {
        delete[] m_pUpBuf;
        m_pUpBuf = new unsigned char[kAttachReadSize];
        m_nUpBufSize = kAttachReadSize;
    }
    const bool stat = KivPinStatOn();
    DebugStr("TCPInOutPin Attach thread start\n");
    if (stat)
        DebugStr("[PATTACH] sid=%d proxy=%d real=%d t=%lu\n", m_nPinID, SockRef(m_nLocal), SockRef(m_nTarget),
                 static_cast<unsigned long>(Now()));
    MakeForwarding(SockRef(m_nLocal));
    MakeForwarding(SockRef(m_nTarget));
    m_tWindow = 0;
    m_tStat = 0;
    CKivTcp* tcp = LookupStream();
    for (;;) {
        const int lfd = SockRef(m_nLocal);
        const int tfd = SockRef(m_nTarget);
        if (lfd < 0 && tfd < 0)
            break;
        if (m_bStop.load(std::memory_order_acquire))
            break;
        if (QueueEmpty() && (!tcp || !tcp->IsConnected()))
            break;
        std::atomic<int>& slot = lfd >= 0 ? m_nLocal : m_nTarget;
        int s = lfd >= 0 ? lfd : tfd;
        const int end = AttachPass(s, tcp);
        if (s < 0)
            CloseFd(slot, false);
        UpdateKivRecvWindow(tcp);
        if (end == 1)
            break;
    }
    if (stat)
        TailLine(tcp);
    DropQueued(tcp);
    // Only a half-close seen both ways is a normal end; anything else resets
    // the local peer, so that a cut transfer never looks complete.
    const bool graceful = m_bLocalEnd.load(std::memory_order_acquire) && m_bPeerEnd.load(std::memory_order_acquire);
    if (!graceful && (SockRef(m_nLocal) >= 0 || SockRef(m_nTarget) >= 0))
        DebugStr("TCPInOutPin ends without a half-close both ways (local=%d peer=%d): sock reset\n",
                 m_bLocalEnd.load(std::memory_order_relaxed), m_bPeerEnd.load(std::memory_order_relaxed));
    CloseFd(m_nLocal, !graceful);
    CloseFd(m_nTarget, !graceful);
    if (tcp)
        tcp->ReleaseLife();
    if (CKivTcp* t = LookupStream()) {
        if (m_bAbortClose.load(std::memory_order_acquire))
            t->Close(0);
        else
            t->SendAllDoneAndClose();
        t->ReleaseLife();
    }
    m_bFinished.store(1, std::memory_order_release);
    DebugStr("CTCPInOutPin Attach Recv Thread Exit\n");
}

int CTCPInOutPin::AttachPass(int& s, CKivTcp* tcp) {
    if (s < 0)
        return 0;
    const bool wasEmpty = QueueEmpty();
    // ---- downstream
    const int wr = WriteDown(s, true, tcp);
    if (wr < 0) {
        DebugStr("[TRANSPARENT] send fail, local TCP broken sock=%d\n", s);
        close(s);
        s = -1;
        m_bAbortClose.store(1, std::memory_order_release);
        return 1;
    }
    const bool writeBlocked = wr == 1;
    // After the local end the stream first sends all it holds; the pin goes
    // on draining downstream meanwhile, so two pins that both half-closed
    // never wait on each other's windows.
    if (m_bSendDrain && (!tcp || !tcp->IsConnected() || (tcp->IsAllSendDone(1) && tcp->IsAllSendDone(0))))
        m_bSendDrain = false;
    if (m_bPeerEnd.load(std::memory_order_acquire) && QueueEmpty()) {
        if (!m_bWrShut) {
            DebugStr("[TRANSPARENT] peer FIN -> shutdown(SHUT_WR), sock=%d localFin=%d\n", s,
                     m_bLocalEnd.load(std::memory_order_relaxed));
            shutdown(s, SHUT_WR);
            m_bWrShut = true;
        }
        if (m_bLocalEnd.load(std::memory_order_acquire) && !m_bSendDrain && !m_bMarkerDue) {
            m_bStop.store(1, std::memory_order_release);
            return 1;
        }
    }
    // ---- upstream
    bool readAny = false, wouldBlock = false, notOpen = false, gateFound = false;
    if (!m_bStop.load(std::memory_order_acquire) && !m_bLocalEnd.load(std::memory_order_acquire)) {
        for (;;) {
            if (!tcp || !tcp->IsConnected() || m_bStop.load(std::memory_order_acquire)) {
                notOpen = true;
                break;
            }
            // Bytes the stream refused stay first in line: nothing is read
            // before they went.
            if (!FlushUp(tcp)) {
                notOpen = gateFound = true;
                break;
            }
            const int64_t infl = tcp->GetAppBuffAndKivWndBuffSize();
            if (infl >= GetTcpCacheGateSize(tcp)) {
                if (!m_bGwRun) {
                    m_bGwRun = true;
                    m_tGwStart = Now();
                }
                notOpen = gateFound = true;
                break;
            }
            if (m_bGwRun) {
                m_nGw += static_cast<int64_t>(Now() - m_tGwStart);
                m_bGwRun = false;
            }
            const ssize_t n = recv(s, m_pUpBuf, kAttachReadSize, 0);
            if (n > 0) {
                m_nUp.fetch_add(n, std::memory_order_relaxed);
                if (!m_tFirstUp) {
                    m_tFirstUp = Now();
                    if (KivPinStatOn())
                        DebugStr("[FIRSTUP] sid=%d sock=%d len=%d t=%lu\n", m_nPinID, s, static_cast<int>(n),
                                 static_cast<unsigned long>(m_tFirstUp));
                }
                m_nUpOff = 0;
                m_nUpLen = static_cast<int>(n);
                FlushUp(tcp);
                readAny = true;
                continue;
            }
            if (n == 0) {
                DebugStr("[TRANSPARENT] local FIN (recv=0) sock=%d, send byebye\n", s);
                m_bLocalEnd.store(1, std::memory_order_release);
                m_tFin = Now();
                m_nFinPend = m_nPendDn.load(std::memory_order_relaxed);
                m_nFinInfl = tcp->GetAppBuffAndKivWndBuffSize();
                if (KivPinStatOn())
                    DebugStr("[PINFIN] sid=%d sock=%d pendDn=%ld infl=%ld t=%lu\n", m_nPinID, s,
                             static_cast<long>(m_nFinPend), static_cast<long>(m_nFinInfl),
                             static_cast<unsigned long>(m_tFin));
                m_bMarkerDue = true;
                m_bSendDrain = true;
                FlushUp(tcp);
                break;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                wouldBlock = true;
                break;
            }
            DebugStr("[TRANSPARENT] recv err=%d (peer reset), sock=%d\n", errno, s);
            close(s);
            s = -1;
            m_bAbortClose.store(1, std::memory_order_release);
            return 1;
        }
    } else if (m_bMarkerDue || m_bSendDrain) {
        // The marker waits behind refused bytes; the drain ends by itself.
        if (!FlushUp(tcp))
            gateFound = true;
        notOpen = true;
    }
    // ---- wait
    if (!m_bStop.load(std::memory_order_acquire) && ((wasEmpty && !readAny) || writeBlocked || wouldBlock)) {
        if (!writeBlocked && QueueEmpty()) {
            if (m_bLocalEnd.load(std::memory_order_acquire) || (notOpen && !wouldBlock)) {
                if (gateFound || m_bSendDrain)
                    KivWaitPinOrKivWrite(m_Wake, tcp);
                else
                    m_Wake.Wait(kWaitMs);
            } else {
                WaitSockOrEvent(s, true, m_Wake, kWaitMs);
            }
        } else if (WaitSockOrEvent(s, false, m_Wake, kWriteWaitMs) == 0 && !QueueEmpty()) {
            return 0;
        }
    }
    StatTick(tcp, s);
    return 0;
}

void CTCPInOutPin::UpdateKivRecvWindow(CKivTcp* tcp) {
    if (!tcp || !tcp->IsConnected() || !tcp->GetKivInfo())
        return;
    const uint64_t now = Now();
    if (m_tWindow && now - m_tWindow < kWindowEveryMs)
        return;
    m_tWindow = now;
    const int w = KivPinWindowFor(tcp->GetKivInfo()->GetSpeed(0));
    if (w > 0 && w != tcp->GetFlowControlWindow())
        tcp->SetFlowControlWindow(w);
}

void CTCPInOutPin::StatTick(CKivTcp* tcp, int s) {
    if (!KivPinStatOn())
        return;
    const uint64_t now = Now();
    if (!m_tStat) {
        m_tStat = now;
        return;
    }
    if (now - m_tStat < kStatEveryMs)
        return;
    const int64_t pend = m_nPendDn.load(std::memory_order_relaxed);
    const int q = static_cast<int>(m_DnQueue.GetCount()) + (m_pHead ? 1 : 0);
    const int64_t infl = tcp ? tcp->GetAppBuffAndKivWndBuffSize() : 0;
    m_nPeakPend = std::max(m_nPeakPend, pend);
    m_nPeakInfl = std::max(m_nPeakInfl, infl);
    const int64_t up = m_nUp.load(), ups = m_nUps.load(), dn = m_nDn.load(), dns = m_nDns.load();
    const int64_t dUp = up - m_nStatUp, dUps = ups - m_nStatUps, dDn = dn - m_nStatDn, dDns = dns - m_nStatDns;
    const int64_t dGw = m_nGw - m_nStatGw, dSb = m_nSb - m_nStatSb;
    if (dUp > 0 || dUps > 0 || dDn > 0 || dDns > 0 || dGw > 0 || dSb > 0 || pend > 0 || q > 0) {
        IKivInfo* info = tcp ? tcp->GetKivInfo() : nullptr;
        DebugStr(
            "[PSTAT] sid=%d sock=%d up=%ld ups=%ld dn=%ld dns=%ld pendDn=%ld qDn=%d rq=%d sq=%d infl=%d "
            "gate=%d rwnd=%d pwin=%d spd=%u cspd=%u lost=%d gw=%ld sb=%ld peakPend=%ld peakInfl=%ld\n",
            m_nPinID, s, static_cast<long>(dUp), static_cast<long>(dUps), static_cast<long>(dDn),
            static_cast<long>(dDns), static_cast<long>(pend), q, Unread(s), Unsent(s), static_cast<int>(infl),
            tcp ? GetTcpCacheGateSize(tcp) : 0, tcp ? tcp->GetRecvRemainingWindow() : 0,
            tcp ? tcp->GetRemoteRecvWindow() : 0, info ? static_cast<unsigned>(info->GetSpeed(1)) : 0u,
            info ? static_cast<unsigned>(info->GetCurrentSpeed(1)) : 0u,
            info ? static_cast<int>(info->GetLostRate2() * 1000) : 0, static_cast<long>(dGw), static_cast<long>(dSb),
            static_cast<long>(m_nPeakPend), static_cast<long>(m_nPeakInfl));
    }
    m_tStat = now;
    m_nStatUp = up;
    m_nStatUps = ups;
    m_nStatDn = dn;
    m_nStatDns = dns;
    m_nStatGw = m_nGw;
    m_nStatSb = m_nSb;
    m_nPeakPend = pend;
    m_nPeakInfl = infl;
}

void CTCPInOutPin::TailLine(CKivTcp* tcp) {
    (void)tcp;
    const uint64_t now = Now();
    const int64_t gw = m_nGw + (m_bGwRun ? static_cast<int64_t>(now - m_tGwStart) : 0);
    DebugStr(
        "[PTAIL] sid=%d up=%ld ups=%ld dn=%ld dns=%ld pendDn=%ld qDn=%d finTick=%lu drainMs=%ld finPend=%ld "
        "finInfl=%ld gw=%ld sb=%ld firstUp=%lu firstDn=%lu peakPend=%ld peakInfl=%ld\n",
        m_nPinID, static_cast<long>(m_nUp.load()), static_cast<long>(m_nUps.load()), static_cast<long>(m_nDn.load()),
        static_cast<long>(m_nDns.load()), static_cast<long>(m_nPendDn.load()),
        static_cast<int>(m_DnQueue.GetCount()) + (m_pHead ? 1 : 0), static_cast<unsigned long>(m_tFin),
        m_tFin ? static_cast<long>(now - m_tFin) : -1L, static_cast<long>(m_nFinPend), static_cast<long>(m_nFinInfl),
        static_cast<long>(gw), static_cast<long>(m_nSb), static_cast<unsigned long>(m_tFirstUp),
        static_cast<unsigned long>(m_tFirstDn), static_cast<long>(m_nPeakPend), static_cast<long>(m_nPeakInfl));
}

// ---------------------------------------------------------------- listen loop

void CTCPInOutPin::AcceptClient() {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const int c = accept4(SockRef(m_nListen), reinterpret_cast<sockaddr*>(&from), &flen, SOCK_CLOEXEC);
    if (c < 0)
        return;
    // One client at a time: a new one replaces the old.
    CloseFd(m_nLocal, false);
    m_bLocalEnd.store(0, std::memory_order_release);
    m_bPeerEnd.store(0, std::memory_order_release);
    m_bWrShut = false;
    m_bMarkerDue = false;
    m_nUpOff = m_nUpLen = 0;
    MakeForwarding(c);
    const int want = kLocalRcvBuf;
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &got, &len);
    DebugStr("[RCVBUF] sock=%d req=%d got=%d\n", c, want, got);
    DebugStr("Incom new client ...\n");
    KivGetKivTools()->TraceAddr(reinterpret_cast<sockaddr*>(&from));
    m_nLocal.store(c, std::memory_order_release);
}

void CTCPInOutPin::ListenLoop() {
    if (m_nUpBufSize < kListenReadSize) {
        delete[] m_pUpBuf;
        m_pUpBuf = new unsigned char[kListenReadSize];
        m_nUpBufSize = kListenReadSize;
    }
    DebugStr("TCPInOutPin thread start\n");
    bool reading = true;
    bool writeBlocked = false;
    // Held for the loop: the lookup per pass would cost a life count and its
    // release job each time.
    CKivTcp* tcp = LookupStream();
    while (!m_bStop.load(std::memory_order_acquire)) {
        int client = SockRef(m_nLocal);
        const bool up = tcp && tcp->IsConnected();
        if (!up && (QueueEmpty() || client < 0))
            break;
        // The listening socket, the client, the wake event, the stream's room event.
        pollfd p[4];
        int n = 0;
        p[n++] = pollfd{SockRef(m_nListen), POLLIN, 0};
        const int clientAt = n;
        short ev = 0;
        if (client >= 0 && reading && up)
            ev |= POLLIN;
        if (client >= 0 && writeBlocked && !QueueEmpty())
            ev |= POLLOUT;
        p[n++] = pollfd{ev ? client : -1, ev, 0};
        const int wakeAt = n;
        p[n++] = pollfd{m_Wake.GetFd(), POLLIN, 0};
        // Reading held by the gate resumes when acknowledgements make room,
        // not a poll time-out later.
        const int roomAt = n;
        const bool gated = client >= 0 && !reading && up && !m_bLocalEnd.load(std::memory_order_acquire);
        p[n++] = pollfd{gated ? tcp->GetWaitEventFd() : -1, POLLIN, 0};
        const int r = poll(p, static_cast<nfds_t>(n), kWaitMs);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (p[wakeAt].revents & POLLIN))
            m_Wake.TakeSignal();
        if (r > 0 && gated && (p[roomAt].revents & POLLIN))
            tcp->Wait(0);
        if (r > 0 && (p[0].revents & POLLIN)) {
            AcceptClient();
            client = SockRef(m_nLocal);
            reading = true;
            writeBlocked = false;
        }
        if (r > 0 && client >= 0 && p[clientAt].fd == client && (p[clientAt].revents & ~POLLOUT) && reading) {
            // A few reads per pass while the gate stays open: each still
            // goes to the stream as one send of at most kListenReadSize.
            for (int k = 0; k < kListenReadsPerPass && reading && FlushUp(tcp); ++k) {
                const ssize_t got = recv(client, m_pUpBuf, kListenReadSize, 0);
                if (got > 0) {
                    m_nUp.fetch_add(got, std::memory_order_relaxed);
                    m_nUpOff = 0;
                    m_nUpLen = static_cast<int>(got);
                    FlushUp(tcp);
                    if (tcp->GetAppBuffAndKivWndBuffSize() > GetTcpCacheGateSize(tcp))
                        break;
                    continue;
                }
                if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    if (!m_bLocalEnd.exchange(1, std::memory_order_acq_rel)) {
                        m_bMarkerDue = true;
                        FlushUp(tcp);
                    }
                    reading = false;
                }
                break;
            }
        } else if (m_nUpLen > m_nUpOff || m_bMarkerDue) {
            FlushUp(tcp);
        }
        if (tcp && tcp->IsConnected()) {
            const int64_t infl = tcp->GetAppBuffAndKivWndBuffSize();
            const int gate = GetTcpCacheGateSize(tcp);
            if (reading && infl > gate)
                reading = false;
            else if (!reading && !m_bLocalEnd.load(std::memory_order_acquire) && infl < gate)
                reading = true;
        }
        if (client >= 0) {
            const int wr = WriteDown(client, false, tcp);
            if (wr < 0) {
                CloseFd(m_nLocal, false);
                DropQueued(tcp);
                writeBlocked = false;
                continue;
            }
            writeBlocked = wr == 1;
            // The far side ended: the client learns it as an end of input
            // once everything before the marker was written.
            if (m_bPeerEnd.load(std::memory_order_acquire) && QueueEmpty() && !m_bWrShut) {
                shutdown(client, SHUT_WR);
                m_bWrShut = true;
            }
        }
    }
    if (CKivTcp* t = LookupStream()) {
        t->SendAllDoneAndClose();
        t->ReleaseLife();
    }
    if (tcp)
        tcp->ReleaseLife();
    // A client still connected when the stream ended without the far side's
    // marker gets a reset: its transfer was cut.
    if (SockRef(m_nLocal) >= 0 && !m_bPeerEnd.load(std::memory_order_acquire))
        DebugStr("TCPInOutPin stream ended before the far side's end: client sock=%d reset, %ld bytes unwritten\n",
                 SockRef(m_nLocal), static_cast<long>(m_nPendDn.load(std::memory_order_relaxed)));
    CloseFd(m_nLocal, !m_bPeerEnd.load(std::memory_order_acquire));
    CloseFd(m_nListen, false);
    DropQueued(nullptr);
    m_bFinished.store(1, std::memory_order_release);
    DebugStr("CTCPInOutPin Recv Listen Thread Exit\n");
}
