/*
 * Derives a link's send rate from byte counters and round-trip figures. The counter collects
 * totals, Mark snapshots them in a ring and measures the newest against an older one, and that
 * yields a delivery estimate and a safe floor. OnChangeWnd then sets the rate: quick mode adds to
 * the current rate until delay or loss shows, while S mode rebuilds it from the latest estimate.
 * EnterQuickMode leads back and discards the old measurements. Without an owner, neither Mark nor
 * OnChangeWnd changes anything.
 */
#include "link/WindowControl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "link/KivCfg.h"
#include "link/Rtt.h"

namespace {
typedef __int128 i128;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Saturates instead of casting directly, since a plain cast would keep just the low 64 bits and
// could turn a huge product into a small or negative rate.
int64_t Sat64(i128 v) {
    if (v > kI64Max)
        return kI64Max;
    if (v < kI64Min)
        return kI64Min;
    return static_cast<int64_t>(v);
}

// a * b / c without overflow; c > 0.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) { return Sat64(static_cast<i128>(a) * b / c); }

int64_t ClampToMax(int64_t v) { return std::min(v, kRateMax); }

// Difference of two wrapping 32-bit counters.
int64_t Diff32(int32_t a, int32_t b) {
    // The subtraction is unsigned so that wrapping is well defined, and the signed result is the
    // short distance between the counters. A counter that moved from INT32_MAX - 4 to INT32_MIN +
    // 5 gives 10. This holds while the two are less than 2^31 apart.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Shared by every controller in the process, so the trace interval limits their periodic lines
// together, not per link. Zero means that no line was due yet.
std::atomic<uint64_t> g_lastTrace{0};

// The once-a-second average: the new figure weighs one part against two of
// the running state, and the average falls to no less than 7/10 per step.
constexpr int64_t kAvgStateWeight = 2;
constexpr int64_t kAvgKeepTenths = 7;

// Estimator. The second estimate counts 8/10 of the peer's received bytes.
constexpr int64_t kPeerShareTenths = 8;
// Smallest queue allowance in bytes (T1 in ms x rate in bytes/s / 1000).
constexpr int64_t kMinQueueBytes = 1024;
// While the queue grows, a probe or a freeze holds 9/10 of the old estimate.
constexpr int64_t kQueueHoldTenths = 9;
// The safe floor: 7/10 of the estimate, decaying by 8/10, 6/10 after a
// resend share above half the expected loss.
constexpr int64_t kFloorTenths = 7;
constexpr int64_t kFloorDecayTenths = 8;
constexpr int64_t kFloorLossTenths = 6;
// Bandwidth-delay estimate: smoothed RTT plus this much; in packets, one per
// slot of 10 ms of smoothed RTT (at least 3), 1024 bytes of queue per slot.
constexpr int64_t kBdpRttPadMs = 10;
constexpr int64_t kBdpSlotMs = 10;
constexpr int64_t kBdpMinSlots = 3;
constexpr int64_t kBdpSlotBytes = 1024;

// QUICK mode. Resent bytes of an interval count as loss above a fifth of the
// window taken in 1500-byte packets (at least 4), 1300 bytes each.
constexpr int64_t kWindowPacketBytes = 1500;
constexpr int64_t kResendShareDiv = 5;
constexpr int64_t kResendMinPackets = 4;
constexpr int64_t kResendPacketBytes = 1300;
// Increase per acknowledged byte: 1.45 s^2 / L^3, for at least 1024 bytes.
constexpr int64_t kQuickGainPercent = 145;
constexpr int64_t kQuickMinAck = 1024;
// Entering S mode, and the log line of the floor: the floor at 80 % of the estimate.
constexpr int64_t kSFloorPercent = 80;
// QUICK mode entry: the bucket holds the old rate for max(L + 100, T2) ms.
constexpr int64_t kQuickWaitPadMs = 100;

// S mode. The smallest step is 1024000 / smoothed RTT in ms (1 KiB per round
// trip); the loss allowance k is at most 15 %, E6 takes 6/10 of the
// expected loss; with probes out the step counts per 50 instead of per 100.
constexpr int64_t kMinStepByteMs = 1024000;
constexpr int64_t kMaxAllowancePercent = 15;
constexpr int32_t kExpectShareTenths = 6;
constexpr int64_t kProbeStepDiv = 50;
// S mode with FEC: the step is 11 % plus half the peer's loss (taken up to
// 20 %), growing to at most 50 %, and never below three smallest steps.
constexpr int64_t kFecBasePercent = 11;
constexpr int32_t kFecPeerLossMax = 20;
constexpr int64_t kFecMaxPercent = 50;
constexpr int64_t kFecMinSteps = 3;
}  // namespace

bool KivRateTraceDue(uint64_t now) {
    // Relaxed: the stamp only thins out log lines; a lost race skips one line.
    uint64_t last = g_lastTrace.load(std::memory_order_relaxed);
    if (last != 0 && now - last < CWindowControl::kTraceIntervalMs && now >= last)
        return false;
    // When several threads saw the same stamp, the exchange succeeds for one of them.
    return g_lastTrace.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// ---- CBewCounter ----

CBewCounter::CBewCounter() { Reset(); }

// Both clocks start at the current tick, so the first average covers the time since the reset. The
// zero in m_nSentBytes lasts until CKivSocket::BuffOwnerMarked next runs, which overwrites it with
// the link's running total.
void CBewCounter::Reset() {
    int64_t now = static_cast<int64_t>(GetTimer()->GetTickCount());
    m_nAckBytes = 0;
    m_nSentBytes = 0;
    m_nResentBytes = 0;
    m_nLastSendIndex = 0;
    m_tLastSend = now;
    m_tLastAvg = now;
    m_nAvgRate = 0;
    m_nAvgState = 0;
    m_nAckBytesAtAvg = 0;
}

void CBewCounter::MarkBuff(CKivBuff* buff) {
    if (!buff)
        return;
    const UdpHead* h = buff->EnsureHead();
    m_nLastSendIndex = h->nSendIndex;
    m_tLastSend = static_cast<int64_t>(buff->m_nTimeStamp);
    // Only data packets with a non-zero send count add to the resent bytes. The header is left out
    // because the sent total, against which the resend percentage is taken, counts payload too.
    if ((h->bType & kUdpTypeMask) == kUdpTypeData && buff->m_bSendCount != 0) {
        int32_t payload = buff->GetLen() - kUdpHeadSize;
        if (payload > 0)
            m_nResentBytes += payload;
    }
}

// Acknowledgements of channel 0 are ignored, so message traffic does not feed the average or the
// acknowledged side of the estimate.
void CBewCounter::OnCheckedBuff(int channel, int bytes) {
    if (channel == 1)
        m_nAckBytes += bytes;
}

// Averages acknowledged bytes over the time since the last update. With a state of 600000, 300000
// bytes in 1000 ms give (300000 + 1200000) / 3 = 500000. A single byte in that time would give
// 400000, which the 7/10 limit lifts to 420000.
void CBewCounter::UpdateAvgSpeed() {
    int64_t now = static_cast<int64_t>(GetTimer()->GetTickCount());
    int64_t span = now - m_tLastAvg;
    if (span < 0)
        span = -span;
    int32_t t = static_cast<int32_t>(static_cast<uint32_t>(span));
    int64_t ack = m_nAckBytes;
    int64_t d = ack - m_nAckBytesAtAvg;
    // Returning before the stamps move lets an interval without acknowledgements run on, so the
    // next bytes are averaged over the idle time as well.
    if (t <= 0 || d <= 0)
        return;
    // A burst counted over a short interval cannot push the average past the rate ceiling.
    int64_t v = ClampToMax(MulDiv(d, 1000, t));
    int64_t state = m_nAvgState;
    if (state > 0)
        v = (v + kAvgStateWeight * state) / (kAvgStateWeight + 1);
    v = std::max(v, m_nAvgRate.Get() * kAvgKeepTenths / 10);
    m_nAvgState = v;
    m_nAvgRate = v;
    m_nAckBytesAtAvg = ack;
    m_tLastAvg = now;
}

// ---- CBewFlag ----

void CBewFlag::Reset() {
    // The tick is kept in m_tRingReset because the ring may not exist yet; Mark then fills it with
    // this same time when it allocates it. The estimate restarts at kRateMin, not zero, so rates
    // built on it have a base.
    uint64_t now = GetTimer()->GetTickCount();
    m_nIndex = kIndexReset;
    m_tRingReset = now;
    if (m_pRing)
        FillRing();
    m_Cur = Bew{};
    m_Cur.tLastSend = now;
    m_nBew = kRateMin;
    m_nBew2 = 0;
    m_nUnused1 = 0;
    m_nUnused2 = 0;
    m_nResentLast = 0;
    m_nResentPercent = 0;
    m_nProbesLast = 0;
}

void CBewFlag::FillRing() {
    for (int i = 0; i < kRingSize; ++i) {
        m_pRing[i] = Bew{};
        m_pRing[i].tLastSend = m_tRingReset;
    }
}

// Records the counters as they stand and measures against an earlier snapshot. The argument e is
// the transmit index the peer has echoed; snapshots whose last transmission lies beyond it cannot
// serve as the baseline.
void CBewFlag::Mark(CBewCounter* counter, uint32_t e) {
    if (!counter || !m_pOwner || !m_pOwner->GetOwner())
        return;
    // Allocated on the first mark, so a link that never gets this far holds no ring. The
    // controller's destructor frees it.
    if (!m_pRing) {
        m_pRing = new Bew[kRingSize];
        FillRing();
    }
    m_Cur.nAckBytes = static_cast<uint64_t>(counter->m_nAckBytes.Get());
    m_Cur.nPeerRecvBytes = counter->m_nPeerRecvBytes;
    m_Cur.nSentBytes = counter->m_nSentBytes;
    m_Cur.nResentBytes = counter->m_nResentBytes;
    m_Cur.tLastSend = static_cast<uint64_t>(counter->m_tLastSend.Get());
    m_Cur.nLastSendIndex = static_cast<int32_t>(counter->m_nLastSendIndex.Get());
    m_Cur.nProbes = m_pOwner->GetOwner()->RateProbesSent();
    // The mask stands in for a modulo, which requires kRingSize to be a power of two. It also
    // wraps the negative values of the search below: in a ring of 8, slot 2 minus 5 is -3, and -3
    // & 7 is slot 5.
    const int slot = m_nIndex & (kRingSize - 1);
    m_pRing[slot] = m_Cur;

    int64_t dt = 0;
    const Bew* k = &m_Cur;
    // Searches from the newest snapshot backwards and stops at the first usable one, which gives
    // the shortest interval and so the most recent delivery. If none fits, dt stays 0 and
    // UpdateSpeed leaves the former estimate in place; the new snapshot is kept all the same.
    for (int j = 1; j < kRingSize; ++j) {
        const Bew& s = m_pRing[(slot - j) & (kRingSize - 1)];
        int64_t span = static_cast<int64_t>(m_Cur.tLastSend - s.tLastSend);
        // Only a sample whose transmissions the peer has echoed measures delivery.
        bool echoed = static_cast<int32_t>(static_cast<uint32_t>(s.nLastSendIndex) - e) <= 0;
        if (s.nSentBytes != 0 && span > 0 && echoed) {
            k = &s;
            dt = span;
            break;
        }
    }
    UpdateSpeed(counter, *k, dt);
    ++m_nIndex;
}

// Computes the figures the rate rules read: the estimates, the resend share, the probe count and
// the safe floor. The early returns leave all of them at their former values, so a rule may work
// with the result of an earlier mark.
void CBewFlag::UpdateSpeed(CBewCounter* counter, const Bew& k, int64_t& dt) {
    if (dt < 1 || !counter || !m_pOwner || !m_pOwner->GetOwner())
        return;
    const int64_t dS = Diff32(counter->m_nSentBytes, k.nSentBytes);
    if (dS < 1)
        return;
    IWindowControlOwner* ow = m_pOwner->GetOwner();
    CRtt* rtt = ow->RateRtt();
    CBewCounter* c = counter;

    const int64_t dR = Diff32(c->m_nResentBytes, k.nResentBytes);
    const int64_t dA = static_cast<int64_t>(static_cast<uint64_t>(c->m_nAckBytes.Get()) - k.nAckBytes);
    // The peer's figure comes off the wire: it cannot have received more than was sent.
    const int64_t dP = std::min(Diff32(c->m_nPeerRecvBytes, k.nPeerRecvBytes), dS);
    m_nResentLast = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(dR, INT32_MAX), INT32_MIN));
    m_nResentPercent = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(MulDiv(dR, 100, dS), INT32_MAX)));
    m_nProbesLast =
        static_cast<int32_t>(static_cast<uint32_t>(ow->RateProbesSent()) - static_cast<uint32_t>(k.nProbes));
    const int64_t o = m_nBew;
    const int64_t avg = c->m_nAvgRate;

    // Takes the larger of acknowledged and peer-received bytes. For 50000 acknowledged and 80000
    // received in 200 ms this is 400000 bytes/s, while the second estimate uses 64000 bytes and
    // gives 320000.
    int64_t est = std::max(kRateMin, ClampToMax(MulDiv(std::max(dA, dP), 1000, dt)));
    const int64_t est2 = std::max(kRateMin, ClampToMax(MulDiv(std::max(dP * kPeerShareTenths / 10, dA), 1000, dt)));
    const int32_t fixed = ow->RateCfgWord(KivCfg::kFixedRate);
    if (fixed > 0)
        est = fixed;

    // Half of the old estimate is a lower bound here, so one poor interval cannot shrink the queue
    // allowance abruptly. The bound applies to the allowance and the delay product, not to the
    // stored estimate.
    const int64_t top = std::min(std::max({o / 2, est2, est}), kRateMax);
    const int64_t rr = std::max(avg, top);
    const int64_t t1 = rtt->m_nT1;
    const i128 queue = static_cast<i128>(t1) * rr;
    const int64_t bt =
        queue < kMinQueueBytes * 1000 ? kMinQueueBytes : std::min<int64_t>(Sat64(queue / 1000), kMaxQueueBytes);

    const int32_t mode = m_pOwner->m_nMode;
    const int32_t E = m_pOwner->GetExpectLost();
    const bool frozen = ow->RateFrozen();
    bool queueCase = false;
    int64_t floor = m_pOwner->m_nSafeFloor;
    // The estimate is corrected only in S mode and without a fixed rate; in quick mode the
    // measured value is stored as it is.
    if (mode == CWindowControl::kModeS && fixed <= 0) {
        const int64_t L = std::max<int32_t>(rtt->m_nLatest, 1);
        // A latest round trip above T1 is taken as a growing queue. If more was acknowledged than
        // the allowance, the estimate becomes one allowance per round trip: 75000 bytes at 300 ms
        // give 250000 bytes/s. Otherwise the old estimate is mostly held, provided that resends
        // stay within the expected loss and probes or a freeze were involved.
        if (t1 < L) {
            queueCase = true;
            if (bt < dA)
                est = bt * 1000 / L;
            else if (m_nResentPercent <= E && (m_nProbesLast != 0 || frozen))
                est = std::max(est, std::max(o * kQueueHoldTenths / 10, avg));
            floor = est * kFloorTenths / 10;
        } else if (frozen || m_nProbesLast != 0) {
            // A freeze or probes can lower delivery without the path being slower, so the estimate
            // may not fall below its old value or the average here.
            est = std::max(est, std::max(o, avg));
        }
    }
    m_nBew = est;
    m_nBew2 = est2;

    const int64_t srtt = rtt->m_nSRtt;
    // The delay product is the ceiling for the bytes reported to the owner. With a smoothed RTT of
    // 100 ms and a rate of 500000, it is 110 * 500000 / 1000 = 55000 bytes.
    const int64_t bdpBytes = std::min(std::max(dA, bt), MulDiv(srtt + kBdpRttPadMs, rr, 1000));
    int64_t bdpPackets = 1;
    if (ow->RateCfgWord(KivCfg::kGameMode) == 0) {
        // At 100 ms there are 10 slots and a unit of 10240 bytes. With 200 transmissions and an
        // allowance of 75000 bytes, the result is min(20, 7) = 7 packets. Below 30 ms the slot
        // count stays at 3, and other game modes report 1 packet.
        int64_t q = kBdpMinSlots;
        if (srtt >= kBdpMinSlots * kBdpSlotMs)
            q = srtt / kBdpSlotMs;
        const int64_t unit = q * kBdpSlotBytes;
        const int64_t sent = static_cast<int32_t>(c->m_nLastSendIndex.Get() - static_cast<uint32_t>(k.nLastSendIndex));
        bdpPackets = std::max<int64_t>(1, std::min(sent / q, bt / unit));
    }
    ow->RateSetBdp(bdpBytes, static_cast<int32_t>(std::min<int64_t>(bdpPackets, INT32_MAX)));

    const int32_t w4 = ow->RateCfgWord(KivCfg::kExpectLoss);
    const int32_t H = w4 >= KivCfg::kLossTenths ? (w4 / KivCfg::kLossTenths) / 2 : 0;
    // With few resent bytes the floor follows the estimate, but only in S mode and while no queue
    // was seen; a floor at or above the new estimate is left alone.
    if (dR < kFloorResendBytes) {
        if (mode == CWindowControl::kModeS && !queueCase && floor < est)
            floor = est * kFloorTenths / 10;
    } else {
        // For an estimate of 100000 and a floor of 120000 this gives max(70000, 96000) = 96000, a
        // gradual decay. If the resend share exceeds H, the floor drops at once to 60000.
        floor = std::max(est * kFloorTenths / 10, floor * kFloorDecayTenths / 10);
        if (m_nResentPercent > H)
            floor = est * kFloorLossTenths / 10;
    }
    m_pOwner->m_nSafeFloor = floor;
}

