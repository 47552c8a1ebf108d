#include "api/KivApi.h"

#include <cstring>

#include "base/DebugStr.h"
#include "engine/TembrixImp.h"
#include "stream/KivTcp.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

constexpr int kRecordSize = static_cast<int>(sizeof(KivEventCtx));
constexpr int kMaxPerStream = kKivListMaxGetN;

static_assert(sizeof(KivEventCtx) == 42, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, event) == 8, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, streamId) == 12, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, p2pIndex) == 24, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, noUser) == 27, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, fileDirect) == 29, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, len) == 30, "KivEventCtx layout");
static_assert(offsetof(KivEventCtx, userData) == 34, "KivEventCtx layout");
static_assert(sizeof(KivBuffItem) == 20, "KivBuffItem layout");

IKivFifoList* QueueOf(IKivTcp* tcp) { return reinterpret_cast<IKivFifoList*>(tcp->GetKivTrackData()[kApiSlotQueue]); }

void CopyOut(IKivBuff* b, KivEventCtx* out) {
    memset(out, 0, sizeof(*out));
    b->GetExternDataPoint(reinterpret_cast<unsigned char*>(out), kRecordSize);
    // The queue's reference; the record's own one goes to the caller.
    b->Destroy();
}

}  // namespace

KivApi::KivApi() {
    m_pInstQueue = CreateKivList();
    m_pWake = CreateKivEvent();
}

KivApi::~KivApi() {
    if (m_pEngine) {
        DrainAll();
        m_pEngine->Destroy();
        m_pEngine = nullptr;
    }
    if (m_pInstQueue) {
        while (IKivBuff* b = m_pInstQueue->GetBuff()) {
            b->Destroy();
            b->Destroy();
        }
        m_pInstQueue->Destroy();
        m_pInstQueue = nullptr;
    }
    if (m_pWake)
        m_pWake->Destroy();
}

void KivApi::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void KivApi::DrainAll() {
    std::deque<CKivTcp*> ready;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bClosing = true;
        ready.swap(m_Ready);
    }
    IKivBuff* bufs[kMaxPerStream];
    for (CKivTcp* t : ready) {
        if (IKivFifoList* q = QueueOf(t)) {
            int n;
            while ((n = q->GetNbBuffs(bufs, kMaxPerStream)) > 0) {
                for (int i = 0; i < n; ++i) {
                    KivEventCtx ev;
                    CopyOut(bufs[i], &ev);
                    KivEventFree(&ev);
                }
            }
        }
        t->GetKivTrackData()[kApiSlotReady] = kReadyIdle;
        t->Release();
    }
    while (IKivBuff* b = m_pInstQueue->GetBuff()) {
        KivEventCtx ev;
        CopyOut(b, &ev);
        KivEventFree(&ev);
    }
}

void KivApi::QueueStream(IKivTcp* tcp, int event, IKivBuff* buff) {
    if (!buff || !tcp)
        return;
    KivEventCtx ev;
    memset(&ev, 0, sizeof(ev));
    buff->InitPtSize(2);
    buff->SetPoint(0, tcp);
    buff->SetPoint(1, this);
    ev.buff = buff;
    ev.event = event;
    ev.streamId = tcp->GetStreamID();
    ev.streamId2 = ev.streamId;
    ev.desStreamId = tcp->GetDesStreamID();
    ev.linkType = tcp->GetLinkType();
    ev.linkIndex = tcp->GetLinkIndex();
    ev.internalType = static_cast<uint16_t>(tcp->GetLinkInternalType() & 0xff);
    ev.linkDirect = tcp->GetLinkDirect() ? 1 : 0;
    if (event == KivEvent_FileRead || event == KivEvent_FileWrite) {
        ev.len = static_cast<uint32_t>(buff->GetIndex());
        ev.fileDirect = event == KivEvent_FileWrite ? 1 : 0;
        buff->SetIndex(0);
    } else {
        ev.len = static_cast<uint32_t>(buff->GetLen());
        if (event == KivEvent_FileBegin || event == KivEvent_FileDone) {
            ev.fileDirect = static_cast<uint8_t>(buff->GetIndex() & 0xff);
            buff->SetIndex(0);
        }
    }
    ev.userData = tcp->GetUserData();
    buff->ExternDataPoint(reinterpret_cast<const unsigned char*>(&ev), kRecordSize);

    CKivTcp* t = static_cast<CKivTcp*>(tcp);
    bool addRef = false;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        IKivFifoList* q = QueueOf(tcp);
        if (m_bClosing || !q) {
            // The instance is going (or the stream never connected through
            // it): nothing would ever pull the record.
        } else {
            // The record's own references: one on its buffer, one life on the stream.
            // (Our own pooled buffers are always taken by the list.)
            tcp->AddLife();
            buff->AddLife();
            q->AddBuff(buff);
            uint64_t& st = tcp->GetKivTrackData()[kApiSlotReady];
            if (st == kReadyIdle) {
                st = kReadyQueued;
                addRef = true;
                m_Ready.push_back(t);
            } else if (st == kReadyTaken) {
                st = kReadyPending;
            }
        }
        if (addRef)
            t->AddRef();
    }
    // The queue holds its own reference; this one was the callback's.
    buff->Destroy();
    m_pWake->SetEvent();
}

