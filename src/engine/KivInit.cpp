// Library bootstrap: the once-only initialisation and the global configuration.

#include <string.h>

#include <atomic>
#include <mutex>

#include "tembrix/KivGlobalCfg.h"

namespace {
// Constant-initialised, so the guard works before any static initialiser runs.
std::atomic<int> s_initFlag{0};
std::mutex s_initMutex;

KivGlobalCfg* CfgRecord() {
    static KivGlobalCfg s_cfg;  // zero-filled as a static
    return &s_cfg;
}

void WriteDefaults() {
    KivGlobalCfg* c = CfgRecord();
    c->verMajor = 3;
    c->verMinor = 3;
    c->algoWaitMs = 1;
    c->datagramSize = 1300;
    c->p2pStatusFast = 0;
    c->streamStatsLog = 0;
    c->sendThreads = 0;
    c->reserved1 = 0;
    c->reserved2 = 0;
    c->reserved3 = 0;
    c->timerShards = 0;
    c->reserved4 = 0;
    c->p2pOwnSockets = 0;
    memset(c->recvSuffix, 0, sizeof c->recvSuffix);
    strcpy(c->recvSuffix, ".TKIV");
    c->logSink = nullptr;
    c->logOff = 0;
    c->alive = 1;
    c->logCallback = nullptr;
}
}  // namespace

void KivInit() {
    if (s_initFlag.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> lock(s_initMutex);
        if (s_initFlag.load(std::memory_order_relaxed))
            return;
        // Set before the work so the nested calls the work makes return at once.
        s_initFlag.store(1, std::memory_order_release);
    }
    WriteDefaults();
}

KivGlobalCfg* GetKivGlobalCfg() {
    KivGlobalCfg* c = CfgRecord();
    KivInit();
    return c;
}

namespace {
struct KivAutoInit {
    KivAutoInit() { KivInit(); }
} s_kiv_auto_init;
}  // namespace
