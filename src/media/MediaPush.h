#pragma once
// CMediaPush: a stream's media push. Submissions (any thread) copy the
// frame into a pooled buffer with a command record and queue it on the
// stream's media command queue; the stream's worker drains the queue
// (AddFrames), collects parts into frames, queues frames per kind and
// sub-stream under the drop rules and moves them into the stream's channels
// (SendFrames). The stream is reached only through IMediaPushStream.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/TempArray.h"
#include "media/MediaFrame.h"
#include "tembrix/IMediaPush.h"

class CKivBuff;
class CMediaPush;

// What media push needs of its stream.
class IMediaPushStream {
public:
    virtual long IsConnected() = 0;
    // Every packet of queue as one message on the channel; 1 when taken,
    // 0 when refused (the queue is left as it was).
    virtual long SendArray(CFifoArray* queue, int channel) = 0;
    // A frame from the stream's frame pool with one reference.
    virtual CKivFrame* GetNewFrame() = 0;
    // Packet size of the fragment FIFOs.
    virtual unsigned GetMaxPayload() = 0;
    // A drop event for the application (on the worker's thread).
    virtual void OnMediaPushLostFrame(uint32_t tag, uint16_t subStreamId, int code, int count) = 0;
    // The media command queue, made on first use; PeekMediaQueue gives null
    // while none was made.
    virtual CTempArray<CKivBuff>* GetMediaQueue() = 0;
    virtual CTempArray<CKivBuff>* PeekMediaQueue() = 0;
    // Discards every queued command, releasing pending clips.
    virtual void ClearMediaQueue() = 0;
    // Wakes the stream's worker with the media work bit.
    virtual void WakeMedia() = 0;
    // No worker takes commands any more (the stream's local close, or it has
    // left its engine): a submission is refused at once.
    virtual bool IsMediaClosed() = 0;
    virtual uint16_t GetMediaStreamID() = 0;
    virtual uint16_t GetMediaDesStreamID() = 0;

protected:
    ~IMediaPushStream() = default;
};

// The queue of one media kind for one sub-stream.
class CGroupFrame {
public:
    CGroupFrame(CMediaPush* owner, uint8_t kind) : m_pOwner(owner), m_nKind(kind) {}
    ~CGroupFrame() { Clear(); }
    CGroupFrame(const CGroupFrame&) = delete;
    CGroupFrame& operator=(const CGroupFrame&) = delete;

    // Queues a frame under the drop rules: raw bytes (parts null) or the
    // collected parts with their frame number. 1 queued, 0 refused.
    // held, when given, is the buffer that holds data: the frame references
    // it instead of copying.
    int AddFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                 uint8_t flags, CKivBuff* held = nullptr);
    int AddFrame(uint32_t tag, uint16_t subStreamId, CFifoArray& parts, int type, int extra, uint8_t flags,
                 uint32_t frameNo);
    // Releases every queued frame.
    void Clear();
    uint32_t GetFrameCount() const { return m_nFrameCount; }
    uint8_t GetKind() const { return m_nKind; }
    bool IsIFrameSeen() const { return m_bIFrameSeen; }

private:
    friend class CMediaPush;
    struct Payload {
        const unsigned char* data;
        int len;
        CFifoArray* parts;
        CKivBuff* held;
    };
    int Add(uint32_t tag, uint16_t subStreamId, const Payload& p, int type, int extra, uint8_t flags, uint32_t frameNo);
    int Queue(uint32_t tag, uint16_t subStreamId, const Payload& p, int type, int extra, uint8_t flags);
    void Recount() { m_nFrameCount = static_cast<uint32_t>(m_Frames.size()); }
    void Unqueued(CKivFrame* f, int64_t len);

    CMediaPush* m_pOwner;
    std::deque<CKivFrame*> m_Frames;  // one reference each
    uint32_t m_nGopIndex = 0;
    uint32_t m_nLastIFrameNo = 0;
    bool m_bIFrameSeen = false;
    uint8_t m_nKind;
    uint32_t m_nFrameCount = 0;
};

// Groups of one kind by sub-stream id, in ascending id order.
struct CSidGroup {
    std::map<uint32_t, std::unique_ptr<CGroupFrame>> m_Map;
};

// Fragment FIFOs of one kind by sub-stream id.
struct CSidTempArray {
    std::map<uint32_t, std::unique_ptr<CFifoArray>> m_Map;
    CFifoArray* Get(uint16_t id, unsigned packetSize);
    void Clear() { m_Map.clear(); }
};

