// The stream registry over a counted test stream: sizing, the direct slots
// and their lookups, the read stack with its work bits, the chained timer
// and send lists, the interface event table, clears, and threads racing on
// each (bounded; these also run under ThreadSanitizer). Every test ends with
// the streams' reference counts back where they started.

#include "stream/KivTcpList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Ref.h"

namespace {

// What the registry needs of a stream, with switches the tests flip.
class FakeTcp : public CRef {
public:
    // CRef(1) starts the count at one. That is the test's own reference, which ~Streams gives
    // back, so anything above one belongs to a list, a lookup or a walk.
    explicit FakeTcp(uint16_t id) : CRef(1), m_id(id) {}
    uint16_t GetStreamID() const { return m_id; }
    KivTcpListFields<FakeTcp>& ListFields() { return m_fields; }
    bool IsValued() const { return valued.load(); }
    bool IsDroped() const { return dropped.load(); }
    // Only records the call. The switches stay as they were, so a closed stream remains listed
    // until a test flips valued, dropped or sendIdle.
    long Close(long delay) {
        closes.fetch_add(1);
        lastDelay = delay;
        return 1;
    }
    long IsRemoteIP(unsigned long ip) const { return peerIp == ip ? 1 : 0; }
    void CheckPool() { poolChecks.fetch_add(1); }
    void NotifyLocalClose() { localCloses.fetch_add(1); }
    void CloseAllBuffs() { buffCloses.fetch_add(1); }
    long IsNetStateConnected() const { return connected.load() ? 1 : 0; }
    long IsConnected() const { return connected.load() ? 1 : 0; }
    bool IsSendIdle() const { return sendIdle.load(); }
    bool IsSendTickDue() const { return tickDue.load(); }
    const char* GetRegisterSN() const { return sn.c_str(); }
    uint8_t GetLinkInternalType() const { return internalType; }
    // h must not be null, since a std::string is compared with it directly.
    bool SameReconnectTarget(const char* h, uint16_t p) const { return host == h && port == p; }
    KivConnectInfo* GetKivLinkConnectInfo() { return &info; }
    // Runs at the last Release. The nodes belong to the stream and outlive a stay in a list, so
    // they are freed here and not when the stream leaves.
    ~FakeTcp() override { m_fields.FreeNodes(); }