// ---- CWindowControl ----

CWindowControl::CWindowControl() {
    m_BewFlag.m_pOwner = this;
    m_BewFlag.Reset();
}

CWindowControl::~CWindowControl() { delete[] m_BewFlag.m_pRing; }

void CWindowControl::SetKivPoint(IWindowControlOwner* owner) {
    m_pOwner = owner;
    m_BewFlag.m_pOwner = this;
}

// Counter and ring have to start over together: the snapshots hold counter totals, and a
// difference taken across a counter reset would measure nothing. Without an owner only the
// controller's own state is reset.
void CWindowControl::Reset() {
    m_nRate = kRateMin;
    m_nMode = kModeQuick;
    if (m_pOwner) {
        m_pOwner->RateSetBucket(kRateBucketReset);
        if (CBewCounter* c = m_pOwner->RateCounter())
            c->Reset();
    }
    m_BewFlag.Reset();
    m_nGrow = 0;
    m_nSafeFloor = kRateMin;
}

// The result is a whole percentage of at least 1, so the loss tests that compare against it keep
// some tolerance even when nothing is configured.
int32_t CWindowControl::GetExpectLost() {
    int32_t w4 = m_pOwner ? m_pOwner->RateCfgWord(KivCfg::kExpectLoss) : 0;
    return std::max(1, w4 / KivCfg::kLossTenths);
}

