/*
 * Connects two endpoints across a simulated symmetric link and checks that 1 MiB on channel 0 and
 * 4 MiB on channel 1 arrive intact one way while 2 MiB come back on channel 1.
 */
#include <gtest/gtest.h>

#include <memory>

#include "support/MachineEndpoint.h"

TEST(KivSocketSmoke, ConnectAndMove) {
    sim::SimScheduler sched;
    sim::SimPathConfig p;
    // 100 Mbit/s expressed in bytes per second, 12,500,000.
    p.bandwidth = 100 * 1000 * 1000 / 8;
    p.queue_bytes = 256 * 1024;
    p.overhead_bytes = 28;
    p.impair.delay = sim::Ms(10);
    sim::SimLink link(sched, sim::SimLinkConfig::Symmetric(p, 3));
    sim::MachineEndpointConfig ca, cb;
    ca.active = true;
    ca.streamId = 11;
    cb.streamId = 22;
    ca.seed = cb.peerSeed = 5;
    cb.seed = ca.peerSeed = 6;
    // What one side sends on a channel must equal what the other expects there.
    ca.bytes[0] = cb.expect[0] = 1 << 20;
    ca.bytes[1] = cb.expect[1] = 4 << 20;
    cb.bytes[1] = ca.expect[1] = 2 << 20;
    sim::MachineEndpoint a(sched, link, sim::SimSide::kA, ca), b(sched, link, sim::SimSide::kB, cb);
    sim::MachineEndpoint::Pair(a, b);
    a.StartConnect();
    ASSERT_TRUE(sched.RunUntil([&] { return a.Connected() && b.Connected(); }, sim::Sec(2)));
    ASSERT_TRUE(sched.RunUntil([&] { return a.ReceivedAll() && b.ReceivedAll(); }, sim::Sec(60)))
        << b.Received(0).sink.Received() << " " << b.Received(1).sink.Received() << " " << a.Received(1).sink.Received();
    EXPECT_TRUE(b.ReceivedIntact(0));
    EXPECT_TRUE(b.ReceivedIntact(1));
    EXPECT_TRUE(a.ReceivedIntact(1));
    // Now() counts nanoseconds, hence the division.
    printf("done at %.3f s\n", sched.Now() / 1e9);
}