    // Atomic because the thread tests flip valued and dropped while registry calls read them on
    // other threads. With these defaults a new stream counts as live, connected and due.
    std::atomic<bool> valued{true}, dropped{false}, connected{true}, sendIdle{false}, tickDue{true};
    std::atomic<int> closes{0}, poolChecks{0}, localCloses{0}, buffCloses{0};
    // -1 differs from the delays 0 and 1 that the tests expect, so a Close that never came shows
    // up.
    long lastDelay = -1;
    unsigned long peerIp = 0;
    std::string sn, host;
    uint16_t port = 0;
    uint8_t internalType = 0;
    KivConnectInfo info;

private:
    uint16_t m_id;
    KivTcpListFields<FakeTcp> m_fields;
};

typedef CKivTcpListT<FakeTcp> List;
typedef CMultMapKivTcpListT<FakeTcp> Table;

// Holds one reference to each stream it makes; Make returns a borrowed pointer. Tests declare it
// before the list, so the list is destroyed first, while the streams still exist.
struct Streams {
    std::vector<FakeTcp*> all;
    FakeTcp* Make(uint16_t id) {
        all.push_back(new FakeTcp(id));
        return all.back();
    }
    // Every stream is back to the test's own reference.
    void ExpectBalanced() {
        // Only meaningful once the list is empty and each vector or lookup result has been
        // released; a count of 2 means a reference leaked.
        for (FakeTcp* t : all)
            EXPECT_EQ(t->GetRef(), 1) << "stream " << t->GetStreamID();
    }
    ~Streams() {
        for (FakeTcp* t : all)
            t->Release();
    }
};

// For vectors whose entries carry a reference. The 1 ms send walk hands out bare pointers, so its
// vector must be cleared instead.
void ReleaseAll(std::vector<FakeTcp*>& v) {
    for (FakeTcp* t : v)
        t->Release();
    // Without this a second ReleaseAll on the same vector would release the same references again.
    v.clear();
}

// ---- sizing ----

TEST(KivTcpListSizing, CoprimeSizesAndBucketCounts) {
    // Ids sharing a list differ by multiples of n, so a size coprime to n and above 65536 / n
    // keeps them apart modulo that size. For 3, 65536 / 3 + 1 gives 21846, which 3 divides, so the
    // result is 21847.
    struct Case {
        int32_t n, size;
    } sizes[] = {{1, 65537}, {4, 16385}, {16, 4097}, {4096, 17}, {2, 32769}, {3, 21847}};
    for (const Case& c : sizes)
        EXPECT_EQ(KivTcpListCoprimeSize(c.n), c.size) << c.n;
    // Rounds down to a power of two: 0x4000 / 3 is 5461 and gives 4096. Zero gives 1, so a bucket
    // count is never zero.
    struct Pow {
        int32_t v, p;
    } pows[] = {{0x4000 / 2, 8192}, {0x4000 / 3, 4096}, {0x2000 / 4, 2048}, {0x2000 / 64, 128}, {256, 256}, {0, 1}};
    for (const Pow& c : pows)
        EXPECT_EQ(KivTcpListPow2Floor(c.v), c.p) << c.v;
}

// An unsized list answers 0 or nullptr and must take no reference on the way, which the balance
// check at the end confirms.
TEST(KivTcpListSizing, ModesAndAnEmptyListRefusesEverything) {
    Streams s;
    FakeTcp* t = s.Make(7);
    List l;
    EXPECT_EQ(l.AddKivTcp(t), 0);
    EXPECT_EQ(l.AddKivTcp(t, kTcpSRead), 0);
    EXPECT_EQ(l.GetKivTcp(uint16_t{7}), nullptr);
    EXPECT_EQ(l.ChainRegister(t), 0);
    // The arguments are the slot count, the read stack switch, the bucket count and the chain
    // kind, -1 standing for no chain. The read stack gets one node per slot.
    l.InitPtSize(16385, 1, 0, -1);
    EXPECT_FALSE(l.IsChained());
    EXPECT_EQ(l.GetSlotCount(), 16385);
    EXPECT_EQ(l.GetReadNodeCount(), 16385);
    // Sizing again switches the mode in place: the 16385 slots are gone and 2048 buckets take
    // over.
    l.InitPtSize(0, 0, 2048, kKivChainSend);
    EXPECT_TRUE(l.IsChained());
    EXPECT_EQ(l.GetSlotCount(), 0);
    EXPECT_EQ(l.GetBucketCount(), 2048);
    EXPECT_EQ(l.GetChainKind(), kKivChainSend);
    // Clear leaves the list refusing streams, as it did before it was sized.
    l.Clear();
    EXPECT_EQ(l.AddKivTcp(t), 0);
    s.ExpectBalanced();
}

// ---- direct mode ----

TEST(KivTcpListDirect, IdsMapToTheirOwnListAndSlot) {
    Streams s;
    Table client;
    client.InitListCount(16);
    for (int i = 0; i < 16; ++i)
        client.GetList(i)->InitPtSize(KivTcpListCoprimeSize(16), 0, 0, -1);
    // 5 and 21 both leave 5 modulo 16 and share list 5, while 4102 = 256 * 16 + 6 goes to list 6.
    // 4102 modulo 4097 is 5 again, so only the choice of list separates it from id 5.
    FakeTcp* a = s.Make(5);
    FakeTcp* b = s.Make(4102);
    FakeTcp* c = s.Make(21);
    EXPECT_EQ(client.ListOf(5), client.GetList(5));
    EXPECT_EQ(client.ListOf(4102), client.GetList(6));
    EXPECT_EQ(client.ListOf(21), client.GetList(5));
    for (FakeTcp* t : {a, b, c})
        EXPECT_EQ(client.AddKivTcp(t), 1);
    EXPECT_EQ(client.AddKivTcp(a), 0) << "an occupied slot refuses";
    EXPECT_EQ(client.GetCount(), 3);
    for (FakeTcp* t : {a, b, c}) {
        FakeTcp* f = client.GetKivTcp(t->GetStreamID());
        EXPECT_EQ(f, t);
        EXPECT_EQ(t->GetRef(), 3);  // test, table, lookup
        f->Release();
    }
    // Id 6 belongs to the list that holds 4102, so a lookup must not answer with a neighbour from
    // the same list.
    EXPECT_EQ(client.GetKivTcp(uint16_t{6}), nullptr);
    // Dropped streams leave at the maintenance walk; the others stay.
    b->dropped = true;
    client.GetList(6)->DropBrokenClients();
    EXPECT_EQ(client.GetKivTcp(uint16_t{4102}), nullptr);
    EXPECT_EQ(client.GetCount(), 2);
    std::vector<FakeTcp*> v;
    // The copy adds a reference per stream, which ReleaseAll gives back; the streams stay in the
    // list.
    client.GetList(5)->CpyAllClientsToList(v);
    EXPECT_EQ(v.size(), 2u);
    ReleaseAll(v);
    // Clear closes the streams still listed with delay 0 and then drops the table's references.
    client.Clear();
    EXPECT_EQ(a->closes.load(), 1);
    EXPECT_EQ(a->lastDelay, 0);
    EXPECT_EQ(client.GetCount(), 0);
    s.ExpectBalanced();
}

// With one list there are 65537 slots for 65536 ids, so both ends of the id range, 0 and 65535,
// must fit without meeting.
TEST(KivTcpListDirect, BlockSizeOneHoldsEveryIdInOneList) {
    Streams s;
    List l;
    l.InitPtSize(KivTcpListCoprimeSize(1), 0, 0, -1);
    FakeTcp* hi = s.Make(65535);
    FakeTcp* zero = s.Make(0);
    EXPECT_EQ(l.AddKivTcp(hi), 1);
    EXPECT_EQ(l.AddKivTcp(zero), 1);
    FakeTcp* f = l.GetKivTcp(uint16_t{65535});
    EXPECT_EQ(f, hi);
    f->Release();
    l.Clear();
    s.ExpectBalanced();
}

TEST(KivTcpListDirect, WalksAndClosesOverLiveStreams) {
    Streams s;
    List l;
    l.InitPtSize(KivTcpListCoprimeSize(1), 0, 0, -1);
    FakeTcp* reg = s.Make(1);
    reg->sn = "dev-1";
    reg->internalType = 1;
    FakeTcp* plain = s.Make(2);
    plain->peerIp = 0x0100007f;
    plain->host = "peer";
    plain->port = 9000;
    plain->info.flags = kKivConnectAutoReconnect;
    EXPECT_EQ(l.AddKivTcp(reg), 1);
    EXPECT_EQ(l.AddKivTcp(plain), 1);

    FakeTcp* bySn = l.GetKivTcp("dev-1");
    EXPECT_EQ(bySn, reg);
    bySn->Release();
    EXPECT_EQ(l.GetKivTcp("nobody"), nullptr);
    EXPECT_EQ(l.GetKivTcp(static_cast<const char*>(nullptr)), nullptr);

    std::vector<std::string> sns;
    // Only reg has a sn and a nonzero internalType, so plain must not be copied.
    EXPECT_EQ(l.CpySNClientToList(sns), 1u);
    EXPECT_EQ(sns[0], "dev-1");

    // A match on host and port clears the reconnect flag and closes with delay 1. The stream stays
    // listed, as CloseTcpByPeerIP still finds it below.
    EXPECT_EQ(l.RemoveReconnectTargetTcp("peer", 9000), 1);
    EXPECT_EQ(plain->info.flags & kKivConnectAutoReconnect, 0);
    EXPECT_EQ(plain->lastDelay, 1);
    EXPECT_EQ(l.RemoveReconnectTargetTcp("peer", 9001), 0);

    EXPECT_EQ(l.CloseTcpByPeerIP(0x0100007f), 1);
    l.CheckPool();
    l.NotifyLocalClose();
    l.CleanTcpBuffs();
    for (FakeTcp* t : {reg, plain}) {
        EXPECT_EQ(t->poolChecks.load(), 1);
        EXPECT_EQ(t->localCloses.load(), 1);
        EXPECT_EQ(t->buffCloses.load(), 1);
    }
    // Direct timer form: streams that no longer want service leave.
    plain->valued = false;
    std::vector<FakeTcp*> v;
    // The walk does two things: it hands out reg with a reference and removes plain, whose list
    // reference it releases. The count therefore falls to 1.
    EXPECT_EQ(l.CpyMSEventsClientToList(v), 1u);
    EXPECT_EQ(v[0], reg);
    ReleaseAll(v);
    EXPECT_EQ(l.GetCount(), 1);
    // reg has not been closed before, so its lastDelay moves from -1 to 0 here. Close leaves the
    // references alone; Clear returns them.
    l.Close();
    EXPECT_EQ(reg->lastDelay, 0);
    l.Clear();
    s.ExpectBalanced();
}

// ---- read stack ----

TEST(KivTcpListRead, BitsMergeAndAStreamIsHandedOutOnce) {
    Streams s;
    List l;
    l.InitPtSize(KivTcpListCoprimeSize(4), 1, 0, -1);
    ASSERT_EQ(l.GetReadNodeCount(), l.GetSlotCount());
    FakeTcp* t = s.Make(9);
    // The first add queues the stream and takes a reference. The second finds it queued, merges
    // its bit and returns 0 without another reference.
    EXPECT_EQ(l.AddKivTcp(t, kTcpSRead), 1);
    EXPECT_EQ(l.AddKivTcp(t, kTcpSAck), 0);
    std::vector<FakeTcp*> v;
    EXPECT_EQ(l.CpyReadClientsToList(v), 1u);
    ASSERT_EQ(v.size(), 1u);
    // The walk moves the pending bits into takenBits, where the consumer reads the work it was
    // handed.
    EXPECT_EQ(v[0]->ListFields().takenBits.load(), uint64_t{kTcpSRead | kTcpSAck});
    EXPECT_EQ(t->GetRef(), 2) << "the walk hands the list's reference over";
    ReleaseAll(v);
    EXPECT_EQ(l.CpyReadClientsToList(v), 0u);
    EXPECT_EQ(l.GetCount(), 0);
    s.ExpectBalanced();
}

TEST(KivTcpListRead, ARegistrationWhoseBitsWereTakenIsOnlyReleased) {
    Streams s;
    List l;
    l.InitPtSize(KivTcpListCoprimeSize(4), 1, 0, -1);
    FakeTcp* t = s.Make(3);
    EXPECT_EQ(l.AddKivTcp(t, kTcpSFillData), 1);
    // A producer ORed its bits and a walk took them before its registration.
    std::vector<FakeTcp*> v;
    EXPECT_EQ(l.CpyReadClientsToList(v), 1u);
    EXPECT_EQ(l.AddKivTcp(t, kTcpSMediaPush), 1);
    // Clearing the bits by hand leaves a queued node with nothing pending, as the race would. The
    // walk must release that node's reference itself, because the stream never reaches v and no
    // caller could.
    t->ListFields().pendingBits.store(0);
    ReleaseAll(v);
    EXPECT_EQ(l.CpyReadClientsToList(v), 0u);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(l.GetCount(), 0);
    s.ExpectBalanced();
}

// The version guards against a head that was popped and pushed back: after Pop and Push of b the
// pointer is the same, but the version has gone from 2 to 4, so a stale exchange fails.
TEST(KivTcpListRead, VersionedFreeListCountsEveryChange) {
    alignas(16) CLFVersionedFreeList fl;
    fl.Reset();
    KivLFNode a, b;
    fl.Push(&a);
    fl.Push(&b);
    EXPECT_EQ(fl.Version(), 2u);
    EXPECT_EQ(fl.Pop(), &b);
    fl.Push(&b);
    EXPECT_EQ(fl.Pop(), &b);
    EXPECT_EQ(fl.Pop(), &a);
    EXPECT_EQ(fl.Pop(), nullptr);
    // Three pushes and three pops that returned a node make 6; the Pop on the empty list changes
    // nothing and is not counted.
    EXPECT_EQ(fl.Version(), 6u);
}

// ---- chained mode ----

TEST(KivTcpListChain, RegistrationTimerWalkAndLookups) {
    Streams s;
    List l;
    l.InitPtSize(0, 0, KivTcpListPow2Floor(0x4000 / 2), kKivChainTimer);
    FakeTcp* a = s.Make(10);
    // 8202 and 10 are equal modulo 8192, so a lookup has to compare ids. Once b has left, looking
    // up 8202 must give nullptr although a is still there.
    FakeTcp* b = s.Make(10 + 8192);  // same bucket count, another id
    a->sn = "a";
    EXPECT_EQ(l.AddKivTcp(a), 1);
    EXPECT_EQ(l.ChainRegister(a), 0) << "a registered node registers once";
    EXPECT_EQ(a->GetRef(), 2);
    EXPECT_EQ(l.AddKivTcp(b), 1);
    FakeTcp* f = l.GetKivTcp(uint16_t{10});
    EXPECT_EQ(f, a);
    f->Release();
    f = l.GetKivTcp("a");
    EXPECT_EQ(f, a);
    f->Release();
    EXPECT_EQ(l.GetKivTcp(uint16_t{11}), nullptr);

    std::vector<FakeTcp*> v;
    EXPECT_EQ(l.Cpy50MSEventsClientToList(v), 2u);
    ReleaseAll(v);
    // A stream that is no longer valued is unlinked by the walk, which also releases the chain's
    // reference.
    b->valued = false;
    EXPECT_EQ(l.Cpy50MSEventsClientToList(v), 1u);
    EXPECT_EQ(v[0], a);
    ReleaseAll(v);
    EXPECT_EQ(l.GetCount(), 1);
    EXPECT_EQ(l.GetKivTcp(uint16_t{10 + 8192}), nullptr);
    // The node is reused by the next registration.
    b->valued = true;
    EXPECT_EQ(l.AddKivTcp(b), 1);
    // The 1000 ms walk serves the same chain as the 50 ms walk, so both streams come back, each
    // with a reference.
    EXPECT_EQ(l.Cpy1000MSEventsClientToList(v), 2u);
    ReleaseAll(v);
    l.Clear();
    EXPECT_EQ(a->closes.load(), 1);
    s.ExpectBalanced();
}

TEST(KivTcpListChain, SendWalkDropsIdleStreamsAndClearsTheirFlag) {
    Streams s;
    List l;
    l.InitPtSize(0, 0, KivTcpListPow2Floor(0x2000 / 4), kKivChainSend);
    FakeTcp* busy = s.Make(1);
    FakeTcp* idle = s.Make(2);
    FakeTcp* notDue = s.Make(3);
    notDue->tickDue = false;
    for (FakeTcp* t : {busy, idle, notDue}) {
        // The flag tells that a stream is in the send list. It is set here so that the checks
        // below can see the walk clear it for the idle stream alone.
        t->ListFields().inSendList = 1;
        EXPECT_EQ(l.AddKivTcp(t), 1);
    }
    idle->sendIdle = true;
    std::vector<FakeTcp*> v;
    // The return value and the vector differ: busy and notDue are counted as live, but only busy
    // is due and gets copied. idle is removed and not counted.
    EXPECT_EQ(l.Cpy1MSEventsClientToList(v), 2u) << "live streams visited";
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], busy);
    EXPECT_EQ(busy->GetRef(), 2) << "no reference for the 1 ms vector";
    EXPECT_EQ(idle->ListFields().inSendList.load(), 0u);
    EXPECT_EQ(busy->ListFields().inSendList.load(), 1u);
    EXPECT_EQ(l.GetCount(), 2);
    // The window reopens: the stream registers again.
    idle->sendIdle = false;
    EXPECT_EQ(l.AddKivTcp(idle), 1);
    // Cleared rather than released, since these entries carry no reference; releasing them would
    // take away the list's own.
    v.clear();
    EXPECT_EQ(l.Cpy1MSEventsClientToList(v), 3u);
    l.Clear();
    s.ExpectBalanced();
}