int64_t CWindowControl::ClampRate(int64_t rate) {
    rate = std::max(rate, kRateMin);
    if (m_pOwner && m_pOwner->RateCfgWord(KivCfg::kFixedRate) <= 0) {
        // The lower bound is applied after the upper one and therefore wins if they cross: with hi
        // 50000 and lo 80000 the result is 80000. A bound of zero or less is not applied, and a
        // configured fixed rate disables both.
        int32_t hi = m_pOwner->RateCfgWord(KivCfg::kRateMax);
        int32_t lo = m_pOwner->RateCfgWord(KivCfg::kRateMin);
        if (hi > 0)
            rate = std::min<int64_t>(rate, hi);
        if (lo > 0)
            rate = std::max<int64_t>(rate, lo);
    }
    // A configured bound outside the global range does not take the rate with it.
    return std::min(std::max(rate, kRateMin), kRateMax);
}

void CWindowControl::OnChangeWnd(int64_t a) {
    if (!m_pOwner)
        return;
    const uint64_t now = GetTimer()->GetTickCount();
    const bool trace = KivRateTraceDue(now);
    // The mode is read once. If QuickRule switches to S mode, it runs the S rule itself, and
    // testing the saved value keeps that rule from running a second time in the same call.
    const int32_t mode = m_nMode;
    if (mode == kModeQuick)
        QuickRule(a, trace);
    else if (mode == kModeS)
        m_pOwner->RateFecEnabled() ? SFecRule(trace) : SRule(trace);

    int64_t rate = m_nRate;
    const int64_t floor = m_nSafeFloor;
    // The floor catches a rate built on an estimate that fell faster than the floor decays.
    // Multipath members are exempt. Clamping comes afterwards, so a configured maximum still
    // overrules the floor.
    if (!m_pOwner->RateMultipathMember() && rate < floor) {
        DebugStr("[SAFEFLOOR HIT] bew:%lld -> floor:%lld pct:%d\n", static_cast<long long>(rate),
                 static_cast<long long>(floor), static_cast<int>(kSFloorPercent));
        rate = floor;
    }
    m_nRate = ClampRate(rate);
}

