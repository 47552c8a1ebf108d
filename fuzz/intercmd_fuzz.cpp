// Internal and file commands as a stream receives them: the head check, every
// payload reader, and the stream's dispatch with the jobs it posts (file
// commands go round through job 32). Input: one mode byte (bit 0: write the
// received length into the head, so the payload readers are reached; bit 1:
// the same bytes also complete as a sent command), then the command bytes.

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "base/KivBuff.h"
#include "base/PackHead.h"
#include "stream/InterCmd.h"
#include "support/StreamTestEngine.h"

namespace {

void Inside(const InterCmdBase& c, const unsigned char* p, int n) {
    if (n == 0)
        return;
    KIV_FUZZ_CHECK(p >= c.payload && n > 0 && p + n <= c.payload + c.payloadLen);
}

void ReadAll(const InterCmdBase& c) {
    KivLinkCpyCmd lc;
    KivReadLinkCpy(c, &lc);
    KivReadP2pRecord(c);
    KivP2pConfigCmd pc;
    if (!KivReadP2pConfig(c, &pc)) {
        Inside(c, pc.record, kInterCmdP2pRequestSize);
        if (pc.textLen)
            Inside(c, pc.text, static_cast<int>(pc.textLen));
    }
    uint32_t w = 0;
    KivReadWndUpdate(c, &w);
    KivSetMpMasterCmd sm;
    if (!KivReadSetMpMaster(c, &sm)) {
        KIV_FUZZ_CHECK(sm.nameLen >= 0 && sm.nameLen <= kInterCmdSetMpMasterMaxName);
        Inside(c, sm.name, sm.nameLen);
    }
    KivSubPathMasterCmd sp;
    if (!KivReadSubPathMaster(c, &sp)) {
        KIV_FUZZ_CHECK(sp.nameLen >= 0 && sp.nameLen <= kInterCmdMaxPathName);
        Inside(c, sp.name, sp.nameLen);
    }
}

struct Fixture {
    kivtest::TestEngine engine;
    CKivTcp* stream;
    Fixture() : stream(kivtest::TakeStream(engine, 7)) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    kivfuzz::StartServices();
    if (size < 1 || size > 1 << 16)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> cmd(data + 1, data + size);
    const int n = static_cast<int>(cmd.size());
    if ((mode & 1) && n >= kInterCmdHeadSize)
        KivStoreBe32(cmd.data() + kInterCmdLengthOff, static_cast<uint32_t>(n));

    InterCmdBase c;
    const int st = KivInterCmdParse(cmd.data(), n, &c);
    if (st == kInterCmdOk) {
        KIV_FUZZ_CHECK(n >= kInterCmdHeadSize && c.length == static_cast<uint32_t>(n));
        KIV_FUZZ_CHECK(c.payload == cmd.data() + kInterCmdHeadSize && c.payloadLen == n - kInterCmdHeadSize);
        ReadAll(c);
    } else {
        KIV_FUZZ_CHECK(c.payload == nullptr);
    }

    // The stream reads exactly the received bytes: a pooled buffer of that size.
    static Fixture* f = new Fixture();
    CKivBuff* b = GetEmptyKivBuff(n > 0 ? n : 1);
    KIV_FUZZ_CHECK(b != nullptr);
    if (n > 0)
        KIV_FUZZ_CHECK(b->Bind(cmd.data(), n));
    else
        b->ChangePoint(0, 0);
    PACKHEAD head;
    KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), kPackFlagInternal, static_cast<uint32_t>(n));
    f->stream->OnInteralReadEventBuff(0, b, head);
    if (mode & 2)
        f->stream->OnInteralWriteEventBuff(0, b, head);
    b->Release();
    f->engine.RunJobs();
    // What a window update queued to restart is not this harness's business.
    f->stream->Machine().m_SendFifo[0].Clear();
    f->stream->Machine().m_SendFifo[1].Clear();
    return 0;
}
