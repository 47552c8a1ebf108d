#include "link/FifoArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivInterEvent.h"
#include "base/NodeFreelist.h"
#include "base/PackHead.h"
#include "base/PacketRef.h"
#include "base/ebr.h"
#include "support/LogCapture.h"

namespace {
using Bytes = std::vector<unsigned char>;

struct Msg {
    uint8_t flags;
    Bytes payload;
};

Bytes Pattern(int n, int seed) {
    Bytes v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<unsigned char>(seed * 31 + i * 7);
    return v;
}

std::vector<CKivBuff*> DrainAll(CFifoArray& f) {
    std::vector<CKivBuff*> out;
    while (CKivBuff* b = f.GetBuff())
        out.push_back(b);
    return out;
}

void ReleaseAll(std::vector<CKivBuff*>& v) {
    for (CKivBuff* b : v)
        b->Release();
    v.clear();
}

Bytes PayloadOf(CKivBuff* b) { return Bytes(b->GetBuff() + kUdpHeadSize, b->GetBuff() + b->GetLen()); }

// The framed packets as a receiver sees them: payload behind the header,
// fed in order to a reassembler; returns the messages.
std::vector<Msg> Reassemble(const std::vector<CKivBuff*>& packets, bool* error) {
    *error = false;
    CPacketReassembler* r = kiv_packetreasm_construct();
    std::vector<Msg> out;
    for (CKivBuff* p : packets) {
        Bytes pl = PayloadOf(p);
        CKivBuff* rx = GetEmptyKivBuff(static_cast<int>(pl.size()) + kUdpHeadSize);
        unsigned char* d = rx->ChangeDataPoint(static_cast<int>(pl.size()));
        memset(d, 0, kUdpHeadSize);
        if (!pl.empty())
            memcpy(d + kUdpHeadSize, pl.data(), pl.size());
        rx->Offsize(kUdpHeadSize);
        int got = kiv_packetreasm_feed(r, rx, 1);
        rx->Release();
        if (got < 0) {
            *error = true;
            break;
        }
        for (int i = 0; i < kiv_packetreasm_getreadycount(r); ++i) {
            CPacketRef* m = kiv_packetreasm_getready(r, i);
            Msg msg;
            msg.flags = static_cast<uint8_t>((kiv_packetref_isframe(m) ? kPackFlagFrame : 0) |
                                             (kiv_packetref_isinternal(m) ? kPackFlagInternal : 0) |
                                             (kiv_packetref_isencrypted(m) ? kPackFlagEncrypted : 0));
            if (CKivBuff* c = kiv_packetref_tokivbuff(m)) {
                msg.payload.assign(c->GetBuff(), c->GetBuff() + c->GetLen());
                c->Release();
            }
            out.push_back(msg);
        }
        kiv_packetreasm_clearready(r);
    }
    kiv_packetreasm_destroy(r);
    return out;
}

// Places a first message that leaves exactly `room` bytes in the tail packet.
Msg FillTail(CFifoArray& f, int room) {
    Msg m{0, Pattern(f.GetMaxBuffSize() - room - kPackHeadSize, 99)};
    EXPECT_EQ(f.BuildSendBuff(m.payload.data(), static_cast<int>(m.payload.size()), 1, 0, 0), 1);
    return m;
}

void ExpectWellFormed(const std::vector<CKivBuff*>& packets, int maxPayload, uint32_t firstIndex) {
    for (size_t i = 0; i < packets.size(); ++i) {
        CKivBuff* p = packets[i];
        EXPECT_GT(p->GetLen(), kUdpHeadSize) << "no empty framed packet";
        EXPECT_LE(p->GetLen() - kUdpHeadSize, maxPayload);
        EXPECT_EQ(p->GetSendHead()->nMsgIndex, firstIndex + i) << "packet " << i;
    }
}
}  // namespace

// ---- framing round trips ----

