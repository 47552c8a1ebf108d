// Two engines on loopback over real UDP sockets, through the real engine,
// stream, sockets and sender: the main job end to end (StreamScenario.h).

#include <gtest/gtest.h>

#include "support/StreamScenario.h"

namespace {

using kivtest::Scaled;

TEST(StreamLoopback, DISABLED_BytesMessagesAndDatagramsBothWaysThenOrderlyClose) {
    kivtest::Scenario sc;
    sc.ab.bytes = Scaled<uint64_t>(1ull << 30, 8ull << 20);
    sc.ab.msgs = Scaled<uint32_t>(100000, 2000);
    sc.ab.seed = 1;
    sc.ba = sc.ab;
    sc.ba.seed = 2;
    kivtest::RunStreamScenario(sc);
}

}  // namespace
