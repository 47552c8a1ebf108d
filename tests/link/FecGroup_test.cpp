/*
 * Checks FEC groups end to end: the encoder turns k data packets into n - k repair packets, and
 * the group table and decoder rebuild lost data from any k that arrive. Helpers make a group, pass
 * it through the receive check and compare rebuilt packets with what was sent, while two fakes
 * stand in for the send and receive channels. Most receive tests file packets with AddGroup, then
 * call DoFecProcess, which hands ready groups to the decoder through FakeRx; rebuilt packets land
 * in its stored map. Buffers are reference counted, so whoever makes or keeps one must release it.
 */
#include "link/FecGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "support/LogCapture.h"

namespace {
// The encoder reaches the group id only through the returned reference, so tests set ctr to choose
// the next id and read it back to see it advance, as from 0x1234 to 0x1235 after one full group.
struct FakeTx : IFecSendChannel {
    uint16_t ctr = 0;
    uint16_t& FecGroupCounter() override { return ctr; }
};

// A receive channel: stores offered packets inside its window once.
struct FakeRx : IFecRecvChannel {
    // A nonzero index makes rebuilt packets carry kUdpTypeChannel; with 0 the bit is left off.
    int index = 1;
    // The window is half open: base is the first sequence taken and end the first one refused.
    uint32_t base = 0;
    uint32_t end = 131072;
    CFecGroupInfoPool pool;
    CKivFecDecGroup dec;
    // Holds one reference for each entry, taken in AddFecDecodePaireBuff and given back in Drop.
    std::map<uint32_t, CKivBuff*> stored;
    int rebuilt = 0;
    int checks = 0;
    int processed = 0;

    FakeRx() { dec.SetOwner(this); }
    ~FakeRx() { Drop(); }
    // The map is emptied after the releases because the destructor calls Drop again; entries left
    // behind would be released twice.
    void Drop() {
        for (auto& kv : stored)
            kv.second->Release();
        stored.clear();
    }
    int FecChannelIndex() override { return index; }
    uint32_t FecWindowBase() override { return base; }
    uint32_t FecWindowEnd() override { return end; }
    ICreator* FecGroupInfoPool() override { return &pool; }
    int AddFecDecodePaireBuff(CKivBuff* b) override {
        uint32_t s = b->PeekSendHead()->nSeq;
        // Signed differences keep the window test right across the 32-bit wrap. With base
        // 0xFFFFFF00 and end 0x0001FF00, sequence 5 gives two negative differences and is taken,
        // while 0xFFFFFEFF gives base - s = 1 and is refused. A sequence already stored is refused
        // too.
        if (static_cast<int32_t>(s - end) >= 0 || static_cast<int32_t>(base - s) > 0 || stored.count(s))
            return 0;
        // The caller still releases its own reference, so the map needs one of its own to keep the
        // packet alive.
        b->AddRef();
        stored[s] = b;
        return 1;
    }
    void OnFecRebuilt(int n) override { rebuilt += n; }
    int ProcessFecBuffs2(CFecDecodeGropInfo* info) override {
        // Counted before the work is handed on, so a test can prove that a group goes to the
        // decoder once, whatever the decoder returns.
        ++processed;
        return dec.ProcessGroup(info);
    }
    void CheckResBuffs2() override { ++checks; }
};

// The send index is offset by 1000 so that it can't be mistaken for the sequence in a comparison.
// The FEC group stays zero here; Push fills it in and sets the FEC flag.
UdpHead DataHead(uint32_t seq, uint32_t msg, uint8_t typeBits, uint8_t flags, uint16_t dest) {
    UdpHead h{};
    h.nSendIndex = seq + 1000;
    h.nSeq = seq;
    h.nMsgIndex = msg;
    h.nRecvBytes = 55;
    h.nDesStreamID = dest;
    h.bType = static_cast<uint8_t>(kUdpTypeData | typeBits);
    h.bFlags = flags;
    return h;
}

// A data packet as the send channel hands it to the encoder.
CKivBuff* MakeData(const UdpHead& h, const std::vector<uint8_t>& payload) {
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(payload.size()));
    unsigned char* d = b->ChangeDataPoint(static_cast<int>(payload.size()));
    memcpy(d, &h, kUdpHeadSize);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty())
        memcpy(d + kUdpHeadSize, payload.data(), payload.size());
    b->CpyPtrHead();
    return b;
}

// The packet as the peer takes it in: wire bytes through the receive check.
CKivBuff* OverTheWire(CKivBuff* b) {
    // The time code is patched before the bytes are taken, as it must be for anything sent. These
    // checks are EXPECT, since gtest's ASSERT macros can't be used in a function that returns a
    // value. The caller releases both the source and the returned buffer.
    EXPECT_EQ(b->PatchTimeCode(), 1);
    CKivBuff* r = GetEmptyKivBuff(b->GetLen());
    r->Bind(b->GetBuff(), b->GetLen());
    EXPECT_EQ(r->Attatch(0), 1);
    return r;
}