// Every split of head and payload over packet borders the framing can make:
// the tail packet leaves 0..6 bytes of room (1..4 split the head), and the
// message ends short of, at, or past packet borders.
TEST(FifoFraming, EverySplitRoundTripsThroughTheReassembler) {
    const int kMax = 64;
    const int rooms[] = {-1, 0, 1, 2, 3, 4, 5, 6, 20};  // -1: empty FIFO
    const int lens[] = {0, 1, 2, 3, 5, kMax - 5, kMax - 4, kMax - 2, kMax, kMax + 1, 2 * kMax, 3 * kMax + 7, 1000};
    for (int room : rooms) {
        for (int len : lens) {
            CFifoArray f;
            f.SetMaxBuffSize(kMax);
            std::vector<Msg> want;
            if (room >= 0)
                want.push_back(FillTail(f, room));
            Msg m{kPackFlagFrame, Pattern(len, len + room)};
            ASSERT_EQ(f.BuildSendBuff2Frame(m.payload.data(), len, 1, 0, 0), 1);
            want.push_back(m);
            // A trailing message checks that nothing after was misframed.
            Msg t{kPackFlagInternal | kPackFlagEncrypted, Pattern(9, 3)};
            ASSERT_EQ(f.BuildSendInternalBuff(t.payload.data(), 9, 0, 1), 1);
            want.push_back(t);

            int64_t bytes = f.GetTotalBuffLength();
            int64_t count = f.GetCount();
            std::vector<CKivBuff*> packets = DrainAll(f);
            ASSERT_EQ(static_cast<int64_t>(packets.size()), count);
            int64_t sum = 0;
            for (CKivBuff* p : packets)
                sum += p->GetLen();
            EXPECT_EQ(sum, bytes);
            EXPECT_EQ(f.GetTotalBuffLength(), 0);
            ExpectWellFormed(packets, kMax, 0);
            // Packets are filled up to the maximum except the last.
            for (size_t i = 0; i + 1 < packets.size(); ++i)
                EXPECT_EQ(packets[i]->GetLen() - kUdpHeadSize, kMax) << "room " << room << " len " << len;
            bool err = false;
            std::vector<Msg> got = Reassemble(packets, &err);
            ASSERT_FALSE(err) << "room " << room << " len " << len;
            ASSERT_EQ(got.size(), want.size()) << "room " << room << " len " << len;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].flags, want[i].flags);
                EXPECT_EQ(got[i].payload, want[i].payload) << "room " << room << " len " << len << " msg " << i;
            }
            ReleaseAll(packets);
        }
    }
}

TEST(FifoFraming, RandomMessagesRoundTripWithConsecutiveIndexes) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        CFifoArray f;
        const int kMax = 40 + static_cast<int>(rng() % 1400);
        f.SetMaxBuffSize(kMax);
        std::vector<Msg> want;
        for (int i = 0; i < 60; ++i) {
            int len = rng() % 4 == 0 ? static_cast<int>(rng() % 6) : static_cast<int>(rng() % 5000);
            Msg m{0, Pattern(len, static_cast<int>(rng()))};
            int kind = static_cast<int>(rng() % 3);
            int enc = static_cast<int>(rng() % 2);
            if (kind == 0) {
                ASSERT_EQ(f.BuildSendBuff(m.payload.data(), len, static_cast<int>(rng() % 2), 0, enc), 1);
            } else if (kind == 1) {
                int frame = static_cast<int>(rng() % 2);
                ASSERT_EQ(f.BuildSendBuff2Frame(m.payload.data(), len, frame, 0, enc), 1);
                m.flags |= frame ? kPackFlagFrame : 0;
            } else {
                ASSERT_EQ(f.BuildSendInternalBuff(m.payload.data(), len, 0, enc), 1);
                m.flags |= kPackFlagInternal;
            }
            m.flags |= enc ? kPackFlagEncrypted : 0;
            want.push_back(m);
        }
        std::vector<CKivBuff*> packets = DrainAll(f);
        ExpectWellFormed(packets, kMax, 0);
        bool err = false;
        std::vector<Msg> got = Reassemble(packets, &err);
        ASSERT_FALSE(err);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].flags, want[i].flags) << "seed " << seed << " msg " << i;
            EXPECT_EQ(got[i].payload, want[i].payload) << "seed " << seed << " msg " << i;
        }
        ReleaseAll(packets);
    }
}

