// The NAT bed shows each of its NAT kinds: the outside ports one inside port
// gets towards two server ports, and who may reach that mapping from outside.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/NatBed.h"
#include "support/NatPeer.h"

using kivtest::NatBed;
using kivtest::NatBedConfig;
using kivtest::NatKind;
using kivtest::NatNode;
using kivtest::NatPeer;
using kivtest::PeerReply;

namespace {

constexpr int kRecvMs = 5000;  // only guards against a hang
// Inside the full-cone range, so the cone's inbound forward reaches it.
constexpr int kInsidePort = 20005;

struct KindCase {
    NatKind kind;
    const char* mapping;  // "same", "random" or "next"
    bool anyoneIn;        // inbound from an address never contacted
};

class NatBedNetns : public ::testing::TestWithParam<KindCase> {};

int PortOf(const std::string& addrPort) {
    const size_t c = addrPort.rfind(':');
    return c == std::string::npos ? -1 : atoi(addrPort.c_str() + c + 1);
}
std::string IpOf(const std::string& addrPort) { return addrPort.substr(0, addrPort.rfind(':')); }

TEST_P(NatBedNetns, MappingAndInboundFilter) {
    const KindCase c = GetParam();
    NatBed bed("t");
    NatBedConfig cfg;
    cfg.nat1 = c.kind;
    std::string why;
    if (!bed.Make(cfg, &why))
        GTEST_SKIP() << "NAT bed unavailable: " << why;
    NatPeer host, server;
    ASSERT_TRUE(host.Start(bed.Ns(NatNode::kHost1a), "", &why)) << why;
    ASSERT_TRUE(server.Start(bed.Ns(NatNode::kServer), "", &why)) << why;

    const PeerReply h = host.Cmd("udp-open " + std::to_string(kInsidePort));
    ASSERT_TRUE(h.ok) << h.line;
    PeerReply s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = server.Cmd("udp-open " + std::to_string(5001 + i));
        ASSERT_TRUE(s[i].ok) << s[i].line;
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(host.Cmd("udp-send " + h.Get("id") + " " + NatBed::kServerAddr + " " + std::to_string(5001 + i) +
                             " hello" + std::to_string(i))
                        .ok);
    std::string seen[2];
    for (int i = 0; i < 2; ++i) {
        const PeerReply r = server.Cmd("udp-recv " + s[i].Get("id") + " " + std::to_string(kRecvMs));
        ASSERT_TRUE(r.ok) << "datagram " << i << " never reached the server: " << r.line;
        EXPECT_EQ(r.Get("text"), "hello" + std::to_string(i));
        seen[i] = r.Get("from");
        EXPECT_EQ(IpOf(seen[i]), NatBed::kRouter1Wan) << "not translated: " << seen[i];
    }
    const int p1 = PortOf(seen[0]), p2 = PortOf(seen[1]);
    const std::string mapping = c.mapping;
    if (mapping == "same") {
        EXPECT_EQ(p1, p2) << "a cone keeps one mapping per inside port";
    } else if (mapping == "random") {
        EXPECT_NE(p1, p2) << "a symmetric NAT maps each destination anew";
        EXPECT_NE(p1 + 1, p2) << "random, not sequential (a 1 in 65535 chance)";
    } else {
        EXPECT_EQ(p2, p1 + 1) << "sequential: the next port per destination";
        EXPECT_GE(p1, cfg.seqBase);
        EXPECT_LT(p2, cfg.seqBase + cfg.seqCount);
    }

    // Port 5003 never heard from the host. Its datagram goes first, then one
    // from the contacted port 5001 on the same path: whichever the host
    // reads first tells whether the stranger's passed.
    const std::string to = std::string(" ") + NatBed::kRouter1Wan + " " + std::to_string(p1) + " ";
    ASSERT_TRUE(server.Cmd("udp-send " + s[2].Get("id") + to + "stranger").ok);
    ASSERT_TRUE(server.Cmd("udp-send " + s[0].Get("id") + to + "contacted").ok);
    const PeerReply first = host.Cmd("udp-recv " + h.Get("id") + " " + std::to_string(kRecvMs));
    ASSERT_TRUE(first.ok) << first.line;
    EXPECT_EQ(first.Get("text"), c.anyoneIn ? "stranger" : "contacted") << NatKindName(c.kind);
    if (c.anyoneIn) {
        const PeerReply second = host.Cmd("udp-recv " + h.Get("id") + " " + std::to_string(kRecvMs));
        EXPECT_EQ(second.Get("text"), "contacted") << second.line;
    }
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NatBedNetns,
                         ::testing::Values(KindCase{NatKind::kPortRestricted, "same", false},
                                           KindCase{NatKind::kFullCone, "same", true},
                                           KindCase{NatKind::kSymmetricRandom, "random", false},
                                           KindCase{NatKind::kSymmetricSequential, "next", false}));

// Both LANs reach the server at once through their own routers, and the
// second host behind router 1 shares its WAN address.
TEST(NatBedNetnsTopology, EveryHostReachesTheServer) {
    NatBed bed("p");
    std::string why;
    if (!bed.Make(NatBedConfig{}, &why))
        GTEST_SKIP() << "NAT bed unavailable: " << why;
    NatPeer server;
    ASSERT_TRUE(server.Start(bed.Ns(NatNode::kServer), "", &why)) << why;
    const PeerReply s = server.Cmd("udp-open 6000");
    ASSERT_TRUE(s.ok);
    for (NatNode n : {NatNode::kHost1a, NatNode::kHost1b, NatNode::kHost2a}) {
        NatPeer p;
        ASSERT_TRUE(p.Start(bed.Ns(n), "", &why)) << why;
        const PeerReply u = p.Cmd("udp-open 0");
        ASSERT_TRUE(u.ok);
        ASSERT_TRUE(p.Cmd("udp-send " + u.Get("id") + " " + NatBed::kServerAddr + " 6000 hi").ok);
        const PeerReply r = server.Cmd("udp-recv " + s.Get("id") + " " + std::to_string(kRecvMs));
        ASSERT_TRUE(r.ok) << NatBed::Addr(n) << ": " << r.line;
        EXPECT_EQ(IpOf(r.Get("from")), NatBed::PublicAddr(n));
    }
}

// The delaying forwarder holds each datagram in both directions: a round
// trip through it takes at least twice its delay.
TEST(NatBedNetnsTopology, TheDelayForwarderHoldsBothDirections) {
    NatBed bed("d");
    std::string why;
    if (!bed.Make(NatBedConfig{}, &why))
        GTEST_SKIP() << "NAT bed unavailable: " << why;
    NatPeer server, host;
    ASSERT_TRUE(server.Start(bed.Ns(NatNode::kServer), "", &why)) << why;
    ASSERT_TRUE(host.Start(bed.Ns(NatNode::kHost1a), "", &why)) << why;
    const PeerReply s = server.Cmd("udp-open 6100");
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(server.Cmd(std::string("udp-delay 6200 ") + NatBed::kServerAddr + " 6100 100").ok);
    const PeerReply h = host.Cmd("udp-open 0");
    ASSERT_TRUE(h.ok);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.Cmd("udp-send " + h.Get("id") + " " + NatBed::kServerAddr + " 6200 ping").ok);
    const PeerReply r = server.Cmd("udp-recv " + s.Get("id") + " " + std::to_string(kRecvMs));
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_EQ(r.Get("text"), "ping");
    ASSERT_TRUE(server
                    .Cmd("udp-send " + s.Get("id") + " " + IpOf(r.Get("from")) + " " +
                         std::to_string(PortOf(r.Get("from"))) + " pong")
                    .ok);
    const PeerReply back = host.Cmd("udp-recv " + h.Get("id") + " " + std::to_string(kRecvMs));
    ASSERT_TRUE(back.ok) << back.line;
    EXPECT_EQ(back.Get("text"), "pong");
    EXPECT_EQ(PortOf(back.Get("from")), 6200) << "the reply comes back from the forwarder's port";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

}  // namespace
