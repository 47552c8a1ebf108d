#include "media/MediaFrame.h"

#include <cstring>

#include "base/DebugStr.h"
#include "base/KivBuff.h"

CSafeLong CKivFrame::m_framecount;

bool MediaCmdRead(CKivBuff* b, MediaPushCmd* out) {
    memset(out, 0, sizeof(*out));
    if (!b || b->GetExternLen() < kMediaRecordSize)
        return false;
    return b->GetExternDataPoint(reinterpret_cast<unsigned char*>(out), kMediaRecordSize) == kMediaRecordSize;
}

CKivFrame::CKivFrame() { m_framecount.Increase(); }

CKivFrame::~CKivFrame() { m_framecount.Decrease(); }

void CKivFrame::Reset() {
    m_Packets.Clear();
    m_pTcp = nullptr;
    CRef::Reset();
}

void CKivFrame::SetOwner(CKivTcp* tcp, unsigned maxPayload) {
    m_pTcp = tcp;
    if (maxPayload > 0)
        m_Packets.SetMaxBuffSize(maxPayload);
}

int CKivFrame::AddHead(uint32_t tag, uint16_t subStreamId, int type, int extra, uint8_t flags) {
    CKivBuff* h = GetEmptyKivBuff(kMediaHeadSize);
    unsigned char* p = h ? h->ChangePoint(kMediaHeadSize, 1) : nullptr;
    if (!p) {
        if (h)
            h->Release();
        DebugStr("media frame %u/%u: no header buffer\n", tag, static_cast<unsigned>(subStreamId));
        return 0;
    }
    MediaHeadWrite(p, tag, subStreamId, type, extra, flags);
    m_Packets.AddBuff(h);
    h->Release();
    return 1;
}

int CKivFrame::AddBuff(uint32_t tag, uint16_t subStreamId, const unsigned char* data, int len, int type, int extra,
                       uint8_t flags) {
    if (len < 0 || (len > 0 && !data))
        return 0;
    if (!AddHead(tag, subStreamId, type, extra, flags))
        return 0;
    // An empty payload still makes a frame: its header goes out alone, so
    // nothing queued behind it waits for bytes that never come.
    if (len > 0 && !m_Packets.AddBuff(data, len, 1)) {
        m_Packets.Clear();
        return 0;
    }
    return 1;
}

int CKivFrame::AddBuff(uint32_t tag, uint16_t subStreamId, CKivBuff* payload, int type, int extra, uint8_t flags) {
    if (!payload || !AddHead(tag, subStreamId, type, extra, flags))
        return 0;
    if (payload->GetLen() > 0)
        m_Packets.AddBuff(payload);
    return 1;
}

int CKivFrame::AddBuff(uint32_t tag, uint16_t subStreamId, CFifoArray& parts, int type, int extra, uint8_t flags) {
    if (!AddHead(tag, subStreamId, type, extra, flags)) {
        parts.Clear();
        return 0;
    }
    while (CKivBuff* b = parts.GetBuff()) {
        m_Packets.AddBuff(b);
        b->Release();
    }
    return 1;
}
