#pragma once
// The process-wide configuration record. Its layout is public: applications
// read and write the fields directly through the pointer GetKivGlobalCfg returns.

#include <cstddef>
#include <cstdint>

#include "tembrix/KivDefs.h"

#pragma pack(push, 1)
struct KivGlobalCfg {
    int32_t alive;           // 1 while the library is initialised
    int32_t verMajor;        // 3
    int32_t verMinor;        // 3, printed as "%03d"
    int32_t algoWaitMs;      // idle wait of the algorithm workers, 1
    int32_t datagramSize;    // 1300; sizes the receive slots
    int32_t p2pStatusFast;   // 0: P2P status line every 60 s, else every 1 s
    int32_t streamStatsLog;  // non-zero: streams log FEC/send statistics every 5 s
    int32_t sendThreads;     // 0 gives 2 sender threads, above 4 gives 4
    int32_t reserved1;
    int32_t timerShards;  // below 1 gives 2, above 4 gives 4
    int32_t reserved2;
    int32_t reserved3;
    int32_t p2pOwnSockets;  // 1: rendezvous and relay channels open their own sockets
    int64_t reserved4;
    char recvSuffix[10];   // ".TKIV"
    IKivLogSink* logSink;  // used when logCallback is not set
    int32_t logOff;        // non-zero drops every log line
    KivLogCallback logCallback;
};
#pragma pack(pop)

static_assert(offsetof(KivGlobalCfg, datagramSize) == 16, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, streamStatsLog) == 24, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, sendThreads) == 28, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, reserved4) == 52, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, recvSuffix) == 60, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, logSink) == 70, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, logOff) == 78, "KivGlobalCfg layout");
static_assert(offsetof(KivGlobalCfg, logCallback) == 82, "KivGlobalCfg layout");
static_assert(sizeof(KivGlobalCfg) == 90, "KivGlobalCfg layout");

extern "C++" {
// Runs the library's one-time initialisation if needed; never fails.
KIV_API KivGlobalCfg* GetKivGlobalCfg();
// Idempotent one-time initialisation of the library.
KIV_API void KivInit();
}
