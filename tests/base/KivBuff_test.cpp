/*
 * Packets are built, framed, bound into a second buffer as received bytes and parsed back, which
 * pins down the header's wire format and the buffer's send bookkeeping. MakePacket writes a
 * host-order header and payload, PatchTimeCode turns the header into wire bytes, Received hands
 * those to another buffer, and Attatch checks them and converts them back. The KivBuff tests drive
 * the sender's order of IncSendIndex, PatchTimeCode and OnSended against counters, time slots and
 * an owner that live in the test. The last two cover a FIN mark arriving while a sender may hold
 * the packet.
 */
#include "base/KivBuff.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/VirtualClock.h"

namespace {
// A packet with the given host-order header at the front and payload bytes behind it.
CKivBuff* MakePacket(const UdpHead& h, int payload) {
    CKivBuff* b = GetEmptyKivBuff(payload + kUdpHeadSize);
    unsigned char* d = b->ChangeDataPoint(payload);
    memcpy(d, &h, sizeof(h));
    // Neighbouring payload bytes differ (1, 8, 15, ...), so a payload shifted by a byte fails the
    // comparison.
    for (int i = 0; i < payload; ++i)
        d[kUdpHeadSize + i] = static_cast<unsigned char>(i * 7 + 1);
    // Has to follow the memcpy: PatchTimeCode later builds the wire header from the send head
    // filled here, not from the bytes in the buffer.
    b->CpyPtrHead();
    return b;
}

// What a socket would deliver for the wire bytes of b.
CKivBuff* Received(CKivBuff* sent, int wireLen) {
    // The wire length is a parameter because GetLen leaves the trailer out: a 40-byte packet with
    // a trailer puts 44 bytes on the wire.
    CKivBuff* r = GetEmptyKivBuff(wireLen);
    r->Bind(sent->GetBuff(), wireLen);
    return r;
}

// The multi-byte fields hold distinct bytes, so a swapped or misplaced one shows up in a memcmp.
// The checksum stays zero here, which is why header comparisons stop after 22 of the 24 bytes.
UdpHead Head(uint8_t type, uint8_t flags = 0) {
    UdpHead h{};
    h.nSendIndex = 0x11223344;
    h.nSeq = 0x55667788;
    h.nMsgIndex = 0x99aabbcc;
    h.nRecvBytes = 0x01020304;
    h.nDesStreamID = 0xddee;
    h.nFecGroup = 0x0f1e;
    h.bType = type;
    h.bFlags = flags;
    return h;
}

// Serves as its own reference object, so a test can read through GetRef how many references the
// buffers hold on it. The callbacks only record what they were given.
class FakeOwner : public CRef, public IKivBuffOwner {
public:
    IRef* BuffOwnerRef() override { return this; }
    uint32_t BuffOwnerRecvBytes() override { return recvBytes; }
    void BuffOwnerMarked(CKivBuff* b, int payloadLen) override {
        marked.push_back(payloadLen);
        // Records the buffer's count as it stands during the callback, which shows whether the
        // owner is told before or after the increment.
        sendCountSeen.push_back(b->m_bSendCount);
    }
    void BuffOwnerSent(uint64_t tick) override { lastSent = tick; }
    // Differs from the nRecvBytes that Head sets, so the wire bytes reveal which of the two was
    // used.
    uint32_t recvBytes = 0xCAFEF00D;
    std::vector<int> marked;
    std::vector<int> sendCountSeen;
    uint64_t lastSent = 0;
};
}  // namespace

