// The pin factories start what an engine starts (the loss table, the
// reclamation tick and the sender's threads) before their first object, and
// every pin takes a distinct id from the process-wide allocator.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/KivInit.h"
#include "tembrix/ITCPInOutPin.h"
#include "tembrix/IUDPInOutPin.h"

TEST(PinFactories, StartTheProcessServicesOfAnEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int kind = 0; kind < 2; ++kind) {
        EXPECT_EXIT(
            {
                CKivInit* init = GetKivInitInstance();
                if (init->LazyServicesStarted() || init->SenderStarted())
                    exit(2);
                if (kind == 0)
                    CreateTCPInOutPin()->Destroy();
                else
                    CreateUDPInOutPin()->Destroy();
                exit(init->LazyServicesStarted() && init->SenderStarted() && init->m_SendEngine.IsRunning() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (kind == 0 ? "CreateTCPInOutPin" : "CreateUDPInOutPin");
    }
}

TEST(PinFactories, PinsTakeDistinctIdsAndGiveThemBack) {
    const int64_t before = GetKivInitInstance()->m_StreamID.GetCount();
    std::set<uint16_t> ids;
    ITCPInOutPin* t[4];
    IUDPInOutPin* u[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = CreateTCPInOutPin();
        u[i] = CreateUDPInOutPin();
        ids.insert(t[i]->GetID());
        ids.insert(u[i]->GetID());
    }
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(GetKivInitInstance()->m_StreamID.GetCount(), before + 8);
    for (int i = 0; i < 4; ++i) {
        t[i]->Destroy();
        u[i]->Destroy();
    }
    // UDP pins give their id back at their last reference, after reclamation.
    EXPECT_LE(GetKivInitInstance()->m_StreamID.GetCount(), before + 4);
}
