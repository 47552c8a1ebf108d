/*
 * Runs one side of a two-channel transfer, acting as the owner that its channels, buffers and rate
 * controller call back into. On the way out, Pump tops up the send channels through Fill and
 * grants them a byte budget; they hand buffers back through the owner callbacks into two queues,
 * which Flush passes to Transmit. On the way in, OnDatagram routes acknowledgements to the send
 * channels and the other packet kinds to the receive channels, whose deliveries are checked in
 * InternalArrivedKivBuff. Start sets the timers going, and after Stop each callback returns
 * without rearming. The two ends must agree on seeds and payload, or good data is reported as a
 * mismatch.
 */
#pragma once
// One end of a stream's link protocol, reduced to its channels, driven in
// virtual time over SimLink. It stands in for the protocol machine: it fills
// the send channels from a bulk source, paces them by the rate controller,
// stamps every datagram at transmission the way the sender does (transmit
// counter, network-order header, checksum), takes datagrams in through
// CKivBuff::Attatch, dispatches them to the channels, sends the read path's
// acknowledgements at once and runs the 50 ms ACK timer and the 1 s average.
// Delivered bytes are checked against the source and hashed.
//
//   sim::SimScheduler sched;
//   sim::SimLink link(sched, cfg);
//   sim::ChannelEndpoint a(sched, link, sim::SimSide::kA, acfg), b(sched, link, sim::SimSide::kB, bcfg);
//   a.Start(); b.Start();
//   sched.RunUntil([&] { return b.AllReceived(); }, sim::Sec(60));
//
// Header-only so benchmarks can use it.

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "link/Channel.h"
#include "link/KivCfg.h"
#include "link/KivInfo.h"
#include "link/Rtt.h"
#include "link/WindowControl.h"
#include "support/BulkData.h"
#include "support/EndpointParts.h"
#include "support/SimLink.h"

