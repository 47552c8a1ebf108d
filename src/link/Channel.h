#pragma once
// One direction of one channel of a stream. A send channel numbers data
// packets (type 7), keeps them in its ring until acknowledged, sends new
// packets, resends and repair packets within the pacer's budget, probes the
// tail of the window (notify, type 6) and applies ACKs. A receive channel
// stores arrivals by sequence, delivers them in order, keeps the reorder and
// loss estimates and writes the ACKs (type 4). The protocol machine holds
// four: send 0, send 1, receive 0, receive 1. Used only on the stream's
// protocol thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "link/AckMap.h"
#include "link/BuffMapLists.h"
#include "link/ChannelOwner.h"
#include "link/FecGroup.h"
#include "link/KivCfg.h"
#include "link/KivLost.h"
#include "link/Relaxed.h"

class CChannel : public IFecSendChannel, public IFecRecvChannel {
public:
    // Expected window floor in bytes.
    static constexpr int64_t kMinExpectWindow = 51200;
    static constexpr int32_t kNoRttSample = 1000000;
    static constexpr int32_t kReorderReset = 30;
    static constexpr uint32_t kReorderMax = 163840;
    static constexpr int64_t kAckSendGapMs = 10000;  // "long ago" after a reset
    // ACK timer: repeats after the last arrival while nothing is held out of order.
    static constexpr int kAckRepeatIdle = 3;
    static constexpr int kAckRepeatHeld = 99999999;
    static constexpr int32_t kAckIntervalFloorMs = 25;
    // ACK bytes one SendAcks call may write.
    static constexpr int kAckBytesPerCall = 102400;
    // Probe pacing.
    static constexpr int32_t kProbeMaxIntervalMs = 200;
    static constexpr int32_t kProbeStreakFree = 3;
    // Reorder figure bounds carried by ACKs.
    static constexpr uint32_t kPeerReorderMax = 0x4000;
    // Payload of the FIN packet.
    static constexpr uint8_t kFinMarker = 0x11;

    CChannel();
    virtual ~CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    void SetOwner(IChannelOwner* owner, bool sendChannel) {
        m_pOwner = owner;
        m_bSendChannel = sendChannel ? 1 : 0;
    }
    void SetIndex(int index) { m_nIndex = static_cast<uint8_t>(index ? 1 : 0); }
    int GetIndex() const { return m_nIndex; }
    bool IsSendChannel() const { return m_bSendChannel != 0; }
    void InitPoint();
    void Reset();
    // Sizes both rings (emptying them) and sets window end = base + n.
    void SetWindowSize(uint32_t n);

    // ---- send side ----
    void AddSendBuff(CKivBuff* buff, int unused = 0);
    void OnSendBuffBefore(CKivBuff* buff);
    int IsMaxBufferHungry();
    // The limits IsMaxBufferHungry compares with: what queueing packets does
    // not change, so a fill computes them once.
    struct FillLimits {
        int64_t size = 0;
        int64_t unacked = 0;
        int64_t acked = 0;
        int64_t held = INT64_MAX;
        int64_t peerWnd = INT64_MAX;
    };
    FillLimits GetFillLimits();
    int IsHungry(const FillLimits& f) const;
    int SendMultBuffs(int& budget);
    void SendRemoteNotify();
    void CheckSendBuffs();
    void MarkNoSendBuffsToFinBuff();
    int64_t GetExpectWindowSize();
    int CheckAcks(CKivBuff* ack);
    void CheckLessIndexSendBuff(uint32_t cumAck, int unused = 0);
    CKivLost* GetKivLost();
    void ClearKivLost();
    CKivFecEnGroup* GetFecEnGroup();
    CKivFecDecRecvGroupMgr* GetFecDecRecvGroupMgr();
    void ClearFecThings();

    // ---- receive side ----
    void AddReadBuff(CKivBuff* buff);
    void CheckResBuffs(CKivBuff* buff);
    void MpCheckResBuff();
    void CheckResBuffs2() override;
    void AddNotifyBuff(CKivBuff* buff);
    void AddFecRePairBuff(CKivBuff* buff);
    int AddFecDecodePaireBuff(CKivBuff* buff) override;
    int ProcessFecBuffs2(CFecDecodeGropInfo* info) override;
    void AddAck(CKivBuff* buff, int force);
    int OnTimer();
    void SendAcks();

