// Interface choice and LAN broadcast on real interfaces: each test makes its
// own network namespaces joined by veth pairs, moves its main thread into
// one of them (sockets belong to the namespace of the thread creating them)
// and removes them at the end. Skipped where namespaces cannot be made.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "io/SubUdp.h"
#include "support/LogCapture.h"
#include "support/VethPair.h"

namespace {

class NullEngine : public IKivUdpEngine {
public:
    void _OnRead(CKivBuff*) override {}
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return nullptr; }
    int Create(const char*, uint16_t) override { return 0; }
};

bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        __atomic_store_n(&GetKivInitInstance()->m_nIPMode, 1, __ATOMIC_RELAXED);
        std::string tag = std::to_string(getpid());
        a = "kivudpA" + tag;
        b = "kivudpB" + tag;
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || !Sh("ip netns add " + a) || !Sh("ip netns add " + b)) {
            skip = true;
            return;
        }
        made = true;
    }
    void TearDown() override {
        if (home >= 0) {
            setns(home, CLONE_NEWNET);
            close(home);
        }
        if (made) {
            Sh("ip netns del " + a);
            Sh("ip netns del " + b);
        }
    }
    // A veth pair with one end in each namespace, addressed and up.
    bool Link(const std::string& nameA, const std::string& addrA, const std::string& nameB, const std::string& addrB) {
        return Sh("ip link add " + nameA + " netns " + a + " type veth peer name " + nameB + " netns " + b) &&
               Sh("ip -n " + a + " addr add " + addrA + " dev " + nameA) &&
               Sh("ip -n " + b + " addr add " + addrB + " dev " + nameB) &&
               Sh("ip -n " + a + " link set " + nameA + " up") && Sh("ip -n " + b + " link set " + nameB + " up") &&
               kivtest::VethPair::CarrierUp(a, nameA) && kivtest::VethPair::CarrierUp(b, nameB);
    }
    bool Enter(const std::string& ns) {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }
    // A socket made inside another namespace, by a thread that enters it.
    int SocketIn(const std::string& ns) {
        int s = -1;
        std::thread t([&] {
            if (Enter(ns))
                s = socket(AF_INET, SOCK_DGRAM, 0);
        });
        t.join();
        return s;
    }

    std::string a, b;
    int home = -1;
    bool made = false;
    bool skip = false;
};

#define SKIP_WITHOUT_NETNS() \
    if (skip)                \
    GTEST_SKIP() << "network namespaces cannot be made here (needs CAP_SYS_ADMIN and ip netns)"

// The wifi interface wins over a wired one listed before it; an any-address
// socket reports its address with the bound port.
TEST_F(NetnsTest, InterfaceChoicePrefersWifi) {
    SKIP_WITHOUT_NETNS();
    if (!Link("eth0", "10.231.1.1/24", "peer1", "10.231.1.2/24") ||
        !Link("wlan0", "10.231.0.1/24", "peer0", "10.231.0.2/24"))
        GTEST_SKIP() << "veth pairs cannot be made here";
    ASSERT_TRUE(Enter(a));
    LogCapture log;
    NullEngine e;
    CSubUdp* s = new CSubUdp();
    s->SetEngine(&e);
    ASSERT_EQ(s->Bind(nullptr, 0), 1);
    EXPECT_EQ(log.Count("select wifi 2\n"), 1);
    sockaddr_in* la = reinterpret_cast<sockaddr_in*>(s->GetLocalAddr());
    EXPECT_EQ(la->sin_family, AF_INET);
    EXPECT_EQ(s->GetLocalIP(), "10.231.0.1");
    EXPECT_NE(la->sin_port, 0);
    sockaddr_in real{};
    socklen_t l = sizeof real;
    getsockname(s->GetFd(), reinterpret_cast<sockaddr*>(&real), &l);
    EXPECT_EQ(real.sin_addr.s_addr, htonl(INADDR_ANY)) << "bound to any address";
    EXPECT_EQ(la->sin_port, real.sin_port);
    EXPECT_TRUE(s->Interfaces().empty()) << "the list is emptied after the bind";
    s->LinuxCountIPV4();
    ASSERT_EQ(s->Interfaces().size(), 2u) << "loopback is skipped";
    EXPECT_STREQ(s->Interfaces()[0].name, "eth0");
    EXPECT_EQ(s->Interfaces()[0].wired, 1);
    EXPECT_EQ(s->Interfaces()[1].wifi, 1);
    // A down interface is skipped.
    ASSERT_TRUE(Sh("ip -n " + a + " link set wlan0 down"));
    s->LinuxCountIPV4();
    ASSERT_EQ(s->Interfaces().size(), 1u);
    CSubUdp* t = new CSubUdp();
    t->SetEngine(&e);
    ASSERT_EQ(t->Bind("", 0), 1);
    EXPECT_EQ(log.Count("select random ip 2\n"), 1);
    EXPECT_EQ(t->GetLocalIP(), "10.231.1.1");
    s->Release();
    t->Release();
}

// Without any interface but loopback the socket keeps the address the
// system reports instead of an all-zero block.
TEST_F(NetnsTest, NoInterfaceKeepsReportedAddress) {
    SKIP_WITHOUT_NETNS();
    ASSERT_TRUE(Enter(a));
    Sh("ip -n " + a + " link set lo up");
    NullEngine e;
    CSubUdp* s = new CSubUdp();
    s->SetEngine(&e);
    ASSERT_EQ(s->Bind(nullptr, 0), 1);
    sockaddr_in* la = reinterpret_cast<sockaddr_in*>(s->GetLocalAddr());
    EXPECT_EQ(la->sin_family, AF_INET);
    EXPECT_NE(la->sin_port, 0);
    EXPECT_EQ(s->GetLocalIP(), "0.0.0.0");
    s->Release();
}

TEST_F(NetnsTest, BroadcastReachesTheLan) {
    SKIP_WITHOUT_NETNS();
    if (!Link("wlan0", "10.231.0.1/24", "peer0", "10.231.0.2/24") || !Sh("ip -n " + a + " route add default dev wlan0"))
        GTEST_SKIP() << "veth pairs cannot be made here";
    int r = SocketIn(b);
    ASSERT_GE(r, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kKivBroadcastPort);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    timeval tv{2, 0};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(Enter(a));
    NullEngine e;
    CSubUdp* s = new CSubUdp();
    s->SetEngine(&e);
    s->SetBroadcast(1);
    ASSERT_EQ(s->Bind(nullptr, kKivBroadcastPort), 1);
    int on = 0;
    socklen_t l = sizeof on;
    getsockopt(s->GetFd(), SOL_SOCKET, SO_BROADCAST, &on, &l);
    EXPECT_EQ(on, 1);
    std::vector<unsigned char> d(1400, 0x5a);
    s->SendUpdBrocast(d.data(), 1400);  // one byte over: not sent
    d[0] = 1;
    s->SendUpdBrocast(d.data(), kKivBroadcastMaxLen);
    unsigned char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    EXPECT_EQ(n, kKivBroadcastMaxLen);
    EXPECT_EQ(buf[0], 1) << "the 1400-byte one never went out";
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.231.0.1"));
    EXPECT_EQ(from.sin_port, htons(kKivBroadcastPort));
    close(r);
    s->Release();
}

}  // namespace