// A received repair packet with any body (header in host order, as after the receive check).
CKivBuff* MakeRepair(uint16_t gid, uint32_t idx, uint32_t first, int L, int k, int n, int len, uint8_t fill = 0xAB) {
    // Bypasses the encoder so that L, k, n and the total length can contradict each other. A
    // consistent packet has len = L + 32, such as 132 for L = 100.
    CKivBuff* b = GetEmptyKivBuff(len);
    b->ChangePoint(len, 1);
    unsigned char* d = b->GetBuff();
    memset(d, fill, static_cast<size_t>(len));
    UdpHead h{};
    // In a repair packet the sequence field holds the repair's index within its group, counted
    // from 0, not a data sequence.
    h.nSeq = idx;
    h.nFecGroup = gid;
    h.bType = kUdpTypeFecRepair | kUdpTypeChannel;
    h.bFlags = kUdpFlagFec;
    memcpy(d, &h, kUdpHeadSize);
    // A packet shorter than the repair header, like the 28-byte case, has no room for these
    // fields, and writing them would run past its length.
    if (len >= kFecRepairHeadLen)
        KivFecWriteRepair(d, {first, static_cast<uint16_t>(L), static_cast<uint8_t>(k), static_cast<uint8_t>(n)});
    b->CpyPtrHead();
    return b;
}

// Builds the block that the code works on: two bytes of payload length, four of message index, the
// payload, then zeros up to L. Payload {1, 2, 3} with message 9 and L = 706 gives 00 03, 00 00 00
// 09, 01 02 03 and 697 zeros. L must be at least the payload size plus kFecSymHead, or the copy
// overruns.
std::vector<uint8_t> Symbol(const std::vector<uint8_t>& payload, uint32_t msg, int L) {
    std::vector<uint8_t> s(static_cast<size_t>(L), 0);
    KivStoreBe16(s.data(), static_cast<uint16_t>(payload.size()));
    KivStoreBe32(s.data() + 2, msg);
    std::copy(payload.begin(), payload.end(), s.begin() + kFecSymHead);
    return s;
}

// Owns one reference to each packet in data and repair and releases them at scope end. It must be
// passed by reference, as SendGroup does, because a copy would release the same packets again.
struct SentGroup {
    std::vector<CKivBuff*> data, repair;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<UdpHead> heads;
    uint16_t gid = 0;
    ~SentGroup() {
        for (CKivBuff* b : data)
            b->Release();
        for (CKivBuff* b : repair)
            b->Release();
    }
};

void SendGroup(SentGroup& g, CKivFecEnGroup& en, FakeTx& tx, uint32_t first, std::mt19937& rng, int maxPayload,
               uint8_t flags, uint16_t dest) {
    const int k = en.GetK();
    // Read before the first Push, because completing the group moves the counter on to the next
    // id.
    g.gid = tx.ctr;
    for (int i = 0; i < k; ++i) {
        // Sizes run from 1 to maxPayload. Zero is left out because the decoder treats a rebuilt
        // length of 0 as implausible and delivers nothing.
        std::vector<uint8_t> p(1 + rng() % static_cast<unsigned>(maxPayload));
        for (uint8_t& c : p)
            c = static_cast<uint8_t>(rng());
        UdpHead h = DataHead(first + static_cast<uint32_t>(i), static_cast<uint32_t>(rng()),
                             static_cast<uint8_t>(kUdpTypeChannel | ((rng() & 1) ? kUdpTypeAckReq : 0)), flags, dest);
        CKivBuff* b = MakeData(h, p);
        // Push answers 1 while the group is filling and 2 for the packet that completes it.
        ASSERT_EQ(en.Push(b), i == k - 1 ? 2 : 1);
        g.data.push_back(b);
        g.payloads.push_back(p);
        // This is the header as it was before Push stamped the packet, so ExpectRebuilt adds the
        // group id and FEC flag itself.
        g.heads.push_back(h);
    }
    // The repairs hang on the last data packet. Each call detaches one and passes its reference to
    // the caller; null ends the loop.
    while (CKivBuff* r = g.data.back()->GetRepairBuff())
        g.repair.push_back(r);
    ASSERT_EQ(static_cast<int>(g.repair.size()), en.GetN() - k);
}

