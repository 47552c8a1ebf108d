// The acknowledgement (type 4): the receive check, then KivAckParse and a walk
// over its run-length map, as the send side reads it. The same input also
// drives the map builder: the held runs read back from its pieces must be
// the runs it was fed, as far as the pieces cover.

#include <cstring>
#include <utility>
#include <vector>

#include "FuzzCommon.h"
#include "base/KivBuff.h"
#include "link/AckMap.h"

namespace {
typedef std::vector<std::pair<uint64_t, uint64_t>> Runs;  // [start, end) of held sequences

void AddHeld(Runs& r, uint64_t start, uint64_t n) {
    if (!r.empty() && r.back().second == start)
        r.back().second += n;
    else
        r.emplace_back(start, start + n);
}

void ParseOne(const uint8_t* data, size_t size) {
    std::vector<uint8_t> wire(data, data + size);
    wire[20] = static_cast<uint8_t>((wire[20] & ~kUdpTypeMask) | kUdpTypeAck);
    KivUdpHeadSetChecksum(wire.data());
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(size));
    CKivBuffPTRAutoFree hold(b);
    KIV_FUZZ_CHECK(b->Bind(wire.data(), static_cast<int>(size)));
    if (!b->Attatch(0))
        return;
    const unsigned char* p = b->GetBuff();
    const int len = b->GetLen();
    KivAckFields f;
    if (!KivAckParse(p, len, &f))
        return;
    KIV_FUZZ_CHECK(len >= kUdpHeadAckSize);
    if (f.bFlags & kUdpFlagNoMap) {
        KIV_FUZZ_CHECK(f.pMap == nullptr && f.nMapLen == 0);
    } else {
        KIV_FUZZ_CHECK(f.pMap == p + kUdpHeadAckSize);
        KIV_FUZZ_CHECK(f.nMapLen <= len - kUdpHeadAckSize);
        KIV_FUZZ_CHECK(f.nMapLen <= kAckMapLenMax);
    }
    uint64_t held = 0;
    const uint64_t covered = KivAckMapWalk(f.pMap, f.nMapLen, [&](uint64_t off, uint32_t n) {
        held += n;
        return true;
    });
    KIV_FUZZ_CHECK(held <= covered);
    KIV_FUZZ_CHECK(covered <= static_cast<uint64_t>(f.nMapLen) * kAckEntryMax * kAckEntryMax);

    // The writer's head parses back to the same fields.
    unsigned char head[kUdpHeadAckSize];
    KivAckWriteHead(head, f);
    KivAckFields g;
    std::vector<uint8_t> again(head, head + kUdpHeadAckSize);
    again.insert(again.end(), p + kUdpHeadAckSize, p + len);
    KIV_FUZZ_CHECK(KivAckParse(again.data(), static_cast<int>(again.size()), &g) == 1);
    KIV_FUZZ_CHECK(g.nEcho == f.nEcho && g.nCumAck == f.nCumAck && g.nPeerRecv == f.nPeerRecv);
    KIV_FUZZ_CHECK(g.nWindow == f.nWindow && g.nReorder == f.nReorder && g.nLoss == f.nLoss);
    KIV_FUZZ_CHECK(g.nMapLen == f.nMapLen && g.bContinuation == f.bContinuation && g.bFlags == f.bFlags);
    if (!(f.bFlags & kUdpFlagNoMap))
        KIV_FUZZ_CHECK(g.nMapBase == f.nMapBase);
}

void BuildOne(const uint8_t* data, size_t size) {
    kivfuzz::Input in(data, size);
    CKivAckMapBuilder mb;
    mb.Clear();
    Runs want;
    uint64_t pos = 0;
    bool heldRun = true;
    // Runs past a few hundred only repeat what shorter maps show, slowly.
    for (int runs = 0; runs < 512 && in.Left() >= 2; ++runs) {
        // Mostly short runs, now and then a long one.
        uint32_t n = in.U16();
        n = (n & 0x8000) ? (n & 0x1fff) : (n & 0x3ff);
        mb.AddRun(heldRun, n);
        if (heldRun && n)
            AddHeld(want, pos, n);
        pos += n;
        heldRun = !heldRun;
    }
    mb.Finish();
    Runs got;
    uint64_t end = 0;
    for (const CKivAckMapBuilder::Piece& pc : mb.Pieces()) {
        KIV_FUZZ_CHECK(pc.nLen > 0 && pc.nLen <= kAckMapPieceMax);
        KIV_FUZZ_CHECK(pc.nBefore == end);
        end = pc.nBefore + KivAckMapWalk(mb.Bytes().data() + pc.nOffset, pc.nLen, [&](uint64_t off, uint32_t n) {
                  AddHeld(got, pc.nBefore + off, n);
                  return true;
              });
    }
    KIV_FUZZ_CHECK(static_cast<int>(mb.Pieces().size()) <= kAckMapPiecesMax);
    KIV_FUZZ_CHECK(end == mb.Covered());
    // What the pieces cover is reported exactly; the rest is left out.
    Runs cut;
    for (const auto& r : want) {
        if (r.first >= end)
            break;
        AddHeld(cut, r.first, (r.second < end ? r.second : end) - r.first);
    }
    KIV_FUZZ_CHECK(got == cut);
    if (static_cast<int>(mb.Pieces().size()) < kAckMapPiecesMax)
        KIV_FUZZ_CHECK(end == (want.empty() ? 0 : want.back().second));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size > 65507)
        return 0;
    if (size >= static_cast<size_t>(kUdpHeadSize))
        ParseOne(data, size);
    BuildOne(data, size);
    return 0;
}