void CWindowControl::QuickRule(int64_t a, bool trace) {
    IWindowControlOwner* ow = m_pOwner;
    CRtt* rtt = ow->RateRtt();
    CBewCounter* c = ow->RateCounter();
    const int64_t s = rtt->m_nSRtt;
    const int64_t L = rtt->m_nLatest;
    const int64_t t1 = rtt->m_nT1;
    const int64_t W = ow->RateExpectWindow();
    const int32_t E = GetExpectLost();
    const int32_t P = ow->RatePeerMinLoss();
    const int32_t lastLoss = ow->RateLastLoss();
    const int32_t sent = c ? c->m_nSentBytes.Get() : 0;
    const int32_t pct = m_BewFlag.m_nResentPercent;
    const int32_t resent = m_BewFlag.m_nResentLast;

    const bool el = t1 <= L;
    // A window of 60000 bytes counts as 41 packets, a fifth of which is 8, so the threshold is
    // 10400 bytes. For small windows the minimum of 4 packets gives 5200.
    const int64_t thr =
        std::max<int64_t>(kResendMinPackets, (W / kWindowPacketBytes + 1) / kResendShareDiv) * kResendPacketBytes;
    // Two loss signs: b2 uses the resends measured by the last mark, b3 the loss reported to the
    // owner. Both also require a minimum amount sent and resends above the threshold, so a few
    // early losses do not end the growth.
    const bool b2 = sent >= kQuickLossMinSent && pct > E && resent > thr;
    const bool b3 = lastLoss != kNoLossReport && sent >= kQuickLossMinSent && resent > thr &&
                    static_cast<int64_t>(lastLoss) > static_cast<int64_t>(E) + P;

    // 145 s^2 * 1000 * a / (100 L^3): the products pass 64 bits for long RTTs.
    const i128 l3 = std::max<i128>(static_cast<i128>(L) * L * L, 1);
    // With S and L both 100 ms and 10000 bytes acknowledged, the rate grows by 145000. If L
    // doubles to 200 while S stays, the increase falls to an eighth, 18125, so growth fades as
    // delay builds up.
    i128 inc = static_cast<i128>(kQuickGainPercent) * s * s * 1000 * std::max<int64_t>(a, kQuickMinAck) / (100 * l3);
    if (ow->RateFecEnabled())
        inc = inc + inc * ow->RateFecPercent() / 100;
    const int64_t inc64 = std::max<int64_t>(0, ClampToMax(Sat64(inc)));

    if (trace || el || b2 || b3) {
        DebugStr(
            "[BEW] t=%u Q rate=%lld inc=%lld sz=%d rtt=%d grtt=%d min=%d b1=%d b2=%d b3=%d lr=%d ls=%d thr=%d "
            "wnd=%lld abs=%d sug=%d el=%d fec=%d sb=%lld\n",
            static_cast<unsigned>(GetTimer()->GetTickCount()), static_cast<long long>(m_nRate.Get()),
            static_cast<long long>(inc64), static_cast<int>(a), static_cast<int>(L), static_cast<int>(t1),
            static_cast<int>(s), el ? 1 : 0, b2 ? 1 : 0, b3 ? 1 : 0, pct, resent, static_cast<int>(thr),
            static_cast<long long>(W), lastLoss, P, E, ow->RateFecPercent(), static_cast<long long>(sent));
    }
    // Any one sign ends quick mode. The S rule runs right away, so the overshot rate is replaced
    // by one based on the estimate instead of receiving another increase. An estimate of 250000
    // sets the floor to 200000.
    if (el || b2 || b3) {
        m_nMode = kModeS;
        m_nSafeFloor = m_BewFlag.m_nBew.Get() * kSFloorPercent / 100;
        ow->RateSetBucket(kRateBucketReset);
        m_nGrow = 0;
        ow->RateFecEnabled() ? SFecRule(trace) : SRule(trace);
        return;
    }
    m_nRate = ClampToMax(m_nRate.Get() + inc64);
}