// ---- interface event table ----

TEST(KivTcpListApi, EventsAfterTheLastLookKeepTheStreamQueued) {
    Streams s;
    Table api;
    api.InitListCount(3);
    for (int i = 0; i < 3; ++i)
        api.GetList(i)->InitPtSize(KivTcpListCoprimeSize(3), 1, 0, -1);
    FakeTcp* t = s.Make(4);
    EXPECT_EQ(api.AddKivTcp(t, kTcpApiEvent), 1);
    EXPECT_EQ(api.AddKivTcp(t, kTcpApiEvent), 0);
    std::vector<FakeTcp*> v;
    // The pull takes the stream off the event stack, while its slot in the table keeps it
    // registered.
    EXPECT_EQ(api.CpyAPIEventClientsToList(v), 1u);
    // An event arrives after the pull took the stream.
    t->ListFields().apiBits.fetch_or(kTcpApiEvent);
    // Removal is refused while an event is unseen. The call queues the stream again instead, so
    // the next pull returns it and the event is not lost.
    EXPECT_EQ(api.RemoveKivTcpIfIdle(t), 0);
    EXPECT_EQ(t->ListFields().apiQueued.load(), 1u);
    EXPECT_EQ(t->ListFields().apiBits.load() & (kTcpApiRequeued | kTcpApiTaken), uint64_t{kTcpApiRequeued});
    ReleaseAll(v);
    EXPECT_EQ(api.CpyAPIEventClientsToList(v), 1u);
    ReleaseAll(v);
    // Plays a consumer that has handled everything. With no bits left the removal succeeds once,
    // and the repeat finds nothing to remove.
    t->ListFields().apiBits.store(0);
    EXPECT_EQ(api.RemoveKivTcpIfIdle(t), 1);
    EXPECT_EQ(api.RemoveKivTcpIfIdle(t), 0) << "already out";
    api.Clear();
    s.ExpectBalanced();
}

