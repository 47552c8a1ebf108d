// Relay punch channels in virtual time: a channel manager on a real engine's
// socket set announces to loopback peers, which read the registrations.

#include <gtest/gtest.h>

#include <string>

#include "base/KivHash.h"
#include "base/UdpHead.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"
#include "p2p/KivTransSessionM.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/RawUdpPeer.h"
#include "tembrix/KivGlobalCfg.h"

using kivtest::RawUdpPeer;

namespace {

constexpr int kRecvMs = 5000;  // only guards against a hang
constexpr int64_t kT0 = 500000;

class PunchChannels : public ::testing::Test {
protected:
    void SetUp() override { Open("127.0.0.1"); }
    void Open(const char* addr) {
        eng = static_cast<CTembrixImp*>(CreateTembrix());
        ASSERT_EQ(eng->Create(addr, 0), 1);
        port = kivtest::PortOf(eng->GetLocalAddr());
        m.reset(new CKivTransSessionM);
        m->SetUdp(&eng->Udp());
        m->SetClock([this] { return now; });
    }
    void TearDown() override {
        m.reset();
        eng->Destroy();
        GetKivGlobalCfg()->p2pOwnSockets = 0;
    }
    void Open(RawUdpPeer& to, const char* name, const char* sock = nullptr) {
        m->OpenChannel("127.0.0.1", to.Port(), name, sock);
    }
    // One pass at now + step.
    int64_t Pass(int64_t step) {
        now += step;
        const int64_t before = m->Sent();
        m->DickChannels();
        return m->Sent() - before;
    }
    static void ExpectRegistration(const std::vector<unsigned char>& d, const char* name) {
        ASSERT_EQ(d.size(), 28u);
        EXPECT_EQ(d[20], 0x28);
        EXPECT_EQ(d[21], 0x04);
        EXPECT_EQ(KivLoadBe32(d.data() + 24), HashBits(name, static_cast<int32_t>(strlen(name))));
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(d[i], 0) << "byte " << i;
    }

