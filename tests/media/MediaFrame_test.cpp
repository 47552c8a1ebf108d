// The media frame object and its 8-byte header, and the command record the
// protocol machine's drain reads.

#include "media/MediaFrame.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/KivBuff.h"
#include "support/EngineBaseline.h"
#include "support/MediaSupport.h"
#include "support/VtableSlot.h"

namespace {

using kivtest::Describe;
using kivtest::FakeMediaStream;

// Takes the buffers off the queue one by one, joins their bytes and drops the reference that came
// with each, so the queue ends up empty. The optional sizes list keeps the buffer boundaries that
// the joined bytes no longer show.
std::vector<unsigned char> Drain(CFifoArray& q, std::vector<int>* sizes = nullptr) {
    std::vector<unsigned char> out;
    while (CKivBuff* b = q.GetBuff()) {
        if (sizes)
            sizes->push_back(b->GetLen());
        out.insert(out.end(), b->GetBuff(), b->GetBuff() + b->GetLen());
        b->Release();
    }
    return out;
}

// Pins the header layout. Byte 0 has its lowest bit set, the type in the next two bits and three
// bits of extra above them; then come the tag in four bytes and the stream id in two, high byte
// first, and the flags. Type 3 with extra 5 gives 1 + 6 + 40 = 0x2F, while extra 9 keeps only its
// low three bits and gives 1 + 6 + 8 = 0x0F.
TEST(MediaFrame, HeadersOfRawFrames) {
    const struct {
        const char* name;
        uint32_t tag;
        uint16_t sid;
        int type, extra;
        uint8_t flags;
        unsigned char want[kMediaHeadSize];
    } cases[] = {
        {"video I-frame", 7, 0x0506, 1, 0, 0x40, {0x03, 0, 0, 0, 7, 0x05, 0x06, 0x40}},
        {"P-frame", 0x01020304, 0xFFFF, 2, 0, 0, {0x05, 1, 2, 3, 4, 0xFF, 0xFF, 0}},
        {"audio", 0xFFFFFFFF, 0, 0, 0, 0x01, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x01}},
        {"data with extra 5", 0, 1, 3, 5, 0x01, {0x2F, 0, 0, 0, 0, 0, 1, 0x01}},
        {"extra 9 keeps 1", 0, 1, 3, 9, 0, {0x0F, 0, 0, 0, 0, 0, 1, 0}},
        {"type keeps its low 2 bits", 0, 1, 6, 0, 0, {0x05, 0, 0, 0, 0, 0, 1, 0}},
    };
    const unsigned char payload[3] = {9, 8, 7};
    for (const auto& c : cases) {
        CKivFrame f;
        ASSERT_EQ(f.AddBuff(c.tag, c.sid, payload, 3, c.type, c.extra, c.flags), 1) << c.name;
        EXPECT_EQ(f.GetLen(), 11) << c.name;
        std::vector<unsigned char> want(c.want, c.want + kMediaHeadSize);
        want.insert(want.end(), payload, payload + 3);
        EXPECT_EQ(Drain(f.m_Packets), want) << c.name;
    }
}

// The header sits in a buffer of its own and the payload is cut at the packet size. 1001 bytes
// give 8, 1000 and 1, 2000 bytes give no empty buffer at the end, and an empty payload leaves the
// header alone.
TEST(MediaFrame, APayloadOfExactlyOnePacketIsOneHeaderAndOnePayloadBuffer) {
    const struct {
        int len;
        std::vector<int> sizes;
    } cases[] = {{1000, {8, 1000}}, {1001, {8, 1000, 1}}, {1, {8, 1}}, {0, {8}}, {2000, {8, 1000, 1000}}};
    for (const auto& c : cases) {
        CKivFrame f;
        // The second argument is the packet size that the expected cuts depend on.
        f.SetOwner(nullptr, 1000);
        std::vector<unsigned char> p(static_cast<size_t>(c.len), 0x5A);
        ASSERT_EQ(f.AddBuff(1, 2, p.data(), c.len, 3, 0, 0), 1);
        std::vector<int> sizes;
        EXPECT_EQ(Drain(f.m_Packets, &sizes).size(), static_cast<size_t>(8 + c.len));
        EXPECT_EQ(sizes, c.sizes) << c.len;
    }
}