namespace sim {

// The two ends need mirrored settings: this end's seed is the peer's peerSeed, and bytes here is
// expect there. With the defaults here (seed 1, peerSeed 2), the other end has to be given seed 2
// and peerSeed 1.
struct ChannelEndpointConfig {
    uint64_t bytes[2] = {0, 0};   // to send on channel 0 and 1
    uint64_t expect[2] = {0, 0};  // to receive on channel 0 and 1
    uint64_t seed = 1;            // of this end's bulk data
    uint64_t peerSeed = 2;        // of the peer's
    // Must be equal on both ends, because the receiver turns a sequence number into a stream
    // offset by multiplying with its own payload.
    int payload = 1276;           // bytes per data packet
    uint32_t window[2] = {256, 131072};
    // Used as a divisor in Fill, so it must not be 0.
    int msgPackets = 64;    // every n-th packet ends a message
    bool fin = false;       // post the FIN once all data is queued
    int64_t fixedRate = 0;  // bytes/s; 0: the rate controller decides
    int64_t pumpUs = 1000;  // pacer period
};

class ChannelEndpoint : public SimEndpoint,
                        public IChannelOwner,
                        public IKivBuffOwner,
                        public IWindowControlOwner,
                        public IKivInfoOwner {
public:
    // Tally of one receive channel. The three flags are sticky: once set they stay set, so a test
    // can look at them after the run.
    struct RecvState {
        uint64_t bytes = 0;
        uint64_t packets = 0;
        uint32_t nextSeq = 0;
        bool mismatch = false;
        bool duplicate = false;  // delivered out of sequence or twice
        bool finData = false;    // a FIN packet was delivered as data
        Sha256 hash;
    };

    // Each seed is doubled, plus one for channel 1, so the two channels carry different streams:
    // seed 1 gives sources 2 and 3, seed 2 gives 4 and 5.
    ChannelEndpoint(SimScheduler& sched, SimLink& link, SimSide side, const ChannelEndpointConfig& cfg)
        : m_sched(sched),
          m_link(link),
          m_side(side),
          m_cfg(cfg),
          m_src{BulkSource(cfg.seed * 2), BulkSource(cfg.seed * 2 + 1)},
          m_peerSrc{BulkSource(cfg.peerSeed * 2), BulkSource(cfg.peerSeed * 2 + 1)} {
        m_info.SetOwner(this);
        m_rate.SetKivPoint(this);
        m_state.Reset();
        // Slots 0 and 1 are the send channels and 2 and 3 the receive channels; i & 1 is the
        // channel number in both pairs, so slot 3 receives channel 1.
        for (int i = 0; i < 4; ++i) {
            m_ch[i].SetOwner(this, i < 2);
            m_ch[i].SetIndex(i & 1);
            m_ch[i].InitPoint();
            m_ch[i].SetWindowSize(cfg.window[i & 1]);
            m_ch[i].Reset();
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(side == SimSide::kA ? 4000 : 5000);
        a.sin_addr.s_addr = htonl(side == SimSide::kA ? 0x0a000002 : 0x0a000001);
        // The IPv4 address is copied into larger IPv6-sized storage; the family field at its start
        // tells readers which form it holds.
        memcpy(&m_peerAddr, &a, sizeof(a));
        // Attached last, since OnDatagram relies on the channels and the peer address set up
        // above.
        m_link.Attach(side, this);
    }
    // Detaches from the link first, then gives back the reference that each still queued buffer
    // holds.
    ~ChannelEndpoint() override {
        m_link.Attach(m_side, nullptr);
        for (CKivBuff* b : m_txUrgent)
            b->Release();
        for (CKivBuff* b : m_tx)
            b->Release();
    }

    // Sends nothing itself: the first pump is a zero-delay timer, so both ends can be started
    // before either one transmits.
    void Start() {
        SchedulePump();
        m_timer50 = m_sched.AfterMs(50, [this] { OnTimer50(); });
        m_timer1s = m_sched.AfterMs(1000, [this] { OnTimer1s(); });
    }
    // Cancels no timer. Pending callbacks still fire, see the flag and return without rearming,
    // and arriving datagrams are ignored. Buffers left in the queues stay there until destruction.
    void Stop() { m_stopped = true; }

    // ---- what tests look at ----
    CChannel& SendCh(int i) { return m_ch[i]; }
    CChannel& RecvCh(int i) { return m_ch[2 + i]; }
    CKivStreamLinkState& State() { return m_state; }
    CWindowControl& Rate() { return m_rate; }
    CRtt& Rtt() { return m_rtt; }
    CBewCounter& Bew() { return m_bew; }
    // Datagrams this end sent (before any loss), in send order.
    SimScheduler& Sched() { return m_sched; }
    CKivInfo& Info() { return m_info; }
    const RecvState& Recv(int i) const { return m_recv[i]; }
    // Looks at byte counts alone, which makes it cheap enough for a RunUntil condition;
    // ReceivedIntact judges the content. The FIN matters here only after ExpectFin.
    bool AllReceived() const {
        return m_recv[0].bytes >= m_cfg.expect[0] && m_recv[1].bytes >= m_cfg.expect[1] && (!m_expectFin || m_finRecv);
    }
    // An empty send ring is not proof by itself: before the first Fill the rings are empty
    // although nothing has been queued, hence the test on m_queued.
    bool AllAcked() const {
        for (int i = 0; i < 2; ++i)
            if (m_queued[i] < m_cfg.bytes[i] || m_ch[i].m_SendRing.GetCount() > 0)
                return false;
        return true;
    }
    // Wants the exact byte count, where AllReceived accepts more. The hash is finished on a copy
    // so that the running one can take further packets. A channel that expects 0 bytes and got
    // none passes, as both hashes cover an empty stream.
    bool ReceivedIntact(int i) const {
        const RecvState& r = m_recv[i];
        if (r.mismatch || r.duplicate || r.finData || r.bytes != m_cfg.expect[i])
            return false;
        Sha256 h = r.hash;
        return h.Final() == m_peerSrc[i].Hash(0, m_cfg.expect[i]);
    }
    void ExpectFin() { m_expectFin = true; }
    bool FinReceived() const { return m_finRecv; }
    bool FinAcked() const { return m_finAcked; }
    bool FinAckedNeeded() const { return m_cfg.fin; }
    int64_t MinRate() const { return m_minRate; }
    int64_t MaxRate() const { return m_maxRate; }
    uint64_t Refused() const { return m_refused; }
    uint64_t AcksSent() const { return m_acksSent; }
    uint64_t AcksRecv() const { return m_acksRecv; }
    uint64_t ProbesSent() const { return static_cast<uint64_t>(m_ch[0].m_nProbes + m_ch[1].m_nProbes); }
    uint64_t DataSent() const { return m_dataSent; }
    uint64_t NotifySent() const { return m_notifySent; }
    // Every datagram this end transmits passes here first (wire bytes).
    std::function<void(const uint8_t*, size_t)> m_onWire;

    // ---- SimEndpoint: the receive path ----
    void OnDatagram(const uint8_t* data, size_t len) override {
        if (m_stopped)
            return;
        // The engine's receive dispatch refreshes the cached tick per datagram.
        GetTimer()->UpdateCachedTickCount();
        CKivBuff* b = GetEmptyKivBuff(static_cast<int>(len));
        b->Bind(data, static_cast<int>(len));
        // The guard drops this function's reference on every way out, including the early return
        // for a refused datagram.
        CKivBuffPTRAutoFree hold(b);
        if (!b->Attatch(0)) {
            ++m_refused;
            return;
        }
        b->SetFromAddr(reinterpret_cast<const sockaddr*>(&m_peerAddr));
        // Byte 20 of the header holds the type: the channel bit picks channel 0 or 1 and the
        // masked bits pick the kind of packet.
        const uint8_t t = b->GetBuff()[20];
        const int ch = (t & kUdpTypeChannel) ? 1 : 0;
        m_inRead = true;
        // An acknowledgement concerns what this end sent, so it goes to slot ch; notify, data and
        // repair packets belong to the opposite direction and go to slot 2 + ch.
        switch (t & kUdpTypeMask) {
            case kUdpTypeAck: {
                ++m_acksRecv;
                KivAckFields f;
                // The announced window is unsigned but stored signed, so it is capped: 0xFFFFFFFF
                // would otherwise turn into -1. If parsing fails, the previous window stays in
                // force.
                if (KivAckParse(b->GetBuff(), b->GetLen(), &f))
                    m_state.SetRemoteRecvWindow(static_cast<int32_t>(std::min<uint32_t>(f.nWindow, INT32_MAX)));
                // Wakes the pacer if it has gone idle; with a pump already pending this changes
                // nothing.
                if (m_ch[ch].CheckAcks(b) > 0)
                    SchedulePump();
                TrackRate();
                break;
            }
            case kUdpTypeNotify:
                m_ch[2 + ch].AddNotifyBuff(b);
                break;
            case kUdpTypeData:
                m_ch[2 + ch].AddReadBuff(b);
                break;
            case kUdpTypeFecRepair:
                m_ch[2 + ch].AddFecRePairBuff(b);
                break;
            default:
                ++m_refused;
                break;
        }
        m_inRead = false;
        // The read path answers ack requests at once.
        for (int i = 1; i >= 0; --i)
            if (m_ch[2 + i].m_nAckReqPending >= 1)
                m_ch[2 + i].SendAcks();
        // RowSendBuff only queues, so whatever the channels queued while handling this datagram
        // leaves here.
        Flush();
    }

    // ---- IChannelOwner ----
    CKivStreamLinkState* LinkState() override { return &m_state; }
    CRtt* ChanRtt() override { return &m_rtt; }
    // With a fixed rate the channels get no controller at all, and CurrentRate returns the
    // configured figure instead of asking m_rate.
    CWindowControl* ChanRate() override { return m_cfg.fixedRate ? nullptr : &m_rate; }
    CBewCounter* ChanBewCounter() override { return &m_bew; }
    CKivInfo* ChanInfo() override { return &m_info; }
    // Also serves the rate controller through RateCfgWord, so both see the same settings. Words
    // not listed read as 0, and the fixed rate is capped to fit 32 bits.
    int32_t ChanCfgWord(int w) override {
        if (w == KivCfg::kExpectLoss)
            return 100;
        if (w == KivCfg::kFixedRate)
            return static_cast<int32_t>(std::min<int64_t>(m_cfg.fixedRate, INT32_MAX));
        return 0;
    }
    int64_t ChanAvgDeliveryRate() override { return m_bew.m_nAvgRate; }
    uint16_t ChanDesStreamID() override { return m_side == SimSide::kA ? 2 : 1; }
    uint64_t ChanPeerKey() override { return m_side == SimSide::kA ? 0xB0B : 0xA11CE; }
    const sockaddr* ChanRemoteAddr() override { return reinterpret_cast<const sockaddr*>(&m_peerAddr); }
    int32_t ChanRecvRemainingWindow() override { return m_recvWindow; }
    bool ChanPostFin() override { return m_postFin; }
    // True for a FIN in either direction: the peer's has arrived or this end's own has been
    // acknowledged.
    bool ChanFinRecv() override { return m_finRecv || m_finAcked; }
    bool ChanFrozen() override { return false; }
    bool ChanSilence() override { return false; }
    bool ChanHoldDelivery() override { return false; }
    bool ChanRecvQueuePending() override { return false; }
    // Channel 0 has a constant distance of 1; only channel 1 follows the value that SetUnOrderDis
    // and RateQuickModeEntered change.
    int32_t GetMaxUnOrderDis(int channel) override { return channel == 0 ? 1 : m_unOrderDis; }
    void SetUnOrderDis(int32_t d) override { m_unOrderDis = d; }
    void SetLastLoss(int32_t p) override { m_lastLoss = p; }
    void SetPeerMinLoss(int32_t p) override { m_peerMinLoss = p; }
    int32_t GetLastLoss() override { return m_lastLoss; }
    bool ChanRateModeS() override { return m_rate.GetMode() == CWindowControl::kModeS; }
    void ChanProgress(int) override {}
    void OnSendNewBuff(int, CKivBuff*) override {}
    // The channel is told before the buffer enters the queue; transmission itself waits for the
    // next Flush.
    void InternalSendKivBuff(const int& channel, CKivBuff* buff) override {
        buff->m_bSendState = 1;
        m_ch[channel].OnSendBuffBefore(buff);
        RowSendBuff(buff);
    }
    // The queue holds its own reference, so the buffer stays alive even if the channel lets go of
    // it before the flush.
    void RowSendBuff(CKivBuff* buff) override {
        buff->AddRef();
        m_tx.push_back(buff);
    }
    // Uses the urgent queue and leaves at once, except during a pump: there the flush waits until
    // both channels have finished their send calls, so nothing is transmitted in the middle of
    // one.
    void SendMsgBuff(CKivBuff* buff) override {
        buff->AddRef();
        m_txUrgent.push_back(buff);
        if (!m_inPump)
            Flush();
    }
    void ChanAddressBuff(CKivBuff* buff) override {
        buff->SetOwnerTcp(this);
        buff->SetToAddr(reinterpret_cast<const sockaddr*>(&m_peerAddr));
    }
    void PostSendEvent() override {
        if (!m_inPump)
            Flush();
    }
    // Checks a delivered packet against the peer's stream. The offset is sequence number times
    // payload, so packet 3 at 1276 bytes must match from byte 3828; this holds because Fill cuts
    // full-size packets except for the last. The product is taken in 64 bits so that long streams
    // do not wrap.
    void InternalArrivedKivBuff(CKivBuff* buff) override {
        const UdpHead* h = buff->EnsureHead();
        const int ch = (h->bType & kUdpTypeChannel) ? 1 : 0;
        RecvState& r = m_recv[ch];
        if (CChannel::IsFinPacket(buff))
            r.finData = true;
        if (h->nSeq != r.nextSeq)
            r.duplicate = true;
        // Resynchronises to the packet just seen, so one skip or repeat does not count against all
        // that follow. For 0, 1, 1, 2 the second 1 sets the flag and 2 is in sequence again.
        r.nextSeq = h->nSeq + 1;
        const int n = buff->GetLen() - kUdpHeadSize;
        if (n <= 0)
            return;
        const uint8_t* p = buff->GetBuff() + kUdpHeadSize;
        if (m_peerSrc[ch].FirstMismatch(static_cast<uint64_t>(h->nSeq) * m_cfg.payload, p, static_cast<size_t>(n)) !=
            static_cast<size_t>(n))
            r.mismatch = true;
        r.hash.Update(p, static_cast<size_t>(n));
        r.bytes += static_cast<uint64_t>(n);
        ++r.packets;
    }
    void InternalSendedKivBuff(CKivBuff*) override {}
    // A nonzero sender means this end's own FIN was acknowledged; zero means the peer's FIN came
    // in.
    void OnFinBuff(CKivBuff*, long sender) override {
        if (sender)
            m_finAcked = true;
        else
            m_finRecv = true;
    }
    void OnMpReadPacket(CKivBuff*) override {}

    // ---- IKivBuffOwner ----
    IRef* BuffOwnerRef() override { return &m_ref; }
    uint32_t BuffOwnerRecvBytes() override { return static_cast<uint32_t>(m_info.m_nRecvBytes.Get()); }
    // Only data payload adds to the sent total, which wraps at 32 bits, but the counter is
    // refreshed for other types too. Only channel 1 buffers are marked for the delivery-rate
    // measurement.
    void BuffOwnerMarked(CKivBuff* buff, int payloadLen) override {
        const uint8_t t = buff->EnsureHead()->bType;
        if ((t & kUdpTypeMask) == kUdpTypeData && payloadLen > 0)
            m_sentBytes += static_cast<uint32_t>(payloadLen);
        m_bew.m_nSentBytes = static_cast<int32_t>(m_sentBytes);
        if (t & kUdpTypeChannel)
            m_bew.MarkBuff(buff);
    }
    void BuffOwnerSent(uint64_t) override {}

    // ---- IWindowControlOwner ----
    CRtt* RateRtt() override { return &m_rtt; }
    CBewCounter* RateCounter() override { return &m_bew; }
    int32_t RateCfgWord(int w) override { return ChanCfgWord(w); }
    int32_t RateLastLoss() override { return m_lastLoss; }
    int32_t RatePeerMinLoss() override { return m_peerMinLoss; }
    int32_t RateFecPercent() override { return 0; }
    bool RateFrozen() override { return false; }
    bool RateFecEnabled() override { return false; }
    bool RateMultipathMember() override { return false; }
    // Counts channel 1 only, unlike ProbesSent, which adds up both channels.
    int32_t RateProbesSent() override { return m_ch[1].m_nProbes; }
    int64_t RateExpectWindow() override { return m_ch[1].GetExpectWindowSize(); }
    // Overwrites the pacer's credit, so v is taken in the bucket's unit of thousandths of a byte.
    void RateSetBucket(int64_t v) override { m_bucket = v; }
    void RateSetBdp(int64_t bytes, int32_t packets) override {
        m_state.m_nBdpBytes = bytes;
        m_state.m_nBdpPackets = packets;
    }
    void RateQuickModeEntered() override {
        m_unOrderDis = 2;
        m_lastLoss = 0;
        m_peerMinLoss = 0;
    }

    // ---- IKivInfoOwner ----
    int64_t GetAvgDeliveryRate() override { return m_bew.m_nAvgRate; }

    int64_t CurrentRate() const {
        return m_cfg.fixedRate ? m_cfg.fixedRate : const_cast<CWindowControl&>(m_rate).GetRate();
    }
    // The receive window this end announces; 0 closes the peer's byte channel.
    void SetRecvWindow(int32_t w) { m_recvWindow = w; }

private:
    // Sampled on every pump and every acknowledgement. The start values make the first sample set
    // both ends of the range; before it MinRate reads INT64_MAX and MaxRate 0.
    void TrackRate() {
        const int64_t r = CurrentRate();
        m_minRate = std::min(m_minRate, r);
        m_maxRate = std::max(m_maxRate, r);
    }

    // Keeps at most one pump pending. Going through a zero-delay timer rather than calling Pump
    // directly means a pump never starts in the middle of OnDatagram or OnTimer50.
    void SchedulePump() {
        if (m_pumpTimer != kNoTimer || m_stopped)
            return;
        m_pumpTimer = m_sched.After(0, [this] { Pump(); });
    }

    // Tops up each send channel for as long as it asks for more, then posts the FIN when
    // configured. m_queued is both the count handed over and the stream offset of the next packet.
    void Fill() {
        for (int c = 0; c < 2; ++c) {
            CChannel& ch = m_ch[c];
            while (m_queued[c] < m_cfg.bytes[c] && ch.IsMaxBufferHungry()) {
                const uint64_t left = m_cfg.bytes[c] - m_queued[c];
                const int n = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(m_cfg.payload)));
                CKivBuff* b = GetEmptyKivBuff(kUdpHeadSize + n);
                unsigned char* d = b->ChangeDataPoint(n);
                memset(d, 0, kUdpHeadSize);
                m_src[c].Fill(m_queued[c], d + kUdpHeadSize, static_cast<size_t>(n));
                b->CpyPtrHead();
                b->EnsureHead()->nMsgIndex = m_msgIndex[c]++;
                // The index was already incremented, so it now counts packets. With 100000 bytes
                // at 1276 each there are 79 packets: the 64th (index 63) ends a message, and so
                // does the last (index 78, 472 bytes) because it uses up what is left.
                if (m_msgIndex[c] % static_cast<uint32_t>(m_cfg.msgPackets) == 0 || n == static_cast<int>(left))
                    b->m_bSendFlags |= kBuffFlagMsgEnd;
                ChanAddressBuff(b);
                ch.AddSendBuff(b);
                b->Release();
                m_queued[c] += static_cast<uint64_t>(n);
            }
        }
        // Waits until both channels are fully queued, so the FIN follows all data on channel 1.
        // m_postFin makes this happen once, although Fill runs on every pump.
        if (m_cfg.fin && !m_postFin && m_queued[0] >= m_cfg.bytes[0] && m_queued[1] >= m_cfg.bytes[1]) {
            m_postFin = true;
            // What is not yet acknowledged carries the close mark, as at a real close.
            m_ch[1].MarkNoSendBuffsToFinBuff();
            // The FIN is a packet with a one-byte payload holding the marker and the FIN flag in
            // header byte 21. It is not added to m_queued, so byte totals cover bulk data alone.
            CKivBuff* b = GetEmptyKivBuff(kUdpHeadSize + 1);
            unsigned char* d = b->ChangeDataPoint(1);
            memset(d, 0, kUdpHeadSize);
            d[21] = kUdpFlagFin;
            d[kUdpHeadSize] = CChannel::kFinMarker;
            b->CpyPtrHead();
            ChanAddressBuff(b);
            m_ch[1].AddSendBuff(b);
            b->Release();
        }
    }

