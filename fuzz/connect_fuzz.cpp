// The connect packet (type 3) as the receive path reads it: the receive
// check, then KivConnectRead. Accepted fields must lie inside the datagram and
// the link fields must write back to the bytes they came from.

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "base/KivBuff.h"
#include "link/ConnectPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size > 65507)
        return 0;
    std::vector<uint8_t> wire(data, data + size);
    // The parser on raw bytes first: it must refuse or read inside them.
    KivConnectFields raw;
    if (KivConnectRead(wire.data(), static_cast<int>(size), &raw)) {
        KIV_FUZZ_CHECK(size >= static_cast<size_t>(kConnectPacketSize));
        KIV_FUZZ_CHECK(raw.dataLen == static_cast<int>(size) - kConnectPacketSize);
    } else {
        KIV_FUZZ_CHECK(size < static_cast<size_t>(kConnectPacketSize));
    }
    if (size < static_cast<size_t>(kUdpHeadSize))
        return 0;
    wire[20] = static_cast<uint8_t>((wire[20] & ~kUdpTypeMask) | kUdpTypeConnect);
    KivUdpHeadSetChecksum(wire.data());
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(size));
    CKivBuffPTRAutoFree hold(b);
    KIV_FUZZ_CHECK(b->Bind(wire.data(), static_cast<int>(size)));
    if (!b->Attatch(0))
        return 0;
    const unsigned char* p = b->GetBuff();
    const int len = b->GetLen();
    KivConnectFields f;
    if (!KivConnectRead(p, len, &f)) {
        KIV_FUZZ_CHECK(len < kConnectPacketSize);
        return 0;
    }
    KIV_FUZZ_CHECK(f.dataLen == len - kConnectPacketSize);
    if (f.data) {
        KIV_FUZZ_CHECK(f.dataLen > 0);
        KIV_FUZZ_CHECK(f.data == p + kConnectDataOff);
    } else {
        KIV_FUZZ_CHECK(f.dataLen == 0);
    }
    KIV_FUZZ_CHECK(memcmp(f.addr, p + kConnectAddrOff, kConnectAddrSize) == 0);
    KIV_FUZZ_CHECK(f.streamIdBe == static_cast<uint16_t>((f.streamIdLe >> 8) | (f.streamIdLe << 8)));
    KIV_FUZZ_CHECK(f.state == (p[kConnectStateOff] >> 2));

    std::vector<uint8_t> back(p, p + kConnectPacketSize);
    KivConnectWriteLink(back.data(), f.link);
    for (int off : {kConnectLinkTypeOff, kConnectLinkTypeOff + 1, kConnectLinkIndexOff, kConnectLinkIndexOff + 1,
                    kConnectSubTypeOff, kConnectWndIndexOff})
        KIV_FUZZ_CHECK(back[static_cast<size_t>(off)] == p[off]);
    KIV_FUZZ_CHECK(back[kConnectInternalOff] == (p[kConnectInternalOff] & 0x0f));
    KIV_FUZZ_CHECK(KivLoadBe64(p + kConnectClientTsOff) == f.clientTs);
    return 0;
}
