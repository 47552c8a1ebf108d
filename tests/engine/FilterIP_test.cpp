// Admission filters: the repeat-connect filter and its ids, the per-source
// counter, the black list, keys of IPv4 and IPv6 peers, the sweep schedule,
// and the repeat-connect filter under racing requests.

#include "engine/FilterIP.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/ebr.h"
#include "engine/KivInit.h"
#include "engine/StreamID.h"
#include "link/KivLost.h"

namespace {
struct Peer {
    sockaddr_in6 a;  // big enough for both families
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&a); }
};

Peer V4(const char* ip, uint16_t port) {
    Peer p;
    memset(&p.a, 0, sizeof p.a);
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&p.a);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, ip, &s->sin_addr);
    return p;
}

Peer V6(const char* ip, uint16_t port, uint32_t flow = 0, uint32_t scope = 0) {
    Peer p;
    memset(&p.a, 0, sizeof p.a);
    p.a.sin6_family = AF_INET6;
    p.a.sin6_port = htons(port);
    p.a.sin6_flowinfo = htonl(flow);
    p.a.sin6_scope_id = scope;
    inet_pton(AF_INET6, ip, &p.a.sin6_addr);
    return p;
}

uint64_t Ip4(const char* ip) {
    in_addr a;
    inet_pton(AF_INET, ip, &a);
    return a.s_addr;
}
}  // namespace

TEST(FilterIP, RepeatedRequestFindsItsStream) {
    CStreamID ids(500);
    CFilterIP f(&ids);
    Peer p = V4("10.0.0.1", 4000);
    int32_t found = -7;
    uint16_t id = 0;
    ASSERT_EQ(f.Find(p.sa(), 9, 77, &found, &id), CFilterIP::kNew);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(id, 500);
    uint16_t untouched = 1234;
    EXPECT_EQ(f.Find(p.sa(), 9, 77, &found, &untouched), 500);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(untouched, 1234);
    EXPECT_EQ(ids.GetCount(), 1) << "the repeat took no id";
    // Same peer and stream with another connection id: a new request.
    EXPECT_EQ(f.Find(p.sa(), 9, 78, &found, &id), CFilterIP::kNew);
    EXPECT_EQ(id, 501);
    EXPECT_EQ(f.GetCount(), 2);
    f.Remove(p.sa(), 9, 77);
    f.Remove(p.sa(), 9, 77);  // absent: nothing
    EXPECT_EQ(f.GetCount(), 1);
    EXPECT_EQ(f.Find(p.sa(), 9, 77, &found, &id), CFilterIP::kNew);
    f.Clear();
    EXPECT_EQ(f.GetCount(), 0);
}

// A full allocator and unusable addresses refuse without an entry.
TEST(FilterIP, RefusesWithoutAnId) {
    CStreamID ids(0);
    while (ids.GetNewStreamID() != CStreamID::kNoID) {
    }
    CFilterIP f(&ids);
    Peer p = V4("10.0.0.1", 4000);
    int32_t found = 5;
    uint16_t id = 42;
    EXPECT_EQ(f.Find(p.sa(), 1, 1, &found, &id), CFilterIP::kNoID);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(f.GetCount(), 0);
    CFilterIP none;
    EXPECT_EQ(none.Find(p.sa(), 1, 1, &found, &id), CFilterIP::kNoID);
    CStreamID spare(0);
    CFilterIP g(&spare);
    sockaddr unix_like{};
    unix_like.sa_family = AF_UNIX;
    EXPECT_EQ(g.Find(&unix_like, 1, 1, &found, &id), CFilterIP::kNoID);
    EXPECT_EQ(g.Find(nullptr, 1, 1, &found, &id), CFilterIP::kNoID);
    EXPECT_EQ(spare.GetCount(), 0);
}

// Peers that differ only in what an IPv6 address holds beyond byte 7, or
// in family or scope, are different endpoints; the flow label names none.
TEST(FilterIP, PeerKeysCoverFamilyAddressPortAndScope) {
    struct Case {
        const char* what;
        Peer a, b;
        bool same;
    } cases[] = {
        {"v6 loopback, other ports", V6("::1", 5000), V6("::1", 5001), false},
        {"v6 other hosts, same port", V6("2001:db8::1", 5000), V6("2001:db8::2", 5000), false},
        {"v6 flow label differs", V6("::1", 5000, 0), V6("::1", 5000, 0x12345), true},
        {"v6 scope differs", V6("fe80::1", 5000, 0, 1), V6("fe80::1", 5000, 0, 2), false},
        {"v6 loopback vs v4 any", V6("::1", 5000), V4("0.0.0.0", 5000), false},
        {"v4 mapped vs v4", V6("::ffff:10.0.0.1", 5000), V4("10.0.0.1", 5000), false},
        {"v4 same", V4("10.0.0.1", 5000), V4("10.0.0.1", 5000), true},
        {"v4 other port", V4("10.0.0.1", 5000), V4("10.0.0.1", 5001), false},
    };
    for (const Case& c : cases) {
        CFilterLimite lim;
        EXPECT_EQ(lim.Increase(c.a.sa()), 1) << c.what;
        EXPECT_EQ(lim.Increase(c.b.sa()), c.same ? 2 : 1) << c.what;
        EXPECT_EQ(lim.Size(), c.same ? 1 : 2) << c.what;

        CStreamID ids(0);
        CFilterIP f(&ids);
        int32_t found = 0;
        uint16_t id = 0;
        ASSERT_EQ(f.Find(c.a.sa(), 3, 3, &found, &id), CFilterIP::kNew) << c.what;
        EXPECT_EQ(f.Find(c.b.sa(), 3, 3, &found, &id), c.same ? 0 : CFilterIP::kNew) << c.what;
        EXPECT_EQ(found, c.same ? 1 : 0) << c.what;
    }
}

