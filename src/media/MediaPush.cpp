#include "media/MediaPush.h"

#include <cstdio>
#include <cstring>

#include "base/DebugStr.h"
#include "base/KivBuff.h"

// ---------------------------------------------------------------- fragments

CFifoArray* CSidTempArray::Get(uint16_t id, unsigned packetSize) {
    std::unique_ptr<CFifoArray>& q = m_Map[id];
    if (!q) {
        q = std::make_unique<CFifoArray>();
        if (packetSize > 0)
            q->SetMaxBuffSize(packetSize);
    }
    return q.get();
}

// ---------------------------------------------------------------- one group

void CGroupFrame::Unqueued(CKivFrame* f, int64_t len) {
    if (m_nKind != kMediaAudio)
        m_pOwner->m_nCapBytes -= len;
    m_pOwner->m_nQueuedFrames.fetch_sub(1, std::memory_order_relaxed);
    f->Release();
}

void CGroupFrame::Clear() {
    while (!m_Frames.empty()) {
        CKivFrame* f = m_Frames.front();
        m_Frames.pop_front();
        Unqueued(f, f->GetLen());
    }
    Recount();
}

int CGroupFrame::Queue(uint32_t tag, uint16_t subStreamId, const Payload& p, int type, int extra, uint8_t flags) {
    IMediaPushStream* s = m_pOwner->Stream();
    CKivFrame* f = s ? s->GetNewFrame() : nullptr;
    if (!f) {
        if (p.parts)
            p.parts->Clear();
        return 0;
    }
    int ok;
    if (p.parts)
        ok = f->AddBuff(tag, subStreamId, *p.parts, type, extra, flags);
    else if (p.held)
        ok = f->AddBuff(tag, subStreamId, p.held, type, extra, flags);
    else
        ok = f->AddBuff(tag, subStreamId, p.data, p.len, type, extra, flags);
    if (!ok) {
        f->Release();
        return 0;
    }
    if (m_nKind != kMediaAudio)
        m_pOwner->m_nCapBytes += f->GetLen();
    m_pOwner->m_nQueuedFrames.fetch_add(1, std::memory_order_relaxed);
    m_Frames.push_back(f);
    return 1;
}

int CGroupFrame::AddFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                          uint8_t flags, CKivBuff* held) {
    const bool whole = held && held->GetBuff() == data && held->GetLen() == len;
    return Add(tag, subStreamId, Payload{data, len, nullptr, whole ? held : nullptr}, type, extra, flags, 0);
}

int CGroupFrame::AddFrame(uint32_t tag, uint16_t subStreamId, CFifoArray& parts, int type, int extra, uint8_t flags,
                          uint32_t frameNo) {
    return Add(tag, subStreamId, Payload{nullptr, 0, &parts, nullptr}, type, extra, flags, frameNo);
}

