#pragma once
// The FEC code-rate choice: the (k, n) of the next encode group from the loss
// the link expects (L, percent). Game modes 1-3 and the others use a fixed
// table; mode 0 adapts: a strong code while the link warms up, is held after
// high loss or carries few groups a second, a light one otherwise.

#include <cstdint>

class CFecChoice {
public:
    // A (k, n) code: k data packets protected by n - k repair packets.
    struct Code {
        int k;
        int n;
    };
    // The codes of the losses up to maxLoss (inclusive), in rising order.
    struct Band {
        int maxLoss;
        Code code;
    };

    // A channel's first group, before any choice: channel 0, channel 1.
    static constexpr Code kFirstCode[2] = {{5, 7}, {5, 6}};
    static constexpr Code kLightCode = {9, 10};
    static constexpr Code kStrongCode = {2, 4};

    // Game mode 1: by loss, then kMode1TopCode above the last band.
    static constexpr Band kMode1Bands[] = {{14, {3, 4}}, {34, {2, 4}}};
    static constexpr Code kMode1TopCode = {1, 4};
    static constexpr Code kMode2Code = {1, 3};
    static constexpr Code kMode3Code = {1, 4};

    // Mode 0. Up to kLowLoss the light code, or the strong one while warm,
    // held or slow; then the bands; kStrongCode above the last band.
    static constexpr int kLowLoss = 11;
    static constexpr Band kAdaptiveBands[] = {{17, {7, 8}}, {23, {6, 7}}, {29, {3, 4}}};
    // A one-second window above this loss counts as high-loss; two in a row
    // hold the strong code for kHoldMs.
    static constexpr int kHighLoss = 23;
    static constexpr uint64_t kWarmMs = 10000;
    static constexpr uint64_t kHoldMs = 60000;
    static constexpr uint64_t kWindowMs = 999;
    // Fewer groups in a window make the link slow; more than kBusyWinsEnd busy
    // windows in a row of low loss end warm-up and hold.
    static constexpr int kBusyGroups = 30;
    static constexpr int kBusyWinsEnd = 2;

    // What the adaptive choice's log line shows besides the choice.
    struct LinkFigures {
        int32_t peerMinLoss = 0;
        int32_t lastLoss = 0;
        int32_t rttLatest = 0;
        int32_t rttT1 = 0;
        int64_t rate = 0;
        int32_t rateMode = 0;
    };

    // The fixed-mode table (mode 0 is adaptive: see Adaptive).
    static void ByMode(int mode, int L, int* k, int* n);
    // The repair share of a (k, n) code, in percent.
    static int PercentOf(int k, int n) { return 100 + (-100 * k) / n; }

    // Mode 0, called once per completed encode group at time now (ms).
    void Adaptive(uint64_t now, int L, const LinkFigures& fig, int* k, int* n);
    void Reset() { *this = CFecChoice(); }

private:
    static Code InBands(const Band* bands, int count, int L, Code above);
    // One-second window bookkeeping: high-loss hold, busy windows.
    void CloseWindow(uint64_t now, int L);

    uint64_t m_tHold = 0;
    uint64_t m_tWarmEnd = 0;
    uint64_t m_tWinStart = 0;
    int32_t m_nWinGroups = 0;
    int32_t m_nLastWinGroups = 0;
    uint64_t m_tLog = 0;
    int32_t m_nHiLossWins = 0;
    int32_t m_nBusyWins = 0;
};
