// Stream operations by id, options and the utility functions.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api/KivApi.h"
#include "base/DebugStr.h"
#include "stream/KivTcp.h"
#include "tembrix/IKivTools.h"
#include "tembrix/IMediaPush.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

// Connect data a conforming peer sends at most; the caller's buffer size.
constexpr int kRemoteInitDataMax = 1024;

// Holds the life the lookup took and gives it back on every way out.
class KivTcpPtHelper {
public:
    explicit KivTcpPtHelper(IKivTcp* t) : m_t(t) {}
    ~KivTcpPtHelper() {
        if (m_t)
            m_t->ReleaseLife();
    }
    KivTcpPtHelper(const KivTcpPtHelper&) = delete;
    KivTcpPtHelper& operator=(const KivTcpPtHelper&) = delete;
    IKivTcp* operator->() const { return m_t; }
    IKivTcp* Get() const { return m_t; }

private:
    IKivTcp* m_t;
};

bool HasEngine(KivApi* api) { return api && api->m_pEngine; }

IKivTcp* Find(KivApi* api, unsigned short id, bool log) {
    IKivTcp* t = api->m_pEngine->GetClientByStreamID(id);
    if (!t && log)
        DebugStr("Warning ,s is NULL\n");
    return t;
}

int CopyText(const char* text, void* value, int size) {
    const int l = static_cast<int>(strlen(text));
    if (l == 0)
        return 0;
    if (size < l || !value)
        return -1;
    memcpy(value, text, static_cast<size_t>(l));
    return 0;
}

void FillItem(KivBuffItem* item, IKivBuff* b) {
    item->len = b->GetLen();
    item->data = b->GetBuff();
    item->buff = b;
}

}  // namespace

extern "C" {

int KivSend(KivApi* api, unsigned short id, const unsigned char* data, int len, int mode) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, false));
    if (!t.Get())
        return -2;
    if (!t->IsConnected())
        return -1;
    long r;
    switch (mode) {
        case 1:
            r = t->SendBuffEx(data, len);
            break;
        case 2:
            r = t->SendAndClose(data, len, 10000);
            break;
        case 3:
            r = t->__DSendKivBuff2(t->GetRemoteAddr(), data, len);
            break;
        default:
            r = t->SendBuff(data, len);
            break;
    }
    return r > 0 ? len : 0;
}

int KivBlockSend(KivApi* api, unsigned short id, const unsigned char* data, int len) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, false));
    if (!t.Get())
        return -2;
    if (!t->IsConnected())
        return -1;
    const long r = t->BlockSendBuff(1, data, len, -1);
    if (r < 0) {
        DebugStr("connected link broken,send failed\n");
        return -1;
    }
    if (r < len) {
        DebugStr("not all data send ok,but %d data send done\n", static_cast<int>(r));
        return -1;
    }
    return len;
}

int KivSendFrame(KivApi* api, unsigned short id, int video, int key, const unsigned char* data, int len, int extra) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    const int type = video ? (key ? 1 : 2) : (key ? 3 : 0);
    if (IMediaPush* m = t->GetMediaPush())
        m->SendFrame(0, 0, data, len, type, extra, 0);
    return len;
}

int KivSendFile(KivApi* api, unsigned short id, const char* path) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    return t->SendFile(path);
}

int KivClose(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    if (t->GetKivTrackData()[kApiSlotInstance] == 0)
        return -1;
    t->Close(0);
    return 0;
}

int KivIsConnected(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return 0;
    KivTcpPtHelper t(Find(api, id, true));
    return t.Get() && t->IsConnected() ? 1 : 0;
}

int KivIsableToSend(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    if (!t->IsConnected()) {
        DebugStr("Warning ,s is not connected\n");
        return -2;
    }
    return t->IsFullBuffs(1) ? 0 : 1;
}

int KivWaitForSend(KivApi* api, unsigned short id, int ms) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    IWaitEvent* w = t->GetWaitEvent();
    return w ? static_cast<int>(w->Wait(static_cast<unsigned long>(ms < 0 ? 0 : ms))) : -1;
}