int CGroupFrame::Add(uint32_t tag, uint16_t subStreamId, const Payload& p, int type, int extra, uint8_t flags,
                     uint32_t frameNo) {
    const bool raw = p.parts == nullptr;
    const int len = p.len;
    const uint16_t local = m_pOwner->Stream() ? m_pOwner->Stream()->GetMediaStreamID() : 0;
    int queued = 0;
    switch (type) {
        case kMediaAudio: {
            const uint32_t n = m_nFrameCount;
            if (static_cast<int64_t>(n) > m_pOwner->GetAudioFrameMaxCount()) {
                Clear();
                m_pOwner->Raise(tag, subStreamId, kMediaEventAudioDropped, static_cast<int>(n));
            }
            queued = Queue(tag, subStreamId, p, type, extra, flags);
            break;
        }
        case kMediaVideoI:
        case kMediaVideoP: {
            if (m_nKind != kMediaVideoI) {
                DebugStr("Drop frame %d\n", type);
                return 0;
            }
            if (type == kMediaVideoP && !m_bIFrameSeen) {
                if (raw)
                    DebugStr("Not Init IFrame %d - %u - FrameLen:%d\n", extra, static_cast<unsigned>(local), len);
                return 0;
            }
            if (m_pOwner->OverCap()) {
                // What follows a refused picture cannot be decoded: the group
                // waits for its next I-frame.
                m_bIFrameSeen = false;
                m_pOwner->Raise(tag, subStreamId, kMediaEventQueueFull, 1);
                return 0;
            }
            if (type == kMediaVideoI) {
                m_nGopIndex = 0;
                if (m_bIFrameSeen) {
                    const uint32_t n = m_nFrameCount;
                    if (raw) {
                        Clear();
                        m_pOwner->Raise(tag, subStreamId, kMediaEventGopDropped, static_cast<int>(n));
                    } else if (frameNo != m_nLastIFrameNo) {
                        Clear();
                        if (n > 0)
                            DebugStr("Remove frame count %d from Curr:%u - Lst:%u\n", static_cast<int>(n), frameNo,
                                     m_nLastIFrameNo);
                        m_nLastIFrameNo = frameNo;
                        m_pOwner->Raise(tag, subStreamId, kMediaEventGopDropped, static_cast<int>(n));
                    }
                } else if (raw) {
                    DebugStr("Init IFrame %d - %u - FrameLen:%d\n", extra, static_cast<unsigned>(local), len);
                } else {
                    m_nLastIFrameNo = frameNo;
                }
                m_bIFrameSeen = true;
                queued = Queue(tag, subStreamId, p, type, extra, flags);
                m_nGopIndex = 1;
            } else {
                if (m_nGopIndex % 4 == 0)
                    m_pOwner->Raise(tag, subStreamId, kMediaEventGopDropped, static_cast<int>(m_nFrameCount));
                queued = Queue(tag, subStreamId, p, type, extra, flags);
                ++m_nGopIndex;
            }
            break;
        }
        case kMediaData:
            if (m_pOwner->OverCap()) {
                m_pOwner->Raise(tag, subStreamId, kMediaEventQueueFull, 1);
                return 0;
            }
            queued = Queue(tag, subStreamId, p, type, extra, flags);
            break;
        default:
            return 0;
    }
    Recount();
    return queued;
}

// ---------------------------------------------------------------- submission

CMediaPush::~CMediaPush() { Clear(); }

void CMediaPush::Submit(MediaPushCmd& cmd, const unsigned char* data, int len) {
    IMediaPushStream* s = Stream();
    if (!s || s->IsMediaClosed()) {
        DebugStr("media push refused command %u of %u/%u: the stream is closed\n", static_cast<unsigned>(cmd.cmd),
                 cmd.tag, static_cast<unsigned>(cmd.subStreamId));
        if (cmd.cmd == kMediaCmdClip && cmd.clip)
            cmd.clip->Release();
        return;
    }
    const bool copy = len > 0 && data;
    CKivBuff* b = GetEmptyKivBuff(copy ? len : 0);
    if (!b || (copy ? !b->Bind(data, len) : b->ChangePoint(0, 0) == nullptr)) {
        DebugStr("media push refused %d bytes of %u/%u: no buffer\n", len, cmd.tag,
                 static_cast<unsigned>(cmd.subStreamId));
        if (b)
            b->Release();
        if (cmd.cmd == kMediaCmdClip && cmd.clip)
            cmd.clip->Release();
        return;
    }
    b->ExternDataPoint(reinterpret_cast<const unsigned char*>(&cmd), kMediaRecordSize);
    if (!s->GetMediaQueue()->AddBuff(b)) {
        DebugStr("media push refused command %u of %u/%u: the queue is closed\n", static_cast<unsigned>(cmd.cmd),
                 cmd.tag, static_cast<unsigned>(cmd.subStreamId));
        if (cmd.cmd == kMediaCmdClip && cmd.clip)
            cmd.clip->Release();
    }
    b->Release();
    s->WakeMedia();
}

