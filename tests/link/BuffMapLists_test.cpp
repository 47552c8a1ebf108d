// Copying a ring's held packets into a FIFO for resending through the
// multipath master.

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
