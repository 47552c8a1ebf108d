#pragma once
// Send-rate control of one link: the send accounting of the byte channel
// (CBewCounter), the bandwidth estimator that pairs accounting samples taken
// at every acknowledgement (CBewFlag), and the controller that turns each
// acknowledgement into a new rate (CWindowControl). QUICK mode grows the rate
// additively per acknowledged byte; S mode sets it a percentage above the
// measured bandwidth and brakes on queueing delay or loss.

#include <cstdint>

#include "link/Relaxed.h"

class CKivBuff;
class CRtt;
class CBewCounter;

// What the controller needs of the protocol machine and its stream. All of it
// is read or written on the stream's protocol threads.
class IWindowControlOwner {
public:
    virtual CRtt* RateRtt() = 0;
    // The machine's send accounting of the byte channel.
    virtual CBewCounter* RateCounter() = 0;
    // A word of the stream configuration record (KivCfg::kExpectLoss,
    // kFixedRate, kRateMax, kRateMin, kGameMode).
    virtual int32_t RateCfgWord(int word) = 0;
    virtual int32_t RateLastLoss() = 0;     // the peer's latest loss report (250: none yet)
    virtual int32_t RatePeerMinLoss() = 0;  // the peer's lowest loss report
    virtual int32_t RateFecPercent() = 0;   // repair share of the FEC groups
    virtual bool RateFrozen() = 0;          // byte-channel send freeze
    virtual bool RateFecEnabled() = 0;
    virtual bool RateMultipathMember() = 0;
    virtual int32_t RateProbesSent() = 0;    // tail probes of send channel 1
    virtual int64_t RateExpectWindow() = 0;  // bandwidth-delay estimate, at least 51200 bytes
    virtual void RateSetBucket(int64_t bytes) = 0;
    // The bandwidth-delay estimate the buffer limits and the ack-request rule use.
    virtual void RateSetBdp(int64_t bytes, int32_t packets) = 0;
    // QUICK mode was entered: reorder distance 2, last and lowest peer loss 0,
    // loss memory and loss counter of both byte channels cleared, and job 33
    // (release of send channel 1's loss record) posted to the stream.
    virtual void RateQuickModeEntered() = 0;

protected:
    ~IWindowControlOwner() = default;
};

// Rate bounds in bytes per second.
constexpr int64_t kRateMin = 10240;
constexpr int64_t kRateMax = 12884901880LL;
// The token bucket after a reset and on entering S mode.
constexpr int64_t kRateBucketReset = 65536000;

// What the byte channel sent, resent and got acknowledged. Transmissions are
// counted on the sender threads, acknowledgements on the algorithm thread and
// the average on the timer thread, so every field is relaxed: each is an
// independent figure and the estimator tolerates a slightly stale one.
class CBewCounter {
public:
    CBewCounter();
    virtual ~CBewCounter() = default;
    CBewCounter(const CBewCounter&) = delete;
    CBewCounter& operator=(const CBewCounter&) = delete;

    // After a transmission of a type 6, 7 or 12 packet; the caller has copied
    // the stream's sent-bytes count already and the buffer's send count is
    // still that of the previous transmissions.
    void MarkBuff(CKivBuff* buff);
    void OnCheckedBuff(int channel, int bytes);
    // Once a second.
    void UpdateAvgSpeed();
    void Reset();

    KivRelaxed<int64_t> m_nAckBytes;
    KivRelaxed<int64_t> m_nAckBytesAtAvg;
    KivRelaxed<int32_t> m_nPeerRecvBytes;  // header bytes 12-15 of the latest ACK
    KivRelaxed<int32_t> m_nSentBytes;      // wraps like the stream's 32-bit count
    KivRelaxed<int32_t> m_nResentBytes;
    KivRelaxed<uint32_t> m_nLastSendIndex;
    KivRelaxed<int64_t> m_tLastSend;
    KivRelaxed<int64_t> m_nAvgRate;
    KivRelaxed<int64_t> m_nAvgState;
    KivRelaxed<int64_t> m_tLastAvg;
};

// One accounting sample.
struct Bew {
    uint64_t nAckBytes;
    int32_t nPeerRecvBytes;
    int32_t nSentBytes;
    int32_t nResentBytes;
    uint64_t tLastSend;
    int32_t nLastSendIndex;
    int32_t nProbes;
};