void KivApi::OnStreamConnect(IKivTcp* tcp, int code) {
    uint64_t* track = tcp->GetKivTrackData();
    if (code == 0) {
        track[kApiSlotInstance] = reinterpret_cast<uint64_t>(this);
        track[kApiSlotZero] = 0;
        tcp->SetFSink(static_cast<IKivFSink*>(this));
        std::lock_guard<std::mutex> g(m_DirLock);
        if (m_bHasSaveDir)
            tcp->SetSaveFileDir(m_SaveDir.c_str());
    }
    tcp->EnableFec(1);
    {
        // A reconnect keeps the queue: records already queued hold lives on
        // the stream and must still reach the caller.
        std::lock_guard<std::mutex> g(m_Lock);
        if (!track[kApiSlotQueue])
            track[kApiSlotQueue] = reinterpret_cast<uint64_t>(CreateKivList());
    }
    tcp->SetTimeOut(10, 3, 20);
    QueueStream(tcp, code == 0 ? KivEvent_ConnectOK : KivEvent_ConnectErro, KivApiNewBuff(nullptr, 0));
}

void KivApi::OnStreamRead(IKivTcp* tcp, const unsigned char* data, int len) {
    if (len < 0)
        return;
    IKivBuff* b = KivApiNewBuff(data, len);
    if (!b)
        return;
    QueueStream(tcp, KivEvent_StreamRead, b);
}

void KivApi::OnUnSafeStreamRead(IKivTcp* tcp, const unsigned char* data, int len) { OnStreamRead(tcp, data, len); }

void KivApi::OnStreamReadFrame(IKivTcp* tcp, const unsigned char* data, int len) { OnStreamRead(tcp, data, len); }

void KivApi::OnStreamMsgRead(IKivTcp* tcp, const unsigned char* data, int len) { OnStreamRead(tcp, data, len); }

void KivApi::OnStreamBroken(IKivTcp* tcp) { QueueStream(tcp, KivEvent_StreamBroken, KivApiNewBuff(nullptr, 0)); }

void KivApi::OnTsLinkChange(IKivTcp* tcp) { QueueStream(tcp, KivEvent_LinkChange, KivApiNewBuff(nullptr, 0)); }

// Events 5 and 6 carry the path; 7 and 8 the byte count. The buffer's index
// hands the direction or count to QueueStream.
static void QueueFilePath(KivApi* api, IKivTcp* tcp, const char* path, int32_t direction, int event,
                          void (KivApi::*queue)(IKivTcp*, int, IKivBuff*)) {
    const int len = path ? static_cast<int>(strlen(path)) : 0;
    IKivBuff* b = KivApiNewBuff(reinterpret_cast<const unsigned char*>(path), len);
    if (!b)
        return;
    b->SetIndex(direction & 0xff);
    (api->*queue)(tcp, event, b);
}

void KivApi::OnTransFileBegin(IKivTcp* tcp, const char* path, int32_t direction) {
    QueueFilePath(this, tcp, path, direction, KivEvent_FileBegin, &KivApi::QueueStream);
}

void KivApi::FileTransmitDone(IKivTcp* tcp, const char* path, int32_t direction) {
    QueueFilePath(this, tcp, path, direction, KivEvent_FileDone, &KivApi::QueueStream);
}

void KivApi::OnFileReadByts(IKivTcp* tcp, uint64_t count) {
    if (IKivBuff* b = KivApiNewBuff(nullptr, 0)) {
        b->SetIndex(static_cast<int>(static_cast<uint32_t>(count)));
        QueueStream(tcp, KivEvent_FileRead, b);
    }
}

