// The protocol machine's receive path: two machines connected in virtual time
// over a simulated link, the server (B) fed the input's datagrams as if
// from its peer's address (or from a stranger), with a valid header checksum,
// while both send a little data both ways. Then the client closes.
//
// Nothing the server is fed may make what the client receives from it wrong:
// the server's stream is only ever acknowledged, stalled or broken by what
// it hears, never rewritten. When the link is not broken, what the server
// sent arrives byte for byte, and unless data packets were forged (which may
// take the place of the client's own) the close completes.
//
// Input: u8 setup (bit 0: FEC offered, bit 1: small windows, bit 2: a lossy,
// reordering link, bit 3: game mode, bit 4: a fixed rate, bit 5: fed from
// the start of the handshake instead of after it), then records of
// u8 control, u16 length, the datagram's bytes. Control bits 0-3:
// milliseconds to wait before it; bit 4: from a third address; bit 5: keep
// the destination stream id (else the server's id is written); bit 6: keep
// the checksum as given.

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "support/MachinePair.h"

namespace {
constexpr size_t kMaxDatagrams = 64;
constexpr size_t kMaxDatagramBytes = 1500;
constexpr uint16_t kServerStreamId = 0x0304;

struct Datagram {
    uint8_t ctl;
    std::vector<uint8_t> bytes;
};

std::vector<Datagram> Parse(kivfuzz::Input& in) {
    std::vector<Datagram> out;
    while (!in.Empty() && out.size() < kMaxDatagrams) {
        Datagram d;
        d.ctl = in.U8();
        d.bytes = in.Bytes(in.U16() % (kMaxDatagramBytes + 1));
        if (d.bytes.size() >= static_cast<size_t>(kUdpHeadSize)) {
            if (!(d.ctl & 0x20))
                KivStoreBe16(d.bytes.data() + 16, kServerStreamId);
            if (!(d.ctl & 0x40))
                KivUdpHeadSetChecksum(d.bytes.data());
        }
        out.push_back(std::move(d));
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    kivfuzz::StartServices();
    if (size > 1 << 17)
        return 0;
    kivfuzz::Input in(data, size);
    const uint8_t setup = in.U8();
    const std::vector<Datagram> grams = Parse(in);

    sim::SimPathConfig path = sim::MachinePath(100, 4);
    if (setup & 0x04) {
        path.impair.loss = 0.03;
        path.impair.reorder = 0.03;
    }
    sim::MachinePair s(path);
    KIV_FUZZ_CHECK(s.cb.streamId == kServerStreamId);
    for (sim::MachineEndpointConfig* c : {&s.ca, &s.cb}) {
        c->msgBytes = 1000;
        c->fec = (setup & 0x01) != 0;
        if (setup & 0x02)
            c->window[0] = c->window[1] = 32;
        c->gameMode = (setup & 0x08) ? 1 : 0;
        c->fixedRate = (setup & 0x10) ? 200000 : 0;
    }
    s.Bulk(3000, 2000, 3000, 2000);
    s.Make();

    sockaddr_in6 stranger = s.a->SelfAddr();
    reinterpret_cast<sockaddr_in*>(&stranger)->sin_port = htons(4999);
    sim::SimTime at = 0;
    auto feed = [&] {
        at = s.sched.Now();
        for (const Datagram& d : grams) {
            at += sim::Ms(d.ctl & 0x0f);
            const sockaddr_in6 from = (d.ctl & 0x10) ? stranger : s.a->SelfAddr();
            const Datagram* p = &d;
            s.sched.At(at, [&s, p, from] { s.b->Inject(p->bytes.data(), p->bytes.size(), from); });
        }
    };
    // Fed during the handshake, or once the link is up.
    const bool early = (setup & 0x20) != 0;
    if (early)
        feed();
    // A lossy link, or forgeries during the handshake, may fail it: nothing to check then.
    const bool connected = s.Connect(sim::Sec(2));
    KIV_FUZZ_CHECK(connected || (setup & 0x04) || early);
    if (!connected)
        return 0;
    if (!early)
        feed();
    s.sched.RunUntil(at);

    auto broken = [&] { return !s.a->BrokenReasons().empty() || !s.b->BrokenReasons().empty(); };
    const bool done = s.RunUntil([&] { return broken() || (s.a->ReceivedAll() && s.b->ReceivedAll()); }, sim::Sec(1));
    // The server's stream reaches the client intact as far as it got.
    for (int ch = 0; ch < 2; ++ch)
        KIV_FUZZ_CHECK(s.a->Received(ch).sink.FirstCorrupt() == BulkSink::kNone);
    if (!done || broken())
        return 0;
    // A forged data or repair packet may take the sequence of the client's
    // data or FIN: that is the peer's word against the forger's. Anything
    // else must leave the client's stream intact and not keep the server
    // from closing.
    bool dataForged = false;
    for (const Datagram& d : grams) {
        const uint8_t t = d.bytes.size() >= static_cast<size_t>(kUdpHeadSize) ? d.bytes[20] & kUdpTypeMask : 0;
        dataForged = dataForged || t == kUdpTypeData || t == kUdpTypeFecRepair;
    }
    for (int ch = 0; ch < 2; ++ch) {
        KIV_FUZZ_CHECK(s.a->ReceivedIntact(ch));
        if (!dataForged)
            KIV_FUZZ_CHECK(s.b->ReceivedIntact(ch));
    }
    s.a->CloseStream(0);
    // A lost answer to the FIN leaves the closer to its Fin-Wait time-out (at most about 3 s here).
    const bool closed = s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(4));
    for (int ch = 0; ch < 2; ++ch)
        KIV_FUZZ_CHECK(s.a->Received(ch).sink.FirstCorrupt() == BulkSink::kNone);
    if (!dataForged)
        KIV_FUZZ_CHECK(closed);
    return 0;
}
