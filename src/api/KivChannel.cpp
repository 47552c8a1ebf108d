// The simple channel: one flat instance, one worker thread, one current stream.

#include <atomic>
#include <cstring>
#include <vector>

#include "api/KivApi.h"
#include "base/DebugStr.h"
#include "tembrix/IKivLock.h"
#include "tembrix/IKivTools.h"

struct KivChannel {
    KivApi* api = nullptr;
    // The current stream: its id and whether there is one (id 0 is a stream
    // like any other). Written by the worker only.
    std::atomic<uint32_t> current{0};
    std::atomic<bool> hasCurrent{false};
    std::atomic<bool> stop{false};
    int32_t mode = 0;
    IKivEvent* exitEvent = nullptr;
    KivChannelCallbacks cb{};
    char peerHost[128] = {};
    int32_t peerPort = 0;
};

namespace {

constexpr int kChannelBatch = 100;
constexpr int kChannelWaitMs = 100;

void Handle(KivChannel* ch, KivEventCtx& ev) {
    switch (ev.event) {
        case KivEvent_ConnectOK:
            DebugStr("KivEvent_ConnectOK %u - %u\n", ev.streamId, ev.desStreamId);
            if (ch->hasCurrent.load() && ch->current.load() != ev.streamId)
                KivClose(ch->api, static_cast<unsigned short>(ch->current.load()));
            ch->current.store(ev.streamId);
            ch->hasCurrent.store(true);
            KivEnableFec(ch->api, ev.streamId, ch->cb.enableFec != 0);
            if (ch->cb.gameMode)
                KivSetGameMode(ch->api, ev.streamId);
            if (ch->cb.onConnected)
                ch->cb.onConnected(ch);
            break;
        case KivEvent_ConnectErro:
            DebugStr("KivEvent_ConnectErro %u - %u\n", ev.streamId, ev.desStreamId);
            break;
        case KivEvent_StreamRead: {
            const int want = static_cast<int>(ev.len);
            std::vector<unsigned char> tmp(want > 0 ? static_cast<size_t>(want) : 1);
            const int got = want > 0 ? KivRecv(&ev, tmp.data(), want) : 0;
            if (got < want)
                DebugStr("read erro \n");
            if (ch->cb.onData && got > 0)
                ch->cb.onData(ch, tmp.data(), static_cast<uint64_t>(got));
            break;
        }
        case KivEvent_StreamBroken:
            DebugStr("KivEvent_StreamBroken %u - %u\n", ev.streamId, ev.desStreamId);
            // Records come stream by stream: an older stream's broken record
            // may follow the newer stream's connect.
            if (ch->hasCurrent.load() && ch->current.load() == ev.streamId) {
                ch->hasCurrent.store(false);
                if (ch->cb.onBroken)
                    ch->cb.onBroken(ch);
            }
            break;
        case KivEvent_P2pFaild:
            DebugStr("connect failed,retry...\n");
            break;
        default:
            break;
    }
    KivEventFree(&ev);
}

int32_t Worker(uint64_t arg) {
    KivChannel* ch = reinterpret_cast<KivChannel*>(static_cast<uintptr_t>(arg));
    if (ch->mode == 0)
        KivConnect(ch->api, ch->peerHost, ch->peerPort, nullptr, 0, 0, 0, ch->cb.connectFlags, 10, 1, nullptr);
    KivEventCtx evs[kChannelBatch];
    while (!ch->stop.load()) {
        const int n = KivGetEvent(ch->api, evs, kChannelBatch, kChannelWaitMs);
        for (int i = 0; i < n; ++i)
            Handle(ch, evs[i]);
    }
    ch->exitEvent->SetEvent();
    return 0;
}

}  // namespace

extern "C" {

KivChannel* KivChannelInit(int mode, const char* localIp, int localPort, const char* peerHost, int peerPort,
                           KivChannelCallbacks callbacks) {
    KivApi* api = KivSocket(localIp, localPort, 2, 2);
    if (!api)
        return nullptr;
    KivChannel* ch = new KivChannel();
    ch->api = api;
    ch->exitEvent = CreateKivEvent();
    ch->mode = mode;
    ch->cb = callbacks;
    if (peerHost)
        strncpy(ch->peerHost, peerHost, sizeof(ch->peerHost) - 1);
    ch->peerPort = peerPort;
    GetKivTools()->ThreadCall(0, 0, "_SimpleChannel", Worker, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ch)));
    return ch;
}

int KivChannelSendData(KivChannel* ch, const unsigned char* data, int len, int mode) {
    if (!ch)
        return -1;
    if (!ch->hasCurrent.load())
        return -2;
    return KivSend(ch->api, static_cast<unsigned short>(ch->current.load()), data, len, mode);
}

void KivChannelUninit(KivChannel* ch) {
    if (!ch)
        return;
    ch->stop.store(true);
    KivCancelConnecting(ch->api);
    ch->exitEvent->Wait(-1);
    if (ch->hasCurrent.load())
        KivClose(ch->api, static_cast<unsigned short>(ch->current.load()));
    KivShutDown(ch->api);
    ch->exitEvent->Destroy();
    delete ch;
}

}  // extern "C"

// Tests read the stored peer host.
const char* KivChannelPeerHost(KivChannel* ch) { return ch ? ch->peerHost : nullptr; }

KivApi* KivChannelInstance(KivChannel* ch) { return ch ? ch->api : nullptr; }
