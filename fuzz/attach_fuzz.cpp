// The receive check of every datagram (CKivBuff::Attatch): header checksum,
// relay trailer, acknowledgement extension, conversion to host order. A
// datagram it accepts must come back byte for byte from PatchTimeCode, the
// sender's conversion, so what the receiver reads is what was sent.

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "base/KivBuff.h"

namespace {
void CheckOne(const std::vector<uint8_t>& wire) {
    const int size = static_cast<int>(wire.size());
    CKivBuff* b = GetEmptyKivBuff(size);
    CKivBuffPTRAutoFree hold(b);
    KIV_FUZZ_CHECK(b->Bind(wire.data(), size));
    if (!b->Attatch(0)) {
        // Refused: nothing was changed.
        KIV_FUZZ_CHECK(b->GetLen() == size);
        KIV_FUZZ_CHECK(memcmp(b->GetBuff(), wire.data(), wire.size()) == 0);
        return;
    }
    KIV_FUZZ_CHECK(KivUdpHeadChecksumOk(wire.data(), size));
    const bool trailer = (wire[20] & kUdpTypeTrailer) != 0;
    const int dataLen = trailer ? size - kUdpTailSize : size;
    KIV_FUZZ_CHECK(b->GetLen() == dataLen);
    KIV_FUZZ_CHECK(dataLen >= kUdpHeadSize);
    if ((wire[20] & kUdpTypeMask) == kUdpTypeAck)
        KIV_FUZZ_CHECK(dataLen >= kUdpHeadAckSize);
    const UdpHead* h = b->PeekSendHead();
    KIV_FUZZ_CHECK(h != nullptr);
    KIV_FUZZ_CHECK(memcmp(h, b->GetBuff(), kUdpHeadSize) == 0);
    KIV_FUZZ_CHECK(h->nSeq == KivLoadBe32(wire.data() + 4));
    KIV_FUZZ_CHECK(h->nDesStreamID == KivLoadBe16(wire.data() + 16));
    if (trailer)
        KIV_FUZZ_CHECK(*b->GetSendTailHead() == KivLoadBe32(wire.data() + dataLen));

    KIV_FUZZ_CHECK(b->PatchTimeCode() == 1);
    // The checksum may come back as the other one's-complement zero (0xffff for 0).
    const unsigned char* d = b->GetBuff();
    KIV_FUZZ_CHECK(memcmp(d, wire.data(), kUdpHeadSumBytes) == 0);
    KIV_FUZZ_CHECK(KivUdpHeadChecksumOk(d, dataLen));
    KIV_FUZZ_CHECK(memcmp(d + kUdpHeadSize, wire.data() + kUdpHeadSize, static_cast<size_t>(dataLen - kUdpHeadSize)) ==
                   0);
    if (trailer)
        KIV_FUZZ_CHECK(memcmp(d + dataLen, wire.data() + dataLen, kUdpTailSize) == 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size == 0 || size > 65507)
        return 0;
    std::vector<uint8_t> wire(data, data + size);
    CheckOne(wire);
    // The same bytes with a valid checksum, to reach past it.
    if (size >= static_cast<size_t>(kUdpHeadSize)) {
        KivUdpHeadSetChecksum(wire.data());
        CheckOne(wire);
    }
    return 0;
}
