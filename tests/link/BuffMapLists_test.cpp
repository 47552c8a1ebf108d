// Copying a ring's held packets into a FIFO for resending through the
// multipath master; the word-at-a-time walks of the window.

#include "link/BuffMapLists.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/KivBuff.h"
#include "link/FifoArray.h"

namespace {

constexpr uint32_t kRing = 16;

CKivBuff* Packet(uint32_t seq, bool acked) {
    CKivBuff* p = GetEmptyKivBuff(kUdpHeadSize + 40);
    unsigned char* d = p->ChangeDataPoint(40);
    for (int i = 0; i < kUdpHeadSize + 40; ++i)
        d[i] = static_cast<unsigned char>(seq * 7 + i);
    d[20] = kUdpTypeData | kUdpTypeChannel | kUdpTypeAckReq;
    d[21] = kUdpFlagFin | kUdpFlagChainNode;
    UdpHead* h = p->EnsureHead();
    *h = UdpHead{};
    h->nSeq = seq;
    h->nSendIndex = 1000 + seq;
    h->nMsgIndex = 50 + seq;
    h->bType = d[20];
    h->bFlags = d[21];
    p->m_bAcked = acked ? 1 : 0;
    p->m_bSendState = 2;
    return p;
}

TEST(BuffMapListsCopy, CopiesUpToTheFirstEmptySlotWithoutTouchingTheRing) {
    struct Case {
        const char* name;
        uint32_t start;
        std::vector<uint32_t> held;
        int copied;
    };
    const Case cases[] = {
        {"gap at start + 3", 5, {5, 6, 7, 9, 10}, 3},
        {"wraps the ring", 14, {14, 15, 16, 17}, 4},
        {"empty slot at start", 5, {6, 7}, 0},
        {"slot holds another sequence", 3, {3 + kRing}, 0},
        {"empty ring", 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBuffMapLists ring;
        ring.InitPTSize(kRing);
        std::vector<CKivBuff*> orig;
        for (uint32_t seq : c.held) {
            CKivBuff* p = Packet(seq, seq % 2 == 0);
            ASSERT_EQ(ring.Add(p), 1);
            orig.push_back(p);
        }
        const int count = ring.GetCount();
        const int32_t held = ring.m_nHeldBytes;
        CFifoArray fifo;
        ASSERT_EQ(ring.CpyBuffList(c.start, &fifo), c.copied);
        EXPECT_EQ(fifo.GetCount(), c.copied);
        EXPECT_EQ(ring.GetCount(), count);
        EXPECT_EQ(ring.m_nHeldBytes, held);
        for (int i = 0; i < c.copied; ++i) {
            CKivBuff* src = ring.Find(c.start + static_cast<uint32_t>(i));
            ASSERT_NE(src, nullptr);
            CKivBuff* cp = fifo.GetBuff();
            ASSERT_NE(cp, nullptr);
            EXPECT_NE(cp, src) << "a copy, not the packet itself";
            ASSERT_EQ(cp->GetLen(), src->GetLen());
            for (int j = 0; j < cp->GetLen(); ++j) {
                unsigned char want = src->GetBuff()[j];
                if (j == 20)
                    want &= static_cast<unsigned char>(~kUdpTypeAckReq);
                if (j == 21)
                    want &= static_cast<unsigned char>(~kUdpFlagFin);
                ASSERT_EQ(cp->GetBuff()[j], want) << "byte " << j;
            }
            const UdpHead* h = cp->PeekSendHead();
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->nSeq, src->PeekSendHead()->nSeq);
            EXPECT_EQ(h->nSendIndex, src->PeekSendHead()->nSendIndex);
            EXPECT_EQ(h->nMsgIndex, src->PeekSendHead()->nMsgIndex);
            EXPECT_EQ(h->bType, kUdpTypeData | kUdpTypeChannel) << "ack request cleared";
            EXPECT_EQ(h->bFlags, kUdpFlagChainNode) << "FIN cleared";
            EXPECT_EQ(cp->m_bCopied, 1);
            EXPECT_EQ(cp->m_bAcked.load(), src->m_bAcked.load());
            // The ring's packet keeps its own header.
            EXPECT_EQ(src->PeekSendHead()->bType & kUdpTypeAckReq, kUdpTypeAckReq);
            EXPECT_EQ(src->PeekSendHead()->bFlags & kUdpFlagFin, kUdpFlagFin);
            EXPECT_EQ(src->GetBuff()[21] & kUdpFlagFin, kUdpFlagFin);
            EXPECT_EQ(cp->GetRef(), 1) << "the FIFO's reference went to the caller";
            cp->Release();
        }
        EXPECT_EQ(fifo.GetCount(), 0);
        for (CKivBuff* p : orig) {
            EXPECT_EQ(p->GetRef(), 2) << "the ring's and the test's references only";
            p->Release();
        }
    }
}

TEST(BuffMapListsCopy, NullFifoCopiesNothing) {
    CBuffMapLists ring;
    ring.InitPTSize(kRing);
    CKivBuff* p = Packet(1, false);
    ASSERT_EQ(ring.Add(p), 1);
    EXPECT_EQ(ring.CpyBuffList(1, nullptr), 0);
    EXPECT_EQ(p->GetRef(), 2);
    p->Release();
}

}  // namespace