    // One pacer turn: a token bucket in thousandths of a byte, credited by the
    // rate per elapsed millisecond, capped at 1.5 s of rate (at least 64 KiB);
    // both send channels get the same budget, channel 0 first.
    void Pump() {
        // Cleared first, because a stale id would make SchedulePump believe a pump is still
        // pending and the pacer would never restart.
        m_pumpTimer = kNoTimer;
        if (m_stopped)
            return;
        // The protocol machine's send pass refreshes it too.
        GetTimer()->UpdateCachedTickCount();
        Fill();
        const int64_t w = CurrentRate();
        const uint64_t nowMs = GetTimer()->GetTickCount();
        // The first turn has no earlier time to compare with and is credited as one millisecond.
        const int64_t d = m_lastPaceMs ? static_cast<int64_t>(nowMs - m_lastPaceMs) : 1;
        m_lastPaceMs = nowMs;
        bool go = true;
        // A second turn within the same millisecond earns nothing and may only spend credit that
        // is left.
        if (d <= 0) {
            go = m_bucket > 0;
        } else {
            // Bytes per second times milliseconds gives thousandths of a byte directly: 1000000
            // bytes/s over 1 ms adds 1000000, which is 1000 bytes. The product is formed in 128
            // bits and capped at half the 64-bit range, leaving room for the addition to the
            // bucket.
            const int64_t c = static_cast<int64_t>(std::min<__int128>(static_cast<__int128>(w) * d, INT64_MAX / 2));
            // At 1000000 bytes/s the cap is 1500000000, or 1.5 MB; at 43690 bytes/s and below the
            // 64 KiB floor applies instead. A bucket already above the cap, for instance after the
            // rate fell, is cut down to it.
            const int64_t k = std::min<int64_t>(std::max<int64_t>(w * 1500, kBucketMin), kRateMax);
            m_bucket = m_bucket < k ? std::min(m_bucket + c, k) : k;
            go = m_bucket > 0;
        }
        if (go) {
            // Whole bytes for this turn, limited to 12884900. Credit under 1000 yields 0, so
            // nothing is sent and the fraction is kept for the next turn.
            const int n = m_bucket > 12884900999LL ? 12884900 : static_cast<int>(m_bucket / 1000);
            if (n > 0) {
                m_inPump = true;
                // Each channel gets the full budget, so together they can overspend and drive the
                // bucket negative. If n is 2000 and both send 2000 bytes, a bucket of 2000000 ends
                // at -2000000, and the following turns send nothing until new credit lifts it
                // above zero.
                int b0 = n, b1 = n;
                int64_t sent = m_ch[0].SendMultBuffs(b0);
                sent += m_ch[1].SendMultBuffs(b1);
                m_inPump = false;
                if (sent > 0 && m_bucket > 0)
                    m_bucket -= 1000 * sent;
                Flush();
            }
        }
        TrackRate();
        // Keeps ticking while anything is unqueued, unacknowledged or in flight. Otherwise the
        // pacer goes idle until an acknowledgement or the 50 ms timer schedules it again.
        if (!AllAcked() || m_ch[0].m_nInFlight > 0 || m_ch[1].m_nInFlight > 0)
            m_pumpTimer = m_sched.After(Us(m_cfg.pumpUs), [this] { Pump(); });
    }