TEST(KivTcpListApi, ClearDrainsTheEventStack) {
    Streams s;
    Table api;
    api.InitListCount(1);
    api.GetList(0)->InitPtSize(KivTcpListCoprimeSize(1), 1, 0, -1);
    FakeTcp* t = s.Make(8);
    EXPECT_EQ(api.AddKivTcp(t, kTcpApiEvent), 1);
    // One reference each for the test, the slot and the event stack. Clear has to return the last
    // two, or the stream would leak.
    EXPECT_EQ(t->GetRef(), 3);
    api.Clear();
    EXPECT_EQ(t->ListFields().apiQueued.load(), 0u);
    s.ExpectBalanced();
}

// ---- threads ----

constexpr int kProducers = 4;
constexpr int kStreamsPerProducer = 64;
constexpr int kRounds = 300;

TEST(KivTcpListThreads, ReadStackLosesNoBitsUnderProducers) {
    Streams s;
    List l;
    l.InitPtSize(KivTcpListCoprimeSize(1), 1, 0, -1);
    // Ids run from 1 to 256, so the walker finds a stream's entry in seen at id - 1.
    for (int i = 0; i < kProducers * kStreamsPerProducer; ++i)
        s.Make(static_cast<uint16_t>(i + 1));
    // Each producer gives its streams one distinct bit per round; the walker
    // collects them. Every given bit must reach the walker.
    std::vector<std::atomic<uint64_t>> seen(s.all.size());
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int r = 0; r < kRounds; ++r)
                for (int i = 0; i < kStreamsPerProducer; ++i) {
                    FakeTcp* t = s.all[static_cast<size_t>(p * kStreamsPerProducer + i)];
                    // r % 8 cycles through bits 0 to 7, so 300 rounds give each stream all eight
                    // and its entry must end as 0xFF. The return value does not matter: a merged
                    // bit counts like a queued one.
                    l.AddKivTcp(t, static_cast<Tcp_S>(uint64_t{1} << (r % 8)));
                }
            done.fetch_add(1);
        });
    auto drain = [&] {
        std::vector<FakeTcp*> v;
        l.CpyReadClientsToList(v);
        for (FakeTcp* t : v) {
            // Collected before Release, while the walk's reference still holds the stream.
            seen[t->GetStreamID() - 1u].fetch_or(t->ListFields().takenBits.load());
            t->Release();
        }
    };
    while (done.load() < kProducers)
        drain();
    for (std::thread& th : threads)
        th.join();
    // A producer may register a stream after the loop's last walk. This drain runs after the joins
    // and picks up those leftovers.
    drain();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].load(), 0xFFu) << i;
    EXPECT_EQ(l.GetCount(), 0);
    s.ExpectBalanced();
}