int64_t KivGetRemainNumber(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, false));
    if (!t.Get())
        return -2;
    if (!t->IsConnected())
        return -1;
    return t->GetAppBuffAndKivWndBuffSize();
}

int KivRecvWindow(KivApi* api, unsigned short id, int window) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    if (window > 0)
        t->SetFlowControlWindow(window);
    return t->GetFlowControlWindow();
}

static int CopyAddr(KivApi* api, unsigned short id, void* out, bool observed) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get() || !out)
        return -1;
    memset(out, 0, 128);
    if (sockaddr* a = observed ? t->Get3wAddr() : t->GetRemoteAddr())
        memcpy(out, a, 28);
    return 0;
}

int KivGetRemoteAddr(KivApi* api, unsigned short id, void* out) { return CopyAddr(api, id, out, false); }

int KivGet3WAddr(KivApi* api, unsigned short id, void* out) { return CopyAddr(api, id, out, true); }

int KivGetLinkType(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    return t->IsTransLink() ? 1 : 0;
}

uint64_t KivGetUserData(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return 0;
    KivTcpPtHelper t(Find(api, id, true));
    return t.Get() ? t->GetUserData() : 0;
}

void KivSetUserData(KivApi* api, unsigned short id, uint64_t value) {
    if (!HasEngine(api))
        return;
    KivTcpPtHelper t(Find(api, id, true));
    if (t.Get())
        t->SetUserData(value);
}

void KivSetGameMode(KivApi* api, unsigned short id) {
    if (!HasEngine(api))
        return;
    KivTcpPtHelper t(Find(api, id, true));
    if (t.Get())
        t->GetKivCfg()[8] = 1;
}

void KivEnableFec(KivApi* api, unsigned short id, int on) {
    if (!HasEngine(api))
        return;
    KivTcpPtHelper t(Find(api, id, true));
    if (t.Get())
        t->EnableFec(on);
}

int KivGetRemoteInitData(KivApi* api, unsigned short id, unsigned char* out) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    IKivBuff* b = t->GetRemoteConnectInitData();
    if (!b || !out)
        return -1;
    const int l = b->GetLen();
    // The peer chooses the length: never more than the caller was told to hold.
    if (l > kRemoteInitDataMax) {
        DebugStr("KivGetRemoteInitData: %d bytes refused\n", l);
        return -1;
    }
    if (l > 0)
        memcpy(out, b->GetBuff(), static_cast<size_t>(l));
    return l;
}

int KivGetOption(KivApi* api, unsigned short id, int code, void* value, int size) {
    if (!HasEngine(api))
        return -1;
    KivTcpPtHelper t(Find(api, id, true));
    if (!t.Get())
        return -1;
    if (code < 0 || code > 14)
        return 0;
    if (code == 7 || code == 8) {
        const char* text = code == 7 ? t->GetRegisterSN() : t->GetRegisterPass();
        if (!text) {
            DebugStr(code == 7 ? "No SN\n" : "No Pass\n");
            return 0;
        }
        if (code == 7 && *text && size >= static_cast<int>(strlen(text)))
            DebugStr("SN is %s\n", text);
        return CopyText(text, value, size);
    }
    static const int kMin[15] = {4, 8, 8, 8, 8, 4, 8, 0, 0, 8, 8, 8, 8, 4, 4};
    if (size < kMin[code] || !value)
        return -1;
    CKivTcp* c = static_cast<CKivTcp*>(t.Get());
    IKivInfo* info = t->GetKivInfo();
    uint64_t u = 0;
    int32_t i = 0;
    switch (code) {
        case 0:
            i = c->Machine().m_Info.m_nLastRtt.Get();
            memcpy(value, &i, 4);
            return 0;
        case 1:
        case 2:
            u = info->GetCurrentSpeed(code == 1 ? 1 : 0);
            break;
        case 3:
        case 4:
            u = info->GetSpeed(code == 3 ? 1 : 0);
            break;
        case 5: {
            const float f = info->GetLostRate();
            memcpy(value, &f, 4);
            return 0;
        }
        case 6:
            u = t->IsTransLink() ? 1 : 0;
            break;
        case 9:
            u = static_cast<uint64_t>(t->GetAppBuffAndKivWndBuffSize());
            break;
        case 10:
        case 11:
        case 12: {
            memcpy(&u, value, 8);
            static const int kSlot[3] = {12, 6, 7};
            t->GetKivCfg()[kSlot[code - 10]] = static_cast<int32_t>(u & 0xffffffffu);
            return 0;
        }
        case 13:
            i = static_cast<int32_t>(t->GetSuggesBitrate());
            memcpy(value, &i, 4);
            return 0;
        case 14:
            memcpy(&i, value, 4);
            t->SetTimeOut(10, 3, i);
            return 0;
        default:
            return 0;
    }
    memcpy(value, &u, 8);
    return 0;
}