// The rebuilt packet carries what its sender gave it.
void ExpectRebuilt(CKivBuff* b, const UdpHead& sent, const std::vector<uint8_t>& payload, uint16_t gid, int channel) {
    ASSERT_NE(b, nullptr);
    const UdpHead* h = b->PeekSendHead();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nSeq, sent.nSeq);
    EXPECT_EQ(h->nMsgIndex, sent.nMsgIndex);
    // The ack-request bit that SendGroup sets at random is not expected back: a rebuilt packet has
    // only the data type and, for a nonzero channel, the channel bit.
    EXPECT_EQ(h->bType, kUdpTypeData | (channel ? kUdpTypeChannel : 0));
    EXPECT_EQ(h->nFecGroup, gid);
    EXPECT_EQ(h->nDesStreamID, sent.nDesStreamID);
    EXPECT_EQ(h->bFlags, static_cast<uint8_t>((sent.bFlags & ~kUdpFlagFin) | kUdpFlagFec));
    ASSERT_EQ(b->GetLen(), kUdpHeadSize + static_cast<int>(payload.size()));
    // The header in the buffer must match the one PeekSendHead returns, byte for byte, or the two
    // views of the packet would disagree.
    EXPECT_EQ(0, memcmp(b->GetBuff(), h, kUdpHeadSize));
    EXPECT_EQ(0, memcmp(b->GetBuff() + kUdpHeadSize, payload.data(), payload.size()));
}

// Moves the highest delivered id forward to target in steps the modular order accepts.
void SetDelivered(CKivFecDecRecvGroupMgr& mgr, uint16_t target) {
    // Steps of at most 0x4000 stay well under half of the 16-bit range, where "ahead" turns into
    // "behind". From 0xFFFF to 0xFFEF the distance is 0xFFF0, so the id goes through 0x3FFF,
    // 0x7FFF and 0xBFFF before the last step. The loop ends only if every step is accepted.
    while (mgr.GetDeliveredGroup() != target) {
        uint16_t cur = mgr.GetDeliveredGroup();
        uint16_t diff = static_cast<uint16_t>(target - cur);
        mgr.RaiseDeliveredGroup(diff > 0x4000 ? static_cast<uint16_t>(cur + 0x4000) : target);
    }
}

// Every (k, n) the FEC tuning can choose.
const int kTuningCodes[][2] = {{5, 7}, {5, 6}, {3, 4}, {2, 4}, {1, 4}, {1, 3}, {9, 10}, {7, 8}, {6, 7}};
}  // namespace

// Compares each repair packet with an independent calculation: the symbols are built by hand,
// encoded with ufec directly and matched against the packet body, while header fields are read at
// fixed big-endian offsets.
TEST(FecGroup, RepairPacketIsByteExact) {
    FakeTx tx;
    tx.ctr = 0x1234;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    en.Init(3, 5);
    const std::vector<std::vector<uint8_t>> payloads = {
        std::vector<uint8_t>(10, 0x11), std::vector<uint8_t>(700, 0x22), {1, 2, 3}};
    const uint32_t msgs[] = {7, 8, 9};
    std::vector<CKivBuff*> data;
    for (int i = 0; i < 3; ++i) {
        // Only the last packet asks for an ack and carries FIN. The repair header is otherwise
        // taken from that packet, so the type and flag checks below show that neither bit is
        // passed on.
        uint8_t typeBits = kUdpTypeChannel | (i == 2 ? kUdpTypeAckReq : 0);
        uint8_t flags = kUdpFlagChainNode | (i == 2 ? kUdpFlagFin : 0);
        data.push_back(MakeData(DataHead(100 + i, msgs[i], typeBits, flags, 0x4321), payloads[i]));
        EXPECT_EQ(en.Push(data.back()), i == 2 ? 2 : 1);
    }
    EXPECT_EQ(tx.ctr, 0x1235);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(data[i]->PeekSendHead()->nFecGroup, 0x1234);
        EXPECT_TRUE(data[i]->PeekSendHead()->bFlags & kUdpFlagFec);
        EXPECT_EQ(data[i]->GetRepairCount(), i == 2 ? 2u : 0u);
    }

    const int L = 706;  // 6 + the largest payload
    std::vector<std::vector<uint8_t>> syms;
    for (int i = 0; i < 3; ++i)
        syms.push_back(Symbol(payloads[i], msgs[i], L));
    fec_s* code = ufec_new(3, 5);
    ASSERT_NE(code, nullptr);
    const uint8_t* src[3] = {syms[0].data(), syms[1].data(), syms[2].data()};
    for (uint32_t j = 0; j < 2; ++j) {
        CKivBuff* r = data[2]->GetRepairBuff();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->GetLen(), L + kFecRepairHeadLen);
        ASSERT_EQ(r->PatchTimeCode(), 1);
        const unsigned char* w = r->GetBuff();
        EXPECT_EQ(KivLoadBe32(w + 0), 102u + 1000);  // the last data header's counter until stamped
        EXPECT_EQ(KivLoadBe32(w + 4), j);
        // Message index 9 belongs to the last of the three packets, which shows whose header the
        // repair copies.
        EXPECT_EQ(KivLoadBe32(w + 8), 9u);
        EXPECT_EQ(KivLoadBe32(w + 12), 55u);
        EXPECT_EQ(KivLoadBe16(w + 16), 0x4321);
        EXPECT_EQ(KivLoadBe16(w + 18), 0x1234);
        EXPECT_EQ(w[20], kUdpTypeFecRepair | kUdpTypeChannel);
        EXPECT_EQ(w[21], kUdpFlagChainNode | kUdpFlagFec);
        EXPECT_EQ(KivUdpHeadChecksumOk(w, r->GetLen()), 1);
        EXPECT_EQ(KivLoadBe32(w + 24), 100u);
        EXPECT_EQ(KivLoadBe16(w + 28), L);
        EXPECT_EQ(w[30], 3);
        EXPECT_EQ(w[31], 5);
        std::vector<uint8_t> want(static_cast<size_t>(L));
        // The code numbers the data symbols 0 to 2 and the repairs from k on, so repair j of the
        // packet header is symbol 3 + j here.
        ufec_encode(code, src, want.data(), 3 + j, L);
        EXPECT_EQ(0, memcmp(w + kFecRepairHeadLen, want.data(), want.size())) << "repair " << j;
        r->Release();
    }
    ufec_free(code);
    for (CKivBuff* b : data)
        b->Release();
}

