/*
 * Checks a scope guard that logs one warning when its lifetime reaches a limit. A virtual clock
 * supplies the time and a log capture collects the lines, so no test has to wait.
 */
#include "base/CallBackTimeOut.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/VirtualClock.h"

namespace {
struct WatchCase {
    // Null is a case of its own, so it must not reach the string building below.
    const char* name;
    int limit;
    uint64_t elapsed;
    bool warns;
};

// 1999, 2000 and 2500 against a limit of 2000 pin the comparison as "at or past".
const WatchCase kCases[] = {
    {"cb", 2000, 1999, false},   {"cb", 2000, 2000, true},
    {"cb", 2000, 2500, true},    {"zero", 0, 0, true},  // limit 0 always warns
    {"neg", -1, 5000000, false},                        // a negative limit never warns
    {nullptr, 0, 9000, false},                          // no name: inert
    {"pass", 5, 5, true},
};
}  // namespace

TEST(CallBackTimeOut, WarnsOnceAtOrPastTheLimit) {
    for (const WatchCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " limit " << c.limit << " elapsed "
                                        << c.elapsed);
        VirtualClock clock(1000000);
        LogCapture log;
        {
            // The inner scope ends the guard's life before the log is read.
            CCallBackTimeOut w(c.name, c.limit);
            clock.Advance(c.elapsed);
        }
        std::vector<std::string> lines = log.Lines();
        if (c.warns) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0],
                      std::string("warning! ") + c.name + " call back timeout " + std::to_string(c.elapsed) + " ms\n");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(CallBackTimeOut, ClockGoingBackCountsAsDistance) {
    VirtualClock clock(1000000);
    LogCapture log;
    {
        CCallBackTimeOut w("back", 2000);
        // Three seconds backwards reads as 3000 ms, past the limit of 2000.
        clock.Set(1000000 - 3000);
    }
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "warning! back call back timeout 3000 ms\n");
}
