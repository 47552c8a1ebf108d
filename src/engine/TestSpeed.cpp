// The throughput probe: one engine and one stream of its own, filled for a
// while, then measured and torn down.

#include <cstdint>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "link/KivInfo.h"
#include "tembrix/ITembrix.h"

namespace {

// The probe's engine serves one stream: one shard per worker role is enough.
constexpr int kProbeBlockSize = 1;
constexpr int kProbeSendThreads = 1;
// The configuration value of the probe's connect (the expected-loss word).
constexpr int kProbeCfgValue = 100;
// What one SendBuff queues; the contents do not matter.
constexpr int kProbeChunk = 51200;
// How long a refused send waits for room before it tries again.
constexpr unsigned long kRefusedWaitMs = 50;
constexpr int kConnectSync = 1;
constexpr int kPercent = 100;

}  // namespace

int TestSpeed(const char* host, unsigned short port, int durationMs, int* rtt, uint64_t* speed, int* loss) {
    if (!speed || !rtt) {
        DebugStr("ttl or speed is null ,erro\n");
        return -1;
    }
    if (!loss) {
        DebugStr("loss is null ,erro\n");
        return -1;
    }
    ITembrix* e = CreateTembrix();
    if (!e)
        return -1;
    e->SetServerBlockSize(kProbeBlockSize);
    e->SetUdpSendThreadCount(kProbeSendThreads);
    if (e->Create(nullptr, 0) != 1) {
        DebugStr("local net work not init\n");
        e->Destroy();
        return -1;
    }
    IKivTcp* t = e->Connect(host, port, kConnectSync, 0, 0, kProbeCfgValue, nullptr, nullptr, nullptr, 0);
    if (!t || !t->IsConnected()) {
        DebugStr("connect host %s - %d faild\n", host ? host : "", static_cast<int>(port));
        if (t)
            t->Destroy();
        e->Destroy();
        return -1;
    }
    // The stream's own statistics, which carry the round trip as well.
    CKivInfo* info = static_cast<CKivInfo*>(t->GetKivInfo());
    *rtt = info->m_nLastRtt.Get();

    const std::vector<unsigned char> chunk(kProbeChunk);
    const uint64_t start = GetTimer()->GetTickCount();
    while (t->IsConnected() && KivGetSpanTime(start) < static_cast<uint64_t>(durationMs > 0 ? durationMs : 0)) {
        if (t->SendBuff(chunk.data(), kProbeChunk) != 1)
            t->GetWaitEvent()->Wait(kRefusedWaitMs);
    }
    *speed = info->GetSpeed(1);
    *loss = static_cast<int>(info->GetLostRate() * kPercent);
    t->Destroy();
    e->Destroy();
    return 1;
}
