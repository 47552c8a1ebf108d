// The relay pairing table in virtual time: datagrams are built as the
// receive path hands them over (from loopback peers, on a real engine's
// socket), the time is an argument, and what is forwarded goes out through
// the engine's socket set to the peers, which check it byte by byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivHash.h"
#include "base/KivTools.h"
#include "base/UdpHead.h"
#include "base/ebr.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"
#include "p2p/A2s2bList.h"
#include "support/LogCapture.h"
#include "support/RawUdpPeer.h"
#include "tembrix/IKivFifoList.h"

using kivtest::RawUdpPeer;

namespace {

constexpr int kRecvMs = 5000;  // only guards against a hang
constexpr int64_t kT0 = 1000000;
constexpr uint32_t kId = 0x1234567u;
#if defined(KIV_TSAN) || defined(KIV_ASAN)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

uint64_t EndId(const RawUdpPeer& p, uint32_t id) { return KivGetKivTools()->Addr2Int64(p.Self(), id); }

class RelayPairs : public ::testing::Test {
protected:
    void SetUp() override {
        eng = static_cast<CTembrixImp*>(CreateTembrix());
        ASSERT_EQ(eng->Create("127.0.0.1", 0), 1);
        master = eng->Udp().GetSubUdp(kKivMasterSocketName);
        ASSERT_NE(master, nullptr);
        ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
    }
    void TearDown() override {
        relay.ClearAllNodes();
        if (master)
            master->Release();
        eng->Destroy();
    }

    // A datagram from peer as the receive path hands it over: header in host
    // order, trailer taken off, sender address and receiving socket set.
    CKivBuff* Datagram(const RawUdpPeer& from, uint8_t type, uint8_t flags, uint32_t id, int payload,
                       uint32_t sendIndex = 77) {
        std::vector<unsigned char> d = Wire(type, flags, id, payload, sendIndex);
        CKivBuff* buf = GetEmptyKivBuff(static_cast<int>(d.size()) + 64);
        buf->Bind(d.data(), static_cast<int>(d.size()));
        EXPECT_EQ(buf->Attatch(0), 1);
        buf->SetFromAddr(from.Self());
        buf->SetFrom(master);
        return buf;
    }
    static std::vector<unsigned char> Wire(uint8_t type, uint8_t flags, uint32_t id, int payload, uint32_t sendIndex) {
        const bool trailer = type & kUdpTypeTrailer;
        std::vector<unsigned char> d(kUdpHeadSize + payload + (trailer ? kUdpTailSize : 0), 0);
        KivStoreBe32(d.data(), sendIndex);
        KivStoreBe32(d.data() + 12, 4242);  // received count: must stay as sent
        d[20] = type;
        d[21] = flags;
        for (int i = 0; i < payload; ++i)
            d[kUdpHeadSize + i] = static_cast<unsigned char>(i * 7 + 1);
        if (trailer)
            KivStoreBe32(d.data() + kUdpHeadSize + payload, id);
        KivUdpHeadSetChecksum(d.data());
        return d;
    }
    TransInfo* Register(const RawUdpPeer& p, int64_t now, uint32_t id = kId) {
        CKivBuffPTRAutoFree d(Datagram(p, kUdpTypeRelayReg | kUdpTypeTrailer, kUdpFlagRelay, id, 0));
        return relay.Shard(id).Register(d.Get(), now);
    }
    int Relay(const RawUdpPeer& p, int64_t now, int payload = 100, uint32_t id = kId, uint32_t sendIndex = 77) {
        CKivBuffPTRAutoFree d(
            Datagram(p, kUdpTypeData | kUdpTypeTrailer, kUdpFlagRelay | kUdpFlagFec, id, payload, sendIndex));
        return relay.Shard(id).TransBuff(d.Get(), &eng->Udp(), now);
    }
    // The forwarded copy as peer to receives it: the sender's bytes with
    // flag 0x04 cleared and 0x08 set, checksum made anew.
    void ExpectForwarded(RawUdpPeer& to, int payload, uint32_t sendIndex = 77, uint32_t id = kId) {
        std::vector<unsigned char> got = to.Recv(kRecvMs);
        std::vector<unsigned char> want =
            Wire(kUdpTypeData | kUdpTypeTrailer, kUdpFlagFinal | kUdpFlagFec, id, payload, sendIndex);
        ASSERT_EQ(got.size(), want.size()) << "the forwarded length is the received length";
        EXPECT_EQ(got, want);
    }
    CA2s2bList::PairView View(uint32_t id = kId) { return relay.Shard(id).View(id); }

