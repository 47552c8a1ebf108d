#pragma once
// Per-stream statistics behind IKivInfo. The protocol threads count into it;
// the application reads it from its own threads, so every field is a relaxed
// value and a reader may see figures of two neighbouring moments.

#include <cstdint>

#include "link/Relaxed.h"
#include "tembrix/IKivInfo.h"

// What the statistics need of the protocol machine that owns them.
class IKivInfoOwner {
public:
    // Average delivery rate of the link in bytes per second.
    virtual int64_t GetAvgDeliveryRate() = 0;

protected:
    ~IKivInfoOwner() = default;
};

class CKivInfo : public IKivInfo {
public:
    static constexpr int32_t kResetRtt = 10000;
    // Shorter refresh intervals give too noisy a current speed.
    static constexpr uint64_t kMinRefreshMs = 100;

    CKivInfo();
    virtual ~CKivInfo() = default;
    CKivInfo(const CKivInfo&) = delete;
    CKivInfo& operator=(const CKivInfo&) = delete;

    int GetSpeedStr(char* buf, int index, int current) override;
    uint64_t GetCurrentSpeed(int index) override;
    uint64_t GetSpeed(int index) override;
    int GetInfo() override { return 0; }
    void Reset() override;
    void UpDateCurrentSpeed() override;
    float GetLostRate() override;
    float GetLostRate2() override;
    int64_t GetLastAvgSendSpeed() override;

    // Set once by the owner's constructor, before any other thread sees the object.
    void SetOwner(IKivInfoOwner* owner) { m_pOwner = owner; }
    IKivInfoOwner* GetOwner() const { return m_pOwner; }

    // Formats a speed the way GetSpeedStr does; size is the room in buf.
    static int FormatSpeed(char* buf, unsigned size, uint64_t speed);

    KivRelaxed<uint64_t> m_nRecvBytes;      // payload stored in the receive window
    KivRelaxed<uint64_t> m_nAckBytes;       // payload of sent packets the peer acknowledged
    KivRelaxed<uint64_t> m_nAcks;           // acknowledgements that acknowledged something
    KivRelaxed<uint64_t> m_nSendBytes;      // new and resent payload plus whole repair packets; 1 after reset
    KivRelaxed<uint64_t> m_nResendBytes;    // resent payload
    KivRelaxed<uint64_t> m_nDupPackets;     // received packets whose slot was filled already
    KivRelaxed<uint64_t> m_nOutWndPackets;  // received packets before the base or past the end of the window
    KivRelaxed<uint64_t> m_tStart;          // tick of the last reset
    KivRelaxed<uint64_t> m_nFecPercent;     // repair share of the FEC groups
    KivRelaxed<uint64_t> m_nSendWndEnd;     // window end of send channel 1
    KivRelaxed<uint64_t> m_nLossPercent;    // the peer's latest loss report
    KivRelaxed<uint64_t> m_nRecvWndEnd;     // window end of receive channel 1
    KivRelaxed<uint64_t> m_nCurRecvSpeed;   // bytes per second over the last refresh interval
    KivRelaxed<uint64_t> m_nCurSendSpeed;   // acknowledged bytes per second over the last refresh interval
    KivRelaxed<uint64_t> m_tLastRefresh;    // tick the current speeds were computed at
    KivRelaxed<int32_t> m_nLastRtt;         // latest round-trip sample
    KivRelaxed<int32_t> m_nSmoothRtt;       // smoothed round-trip time
    KivRelaxed<int32_t> m_nInFlight;        // bytes in flight of send channel 1
    KivRelaxed<int32_t> m_nBdp;             // bandwidth-delay estimate in bytes
    KivRelaxed<uint64_t> m_nSendRate;       // fixed rate, or the rate controller's
    KivRelaxed<uint64_t> m_nBucket;         // pacer's token bucket in bytes
    KivRelaxed<int32_t> m_nTailProbes;      // probes and notifies of send channel 1
    KivRelaxed<uint64_t> m_nMsgWritten[2];  // per channel: messages whose sending completed
    KivRelaxed<uint64_t> m_nMsgRead[2];     // per channel: messages delivered to the stream
    KivRelaxed<uint64_t> m_nFecRebuilt;     // data packets rebuilt by FEC and accepted
    KivRelaxed<uint64_t> m_nRecvPackets;    // datagrams the stream's worker took from its receive queue
    KivRelaxed<uint64_t> m_nAcksRecv;       // acknowledgement datagrams the stream took in
    KivRelaxed<uint64_t> m_nMsgsSent;       // message operations the stream accepted (channel 0)
    KivRelaxed<uint64_t> m_nBuffsSent;      // data operations the stream accepted (channel 1)

private:
    IKivInfoOwner* m_pOwner = nullptr;

public:
    KivRelaxed<uint64_t> m_nPeriodResendBytes;  // like m_nResendBytes, for the current period
    KivRelaxed<uint64_t> m_nPeriodSendBytes;    // like m_nSendBytes; 1 after reset
    KivRelaxed<uint64_t> m_nPrevAckBytes;       // m_nAckBytes at the last refresh
    KivRelaxed<uint64_t> m_nPrevRecvBytes;      // m_nRecvBytes at the last refresh
};