// ---- packet shapes and marks ----

struct ShapeCase {
    const char* name;
    int room;  // -1: empty FIFO
    int len;
    int end;
    int sub;
    std::vector<int> payloads;  // payload sizes of the packets after the filled one
    int markedPacket;           // index among all packets; -1: none
};

TEST(FifoFraming, PacketShapesAndEndMarks) {
    const int kMax = 100;
    const std::vector<ShapeCase> cases = {
        {"3 bytes of room: head split 3/2", 3, 200, 1, 0, {kMax, kMax, 2}, 3},
        {"exactly 5 bytes of room: data starts a new packet", 5, 10, 1, 0, {10}, 1},
        {"rest an exact multiple: no empty packet", 5, 2 * kMax, 1, 0, {kMax, kMax}, 2},
        {"fits into the tail: no new packet, tail marked", 30, 20, 1, 0, {}, 0},
        {"empty message into an empty FIFO", -1, 0, 1, 0, {}, 0},
        {"empty message split over the tail", 2, 0, 1, 0, {3}, 1},
        {"full tail, no end flag: no mark", 0, 150, 0, 0, {kMax, 55}, -1},
        {"sub-path: never marked", 3, 150, 1, 1, {kMax, 52}, -1},
    };
    for (const ShapeCase& c : cases) {
        CFifoArray f;
        f.SetMaxBuffSize(kMax);
        if (c.room >= 0)
            f.BuildSendBuff(Pattern(kMax - c.room - kPackHeadSize, 1).data(), kMax - c.room - kPackHeadSize, 0, 0, 0);
        Bytes data = Pattern(c.len, 2);
        ASSERT_EQ(f.BuildSendBuff(data.data(), c.len, c.end, c.sub, 0), 1) << c.name;
        std::vector<CKivBuff*> packets = DrainAll(f);
        size_t skip = c.room >= 0 ? 1 : 0;
        std::vector<int> sizes;
        for (size_t i = skip; i < packets.size(); ++i)
            sizes.push_back(packets[i]->GetLen() - kUdpHeadSize);
        if (c.room < 0) {
            EXPECT_EQ(packets.size(), 1u) << c.name;
        } else {
            EXPECT_EQ(sizes, c.payloads) << c.name;
        }
        for (size_t i = 0; i < packets.size(); ++i) {
            bool marked = (packets[i]->m_bSendFlags & kBuffFlagMsgEnd) != 0;
            EXPECT_EQ(marked, static_cast<int>(i) == c.markedPacket) << c.name << " packet " << i;
            bool chain = (packets[i]->GetSendHead()->bFlags & kUdpFlagChainNode) != 0;
            if (i >= skip) {
                EXPECT_EQ(chain, c.sub != 0) << c.name;
            }
        }
        ReleaseAll(packets);
    }
}

TEST(FifoFraming, ResendCopyInTheTailTakesNoHead) {
    CFifoArray f;
    f.SetMaxBuffSize(100);
    CKivBuff* copy = GetEmptyKivBuff(64);
    copy->ChangeDataPoint(10);
    copy->m_bCopied = 1;
    f.AddBuff(copy);
    Bytes data = Pattern(8, 4);
    ASSERT_EQ(f.BuildSendBuff(data.data(), 8, 1, 0, 0), 1);
    std::vector<CKivBuff*> packets = DrainAll(f);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], copy);
    EXPECT_EQ(copy->GetLen(), kUdpHeadSize + 10);
    EXPECT_EQ(packets[1]->GetLen(), kUdpHeadSize + kPackHeadSize + 8);
    ReleaseAll(packets);
    copy->Release();
}

