#pragma once
// Counters that return to their start once engines and streams are gone:
// stream objects in use (not parked in the stream pool), packet buffers in
// use (not parked in the buffer pool). Pool parking is bypassed while a
// baseline is held, so parked objects do not hide a leak from the
// sanitizers, and reclamation is stepped until retired streams settled.

#include <gtest/gtest.h>

#include "base/KivBuff.h"
#include "base/KivBuffPool.h"
#include "base/RefPool.h"
#include "base/ebr.h"
#include "stream/KivTcp.h"
#include "support/WaitFor.h"
#include "tembrix/ITembrix.h"

namespace kivtest {

inline void Quiesce() {
    for (int i = 0; i < 400; ++i) {
        ebar_advance_epoch();
        EpochRingFreelistAdvance();
        if (i % 8 == 7)
            ebr_global_reclaim_nodes();
    }
}

// Creates and destroys one engine, once per process: the first engine starts
// the pollers and the sender, which keep their receive slots and batches, so
// a baseline is taken after it.
struct WarmEngines {
    WarmEngines() {
        static const bool once = [] {
            ITembrix* e = CreateTembrix();
            e->Create("127.0.0.1", 0);
            e->Destroy();
            return true;
        }();
        (void)once;
    }
};

struct EngineBaseline {
    // exactBuffs: nothing but the streams under test used sockets, so the
    // buffers in use must come back exactly.
    explicit EngineBaseline(bool exactBuffs = false) : exact(exactBuffs) {}
    bool exact;
    bool bypass = SetBypass(true);
    bool settled = (Quiesce(), true);
    long streams = StreamsInUse();
    int64_t buffs = BuffsInUse();

    static long StreamsInUse() { return CKivTcp::m_tcpcount.GetT() - static_cast<long>(GetKivTcpPool(0)->GetCount()); }
    static int64_t BuffsInUse() {
        int64_t parked = 0;
        for (int c = 0; c < kKivBuffClasses; ++c)
            parked += GetKivBuffPool()->GetParkedCount(c);
        return CKivBuff::m_buffcount.GetT() - parked;
    }
    static bool SetBypass(bool on) {
        const bool old = KivPoolBypass();
        KivPoolSetBypass(on);
        return old;
    }
    void Expect() {
        Quiesce();
        EXPECT_EQ(StreamsInUse(), streams);
        // Otherwise fewer is fine: sockets of an earlier test in the same
        // process may still be giving their receive slots back.
        if (exact)
            EXPECT_EQ(BuffsInUse(), buffs);
        else
            EXPECT_LE(BuffsInUse(), buffs);
    }
    // Expect, once the datagrams still queued in the sender (each holds its
    // stream) have gone out, and late datagrams that the pollers still took
    // in after the streams went have been dropped.
    void ExpectSettled() {
        WaitFor([&] {
            Quiesce();
            return StreamsInUse() <= streams && (exact ? BuffsInUse() == buffs : BuffsInUse() <= buffs);
        });
        Expect();
    }
    ~EngineBaseline() { KivPoolSetBypass(bypass); }
};

}  // namespace kivtest