    void Flush() {
        DrainSendLanes(m_txUrgent, m_tx, [this](CKivBuff* b) { Transmit(b); });
    }

    // What a sender thread does with one queued buffer.
    void Transmit(CKivBuff* b) {
        uint8_t type;
        // A buffer that cannot be stamped is neither sent nor counted.
        if (!StampForSend(b, type))
            return;
        if (type == kUdpTypeData)
            ++m_dataSent;
        else if (type == kUdpTypeNotify)
            ++m_notifySent;
        else if (type == kUdpTypeAck)
            ++m_acksSent;
        if (m_onWire)
            m_onWire(b->GetBuff(), static_cast<size_t>(b->GetLen()));
        // Sent after stamping and after m_onWire, so the hook sees the final bytes even of
        // datagrams the link then drops.
        m_link.Send(m_side, b->GetBuff(), static_cast<size_t>(b->GetLen()));
        b->OnSended(GetTimer()->GetTickCount());
    }

    void OnTimer50() {
        if (m_stopped)
            return;
        GetTimer()->UpdateCachedTickCount();
        for (int i = 1; i >= 0; --i)
            if (m_ch[2 + i].OnTimer())
                m_ch[2 + i].SendAcks();
        Flush();
        // The pacer would also run from here: it keeps probing while data waits.
        SchedulePump();
        m_timer50 = m_sched.AfterMs(50, [this] { OnTimer50(); });
    }