// A packet handed out while it is still the tail (by a peek or a shared
// copy) is never grown again: the next message starts a new packet, and the
// byte stream stays exactly the same.
TEST(FifoFraming, HandedOutTailIsSealed) {
    const int len = kUdpHeadSize + kPackHeadSize + 10;
    for (int how = 0; how < 2; ++how) {
        CFifoArray f, dst;
        f.SetMaxBuffSize(100);
        dst.SetMaxBuffSize(100);
        Bytes a = Pattern(10, 1), b = Pattern(20, 2);
        ASSERT_EQ(f.BuildSendBuff(a.data(), 10, 1, 0, 0), 1);
        CKivBuff* out = nullptr;
        if (how == 0) {
            out = f.TryGetBuff();
            ASSERT_NE(out, nullptr);
        } else {
            f.CpyTo(&dst, 1);
        }
        ASSERT_EQ(f.BuildSendBuff(b.data(), 20, 1, 0, 0), 1);
        std::vector<CKivBuff*> packets = DrainAll(f);
        ASSERT_EQ(packets.size(), 2u) << "case " << how;
        EXPECT_EQ(packets[0]->GetLen(), len) << "case " << how;
        if (out) {
            EXPECT_EQ(out, packets[0]);
            out->Release();
        }
        ExpectWellFormed(packets, 100, 0);
        bool err = false;
        std::vector<Msg> got = Reassemble(packets, &err);
        ASSERT_FALSE(err);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].payload, a);
        EXPECT_EQ(got[1].payload, b);
        if (how == 1) {
            // Sealed in the copy too: dst's producer leaves it alone.
            ASSERT_EQ(dst.BuildSendBuff(b.data(), 20, 1, 0, 0), 1);
            std::vector<CKivBuff*> copies = DrainAll(dst);
            ASSERT_EQ(copies.size(), 2u);
            EXPECT_EQ(copies[0], packets[0]);
            EXPECT_EQ(copies[0]->GetLen(), len);
            ReleaseAll(copies);
        }
        ReleaseAll(packets);
    }
}

// Reading the front packet's age hands nothing out: merging goes on.
TEST(FifoFraming, AgeQueryKeepsMerging) {
    CFifoArray f;
    f.SetMaxBuffSize(100);
    Bytes a = Pattern(10, 1);
    ASSERT_EQ(f.BuildSendBuff(a.data(), 10, 1, 0, 0), 1);
    f.GetFirstBuffTimeSpanTickCount();
    CFifoArray copy;
    f.CpyTo(&copy, 0);  // a byte copy does not seal either
    ASSERT_EQ(f.BuildSendBuff(a.data(), 10, 1, 0, 0), 1);
    EXPECT_EQ(f.GetCount(), 1);
    EXPECT_EQ(f.GetTotalBuffLength(), kUdpHeadSize + 2 * (kPackHeadSize + 10));
    copy.Clear();
}

// A chain append that fails must leave no part of the message behind: not in
// the tail packet, not in the counters, not in the message index.
TEST(FifoFraming, FailedAppendQueuesNothingOfTheMessage) {
    LogCapture log;
    for (int room : {1, 3, 5, 40}) {
        CFifoArray f;
        f.SetMaxBuffSize(64);
        std::vector<Msg> want{FillTail(f, room)};
        const int64_t bytes = f.GetTotalBuffLength();
        const int64_t count = f.GetCount();
        const uint32_t index = f.GetMsgIndex();

        g_kiv_fifo_enqueue_fail_hook.store([] { return true; });
        Bytes lost = Pattern(300, 5);
        EXPECT_EQ(f.BuildSendBuff(lost.data(), 300, 1, 0, 0), 0);
        g_kiv_fifo_enqueue_fail_hook.store(nullptr);
        EXPECT_EQ(f.GetTotalBuffLength(), bytes);
        EXPECT_EQ(f.GetCount(), count);
        EXPECT_EQ(f.GetMsgIndex(), index);

        Msg next{0, Pattern(70, 6)};
        ASSERT_EQ(f.BuildSendBuff(next.payload.data(), 70, 1, 0, 0), 1);
        want.push_back(next);
        std::vector<CKivBuff*> packets = DrainAll(f);
        ExpectWellFormed(packets, 64, 0);
        bool err = false;
        std::vector<Msg> got = Reassemble(packets, &err);
        ASSERT_FALSE(err) << "room " << room;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].payload, want[0].payload);
        EXPECT_EQ(got[1].payload, want[1].payload);
        ReleaseAll(packets);
    }
    EXPECT_GE(log.Count("dropped: append failed"), 4);
}

