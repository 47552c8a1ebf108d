#ifndef TEMBRIX_KIVAPI_H
#define TEMBRIX_KIVAPI_H
/* The flat function interface: plain C functions over one engine per
 * instance. Streams are named by their 16-bit id; instead of callbacks the
 * caller pulls 42-byte event records with KivGetEvent, reads their data with
 * KivRecv or KivRecvFrame and gives every record back with KivEventFree.
 *
 * Compiles as C11 and as C++; every function has C linkage. Handles are
 * opaque. Every function may be called from any thread.
 *
 * Fixed output buffers the interface carries no size for:
 *   KivGetLocalAddr, KivGetRemoteAddr, KivGet3WAddr: 128 bytes;
 *   KivGetFileInfo path: 256 bytes;
 *   KivGetRemoteInitData: 1024 bytes (longer connect data is refused). */

#include <stdint.h>

#ifndef KIV_API
#if defined(KIV_BUILDING_LIBRARY)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif
#endif

#ifdef __cplusplus
class IKivBuff;
class IKivFifoList;
class IKivLock;
class IKivTcp;
extern "C" {
#else
typedef struct IKivBuff IKivBuff;
typedef struct IKivFifoList IKivFifoList;
typedef struct IKivLock IKivLock;
typedef struct IKivTcp IKivTcp;
#endif

typedef struct KivApi KivApi;
typedef struct KivChannel KivChannel;
typedef struct KivP2pPolicy KivP2pPolicy; /* tembrix/KivP2pPolicy.h */

/* Event codes (KivEventCtx.event). */
enum KivEventType {
    KivEvent_ConnectOK = 0,
    KivEvent_ConnectErro = 1,
    KivEvent_StreamRead = 2, /* data: the received bytes (media: 8-byte frame header first) */
    KivEvent_StreamBroken = 3,
    KivEvent_P2pFaild = 4,  /* instance record: only p2pIndex and noUser are set */
    KivEvent_FileBegin = 5, /* data: the path text; fileDirect 1 sending, 0 receiving */
    KivEvent_FileDone = 6,
    KivEvent_FileRead = 7, /* len: the byte count */
    KivEvent_FileWrite = 8,
    KivEvent_LinkChange = 9
};

#pragma pack(push, 1)
/* One event record, 42 bytes, host byte order. A pulled record holds a
 * reference on its buffer and (unless event 4) a life on its stream until
 * KivEventFree. */
typedef struct KivEventCtx {
    IKivBuff* buff;
    int32_t event;
    uint16_t streamId;
    uint16_t streamId2; /* the same as streamId */
    uint16_t desStreamId;
    uint16_t linkType;
    uint16_t linkIndex;
    uint16_t internalType;
    uint16_t p2pIndex;
    uint8_t reserved;
    uint8_t noUser;     /* event 4: the server does not know the peer */
    uint8_t linkDirect; /* 1 this side opened the stream */
    uint8_t fileDirect;
    uint32_t len;
    uint64_t userData;
} KivEventCtx;

/* A buffer taken from a list; holds one reference until KivBuffDestroy. */
typedef struct KivBuffItem {
    int32_t len;
    unsigned char* data;
    IKivBuff* buff;
} KivBuffItem;
#pragma pack(pop)

/* Callbacks of a simple channel; they run on the channel's worker thread. */
typedef struct KivChannelCallbacks {
    void (*onConnected)(KivChannel* channel);
    void (*onBroken)(KivChannel* channel);
    void (*onData)(KivChannel* channel, const unsigned char* data, uint64_t len);
    int32_t unused;
    int32_t enableFec;    /* non-zero: FEC on each adopted stream */
    int32_t gameMode;     /* non-zero: game mode on each adopted stream */
    int32_t connectFlags; /* client mode: bit 0 automatic reconnect */
} KivChannelCallbacks;

typedef int32_t (*KivThreadProc)(uint64_t arg);

/* ---- Instance ---- */

/* An instance bound to ip:port (low 16 bits), with listCount (>= 1) shards;
 * null when listCount < 1 or the engine cannot be created and bound. */
KIV_API KivApi* KivSocket(const char* ip, int port, int listCount, int sendThreads);
/* Frees every queued record and ends the instance. */
KIV_API void KivShutDown(KivApi* api);
KIV_API void KivCancelConnecting(KivApi* api);
/* out: 128 bytes, zeroed, then the 28-byte local address. */
KIV_API void KivGetLocalAddr(KivApi* api, void* out);
KIV_API int KivGetClientsCount(KivApi* api);
KIV_API int KivGetTransFormLinksCount(KivApi* api);
/* Offered files are saved in dir on every stream that connects after the
 * call (set it before connecting); null: offers on later streams are declined
 * again. 0, or -1 without an engine. */
KIV_API int KivSetSaveFileDir(KivApi* api, const char* dir);
/* The engine's P2P policy (tembrix/KivP2pPolicy.h); 0, or -1 when refused. */
KIV_API int KivSetP2pPolicy(KivApi* api, const KivP2pPolicy* policy);

/* ---- Connect ---- */

/* flags bit 0: automatic reconnect; timeOut in seconds (1..255, larger values
 * give 255, 0 the engine's). wait != 0: 1 connected, 0 not, -1 failed;
 * wait == 0: 0, the outcome arrives as event 0 or 1. */
KIV_API int KivConnect(KivApi* api, const char* ip, int port, const unsigned char* data, int len, int linkType,
                       int linkIndex, int flags, int timeOut, int wait, unsigned short* outId);
/* 0 when the registration was started, -1 (also for a null, empty or
 * 64-character own SN, and whenever the engine has no register tunnels). */
KIV_API int KivP2pRegister(KivApi* api, const char* msgHost, int msgPort, const char* rvHost, int rvPort,
                           const char* relayHost, int relayPort, const char* ownSn, const unsigned char* data, int len,
                           int linkType, int linkIndex, const char* password);
/* mode: 0 both paths, 1 punched only, 2 relayed only. The P2P index, or -1. */
KIV_API int KivP2pConnect(KivApi* api, unsigned short streamId, const char* peerSn, int linkType, int linkIndex,
                          int mode, const unsigned char* data, int len);

/* ---- Events ---- */

/* At most one instance record (first), then up to 1024 records per stream.
 * The number written, 0 after waiting waitMs for none, -1 for a null
 * instance or max < 1. */
KIV_API int KivGetEvent(KivApi* api, KivEventCtx* out, int max, int waitMs);
KIV_API int KivEventFree(KivEventCtx* ev);
/* Bytes copied (the rest stays for the next call); -1 no buffer; -2 size < 1;
 * a null dst: the bytes available. */
KIV_API int KivRecv(KivEventCtx* ev, unsigned char* dst, int size);
/* A media frame: payload bytes copied (dst must hold the whole frame, header
 * included); -1 no buffer, dst too small or data shorter than the header;
 * -2 size < 1; a null dst: the whole frame length. */
KIV_API int KivRecvFrame(KivEventCtx* ev, int* video, int* key, unsigned char* dst, int size, int* extra);
/* path: 256 bytes. 1, or -1. */
KIV_API int KivGetFileInfo(KivApi* api, KivEventCtx* ev, char* path, int* direction, float* percent, uint64_t* total);

/* ---- Stream operations ---- */

/* mode 1 SendBuffEx, 2 send then close, 3 unreliable datagram, other plain.
 * len when taken, 0 refused, -1 no engine / not connected, -2 no stream. */
KIV_API int KivSend(KivApi* api, unsigned short streamId, const unsigned char* data, int len, int mode);
KIV_API int KivBlockSend(KivApi* api, unsigned short streamId, const unsigned char* data, int len);
KIV_API int KivSendFrame(KivApi* api, unsigned short streamId, int video, int key, const unsigned char* data, int len,
                         int extra);
KIV_API int KivSendFile(KivApi* api, unsigned short streamId, const char* path);
KIV_API int KivClose(KivApi* api, unsigned short streamId);
KIV_API int KivIsConnected(KivApi* api, unsigned short streamId);
KIV_API int KivIsableToSend(KivApi* api, unsigned short streamId);
KIV_API int KivWaitForSend(KivApi* api, unsigned short streamId, int ms);
KIV_API int64_t KivGetRemainNumber(KivApi* api, unsigned short streamId);
KIV_API int KivRecvWindow(KivApi* api, unsigned short streamId, int window);
/* out: 128 bytes. */
KIV_API int KivGetRemoteAddr(KivApi* api, unsigned short streamId, void* out);
KIV_API int KivGet3WAddr(KivApi* api, unsigned short streamId, void* out);
KIV_API int KivGetLinkType(KivApi* api, unsigned short streamId);
KIV_API uint64_t KivGetUserData(KivApi* api, unsigned short streamId);
KIV_API void KivSetUserData(KivApi* api, unsigned short streamId, uint64_t value);
KIV_API void KivSetGameMode(KivApi* api, unsigned short streamId);
KIV_API void KivEnableFec(KivApi* api, unsigned short streamId, int on);
/* out: 1024 bytes. The byte count, or -1 (none, or longer than 1024). */
KIV_API int KivGetRemoteInitData(KivApi* api, unsigned short streamId, unsigned char* out);
/* Option codes 0..14; other codes do nothing and give 0. */
KIV_API int KivGetOption(KivApi* api, unsigned short streamId, int code, void* value, int size);

/* ---- Utilities ---- */

/* A pooled buffer of len bytes; null for a negative length. */
KIV_API IKivBuff* KivNew(int len, unsigned char** data);
KIV_API void KivDelete(IKivBuff* buff);
KIV_API void KivBuffDestroy(KivBuffItem* item);
KIV_API IKivFifoList* KivListCreate(void);
KIV_API void KivListAddBuff(IKivFifoList* list, const unsigned char* data, int len);
KIV_API int64_t KivListGetSize(IKivFifoList* list);
KIV_API int64_t KivListGetCount(IKivFifoList* list);
KIV_API int KivListTryGetBuff(IKivFifoList* list, KivBuffItem* item);
KIV_API int KivListGetBuff(IKivFifoList* list, KivBuffItem* item);
KIV_API void KivListPopFront(IKivFifoList* list);
KIV_API void KivListDestroy(IKivFifoList* list);
KIV_API IKivLock* KivLockCreate(void);
KIV_API void KivLock(IKivLock* lock);
KIV_API void KivUnLock(IKivLock* lock);
KIV_API void KivLockDestroy(IKivLock* lock);
KIV_API int KivThreadCreate(int wait, int stackSize, const char* name, KivThreadProc fn, uint64_t arg);
KIV_API void KivApiSleep(int ms);
KIV_API uint64_t KivGetTick(void);
KIV_API void KivLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KIV_API void KivLogEnable(int on);
KIV_API int KivSetKivFileLogParam(int enable, const char* dir, const char* prefix);
KIV_API int KivGetVer(void);
/* The stream's event queue. */
KIV_API IKivFifoList* GetTcpList(IKivTcp* tcp);

/* ---- Simple channel ---- */

/* mode 0 client (connects to peerHost:peerPort), else server. Null when the
 * instance cannot be created and bound. */
KIV_API KivChannel* KivChannelInit(int mode, const char* localIp, int localPort, const char* peerHost, int peerPort,
                                   KivChannelCallbacks callbacks);
KIV_API int KivChannelSendData(KivChannel* channel, const unsigned char* data, int len, int mode);
KIV_API void KivChannelUninit(KivChannel* channel);

#ifdef __cplusplus
}
#endif

#endif