    // Refreshes the average that ChanAvgDeliveryRate and GetAvgDeliveryRate report, so between
    // ticks both return the figure of the last full second.
    void OnTimer1s() {
        if (m_stopped)
            return;
        GetTimer()->UpdateCachedTickCount();
        m_bew.UpdateAvgSpeed();
        m_timer1s = m_sched.AfterMs(1000, [this] { OnTimer1s(); });
    }

    SimScheduler& m_sched;
    SimLink& m_link;
    SimSide m_side;
    ChannelEndpointConfig m_cfg;
    BulkSource m_src[2];
    BulkSource m_peerSrc[2];
    sockaddr_in6 m_peerAddr{};
    NoFreeRef m_ref;  // the endpoint outlives its buffers' use
    CKivStreamLinkState m_state;
    CRtt m_rtt;
    CBewCounter m_bew;
    CWindowControl m_rate;
    CKivInfo m_info;
    CChannel m_ch[4];
    RecvState m_recv[2];
    // Raw pointers, each entry owning one reference taken when it was queued.
    std::deque<CKivBuff*> m_tx, m_txUrgent;
    uint64_t m_queued[2] = {0, 0};
    uint32_t m_msgIndex[2] = {0, 0};
    uint32_t m_sentBytes = 0;
    static constexpr int64_t kBucketMin = 65536000;
    // Starts at the floor rather than at zero, so the first turn can already send about 64 KiB.
    int64_t m_bucket = kBucketMin;
    // 0 means that no pacer turn has happened yet.
    uint64_t m_lastPaceMs = 0;
    SimTimerId m_pumpTimer = kNoTimer, m_timer50 = kNoTimer, m_timer1s = kNoTimer;
    int32_t m_unOrderDis = 3;
    int32_t m_lastLoss = kAckLossNone;
    int32_t m_peerMinLoss = 100;
    int32_t m_recvWindow = CKivStreamLinkState::kDefaultRecvWindow;
    int64_t m_minRate = INT64_MAX, m_maxRate = 0;
    uint64_t m_refused = 0, m_acksSent = 0, m_acksRecv = 0, m_dataSent = 0, m_notifySent = 0;
    bool m_inPump = false, m_inRead = false, m_stopped = false;
    bool m_postFin = false, m_finRecv = false, m_finAcked = false, m_expectFin = false;
};

}  // namespace sim
