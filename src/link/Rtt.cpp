/*
 * Turns round-trip samples into a smoothed figure and two time-outs for one link, with the floor
 * pulling the smoothed figure down.
 */
#include "link/Rtt.h"

#include <algorithm>

void CRtt::Reset() {
    m_nLatest = kInitialRtt;
    m_nSRtt = kInitialRtt;
    m_nMinRtt = kInitialRtt;
    m_nT1 = kInitialRtt + kT1Margin;
    m_nT2 = kInitialRtt + kT1Margin;
}

void CRtt::SetRtt(int sample, long reset) {
    const int32_t c = std::max(sample, 1);
    int32_t s = m_nSRtt;
    int32_t minimum = m_nMinRtt;
    if (c < s) {
        if (reset) {
            s = c;
            minimum = c;
        } else {
            // With S 100 and a sample of 50 this gives 95, so T1 becomes 195 and T2 295.
            s = (c + 9 * s) / 10;
        }
        m_nT1 = s + kT1Margin;
        m_nT2 = s + kT2Margin;
        if (minimum > s)
            minimum = s;
        m_nMinRtt = minimum;
    }
    // The previous sample sat at the floor: the path is uncongested, so trust the floor.
    if (minimum + kSnapRange >= m_nLatest)
        s = minimum;
    m_nSRtt = s;
    // Stored last because the snap test above compares the previous sample.
    m_nLatest = c;
}

void CRtt::SetMinRtt(int m) {
    const int32_t minimum = m_nMinRtt;
    int32_t s;
    // With a minimum of 50, 400 gives 120, 200 stays 200 and 100 gives 50.
    if (m > minimum + kFloorFar)
        s = minimum + kFloorStep;
    else if (m > minimum + kFloorNear)
        s = m;
    else
        s = minimum;
    m_nSRtt = s;
    m_nT1 = s + kT1Margin;
    m_nT2 = 2 * std::max(s, kT2Floor) + kT1Margin;
}
