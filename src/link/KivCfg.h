#pragma once
// Per-stream configuration record of the protocol machine: 19 signed 32-bit
// words. Applications and the option calls write words directly.

#include <cstdint>
#include <cstring>

struct KivCfg {
    static constexpr int kWords = 19;
    // Words the engine's defaults name.
    static constexpr int kMsgWindow = 1;   // channel 0 window, packets
    static constexpr int kByteWindow = 2;  // channel 1 window, packets
    static constexpr int kPacketSize = 3;
    // Words the link engine reads.
    static constexpr int kExpectLoss = 4;  // tenths of a percent
    static constexpr int kFixedRate = 5;   // bytes per second; 0: the rate controller decides
    static constexpr int kRateMax = 6;
    static constexpr int kRateMin = 7;
    static constexpr int kGameMode = 8;
    // Word the engine's Connect reads in its pre-create record: seconds; 0
    // keeps the engine's connect time-out.
    static constexpr int kConnectTimeOutS = 10;
    // The expected loss word counts tenths of a percent.
    static constexpr int32_t kLossTenths = 10;

    // Every word, in order; the ones not named above are kept for the
    // application and not read by the engine.
    static constexpr int32_t kDefaults[kWords] = {0, 256, 131072, 1300, 100, 0, 0, 0,  0, 1,
                                                  0, 0,   0,      0,    0,   4, 0, 50, 50};

    KivCfg() { memcpy(w, kDefaults, sizeof(w)); }

    int32_t w[kWords];
};
static_assert(sizeof(KivCfg) == KivCfg::kWords * 4, "KivCfg is 19 words");
