#include "base/PacketRef.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/KivBuff.h"
#include "base/PackHead.h"

namespace {
struct Msg {
    uint8_t flags;
    std::vector<unsigned char> payload;
};

void AppendMsg(std::vector<unsigned char>& stream, uint8_t flags, const std::vector<unsigned char>& payload) {
    unsigned char head[kPackHeadSize];
    KivPackHeadWrite(head, flags, static_cast<uint32_t>(payload.size()));
    stream.insert(stream.end(), head, head + kPackHeadSize);
    stream.insert(stream.end(), payload.begin(), payload.end());
}

// A received packet holding bytes behind a 24-byte header, its start moved
// past the header as the receive path does.
CKivBuff* Packet(const unsigned char* p, int n) {
    CKivBuff* b = GetEmptyKivBuff(n + kUdpHeadSize);
    unsigned char* d = b->ChangeDataPoint(n);
    memset(d, 0xEE, kUdpHeadSize);
    memcpy(d + kUdpHeadSize, p, n);
    b->Offsize(kUdpHeadSize);
    return b;
}

std::vector<unsigned char> Payload(CPacketRef* m) {
    std::vector<unsigned char> out;
    if (kiv_packetref_ispayloadviewready(m)) {
        CKivBuff* v = kiv_packetref_getpayloadview(m);
        EXPECT_EQ(kiv_packetref_getfragcount(m), 0);
        out.assign(v->GetBuff(), v->GetBuff() + v->GetLen());
        return out;
    }
    for (int i = 0; i < kiv_packetref_getfragcount(m); ++i) {
        CKivBuff* f = kiv_packetref_getfrag(m, i);
        out.insert(out.end(), f->GetBuff(), f->GetBuff() + f->GetLen());
    }
    return out;
}

std::vector<unsigned char> AsVector(CKivBuff* b) {
    std::vector<unsigned char> v;
    if (b)
        v.assign(b->GetBuff(), b->GetBuff() + b->GetLen());
    return v;
}

// Feeds one chunk; the caller's reference is dropped right after, so the
// messages must hold their own.
int FeedBytes(CPacketReassembler* r, const unsigned char* p, int n, long keep) {
    CKivBuff* b = Packet(p, n);
    int got = kiv_packetreasm_feed(r, b, keep);
    b->Release();
    return got;
}

// Moves the ready messages out (with a reference each) and clears the list.
void Drain(CPacketReassembler* r, std::vector<CPacketRef*>& out) {
    for (int i = 0; i < kiv_packetreasm_getreadycount(r); ++i) {
        CPacketRef* m = kiv_packetreasm_getready(r, i);
        kiv_packetref_addref(m);
        out.push_back(m);
    }
    kiv_packetreasm_clearready(r);
}
}  // namespace

TEST(PacketReassembly, RandomStreamsCutAnywhereComeBackWhole) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Msg> msgs;
        std::vector<unsigned char> stream;
        int count = 1 + rng() % 40;
        for (int i = 0; i < count; ++i) {
            Msg m;
            m.flags = static_cast<uint8_t>(rng() % 8);
            int len = rng() % 5 == 0 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 3000);
            for (int k = 0; k < len; ++k)
                m.payload.push_back(static_cast<unsigned char>(rng()));
            AppendMsg(stream, m.flags, m.payload);
            msgs.push_back(m);
        }
        // Cut points: mostly packet-sized, often tiny so heads split.
        std::vector<int> cuts;
        for (size_t off = 0; off < stream.size();) {
            int n = rng() % 3 == 0 ? 1 + static_cast<int>(rng() % 6) : 1 + static_cast<int>(rng() % 1400);
            n = std::min<int>(n, static_cast<int>(stream.size() - off));
            cuts.push_back(n);
            off += n;
        }
        for (long keep : {1L, 0L}) {
            CPacketReassembler* r = kiv_packetreasm_construct();
            std::vector<CPacketRef*> got;
            size_t off = 0;
            for (int n : cuts) {
                ASSERT_GE(FeedBytes(r, stream.data() + off, n, keep), 0);
                off += n;
                Drain(r, got);
            }
            std::vector<const Msg*> want;
            for (const Msg& m : msgs)
                if (keep || (m.flags & kPackFlagInternal))
                    want.push_back(&m);
            ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " keep " << keep;
            for (size_t i = 0; i < got.size(); ++i) {
                CPacketRef* m = got[i];
                const Msg& w = *want[i];
                ASSERT_EQ(kiv_packetref_isframe(m), (w.flags & kPackFlagFrame) ? 1 : 0);
                ASSERT_EQ(kiv_packetref_isinternal(m), (w.flags & kPackFlagInternal) ? 1 : 0);
                ASSERT_EQ(kiv_packetref_isencrypted(m), (w.flags & kPackFlagEncrypted) ? 1 : 0);
                ASSERT_EQ(kiv_packetref_getpayloadlen(m), static_cast<int>(w.payload.size()));
                ASSERT_EQ(Payload(m), w.payload) << "seed " << seed << " keep " << keep << " msg " << i;
                CKivBuff* c = kiv_packetref_trygetcontiguousbuff(m);
                ASSERT_EQ(AsVector(c), w.payload);
                if (c)
                    c->Release();
                kiv_packetref_release(m);
            }
            kiv_packetreasm_destroy(r);
        }
    }
}

