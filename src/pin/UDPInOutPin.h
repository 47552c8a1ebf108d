#pragma once
// CUDPInOutPin: a UDP socket of the pin's own joined to one stream. Every
// datagram the socket receives goes on the stream as one send; every buffer
// the stream delivers leaves the socket as one datagram, to the fixed target
// or to the sender of the latest local datagram. The socket receives on a
// poller thread of its own, with slots for the largest UDP payload, so the
// pin's back-pressure wait never holds a poller that serves engine sockets.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/KivInterEvent.h"
#include "base/KivLock.h"
#include "io/SubUdp.h"
#include "stream/KivReadEvent.h"
#include "tembrix/IUDPInOutPin.h"

class CKivTcp;

class CUDPInOutPin : public IUDPInOutPin, public CSubUdp, public IKivReadEvent {
public:
    // The largest UDP payload over IPv4.
    static constexpr int kMaxDatagram = 65507;
    static constexpr int kBackPressureMs = 10;

    CUDPInOutPin();

    // ---- IUDPInOutPin ----
    uint16_t GetID() override { return m_nPinID; }
    long InitListen(const char* addr, uint16_t port) override;
    void SetDesTarget(const char* host, uint16_t port) override;
    void BindSink(IKivTcp* tcp, IUDPSink* sink) override;
    void Destroy() override;

    // ---- CSubUdp, IKivReadEvent ----
    void OnRecvPacket(CKivBuff* buff) override;
    long OnKivTcpReadBuff(CKivBuff* buff) override;

    // Times the receive held back for the stream's in-flight bytes.
    int64_t BackPressureWaits() const { return m_nWaits.load(std::memory_order_relaxed); }

protected:
    ~CUDPInOutPin() override;

private:
    // The bound stream with one more reference, or null.
    CKivTcp* GetTcp();
    bool StartPoller();
    void StopPoller();
    // Lets go of the stream (waiting out a delivery inside the pin) and stops the receive poller.
    void Unhook();

    CKivLock m_Lock;
    CKivTcp* m_pTcp = nullptr;
    IUDPSink* m_pSink = nullptr;
    int32_t m_nPinIDHeld = -1;
    uint16_t m_nPinID = 0xffff;
    sockaddr_in6 m_Target{};
    sockaddr_in6 m_LastSender{};
    bool m_bHasSender = false;
    std::atomic<int> m_bFixedTarget{0};

    kiv_poller* m_pPoller = nullptr;
    std::thread m_PollThread;
    std::atomic<int> m_bQuit{0};
    CKivInterEvent m_PollExit;
    std::atomic<int64_t> m_nWaits{0};
};
