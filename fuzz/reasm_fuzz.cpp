// Message reassembly (kiv_packetreasm_*): a channel's byte stream of framed
// messages, cut into packets at points the input chooses. Whatever the cuts,
// the messages must come back as a plain reading of the stream gives them,
// byte for byte, and a refused head must stop the stream where it stands.
//
// Input: u8 mode (bit 0 keep, bit 1 a low payload limit, bit 2 drain as we
// go), u8 number of cut lengths, that many u16 cut lengths (used in turn),
// then the stream.

#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "base/KivBuff.h"
#include "base/PackHead.h"
#include "base/PacketRef.h"

namespace {
struct Msg {
    uint8_t flags;
    std::vector<uint8_t> payload;
};

constexpr int32_t kLowLimit = 300;

// The plain reading: complete messages in order, and whether a bad head stops it.
void Reference(const std::vector<uint8_t>& s, bool keep, int32_t limit, std::vector<Msg>* out, bool* error) {
    size_t p = 0;
    *error = false;
    while (s.size() - p >= static_cast<size_t>(kPackHeadSize)) {
        const uint32_t len = KivPackHeadLen(&s[p]);
        if (len >= kPackHeadLenLimit || len > static_cast<uint32_t>(limit)) {
            *error = true;
            return;
        }
        if (s.size() - p - kPackHeadSize < len)
            return;
        const uint8_t flags = s[p];
        if (keep || (flags & kPackFlagInternal)) {
            const uint8_t* b = &s[p + kPackHeadSize];
            out->push_back(Msg{flags, std::vector<uint8_t>(b, b + len)});
        }
        p += kPackHeadSize + len;
    }
}

std::vector<uint8_t> Payload(CPacketRef* m) {
    std::vector<uint8_t> out;
    if (kiv_packetref_ispayloadviewready(m)) {
        KIV_FUZZ_CHECK(kiv_packetref_getfragcount(m) == 0);
        CKivBuff* v = kiv_packetref_getpayloadview(m);
        KIV_FUZZ_CHECK(v != nullptr);
        out.assign(v->GetBuff(), v->GetBuff() + v->GetLen());
        return out;
    }
    for (int i = 0; i < kiv_packetref_getfragcount(m); ++i) {
        CKivBuff* f = kiv_packetref_getfrag(m, i);
        KIV_FUZZ_CHECK(f != nullptr && f->GetLen() > 0);
        out.insert(out.end(), f->GetBuff(), f->GetBuff() + f->GetLen());
    }
    return out;
}

void Take(CPacketReassembler* r, const std::vector<Msg>& want, size_t* next) {
    const int n = kiv_packetreasm_getreadycount(r);
    for (int i = 0; i < n; ++i) {
        CPacketRef* m = kiv_packetreasm_getready(r, i);
        KIV_FUZZ_CHECK(m != nullptr);
        KIV_FUZZ_CHECK(*next < want.size());
        const Msg& w = want[(*next)++];
        KIV_FUZZ_CHECK(kiv_packetref_getpayloadlen(m) == static_cast<int>(w.payload.size()));
        KIV_FUZZ_CHECK(kiv_packetref_isinternal(m) == ((w.flags & kPackFlagInternal) ? 1 : 0));
        KIV_FUZZ_CHECK(kiv_packetref_isframe(m) == ((w.flags & kPackFlagFrame) ? 1 : 0));
        KIV_FUZZ_CHECK(Payload(m) == w.payload);
        CKivBuff* c = kiv_packetref_tokivbuff(m);
        if (w.payload.empty()) {
            KIV_FUZZ_CHECK(c == nullptr);
        } else {
            KIV_FUZZ_CHECK(c != nullptr && c->GetLen() == static_cast<int>(w.payload.size()));
            KIV_FUZZ_CHECK(memcmp(c->GetBuff(), w.payload.data(), w.payload.size()) == 0);
            c->Release();
        }
    }
    kiv_packetreasm_clearready(r);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size > 1 << 20)
        return 0;
    kivfuzz::Input in(data, size);
    const uint8_t mode = in.U8();
    const bool keep = mode & 1;
    const int32_t limit = (mode & 2) ? kLowLimit : kKivReasmDefaultMaxPayload;
    const bool drainEach = (mode & 4) != 0;
    std::vector<int> cuts;
    for (int n = in.U8(); n > 0 && !in.Empty(); --n)
        cuts.push_back(1 + in.U16() % 2048);
    if (cuts.empty())
        cuts.push_back(1400);
    const std::vector<uint8_t> stream = in.Rest();

    std::vector<Msg> want;
    bool wantError = false;
    Reference(stream, keep, limit, &want, &wantError);

    CPacketReassembler* r = kiv_packetreasm_construct();
    KIV_FUZZ_CHECK(r != nullptr);
    if (limit != kKivReasmDefaultMaxPayload)
        kiv_packetreasm_setmaxpayload(r, limit);
    size_t next = 0;
    size_t pos = 0;
    bool error = false;
    for (size_t c = 0; pos < stream.size(); ++c) {
        const size_t n = std::min(stream.size() - pos, static_cast<size_t>(cuts[c % cuts.size()]));
        // A received packet: a header in front, the start moved past it.
        CKivBuff* b = GetEmptyKivBuff(static_cast<int>(n) + kUdpHeadSize);
        unsigned char* d = b->ChangeDataPoint(static_cast<int>(n));
        memset(d, 0xEE, kUdpHeadSize);
        memcpy(d + kUdpHeadSize, &stream[pos], n);
        b->Offsize(kUdpHeadSize);
        const int got = kiv_packetreasm_feed(r, b, keep ? 1 : 0);
        b->Release();
        pos += n;
        if (got == kKivReasmProtocolError) {
            error = true;
            break;
        }
        KIV_FUZZ_CHECK(got == kiv_packetreasm_getreadycount(r));
        if (drainEach)
            Take(r, want, &next);
    }
    KIV_FUZZ_CHECK(error == wantError);
    KIV_FUZZ_CHECK(kiv_packetreasm_iserror(r) == (error ? 1 : 0));
    // What completed before a bad head is still there.
    Take(r, want, &next);
    KIV_FUZZ_CHECK(next == want.size());
    if (error) {
        CKivBuff* b = GetEmptyKivBuff(8);
        b->ChangePoint(8, 1);
        KIV_FUZZ_CHECK(kiv_packetreasm_feed(r, b, 1) == kKivReasmProtocolError);
        b->Release();
        kiv_packetreasm_clear(r);
        KIV_FUZZ_CHECK(kiv_packetreasm_iserror(r) == 0);
    }
    kiv_packetreasm_destroy(r);
    return 0;
}