void CMediaPush::SendFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                           uint8_t flags) {
    MediaPushCmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = kMediaCmdRaw;
    cmd.tag = tag;
    cmd.subStreamId = subStreamId;
    cmd.type = type;
    cmd.extra = extra;
    cmd.flags = flags;
    Submit(cmd, data, len);
}

void CMediaPush::QXSendFrame(uint32_t tag, uint16_t subStreamId, const Media_FrameInfo& info) {
    MediaPushCmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = kMediaCmdDescribed;
    cmd.tag = tag;
    cmd.subStreamId = subStreamId;
    cmd.info = info;
    cmd.info.data = nullptr;
    const bool copy = info.FrameLen > 0 && info.data;
    if (!copy)
        DebugStr("Warning .. QXSendFrame FrameInfo.FrameLen <= 0 or FrameInfo.data is null\n");
    Submit(cmd, copy ? info.data : nullptr, copy ? info.FrameLen : 0);
}

void CMediaPush::QXSendFrame(uint32_t tag, uint16_t subStreamId, IMediaFrameClip* clip) {
    if (!clip) {
        DebugStr("media push refused a clip frame of %u/%u without a clip\n", tag, static_cast<unsigned>(subStreamId));
        return;
    }
    clip->AddRef();
    const Media_FrameInfo* info = clip->GetFrameInfo();
    if (!info) {
        DebugStr("media push refused a clip of %u/%u without a frame description\n", tag,
                 static_cast<unsigned>(subStreamId));
        clip->Release();
        return;
    }
    MediaPushCmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = kMediaCmdClip;
    cmd.tag = tag;
    cmd.subStreamId = subStreamId;
    cmd.info = *info;
    cmd.info.data = nullptr;
    cmd.clip = clip;
    Submit(cmd, nullptr, 0);
}

void CMediaPush::SetAudioFrameMaxCount(int count) {
    m_nAudioMax.store(count < kMinAudioMax ? kMinAudioMax : count, std::memory_order_relaxed);
}

void CMediaPush::ClearAVFrames() {
    MediaPushCmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = kMediaCmdClearAV;
    Submit(cmd, nullptr, 0);
}

void CMediaPush::ClearFrames() {
    MediaPushCmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = kMediaCmdClearAll;
    Submit(cmd, nullptr, 0);
}

// ---------------------------------------------------------------- the worker

int CMediaPush::RunPass(bool drain) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (drain && AddFrames()) {
        if (IMediaPushStream* s = Stream())
            s->WakeMedia();
    }
    return SendFrames();
}

int CMediaPush::AddFrames() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    IMediaPushStream* s = Stream();
    CTempArray<CKivBuff>* q = s ? s->PeekMediaQueue() : nullptr;
    if (!q)
        return 0;
    CKivBuff* batch[kBatch];
    for (int round = 0; round < kBatchesPerPass; ++round) {
        const int n = q->GetNBuff(batch, kBatch);
        // Nothing taken also when a submission was still linking itself in:
        // then the caller wakes the worker again.
        if (n <= 0)
            return q->GetCount() > 0 ? 1 : 0;
        // A clear inside the batch discards what is still queued; the rest
        // of the batch is carried out.
        for (int i = 0; i < n; ++i) {
            Run(batch[i]);
            batch[i]->Release();
        }
    }
    return q->GetCount() > 0 ? 1 : 0;
}

