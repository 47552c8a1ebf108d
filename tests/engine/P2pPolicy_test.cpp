// The per-engine policy of the serving roles: every role starts off, the hold
// times start at their defaults, and a replaced record reads back whole.

#include <gtest/gtest.h>

#include <cstring>

#include "tembrix/ITembrix.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

// Owns the engine for one test: the destructor runs even when an ASSERT leaves the body early, and
// it skips a null engine, so the ASSERT_NE on a failed creation can return cleanly.
struct EngineHolder {
    ITembrix* engine = CreateTembrix();
    ~EngineHolder() {
        if (engine)
            engine->Destroy();
    }
};

TEST(P2pPolicy, DefaultsKeepEveryServingRoleOff) {
    EngineHolder h;
    ASSERT_NE(h.engine, nullptr);
    KivP2pPolicy p;
    ASSERT_EQ(GetKivP2pPolicy(h.engine, &p), 1);
    EXPECT_EQ(p.relayServer, 0);
    EXPECT_EQ(p.rendezvousServer, 0);
    EXPECT_EQ(p.messageServer, 0);
    EXPECT_EQ(p.messageServerUserList, 0);
    EXPECT_EQ(p.punchStrictSource, 1);
    EXPECT_EQ(p.relayEndHoldMs, KIV_P2P_POLICY_DEFAULT_RELAY_END_HOLD_MS);
    EXPECT_EQ(p.rendezvousLegHoldMs, KIV_P2P_POLICY_DEFAULT_RENDEZVOUS_LEG_HOLD_MS);
}

TEST(P2pPolicy, ReplacedRecordReadsBackAndBadInputIsRefused) {
    EngineHolder h;
    ASSERT_NE(h.engine, nullptr);
    // The braces fill the fields in declaration order, so a field moved or inserted in the struct
    // changes what these numbers mean.
    KivP2pPolicy in{1, 0, 1, 250, 0, 1, 1};
    ASSERT_EQ(SetKivP2pPolicy(h.engine, &in), 1);
    KivP2pPolicy out{};
    ASSERT_EQ(GetKivP2pPolicy(h.engine, &out), 1);
    // Comparing the raw bytes covers the whole record, including fields that no line here names.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);

    // Starts from the accepted record and spoils one field, so the refusal can only come from the
    // negative hold time.
    KivP2pPolicy negative = in;
    negative.relayEndHoldMs = -1;
    EXPECT_EQ(SetKivP2pPolicy(h.engine, &negative), 0);
    EXPECT_EQ(SetKivP2pPolicy(h.engine, nullptr), 0);
    EXPECT_EQ(SetKivP2pPolicy(nullptr, &in), 0);
    EXPECT_EQ(GetKivP2pPolicy(h.engine, nullptr), 0);
    ASSERT_EQ(GetKivP2pPolicy(h.engine, &out), 1);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}

}  // namespace