TEST(UdpHead, OnesComplementSumMatchesRfc1071Example) {
    // RFC 1071 section 3: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
    const unsigned char v[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2. The function
    // returns the plain sum, not its complement.
    EXPECT_EQ(KivOnesSum16(v, 8), 0xddf2);
}

// The word-by-word definition the wide sum must equal.
uint16_t OnesSumByWords(const unsigned char* p, int n) {
    uint32_t sum = 0;
    // An odd last byte has no partner and is left out, so the function under test must ignore it
    // too.
    for (int i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    // Adds the carries back in until the sum fits 16 bits, e.g. 0x2ddf0 becomes 0xddf2.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

TEST(UdpHead, OnesComplementSumEqualsTheWordByWordSum) {
    // Patterns where carries wrap at every width, zero and all-ones sums,
    // and pseudo-random bytes; every length up to 48 and every start
    // alignment within a word.
    std::vector<std::vector<unsigned char>> patterns;
    // 56 bytes cover the furthest read: start 7 plus length 48 ends at 55.
    patterns.emplace_back(56, 0x00);
    patterns.emplace_back(56, 0xff);
    patterns.emplace_back(56, 0x80);
    std::vector<unsigned char> one(56, 0);
    one[5] = 1;
    patterns.push_back(one);
    std::vector<unsigned char> alt(56);
    for (size_t i = 0; i < alt.size(); ++i)
        alt[i] = (i & 1) ? 0xff : 0x00;
    patterns.push_back(alt);
    // A fixed seed gives the same bytes on each run, so a failing pattern number can be
    // reproduced.
    uint32_t x = 12345;
    for (int r = 0; r < 200; ++r) {
        std::vector<unsigned char> v(56);
        for (auto& c : v) {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of such a generator repeat after a short
            // period.
            c = static_cast<unsigned char>(x >> 16);
        }
        patterns.push_back(v);
    }
    for (size_t k = 0; k < patterns.size(); ++k)
        for (int start = 0; start < 8; ++start)
            for (int n = 0; n <= 48; ++n)
                ASSERT_EQ(KivOnesSum16(patterns[k].data() + start, n), OnesSumByWords(patterns[k].data() + start, n))
                    << "pattern " << k << " start " << start << " n " << n;
}

TEST(UdpHead, AllZeroDataHeaderChecksumsToF8FF) {
    CKivBuffPTRAutoFree b(MakePacket(UdpHead{0, 0, 0, 0, 0, 0, kUdpTypeData, 0, 0}, 0));
    ASSERT_EQ(b->PatchTimeCode(), 1);
    // The only nonzero word before the checksum is 0x0700, from the type byte 7 and flags 0, and
    // its complement is 0xF8FF.
    const unsigned char expect[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0xF8, 0xFF};
    EXPECT_EQ(memcmp(b->GetBuff(), expect, 24), 0);
    EXPECT_EQ(b->Attatch(0), 1);
}

TEST(UdpHead, WireBytesAreBigEndianAndRoundTrip) {
    CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeKeepalive), 10));
    ASSERT_EQ(b->PatchTimeCode(), 1);
    const unsigned char expect[22] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                      0xcc, 0x01, 0x02, 0x03, 0x04, 0xdd, 0xee, 0x0f, 0x1e, 0x01, 0x00};
    // Compares 22 bytes; the last two of the header are the checksum, which the Attatch further
    // down verifies.
    EXPECT_EQ(memcmp(b->GetBuff(), expect, 22), 0);
    unsigned char first[24];
    memcpy(first, b->GetBuff(), 24);
    ASSERT_EQ(b->PatchTimeCode(), 1);  // rebuilt from the send head, not from the wire bytes
    EXPECT_EQ(memcmp(b->GetBuff(), first, 24), 0);

    CKivBuffPTRAutoFree r(Received(b.Get(), 34));
    // Converts the header in the buffer back to host order, so the memcpy below can read it
    // straight into a UdpHead.
    ASSERT_EQ(r->Attatch(0), 1);
    UdpHead got;
    memcpy(&got, r->GetBuff(), 24);
    UdpHead want = Head(kUdpTypeKeepalive);
    EXPECT_EQ(memcmp(&got, &want, 22), 0);
    // A successful Attatch also leaves the parsed header in the send head, checksum included.
    EXPECT_EQ(memcmp(r->GetSendHead(), r->GetBuff(), 24), 0);
    EXPECT_EQ(r->GetLen(), 34);
}