// The rate is the estimate plus a step, not the previous rate plus a step, so repeated calls
// without a new mark do not compound; only the growth count changes between them.
void CWindowControl::SRule(bool trace) {
    IWindowControlOwner* ow = m_pOwner;
    CRtt* rtt = ow->RateRtt();
    const int64_t s = std::max<int32_t>(rtt->m_nSRtt, 1);
    const int32_t L = rtt->m_nLatest;
    const int32_t t1 = rtt->m_nT1;
    const int64_t G = kMinStepByteMs / s;
    const int32_t E = GetExpectLost();
    const int32_t P = ow->RatePeerMinLoss();
    const int32_t w4 = ow->RateCfgWord(KivCfg::kExpectLoss);
    const int32_t E6 = w4 >= KivCfg::kLossTenths ? (w4 / KivCfg::kLossTenths) * kExpectShareTenths / 10 : 0;
    // For an expected loss of 10 % and a peer minimum of 5 %, E6 is 6 and k is max(10, 11) = 11.
    // The cap of 15 keeps heavy loss from widening the step without limit.
    const int64_t k = std::min<int64_t>(kMaxAllowancePercent, std::max<int64_t>(E, static_cast<int64_t>(E6) + P));
    const int32_t lastLoss = ow->RateLastLoss();
    const bool el = t1 <= L;
    const bool over = lastLoss != kNoLossReport && static_cast<int64_t>(lastLoss) > static_cast<int64_t>(E) + P;
    const int64_t B = m_BewFlag.m_nBew;
    const int32_t N = m_BewFlag.m_nProbesLast;

    int grow = m_nGrow;
    bool grewAsSuch = false;
    int64_t rate;
    if (over || el) {
        // Braking halves the growth count but still leaves the rate above the estimate; a real
        // decrease comes through a lower estimate. With B 1000000, k 11 and grow going from 7 to
        // 3, the step is 110000 without probes and 17 * 1000000 / 50 = 340000 with them.
        grow /= 2;
        if (N == 0)
            rate = B + std::max(k * B / 100, G);
        else
            rate = B + std::max((k + 2 * grow) * B / kProbeStepDiv, G);
    } else {
        // Each call without a delay or loss sign raises the count by one up to kMaxGrow. At a
        // count of 5 and k 11, the step without probes is 2 + 11 = 13 % of the estimate.
        grow = std::min(grow + 1, static_cast<int>(kMaxGrow));
        grewAsSuch = true;
        if (N == 0)
            rate = B + std::max(((grow / 2) + k) * B / 100, G);
        else
            rate = B + std::max((k + 2 * grow) * B / kProbeStepDiv, G);
    }
    m_nGrow = static_cast<uint8_t>(grow);
    m_nRate = rate;
    if (trace || el || over) {
        DebugStr(
            "[BEW] t=%u S %s rate=%lld ss=%lld k=%d ld=%d mlost=%d b1=%d b2=%d b3=%d rtt=%d grtt=%d abs=%d sug=%d "
            "el=%d ms=%lld frz=%d sync=%d\n",
            static_cast<unsigned>(GetTimer()->GetTickCount()), (over || el) ? "BRAKE" : "GROW",
            static_cast<long long>(rate), static_cast<long long>(B), B > 0 ? static_cast<int>(rate * 100 / B) : 0, grow,
            static_cast<int>(k), el ? 1 : 0, grewAsSuch ? 1 : 0, over ? 1 : 0, L, t1, lastLoss, P, E,
            static_cast<long long>(m_nSafeFloor.Get()), ow->RateFrozen() ? 1 : 0, N);
    }
}

