#include "link/AckMap.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/KivBuff.h"
#include "support/SimRng.h"

namespace {
// Encodes held[] (index = offset from the map base, held[0] must be true) and
// returns the held offsets decoded from every piece.
std::set<uint64_t> RoundTrip(const std::vector<bool>& held, CKivAckMapBuilder& b) {
    b.Clear();
    size_t i = 0;
    while (i < held.size()) {
        size_t j = i;
        while (j < held.size() && held[j] == held[i])
            ++j;
        b.AddRun(held[i], static_cast<uint32_t>(j - i));
        i = j;
    }
    b.Finish();
    std::set<uint64_t> out;
    for (const auto& p : b.Pieces()) {
        EXPECT_LE(p.nLen, kAckMapPieceMax);
        KivAckMapWalk(b.Bytes().data() + p.nOffset, p.nLen, [&](uint64_t off, uint32_t n) {
            for (uint32_t k = 0; k < n; ++k)
                out.insert(p.nBefore + off + k);
            return true;
        });
    }
    return out;
}
}  // namespace

TEST(AckMap, EntryByteLayout) {
    EXPECT_EQ(KivAckEntry(kAckKindHeld, 1), 0x05);
    EXPECT_EQ(KivAckEntry(kAckKindHeld63, 3), 0x0f);
    EXPECT_EQ(KivAckEntry(kAckKindMissing, 63), 0xfc);
    EXPECT_EQ(KivAckEntrySpan(KivAckEntry(kAckKindMissing63, 2)), 126u);
}

TEST(AckMap, TwoHundredHeldMergeIntoOneLongEntry) {
    CKivAckMapBuilder b;
    b.AddRun(true, 200);
    b.Finish();
    ASSERT_EQ(b.Bytes().size(), 2u);
    EXPECT_EQ(b.Bytes()[0], KivAckEntry(kAckKindHeld63, 3));
    EXPECT_EQ(b.Bytes()[1], KivAckEntry(kAckKindHeld, 11));
    EXPECT_EQ(b.Covered(), 200u);
}

TEST(AckMap, TrailingMissingDroppedAndSingleHeld) {
    CKivAckMapBuilder b;
    b.AddRun(true, 1);
    b.AddRun(false, 70);
    b.Finish();
    ASSERT_EQ(b.Bytes().size(), 1u);
    EXPECT_EQ(b.Bytes()[0], KivAckEntry(kAckKindHeld, 1));
}

TEST(AckMap, AnySetOfHolesRoundTrips) {
    sim::SimRng rng(77);
    CKivAckMapBuilder b;
    for (int iter = 0; iter < 300; ++iter) {
        const size_t n = 1 + rng.Below(iter < 280 ? 3000 : 200000);
        const double p = rng.Uniform();
        std::vector<bool> held(n);
        held[0] = true;
        for (size_t i = 1; i < n; ++i)
            held[i] = rng.Uniform() < p;
        std::set<uint64_t> want;
        for (size_t i = 0; i < n; ++i)
            if (held[i])
                want.insert(i);
        std::set<uint64_t> got = RoundTrip(held, b);
        if (b.Pieces().size() < static_cast<size_t>(kAckMapPiecesMax)) {
            ASSERT_EQ(got, want) << "iteration " << iter;
        } else {
            // Cut at 256 pieces: what is reported is exact, the rest is left out.
            for (uint64_t s : got)
                ASSERT_TRUE(want.count(s));
        }
    }
}

TEST(AckMap, LongMapIsCutIntoPiecesWithContinuationBases) {
    std::vector<bool> held(5000);
    for (size_t i = 0; i < held.size(); ++i)
        held[i] = (i % 2) == 0;  // one entry per sequence: 5000 map bytes
    CKivAckMapBuilder b;
    std::set<uint64_t> got = RoundTrip(held, b);
    ASSERT_EQ(b.Pieces().size(), 4u);
    EXPECT_EQ(b.Pieces()[0].nLen, kAckMapPieceMax);
    EXPECT_EQ(b.Pieces()[1].nBefore, static_cast<uint32_t>(kAckMapPieceMax));
    EXPECT_EQ(got.size(), 2500u);
}

TEST(AckMap, HeadIsByteExactOnTheWire) {
    CKivBuff* buf = GetEmptyKivBuff(64);
    unsigned char* d = buf->ChangeDataPoint(kUdpHeadAckSize - kUdpHeadSize + 2);
    KivAckFields f;
    f.nEcho = 0x01020304;
    f.nCumAck = 0x0a0b0c0d;
    f.nDesStreamID = 0x1234;
    f.bType = kUdpTypeAck | kUdpTypeChannel | kUdpTypeAckReq;
    f.nMapBase = 0x11223344;
    f.nMapLen = 0x102;  // > 255: the high bits go to byte 29
    f.bContinuation = true;
    f.nReorder = 0x0506;
    f.nLoss = 7;
    f.nWindow = 0xcafebabe;
    KivAckWriteHead(d, f);
    buf->CpyPtrHead();
    ASSERT_EQ(buf->PatchTimeCode(), 1);
    const unsigned char want[kUdpHeadAckSize] = {
        1,    2,    3,    4,    0x0a, 0x0b, 0x0c, 0x0d, 0, 0,    0,    0,    0,
        0,    0,    0,    0x12, 0x34, 0,    0,    0xc4, 0, 0,    0,  // checksum checked below
        0x11, 0x22, 0x33, 0x44, 0x02, 0x81, 0x05, 0x06, 7, 0xca, 0xfe, 0xba, 0xbe};
    for (int i = 0; i < kUdpHeadAckSize; ++i) {
        if (i == 22 || i == 23)
            continue;
        EXPECT_EQ(d[i], want[i]) << "byte " << i;
    }
    EXPECT_EQ(KivUdpHeadChecksumOk(d, kUdpHeadAckSize), 1);
    buf->Release();
}

TEST(AckMap, ParseRefusesShortHeadsAndOverlongMaps) {
    unsigned char p[kUdpHeadAckSize + 4] = {};
    KivAckFields f;
    f.nMapLen = 4;
    KivAckWriteHead(p, f);
    KivAckFields out;
    EXPECT_EQ(KivAckParse(p, kUdpHeadAckSize + 4, &out), 1);
    EXPECT_EQ(out.nMapLen, 4);
    EXPECT_EQ(KivAckParse(p, kUdpHeadAckSize + 3, &out), 0) << "map runs past the datagram";
    EXPECT_EQ(KivAckParse(p, kUdpHeadAckSize - 1, &out), 0) << "head cut short";
    EXPECT_EQ(KivAckParse(nullptr, 100, &out), 0);
    p[20] = kUdpTypeData;
    EXPECT_EQ(KivAckParse(p, kUdpHeadAckSize + 4, &out), 0) << "not an ACK";
    // No map: the length field is ignored.
    f.bFlags = kUdpFlagNoMap;
    f.nMapLen = 0xfff;
    KivAckWriteHead(p, f);
    EXPECT_EQ(KivAckParse(p, kUdpHeadAckSize, &out), 1);
    EXPECT_EQ(out.nMapLen, 0);
}