// Two IPv6 peers on ::1 and an IPv4 one are counted each on its own, and
// their counts come and go with their streams.
TEST(FilterLimite, CountsPerEndpoint) {
    CFilterLimite lim;
    Peer a = V6("::1", 6000), b = V6("::1", 6001), c = V4("127.0.0.1", 6000);
    const int kMax = 2;
    int accepted = 0;
    for (int i = 0; i < 3; ++i)
        if (lim.Increase(a.sa()) <= kMax)
            ++accepted;
        else
            lim.Decrease(a.sa());  // the refused request's undo
    EXPECT_EQ(accepted, 2) << "the third stream from one endpoint is refused";
    EXPECT_EQ(lim.GetCount(a.sa()), 2);
    EXPECT_EQ(lim.Increase(b.sa()), 1);
    EXPECT_EQ(lim.Increase(c.sa()), 1);
    lim.Decrease(a.sa());
    EXPECT_EQ(lim.GetCount(a.sa()), 1);
    lim.Decrease(a.sa());
    EXPECT_EQ(lim.GetCount(a.sa()), 0);
    EXPECT_EQ(lim.Size(), 2) << "a count of 1 takes its entry with it";
    lim.Decrease(a.sa());  // absent: nothing
    EXPECT_EQ(lim.Increase(a.sa()), 1);
    EXPECT_EQ(lim.Increase(nullptr), CFilterLimite::kRefused);
    lim.Clear();
    EXPECT_EQ(lim.Size(), 0);
}

TEST(FilterLimite, ConcurrentIncreasesAndDecreasesBalance) {
    CFilterLimite lim;
    Peer p = V6("::1", 7000);
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> ts;
    std::atomic<int> max_seen{0};
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                int n = lim.Increase(p.sa());
                int m = max_seen.load();
                while (n > m && !max_seen.compare_exchange_weak(m, n)) {
                }
                lim.Decrease(p.sa());
            }
        });
    for (std::thread& t : ts)
        t.join();
    EXPECT_LE(max_seen.load(), kThreads);
    EXPECT_EQ(lim.GetCount(p.sa()), 0);
    EXPECT_EQ(lim.Size(), 0);
}

TEST(FilterBlackIP, ListsAddressesOnce) {
    CFilterBlackIP bl;
    uint64_t a = Ip4("192.0.2.7"), b = Ip4("192.0.2.8");
    EXPECT_EQ(bl.Add(a), 1);
    EXPECT_EQ(bl.Add(a), 1);
    EXPECT_EQ(bl.GetCount(), 1);
    EXPECT_TRUE(bl.IsIn(a));
    EXPECT_FALSE(bl.IsIn(b));
    EXPECT_TRUE(bl.Remove(a));
    EXPECT_FALSE(bl.Remove(a));
    EXPECT_EQ(bl.GetCount(), 0);
    bl.Add(a);
    bl.Add(b);
    bl.Clear();
    EXPECT_FALSE(bl.IsIn(b));
}

// Racing equal requests end with one entry and one id; every other
// allocated id went back.
TEST(FilterIP, RacingEqualRequestsShareOneId) {
    CStreamID ids(0);
    CFilterIP f(&ids);
    Peer p = V6("::1", 8000);
    constexpr int kThreads = 4, kRounds = 100;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<int32_t> local(kThreads);
        std::vector<std::thread> ts;
        std::atomic<int> go{0};
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                while (!go.load(std::memory_order_acquire)) {
                }
                int32_t found = 0;
                uint16_t id = 0;
                int32_t res = f.Find(p.sa(), static_cast<uint16_t>(r), 1, &found, &id);
                local[t] = res == CFilterIP::kNew ? id : res;
            });
        go.store(1, std::memory_order_release);
        for (std::thread& t : ts)
            t.join();
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(local[t], local[0]) << "round " << r;
    }
    EXPECT_EQ(f.GetCount(), kRounds);
    EXPECT_EQ(ids.GetCount(), kRounds);
}