// The counterpart of SRule when FEC is on: the same brake signs and growth count, but the step
// depends on the FEC share and the peer's loss, and probes play no part.
void CWindowControl::SFecRule(bool trace) {
    IWindowControlOwner* ow = m_pOwner;
    CRtt* rtt = ow->RateRtt();
    const int64_t s = std::max<int32_t>(rtt->m_nSRtt, 1);
    const int32_t L = rtt->m_nLatest;
    const int32_t t1 = rtt->m_nT1;
    const int64_t G = kMinStepByteMs / s;
    const int32_t E = GetExpectLost();
    const int32_t P = ow->RatePeerMinLoss();
    const int32_t lastLoss = ow->RateLastLoss();
    const int32_t fec = ow->RateFecPercent();
    const bool el = t1 <= L;
    const bool over = lastLoss != kNoLossReport && static_cast<int64_t>(lastLoss) > static_cast<int64_t>(E) + P;
    const int64_t B = m_BewFlag.m_nBew;
    const int64_t p20 = std::min(std::max(P, 0), kFecPeerLossMax) / 2;

    int grow = m_nGrow;
    int64_t p;
    if (over || el) {
        grow /= 2;
        p = p20 + kFecBasePercent;
    } else {
        grow = std::min(grow + 1, static_cast<int>(kMaxGrow));
        // With FEC at 20 %, a peer loss of 8 % and a count of 6, p is 10 + 11 + 4 + 3 = 28.
        // Braking would give 15.
        p = std::min<int64_t>(kFecMaxPercent, fec / 2 + kFecBasePercent + p20 + grow / 2);
    }
    m_nGrow = static_cast<uint8_t>(grow);
    const int64_t rate = B + std::max(p * B / 100, kFecMinSteps * G);
    m_nRate = rate;
    if (trace || el || over) {
        DebugStr(
            "[BEW] t=%u S/FEC %s rate=%lld ss=%lld ld=%d b1=%d ov=%d rtt=%d grtt=%d abs=%d sug=%d el=%d fec=%d "
            "ms=%lld\n",
            static_cast<unsigned>(GetTimer()->GetTickCount()), (over || el) ? "BRAKE" : "GROW",
            static_cast<long long>(rate), static_cast<long long>(B), grow, el ? 1 : 0, over ? 1 : 0, L, t1, lastLoss, P,
            E, fec, static_cast<long long>(m_nSafeFloor.Get()));
    }
}