    ITembrix* Itf() { return eng; }
    CTembrixImp* eng = nullptr;
    CSubUdp* master = nullptr;
    CA2s2bListEX relay;
    RawUdpPeer a, b, c;
    LogCapture log;
};

TEST_F(RelayPairs, TwoEndsPairAndEachReachesTheOther) {
    ASSERT_NE(Register(a, kT0), nullptr);
    EXPECT_EQ(log.Count("new register ts info " + std::to_string(kId)), 1);
    ASSERT_NE(Register(b, kT0 + 10), nullptr);
    EXPECT_EQ(log.Count("Find brother node " + std::to_string(EndId(b, kId))), 1)
        << "the 64-bit endpoint id, printed whole";
    EXPECT_EQ(relay.RelayedBytes(), 0) << "registrations are neither forwarded nor counted";
    EXPECT_TRUE(a.Recv(0).empty());
    EXPECT_TRUE(b.Recv(0).empty());
    EXPECT_EQ(Relay(a, kT0 + 20, 100, kId, 5), 1);
    ExpectForwarded(b, 100, 5);
    EXPECT_EQ(Relay(b, kT0 + 30, 300, kId, 9), 1);
    ExpectForwarded(a, 300, 9);
    EXPECT_EQ(relay.RelayedBytes(), 124 + 324);
    const CA2s2bList::PairView v = View();
    EXPECT_EQ(v.reportBytes, 400u);
    EXPECT_EQ(v.last, kT0 + 30);
    EXPECT_EQ(relay.GetTransFromCount(), 1);
    EXPECT_EQ(relay.Limits().pairs.load(), 1);
}

TEST_F(RelayPairs, DataBeforeAnyRegistrationMakesAPairAndIsDropped) {
    EXPECT_EQ(Relay(a, kT0), 0);
    EXPECT_EQ(log.Count("new register ts info"), 0);
    const CA2s2bList::PairView v = View();
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.a.id, EndId(a, kId));
    EXPECT_EQ(v.b.id, 0u);
    EXPECT_EQ(relay.RelayedBytes(), 124) << "counted, then dropped for want of a partner";
    EXPECT_EQ(Relay(b, kT0 + 1), 1);
    ExpectForwarded(a, 100);
}

TEST_F(RelayPairs, ChannelZeroAndTrailerlessRegistrationsAreIgnored) {
    CKivBuffPTRAutoFree bare(Datagram(a, kUdpTypeRelayReg, kUdpFlagRelay, 0, 0));
    EXPECT_EQ(relay.Shard(0).Register(bare.Get(), kT0), nullptr);
    EXPECT_EQ(Relay(a, kT0, 100, 0), 0);
    EXPECT_EQ(relay.GetTransFromCount(), 0);
}

// A third address on a live pair: without a hold it takes end A at once
// and end B empties; with one, it waits until an end has been silent.
struct ThirdCase {
    const char* name;
    int32_t holdMs;
    int64_t after;  // ms after the ends were last heard
    bool taken;     // the third address got an end
    bool bKept;     // B stays paired (with the third in A's place)
};

class RelayThirdEnd : public RelayPairs, public ::testing::WithParamInterface<ThirdCase> {};