class CMediaPush : public IMediaPush {
public:
    static constexpr int32_t kDefaultAudioMax = 200;
    static constexpr int32_t kMinAudioMax = 50;
    // Commands the worker takes from the queue at once.
    static constexpr int kBatch = 256;
    // Batches one worker pass carries out before its send pass; the rest
    // waits for the next pass. Frames then reach the channels while
    // submitters keep up, instead of after the whole queue was drained, and
    // the shard's other streams get their turn.
    static constexpr int kBatchesPerPass = 1;

    CMediaPush() = default;
    virtual ~CMediaPush();
    CMediaPush(const CMediaPush&) = delete;
    CMediaPush& operator=(const CMediaPush&) = delete;

    // ---- IMediaPush ----
    void SendFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                   uint8_t flags) override;
    void QXSendFrame(uint32_t tag, uint16_t subStreamId, const Media_FrameInfo& info) override;
    void SetAudioFrameMaxCount(int count) override;
    void ClearAVFrames() override;
    void ClearFrames() override;
    void OnlyAuido(int) override {}
    void QXSendFrame(uint32_t tag, uint16_t subStreamId, IMediaFrameClip* clip) override;

    // ---- the stream's side ----
    void SetKivTcp(IMediaPushStream* stream) { m_pStream.store(stream, std::memory_order_release); }
    // The worker's step: drains the commands, then one send pass; the send
    // pass's result (SendFrames).
    int RunPass(bool drain);
    // Carries out at most kBatchesPerPass batches of commands; 1 when
    // commands are left for a later pass.
    int AddFrames();
    // One send pass over data, audio and video groups: 0 nothing sent, 1
    // audio and video/data, 2 video/data only, 3 audio only.
    int SendFrames();
    // Every frame and fragment of every kind; the command queue stays.
    void Clear();
    // Clear, then the command queue is discarded.
    void _ClearFrames();
    // Frames queued in all groups (any thread; a hint for wake-ups).
    int64_t QueuedFrames() const { return m_nQueuedFrames.load(std::memory_order_relaxed); }
    // Bytes queued in video and data groups (the cap's measure).
    int64_t QueuedCapBytes() const { return m_nCapBytes; }
    int32_t GetAudioFrameMaxCount() const { return m_nAudioMax.load(std::memory_order_relaxed); }

    CGroupFrame* GetAGroup(uint16_t id) { return Group(m_AGroups, id, kMediaAudio); }
    CGroupFrame* GetVGroup(uint16_t id) { return Group(m_VGroups, id, kMediaVideoI); }
    CGroupFrame* GetDGroup(uint16_t id) { return Group(m_DGroups, id, kMediaData); }
    // The group if it exists (worker thread, or while no worker runs).
    CGroupFrame* FindGroup(int kind, uint16_t id);
    // Fragment FIFO of a kind and id if one exists.
    CFifoArray* FindFragments(int kind, uint16_t id);

private:
    friend class CGroupFrame;
    struct Event {
        bool due = false;
        uint32_t tag = 0;
        uint16_t subStreamId = 0;
        int code = 0;
        int count = 0;
    };

    void Submit(MediaPushCmd& cmd, const unsigned char* data, int len);
    void Run(CKivBuff* b);
    void _SendFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                    uint8_t flags, CKivBuff* held = nullptr);
    void _QXSendFrame(uint32_t tag, uint16_t subStreamId, Media_FrameInfo& info);
    void _ClearAVFrames();
    uint64_t SendGroup(CGroupFrame& group);
    CGroupFrame* Group(CSidGroup& table, uint16_t id, uint8_t kind);
    static void ClearGroups(CSidGroup& table);
    void Raise(uint32_t tag, uint16_t subStreamId, int code, int count);
    void Deliver();
    bool OverCap() const { return m_nCapBytes >= kMediaQueueByteCap; }
    IMediaPushStream* Stream() const { return m_pStream.load(std::memory_order_acquire); }

    // Rebound by every reset of the stream; read by submitting threads.
    std::atomic<IMediaPushStream*> m_pStream{nullptr};
    // Set by any thread, read by the worker: relaxed, each read takes
    // whichever value is current and nothing else depends on it.
    std::atomic<int32_t> m_nAudioMax{kDefaultAudioMax};
    // The tables belong to the worker; the close paths that clear them may
    // run on another thread (the registry's sweep), so they take turns.
    // Recursive: a drop event runs application code between two commands.
    std::recursive_mutex m_Lock;
    CSidGroup m_DGroups, m_VGroups, m_AGroups;
    CSidTempArray m_VTemp, m_ATemp, m_DTemp;
    int64_t m_nCapBytes = 0;
    // Written under m_Lock; read without it as a hint.
    std::atomic<int64_t> m_nQueuedFrames{0};
    Event m_Event;
};