// Returns 1 only when the mode really changed; a link already in quick mode keeps its
// measurements. The argument d is used for the log line alone.
int CWindowControl::EnterQuickMode(int d) {
    if (m_nMode == kModeQuick || !m_pOwner)
        return 0;
    m_nGrow = 0;
    m_nMode = kModeQuick;
    const int64_t oldRate = m_nRate;
    DebugStr("[BEW] t=%u STATE ->QUICK d=%d rate=%lld\n", static_cast<unsigned>(GetTimer()->GetTickCount()), d,
             static_cast<long long>(oldRate));
    CRtt* rtt = m_pOwner->RateRtt();
    // Has to come before the wait is computed, because it recalculates T2. With a latest sample of
    // 120 and a minimum of 100, S becomes 100 and T2 300, so the wait is max(220, 300) = 300 ms.
    rtt->SetMinRtt(rtt->m_nLatest);
    m_BewFlag.Reset();
    if (CBewCounter* c = m_pOwner->RateCounter())
        c->Reset();
    const int64_t wait = std::max<int64_t>(static_cast<int64_t>(rtt->m_nLatest) + kQuickWaitPadMs, rtt->m_nT2);
    // The bucket is counted in rate times milliseconds, the same unit SendBuffs refills it with,
    // so this credit lets sending go on at the old rate for the wait although the rate itself is
    // halved below.
    m_pOwner->RateSetBucket(std::max(Sat64(static_cast<i128>(wait) * oldRate), kRateBucketReset));
    const int64_t rate = ClampRate(oldRate / 2);
    m_nRate = rate;
    m_nSafeFloor = rate;
    // The owner clears its loss figures here, so losses from before the switch do not count as a
    // reason to leave quick mode again.
    m_pOwner->RateQuickModeEntered();
    return 1;
}