TEST(FifoFraming, RefusesNegativeLengths) {
    LogCapture log;
    CFifoArray f;
    EXPECT_EQ(f.BuildSendBuff(nullptr, -1, 1, 0, 0), 0);
    EXPECT_EQ(f.BuildSendBuff(nullptr, 5, 1, 0, 0), 0);
    EXPECT_EQ(f.GetCount(), 0);
    EXPECT_EQ(log.Count("refused message"), 2);
}

// ---- source forms ----

TEST(FifoFraming, SourceFormMovesThePacketsIntoOneMessage) {
    CFifoArray src;
    src.SetMaxBuffSize(7);
    Bytes data = Pattern(50, 8);
    src.AddBuff(data.data(), 50, 0);
    CKivBuff* empty = GetEmptyKivBuff(8);
    empty->Bind(nullptr, 0);
    src.AddBuff(empty);
    empty->Release();

    CFifoArray f;
    f.SetMaxBuffSize(30);
    CKivInterEvent ev;
    f.BindEvent(&ev);
    ASSERT_EQ(f.BuildSendBuff2Frame(&src, 1, 0), 1);
    EXPECT_EQ(ev.Wait(0), 1);
    EXPECT_EQ(src.GetCount(), 0);
    EXPECT_EQ(src.GetTotalBuffLength(), 0);
    std::vector<CKivBuff*> packets = DrainAll(f);
    EXPECT_TRUE(packets.back()->m_bSendFlags & kBuffFlagMsgEnd);
    bool err = false;
    std::vector<Msg> got = Reassemble(packets, &err);
    ASSERT_FALSE(err);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, kPackFlagFrame);
    EXPECT_EQ(got[0].payload, data);
    ReleaseAll(packets);
}

TEST(FifoFraming, SourceFormEdgeCases) {
    CFifoArray f;
    CKivInterEvent ev;
    f.BindEvent(&ev);
    CFifoArray none;
    EXPECT_EQ(f.BuildSendBuff(&none, 0), 0);
    EXPECT_EQ(f.GetCount(), 0);
    EXPECT_EQ(ev.Wait(0), 0) << "an empty source does not signal";

    CFifoArray empties;
    for (int i = 0; i < 3; ++i) {
        CKivBuff* e = GetEmptyKivBuff(8);
        e->Bind(nullptr, 0);
        empties.AddBuff(e);
        e->Release();
    }
    ASSERT_EQ(f.BuildSendBuff(&empties, 0), 1);
    std::vector<CKivBuff*> packets = DrainAll(f);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), Bytes({0, 0, 0, 0, 0}));
    EXPECT_FALSE(packets[0]->m_bSendFlags & kBuffFlagMsgEnd);
    ReleaseAll(packets);
}

// The head must carry what the moved packets hold, not the source's byte
// total, which lags behind or is off when a packet changed after queueing.
TEST(FifoFraming, SourceFormHeadMeasuresTheDetachedPackets) {
    CFifoArray src;
    CKivBuff* b = GetEmptyKivBuff(64);
    Bytes data = Pattern(40, 9);
    b->Bind(data.data(), 40);
    src.AddBuff(b);
    b->Drop(0, 15);  // the holder shortens it after queueing
    b->Release();
    ASSERT_EQ(src.GetTotalBuffLength(), 40);

    CFifoArray f;
    ASSERT_EQ(f.BuildSendBuff(&src, 0), 1);
    Msg next{0, Pattern(12, 1)};
    ASSERT_EQ(f.BuildSendBuff(next.payload.data(), 12, 1, 0, 0), 1);
    std::vector<CKivBuff*> packets = DrainAll(f);
    bool err = false;
    std::vector<Msg> got = Reassemble(packets, &err);
    ASSERT_FALSE(err);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, Bytes(data.begin(), data.begin() + 25));
    EXPECT_EQ(got[1].payload, next.payload);
    ReleaseAll(packets);
}

