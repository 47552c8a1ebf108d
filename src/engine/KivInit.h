#pragma once
// The process-wide initialisation object: it owns the reclamation tick and
// runs the process-exit teardown.

#include <cstdint>

class CKivLostManage;

void KivInit();

class CKivInit {
public:
    CKivInit();
    ~CKivInit();

    // The reclamation tick, run on worker role 3 about every 100 ms. It
    // ignores its argument.
    static void EbrReclaimTimerCb(void*);

    // The reclamation and pool part of the process-exit teardown: status
    // lines, cleanup mode, forced teardown of every thread record, drains of
    // the pools and node free lists. Run by the destructor; tests call it
    // directly.
    static void EbrTeardown();

    // Tests only: forget the tick's five last-run times (its next call then
    // takes them all from the clock, as its first call does).
    static void ResetTickForTest();

    // The per-peer loss table, made on the first call (any thread).
    static CKivLostManage* GetKivLostM();
    // Sweep of the table, run by the engine's 50 ms timer.
    static void MaintainLostM();
    // Deletes the table at library shutdown.
    static void FreeLostM();

    int32_t m_nIPMode = 1;
};

CKivInit* GetKivInitInstance();