// Covers all 192 header bits, the checksum's own included. One flipped bit changes a 16-bit word
// by a power of two, which is never a multiple of 65535, so the ones' complement sum always
// notices.
TEST(UdpHead, EveryFlippedHeaderBitIsRejectedUntouched) {
    CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeData), 4));
    ASSERT_EQ(b->PatchTimeCode(), 1);
    for (int bit = 0; bit < 24 * 8; ++bit) {
        CKivBuffPTRAutoFree r(Received(b.Get(), 28));
        r->GetBuff()[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        // Taken after the flip, since the refusal must leave the damaged bytes exactly as they
        // arrived.
        std::vector<unsigned char> before(r->GetBuff(), r->GetBuff() + 28);
        ASSERT_EQ(r->Attatch(0), 0) << "bit " << bit;
        ASSERT_EQ(memcmp(r->GetBuff(), before.data(), 28), 0);
        // A pooled buffer may carry a send head: zeroed at its reset and still zero.
        static const unsigned char zero[24] = {};
        ASSERT_TRUE(!r->PeekSendHead() || memcmp(r->PeekSendHead(), zero, 24) == 0);
    }
}

TEST(UdpHead, TrailerGoesOutAsFourMoreBytesAndComesBack) {
    CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeData | kUdpTypeTrailer, kUdpFlagRelay), 16));
    // 24 header bytes plus 16 of payload; the trailer is not part of the length before or after
    // framing, so a sender has to add its 4 bytes itself.
    ASSERT_EQ(b->GetLen(), 40);
    *b->GetSendTailHead() = 0xA1B2C3D4;
    ASSERT_EQ(b->PatchTimeCode(), 1);
    const unsigned char tail[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(memcmp(b->GetBuff() + 40, tail, 4), 0);
    EXPECT_EQ(b->GetLen(), 40);

    CKivBuffPTRAutoFree r(Received(b.Get(), 44));
    // Takes the last 4 of the 44 bytes off as the trailer, stores them in host order in m_nTail
    // and shortens the length to 40.
    ASSERT_EQ(r->Attatch(0), 1);
    EXPECT_EQ(r->GetLen(), 40);
    EXPECT_EQ(r->m_nTail, 0xA1B2C3D4u);
    EXPECT_EQ(memcmp(r->GetBuff() + 24, b->GetBuff() + 24, 16), 0);
}

// The header must still be whole once the trailer is taken off. That makes 24 + 4 = 28 bytes the
// least for data and 37 + 4 = 41 for an acknowledgement, whose header is 37 bytes long.
TEST(UdpHead, ShortTrailerAndShortAckDatagramsAreRefused) {
    struct Case {
        const char* what;
        uint8_t type;
        int wireLen;
        int accepted;
    } cases[] = {
        {"trailer on a bare header", kUdpTypeData | kUdpTypeTrailer, 24, 0},
        {"trailer leaving 3 header bytes short", kUdpTypeData | kUdpTypeTrailer, 27, 0},
        {"trailer behind a whole header", kUdpTypeData | kUdpTypeTrailer, 28, 1},
        {"ack of 36 bytes", kUdpTypeAck, 36, 0},
        {"ack of 37 bytes", kUdpTypeAck, 37, 1},
        {"ack with trailer, 40 bytes", kUdpTypeAck | kUdpTypeTrailer, 40, 0},
        {"ack with trailer, 41 bytes", kUdpTypeAck | kUdpTypeTrailer, 41, 1},
    };
    for (const Case& c : cases) {
        // The wire bytes: a valid header, then zeros.
        CKivBuffPTRAutoFree w(GetEmptyKivBuff(64));
        unsigned char* d = w->ChangePoint(c.wireLen, 1);
        memset(d, 0, c.wireLen);
        d[20] = c.type;
        // Comes after the type byte is set, because the checksum covers it. With a matching
        // checksum, only the length can decide a case.
        KivUdpHeadSetChecksum(d);
        std::vector<unsigned char> before(d, d + c.wireLen);
        EXPECT_EQ(w->Attatch(0), c.accepted) << c.what;
        if (!c.accepted) {
            // The trailer must not have been cut off before the refusal: length and bytes both
            // stay as they were.
            EXPECT_EQ(w->GetLen(), c.wireLen) << c.what;
            EXPECT_EQ(memcmp(w->GetBuff(), before.data(), c.wireLen), 0) << c.what;
        }
    }
}