TEST(FifoFraming, SourceFormFailureGivesThePacketsBack) {
    LogCapture log;
    CFifoArray src;
    Bytes data = Pattern(30, 2);
    src.AddBuffSplit(data.data(), 30, 10);
    CFifoArray f;
    g_kiv_fifo_enqueue_fail_hook.store([] { return true; });
    EXPECT_EQ(f.BuildSendBuff(&src, 0), 0);
    g_kiv_fifo_enqueue_fail_hook.store(nullptr);
    EXPECT_EQ(f.GetCount(), 0);
    ASSERT_EQ(src.GetCount(), 3);
    unsigned char out[40];
    ASSERT_EQ(src.GetBuff(out, 40), 30);
    EXPECT_EQ(Bytes(out, out + 30), data);
}

// ---- queue operations ----

CKivBuff* Raw(const char* s) {
    CKivBuff* b = GetEmptyKivBuff(16);
    b->Bind(reinterpret_cast<const unsigned char*>(s), static_cast<int>(strlen(s)));
    return b;
}
std::string Str(CKivBuff* b) { return std::string(reinterpret_cast<char*>(b->GetBuff()), b->GetLen()); }
std::string Order(CFifoArray& f) {
    std::string s;
    while (CKivBuff* b = f.GetBuff()) {
        s += Str(b) + ",";
        b->Release();
    }
    return s;
}

TEST(FifoQueue, FrontPushesComeOutFirstLaterChainsFirst) {
    CFifoArray f;
    CKivInterEvent ev;
    f.BindEvent(&ev);
    for (const char* s : {"m1", "m2"}) {
        CKivBuff* b = Raw(s);
        EXPECT_GT(f.AddBuff(b), 0);
        b->Release();
    }
    EXPECT_EQ(ev.Wait(0), 1);
    CKivBuff* a[2] = {Raw("a1"), Raw("a2")};
    f.AddFrontWithBuffList(a, 2);
    EXPECT_EQ(ev.Wait(0), 0) << "list push does not signal";
    CKivBuff* b[2] = {Raw("b1"), Raw("b2")};
    f.AddFrontWithBuffList(b, 2);
    CKivBuff* c = Raw("c");
    EXPECT_EQ(f.AddBuff2(c), 7);
    c->Release();
    EXPECT_EQ(f.GetTotalBuffLength(), 13);
    CKivBuff* peek = f.TryGetBuff();
    ASSERT_NE(peek, nullptr);
    EXPECT_EQ(Str(peek), "c");
    peek->Release();
    EXPECT_EQ(Order(f), "c,b1,b2,a1,a2,m1,m2,");
    EXPECT_EQ(f.GetCount(), 0);
    EXPECT_EQ(f.TryGetBuff(), nullptr);
    EXPECT_EQ(f.GetFirstBuffTimeSpanTickCount(), 0u);
}

TEST(FifoQueue, ByteRemovalCutsAndPushesBack) {
    LogCapture log;
    CFifoArray f;
    f.SetMaxBuffSize(4);
    EXPECT_EQ(f.AddBuff(reinterpret_cast<const unsigned char*>("abcdefghij"), 10, 1), 10);
    EXPECT_EQ(f.GetCount(), 3);
    unsigned char out[16] = {};
    EXPECT_EQ(f.GetBuff(out, 6), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcdef");
    EXPECT_EQ(f.GetTotalBuffLength(), 4);
    f.DropFrontBuffBytes(1);  // "gh" -> "h"
    f.DropFrontBuffBytes(5);  // larger than "h": unchanged, logged
    EXPECT_EQ(log.Count("data erro"), 1);
    f.DropFrontBuffBytes(1);  // equal: removed
    CKivBuff* last = f.GetBuff();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Str(last), "ij");
    EXPECT_TRUE(last->m_bSendFlags & kBuffFlagMsgEnd);
    last->Release();
    EXPECT_EQ(f.GetBuff(out, 6), 0);
    EXPECT_EQ(f.GetTotalBuffLength(), 0);
}

