#include "link/KivInfo.h"

#include <cstdio>

#include "base/FrameTimer.h"

CKivInfo::CKivInfo() { Reset(); }

int CKivInfo::FormatSpeed(char* buf, unsigned size, uint64_t u) {
    int len;
    if (u > 0x3fffffffull) {
        // (u * 100) >> 30 without the overflow of u * 100 for very large u:
        // two decimals, truncated.
        uint64_t hundredths = (u >> 30) * 100 + (((u & 0x3fffffffull) * 100) >> 30);
        len = snprintf(buf, size, "%.2fGB", static_cast<double>(static_cast<float>(hundredths) / 100.0f));
    } else if (u > 0xfffffull) {
        len = snprintf(buf, size, "%.2fMB", static_cast<double>(static_cast<float>(u) / 1048576.0f));
    } else if (u > 1023) {
        len = snprintf(buf, size, "%.2fKB", static_cast<double>(static_cast<float>(u) / 1024.0f));
    } else {
        len = snprintf(buf, size, "%lldB", static_cast<long long>(u));
    }
    if (len < 0)
        return 0;
    return len < static_cast<int>(size) ? len : static_cast<int>(size) - 1;
}

int CKivInfo::GetSpeedStr(char* buf, int index, int current) {
    if (!buf)
        return 0;
    // Through the interface, so a derived statistics object's figures are used.
    IKivInfo* self = this;
    uint64_t speed = current ? self->GetCurrentSpeed(index) : self->GetSpeed(index);
    return FormatSpeed(buf, KIV_SPEED_STR_MAX, speed);
}

uint64_t CKivInfo::GetCurrentSpeed(int index) { return index ? m_nCurSendSpeed.Get() : m_nCurRecvSpeed.Get(); }

uint64_t CKivInfo::GetSpeed(int index) {
    int32_t t = static_cast<int32_t>(KivGetSpanTime(m_tStart.Get()));
    if (t <= 0)
        return 0;
    uint64_t bytes = index ? m_nAckBytes.Get() : m_nRecvBytes.Get();
    return bytes * 1000u / static_cast<uint64_t>(t);
}

void CKivInfo::Reset() {
    uint64_t now = GetTimer()->GetTickCount();
    m_nRecvBytes = 0;
    m_nAckBytes = 0;
    m_nAcks = 0;
    m_nSendBytes = 1;
    m_nResendBytes = 0;
    m_nDupPackets = 0;
    m_nOutWndPackets = 0;
    m_tStart = now;
    m_nFecPercent = 0;
    m_nSendWndEnd = 0;
    m_nLossPercent = 0;
    m_nRecvWndEnd = 0;
    m_nCurRecvSpeed = 0;
    m_nCurSendSpeed = 0;
    m_tLastRefresh = now;
    m_nLastRtt = kResetRtt;
    m_nSmoothRtt = kResetRtt;
    m_nInFlight = 0;
    m_nBdp = 0;
    m_nSendRate = 0;
    m_nBucket = 0;
    m_nTailProbes = 0;
    for (int i = 0; i < 2; ++i) {
        m_nMsgWritten[i] = 0;
        m_nMsgRead[i] = 0;
    }
    m_nFecRebuilt = 0;
    m_nRecvPackets = 0;
    m_nAcksRecv = 0;
    m_nMsgsSent = 0;
    m_nBuffsSent = 0;
    m_nPeriodResendBytes = 0;
    m_nPeriodSendBytes = 1;
    m_nPrevAckBytes = 0;
    m_nPrevRecvBytes = 0;
}

namespace {
// Bytes per second since the last refresh; advances prev. A Reset from the
// application's thread may zero the counter after prev was taken: count 0 then
// rather than a wrapped difference.
uint64_t Rate(const KivRelaxed<uint64_t>& counter, KivRelaxed<uint64_t>& prev, uint64_t t) {
    uint64_t now = counter;
    uint64_t before = prev;
    prev = now;
    return now >= before ? (now - before) * 1000u / t : 0;
}
}  // namespace

void CKivInfo::UpDateCurrentSpeed() {
    uint64_t t = KivGetSpanTime(m_tLastRefresh.Get());
    if (t <= kMinRefreshMs)
        return;
    m_tLastRefresh = GetTimer()->GetTickCount();
    m_nCurSendSpeed = Rate(m_nAckBytes, m_nPrevAckBytes, t);
    m_nCurRecvSpeed = Rate(m_nRecvBytes, m_nPrevRecvBytes, t);
}

namespace {
float ResendShare(uint64_t resent, uint64_t sent) { return static_cast<float>(resent * 1000u / sent) / 1000.0f; }
}  // namespace

// Resent bytes are part of the sent bytes, yet the counters are separate
// words, counted one after the other on the protocol thread, while another
// thread may read them or Reset them. A resend counted across a Reset (its
// sent bytes before it, its resent bytes after) leaves resent above sent, and
// a reader that stalls between its two loads pairs an old figure with a new
// one. So the resent counter, counted second, is read first, and the share is
// capped at 1.
float CKivInfo::GetLostRate() {
    uint64_t resent = m_nResendBytes;
    uint64_t sent = m_nSendBytes;
    if (sent == 0)
        return 0.0f;
    return ResendShare(resent < sent ? resent : sent, sent);
}

float CKivInfo::GetLostRate2() {
    uint64_t resent = m_nPeriodResendBytes;
    uint64_t sent = m_nPeriodSendBytes;
    if (resent == 0 || resent > sent)
        return 0.0f;
    return ResendShare(resent, sent);
}

int64_t CKivInfo::GetLastAvgSendSpeed() { return m_pOwner ? m_pOwner->GetAvgDeliveryRate() : 0; }
