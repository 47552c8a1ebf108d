#pragma once
// The flat instance: the engine's sink that turns callbacks into event
// records on per-stream queues, pulled by the application's threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tembrix/IKivFSink.h"
#include "tembrix/IKivFifoList.h"
#include "tembrix/IKivLock.h"
#include "tembrix/ITembrix.h"
#include "tembrix/kivapi.h"

class CKivTcp;

// Track-data slots of a stream used by the instance.
enum KivApiTrackSlot : int {
    kApiSlotInstance = 0,
    kApiSlotZero = 1,
    kApiSlotQueue = 2,
    // Ready-list state, written under the instance's lock.
    kApiSlotReady = 3,
};

// States of kApiSlotReady.
enum KivApiReady : uint64_t {
    kReadyIdle = 0,     // not in the ready list, no puller holds it
    kReadyQueued = 1,   // in the ready list
    kReadyTaken = 2,    // a puller drains it
    kReadyPending = 3,  // a puller drains it and new records arrived meanwhile
};

struct KivApi final : public IKivTcpSink, public IKivFSink {
    KivApi();
    ~KivApi();

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // IKivTcpSink
    void OnStreamConnect(IKivTcp* tcp, int code) override;
    void OnStreamBroken(IKivTcp* tcp) override;
    void OnStreamRead(IKivTcp* tcp, const unsigned char* data, int len) override;
    int64_t OnQueryRecvBufferWindow(IKivTcp* tcp) override;
    void OnUnSafeStreamRead(IKivTcp* tcp, const unsigned char* data, int len) override;
    void OnStreamFinalRelease(IKivTcp* tcp) override;
    void OnP2pTsFaild(uint8_t role, uint16_t p2pIndex, const char* peer, uint64_t user, const char* reason) override;
    void OnTsLinkChange(IKivTcp* tcp) override;
    // Media frames come here (header included) and become read records too.
    void OnStreamReadFrame(IKivTcp* tcp, const unsigned char* data, int len) override;
    // Media frames travel as messages: each becomes a read record.
    void OnStreamMsgRead(IKivTcp* tcp, const unsigned char* data, int len) override;

    // IKivFSink
    void OnTransFileBegin(IKivTcp* tcp, const char* path, int32_t direction) override;
    void FileTransmitDone(IKivTcp* tcp, const char* path, int32_t direction) override;
    void OnFileReadByts(IKivTcp* tcp, uint64_t count) override;
    void OnFileWriteByts(IKivTcp* tcp, uint64_t count) override;

    // Pull as KivGetEvent does; waitMs for nothing found.
    int Pull(KivEventCtx* out, int max, int waitMs);
    void SetSaveDir(const char* dir);

    ITembrix* m_pEngine = nullptr;
    IKivFifoList* m_pInstQueue = nullptr;
    IKivEvent* m_pWake = nullptr;

private:
    // Fills the record, stores it in buff and queues it on the stream.
    void QueueStream(IKivTcp* tcp, int event, IKivBuff* buff);
    // The whole shutdown drain: every queued record freed as KivEventFree does.
    void DrainAll();

    std::atomic<long> m_refs{1};
    bool m_bClosing = false;  // under m_Lock: records are no longer queued
    std::mutex m_Lock;        // the ready list and the streams' ready slots
    std::deque<CKivTcp*> m_Ready;
    std::mutex m_DirLock;
    std::string m_SaveDir;
    bool m_bHasSaveDir = false;
};

// The peer host a channel stored (for tests).
const char* KivChannelPeerHost(KivChannel* ch);
// The channel's own instance (for tests).
KivApi* KivChannelInstance(KivChannel* ch);

// A pooled buffer of exactly len bytes (a copy of data when given); null
// when len is negative or no buffer is left.
IKivBuff* KivApiNewBuff(const unsigned char* data, int len);