TEST(FifoQueue, WalksCopyNumberAndFlatten) {
    CFifoArray f;
    f.AddBuffSplit(reinterpret_cast<const unsigned char*>("0123456789"), 10, 3);
    EXPECT_EQ(f.GetCount(), 4);
    CKivBuff* front = Raw("F");
    f.AddBuff2(front);
    front->Release();

    CKivBuff* flat = f.BuildRawDataBuff(0);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(Str(flat), "F0123456789");
    flat->Release();

    f.FreshBuffIndex(1);
    CFifoArray shared, copied;
    copied.SetMaxBuffSize(2);
    f.CpyTo(&shared, 1);
    copied.AppendList(&f, 0);
    EXPECT_EQ(shared.GetCount(), 5);
    EXPECT_EQ(copied.GetCount(), 8);  // "F" + pieces of 2
    EXPECT_EQ(copied.ReplaceBy(&f, 1), 0);
    EXPECT_EQ(shared.ReplaceBy(&f, 1), 1);
    EXPECT_EQ(shared.GetCount(), 10);
    int want = 4;
    while (CKivBuff* b = f.GetBuff()) {
        EXPECT_EQ(b->GetIndex(), want--);
        CKivBuff* s = shared.GetBuff();
        EXPECT_EQ(s, b) << "shared copies are the same packets";
        s->Release();
        b->Release();
    }
    EXPECT_EQ(Order(copied), "F,01,2,34,5,67,8,9,");
    EXPECT_EQ(f.BuildRawDataBuff(1), nullptr);

    f.AddBuff(reinterpret_cast<const unsigned char*>("xyz"), 3, 0);
    CKivBuff* taken = f.BuildRawDataBuff(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(Str(taken), "xyz");
    taken->Release();
    EXPECT_EQ(f.GetCount(), 0);
}

TEST(FifoQueue, ClearResetsTheMessageIndex) {
    CFifoArray f;
    Bytes d = Pattern(5000, 1);
    f.BuildSendBuff(d.data(), 5000, 1, 0, 0);
    EXPECT_EQ(f.GetMsgIndex(), 3u);
    f.Clear();
    EXPECT_EQ(f.GetCount(), 0);
    EXPECT_EQ(f.GetTotalBuffLength(), 0);
    EXPECT_EQ(f.GetMsgIndex(), 0u);
}

// ---- concurrency ----

// One producer frames messages while consumers on other threads take packets,
// sometimes push one back to the front, peek and walk, and another thread
// pushes marker chains to the front. Sorting the framed packets by message
// index must give back the exact byte stream.
TEST(FifoStress, ConcurrentConsumersAndFrontPushes) {
    constexpr int kMessages = 4000;
    constexpr int kConsumers = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);

    CFifoArray f;
    f.SetMaxBuffSize(120);
    std::vector<Msg> sent;
    std::atomic<bool> producing{true};
    std::atomic<bool> pushing{true};
    std::atomic<bool> pusherDone{false};
    std::atomic<int> markersPushed{0};
    std::atomic<int> markersTaken{0};
    std::mutex mu;
    std::vector<std::pair<uint32_t, Bytes>> taken;

    std::thread producer([&] {
        std::mt19937 rng(7);
        for (int i = 0; i < kMessages && std::chrono::steady_clock::now() < deadline; ++i) {
            int len = rng() % 3 == 0 ? static_cast<int>(rng() % 8) : static_cast<int>(rng() % 400);
            Msg m{0, Pattern(len, i)};
            if (f.BuildSendBuff(m.payload.data(), len, 1, 0, 0))
                sent.push_back(std::move(m));
        }
        producing.store(false);
    });
    std::thread pusher([&] {
        while (pushing.load()) {
            CKivBuff* l[2] = {Raw("MK"), Raw("MK")};
            f.AddFrontWithBuffList(l, 2);
            markersPushed.fetch_add(2);
            std::this_thread::yield();
        }
        pusherDone.store(true);
    });
    std::thread ticker([&] {
        // Keeps the node free list recycling, as the reclamation tick does.
        while (producing.load()) {
            ebar_advance_epoch();
            EpochRingFreelistAdvance();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            std::mt19937 rng(100 + c);
            std::vector<std::pair<uint32_t, Bytes>> mine;
            CFifoArray scratch;
            for (;;) {
                CKivBuff* b = f.GetBuff();
                if (!b) {
                    if (!producing.load() && pusherDone.load() &&
                        (f.GetCount() == 0 || std::chrono::steady_clock::now() > deadline + std::chrono::seconds(2)))
                        break;
                    if (rng() % 4 == 0)
                        f.GetFirstBuffTimeSpanTickCount();
                    if (rng() % 8 == 0) {
                        f.CpyTo(&scratch, static_cast<int>(rng() % 2));
                        scratch.Clear();
                    }
                    std::this_thread::yield();
                    continue;
                }
                if (b->GetLen() < kUdpHeadSize) {
                    markersTaken.fetch_add(1);
                    b->Release();
                    continue;
                }
                if (rng() % 8 == 0) {
                    f.AddBuff2(b);  // changed its mind: back to the front
                    b->Release();
                    continue;
                }
                mine.emplace_back(b->GetSendHead()->nMsgIndex, PayloadOf(b));
                b->Release();
            }
            std::lock_guard<std::mutex> g(mu);
            taken.insert(taken.end(), mine.begin(), mine.end());
        });
    }
    producer.join();
    pushing.store(false);
    pusher.join();
    ticker.join();
    for (std::thread& t : consumers)
        t.join();

    EXPECT_EQ(markersTaken.load(), markersPushed.load());
    EXPECT_EQ(f.GetCount(), 0);
    EXPECT_EQ(f.GetTotalBuffLength(), 0);
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CKivBuff*> packets;
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i].first, i) << "every framed packet exactly once; size " << taken[i].second.size() << " prev "
                                     << (i ? taken[i - 1].second.size() : 0);
        CKivBuff* p = GetEmptyKivBuff(static_cast<int>(taken[i].second.size()) + kUdpHeadSize);
        unsigned char* d = p->ChangeDataPoint(static_cast<int>(taken[i].second.size()));
        memcpy(d + kUdpHeadSize, taken[i].second.data(), taken[i].second.size());
        packets.push_back(p);
    }
    bool err = false;
    std::vector<Msg> got = Reassemble(packets, &err);
    ASSERT_FALSE(err);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].payload, sent[i].payload) << "message " << i;
    ReleaseAll(packets);
}