void CMediaPush::Run(CKivBuff* b) {
    MediaPushCmd cmd;
    if (!MediaCmdRead(b, &cmd))
        return;
    IMediaPushStream* s = Stream();
    switch (cmd.cmd) {
        case kMediaCmdDescribed:
            cmd.info.data = b->GetBuff();
            cmd.info.FrameLen = b->GetLen();
            _QXSendFrame(cmd.tag, cmd.subStreamId, cmd.info);
            break;
        case kMediaCmdRaw:
            // The frame keeps the command's buffer: the payload is copied once,
            // at submission.
            _SendFrame(cmd.tag, cmd.subStreamId, b->GetBuff(), b->GetLen(), cmd.type, cmd.extra, cmd.flags, b);
            break;
        case kMediaCmdClearAV:
            _ClearAVFrames();
            if (s)
                s->ClearMediaQueue();
            DebugStr("_ClearAVFrames\n");
            break;
        case kMediaCmdClearAll:
            Clear();
            if (s)
                s->ClearMediaQueue();
            DebugStr("_ClearFrames\n");
            break;
        case kMediaCmdClip:
            if (cmd.clip) {
                cmd.info.data = cmd.clip->GetData();
                cmd.info.FrameLen = cmd.clip->GetDataLen();
                _QXSendFrame(cmd.tag, cmd.subStreamId, cmd.info);
                cmd.clip->Release();
            }
            break;
        default:
            break;
    }
    Deliver();
}

void CMediaPush::Raise(uint32_t tag, uint16_t subStreamId, int code, int count) {
    m_Event.due = true;
    m_Event.tag = tag;
    m_Event.subStreamId = subStreamId;
    m_Event.code = code;
    m_Event.count = count;
}

void CMediaPush::Deliver() {
    if (!m_Event.due)
        return;
    // Delivered once the command is carried out: the application may submit
    // or clear from the callback without the tables changing under it.
    const Event e = m_Event;
    m_Event.due = false;
    if (IMediaPushStream* s = Stream())
        s->OnMediaPushLostFrame(e.tag, e.subStreamId, e.code, e.count);
}

void CMediaPush::_SendFrame(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                            uint8_t flags, CKivBuff* held) {
    IMediaPushStream* s = Stream();
    if (!s || !s->IsConnected()) {
        DebugStr("Not Connected %u - %u\n", static_cast<unsigned>(s ? s->GetMediaStreamID() : 0),
                 static_cast<unsigned>(s ? s->GetMediaDesStreamID() : 0));
        return;
    }
    CGroupFrame* g = nullptr;
    switch (type) {
        case kMediaAudio:
            g = GetAGroup(subStreamId);
            break;
        case kMediaVideoI:
        case kMediaVideoP:
            g = GetVGroup(subStreamId);
            break;
        case kMediaData:
            g = GetDGroup(subStreamId);
            break;
        default:
            fputs("not add\n", stdout);
            return;
    }
    g->AddFrame(tag, subStreamId, data, len, type, extra, flags, held);
}

void CMediaPush::_QXSendFrame(uint32_t tag, uint16_t subStreamId, Media_FrameInfo& f) {
    IMediaPushStream* s = Stream();
    if (!s || !s->IsConnected())
        return;
    CSidTempArray* table = nullptr;
    CSidGroup* groups = nullptr;
    uint8_t kind = kMediaAudio;
    int type = 0, extra = 0;
    uint8_t flags = 1;
    switch (f.FrameType) {
        case kMediaAudio:
            table = &m_ATemp;
            groups = &m_AGroups;
            break;
        case kMediaData:
            table = &m_DTemp;
            groups = &m_DGroups;
            kind = kMediaData;
            type = kMediaData;
            extra = f.SubType == 255 ? 5 : 0;
            break;
        case kMediaVideoI:
        case kMediaVideoP:
            if (f.SubType > 1)
                return;
            table = &m_VTemp;
            groups = &m_VGroups;
            kind = kMediaVideoI;
            type = f.FrameType;
            flags = f.Flags;
            break;
        default:
            return;
    }
    const unsigned packet = s->GetMaxPayload();
    auto append = [&](CFifoArray* q) {
        if (f.FrameLen > 0 && f.data)
            q->AddBuff(f.data, f.FrameLen, 0);
    };
    const uint32_t frameNo = static_cast<uint32_t>(f.FrameNo);
    CGroupFrame* g = Group(*groups, subStreamId, kind);
    if (f.Begin && f.End) {
        CFifoArray* q = table->Get(subStreamId, packet);
        q->Clear();
        append(q);
        g->AddFrame(tag, subStreamId, *q, type, extra, flags, frameNo);
        table->Clear();
    } else if (f.Begin) {
        table->Clear();
        append(table->Get(subStreamId, packet));
    } else if (f.End) {
        CFifoArray* q = table->Get(subStreamId, packet);
        const bool seen = g->IsIFrameSeen();
        append(q);
        g->AddFrame(tag, subStreamId, *q, type, extra, flags, frameNo);
        q->Clear();
        if (kind == kMediaVideoI && !seen && g->IsIFrameSeen())
            DebugStr("Add Frist I Frame to SendArray %u\n", static_cast<unsigned>(subStreamId));
    } else {
        append(table->Get(subStreamId, packet));
    }
}