TEST(PacketReassembly, HeadSplitTwoThenThree) {
    std::vector<unsigned char> s;
    AppendMsg(s, 0, {1, 2, 3});
    CPacketReassembler* r = kiv_packetreasm_construct();
    EXPECT_EQ(FeedBytes(r, s.data(), 2, 1), 0);
    EXPECT_EQ(FeedBytes(r, s.data() + 2, 3, 1), 0);
    EXPECT_EQ(FeedBytes(r, s.data() + 5, 3, 1), 1);
    EXPECT_EQ(Payload(kiv_packetreasm_getready(r, 0)), (std::vector<unsigned char>{1, 2, 3}));
    kiv_packetreasm_destroy(r);
}

TEST(PacketReassembly, OneBufferYieldsEveryMessageInOrder) {
    std::vector<unsigned char> s;
    AppendMsg(s, 0, {9, 9, 9, 9});
    AppendMsg(s, kPackFlagFrame, {});
    AppendMsg(s, 0, {7});
    AppendMsg(s, kPackFlagInternal, {5, 5});
    AppendMsg(s, 0, {1, 2, 3, 4, 5, 6});
    CPacketReassembler* r = kiv_packetreasm_construct();
    EXPECT_EQ(FeedBytes(r, s.data(), 3, 1), 0);
    EXPECT_EQ(FeedBytes(r, s.data() + 3, static_cast<int>(s.size()) - 6, 1), 4);
    EXPECT_EQ(kiv_packetref_getpayloadlen(kiv_packetreasm_getready(r, 1)), 0);
    EXPECT_EQ(kiv_packetref_isframe(kiv_packetreasm_getready(r, 1)), 1);
    EXPECT_EQ(FeedBytes(r, s.data() + s.size() - 3, 3, 1), 5);
    kiv_packetreasm_destroy(r);
}