class CWindowControl;

class CBewFlag {
public:
    static constexpr int kRingSize = 256;
    static constexpr uint16_t kIndexReset = 128;
    // Resent bytes in one interval from which the safe floor follows the estimate down.
    static constexpr int32_t kFloorResendBytes = 3093;
    // Largest queue allowance in bytes.
    static constexpr int64_t kMaxQueueBytes = 8388608;

    CBewFlag() = default;
    virtual ~CBewFlag() = default;
    CBewFlag(const CBewFlag&) = delete;
    CBewFlag& operator=(const CBewFlag&) = delete;

    // At every acknowledgement of the byte channel; e is the highest echoed
    // transmit counter.
    void Mark(CBewCounter* counter, uint32_t e);
    // dt is the interval in ms between the sample k and now.
    void UpdateSpeed(CBewCounter* counter, const Bew& k, int64_t& dt);
    void Reset();

private:
    void FillRing();

public:
    CWindowControl* m_pOwner = nullptr;
    // Made by the first sample: a stream that never sends keeps no samples.
    // Until then it stands for kRingSize samples of the last reset.
    Bew* m_pRing = nullptr;
    uint64_t m_tRingReset = 0;
    Bew m_Cur{};
    // The estimates are read by the pacer and the statistics on other protocol threads.
    KivRelaxed<int64_t> m_nBew{kRateMin};
    KivRelaxed<int64_t> m_nBew2{0};
    int64_t m_nUnused1 = 0;
    int64_t m_nUnused2 = 0;
    int32_t m_nResentLast = 0;
    int32_t m_nResentPercent = 0;
    int32_t m_nProbesLast = 0;
    uint16_t m_nIndex = kIndexReset;
};

class CWindowControl {
public:
    static constexpr int32_t kModeQuick = 0;
    static constexpr int32_t kModeS = 1;
    static constexpr uint8_t kMaxGrow = 200;
    // Trace lines of the rate controller are let through this often, process-wide.
    static constexpr uint64_t kTraceIntervalMs = 200;
    // Loss gates of QUICK mode only count after this many bytes were sent.
    static constexpr int32_t kQuickLossMinSent = 51200;
    // The peer has not reported a loss figure yet.
    static constexpr int32_t kNoLossReport = 250;

    CWindowControl();
    virtual ~CWindowControl();
    CWindowControl(const CWindowControl&) = delete;
    CWindowControl& operator=(const CWindowControl&) = delete;

    void SetKivPoint(IWindowControlOwner* owner);
    void Reset();
    // a: bytes acknowledged by the latest ACK (the caller passes at least 1024).
    void OnChangeWnd(int64_t a);
    // 0 when in QUICK mode already, else 1. d is the idle time that led here.
    // It resets the estimator's sample ring, which Mark writes on the
    // algorithm thread: a caller on another thread must not overlap with
    // acknowledgement processing of the same stream.
    int EnterQuickMode(int d);
    // Expected loss in percent, at least 1.
    int32_t GetExpectLost();

    int64_t GetRate() const { return m_nRate; }
    int32_t GetMode() const { return m_nMode; }
    int64_t GetSafeFloor() const { return m_nSafeFloor; }
    int GetGrowCount() const { return m_nGrow; }
    IWindowControlOwner* GetOwner() const { return m_pOwner; }

    // The rate of a stream with a fixed rate stays within the global bounds
    // only; otherwise the configured bounds apply first.
    int64_t ClampRate(int64_t rate);

    IWindowControlOwner* m_pOwner = nullptr;
    // Written on the algorithm thread (acknowledgements) and the timer thread
    // (QUICK mode entry); read by the pacer and the statistics. Relaxed: each
    // is a figure of its own, nothing is published through it.
    KivRelaxed<int64_t> m_nRate{kRateMin};
    CBewFlag m_BewFlag;
    KivRelaxed<int32_t> m_nMode{kModeQuick};
    KivRelaxed<uint8_t> m_nGrow{0};
    KivRelaxed<int64_t> m_nSafeFloor{kRateMin};

private:
    void QuickRule(int64_t a, bool trace);
    void SRule(bool trace);
    void SFecRule(bool trace);
};

// 1 at most once per interval for the whole process (thins out trace lines).
bool KivRateTraceDue(uint64_t now);