CGroupFrame* CMediaPush::Group(CSidGroup& table, uint16_t id, uint8_t kind) {
    std::unique_ptr<CGroupFrame>& g = table.m_Map[id];
    if (!g)
        g = std::make_unique<CGroupFrame>(this, kind);
    return g.get();
}

CGroupFrame* CMediaPush::FindGroup(int kind, uint16_t id) {
    CSidGroup* t = kind == kMediaAudio ? &m_AGroups : kind == kMediaData ? &m_DGroups : &m_VGroups;
    auto it = t->m_Map.find(id);
    return it == t->m_Map.end() ? nullptr : it->second.get();
}

CFifoArray* CMediaPush::FindFragments(int kind, uint16_t id) {
    CSidTempArray* t = kind == kMediaAudio ? &m_ATemp : kind == kMediaData ? &m_DTemp : &m_VTemp;
    auto it = t->m_Map.find(id);
    return it == t->m_Map.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- sending

uint64_t CMediaPush::SendGroup(CGroupFrame& g) {
    if (g.GetFrameCount() == 0)
        return 0;
    IMediaPushStream* s = Stream();
    const int channel = g.GetKind() == kMediaAudio ? 0 : 1;
    uint64_t sent = 0;
    while (s && s->IsConnected() && !g.m_Frames.empty()) {
        CKivFrame* f = g.m_Frames.front();
        f->AddRef();
        const int64_t n = f->GetLen();
        if (n >= 1 && !s->SendArray(&f->m_Packets, channel)) {
            // Stays at the head for a later pass.
            f->Release();
            break;
        }
        f->Release();
        g.m_Frames.pop_front();
        g.Unqueued(f, n);
        g.Recount();
        sent += static_cast<uint64_t>(n > 0 ? n : 0);
    }
    return sent;
}

int CMediaPush::SendFrames() {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    uint64_t d = 0, a = 0, v = 0;
    for (auto& e : m_DGroups.m_Map)
        d += SendGroup(*e.second);
    for (auto& e : m_AGroups.m_Map)
        a += SendGroup(*e.second);
    for (auto& e : m_VGroups.m_Map)
        v += SendGroup(*e.second);
    const bool other = d + v > 0;
    if (a > 0)
        return other ? 1 : 3;
    return other ? 2 : 0;
}

// ---------------------------------------------------------------- clears

void CMediaPush::ClearGroups(CSidGroup& table) { table.m_Map.clear(); }

void CMediaPush::_ClearAVFrames() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    ClearGroups(m_AGroups);
    ClearGroups(m_VGroups);
    m_ATemp.Clear();
    m_VTemp.Clear();
}

void CMediaPush::Clear() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    ClearGroups(m_AGroups);
    ClearGroups(m_VGroups);
    ClearGroups(m_DGroups);
    m_ATemp.Clear();
    m_VTemp.Clear();
    m_DTemp.Clear();
    m_Event.due = false;
}

void CMediaPush::_ClearFrames() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    Clear();
    if (IMediaPushStream* s = Stream())
        s->ClearMediaQueue();
}