TEST(UdpHead, AckExtensionConvertsExceptAnUnmappedBase) {
    for (uint8_t flags : {uint8_t(0), kUdpFlagNoMap}) {
        UdpHead h = Head(kUdpTypeAck, flags);
        // 13 bytes complete the 37-byte acknowledgement header, and 3 more follow it.
        CKivBuffPTRAutoFree b(MakePacket(h, kUdpHeadAckSize - kUdpHeadSize + 3));
        unsigned char* d = b->GetBuff();
        // The extension fields are written into the buffer itself, in host order, and
        // PatchTimeCode converts them where they lie.
        KivStoreHost32(d + kUdpAckMapBaseOff, 0x10203040);
        d[kUdpAckMapLenLoOff] = 3;
        d[kUdpAckMapLenHiOff] = 0x80;
        KivStoreHost16(d + kUdpAckReorderOff, 0x5060);
        d[kUdpAckLossOff] = 250;
        KivStoreHost32(d + kUdpAckWindowOff, 0x708090a0);
        ASSERT_EQ(b->PatchTimeCode(), 1);
        // With the no-map flag the base is not converted and keeps its host-order bytes, while the
        // reorder and window fields are converted in both cases.
        if (flags & kUdpFlagNoMap)
            EXPECT_EQ(KivLoadHost32(d + kUdpAckMapBaseOff), 0x10203040u);
        else
            EXPECT_EQ(KivLoadBe32(d + kUdpAckMapBaseOff), 0x10203040u);
        EXPECT_EQ(KivLoadBe16(d + kUdpAckReorderOff), 0x5060);
        EXPECT_EQ(KivLoadBe32(d + kUdpAckWindowOff), 0x708090a0u);
        EXPECT_EQ(d[kUdpAckMapLenHiOff], 0x80);

        CKivBuffPTRAutoFree r(Received(b.Get(), b->GetLen()));
        unsigned char arrived[4];
        // Saved before Attatch, which converts in place; with the no-map flag these 4 bytes must
        // come through unchanged.
        memcpy(arrived, r->GetBuff() + kUdpAckMapBaseOff, 4);
        ASSERT_EQ(r->Attatch(0), 1);
        unsigned char* g = r->GetBuff();
        if (flags & kUdpFlagNoMap)
            EXPECT_EQ(memcmp(g + kUdpAckMapBaseOff, arrived, 4), 0);
        else
            EXPECT_EQ(KivLoadHost32(g + kUdpAckMapBaseOff), 0x10203040u);
        EXPECT_EQ(KivLoadHost16(g + kUdpAckReorderOff), 0x5060);
        EXPECT_EQ(KivLoadHost32(g + kUdpAckWindowOff), 0x708090a0u);
        EXPECT_EQ(g[kUdpAckLossOff], 250);
    }
}

// A header framed by SelfPatchTimeCode passes the same Attatch as one framed by PatchTimeCode and
// yields the composed fields again.
TEST(UdpHead, SelfPatchedHeaderIsAcceptedAsComposed) {
    UdpHead h = Head(kUdpTypeP2pCtrl, kUdpFlagP2p);
    CKivBuffPTRAutoFree b(MakePacket(h, 5));
    ASSERT_EQ(b->SelfPatchTimeCode(), 1);
    CKivBuffPTRAutoFree r(Received(b.Get(), b->GetLen()));
    ASSERT_EQ(r->Attatch(0), 1);
    EXPECT_EQ(memcmp(r->GetBuff(), &h, 22), 0);

    // 10 bytes cannot hold the 24-byte header, so both framing calls must return 0.
    CKivBuffPTRAutoFree shortOne(GetEmptyKivBuff(10));
    shortOne->ChangePoint(10, 1);
    EXPECT_EQ(shortOne->SelfPatchTimeCode(), 0);
    EXPECT_EQ(shortOne->PatchTimeCode(), 0);
}

