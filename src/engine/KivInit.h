#pragma once
// The process-wide initialisation object: for now the
// reclamation tick and the teardown steps that exist. The sender, the
// identifier allocator, the per-peer loss table and the pools join it with
// their issues.

#include <cstdint>

#include "io/SendEngine.h"

void KivInit();

class CKivInit {
public:
    CKivInit();
    ~CKivInit();

    // The reclamation tick, run on worker role 3 about every 100 ms. It
    // ignores its argument. Until the worker role exists, tests
    // call it directly.
    static void EbrReclaimTimerCb(void*);

    // The reclamation part of the process-exit teardown (as far as its
    // other steps exist): status line, cleanup mode, forced
    // teardown of every thread record, drains of the node free lists, status
    // line. Run by the destructor; tests call it directly.
    static void EbrTeardown();

    // Tests only: forget the tick's five last-run times (its next call then
    // takes them all from the clock, as its first call does).
    static void ResetTickForTest();

    int32_t m_nIPMode = 1;
    // The process-wide sender; stopped by the destructor before the teardown.
    CSendEngine m_SendEngine;
};

CKivInit* GetKivInitInstance();