TEST(KivTcpListThreads, ClientSlotsUnderAddFindAndDrop) {
    Streams s;
    Table client;
    client.InitListCount(4);
    for (int i = 0; i < 4; ++i)
        client.GetList(i)->InitPtSize(KivTcpListCoprimeSize(4), 0, 0, -1);
    for (int i = 0; i < 128; ++i)
        s.Make(static_cast<uint16_t>(i));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Adders flip streams in; the maintenance thread drops the flagged ones;
    // finders check that a lookup only ever returns the stream of that id.
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([&, p] {
            for (int r = 0; r < kRounds; ++r)
                for (size_t i = static_cast<size_t>(p); i < s.all.size(); i += 2) {
                    FakeTcp* t = s.all[i];
                    // Each stream is flagged in every third round; stream 1, for instance, in
                    // rounds 2, 5 and 8. Adds to an occupied slot just return 0, so slots keep
                    // filling and emptying.
                    t->dropped = (r + static_cast<int>(i)) % 3 == 0;
                    client.AddKivTcp(t);
                }
        });
    std::atomic<long> wrong{0};
    threads.emplace_back([&] {
        while (!stop.load())
            for (uint16_t id = 0; id < 128; ++id)
                if (FakeTcp* f = client.GetKivTcp(id)) {
                    if (f->GetStreamID() != id)
                        wrong.fetch_add(1);
                    f->Release();
                }
    });
    threads.emplace_back([&] {
        while (!stop.load())
            for (int i = 0; i < 4; ++i)
                client.GetList(i)->DropBrokenClients();
    });
    // The adders end by themselves; the finder and the maintenance thread run until stop is set.
    // Joining those two first would wait forever.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(wrong.load(), 0);
    client.Clear();
    s.ExpectBalanced();
}

