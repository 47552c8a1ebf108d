// The transparent target: a pin connects to a server in another network
// namespace with a source address that is on none of its interfaces, and
// the server sees that address as its peer. The pin's namespace routes the
// address back to itself by a policy rule, as a transparent proxy does.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pin/PinHarness.h"
#include "support/VethPair.h"

using namespace pintest;

namespace {

const char kNet[] = "10.236.11";
const char kSource[] = "10.237.12.77";
constexpr int kRouteTable = 236;

uint16_t FreePort() {
    Listener l;
    return l.port;
}

}  // namespace

TEST_F(PinPairTest, TransparentTargetSeesTheGivenSourceNetns) {
    kivtest::VethPair v("pin", kNet);
    std::string why;
    if (!v.Make(&why))
        GTEST_SKIP() << why;
    using S = kivtest::VethPair;
    const std::string src = kSource;
    if (!S::Sh("ip -n " + v.Ns(S::kB) + " route add " + src + "/32 via " + v.Addr(S::kA)) ||
        !S::Sh("ip -n " + v.Ns(S::kA) + " rule add to " + src + " lookup " + std::to_string(kRouteTable)) ||
        !S::Sh("ip -n " + v.Ns(S::kA) + " route add local " + src + "/32 dev lo table " + std::to_string(kRouteTable)))
        GTEST_SKIP() << "the routing back to a transparent source cannot be set up here";
    // The server, in namespace B.
    int lfd = -1;
    uint16_t sport = 0;
    ASSERT_TRUE(v.RunIn(S::kB, [&] {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, v.Addr(S::kB).c_str(), &a.sin_addr);
        bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lfd, 4);
        sport = LocalPort(lfd);
    }));
    ASSERT_GE(lfd, 0);
    std::string peer;
    std::string hello;
    std::thread s([&] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, kLimitMs) <= 0)
            return;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const int c = accept4(lfd, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        peer = text;
        hello = ReadToEnd(c, true).data;
        close(c);
    });
    // The pin's target socket is made in namespace A.
    long ok = 0;
    ASSERT_TRUE(v.RunIn(S::kA, [&] {
        sockaddr_in target{}, source{};
        target.sin_family = AF_INET;
        target.sin_port = htons(sport);
        inet_pton(AF_INET, v.Addr(S::kB).c_str(), &target.sin_addr);
        source.sin_family = AF_INET;
        inet_pton(AF_INET, kSource, &source.sin_addr);
        ok = pinB->SetDesTarget(reinterpret_cast<sockaddr*>(&target), reinterpret_cast<sockaddr*>(&source));
    }));
    if (!ok) {
        s.detach();
        close(lfd);
        FAIL() << "the transparent connect failed";
    }
    EXPECT_EQ(log.Count("Target connect ok :)"), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    const unsigned char msg[] = "hello";
    ASSERT_TRUE(WriteAll(c, msg, 5));
    shutdown(c, SHUT_WR);
    s.join();
    close(lfd);
    EXPECT_EQ(peer, kSource);
    EXPECT_EQ(hello, "hello");
    const ReadOutcome back = ReadToEnd(c);
    EXPECT_EQ(back.error, 0);
    close(c);
    ASSERT_TRUE(BothEnded());
}