void KivApi::OnFileWriteByts(IKivTcp* tcp, uint64_t count) {
    if (IKivBuff* b = KivApiNewBuff(nullptr, 0)) {
        b->SetIndex(static_cast<int>(static_cast<uint32_t>(count)));
        QueueStream(tcp, KivEvent_FileWrite, b);
    }
}

int64_t KivApi::OnQueryRecvBufferWindow(IKivTcp* tcp) {
    if (!tcp)
        return 0;
    IKivFifoList* q = QueueOf(tcp);
    if (!q)
        return 0;
    const int64_t n = q->GetBuffSize();
    if (n < 1)
        return 0;
    return n > INT32_MAX ? INT32_MAX : n;
}

void KivApi::OnStreamFinalRelease(IKivTcp* tcp) {
    uint64_t* track = tcp->GetKivTrackData();
    IKivFifoList* q = reinterpret_cast<IKivFifoList*>(track[kApiSlotQueue]);
    track[kApiSlotQueue] = 0;
    if (q)
        q->Destroy();
}

void KivApi::OnP2pTsFaild(uint8_t, uint16_t p2pIndex, const char*, uint64_t, const char* reason) {
    IKivBuff* b = KivApiNewBuff(nullptr, 0);
    if (!b)
        return;
    b->InitPtSize(2);
    b->SetPoint(0, reinterpret_cast<void*>(static_cast<uintptr_t>(p2pIndex)));
    b->SetPoint(1, this);
    KivEventCtx ev;
    memset(&ev, 0, sizeof(ev));
    ev.buff = b;
    ev.event = KivEvent_P2pFaild;
    ev.p2pIndex = p2pIndex;
    ev.noUser = (reason && strcmp(reason, "NO USER") == 0) ? 1 : 0;
    b->ExternDataPoint(reinterpret_cast<const unsigned char*>(&ev), kRecordSize);
    bool closing;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        closing = m_bClosing;
        if (!closing) {
            b->AddLife();
            m_pInstQueue->AddBuff(b);
        }
    }
    b->Destroy();
    m_pWake->SetEvent();
}

void KivApi::SetSaveDir(const char* dir) {
    std::lock_guard<std::mutex> g(m_DirLock);
    m_bHasSaveDir = dir != nullptr;
    m_SaveDir = dir ? dir : "";
}

int KivApi::Pull(KivEventCtx* out, int max, int waitMs) {
    int n = 0;
    if (IKivBuff* b = m_pInstQueue->GetBuff()) {
        CopyOut(b, &out[0]);
        n = 1;
    }
    std::vector<CKivTcp*> taken;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        taken.reserve(m_Ready.size());
        for (CKivTcp* t : m_Ready) {
            t->GetKivTrackData()[kApiSlotReady] = kReadyTaken;
            taken.push_back(t);
        }
        m_Ready.clear();
    }
    if (taken.empty()) {
        if (n == 0 && waitMs > 0)
            m_pWake->Wait(waitMs);
        return n;
    }
    IKivBuff* bufs[kMaxPerStream];
    std::vector<CKivTcp*> leaving;
    bool again = false;
    for (CKivTcp* t : taken) {
        IKivFifoList* q = QueueOf(t);
        if (n < max && q) {
            const int want = max - n < kMaxPerStream ? max - n : kMaxPerStream;
            const int got = q->GetNbBuffs(bufs, want);
            for (int i = 0; i < got; ++i)
                CopyOut(bufs[i], &out[n++]);
        }
        std::lock_guard<std::mutex> g(m_Lock);
        uint64_t& st = t->GetKivTrackData()[kApiSlotReady];
        if (!m_bClosing && (st == kReadyPending || (q && q->GetBuffCount() > 0))) {
            st = kReadyQueued;
            m_Ready.push_back(t);
            again = true;
        } else {
            st = kReadyIdle;
            leaving.push_back(t);
        }
    }
    for (CKivTcp* t : leaving)
        t->Release();
    if (again)
        m_pWake->SetEvent();
    return n;
}

IKivBuff* KivApiNewBuff(const unsigned char* data, int len) {
    if (len < 0)
        return nullptr;
    IKivBuff* b = CreateKivBuff(len);
    if (!b)
        return nullptr;
    unsigned char* p = b->ChangePoint(len, 0);
    if (!p) {
        b->Destroy();
        return nullptr;
    }
    if (data && len > 0)
        memcpy(p, data, static_cast<size_t>(len));
    return b;
}

// ---------------------------------------------------------------- functions