// Shard 0 sweeps once at least 5000 ms passed since the last sweep; other
// shards never. Live entries survive a sweep.
TEST(FilterSweep, RunsOnShardZeroEvery5000Ms) {
    CStreamID ids(0);
    CFilterIP ip(&ids);
    CFilterLimite lim;
    CFilterBlackIP bl;
    Peer p = V4("10.0.0.1", 1);
    int32_t found;
    uint16_t id;
    ip.Find(p.sa(), 1, 1, &found, &id);
    lim.Increase(p.sa());
    bl.Add(Ip4("10.0.0.1"));
    struct Step {
        int shard;
        uint64_t now;
        int ran;
    } steps[] = {
        {0, 1000, 0}, {0, 5999, 0},  {1, 6000, 0},  {0, 6000, 1},
        {0, 6001, 0}, {0, 10999, 0}, {0, 11000, 1}, {0, 500, 0},  // a clock behind the stamp sweeps nothing
    };
    uint64_t last = 1000;  // the timer shards' start
    for (const Step& s : steps)
        EXPECT_EQ(KivFilterSweepIfDue(s.shard, s.now, &last, ip, lim, bl), s.ran) << s.shard << " @" << s.now;
    EXPECT_EQ(last, 11000u);
    EXPECT_EQ(ip.GetCount(), 1);
    EXPECT_EQ(lim.Size(), 1);
    EXPECT_EQ(bl.GetCount(), 1);
}

namespace {
// A remover that marked a node and stalled before unlinking it: the first
// live node of the map gets the mark. False when the map has no node.
template <typename Map>
bool StallARemoval(const Map& m) {
    CEbrSection s;
    for (int b = 0; b < m.BucketCount(); ++b)
        if (auto* n = kiv_tag::Ptr<typename Map::MapNode>(m.Head(b))) {
            const_cast<typename Map::MapNode*>(n)->next.fetch_or(kMapNodeMark, std::memory_order_acq_rel);
            return true;
        }
    return false;
}

template <typename Map>
int MarkedNodes(const Map& m) {
    CEbrSection s;
    int marked = 0;
    for (int b = 0; b < m.BucketCount(); ++b)
        for (uint64_t w = m.Head(b); auto* n = kiv_tag::Ptr<typename Map::MapNode>(w);) {
            w = n->next.load(std::memory_order_acquire);
            marked += (w & kMapNodeMark) ? 1 : 0;
        }
    return marked;
}

template <typename Map>
std::function<int()> Marked(const Map& m) {
    return [&m] { return MarkedNodes(m); };
}
}  // namespace

// The sweep reaches every map it keeps: the three filters and the process's
// per-peer loss table lose their stalled removals when, and only when, it runs.
TEST(FilterSweep, UnlinksStalledRemovalsOfEveryMap) {
    CStreamID ids(0);
    CFilterIP ip(&ids);
    CFilterLimite lim;
    CFilterBlackIP bl;
    Peer p = V4("10.0.0.2", 2);
    int32_t found;
    uint16_t id;
    ip.Find(p.sa(), 1, 1, &found, &id);
    lim.Increase(p.sa());
    bl.Add(Ip4("10.0.0.2"));
    sockaddr_in lostPeer{};
    lostPeer.sin_family = AF_INET;
    lostPeer.sin_addr.s_addr = htonl(0x0a000009);
    CKivLostManage* lostTable = CKivInit::GetKivLostM();
    CKivLost* held = lostTable->Acquire(KivLostKey::Of(77, reinterpret_cast<const sockaddr*>(&lostPeer)));
    ASSERT_NE(held, nullptr);

    struct MapCase {
        const char* name;
        bool stalled;
        std::function<int()> marked;
    } maps[] = {
        {"repeat-connect", StallARemoval(ip.GetMap()), Marked(ip.GetMap())},
        {"per-source", StallARemoval(lim.GetMap()), Marked(lim.GetMap())},
        {"black list", StallARemoval(bl.GetMap()), Marked(bl.GetMap())},
        {"loss table", StallARemoval(lostTable->GetMap()), Marked(lostTable->GetMap())},
    };
    for (const MapCase& m : maps) {
        ASSERT_TRUE(m.stalled) << m.name;
        ASSERT_GE(m.marked(), 1) << m.name;
    }
    uint64_t last = 20000;
    EXPECT_EQ(KivFilterSweepIfDue(1, 30000, &last, ip, lim, bl), 0);
    EXPECT_EQ(KivFilterSweepIfDue(0, 24999, &last, ip, lim, bl), 0);
    for (const MapCase& m : maps)
        EXPECT_GE(m.marked(), 1) << m.name << " swept before its time";
    EXPECT_EQ(KivFilterSweepIfDue(0, 25000, &last, ip, lim, bl), 1);
    for (const MapCase& m : maps)
        EXPECT_EQ(m.marked(), 0) << m.name;
    held->Release();
}