TEST_P(RelayThirdEnd, TakesAnEndOnlyWhenAllowed) {
    const ThirdCase k = GetParam();
    relay.Limits().holdMs = k.holdMs;
    Register(a, kT0);
    Register(b, kT0);
    // A keeps talking past the hold unless the case lets it fall silent.
    const int64_t now = kT0 + k.after;
    if (k.bKept)
        Register(b, now);
    TransInfo* t = Register(c, now);
    EXPECT_EQ(t != nullptr, k.taken) << k.name;
    const CA2s2bList::PairView v = View();
    if (!k.taken) {
        EXPECT_EQ(v.a.id, EndId(a, kId));
        EXPECT_EQ(v.b.id, EndId(b, kId));
        EXPECT_EQ(log.Count("a third endpoint refused while both ends are live"), 1);
        EXPECT_EQ(Relay(a, now + 1), 1) << "the pair still forwards";
        ExpectForwarded(b, 100);
        return;
    }
    EXPECT_EQ(v.a.id, EndId(c, kId)) << "the newcomer is end A";
    if (k.bKept) {
        EXPECT_EQ(v.b.id, EndId(b, kId));
        EXPECT_EQ(Relay(c, now + 1), 1);
        ExpectForwarded(b, 100);
    } else {
        EXPECT_EQ(v.b.id, 0u);
        EXPECT_EQ(Relay(c, now + 1), 0) << "dropped until another end is heard";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayThirdEnd,
                         ::testing::Values(ThirdCase{"no hold: immediate take-over", 0, 0, true, false},
                                           ThirdCase{"hold: both live", 5000, 100, false, false},
                                           ThirdCase{"hold: A silent, B live", 5000, 5000, true, true},
                                           ThirdCase{"hold: both silent", 5000, 6000, true, false}));

TEST_F(RelayPairs, AStrangerWithTheSameAddressHashIsNotAnEnd) {
    // The address hash is rotate-by-5-and-xor: flipping bit 0 of one byte
    // and bit 5 of the next leaves it unchanged.
    sockaddr_in6 x{};
    x.sin6_family = AF_INET6;
    x.sin6_port = htons(4000);
    memset(&x.sin6_addr, 0x20, 16);
    sockaddr_in6 y = x;
    y.sin6_addr.s6_addr[0] ^= 0x01;
    y.sin6_addr.s6_addr[1] ^= 0x20;
    ASSERT_NE(memcmp(&x, &y, sizeof x), 0);
    ASSERT_EQ(KivGetKivTools()->Addr2Int64(reinterpret_cast<sockaddr*>(&x), kId),
              KivGetKivTools()->Addr2Int64(reinterpret_cast<sockaddr*>(&y), kId));
    relay.Limits().holdMs = 5000;
    auto reg = [&](const sockaddr_in6& from, int64_t now) {
        CKivBuffPTRAutoFree d(Datagram(a, kUdpTypeRelayReg | kUdpTypeTrailer, kUdpFlagRelay, kId, 0));
        d->SetFromAddr(reinterpret_cast<const sockaddr*>(&from));
        return relay.Shard(kId).Register(d.Get(), now);
    };
    ASSERT_NE(reg(x, kT0), nullptr);
    Register(b, kT0);
    // The stranger shares x's endpoint id but is not x: refused while x lives.
    EXPECT_EQ(reg(y, kT0 + 10), nullptr);
    const CA2s2bList::PairView v = View();
    EXPECT_TRUE(KivRelaySameAddr(v.a.addr, x));
}

// Same end: family, port, address and the IPv6 scope all count; the rest of
// the block (IPv4 padding, IPv6 flow label) does not.
TEST(RelaySameEnd, FullAddressDecides) {
    auto v4 = [](const char* ip, uint16_t port, unsigned char pad) {
        sockaddr_in6 b{};
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&b);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        a->sin_zero[0] = pad;
        return b;
    };
    auto v6 = [](const char* ip, uint16_t port, uint32_t scope, uint32_t flow) {
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &b.sin6_addr);
        b.sin6_scope_id = scope;
        b.sin6_flowinfo = flow;
        return b;
    };
    struct Case {
        const char* name;
        sockaddr_in6 x, y;
        bool same;
    } cases[] = {
        {"v4 equal", v4("10.0.0.1", 5, 0), v4("10.0.0.1", 5, 0), true},
        {"v4 padding ignored", v4("10.0.0.1", 5, 0), v4("10.0.0.1", 5, 7), true},
        {"v4 port", v4("10.0.0.1", 5, 0), v4("10.0.0.1", 6, 0), false},
        {"v4 address", v4("10.0.0.1", 5, 0), v4("10.0.0.2", 5, 0), false},
        {"v6 equal", v6("fe80::1", 5, 2, 0), v6("fe80::1", 5, 2, 0), true},
        {"v6 flow label ignored", v6("fe80::1", 5, 2, 0), v6("fe80::1", 5, 2, 9), true},
        {"v6 scope", v6("fe80::1", 5, 2, 0), v6("fe80::1", 5, 3, 0), false},
        {"v6 address", v6("fe80::1", 5, 2, 0), v6("fe80::2", 5, 2, 0), false},
        {"family", v4("0.0.0.0", 5, 0), v6("::", 5, 0, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivRelaySameAddr(c.x, c.y), c.same) << c.name;
}

TEST_F(RelayPairs, ACapStopsAWindowAfterTheDatagramThatPassesIt) {
    Register(a, kT0);
    Register(b, kT0);
    EXPECT_EQ(log.Count("set maxspeed"), 0);
    relay.Shard(kId).AddTransmitInfo(kId, 1000, "src", "des", kT0);
    EXPECT_EQ(log.Count("set maxspeed src:src - des:des  speed:1000"), 1);
    // 400 payload bytes each: the third takes the window past 1000 and
    // passes; the fourth is dropped.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Relay(a, kT0 + 100 + i, 400), 1) << i;
        ExpectForwarded(b, 400);
    }
    EXPECT_EQ(Relay(a, kT0 + 200, 400), 0);
    EXPECT_EQ(View().rate, 0u) << "measured only when a window ends";
    // More than 999 ms after the window began: it restarts and the rate is measured.
    EXPECT_EQ(Relay(a, kT0 + 1000, 400), 1);
    ExpectForwarded(b, 400);
    EXPECT_EQ(View().rate, 1200u * 1000 / 1000);
    // Cap 0 switches it off.
    relay.Shard(kId).AddTransmitInfo(kId, 0, "src", "des", kT0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Relay(a, kT0 + 1001 + i, 400), 1);
        ExpectForwarded(b, 400);
    }
}