// ---------------------------------------------------------------- utilities

IKivBuff* KivNew(int len, unsigned char** data) {
    if (len < 0)
        return nullptr;
    IKivBuff* b = KivApiNewBuff(nullptr, len);
    if (b && data)
        *data = b->GetBuff();
    return b;
}

void KivDelete(IKivBuff* buff) {
    if (buff)
        buff->Destroy();
}

void KivBuffDestroy(KivBuffItem* item) {
    if (!item || !item->buff)
        return;
    item->buff->Destroy();
    item->buff = nullptr;
    item->data = nullptr;
    item->len = 0;
}

IKivFifoList* KivListCreate(void) { return CreateKivList(); }

void KivListAddBuff(IKivFifoList* list, const unsigned char* data, int len) {
    if (list)
        list->AddBuff(data, len);
}

int64_t KivListGetSize(IKivFifoList* list) { return list ? list->GetBuffSize() : 0; }

int64_t KivListGetCount(IKivFifoList* list) { return list ? list->GetBuffCount() : 0; }

static int TakeFront(IKivFifoList* list, KivBuffItem* item, bool remove) {
    if (!list || !item)
        return -1;
    IKivBuff* b = remove ? list->GetBuff() : list->TryGetBuff();
    if (!b) {
        memset(item, 0, sizeof(*item));
        item->len = -1;
        return -1;
    }
    FillItem(item, b);
    return 0;
}

int KivListTryGetBuff(IKivFifoList* list, KivBuffItem* item) { return TakeFront(list, item, false); }

int KivListGetBuff(IKivFifoList* list, KivBuffItem* item) { return TakeFront(list, item, true); }

void KivListPopFront(IKivFifoList* list) {
    if (list)
        list->PopFrontBuff();
}

void KivListDestroy(IKivFifoList* list) {
    if (list)
        list->Destroy();
}

IKivLock* KivLockCreate(void) { return CreateKivLock(); }

void KivLock(IKivLock* lock) {
    if (lock)
        lock->Lock();
}

void KivUnLock(IKivLock* lock) {
    if (lock)
        lock->Unlock();
}

void KivLockDestroy(IKivLock* lock) {
    if (lock)
        lock->Destroy();
}

int KivThreadCreate(int wait, int stackSize, const char* name, KivThreadProc fn, uint64_t arg) {
    if (!fn)
        return -1;
    return GetKivTools()->ThreadCall(wait, stackSize, name, fn, arg);
}

void KivApiSleep(int ms) { GetKivTools()->KivSleep(ms); }

uint64_t KivGetTick(void) { return GetKivTools()->GetTickCount(); }

void KivLog(const char* fmt, ...) {
    if (!fmt)
        return;
    char text[1025];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    GetKivTools()->Trace(text);
}

void KivLogEnable(int on) {
    GetKivTools();
    GetKivGlobalCfg()->logOff = on ? 0 : 1;
}

int KivSetKivFileLogParam(int enable, const char* dir, const char* prefix) {
    return static_cast<int>(GetKivTools()->SetKivFileLogParam(enable, dir, prefix));
}

int KivGetVer(void) { return 100; }

}  // extern "C"