TEST(FecGroup, EncoderEdges) {
    FakeTx tx;
    tx.ctr = 0xFFFF;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    LogCapture log;
    en.Init(3, 3);
    std::vector<CKivBuff*> bufs;
    for (int i = 0; i < 3; ++i) {
        bufs.push_back(MakeData(DataHead(i, i, 0, 0, 1), std::vector<uint8_t>(20)));
        EXPECT_EQ(en.Push(bufs.back()), i == 2 ? 2 : 1);
        EXPECT_EQ(bufs.back()->PeekSendHead()->nFecGroup, 0xFFFF);
        EXPECT_EQ(bufs.back()->GetRepairCount(), 0u);  // k = n: no repair packet
    }
    EXPECT_EQ(tx.ctr, 0);  // the counter still advances, and wraps

    // Refused pairs are k of 0, k above n, and n of 33. Each leaves the earlier setting in force,
    // so GetK still gives 3.
    for (auto kn : {std::make_pair(0, 3), std::make_pair(4, 3), std::make_pair(5, 33)})
        en.Init(kn.first, kn.second);
    EXPECT_EQ(log.Count("fec en init invalid"), 3);
    EXPECT_EQ(en.GetK(), 3);

    // One byte above the largest payload the random test uses. The refused packet does not count
    // towards the group.
    bufs.push_back(MakeData(DataHead(9, 9, 0, 0, 1), std::vector<uint8_t>(1501)));
    EXPECT_EQ(en.Push(bufs.back()), -1);
    EXPECT_EQ(log.Count("orglen 1501 erro"), 1);
    EXPECT_EQ(en.GetPushed(), 0);
    for (CKivBuff* b : bufs)
        b->Release();

    CKivFecEnGroup fresh;  // never initialised: refuses
    fresh.SetOwner(&tx);
    CKivBuff* b = MakeData(DataHead(1, 1, 0, 0, 1), std::vector<uint8_t>(5));
    EXPECT_EQ(fresh.Push(b), -1);
    b->Release();
}