TEST(KivBuff, TransmitCounterIsStampedOnlyForCountedTypes) {
    // Declared ahead of the packets, which hold its address, so it outlives them.
    std::atomic<uint32_t> counter{41};
    struct Case {
        uint8_t type;
        uint8_t flags;
        // A counted type takes the incremented counter, 41 + 1 = 42. The others, and data with the
        // final flag, keep the index the header was composed with.
        uint32_t expect;
    } cases[] = {
        {kUdpTypeData, 0, 42},        {kUdpTypeNotify, 0, 42},
        {kUdpTypeFecRepair, 0, 42},   {kUdpTypeData, kUdpFlagFinal, 0x11223344},
        {kUdpTypeAck, 0, 0x11223344}, {kUdpTypeKeepalive, 0, 0x11223344},
    };
    for (const Case& c : cases) {
        // Set back for each case, since a counted one before it has moved the counter on.
        counter = 41;
        CKivBuffPTRAutoFree b(MakePacket(Head(c.type, c.flags), 0));
        b->SetSendIndexSlot(&counter);
        b->IncSendIndex();
        // The cast prints the type as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(b->GetSendHead()->nSendIndex, c.expect) << int(c.type);
    }
}

// Each thread frames its own packet and only the counter is shared, so 4 threads with 2000 rounds
// each must leave it at exactly 8000.
TEST(KivBuff, SenderThreadsNeverLoseTransmitCounts) {
    std::atomic<uint32_t> counter{0};
    constexpr int kThreads = 4, kPer = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&] {
            CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeData), 8));
            b->SetSendIndexSlot(&counter);
            for (int i = 0; i < kPer; ++i) {
                b->IncSendIndex();
                b->PatchTimeCode();
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter.load(), uint32_t(kThreads * kPer));
}

TEST(KivBuff, OnSendedStampsTimeCountsAndClearsAckRequest) {
    VirtualClock clock(50000);
    std::atomic<uint64_t> sendTime{0}, ackTime0{0}, ackTime1{0};
    // Acknowledgement plus channel bit selects ack time slot 1, so slot 0 must stay at zero. The
    // 13 payload bytes complete the acknowledgement header.
    CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeAck | kUdpTypeChannel | kUdpTypeAckReq), 13));
    b->SetSendTimeSlot(&sendTime);
    b->SetAckTimeSlot(0, &ackTime0);
    b->SetAckTimeSlot(1, &ackTime1);
    b->m_bSendFlags = kBuffFlagMsgEnd | kBuffFlagResend | kBuffFlagProbe;
    ASSERT_EQ(b->PatchTimeCode(), 1);
    clock.Advance(7);
    // A tick of 0 means the current clock, here 50000 + 7. A nonzero tick is taken as given, as
    // with 1234 below.
    b->OnSended(0);
    EXPECT_EQ(b->m_nTimeStamp, 50007u);
    EXPECT_EQ(sendTime.load(), 50007u);
    EXPECT_EQ(ackTime1.load(), 50007u);
    EXPECT_EQ(ackTime0.load(), 0u);
    // The request has to go from the wire bytes and from the send head, because a later
    // PatchTimeCode would bring it back from the head.
    EXPECT_EQ(b->GetBuff()[20] & kUdpTypeAckReq, 0);
    EXPECT_EQ(b->GetSendHead()->bType & kUdpTypeAckReq, 0);
    EXPECT_EQ(b->m_bSendState, 2);
    // The resend and probe marks apply to one transmission and are cleared; the message-end mark
    // stays.
    EXPECT_EQ(b->m_bSendFlags, kBuffFlagMsgEnd);
    // With the call above this makes 300 transmissions, and the count must stop at its maximum
    // instead of wrapping.
    for (int i = 1; i < 300; ++i)
        b->OnSended(1234);
    EXPECT_EQ(b->m_bSendCount, kBuffMaxSendCount);
    EXPECT_EQ(b->m_nTimeStamp, 1234u);
}

