#pragma once
// Per-stream configuration record of the protocol machine: 19 signed 32-bit
// words. Applications and the option calls write words directly.

#include <cstdint>
#include <cstring>

struct KivCfg {
    static constexpr int kWords = 19;
    // Words the link engine reads.
    static constexpr int kExpectLoss = 4;  // tenths of a percent
    static constexpr int kFixedRate = 5;   // bytes per second; 0: the rate controller decides
    static constexpr int kRateMax = 6;
    static constexpr int kRateMin = 7;
    static constexpr int kGameMode = 8;

    KivCfg() {
        memset(w, 0, sizeof(int32_t) * 18);
        w[1] = 256;
        w[2] = 131072;
        w[3] = 1300;
        w[4] = 100;
        w[9] = 1;
        w[15] = 4;
        w[17] = 50;
        w[18] = 50;
    }

    int32_t w[kWords];
};
static_assert(sizeof(KivCfg) == 19 * 4, "KivCfg is 19 words");
