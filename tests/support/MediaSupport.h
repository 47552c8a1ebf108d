/*
 * Drives a real CMediaPush without a network and lets a test see what it did. A test describes a
 * frame or wraps it in a clip and submits it to push; commands wait in the queue of sock until the
 * test calls Pass. During a pass the push calls back into the double, which draws frames from
 * pool, records accepted sends in sent and losses in events. Heads then parses the recorded bytes.
 * Set connected, closed, full and payload before the pass they should affect.
 */
#pragma once
// Media push under test: a counting clip, the frame header as a receiver
// reads it, and a stream double whose connected state and channel answers
// the test sets (its command queue and drain are a real protocol machine's).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/RefPool.h"
#include "link/KivSocket.h"
#include "media/MediaFrame.h"
#include "media/MediaPush.h"
#include "tembrix/IMediaPush.h"

namespace kivtest {

// A clip that counts what the library does with it.
class CountingClip : public IMediaFrameClip {
public:
    CountingClip(const Media_FrameInfo& i, std::vector<unsigned char> bytes) : info(i), data(std::move(bytes)) {}
    long AddRef() override { return addRefs.fetch_add(1) + 1; }
    // Returns the number of releases so far, not the references left. Nothing here deletes the
    // clip, so the test owns it and can still read its counters after the last release.
    long Release() override { return releases.fetch_add(1) + 1; }
    const unsigned char* GetData() override {
        getData.fetch_add(1);
        return data.data();
    }
    int32_t GetDataLen() override { return static_cast<int32_t>(data.size()); }
    const Media_FrameInfo* GetFrameInfo() override { return &info; }
    // References the library still holds.
    long Held() const { return addRefs.load() - releases.load(); }

    Media_FrameInfo info;
    std::vector<unsigned char> data;
    std::atomic<long> addRefs{0}, releases{0}, getData{0};
};

inline Media_FrameInfo Describe(int type, bool begin, bool end, uint64_t frameNo = 0, uint8_t subType = 0,
                                uint8_t flags = 0, const std::vector<unsigned char>* bytes = nullptr) {
    Media_FrameInfo f;
    memset(&f, 0, sizeof(f));
    f.FrameType = static_cast<uint8_t>(type);
    f.Begin = begin ? 1 : 0;
    f.End = end ? 1 : 0;
    f.FrameNo = frameNo;
    f.SubType = subType;
    f.Flags = flags;
    // Only the pointer is stored, so the vector must outlive the returned info and keep its size.
    // Without bytes, data stays null and FrameLen 0.
    if (bytes) {
        f.data = bytes->data();
        f.FrameLen = static_cast<int32_t>(bytes->size());
    }
    return f;
}

// The 8-byte header of a received frame message.
struct MediaHead {
    int type = -1;
    int extra = 0;
    uint32_t tag = 0;
    uint16_t sid = 0;
    uint8_t flags = 0;
    bool ok = false;
};
inline MediaHead ParseHead(const unsigned char* p, size_t n) {
    MediaHead h;
    // Bit 0 of the first byte must be set and bits 6 and 7 clear. A rejected header keeps type -1
    // and ok false.
    if (!p || n < static_cast<size_t>(kMediaHeadSize) || !(p[0] & 1) || (p[0] & 0xC0))
        return h;
    // Bits 1-2 hold the type and bits 3-5 the extra value: 0x2D gives type 2 and extra 5.
    h.type = (p[0] >> 1) & 3;
    h.extra = (p[0] >> 3) & 7;
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    h.tag = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
    h.sid = static_cast<uint16_t>((p[5] << 8) | p[6]);
    h.flags = p[7];
    h.ok = true;
    return h;
}

// A stream for CMediaPush alone. Not thread-safe beyond what CMediaPush
// needs: submissions from any thread, everything else on the test's thread.
class FakeMediaStream : public IMediaPushStream {
public:
    struct Sent {
        int channel;
        std::vector<unsigned char> bytes;
    };
    struct Event {
        uint32_t tag;
        uint16_t sid;
        int code;
        int count;
        bool operator==(const Event& o) const {
            return tag == o.tag && sid == o.sid && code == o.code && count == o.count;
        }
    };

    FakeMediaStream() { push.SetKivTcp(this); }
    ~FakeMediaStream() {
        // The pool goes last, after the push and the queue have let go of what they hold.
        push.Clear();
        sock.ClearFrames();
        pool.Clear();
    }

    long IsConnected() override { return connected ? 1 : 0; }
    long SendArray(CFifoArray* q, int channel) override {
        // Counts refused attempts too, so it can exceed sent.size().
        arrayCalls++;
        // A refusal returns before the queue is touched, leaving its buffers with the caller. Any
        // nonzero channel uses full[1].
        if (full[channel ? 1 : 0] || q->GetTotalBuffLength() < 1)
            return 0;
        Sent s{channel, {}};
        // Joins all buffers into one message, so Heads sees one header per send.
        while (CKivBuff* b = q->GetBuff()) {
            s.bytes.insert(s.bytes.end(), b->GetBuff(), b->GetBuff() + b->GetLen());
            b->Release();
        }
        sent.push_back(std::move(s));
        return 1;
    }
    CKivFrame* GetNewFrame() override {
        CKivFrame* f = static_cast<CKivFrame*>(static_cast<CRef*>(pool.GetNewRef()));
        f->SetOwner(nullptr, payload);
        return f;
    }
    unsigned GetMaxPayload() override { return payload; }
    void OnMediaPushLostFrame(uint32_t tag, uint16_t sid, int code, int count) override {
        events.push_back(Event{tag, sid, code, count});
        // The event is already stored when the hook runs, so the hook can inspect it.
        if (onEvent)
            onEvent();
    }
    CTempArray<CKivBuff>* GetMediaQueue() override { return sock.FrameQueue(); }
    CTempArray<CKivBuff>* PeekMediaQueue() override { return sock.PeekFrameQueue(); }
    void ClearMediaQueue() override { sock.ClearFrames(); }
    void WakeMedia() override { wakes.fetch_add(1); }
    bool IsMediaClosed() override { return closed; }
    uint16_t GetMediaStreamID() override { return 11; }
    uint16_t GetMediaDesStreamID() override { return 12; }

    // What the stream's worker does for work bit 0x20.
    int Pass() { return push.RunPass(true); }
    uint32_t Count(int kind, uint16_t sid) {
        CGroupFrame* g = push.FindGroup(kind, sid);
        // A missing group and an empty one both give 0.
        return g ? g->GetFrameCount() : 0;
    }
    int64_t Commands() {
        CTempArray<CKivBuff>* q = sock.PeekFrameQueue();
        return q ? q->GetCount() : 0;
    }
    // Frames sent on a channel, headers parsed.
    std::vector<MediaHead> Heads(int channel) const {
        std::vector<MediaHead> out;
        for (const Sent& s : sent)
            if (s.channel == channel)
                out.push_back(ParseHead(s.bytes.data(), s.bytes.size()));
        return out;
    }

    bool connected = true;
    bool closed = false;
    bool full[2] = {false, false};
    unsigned payload = 1000;
    std::vector<Sent> sent;
    std::vector<Event> events;
    std::function<void()> onEvent;
    int arrayCalls = 0;
    std::atomic<int> wakes{0};
    CKivSocket sock;
    CTemplRefPool<CKivFrame, 3> pool;
    // Declared last, so it is destroyed before the pool and socket it works with.
    CMediaPush push;
};

}  // namespace kivtest