// A cap configured by text before its pair exists waits up to 30 s.
struct PendingCase {
    int64_t before;
    bool applies;
};

class RelayPendingCap : public RelayPairs, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(RelayPendingCap, AppliesWhenThePairComesInTime) {
    const PendingCase k = GetParam();
    const uint32_t id = HashBits("snA7@snB7", 9);
    relay.Shard(id).AddTransmitInfo(id, 500, "snA", "snB", kT0);
    EXPECT_EQ(relay.Shard(id).GetPendingCount(), 1);
    EXPECT_EQ(relay.GetTransFromCount(), 0) << "pending caps are not pairs";
    // The 2 s sweep runs meanwhile.
    for (int64_t t = kT0; t <= kT0 + k.before; t += 2000)
        relay.ClearTimeOutNode(t);
    Register(a, kT0 + k.before, id);
    EXPECT_EQ(View(id).cap, k.applies ? 500u : 0u);
    EXPECT_EQ(log.Count("set maxspeed src:snA - des:snB  speed:500"), k.applies ? 1 : 0);
    EXPECT_EQ(relay.Shard(id).GetPendingCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Before, RelayPendingCap,
                         ::testing::Values(PendingCase{10000, true}, PendingCase{40000, false}));

TEST_F(RelayPairs, EngineTextSetsTheCapOfThatRequestsChannel) {
    // Through the engine: source, destination, index, speed.
    ITembrix* e = Itf();
    e->AddTransmitInfo("snA;snB;7;800");
    EXPECT_EQ(log.Count("set maxspeed"), 0) << "pending: no pair yet";
    const uint32_t id = HashBits("snA7@snB7", 9);
    EXPECT_EQ(eng->Relay().Shard(id).GetPendingCount(), 1);
    for (const char* bad : {"snA;snB;7", "a;b;c;d;e", ""}) {
        log.Clear();
        EXPECT_EQ(e->AddTransmitInfo(bad), 0);
        EXPECT_EQ(log.Count(std::string(bad) + " set erro"), 1) << bad;
    }
    e->AddTransmitInfo("name", 300);
    const uint32_t nid = HashBits("name", 4);
    EXPECT_EQ(eng->Relay().Shard(nid).GetPendingCount(), 1);
    EXPECT_EQ(e->GetTransFromLinkCount(), 0);
    eng->Relay().ClearAllNodes();
}

TEST_F(RelayPairs, ReportBytesResetOnReadTheRateStays) {
    Register(a, kT0);
    Register(b, kT0);
    relay.Shard(kId).AddTransmitInfo(kId, 100000, "x", "y", kT0);
    Relay(a, kT0 + 1, 250);
    ExpectForwarded(b, 250);
    Relay(a, kT0 + 1500, 50);  // ends the window: rate measured
    ExpectForwarded(b, 50);
    IKivFifoList* list = CreateKivList();
    auto lines = [&] {
        std::vector<std::string> out;
        while (list->GetBuffCount() > 0) {
            IKivBuff* bb = list->GetBuff();
            out.emplace_back(reinterpret_cast<const char*>(bb->GetBuff()), static_cast<size_t>(bb->GetLen()));
            bb->Destroy();
        }
        return out;
    };
    relay.GetTransmitInfos(list);
    const std::string rate = std::to_string(View().rate);
    EXPECT_EQ(lines(), std::vector<std::string>{"x;y;300;" + rate + "\n"});
    relay.GetTransmitInfos(list);
    EXPECT_EQ(lines(), std::vector<std::string>{"x;y;0;" + rate + "\n"});
    relay.GetTransmitInfos(nullptr);
    list->Destroy();
}

TEST_F(RelayPairs, IdlePairsGoBetween30And32Seconds) {
    Register(a, kT0);
    Register(b, kT0);
    Register(c, kT0, kId + 1);
    int64_t gone = 0;
    for (int64_t t = kT0 + 2000; t <= kT0 + 40000 && !gone; t += 2000) {
        // The second pair keeps talking.
        Relay(c, t, 10, kId + 1);
        relay.ClearTimeOutNode(t);
        if (!View().found)
            gone = t;
    }
    EXPECT_GT(gone - kT0, 30000);
    EXPECT_LE(gone - kT0, 32000);
    EXPECT_EQ(log.Count("remove " + std::to_string(kId) + " stream"), 1);
    EXPECT_TRUE(View(kId + 1).found);
    EXPECT_EQ(relay.GetTransFromCount(), 1);
    EXPECT_EQ(relay.Limits().pairs.load(), 1);
}

TEST_F(RelayPairs, CapsOnPairsAndOnNewPairsPerSource) {
    CRelayLimits& l = relay.Limits();
    l.perSourcePerSecond = 8;
    // One source address (a, b and c are all 127.0.0.1): 8 new pairs in a
    // second, the ninth refused, the next second 8 more.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_NE(Register(i % 2 ? a : b, kT0, 100 + i), nullptr) << i;
    EXPECT_EQ(Register(c, kT0 + 500, 200), nullptr);
    EXPECT_EQ(log.Count("relay pair refused: new pairs per second of one source reached"), 1);
    EXPECT_NE(Register(c, kT0 + 1000, 200), nullptr);
    EXPECT_NE(Register(a, kT0 + 1000, 100), nullptr) << "joining a pair is no new pair";
    l.perSourcePerSecond = 0;
    l.maxPairs = 10;
    EXPECT_NE(Register(a, kT0 + 2000, 300), nullptr);
    EXPECT_EQ(Register(a, kT0 + 2000, 301), nullptr) << "the pair limit";
    EXPECT_EQ(relay.GetTransFromCount(), 10);
    EXPECT_EQ(l.refusedPairs.load(), 2);
}

// Registration, forwarding, end changes, sweeps, caps and clears at once
// from six threads; every record is freed once the epochs have moved on.
TEST_F(RelayPairs, ConcurrentUseRetiresEveryRecordOnce) {
    // Records earlier cases retired are freed first.
    for (int i = 0; i < 64; ++i) {
        ebar_advance_epoch();
        ebr_global_reclaim_nodes();
    }
    const int64_t before = KivRelayRecordsLive();
    const int kIters = kSanitizedBuild ? 600 : 3000;
    std::atomic<int64_t> clock{kT0};
    std::vector<std::thread> th;
    RawUdpPeer* peers[] = {&a, &b, &c};
    for (int w = 0; w < 4; ++w) {
        th.emplace_back([&, w] {
            for (int i = 0; i < kIters; ++i) {
                const uint32_t id = kId + static_cast<uint32_t>(i % 37);
                const int64_t now = clock.fetch_add(3, std::memory_order_relaxed);
                RawUdpPeer& p = *peers[(i + w) % 3];
                if (i % 3 == 0)
                    Register(p, now, id);
                else
                    Relay(p, now, 16, id);
            }
        });
    }
    th.emplace_back([&] {
        for (int i = 0; i < kIters / 4; ++i) {
            relay.Shard(kId).AddTransmitInfo(kId + static_cast<uint32_t>(i % 5), 100000, "s", "d", clock.load());
            relay.ClearTimeOutNode(clock.load() + 40000);
        }
    });
    th.emplace_back([&] {
        for (int i = 0; i < kIters / 50; ++i)
            relay.ClearAllNodes();
    });
    for (auto& t : th)
        t.join();
    // Forwarded copies still queued are sent and released by the sender.
    while (a.Pending() || b.Pending() || c.Pending()) {
    }
    EXPECT_EQ(relay.Limits().pairs.load(), relay.GetTransFromCount());
    relay.ClearAllNodes();
    EXPECT_EQ(relay.GetTransFromCount(), 0);
    EXPECT_EQ(relay.Limits().pairs.load(), 0);
    for (int i = 0; i < 64 && KivRelayRecordsLive() != before; ++i) {
        ebar_advance_epoch();
        ebr_global_reclaim_nodes();
    }
    EXPECT_EQ(KivRelayRecordsLive(), before);
    EXPECT_EQ(g_kiv_mapnode_bad_release_count.load(), 0);
}

}  // namespace