TEST(PacketReassembly, WithoutKeepDataIsSkippedAndInternalGetsAView) {
    std::vector<unsigned char> s;
    AppendMsg(s, 0, std::vector<unsigned char>(100, 3));
    AppendMsg(s, kPackFlagInternal, {4, 5, 6});
    AppendMsg(s, 0, {8});
    CPacketReassembler* r = kiv_packetreasm_construct();
    CKivBuff* b = Packet(s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(kiv_packetreasm_feed(r, b, 0), 1);
    CPacketRef* m = kiv_packetreasm_getready(r, 0);
    EXPECT_EQ(kiv_packetref_ispayloadviewready(m), 1);
    EXPECT_EQ(kiv_packetref_getfragcount(m), 0);
    EXPECT_EQ(AsVector(kiv_packetref_getpayloadview(m)), (std::vector<unsigned char>{4, 5, 6}));
    EXPECT_EQ(b->GetRef(), 1);  // no fragment holds the packet
    b->Release();
    kiv_packetreasm_destroy(r);
}

TEST(PacketReassembly, WholeRestOfAPacketIsSharedNotCopied) {
    std::vector<unsigned char> s;
    AppendMsg(s, 0, std::vector<unsigned char>(50, 1));
    CPacketReassembler* r = kiv_packetreasm_construct();
    CKivBuff* b = Packet(s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(kiv_packetreasm_feed(r, b, 1), 1);
    CPacketRef* m = kiv_packetreasm_getready(r, 0);
    ASSERT_EQ(kiv_packetref_getfragcount(m), 1);
    EXPECT_EQ(kiv_packetref_getfrag(m, 0), b);
    CKivBuff* c = kiv_packetref_trygetcontiguousbuff(m);
    EXPECT_EQ(c, b);
    c->Release();
    EXPECT_EQ(kiv_packetref_getfrag(m, 1), nullptr);
    EXPECT_EQ(kiv_packetref_getfrag(m, -1), nullptr);
    EXPECT_EQ(kiv_packetreasm_getready(r, 1), nullptr);
    EXPECT_EQ(kiv_packetreasm_getready(r, -1), nullptr);

    // Still valid after the list lets go, while someone holds it.
    kiv_packetref_addref(m);
    kiv_packetreasm_clearready(r);
    EXPECT_EQ(kiv_packetreasm_getreadycount(r), 0);
    EXPECT_EQ(Payload(m), std::vector<unsigned char>(50, 1));

    CKivBuff* plain = GetEmptyKivBuff(4);
    const unsigned char four[4] = {1, 2, 3, 4};
    plain->Bind(four, 4);
    EXPECT_EQ(kiv_packetref_replacebuff(m, plain), 1);
    EXPECT_EQ(kiv_packetref_getpayloadlen(m), 4);
    EXPECT_EQ(kiv_packetref_getfrag(m, 0), plain);
    EXPECT_EQ(b->GetRef(), 1);
    plain->Release();
    kiv_packetref_release(m);
    b->Release();
    kiv_packetreasm_destroy(r);
}

TEST(PacketReassembly, HugeMessageLengthIsAProtocolError) {
    for (uint32_t bad : {0x80000000u, 0xffffffffu}) {
        std::vector<unsigned char> s;
        AppendMsg(s, 0, {1, 2});
        unsigned char head[kPackHeadSize];
        KivPackHeadWrite(head, 0, bad);
        s.insert(s.end(), head, head + kPackHeadSize);
        s.push_back(42);
        CPacketReassembler* r = kiv_packetreasm_construct();
        EXPECT_EQ(FeedBytes(r, s.data(), static_cast<int>(s.size()), 1), kKivReasmProtocolError);
        EXPECT_EQ(kiv_packetreasm_iserror(r), 1);
        // The message in front of the bad head was complete and stays.
        EXPECT_EQ(kiv_packetreasm_getreadycount(r), 1);
        std::vector<unsigned char> next;
        AppendMsg(next, 0, {3});
        EXPECT_EQ(FeedBytes(r, next.data(), static_cast<int>(next.size()), 1), kKivReasmProtocolError);
        kiv_packetreasm_clear(r);
        EXPECT_EQ(kiv_packetreasm_iserror(r), 0);
        EXPECT_EQ(FeedBytes(r, next.data(), static_cast<int>(next.size()), 1), 1);
        kiv_packetreasm_destroy(r);
    }
}

TEST(PacketReassembly, PayloadCapIsASetting) {
    CPacketReassembler* r = kiv_packetreasm_construct();
    kiv_packetreasm_setmaxpayload(r, 10);
    std::vector<unsigned char> ok, big;
    AppendMsg(ok, 0, std::vector<unsigned char>(10, 1));
    AppendMsg(big, 0, std::vector<unsigned char>(11, 1));
    EXPECT_EQ(FeedBytes(r, ok.data(), static_cast<int>(ok.size()), 0), 0);
    EXPECT_EQ(FeedBytes(r, big.data(), static_cast<int>(big.size()), 0), kKivReasmProtocolError);
    kiv_packetreasm_destroy(r);
}

TEST(PacketReassembly, NullArgumentsDoNothing) {
    CPacketReassembler* r = kiv_packetreasm_construct();
    EXPECT_EQ(kiv_packetreasm_feed(nullptr, nullptr, 1), 0);
    EXPECT_EQ(kiv_packetreasm_feed(r, nullptr, 1), 0);
    EXPECT_EQ(kiv_packetreasm_getready(nullptr, 0), nullptr);
    kiv_packetreasm_clearready(nullptr);
    kiv_packetreasm_clear(nullptr);
    kiv_packetreasm_destroy(nullptr);
    EXPECT_EQ(kiv_packetref_addref(nullptr), 0);
    kiv_packetref_release(nullptr);
    EXPECT_EQ(kiv_packetref_tokivbuff(nullptr), nullptr);
    EXPECT_EQ(kiv_packetref_trygetcontiguousbuff(nullptr), nullptr);
    EXPECT_EQ(kiv_packetref_replacebuff(nullptr, nullptr), 0);
    kiv_packetreasm_destroy(r);
}

TEST(PacketReassembly, ClearDropsPartialMessageAndStaysUsable) {
    std::vector<unsigned char> s;
    AppendMsg(s, 0, std::vector<unsigned char>(40, 2));
    CPacketReassembler* r = kiv_packetreasm_construct();
    EXPECT_EQ(FeedBytes(r, s.data(), 20, 1), 0);
    kiv_packetreasm_clear(r);
    EXPECT_EQ(FeedBytes(r, s.data(), static_cast<int>(s.size()), 1), 1);
    EXPECT_EQ(Payload(kiv_packetreasm_getready(r, 0)), std::vector<unsigned char>(40, 2));
    kiv_packetreasm_destroy(r);
}