TEST(KivBuff, OwnerAccountingAndReference) {
    FakeOwner owner;
    owner.AddRef();  // the stream's own reference
    {
        CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeData), 100));
        b->SetOwnerTcp(&owner);
        b->SetOwnerTcp(&owner);  // a set owner is never replaced
        // One reference is the test's and one the buffer's; the second SetOwnerTcp must not add
        // another.
        EXPECT_EQ(owner.GetRef(), 2);
        ASSERT_EQ(b->PatchTimeCode(), 1);
        // Bytes 12 to 15 carry the received count, which framing asks the owner for in place of
        // the one in the header.
        EXPECT_EQ(KivLoadBe32(b->GetBuff() + 12), 0xCAFEF00Du);
        b->OnSended(99);
        b->OnSended(100);
        EXPECT_EQ(owner.marked, (std::vector<int>{100, 100}));
        // The owner is told before the count goes up, so a first transmission shows 0 and a repeat
        // shows more.
        EXPECT_EQ(owner.sendCountSeen, (std::vector<int>{0, 1}));
        EXPECT_EQ(owner.lastSent, 100u);

        // A final header keeps its own received count.
        b->GetSendHead()->bFlags = kUdpFlagFinal;
        b->PatchTimeCode();
        EXPECT_EQ(KivLoadBe32(b->GetBuff() + 12), 0x01020304u);
    }
    EXPECT_EQ(owner.GetRef(), 1);  // the buffer's final release dropped its reference

    // Acknowledgements are not counted as sent payload.
    CKivBuffPTRAutoFree a(MakePacket(Head(kUdpTypeAck), 13));
    a->SetOwnerTcp(&owner);
    a->OnSended(5);
    EXPECT_EQ(owner.marked.size(), 2u);
    a.Reset();
    EXPECT_EQ(owner.GetRef(), 1);
}

TEST(KivBuff, ResetDropsStateButKeepsBlocks) {
    // Created directly instead of taken from the pool, so the same object can be inspected before
    // and after Reset.
    CKivBuff* b = new CKivBuff();
    b->AddRef();
    CRef sock(1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9);
    a.sin6_flowinfo = 0x1234;
    a.sin6_scope_id = 0x99;
    inet_pton(AF_INET6, "2001:db8::1", &a.sin6_addr);
    b->SetFrom(&sock);
    // Setting the same socket again must not take a second reference.
    b->SetFrom(&sock);
    EXPECT_EQ(sock.GetRef(), 2);
    // Set beforehand to show that SetToAddr changes only port and address and keeps flow info and
    // scope, whereas SetFromAddr copies the whole structure.
    b->GetToAddr()->sin6_flowinfo = 0x5555;
    b->GetToAddr()->sin6_scope_id = 0x77;
    b->SetToAddr(reinterpret_cast<sockaddr*>(&a));
    EXPECT_EQ(b->GetToAddr()->sin6_port, htons(9));
    EXPECT_EQ(memcmp(&b->GetToAddr()->sin6_addr, &a.sin6_addr, 16), 0);
    EXPECT_EQ(b->GetToAddr()->sin6_flowinfo, 0x5555u);
    EXPECT_EQ(b->GetToAddr()->sin6_scope_id, 0x77u);
    b->SetFromAddr(reinterpret_cast<sockaddr*>(&a));
    EXPECT_EQ(memcmp(b->GetFrom(), &a, sizeof(a)), 0);

    CKivBuff* rep1 = GetEmptyKivBuff(10);
    CKivBuff* rep2 = GetEmptyKivBuff(10);
    b->AddRepairBuff(rep1);
    b->AddRepairBuff(rep2);
    EXPECT_EQ(b->GetRepairBuff(), rep1);  // its reference passes to us
    EXPECT_EQ(rep1->GetRef(), 2);
    // Two releases: one for the reference GetRepairBuff handed over, one for the reference from
    // GetEmptyKivBuff.
    rep1->Release();
    rep1->Release();
    EXPECT_EQ(rep2->GetRef(), 2);

    // These pointers are kept to check that Reset zeroes the address and head blocks but does not
    // replace them.
    sockaddr_in6* from = b->GetFromAddr();
    UdpHead* head = b->EnsureHead();
    head->nSeq = 5;
    b->m_nTail = 3;
    b->Reset();
    EXPECT_EQ(sock.GetRef(), 1);
    EXPECT_EQ(rep2->GetRef(), 1);
    EXPECT_EQ(b->GetRepairCount(), 0u);
    EXPECT_EQ(b->GetFromAddr(), from);
    EXPECT_EQ(from->sin6_family, 0);
    EXPECT_EQ(b->PeekSendHead(), head);
    EXPECT_EQ(head->nSeq, 0u);
    EXPECT_EQ(b->m_nTail, 0u);
    rep2->Release();
    delete b;
}