    CTembrixImp* eng = nullptr;
    uint16_t port = 0;
    std::unique_ptr<CKivTransSessionM> m;
    int64_t now = kT0;
    LogCapture log;
};

TEST_F(PunchChannels, AnnouncesEveryPassOf50msUntil15sPassed) {
    RawUdpPeer relay;
    Open(relay, "chan");
    EXPECT_EQ(log.Count("OpenChanel chan - " + std::to_string(CKivTransSessionM::GetChannel("chan")) +
                        " - 127.0.0.1 - " + std::to_string(relay.Port()) + " at time: 00:10:04"),
              1);
    EXPECT_EQ(Pass(50), 1);
    ExpectRegistration(relay.Recv(kRecvMs), "chan");
    EXPECT_EQ(Pass(30), 0) << "30 ms after a pass: none";
    EXPECT_EQ(Pass(20), 1);
    // The channel opened at kT0: the first pass after kT0 + 14999 is its last.
    now = kT0 + 14990;
    EXPECT_EQ(Pass(0), 1);
    EXPECT_EQ(m->Count(), 1);
    EXPECT_EQ(Pass(50), 1) << "announced in the pass that ends it";
    EXPECT_EQ(m->Count(), 0);
    EXPECT_EQ(Pass(50), 0);
}

TEST_F(PunchChannels, EdgeCases) {
    RawUdpPeer first, second;
    const uint32_t id = CKivTransSessionM::GetChannel("dup");
    EXPECT_EQ(id, HashBits("dup", 3)) << "no lookup: the id before the channel exists";
    Open(first, "dup");
    Open(second, "dup");
    EXPECT_EQ(m->Count(), 1) << "a name is announced once";
    sockaddr_in6 t{};
    ASSERT_EQ(m->GetChannelAddr(&t, "dup"), 1);
    EXPECT_EQ(ntohs(t.sin6_port), second.Port()) << "from the second call's target";
    EXPECT_EQ(Pass(50), 1);
    ExpectRegistration(second.Recv(kRecvMs), "dup");
    // An empty host closes the channel of that name and opens nothing.
    m->OpenChannel("", 1, "dup", nullptr);
    EXPECT_EQ(m->Count(), 0);
    EXPECT_EQ(m->CloseChannel(id), 0) << "no channel of that id";
    Open(first, "dup");
    EXPECT_EQ(m->CloseChannel(id), 1);
    EXPECT_EQ(Pass(50), 0) << "closed: no more datagrams";
    EXPECT_EQ(CKivTransSessionM::GetChannel("dup"), id) << "the same id after the channel's life";
    EXPECT_EQ(m->CloseChannel(nullptr, 0, nullptr), 0);
    Open(first, "dup");
    EXPECT_EQ(m->CloseChannel("ignored", 9, "dup"), 1);
    // A name of more than 149 characters is stored cut: not found by its own text.
    const std::string longName(200, 'n');
    Open(first, longName.c_str());
    EXPECT_EQ(m->Count(), 1);
    EXPECT_EQ(m->GetChannelAddr(&t, longName.c_str()), 0);
    EXPECT_EQ(m->GetChannelAddr(&t, longName.substr(0, 149).c_str()), 1);
    // A host that does not resolve opens nothing.
    m->OpenChannel("no-such-host.invalid", 4000, "unresolved", nullptr);
    EXPECT_EQ(log.Count("OpenChanel unresolved refused: no-such-host.invalid does not resolve"), 1);
    EXPECT_EQ(m->GetChannelAddr(&t, "unresolved"), 0);
    // Null or empty names do nothing.
    m->OpenChannel("127.0.0.1", 4000, "", nullptr);
    m->OpenChannel("127.0.0.1", 4000, nullptr, nullptr);
    EXPECT_EQ(m->Count(), 1);
}

TEST_F(PunchChannels, TheEnginesOwnAddressIsRefused) {
    m->OpenChannel("127.0.0.1", port, "self", nullptr);
    EXPECT_EQ(log.Count("can't send self1"), 1);
    EXPECT_EQ(m->Count(), 0);
    // Bound elsewhere on loopback: 127.0.0.1 at the engine's port is itself too.
    m.reset();
    eng->Destroy();
    Open("127.0.0.2");
    m->OpenChannel("127.0.0.1", port, "self", nullptr);
    EXPECT_EQ(log.Count("can't send self2"), 1);
    EXPECT_EQ(m->Count(), 0);
    m->OpenChannel("127.0.0.1", static_cast<uint16_t>(port + 1), "other", nullptr);
    EXPECT_EQ(m->Count(), 1) << "another port is no self";
}

TEST_F(PunchChannels, OwnSocketsAreMadeAndRemovedWithTheirChannel) {
    GetKivGlobalCfg()->p2pOwnSockets = 1;
    RawUdpPeer relay;
    Open(relay, "own1");
    Open(relay, "own2");
    CSubUdp* s1 = eng->Udp().GetSubUdp("own1");
    CSubUdp* s2 = eng->Udp().GetSubUdp("own2");
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_NE(s1, s2);
    EXPECT_FALSE(s1->IsPersistent());
    EXPECT_EQ(Pass(50), 2);
    // Each announces from its own port.
    std::vector<unsigned char> d1 = relay.Recv(kRecvMs), d2 = relay.Recv(kRecvMs);
    ASSERT_EQ(d1.size(), 28u);
    ASSERT_EQ(d2.size(), 28u);
    EXPECT_EQ(m->CloseChannel(CKivTransSessionM::GetChannel("own1")), 1);
    EXPECT_EQ(eng->Udp().GetSubUdp("own1"), nullptr) << "closed and removed with its channel";
    EXPECT_TRUE(s1->IsClosed());
    // A refused channel leaves no socket behind.
    m->OpenChannel("127.0.0.1", port, "own-self", nullptr);
    EXPECT_EQ(log.Count("can't send self1"), 1);
    EXPECT_EQ(eng->Udp().GetSubUdp("own-self"), nullptr);
    m->CloseAllChannels();
    EXPECT_EQ(eng->Udp().GetSubUdp("own2"), nullptr);
    s1->Release();
    s2->Release();
    // Without own sockets the master socket is shared and never closed.
    GetKivGlobalCfg()->p2pOwnSockets = 0;
    Open(relay, "shared");
    m->CloseAllChannels();
    CSubUdp* master = eng->Udp().GetSubUdp(kKivMasterSocketName);
    ASSERT_NE(master, nullptr);
    EXPECT_FALSE(master->IsClosed());
    master->Release();
}

}  // namespace
