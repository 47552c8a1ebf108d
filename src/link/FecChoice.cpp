/*
 * Picks the (k, n) code of the next encode group from the expected loss. ByMode is a plain lookup
 * that keeps no state. Adaptive counts groups in windows of about a second and has CloseWindow
 * update the warm-up and hold deadlines before it chooses, so a closing window already affects the
 * choice at hand.
 */
#include "link/FecChoice.h"

#include "base/DebugStr.h"

CFecChoice::Code CFecChoice::InBands(const Band* bands, int count, int L, Code above) {
    // Bands rise, so the first match is the tightest: in mode 1 a loss of 14 gives (3, 4), 15
    // gives (2, 4) and 35 falls through to (1, 4).
    for (int i = 0; i < count; ++i)
        if (L <= bands[i].maxLoss)
            return bands[i].code;
    return above;
}

void CFecChoice::ByMode(int mode, int L, int* k, int* n) {
    Code c;
    switch (mode) {
        case 1:
            c = InBands(kMode1Bands, sizeof(kMode1Bands) / sizeof(kMode1Bands[0]), L, kMode1TopCode);
            break;
        case 2:
            c = kMode2Code;
            break;
        case 3:
            c = kMode3Code;
            break;
        default:
            c = kLightCode;
            break;
    }
    *k = c.k;
    *n = c.n;
}

void CFecChoice::CloseWindow(uint64_t now, int L) {
    m_nLastWinGroups = m_nWinGroups;
    m_nWinGroups = 0;
    m_tWinStart = now;
    if (L > kHighLoss) {
        ++m_nHiLossWins;
        if (m_nHiLossWins > 1)
            m_tHold = now + kHoldMs;
        m_nBusyWins = 0;
        return;
    }
    m_nHiLossWins = 0;
    if (L > kLowLoss || m_nLastWinGroups < kBusyGroups) {
        m_nBusyWins = 0;
        return;
    }
    ++m_nBusyWins;
    // The third busy window in a row gets here. Setting m_tWarmEnd to now, not 0, keeps Adaptive
    // from starting a new warm-up.
    if (m_nBusyWins > kBusyWinsEnd) {
        m_tWarmEnd = now;
        m_tHold = now;
        m_nBusyWins = 0;
    }
}

void CFecChoice::Adaptive(uint64_t now, int L, const LinkFigures& fig, int* k, int* n) {
    if (m_tWarmEnd == 0) {
        m_tWinStart = now;
        m_tWarmEnd = now + kWarmMs;
    }
    ++m_nWinGroups;
    if (now - m_tWinStart > kWindowMs)
        CloseWindow(now, L);
    // Zero means no window has closed yet, which does not count as slow.
    const int slow = m_nLastWinGroups >= 1 && m_nLastWinGroups < kBusyGroups ? 1 : 0;
    const bool warm = now < m_tWarmEnd, hold = now < m_tHold;
    Code c;
    if (L <= kLowLoss)
        c = warm || hold || slow ? kStrongCode : kLightCode;
    else
        c = InBands(kAdaptiveBands, sizeof(kAdaptiveBands) / sizeof(kAdaptiveBands[0]), L, kStrongCode);
    *k = c.k;
    *n = c.n;
    if (now - m_tLog > kWindowMs) {
        m_tLog = now;
        DebugStr(
            "FECLNK felost:%d sugess:%d lostrate:%d rtt:%d grtt:%d slow:%d warm:%d hold:%d winRate:%d k:%d n:%d "
            "fecp:%d B:%lld st:%d\n",
            L, fig.peerMinLoss, fig.lastLoss, fig.rttLatest, fig.rttT1, slow, warm ? 1 : 0, hold ? 1 : 0,
            m_nLastWinGroups, c.k, c.n, PercentOf(c.k, c.n), static_cast<long long>(fig.rate), fig.rateMode);
    }
}