// A consumer may take a packet, and subtract it from the count, before its
// adder has counted it. The count an add returns must still count the added
// packet: callers tell a refused add by a result below 1.
TEST(FifoStress, AddsReturnACountThatHoldsTheirPacket) {
    constexpr int kAdders = 2;
    constexpr int kAddsEach = 300000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);

    CFifoArray f;
    std::atomic<int> addersLeft{kAdders};
    std::atomic<int> belowOne{0};
    std::atomic<int> added{0};
    std::vector<std::thread> ts;
    for (int a = 0; a < kAdders; ++a)
        ts.emplace_back([&, a] {
            CKivBuff* b = Raw(a ? "B" : "A");
            for (int i = 0; i < kAddsEach && std::chrono::steady_clock::now() < deadline; ++i) {
                int64_t c = (i % 2) ? f.AddBuff2(b) : f.AddBuff(b);
                if (c < 1)
                    belowOne.fetch_add(1);
                added.fetch_add(1);
            }
            b->Release();
            addersLeft.fetch_sub(1);
        });
    std::atomic<int> taken{0};
    for (int c = 0; c < 2; ++c)
        ts.emplace_back([&] {
            for (;;) {
                bool done = addersLeft.load() == 0;
                if (CKivBuff* b = f.GetBuff()) {
                    b->Release();
                    taken.fetch_add(1);
                } else if (done) {
                    break;
                }
            }
        });
    for (std::thread& t : ts)
        t.join();
    EXPECT_EQ(belowOne.load(), 0);
    EXPECT_EQ(taken.load(), added.load());
    EXPECT_EQ(f.GetCount(), 0);
}
