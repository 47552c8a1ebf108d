/*
 * Checks the traffic counters of CKivInfo and the figures derived from them: speeds, speed texts
 * and loss rates. The tests write the counter fields directly, move a virtual clock where elapsed
 * time matters, and compare the results with values worked out by hand. Where a clock is used it
 * is built before the object, whose start times are taken from it at construction. The last test
 * counts on one thread while another reads and resets, so it can check only bounds, not exact
 * figures.
 */
#include "link/KivInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/VirtualClock.h"

namespace {
// Also checks for each value that the returned count equals the length of the text written.
std::string SpeedText(uint64_t u) {
    char buf[KIV_SPEED_STR_MAX];
    int n = CKivInfo::FormatSpeed(buf, sizeof buf, u);
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    return buf;
}

class FixedRateOwner : public IKivInfoOwner {
public:
    int64_t GetAvgDeliveryRate() override { return 123456; }
};
}  // namespace

TEST(KivInfo, SpeedTexts) {
    struct Case {
        uint64_t u;
        const char* text;
    };
    // The unit follows from the byte count before rounding, so a value just below a step keeps the
    // smaller unit: 1048575 / 1024 is 1023.999, which prints as 1024.00KB and not 1.00MB.
    const Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {1048575, "1024.00KB"},
        {1048576, "1.00MB"},
        {0x3fffffff, "1024.00MB"},
        {1073741824, "1.00GB"},
        {2147483648ull + 1073741823ull, "2.99GB"},  // GB keeps two truncated decimals
        {~0ull, "17179869184.00GB"},                // no overflow in the GB arithmetic
    };
    for (const Case& tc : cases)
        EXPECT_EQ(SpeedText(tc.u), tc.text) << tc.u;
    char small[4];
    // On truncation the result is the number of characters stored, not the length the full
    // "1.00MB" would need as snprintf would return.
    EXPECT_EQ(CKivInfo::FormatSpeed(small, sizeof small, 1048576), 3);
    EXPECT_STREQ(small, "1.0");
}

TEST(KivInfo, ResetValues) {
    VirtualClock clock(500000);
    CKivInfo info;
    info.m_nResendBytes = 7;
    info.m_nRecvBytes = 9;
    info.m_nMsgRead[1] = 3;
    info.m_nFecRebuilt = 2;
    clock.Advance(1000);
    info.Reset();
    EXPECT_EQ(info.m_tStart, 501000u);
    EXPECT_EQ(info.m_tLastRefresh, 501000u);
    EXPECT_EQ(info.m_nLastRtt, 10000);
    EXPECT_EQ(info.m_nSmoothRtt, 10000);
    // The sent counters restart at 1, not 0, unlike the other byte counters.
    EXPECT_EQ(info.m_nSendBytes, 1u);
    EXPECT_EQ(info.m_nPeriodSendBytes, 1u);
    EXPECT_EQ(info.m_nResendBytes, 0u);
    EXPECT_EQ(info.m_nRecvBytes, 0u);
    EXPECT_EQ(info.m_nMsgRead[1], 0u);
    EXPECT_EQ(info.m_nFecRebuilt, 0u);
    EXPECT_EQ(info.GetLostRate(), 0.0f);
    EXPECT_EQ(info.GetLostRate2(), 0.0f);
    EXPECT_EQ(info.GetInfo(), 0);
}

TEST(KivInfo, AverageSpeedSinceReset) {
    VirtualClock clock(100000);
    CKivInfo info;
    IKivInfo* api = &info;
    EXPECT_EQ(api->GetSpeed(0), 0u);  // no time has passed
    info.m_nRecvBytes = 3000;
    info.m_nAckBytes = 1500;
    // Speeds are bytes per second over the time since the start: 3000 bytes in 2000 ms give 1500,
    // and 1500 / 1024 prints as 1.46KB. Index 0 reads the received bytes, index 1 the acknowledged
    // ones.
    clock.Advance(2000);
    EXPECT_EQ(api->GetSpeed(0), 1500u);
    EXPECT_EQ(api->GetSpeed(1), 750u);
    char buf[KIV_SPEED_STR_MAX];
    EXPECT_EQ(api->GetSpeedStr(buf, 0, 0), 6);
    EXPECT_STREQ(buf, "1.46KB");
}

