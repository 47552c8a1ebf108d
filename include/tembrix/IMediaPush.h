#pragma once
// Media push: audio, video and data frames handed to a stream from any
// thread, each tagged with a 16-bit sub-stream id. The stream's worker sorts
// them into one queue per kind and sub-stream, thins the queues by the
// I-frame and audio rules and sends every frame as one message that starts
// with an 8-byte header: audio on channel 0, video and data on channel 1.
// Drops are reported through IKivTcpSink::OnMediaPushFrameEvent (then
// OnTcpCongestionNotify) on the stream's algorithm thread.
//
// The slot order of these interfaces is part of the binary interface.

#include <cstdint>

// Frame kinds (the type of a raw frame, FrameType of a description).
enum : int {
    kMediaAudio = 0,
    kMediaVideoI = 1,
    kMediaVideoP = 2,
    kMediaData = 3,
};

// The code argument of OnMediaPushFrameEvent.
enum : int {
    // The audio queue of the sub-stream held more frames than the audio
    // limit: all of them were dropped (count).
    kMediaEventAudioDropped = 0,
    // A new I-frame dropped the queued group of pictures (count, maybe 0),
    // or a P-frame at GOP index 4, 8, 12, ... found count frames queued.
    kMediaEventGopDropped = 2,
    // The stream's video and data queues hold kMediaQueueByteCap bytes or
    // more: this frame (tag, sub-stream) was refused, count is 1.
    kMediaEventQueueFull = 4,
};

// Bytes of queued video and data frames one stream keeps while its channel 1
// is blocked; frames beyond are refused (kMediaEventQueueFull).
constexpr int64_t kMediaQueueByteCap = 64ll << 20;

// One frame, or one part of a frame.
struct Media_FrameInfo {
    uint8_t Flags;      // flags byte of a video frame's header
    uint8_t FrameType;  // 0 audio, 1 video I-frame, 2 video P-frame, 3 data
    uint64_t FrameNo;   // picture number shared by its parts (low 32 bits used)
    uint8_t Begin;      // nonzero on the first part of a frame
    uint8_t End;        // nonzero on the last part of a frame
    uint8_t SubType;    // video: only 0 and 1 are taken; data: 255 sets extra 5
    int32_t FrameLen;   // payload bytes of this part
    const unsigned char* data;
};
static_assert(sizeof(Media_FrameInfo) == 32, "Media_FrameInfo is part of the binary interface");

// A frame the application keeps: the library references it instead of
// copying it at submission, reads it once on the stream's worker and
// releases it once (also when the frame is discarded unread).
class IMediaFrameClip {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual const unsigned char* GetData() = 0;
    virtual int32_t GetDataLen() = 0;
    // Never called by the library.
    virtual void Reserved() {}
    virtual const Media_FrameInfo* GetFrameInfo() = 0;

protected:
    ~IMediaFrameClip() = default;
};

// A stream's media push (IKivTcp::GetMediaPush); it belongs to the stream.
// Every operation only queues a command and returns at once.
class IMediaPush {
public:
    // A raw frame: type 0 audio, 1 video I-frame, 2 video P-frame, 3 data;
    // the low 3 bits of extra and flags go into the frame header. The bytes
    // are copied before the call returns.
    virtual void SendFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                           uint8_t flags) = 0;
    // One frame or one part of a frame; the bytes are copied.
    virtual void QXSendFrame(uint32_t tag, uint16_t subStreamId, const Media_FrameInfo& info) = 0;
    // Audio frames one audio queue may hold before it is dropped; at least 50.
    virtual void SetAudioFrameMaxCount(int count) = 0;
    // Drops queued audio and video (data stays) and the commands queued
    // behind this one.
    virtual void ClearAVFrames() = 0;
    // Drops all queued frames and the commands queued behind this one.
    virtual void ClearFrames() = 0;
    // Does nothing.
    virtual void OnlyAuido(int on) = 0;
    // A frame described by the clip's GetFrameInfo, its bytes read from the clip.
    virtual void QXSendFrame(uint32_t tag, uint16_t subStreamId, IMediaFrameClip* clip) = 0;

protected:
    ~IMediaPush() = default;
};