namespace {

// The walks of the window against a slot-by-slot reading of the same ring.
struct WalkRef {
    const CBuffMapLists& ring;
    uint32_t RunLength(uint32_t idx, bool held, uint32_t max) const {
        uint32_t n = 0;
        for (; n < max && (ring.AtIndex(idx) != nullptr) == held; ++n)
            idx = ring.NextIndex(idx);
        return n;
    }
    uint32_t Unacked(uint32_t idx, uint32_t n, uint32_t max, std::vector<uint32_t>* out) const {
        uint32_t passed = 0;
        for (uint32_t i = 0; i < n && passed < max; ++i, idx = ring.NextIndex(idx)) {
            if (!ring.AtIndex(idx))
                break;
            if (!ring.KnownAckedAt(idx))
                out->push_back(idx);
            ++passed;
        }
        return passed;
    }
};

}  // namespace

// Rings of one word, of several words, and of a size that is no multiple of
// a word, with random held and acknowledged slots: every walk from every
// start gives what a slot-by-slot walk gives, across the wrap.
TEST(BuffMapListsWalks, WordWalksMatchSlotWalks) {
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    auto next = [&rng](uint32_t mod) {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<uint32_t>(rng % mod);
    };
    for (uint32_t size : {64u, 200u, 256u}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << "size " << size << " round " << round);
            CBuffMapLists ring;
            ring.InitPTSize(size);
            const uint32_t base = next(1000);
            const uint32_t density = 1 + next(9);  // held with probability density/10
            for (uint32_t i = 0; i < size; ++i) {
                if (next(10) >= density)
                    continue;
                CKivBuff* p = Packet(base + i, next(3) == 0);
                ASSERT_EQ(ring.Add(p), 1);
                p->Release();
                if (next(4) == 0)
                    ring.NoteAcked(base + i);
            }
            WalkRef ref{ring};
            for (int probe = 0; probe < 50; ++probe) {
                const uint32_t idx = next(size);
                const uint32_t n = next(size + 1);
                const uint32_t max = 1 + next(size);
                const bool held = next(2) == 0;
                EXPECT_EQ(ring.RunLength(idx, held, n), ref.RunLength(idx, held, n)) << idx << " " << n;
                std::vector<uint32_t> want, got;
                const uint32_t passed = ref.Unacked(idx, n, max, &want);
                EXPECT_EQ(ring.ForEachUnacked(idx, n, max, [&](uint32_t at) { got.push_back(at); }), passed)
                    << idx << " " << n << " " << max;
                EXPECT_EQ(got, want) << idx << " " << n << " " << max;
            }
            // Removing a slot empties it for the walks.
            for (uint32_t i = 0; i < size; i += 3)
                ring.Remove(base + i, 40);
            for (int probe = 0; probe < 20; ++probe) {
                const uint32_t idx = next(size);
                EXPECT_EQ(ring.RunLength(idx, true, size), ref.RunLength(idx, true, size));
                EXPECT_EQ(ring.RunLength(idx, false, size), ref.RunLength(idx, false, size));
            }
        }
    }
}
