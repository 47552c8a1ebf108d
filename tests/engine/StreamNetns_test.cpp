// The main job end to end between two network namespaces joined by a veth
// pair, with nftables dropping a share of the UDP datagrams on one side.
// Skipped where namespaces, veth or nftables cannot be used.

#include <gtest/gtest.h>

#include "support/StreamScenario.h"
#include "support/VethPair.h"

namespace {

using kivtest::Scaled;
using kivtest::VethPair;

class StreamNetns : public ::testing::TestWithParam<int> {};

TEST_P(StreamNetns, EveryByteAndMessageArrivesThroughNftablesLoss) {
    const int percent = GetParam();
    VethPair v("st", "10.234.7");
    std::string why;
    if (!v.Make(&why))
        GTEST_SKIP() << why;
    if (!v.NftUsable(VethPair::kA, &why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(v.DropUdp(VethPair::kA, percent));

    kivtest::Scenario sc;
    sc.pair.a.addr = v.Addr(VethPair::kA);
    sc.pair.a.runIn = [&](const std::function<void()>& f) { ASSERT_TRUE(v.RunIn(VethPair::kA, f)); };
    sc.pair.b.addr = v.Addr(VethPair::kB);
    sc.pair.b.runIn = [&](const std::function<void()>& f) { ASSERT_TRUE(v.RunIn(VethPair::kB, f)); };
    sc.ab.bytes = Scaled<uint64_t>(64ull << 20, 2ull << 20);
    sc.ab.msgs = Scaled<uint32_t>(10000, 300);
    sc.ab.seed = 21;
    sc.ba = sc.ab;
    sc.ba.seed = 22;
    // Each datagram crosses side A once: 20 tries leave 0.05^20.
    sc.unsafeAttempts = 20;
    sc.unsafeWaitMs = 500;
    kivtest::RunStreamScenario(sc);
    EXPECT_GT(v.Dropped(VethPair::kA), 0) << "the nftables rule dropped nothing";
}

INSTANTIATE_TEST_SUITE_P(Drop, StreamNetns, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Percent"; });

}  // namespace
