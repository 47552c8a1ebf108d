#pragma once
// Round-trip figures of one link, in milliseconds. The smoothed value only
// falls while samples arrive; it rises only through SetMinRtt or Reset.

#include <cstdint>

#include "link/Relaxed.h"

class CRtt {
public:
    // Every time-out derived from these stays long until the first sample.
    static constexpr int32_t kInitialRtt = 10000;
    static constexpr int32_t kT1Margin = 100;  // T1 = S + 100
    static constexpr int32_t kT2Margin = 200;  // T2 = S + 200 after a sample
    static constexpr int32_t kSnapRange = 69;  // previous sample this close to the minimum snaps S to it
    static constexpr int32_t kFloorNear = 69;  // SetMinRtt: up to minimum + 69 gives the minimum
    static constexpr int32_t kFloorFar = 280;  // SetMinRtt: beyond minimum + 280 gives minimum + 70
    static constexpr int32_t kFloorStep = 70;
    static constexpr int32_t kT2Floor = 100;  // T2 = 2 * max(S, 100) + 100 after SetMinRtt

    CRtt() { Reset(); }
    virtual ~CRtt() = default;

    void Reset();
    // One sample; a non-zero reset flag makes a sample below S the new base.
    void SetRtt(int sample, long reset);
    // Puts S near the floor (entering the rate controller's quick mode).
    void SetMinRtt(int m);

    // Written on the stream's algorithm and timer threads, read from anywhere.
    KivRelaxed<int32_t> m_nLatest;  // the most recent sample (at least 1)
    KivRelaxed<int32_t> m_nSRtt;    // smoothed RTT S
    KivRelaxed<int32_t> m_nMinRtt;  // lowest smoothed value since Reset
    KivRelaxed<int32_t> m_nT1;      // short time-out
    KivRelaxed<int32_t> m_nT2;      // long time-out
};
