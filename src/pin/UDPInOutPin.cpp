// The UDP pin: upstream on the pin's own poller thread, downstream on the
// stream's delivery thread.

#include "pin/UDPInOutPin.h"

#include <string.h>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "base/LockBase.h"
#include "base/Thread.h"
#include "io/KivAddr.h"
#include "io/kiv_poller_epoll.h"
#include "pin/PinCommon.h"
#include "stream/KivTcp.h"
#include "tembrix/IKivInfo.h"
#include "tembrix/IUDPSink.h"

namespace {
constexpr int kStopRetryMs = 5;
}

CUDPInOutPin::CUDPInOutPin() {
    m_nPinIDHeld = KivPinTakeID();
    if (m_nPinIDHeld >= 0)
        m_nPinID = static_cast<uint16_t>(m_nPinIDHeld);
}

CUDPInOutPin::~CUDPInOutPin() {
    if (m_nPinIDHeld >= 0)
        KivPinReturnID(static_cast<uint16_t>(m_nPinIDHeld));
    Unhook();
}

bool CUDPInOutPin::StartPoller() {
    if (m_pPoller)
        return true;
    m_pPoller = kiv_poller_create("UDPInOutPin");
    if (!m_pPoller)
        return false;
    kiv_poller* p = m_pPoller;
    m_PollThread = std::thread([this, p] {
        KivNameThisThread("UDPInOutPin");
        // kiv_poller_run clears a stop that came before it began: run again
        // until the quit flag, which the stop loop keeps asking for.
        while (!m_bQuit.load(std::memory_order_acquire))
            if (kiv_poller_run(p) < 0)
                break;
        m_PollExit.SetEvent();
    });
    SetOwnReceive(m_pPoller, kMaxDatagram);
    return true;
}

void CUDPInOutPin::StopPoller() {
    if (!m_pPoller)
        return;
    m_bQuit.store(1, std::memory_order_release);
    do {
        kiv_poller_stop(m_pPoller);
    } while (!m_PollExit.Wait(kStopRetryMs));
    m_PollThread.join();
    kiv_poller_destroy(m_pPoller);
    m_pPoller = nullptr;
}

long CUDPInOutPin::InitListen(const char* addr, uint16_t port) {
    if (!StartPoller())
        return 0;
    return Bind(KivPinListenAddr(addr, "UDPInOutPin"), port);
}

void CUDPInOutPin::SetDesTarget(const char* host, uint16_t port) {
    if (!host || !*host || port == 0) {
        DebugStr("des target can not null ip or 0 port\n");
        return;
    }
    sockaddr_in6 t{};
    int32_t kind = 0;
    FillDesAddress(0, host, port, reinterpret_cast<sockaddr*>(&t), sizeof t, &kind);
    CSubLock g(m_Lock, "UDP::SetDesTarget");
    m_Target = t;
    m_bFixedTarget.store(1, std::memory_order_release);
}

void CUDPInOutPin::BindSink(IKivTcp* tcp, IUDPSink* sink) {
    CKivTcp* old = nullptr;
    {
        CSubLock g(m_Lock, "UDP::BindSink");
        if (tcp) {
            tcp->AddLife();
            old = m_pTcp;
            m_pTcp = static_cast<CKivTcp*>(tcp);
            m_pTcp->BindReadPin(this);
        }
        m_pSink = sink;
    }
    if (old && old != tcp) {
        old->UnbindReadPin(this);
        old->ReleaseLife();
    } else if (old) {
        old->ReleaseLife();
    }
}

CKivTcp* CUDPInOutPin::GetTcp() {
    CSubLock g(m_Lock, "CTCPInOutPin::GetTcp");
    if (!m_pTcp)
        return nullptr;
    // A plain reference keeps the object for this datagram; the pin's life
    // count keeps the stream itself.
    m_pTcp->AddRef();
    return m_pTcp;
}

void CUDPInOutPin::OnRecvPacket(CKivBuff* buff) {
    const int n = buff->GetLen();
    if (n < 1)
        return;
    {
        CSubLock g(m_Lock, "UDP::LastSender");
        memcpy(&m_LastSender, buff->GetFromAddr(), sizeof m_LastSender);
        m_bHasSender = true;
    }
    CKivTcp* tcp = GetTcp();
    if (!tcp)
        return;
    if (tcp->IsConnected()) {
        tcp->SendBuffEx(buff->GetBuff(), n);
        IKivInfo* info = tcp->GetKivInfo();
        const int64_t limit = KivUdpPinInflightLimit(info ? info->GetSpeed(1) : 0);
        if (tcp->GetAppBuffAndKivWndBuffSize() > limit && tcp->IsConnected()) {
            // Held on the pin's own poller: only this pin's socket waits.
            m_nWaits.fetch_add(1, std::memory_order_relaxed);
            KivGetKivTools()->KivSleep(kBackPressureMs);
        }
    } else {
        IUDPSink* sink;
        {
            CSubLock g(m_Lock, "UDP::Sink");
            sink = m_pSink;
        }
        if (sink)
            sink->OnStreamNotReady(tcp, m_nPinID, 0);
    }
    tcp->Release();
}

long CUDPInOutPin::OnKivTcpReadBuff(CKivBuff* buff) {
    if (!buff)
        return 0;
    sockaddr_in6 to{};
    {
        CSubLock g(m_Lock, "UDP::Target");
        if (m_bFixedTarget.load(std::memory_order_acquire))
            to = m_Target;
        else if (m_bHasSender)
            to = m_LastSender;
    }
    const int len = buff->GetLen();
    if (to.sin6_family == 0)
        return len;
    const int sent = SendBuff(reinterpret_cast<sockaddr*>(&to), buff->GetBuff(), len);
    // A datagram that could not leave is gone, as UDP allows: consumed either way.
    return sent > 0 ? sent : len;
}

void CUDPInOutPin::Destroy() {
    if (!IsClosed())
        Close();
    // Unhooked now rather than at the last reference: after Destroy the
    // stream hands the pin nothing.
    Unhook();
    Release();
}

void CUDPInOutPin::Unhook() {
    CKivTcp* tcp = nullptr;
    {
        CSubLock g(m_Lock, "UDP::BindSink");
        tcp = m_pTcp;
        m_pTcp = nullptr;
    }
    if (tcp) {
        tcp->UnbindReadPin(this);
        tcp->ReleaseLife();
    }
    StopPoller();
}