// A close's FIN mark lands in the bytes and the head copy at once unless a
// sender thread holds the packet; then it waits, and the sender's framing or
// the next hand-off applies it exactly once.
TEST(KivBuff, FinMarkWaitsWhileASenderHoldsThePacket) {
    struct Case {
        const char* name;
        uint8_t state;
        bool atOnce;
    } cases[] = {
        {"never sent", 0, true},
        {"queued at a sender", 1, false},
        {"sent", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeData, kUdpFlagFec), 8));
        ASSERT_EQ(b->PatchTimeCode(), 1);
        // Sets the state by hand, with no sender running, so each case is decided by the state
        // alone.
        b->m_bSendState.store(c.state);
        b->MarkFin();
        const uint8_t want = c.atOnce ? (kUdpFlagFec | kUdpFlagFin) : kUdpFlagFec;
        EXPECT_EQ(b->GetSendHead()->bFlags, want);
        EXPECT_EQ(b->GetBuff()[21], want);
        EXPECT_EQ(b->m_bFinWaits.load(), c.atOnce ? 0 : 1);
        // Stands for the next hand-off. It applies a waiting mark and changes nothing where the
        // flag is already set.
        b->TakeFinMark();
        EXPECT_EQ(b->GetSendHead()->bFlags, kUdpFlagFec | kUdpFlagFin);
        EXPECT_EQ(b->GetBuff()[21], kUdpFlagFec | kUdpFlagFin);
        EXPECT_EQ(b->m_bFinWaits.load(), 0);
    }
    // A reused buffer starts without a waiting mark.
    CKivBuff* b = MakePacket(Head(kUdpTypeData), 8);
    b->m_bSendState.store(1);
    b->MarkFin();
    b->Reset();
    EXPECT_EQ(b->m_bFinWaits.load(), 0);
    b->Release();
}

// The protocol thread marks while a sender thread frames and finishes the
// same packet: the mark is written by one of them only, and once the sender
// has finished and the packet is handed over again, it carries the flag.
TEST(KivBuff, FinMarkAgainstASenderFinishingThePacket) {
    constexpr int kRounds = 500;
    std::atomic<uint32_t> counter{0};
    int framedWithFin = 0;
    for (int i = 0; i < kRounds; ++i) {
        CKivBuffPTRAutoFree b(MakePacket(Head(kUdpTypeData), 8));
        b->SetSendIndexSlot(&counter);
        // Relaxed is enough, because starting the thread below already orders this store before
        // the sender's reads.
        b->m_bSendState.store(1, std::memory_order_relaxed);
        uint8_t wire = 0;
        std::thread sender([&] {
            b->TakeFinMark();
            b->IncSendIndex();
            b->PatchTimeCode();
            // Read before OnSended, which ends the sender's hold; from then on MarkFin may write
            // this byte itself.
            wire = b->GetBuff()[21];
            b->OnSended(1);
        });
        b->MarkFin();
        sender.join();
        framedWithFin += (wire & kUdpFlagFin) ? 1 : 0;
        ASSERT_EQ(b->m_bSendState.load(std::memory_order_acquire), 2);
        // If the mark came after the sender's own TakeFinMark but before OnSended, it is still
        // waiting and this call applies it.
        b->TakeFinMark();
        EXPECT_EQ(b->GetSendHead()->bFlags & kUdpFlagFin, kUdpFlagFin);
        EXPECT_EQ(b->GetBuff()[21] & kUdpFlagFin, kUdpFlagFin);
        EXPECT_EQ(b->m_bFinWaits.load(), 0);
    }
    // Whether the mark makes it into the framing depends on thread timing, so the number is
    // recorded and not asserted.
    RecordProperty("framed_with_fin", framedWithFin);
}