// A null pointer with a length and a negative length are both refused before a header is written,
// which the final length of 0 shows.
TEST(MediaFrame, BadRawInputLeavesTheFrameEmpty) {
    CKivFrame f;
    EXPECT_EQ(f.AddBuff(1, 2, nullptr, 5, 3, 0, 0), 0);
    const unsigned char b[1] = {1};
    EXPECT_EQ(f.AddBuff(1, 2, b, -1, 3, 0, 0), 0);
    EXPECT_EQ(f.GetLen(), 0);
}

TEST(MediaFrame, CollectedPartsMoveOverAndLeaveTheSourceEmpty) {
    CFifoArray parts;
    // A limit of 4 cuts the six bytes into 4 and 2. The next two bytes get their own buffer and do
    // not fill up the last one, and the frame takes these three over with the same boundaries
    // behind its header.
    parts.SetMaxBuffSize(4);
    const unsigned char a[6] = {1, 2, 3, 4, 5, 6};
    parts.AddBuff(a, 6, 0);
    parts.AddBuff(a, 2, 0);
    CKivFrame f;
    ASSERT_EQ(f.AddBuff(3, 4, parts, 0, 0, 1), 1);
    EXPECT_EQ(parts.GetCount(), 0);
    std::vector<int> sizes;
    const std::vector<unsigned char> got = Drain(f.m_Packets, &sizes);
    EXPECT_EQ(sizes, (std::vector<int>{8, 4, 2, 2}));
    EXPECT_EQ(got, (std::vector<unsigned char>{0x01, 0, 0, 0, 3, 0, 4, 1, 1, 2, 3, 4, 5, 6, 1, 2}));
}

TEST(MediaFrame, TheLastReleaseEmptiesTheFrameAndReturnsItToItsPool) {
    // The pool has to keep released objects for this test, so bypass is switched off and the
    // former setting is put back at the end.
    const bool bypass = KivPoolBypass();
    KivPoolSetBypass(false);
    {
        CTemplRefPool<CKivFrame, 3> pool;
        const int64_t before = kivtest::EngineBaseline::BuffsInUse();
        CKivFrame* f = static_cast<CKivFrame*>(static_cast<CRef*>(pool.GetNewRef()));
        const unsigned char b[10] = {};
        // The owner only has to be a non-null pointer here, so that the null check further down
        // proves that it was reset.
        f->SetOwner(reinterpret_cast<CKivTcp*>(&pool), 4);
        ASSERT_EQ(f->AddBuff(1, 1, b, 10, 0, 0, 0), 1);
        // One header buffer plus ten bytes cut at 4, which makes 4, 4 and 2.
        EXPECT_EQ(kivtest::EngineBaseline::BuffsInUse(), before + 4);
        f->Release();
        EXPECT_EQ(kivtest::EngineBaseline::BuffsInUse(), before);
        // The frame went back to the pool, so the next request can hand it out again. It must then
        // carry no owner and no bytes from its earlier use.
        EXPECT_EQ(pool.GetCount(), 1);
        CKivFrame* again = static_cast<CKivFrame*>(static_cast<CRef*>(pool.GetNewRef()));
        EXPECT_EQ(again->m_pTcp, nullptr);
        EXPECT_EQ(again->GetLen(), 0);
        again->Release();
        pool.Clear();
    }
    KivPoolSetBypass(bypass);
}