TEST(FecGroup, RandomGroupsRebuildFromAnyErasures) {
    std::mt19937 rng(20240611);
    const int maxPayloads[] = {1, 40, 700, 1500};
    for (auto& kn : kTuningCodes) {
        const int k = kn[0], n = kn[1];
        FakeTx tx;
        tx.ctr = 0xFFF0;  // group ids wrap during the run
        CKivFecEnGroup en;
        en.SetOwner(&tx);
        en.Init(k, n);
        FakeRx rx;
        CKivFecDecRecvGroupMgr mgr;
        uint32_t seq = 0xFFFFFF00u;  // and so do sequences
        rx.base = seq;
        rx.end = seq + 131072;
        // The delivered id is put just before the first group's id, so that group is the next one
        // expected.
        SetDelivered(mgr, static_cast<uint16_t>(tx.ctr - 1));
        for (int trial = 0; trial < 40; ++trial) {
            SentGroup g;
            const uint8_t flags = (trial & 1) ? kUdpFlagChainNode : 0;
            SendGroup(g, en, tx, seq, rng, maxPayloads[rng() % 4], flags, static_cast<uint16_t>(trial));
            std::vector<CKivBuff*> wire;
            for (CKivBuff* b : g.data)
                wire.push_back(OverTheWire(b));
            for (CKivBuff* b : g.repair)
                wire.push_back(OverTheWire(b));
            std::vector<int> order(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                order[static_cast<size_t>(i)] = i;
            std::shuffle(order.begin(), order.end(), rng);
            // Between 0 and n - k packets are lost, so at least k always arrive. For (5, 7) that
            // is 0, 1 or 2 lost and 5 or more left.
            const int lost = static_cast<int>(rng() % static_cast<unsigned>(n - k + 1));
            std::vector<bool> erased(static_cast<size_t>(n), false);
            // The first lost entries of the shuffled order are erased; the others arrive in that
            // same shuffled order, so reordering is tested along with loss.
            for (int i = 0; i < lost; ++i)
                erased[static_cast<size_t>(order[static_cast<size_t>(i)])] = true;
            for (int i = lost; i < n; ++i) {
                const int s = order[static_cast<size_t>(i)];
                CKivBuff* b = wire[static_cast<size_t>(s)];
                // Slots below k are data packets and go into the receive window as well; repair
                // packets are only filed with the group.
                if (s < k) {
                    ASSERT_EQ(rx.AddFecDecodePaireBuff(b), 1);  // the receive window holds arrived data
                }
                // The result is not checked because a group that already has k symbols answers 0
                // to further ones, which is normal when fewer than n - k packets are lost.
                mgr.AddGroup(&rx, b);
            }
            mgr.DoFecProcess(&rx);

            int lostData = 0;
            for (int i = 0; i < k; ++i) {
                if (!erased[static_cast<size_t>(i)])
                    continue;
                ++lostData;
                auto it = rx.stored.find(seq + static_cast<uint32_t>(i));
                ASSERT_NE(it, rx.stored.end()) << "(" << k << ", " << n << ") trial " << trial << " packet " << i;
                ExpectRebuilt(it->second, g.heads[static_cast<size_t>(i)], g.payloads[static_cast<size_t>(i)], g.gid,
                              rx.index);
            }
            // Exactly k entries means that arrived and rebuilt packets together fill the group,
            // with nothing extra delivered.
            EXPECT_EQ(static_cast<int>(rx.stored.size()), k);
            EXPECT_EQ(rx.rebuilt, lostData);
            rx.rebuilt = 0;

            // The window passes the group, as in-order delivery would move it.
            seq += static_cast<uint32_t>(k);
            rx.base = seq;
            rx.end = seq + 131072;
            mgr.RaiseDeliveredGroup(g.gid);
            mgr.RemoveLessGroupFromSegment(seq);
            EXPECT_LE(mgr.GetCount(), 1u);
            rx.Drop();
            for (CKivBuff* b : wire)
                b->Release();
        }
        mgr.Clean();
    }
}

TEST(FecGroup, CraftedRepairPacketsAreRefused) {
    struct Case {
        const char* what;
        uint32_t first;
        int L, k, n, len;
        // The expected AddGroup result: 1 if the packet is filed, 0 if refused.
        int filed;
    };
    const uint32_t base = 1000;
    // Oversized and undersized L values come with a matching length (1507 + 32 = 1539, 5 + 32 =
    // 37), so the length rule can't be what refuses them. In the window base case the group holds
    // only sequence 999, just before base 1000, so nothing in it is still wanted.
    const Case cases[] = {
        {"valid", base, 100, 1, 3, 132, 1},
        {"L above 1506", base, 1507, 1, 3, 1539, 0},
        {"L past the decoder area", base, 60000, 1, 3, 60032, 0},
        {"L below a symbol head", base, 5, 1, 3, 37, 0},
        {"k 0", base, 100, 0, 3, 132, 0},
        {"k = n", base, 100, 3, 3, 132, 0},
        {"n 33", base, 100, 2, 33, 132, 0},
        {"length not L + 32", base, 100, 1, 3, 131, 0},
        {"shorter than the body", base, 0, 0, 0, 28, 0},
        {"group at the window base", base - 1, 100, 1, 3, 132, 0},
        {"first sequence at the window end", base + 131072, 100, 1, 3, 132, 0},
        {"first sequence far ahead", base + 0x80000000u, 100, 1, 3, 132, 0},
    };
    FakeRx rx;
    rx.base = base;
    rx.end = base + 131072;
    CKivFecDecRecvGroupMgr mgr;
    LogCapture log;
    uint16_t gid = 0;
    // Each case gets its own group id, so Find shows whether that packet alone left a record
    // behind.
    for (const Case& c : cases) {
        CKivBuff* r = MakeRepair(gid, 0, c.first, c.L, c.k, c.n, c.len);
        EXPECT_EQ(mgr.AddGroup(&rx, r), c.filed) << c.what;
        if (!c.filed) {
            EXPECT_EQ(mgr.Find(gid), nullptr) << c.what;
        }
        r->Release();
        ++gid;
    }
    EXPECT_EQ(log.Count("fec erro 33 - 2 - 100"), 1);
    // Read as a length, two 0xAB bytes give 43947, far more than a 100-byte symbol can hold.
    mgr.DoFecProcess(&rx);  // the valid one decodes from a symbol of 0xAB bytes: an implausible length
    EXPECT_TRUE(rx.stored.empty());

    // The decoder itself refuses a symbol length its slots cannot hold.
    CKivFecDecGroup dec;
    dec.SetOwner(&rx);
    // Init and SetGroup come before Push. The packet goes straight to the decoder, past the
    // table's own checks, and its length of 2032 agrees with L = 2000, so only the symbol size is
    // at fault. The refusal also closes the group.
    dec.Init(1, 3);
    dec.SetGroup(2000, base, 77);
    CKivBuff* r = MakeRepair(77, 0, base, 2000, 1, 3, 2032);
    EXPECT_EQ(dec.Push(r, 1), -1);
    EXPECT_TRUE(dec.IsClosed());
    r->Release();
}

TEST(FecGroup, FilingRules) {
    std::mt19937 rng(7);
    FakeTx tx;
    tx.ctr = 10;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    en.Init(2, 4);
    FakeRx rx;
    CKivFecDecRecvGroupMgr mgr;

    // A repair packet first makes the record; a data packet joins; they decode the other.
    {
        SentGroup g;
        SendGroup(g, en, tx, 0, rng, 300, 0, 1);
        CKivBuff* rep0 = OverTheWire(g.repair[0]);
        CKivBuff* d0 = OverTheWire(g.data[0]);
        CKivBuff* d1 = OverTheWire(g.data[1]);
        // The repair carries k and n, so the record knows its k from the start even though no data
        // packet has come.
        EXPECT_EQ(mgr.AddGroup(&rx, rep0), 1);
        EXPECT_EQ(mgr.AddGroup(&rx, rep0), 0);  // duplicate
        ASSERT_NE(mgr.Find(g.gid), nullptr);
        EXPECT_EQ(mgr.Find(g.gid)->m_k, 2);
        EXPECT_EQ(mgr.AddGroup(&rx, d0), 1);
        EXPECT_EQ(mgr.AddGroup(&rx, d0), 0);  // duplicate
        // d1 is genuine, but one repair and one data packet already make k = 2, so it isn't needed
        // for decoding. It was never put in rx.stored, which lets the test see sequence 1 arrive
        // by rebuilding.
        EXPECT_EQ(mgr.AddGroup(&rx, d1), 0);  // repair plus data reach k already
        mgr.DoFecProcess(&rx);
        EXPECT_EQ(rx.rebuilt, 1);
        EXPECT_EQ(rx.checks, 1);
        ASSERT_EQ(rx.stored.count(1u), 1u);
        ExpectRebuilt(rx.stored[1], g.heads[1], g.payloads[1], g.gid, 1);
        EXPECT_TRUE(mgr.Find(g.gid)->m_bProcessed);
        EXPECT_TRUE(mgr.Find(g.gid)->m_Repairs.empty()) << "a processed group keeps no repairs";
        EXPECT_EQ(mgr.GetRepairBytes(), 0);
        mgr.DoFecProcess(&rx);  // processed once only
        EXPECT_EQ(rx.processed, 1);
        rep0->Release();
        d0->Release();
        d1->Release();
    }
    // All data present before the repair: marked processed, nothing decoded.
    {
        SentGroup g;
        SendGroup(g, en, tx, 2, rng, 300, 0, 1);
        // Data packets don't carry k, so the group is only known to be complete when the repair
        // comes last and names it.
        CKivBuff* w[3] = {OverTheWire(g.data[0]), OverTheWire(g.data[1]), OverTheWire(g.repair[1])};
        for (CKivBuff* b : w)
            mgr.AddGroup(&rx, b);
        EXPECT_TRUE(mgr.Find(g.gid)->m_bProcessed);
        mgr.DoFecProcess(&rx);
        // Still 1 from the first group: the decoder was not called for this one.
        EXPECT_EQ(rx.processed, 1);
        for (CKivBuff* b : w)
            b->Release();
    }
    // The window passes whole groups: records go and the delivered id follows.
    mgr.RemoveLessGroupFromSegment(3);  // inside the second group
    EXPECT_EQ(mgr.GetCount(), 1u);
    EXPECT_EQ(mgr.GetDeliveredGroup(), 10);
    mgr.RemoveLessGroupFromSegment(4);
    EXPECT_EQ(mgr.GetCount(), 0u);
    EXPECT_EQ(mgr.GetDeliveredGroup(), 11);
}

TEST(FecGroup, GroupIdsWrapAndAreBounded) {
    FakeRx rx;
    CKivFecDecRecvGroupMgr mgr;
    // Files a small data packet under any id without an encoder, so the group field and FEC flag
    // are set by hand. The local reference is released at once and only the AddGroup result is
    // returned.
    auto fileData = [&](uint16_t gid, uint32_t seq) {
        UdpHead h = DataHead(seq, 0, kUdpTypeChannel, kUdpFlagFec, 1);
        h.nFecGroup = gid;
        CKivBuff* b = MakeData(h, std::vector<uint8_t>(8));
        int r = mgr.AddGroup(&rx, b);
        b->Release();
        return r;
    };
    // From a fresh table (delivered 0xFFFF) ids 0 .. kFecMaxGroupAhead - 1 are ahead.
    EXPECT_EQ(fileData(kFecMaxGroupAhead, 0), 0);
    for (int g = 0; g < kFecMaxGroupAhead; ++g)
        ASSERT_EQ(fileData(static_cast<uint16_t>(g), 0), 1) << g;
    EXPECT_EQ(mgr.GetCount(), static_cast<size_t>(kFecMaxGroupRecords));

    // Past the record limit nothing new is filed until passed groups are dropped.
    LogCapture log;
    // Raising the delivered id drops no records by itself, so the table is still full for the next
    // packet. Id 2100 is within reach, since it is filed further down once there is room.
    mgr.RaiseDeliveredGroup(100);
    EXPECT_EQ(fileData(2100, 0), 0);
    EXPECT_EQ(log.Count("fec group table full"), 1);
    EXPECT_EQ(fileData(99, 1), 0);  // before the delivered id
    // Every record here holds sequence 0, so a base of 0 passes none of them by sequence. The 100
    // records go because their ids, 0 to 99, lie before the delivered id.
    mgr.RemoveLessGroupFromSegment(0);
    EXPECT_EQ(mgr.GetCount(), static_cast<size_t>(kFecMaxGroupRecords - 100));
    EXPECT_EQ(fileData(2100, 0), 1);

    // Across the wrap: 0x0005 is after 0xFFF0, 0xFFE0 before it.
    mgr.Clean();
    SetDelivered(mgr, 0xFFF0);
    EXPECT_EQ(mgr.GetDeliveredGroup(), 0xFFF0);
    // Modulo 65536, 0x0005 is 21 ahead of 0xFFF0, while 0xFFE0 is 16 behind it.
    EXPECT_EQ(fileData(0x0005, 0), 1);
    EXPECT_EQ(fileData(0xFFE0, 0), 0);
    EXPECT_TRUE(FecGroupSort(0xFFFF, 0));
    EXPECT_FALSE(FecGroupSort(0, 0xFFFF));
    mgr.RaiseDeliveredGroup(0x0003);
    EXPECT_EQ(mgr.GetDeliveredGroup(), 0x0003);
    // The delivered id has crossed the wrap to 0x0003, yet the record for 0x0005 must survive,
    // being two ahead.
    mgr.RemoveLessGroupFromSegment(0);
    EXPECT_NE(mgr.Find(0x0005), nullptr);
}

TEST(FecGroup, RepairOnlyDecodingTakesTheRepairHeader) {
    std::mt19937 rng(3);
    FakeTx tx;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    en.Init(1, 3);
    FakeRx rx;
    // Channel 0, so the rebuilt packet must come back without the channel bit.
    rx.index = 0;
    // Group A leaves a data template (no chain-node flag, destination 1) in the decoder.
    SentGroup a;
    SendGroup(a, en, tx, 50, rng, 100, 0, 1);
    CKivBuff* da = OverTheWire(a.data[0]);
    rx.dec.Init(1, 3);
    // With k = 1 the group's symbol length is just this payload plus the symbol head.
    rx.dec.SetGroup(static_cast<uint16_t>(a.payloads[0].size() + kFecSymHead), 50, a.gid);
    EXPECT_EQ(rx.dec.Push(da, 0), -1);  // all data present
    da->Release();

    // Group B arrives as one repair packet only.
    SentGroup b;
    // Flag and destination differ from group A's, so a header built from the template left by A
    // would fail the comparison below.
    SendGroup(b, en, tx, 51, rng, 100, kUdpFlagChainNode, 2);
    CKivBuff* rb = OverTheWire(b.repair[1]);
    CKivFecDecRecvGroupMgr mgr;
    EXPECT_EQ(mgr.AddGroup(&rx, rb), 1);
    mgr.DoFecProcess(&rx);
    ASSERT_EQ(rx.stored.count(51u), 1u);
    ExpectRebuilt(rx.stored[51], b.heads[0], b.payloads[0], b.gid, 0);
    rb->Release();
}

TEST(FecGroup, ImplausibleRebuiltLengthDeliversNothing) {
    FakeRx rx;
    CKivFecDecRecvGroupMgr mgr;
    LogCapture log;
    // With k = 1 the repair symbol is the data symbol: zeros give a length of 0.
    CKivBuff* r = MakeRepair(3, 0, 0, 50, 1, 3, 82, 0);
    EXPECT_EQ(mgr.AddGroup(&rx, r), 1);
    mgr.DoFecProcess(&rx);
    EXPECT_TRUE(rx.stored.empty());
    EXPECT_EQ(log.Count("fec decode erro 0 - 0- 48"), 1);
    EXPECT_EQ(rx.rebuilt, 0);
    r->Release();
}

// Groups that never reach k symbols (k = 31 with 30 repairs) cannot pin
// memory: the repair bytes of a table stay within what the receive window
// can need, the oldest groups' repairs go first, and a real group filed
// afterwards still decodes.
TEST(FecGroup, RepairBytesAreBoundedByTheWindow) {
    FakeRx rx;
    rx.base = 0;
    rx.end = 64;
    // The bound is the window's packet count plus one group's worth of symbols, each counted at
    // the largest repair size.
    const int64_t limit = (64 + static_cast<int64_t>(kFecMaxSymbols)) * kFecMaxRepairLen;
    CKivFecDecRecvGroupMgr mgr;
    LogCapture log;
    constexpr int kL = 1500;
    constexpr int kLen = kL + kFecRepairHeadLen;
    constexpr int kForged = 200;
    uint64_t filed = 0;
    for (int g = 0; g < kForged; ++g) {
        // Thirty symbols are one short of k = 31, so none of these groups can ever decode and
        // release its repairs that way. In all, 200 groups offer 6000 packets of 1532 bytes.
        for (uint32_t i = 0; i < 30; ++i) {
            CKivBuff* r = MakeRepair(static_cast<uint16_t>(g), i, 0, kL, 31, 32, kLen);
            filed += static_cast<uint64_t>(mgr.AddGroup(&rx, r));
            r->Release();
            // Checked after each packet, so the bound may not be passed even for a moment between
            // two calls.
            ASSERT_LE(mgr.GetRepairBytes(), limit) << g << " " << i;
        }
    }
    mgr.DoFecProcess(&rx);
    EXPECT_EQ(rx.processed, 0) << "no forged group reaches k";
    int64_t held = 0;
    for (int g = 0; g < kForged; ++g)
        if (CFecDecodeGropInfo* rec = mgr.Find(static_cast<uint16_t>(g)))
            held += static_cast<int64_t>(rec->m_Repairs.size());
    EXPECT_EQ(mgr.GetRepairBytes(), held * kLen);
    // Dropping old repairs must not go too far: what is held stays within one group's 30 packets
    // of the limit.
    EXPECT_GT(held * kLen, limit - 30 * kLen);
    // Every packet that was filed is either still held or counted as dropped.
    EXPECT_EQ(mgr.GetRepairDropped(), filed - static_cast<uint64_t>(held));
    EXPECT_GT(mgr.GetRepairDropped(), 0u);
    EXPECT_TRUE(mgr.Find(0)->m_Repairs.empty()) << "the oldest group lost its repairs";
    EXPECT_EQ(mgr.Find(kForged - 1)->m_Repairs.size(), 30u) << "the newest kept them";
    // Many repairs are dropped during the flood, but the log line appears once.
    EXPECT_EQ(log.Count("fec repair bytes"), 1);

    // A real group after the flood: one data packet lost, its repair rebuilds it.
    std::mt19937 rng(11);
    FakeTx tx;
    // Id 200 follows the last flooded group, 199, so the real group counts as the newest.
    tx.ctr = kForged;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    en.Init(2, 4);
    SentGroup g;
    SendGroup(g, en, tx, 10, rng, 300, 0, 1);
    CKivBuff* d0 = OverTheWire(g.data[0]);
    CKivBuff* r0 = OverTheWire(g.repair[0]);
    EXPECT_EQ(mgr.AddGroup(&rx, d0), 1);
    // Two symbols reach k = 2, so the real group is ready even though the table was at its limit.
    // Sequence 11 is the packet that never arrives.
    EXPECT_EQ(mgr.AddGroup(&rx, r0), 1);
    EXPECT_LE(mgr.GetRepairBytes(), limit);
    mgr.DoFecProcess(&rx);
    ASSERT_EQ(rx.stored.count(11u), 1u);
    ExpectRebuilt(rx.stored[11], g.heads[1], g.payloads[1], g.gid, 1);
    d0->Release();
    r0->Release();
    mgr.Clean();
    EXPECT_EQ(mgr.GetRepairBytes(), 0);
}