TEST(KivInfo, CurrentSpeedRefreshesAfter100ms) {
    VirtualClock clock(200000);
    CKivInfo info;
    IKivInfo* api = &info;
    info.m_nRecvBytes = 10000;
    info.m_nAckBytes = 4000;
    clock.Advance(100);  // not more than 100 ms: nothing changes
    api->UpDateCurrentSpeed();
    EXPECT_EQ(api->GetCurrentSpeed(0), 0u);
    EXPECT_EQ(info.m_tLastRefresh, 200000u);
    // Now 200 ms have passed since the last refresh, as the skipped call did not move it: 10000
    // bytes * 1000 / 200 = 50000.
    clock.Advance(100);
    api->UpDateCurrentSpeed();
    EXPECT_EQ(api->GetCurrentSpeed(0), 50000u);
    EXPECT_EQ(api->GetCurrentSpeed(1), 20000u);
    info.m_nRecvBytes += 500;
    clock.Advance(50);  // twice within 100 ms: speeds stay
    api->UpDateCurrentSpeed();
    EXPECT_EQ(api->GetCurrentSpeed(0), 50000u);
    // The window is 50 + 450 = 500 ms and holds only the 500 new bytes, hence 1000 per second; no
    // new acknowledged bytes means 0.
    clock.Advance(450);
    api->UpDateCurrentSpeed();
    EXPECT_EQ(api->GetCurrentSpeed(0), 1000u);
    EXPECT_EQ(api->GetCurrentSpeed(1), 0u);
    char buf[KIV_SPEED_STR_MAX];
    api->GetSpeedStr(buf, 0, 1);
    EXPECT_STREQ(buf, "1000B");
    // A reset from another thread between refreshes gives 0, not a wrapped difference.
    info.m_nPrevRecvBytes = 1u << 20;
    clock.Advance(200);
    api->UpDateCurrentSpeed();
    EXPECT_EQ(api->GetCurrentSpeed(0), 0u);
}

TEST(KivInfo, LostRates) {
    CKivInfo info;
    info.m_nSendBytes = 3000;
    info.m_nResendBytes = 250;
    EXPECT_FLOAT_EQ(info.GetLostRate(), 0.083f);  // 250000 / 3000 = 83 thousandths
    info.m_nSendBytes = 0;
    EXPECT_EQ(info.GetLostRate(), 0.0f);

    info.m_nPeriodSendBytes = 1000;
    info.m_nPeriodResendBytes = 500;
    EXPECT_FLOAT_EQ(info.GetLostRate2(), 0.5f);
    // Unlike GetLostRate, which caps at 1, this rate falls to 0 when the resent bytes exceed the
    // sent ones.
    info.m_nPeriodResendBytes = 1001;  // more resent than sent: no figure
    EXPECT_EQ(info.GetLostRate2(), 0.0f);
}

TEST(KivInfo, AverageSendSpeedComesFromTheOwner) {
    CKivInfo info;
    EXPECT_EQ(info.GetLastAvgSendSpeed(), 0);
    FixedRateOwner owner;
    info.SetOwner(&owner);
    EXPECT_EQ(static_cast<IKivInfo&>(info).GetLastAvgSendSpeed(), 123456);
    // Reset clears figures but must keep the owner pointer.
    info.Reset();
    EXPECT_EQ(info.GetOwner(), &owner);
}

// The protocol thread counts while the application reads and resets.
// The counters as a Reset on another thread can leave them: a resend's sent
// bytes counted before the Reset, its resent bytes after it. The loss rate is
// a share of the sent bytes and stays within [0, 1].
TEST(KivInfo, LostRateStaysAShareAcrossAConcurrentReset) {
    CKivInfo info;
    info.m_nResendBytes += 1400;  // m_nSendBytes is 1 after the reset
    EXPECT_EQ(info.GetLostRate(), 1.0f);
    // Sent bytes are now 1 + 1399 = 1400, exactly a full share; the next 1400 halve it.
    info.m_nSendBytes += 1399;
    EXPECT_EQ(info.GetLostRate(), 1.0f);
    info.m_nSendBytes += 1400;
    EXPECT_FLOAT_EQ(info.GetLostRate(), 0.5f);
}

TEST(KivInfo, ConcurrentCountingAndReading) {
    CKivInfo info;
    std::atomic<bool> done{false};
    std::thread counter([&] {
        for (int i = 0; i < 20000; ++i) {
            info.m_nRecvBytes += 100;
            info.m_nAckBytes += 50;
            info.m_nSendBytes += 60;
            info.m_nResendBytes += 1;
            info.UpDateCurrentSpeed();
        }
        done.store(true, std::memory_order_release);
    });
    char buf[KIV_SPEED_STR_MAX];
    int reads = 0;
    // At least ten reads happen even if the counter thread finishes first, and the first one
    // already triggers a Reset.
    while (!done.load(std::memory_order_acquire) || reads < 10) {
        info.GetSpeedStr(buf, reads & 1, reads & 2);
        float lost = info.GetLostRate();
        EXPECT_GE(lost, 0.0f);
        EXPECT_LE(lost, 1.0f);
        if (reads % 1000 == 0)
            info.Reset();
        ++reads;
    }
    // The thread captures info and done by reference, so it must end before they go out of scope.
    counter.join();
}