TEST(KivTcpListThreads, TimerChainUnderRegistrationsWhileTheOwnerWalks) {
    Streams s;
    List l;
    l.InitPtSize(0, 0, KivTcpListPow2Floor(0x4000 / 2), kKivChainTimer);
    // The ids are distinct multiples of 7 up to 665, so id / 7 gives back the index into visits.
    for (int i = 0; i < 96; ++i)
        s.Make(static_cast<uint16_t>(i * 7));
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([&, p] {
            for (int r = 0; r < kRounds; ++r)
                for (size_t i = static_cast<size_t>(p); i < s.all.size(); i += 3)
                    l.ChainRegister(s.all[i]);
            done.fetch_add(1);
        });
    long walks = 0;
    long twice = 0;
    std::vector<int> visits(s.all.size());
    // This thread alone walks the chain while three others register. Even walks keep the streams
    // and odd ones remove them, so the registering threads keep finding nodes to link again.
    while (done.load() < 3) {
        // Streams leave on odd walks; a walk visits a stream at most once.
        for (FakeTcp* t : s.all)
            t->valued = (walks % 2) == 0;
        std::vector<FakeTcp*> v;
        l.Cpy50MSEventsClientToList(v);
        std::fill(visits.begin(), visits.end(), 0);
        for (FakeTcp* t : v) {
            ++visits[static_cast<size_t>(t->GetStreamID() / 7)];
            t->Release();
        }
        for (int c : visits)
            twice += c > 1 ? 1 : 0;
        ++walks;
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(twice, 0) << "a walk visits a stream once";
    // With every stream valued and no thread registering, this walk removes nothing, so the number
    // it hands out must equal the list's count.
    for (FakeTcp* t : s.all)
        t->valued = true;
    std::vector<FakeTcp*> v;
    l.Cpy50MSEventsClientToList(v);
    EXPECT_EQ(static_cast<int64_t>(v.size()), l.GetCount());
    ReleaseAll(v);
    l.Clear();
    s.ExpectBalanced();
}

}  // namespace