TEST(MediaFrame, TheDescriptionPathFixesItsHeaderValues) {
    // Description headers of the frame-description path, as the peer reads them.
    FakeMediaStream s;
    // The cases share one payload, as only the header bytes are compared.
    const std::vector<unsigned char> b(5, 1);
    const struct {
        Media_FrameInfo f;
        unsigned char byte0, byte7;
    } cases[] = {
        {Describe(0, true, true, 0, 0, 0x77, &b), 0x01, 0x01},
        {Describe(3, true, true, 0, 255, 0x77, &b), 0x2F, 0x01},
        {Describe(3, true, true, 0, 4, 0x77, &b), 0x07, 0x01},
        {Describe(1, true, true, 1, 1, 0x40, &b), 0x03, 0x40},
    };
    // The description path sets some values itself. Audio and data arrive with flags 0x01 although
    // 0x77 was given, while video keeps its 0x40. For data the value 255 becomes extra 5 and the
    // value 4 becomes extra 0.
    for (const auto& c : cases)
        s.push.QXSendFrame(1, 2, c.f);
    s.Pass();
    ASSERT_EQ(s.sent.size(), 4u);
    // Sent in data, audio, video order.
    const int order[4] = {1, 2, 0, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.sent[i].bytes[0], cases[order[i]].byte0) << i;
        EXPECT_EQ(s.sent[i].bytes[7], cases[order[i]].byte7) << i;
    }
}

}  // namespace

namespace {

// The cast to an exact signature picks one overload, which QXSendFrame needs because it has two.
#define M_SLOT_AS(cls, f, sig) \
    VtableSlotCase { #f, VtableSlotOf(static_cast <sig>(&cls::f)) }

// The slot orders are part of the binary interface: the drain calls a
// clip's second slot, applications call the push's.
TEST(MediaSlots, InterfacesInPublishedOrder) {
    typedef void (IMediaPush::*Described)(uint32_t, uint16_t, const Media_FrameInfo&);
    typedef void (IMediaPush::*Clip)(uint32_t, uint16_t, IMediaFrameClip*);
    typedef void (IMediaPush::*Raw)(uint32_t, uint16_t, const unsigned char*, int, int, int, uint8_t);
    // The position in this array is the expected slot, so the order of the entries is what is
    // being tested. The two QXSendFrame overloads are far apart, the described one at slot 1 and
    // the clip one at slot 6.
    const VtableSlotCase push[] = {
        M_SLOT_AS(IMediaPush, SendFrame, Raw),
        M_SLOT_AS(IMediaPush, QXSendFrame, Described),
        M_SLOT_AS(IMediaPush, SetAudioFrameMaxCount, void(IMediaPush::*)(int)),
        M_SLOT_AS(IMediaPush, ClearAVFrames, void(IMediaPush::*)()),
        M_SLOT_AS(IMediaPush, ClearFrames, void(IMediaPush::*)()),
        M_SLOT_AS(IMediaPush, OnlyAuido, void(IMediaPush::*)(int)),
        M_SLOT_AS(IMediaPush, QXSendFrame, Clip),
    };
    for (long i = 0; i < static_cast<long>(sizeof(push) / sizeof(push[0])); ++i)
        EXPECT_EQ(push[i].slot, i) << push[i].name;
    // Release must stay at index 1, the second slot.
    const VtableSlotCase clip[] = {
        M_SLOT_AS(IMediaFrameClip, AddRef, long(IMediaFrameClip::*)()),
        M_SLOT_AS(IMediaFrameClip, Release, long(IMediaFrameClip::*)()),
        M_SLOT_AS(IMediaFrameClip, GetData, const unsigned char* (IMediaFrameClip::*)()),
        M_SLOT_AS(IMediaFrameClip, GetDataLen, int32_t(IMediaFrameClip::*)()),
        M_SLOT_AS(IMediaFrameClip, Reserved, void(IMediaFrameClip::*)()),
        M_SLOT_AS(IMediaFrameClip, GetFrameInfo, const Media_FrameInfo* (IMediaFrameClip::*)()),
    };
    for (long i = 0; i < static_cast<long>(sizeof(clip) / sizeof(clip[0])); ++i)
        EXPECT_EQ(clip[i].slot, i) << clip[i].name;
    // The push object's destructor comes after the interface's slots.
    EXPECT_EQ(VtableSlotOf(static_cast<Clip>(&CMediaPush::QXSendFrame)), 6);
}

}  // namespace
