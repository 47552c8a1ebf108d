#pragma once
// The stream's side of media push: how CMediaPush reaches its CKivTcp.

#include "media/MediaPush.h"

class CKivTcp;

class CKivTcpMediaSeam : public IMediaPushStream {
public:
    explicit CKivTcpMediaSeam(CKivTcp* t) : m_t(t) {}
    long IsConnected() override;
    long SendArray(CFifoArray* queue, int channel) override;
    CKivFrame* GetNewFrame() override;
    unsigned GetMaxPayload() override;
    void OnMediaPushLostFrame(uint32_t tag, uint16_t subStreamId, int code, int count) override;
    CTempArray<CKivBuff>* GetMediaQueue() override;
    CTempArray<CKivBuff>* PeekMediaQueue() override;
    void ClearMediaQueue() override;
    void WakeMedia() override;
    bool IsMediaClosed() override;
    uint16_t GetMediaStreamID() override;
    uint16_t GetMediaDesStreamID() override;

private:
    CKivTcp* m_t;
};