extern "C" {

KivApi* KivSocket(const char* ip, int port, int listCount, int sendThreads) {
    if (listCount < 1) {
        DebugStr("KivSocket: list count %d refused\n", listCount);
        return nullptr;
    }
    KivApi* api = new KivApi();
    if (!api->m_pInstQueue || !api->m_pWake) {
        api->Release();
        return nullptr;
    }
    ITembrix* e = CreateTembrix();
    if (!e) {
        api->Release();
        return nullptr;
    }
    e->SetServerBlockSize(listCount);
    e->SetUdpSendThreadCount(sendThreads);
    e->SetSink(api);
    static_cast<CTembrixImp*>(e)->EnableCallbackThread(0);
    api->m_pEngine = e;
    if (!e->Create(ip, static_cast<unsigned short>(port & 0xffff))) {
        api->Release();
        return nullptr;
    }
    return api;
}

void KivShutDown(KivApi* api) {
    if (api)
        api->Release();
}

void KivCancelConnecting(KivApi* api) {
    if (api && api->m_pEngine)
        api->m_pEngine->CancelAllConnecting();
}

void KivGetLocalAddr(KivApi* api, void* out) {
    if (!api || !out)
        return;
    memset(out, 0, 128);
    if (api->m_pEngine)
        if (sockaddr* a = api->m_pEngine->GetLocalAddr())
            memcpy(out, a, 28);
}

int KivGetClientsCount(KivApi* api) {
    if (!api || !api->m_pEngine) {
        DebugStr("Warning ,sListen is NULL\n");
        return -1;
    }
    return static_cast<int>(api->m_pEngine->GetClientsCount());
}

int KivGetTransFormLinksCount(KivApi* api) {
    if (!api || !api->m_pEngine) {
        DebugStr("Warning ,sListen is NULL\n");
        return -1;
    }
    return static_cast<int>(api->m_pEngine->GetTransFromLinkCount());
}

int KivSetSaveFileDir(KivApi* api, const char* dir) {
    if (!api || !api->m_pEngine)
        return -1;
    api->SetSaveDir(dir);
    return 0;
}

int KivSetP2pPolicy(KivApi* api, const KivP2pPolicy* policy) {
    if (!api || !api->m_pEngine)
        return -1;
    return SetKivP2pPolicy(api->m_pEngine, policy) ? 0 : -1;
}

int KivConnect(KivApi* api, const char* ip, int port, const unsigned char* data, int len, int linkType, int linkIndex,
               int flags, int timeOut, int wait, unsigned short* outId) {
    if (!api || !api->m_pEngine)
        return -1;
    if (len < 0 || (len > 0 && !data)) {
        DebugStr("KivConnect %s - %d failed\n", ip ? ip : "(NULL)", port);
        return -1;
    }
    IKivBuff* init = KivApiNewBuff(data, len);
    if (!init)
        return -1;
    KivConnectInfo info;
    info.linkType = static_cast<uint16_t>(linkType);
    info.linkIndex = static_cast<uint16_t>(linkIndex);
    if (flags & 1)
        info.flags = kKivConnectAutoReconnect;
    // One byte on the wire: a longer time-out gives the longest, never 0
    // (which would mean the engine's default).
    info.connectTimeOut = static_cast<uint8_t>(timeOut > 255 ? 255 : (timeOut < 0 ? 0 : timeOut));
    const unsigned short p = static_cast<unsigned short>(port & 0xffff);
    if (wait) {
        IKivTcp* t = api->m_pEngine->Connect(ip, p, wait, 0, 0, 100, nullptr, &info, len > 0 ? init : nullptr, 0);
        if (!t) {
            DebugStr("KivConnect %s - %d failed\n", ip ? ip : "(NULL)", port);
            init->Destroy();
            return -1;
        }
        const int r = t->IsConnected() ? 1 : 0;
        if (outId)
            *outId = t->GetStreamID();
        t->ReleaseLife();
        init->Destroy();
        return r;
    }
    api->m_pEngine->Connect(ip, p, 0, 0, 0, 100, nullptr, &info, len > 0 ? init : nullptr, 1);
    init->Destroy();
    return 0;
}

int KivP2pRegister(KivApi* api, const char* msgHost, int, const char*, int, const char*, int, const char* ownSn,
                   const unsigned char*, int, int, int, const char*) {
    if (!api || !api->m_pEngine)
        return -1;
    if (!ownSn || !*ownSn || strlen(ownSn) >= 64) {
        DebugStr("%s is too long for name , or is NULL\n", ownSn ? ownSn : "(NULL)");
        return -1;
    }
    // The register tunnel needs the engine's P2P-by-name support, which
    // this build refuses; say so instead of reporting a start.
    DebugStr("KivP2pRegister %s to %s: P2P by name not available\n", ownSn, msgHost ? msgHost : "(NULL)");
    return -1;
}

int KivP2pConnect(KivApi* api, unsigned short streamId, const char* peerSn, int linkType, int linkIndex, int mode,
                  const unsigned char* data, int len) {
    if (!api || !api->m_pEngine)
        return -1;
    IKivTcp* t = api->m_pEngine->GetClientByStreamID(streamId);
    if (!t)
        return -1;
    KivConnectInfo info;
    info.linkType = static_cast<uint16_t>(linkType);
    info.linkIndex = static_cast<uint16_t>(linkIndex);
    info.flags = static_cast<uint8_t>((mode & 3) << 4);
    const long r = t->P2pConnectTo(peerSn, &info);
    if (r < 0) {
        t->ReleaseLife();
        return -1;
    }
    if (len > 0 && data) {
        if (IKivBuff* b = KivApiNewBuff(data, len)) {
            t->AddIndexBuff(static_cast<uint16_t>(r), b, 1);
            b->Destroy();
        }
    }
    t->ReleaseLife();
    return static_cast<int>(r);
}

int KivGetEvent(KivApi* api, KivEventCtx* out, int max, int waitMs) {
    if (!api || !out || max < 1)
        return -1;
    return api->Pull(out, max, waitMs);
}

int KivEventFree(KivEventCtx* ev) {
    if (!ev)
        return -1;
    IKivBuff* b = ev->buff;
    if (!b)
        return 0;
    if (ev->event != KivEvent_P2pFaild)
        if (IKivTcp* t = static_cast<IKivTcp*>(b->GetPoint(0)))
            t->ReleaseLife();
    b->Destroy();
    ev->buff = nullptr;
    return 0;
}

int KivRecv(KivEventCtx* ev, unsigned char* dst, int size) {
    if (!ev || !ev->buff)
        return -1;
    if (size < 1)
        return -2;
    IKivBuff* b = ev->buff;
    const int l = b->GetLen();
    if (!dst)
        return l;
    if (size >= l) {
        if (l > 0)
            memcpy(dst, b->GetBuff(), static_cast<size_t>(l));
        b->ChangePoint(0, 0);
        return l;
    }
    b->Pop(dst, size);
    return size;
}

int KivRecvFrame(KivEventCtx* ev, int* video, int* key, unsigned char* dst, int size, int* extra) {
    if (!ev || !ev->buff)
        return -1;
    if (size < 1)
        return -2;
    IKivBuff* b = ev->buff;
    const int l = b->GetLen();
    if (!dst)
        return l;
    // Shorter than the frame header: no media frame.
    if (size < l || l < 8)
        return -1;
    const unsigned char* f = b->GetBuff();
    const int type = f[0] & 6;
    if (video)
        *video = (type == 2 || type == 4) ? 1 : 0;
    if (key)
        *key = (type == 2 || type == 6) ? 1 : 0;
    if (extra)
        *extra = (f[0] >> 3) & 7;
    memcpy(dst, f + 8, static_cast<size_t>(l - 8));
    return l - 8;
}

int KivGetFileInfo(KivApi* api, KivEventCtx* ev, char* path, int* direction, float* percent, uint64_t* total) {
    if (!api || !api->m_pEngine || !ev)
        return -1;
    IKivTcp* t = api->m_pEngine->GetClientByStreamID(ev->streamId);
    if (!t) {
        DebugStr("Warning ,s is NULL\n");
        return -1;
    }
    if (!ev->buff || ev->buff->GetLen() <= 0) {
        DebugStr("Warning ,pEvent is wrong\n");
        t->ReleaseLife();
        return -1;
    }
    const int dir = ev->fileDirect;
    if (direction)
        *direction = dir;
    if (percent)
        *percent = t->GetPercent(dir);
    const char* name = dir == 1 ? t->GetSendFileName() : t->GetReadFileName();
    if (path) {
        memset(path, 0, 256);
        if (name)
            strncpy(path, name, 255);
    }
    if (total)
        *total = dir == 1 ? t->GetTotalSendfileLen() : t->GetTotalReadfileLen();
    t->ReleaseLife();
    return 1;
}

IKivFifoList* GetTcpList(IKivTcp* tcp) {
    return tcp ? reinterpret_cast<IKivFifoList*>(tcp->GetKivTrackData()[kApiSlotQueue]) : nullptr;
}

}  // extern "C"
