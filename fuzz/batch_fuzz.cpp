// The tool list's packed batch (CKivFifoList::Attach): u16 command, u16 item
// count, then per item a u32 length and its bytes, all big-endian. A batch it
// takes must pack back (BuildOneBuff) to the bytes it came from; one it
// refuses must leave the list as it was. The list comes from the public
// factory, which also starts the reclaimer of the list's retired nodes.

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "base/KivBuff.h"
#include "base/KivFifoList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size > 1 << 20)
        return 0;
    IKivFifoList* l = CreateKivList();
    KIV_FUZZ_CHECK(l != nullptr);
    IKivFifoList& list = *l;
    const int32_t n = static_cast<int32_t>(size);
    const int32_t added = list.Attach(data, n);
    if (added < 0) {
        KIV_FUZZ_CHECK(list.GetBuffCount() == 0);
        l->Destroy();
        return 0;
    }
    KIV_FUZZ_CHECK(size >= static_cast<size_t>(kKivBatchHeadSize));
    const uint16_t cmd = KivLoadBe16(data);
    const uint32_t items = KivLoadBe16(data + 2);
    KIV_FUZZ_CHECK(list.GetCMD() == cmd);
    KIV_FUZZ_CHECK(static_cast<uint32_t>(added) == items);
    KIV_FUZZ_CHECK(list.GetBuffCount() == added);
    // Where the last item ends: the rest of the input is not part of the batch.
    size_t used = kKivBatchHeadSize;
    for (uint32_t i = 0; i < items; ++i)
        used += kKivBatchItemHeadSize + KivLoadBe32(data + used);
    KIV_FUZZ_CHECK(used <= size);
    KIV_FUZZ_CHECK(list.GetBuffSize() ==
                   static_cast<int64_t>(used - kKivBatchHeadSize - kKivBatchItemHeadSize * items));

    IKivBuff* out = list.BuildOneBuff(cmd);
    KIV_FUZZ_CHECK(out != nullptr);
    KIV_FUZZ_CHECK(out->GetLen() == static_cast<int>(used));
    KIV_FUZZ_CHECK(memcmp(out->GetBuff(), data, used) == 0);
    KIV_FUZZ_CHECK(list.GetBuffCount() == 0);
    out->Destroy();
    l->Destroy();
    return 0;
}
