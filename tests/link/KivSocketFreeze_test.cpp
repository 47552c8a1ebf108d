// The byte channel's send freeze during a receive silence, and its end.

#include <gtest/gtest.h>

#include <vector>

#include "support/MachinePair.h"

namespace {

using sim::MachinePair;

bool IsByteChannelAck(const uint8_t* d, size_t n) {
    return n >= kUdpHeadSize && (d[20] & kUdpTypeMask) == kUdpTypeAck && (d[20] & kUdpTypeChannel);
}

// A small message's acknowledgement is late enough for the silence to freeze
// the byte channel, and it is the only answer: it echoes the transmission the
// freeze began with, not a later probe. Nothing is in flight afterwards, so no
// later transmission can be echoed; the next message must still go out.
TEST(KivSocketFreeze, LateAckOfTheLastPacketEndsTheFreeze) {
    MachinePair s(sim::MachinePath(100, 20));
    s.Make();
    ASSERT_TRUE(s.Connect());
    s.sched.RunFor(sim::Ms(100));
    CKivSocket& m = s.a->Sock();
    bool holding = true;
    std::vector<uint8_t> firstAck;
    s.link->SetDropHook([&](sim::SimSide from, uint64_t, const uint8_t* d, size_t n) {
        if (from != sim::SimSide::kB || !holding)
            return false;
        if (firstAck.empty() && IsByteChannelAck(d, n))
            firstAck.assign(d, d + n);
        return true;
    });
    int messages = 0;
    s.b->m_onMessage = [&](int ch, CPacketRef*) {
        if (ch == 1)
            ++messages;
    };
    const uint8_t marker[] = {'b', 'y', 'e', 'b', 'y', 'e', '!'};
    ASSERT_TRUE(s.a->AppSend(1, marker, sizeof marker));
    ASSERT_TRUE(s.RunUntil([&] { return m.m_bFrozen.Get() != 0 && !firstAck.empty(); }, sim::Sec(5)));
    holding = false;
    s.a->Inject(firstAck.data(), firstAck.size(), s.b->SelfAddr());
    ASSERT_TRUE(
        s.RunUntil([&] { return m.m_SendChannel[1].m_nWndBase == m.m_SendChannel[1].m_nNextSeq; }, sim::Sec(1)));
    // The answer echoes nothing sent after the freeze began.
    EXPECT_GE(static_cast<int32_t>(m.m_nFreezeMark - m.m_SendChannel[1].m_nHighEcho), 0);
    EXPECT_EQ(m.m_bFrozen.Get(), 0u);
    const uint8_t next[] = {'n', 'e', 'x', 't'};
    ASSERT_TRUE(s.a->AppSend(1, next, sizeof next));
    EXPECT_TRUE(s.RunUntil([&] { return messages >= 2; }, sim::Sec(5))) << "messages " << messages;
    EXPECT_TRUE(s.a->BrokenReasons().empty());
}

}  // namespace