    // IFecSendChannel, IFecRecvChannel
    uint16_t& FecGroupCounter() override { return m_nFecGroup; }
    int FecChannelIndex() override { return m_nIndex; }
    uint32_t FecWindowBase() override { return m_nWndBase; }
    uint32_t FecWindowEnd() override { return m_nWndEnd; }
    // Made by the first FEC group received: most channels never see one.
    ICreator* FecGroupInfoPool() override {
        if (!m_pGroupInfoPool)
            m_pGroupInfoPool.reset(new CFecGroupInfoPool());
        return m_pGroupInfoPool.get();
    }
    void OnFecRebuilt(int n) override;

    // A FIN packet (not a data packet that carries the FIN mark of a close).
    static bool IsFinPacket(CKivBuff* buff);
    // The FIN travels on the byte channel only.
    bool IsFinOnThisChannel(CKivBuff* buff) const;

    CBuffMapLists& SendRing() { return m_SendRing; }
    CBuffMapLists& RecvRing() { return m_RecvRing; }

    IChannelOwner* m_pOwner = nullptr;
    uint32_t m_nHighRecvIndex = 0;
    uint16_t m_nAckDesStreamID = 0;
    uint8_t m_bAckType = kUdpTypeAck;
    CBuffMapLists m_SendRing;
    CBuffMapLists m_RecvRing;
    std::unique_ptr<CFecGroupInfoPool> m_pGroupInfoPool;
    CKivLost* m_pLost = nullptr;
    CKivFecEnGroup* m_pFecEn = nullptr;
    CKivFecDecGroup* m_pFecDec = nullptr;
    CKivFecDecRecvGroupMgr* m_pFecRecv = nullptr;
    CLostCount m_LostCount;
    CLostReturn m_LostReturn;
    // Stamped by the sender threads at transmission (CKivBuff::OnSended).
    std::atomic<uint64_t> m_tLastSend{0};
    std::atomic<uint64_t> m_tLastAckSend[2];
    int64_t m_tReorderDecay = 0;
    int32_t m_nInFlight = 0;
    int32_t m_nProbes = 0;
    int32_t m_nAckedNow = 0;
    int32_t m_nRttSample = kNoRttSample;
    int64_t m_bProbeStreak = 0;
    int64_t m_tProbeStreak = 0;
    int32_t m_nProbeStreak = 0;
    int64_t m_tLastProbe = 0;
    // Base and next sequence: the application's back-pressure checks
    // (IsHungry) read them while this thread moves them.
    KivRelaxed<uint32_t> m_nWndBase{0};
    uint32_t m_nWndEnd = 0;
    KivRelaxed<uint32_t> m_nNextSeq{0};
    // Incremented by the sender threads as packets leave (CKivBuff::IncSendIndex).
    std::atomic<uint32_t> m_nSendIndex{0};
    uint32_t m_nHighEcho = 0xffffffffu;
    int32_t m_nLastReported = -1;
    int32_t m_nHighDataIndex = 0;
    uint8_t m_bMultipath = 0;
    uint16_t m_nSinceAckReq = 0;
    uint8_t m_nAckRepeat = 0;
    uint32_t m_nLastCumAck = 0;
    uint8_t m_bDupAck = 0;
    uint8_t m_bAckPending = 0;
    uint8_t m_bImmediateAck = 0;
    uint16_t m_nAckReqPending = 0;
    uint8_t m_nIndex = 0;
    uint8_t m_bAckReqEcho = 0;
    uint8_t m_nNotifyAlt = 0;
    uint8_t m_bSendChannel = 0;
    uint32_t m_nReorder = kReorderReset;
    uint16_t m_nFecGroup = 0;
    // Send side: the sequence the own FIN got; only its acknowledgement
    // completes the close.
    uint32_t m_nFinSeq = 0;
    uint8_t m_bFinQueued = 0;

private:
    // The in-order release shared by the three delivery paths: every stored
    // packet from the window base on leaves the ring. kReleaseSkipDelivered:
    // one handed over out of order (chain node, FEC rebuild) is not handed
    // over again. kReleaseFinCloses: a FIN met reaches OnFinBuff. mgr, when
    // set, raises each FEC group's delivered mark. true when the base moved.
    enum : unsigned { kReleaseSkipDelivered = 1, kReleaseFinCloses = 2 };
    bool ReleaseInOrder(unsigned flags, CKivFecDecRecvGroupMgr* mgr);
    // Progress and the FEC groups left behind the base.
    void AfterRelease(bool moved);
    void MarkAcked(CKivBuff* b, uint64_t now);
    void SendNotify();
    void SendOneAck(const KivAckFields& f, const uint8_t* map, int mapLen);
    bool GameMode() { return m_pOwner->ChanCfgWord(KivCfg::kGameMode) != 0; }
    uint64_t CachedNow();

    CKivAckMapBuilder m_MapBuilder;
};
