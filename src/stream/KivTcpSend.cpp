// The stream's send paths (one buffer, whole packet queues, blocking and
// close-after-send variants, unreliable datagrams, send limits) and flow
// control in both directions: the receive window this side announces with
// command 111, and the peer's window that stops and restarts sending.

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivFifoList.h"
#include "base/UdpHead.h"
#include "engine/RefJob.h"
#include "stream/KivTcp.h"

namespace {

uint64_t NowMs() { return GetTimer()->GetTickCount(); }

uint64_t SpanMs(uint64_t now, uint64_t t) { return now > t ? now - t : t - now; }

// BlockSendBuff without a time-out of its own.
constexpr uint64_t kBlockSendDefaultMs = 60000;
// Polling step of the blocking calls; a send-room wake-up ends it early.
constexpr unsigned long kBlockPollMs = 10;
// The payload command 111 carries: the free window, u32 big-endian.
constexpr int kWndUpdatePayload = 4;
constexpr int kCmdWndUpdate = 111;
// GetSuggesBitrate: below this many queued bytes the link is nearly idle and
// may go faster; above, a queue of two windows or more asks it to go slower.
constexpr int64_t kBitrateIdleQueue = 10239;
constexpr int64_t kBitrateWindows = 16;
// InternalSendBuff: nothing queued, and no cipher failure.
constexpr int kSendRefused = -2;
// A packet size the configuration may ask for: header plus at least one
// byte, within what the FIFO's 16-bit payload size holds.
constexpr int32_t kMaxPacketSize = 65535;

// An operation's data is queued: it counts as one message (channel 0) or one
// buffer (channel 1) sent. Always 1, the operation's result.
long Accepted(CKivInfo& info, int channel) {
    if (channel == 0)
        info.m_nMsgsSent += 1;
    else
        info.m_nBuffsSent += 1;
    return 1;
}

// The guards SendBuffEx and SendBuffEx2 share; true when the stream may take data.
bool ExGuardsPass(bool closeRequested, bool sendEnabled, bool fileMode, bool connected) {
    return !closeRequested && sendEnabled && !fileMode && connected;
}

}  // namespace

// ---------------------------------------------------------------- one buffer

long CKivTcp::QueueOne(int channel, const unsigned char* data, int len, int frame, int end, const char* op) {
    const int r = InternalSendBuff(channel, data, len, frame, end);
    if (r == len)
        return Accepted(m_Sock.m_Info, channel);
    if (r == kCryptFailed && op)
        DebugStr("Faild to %s %d - %d\n", op, r, len);
    return 0;
}

int CKivTcp::InternalSendBuff(int channel, const unsigned char* data, int len, int frame, int end) {
    const int ch = channel == 1 ? 1 : 0;
    // Multipath marks come with multipath sessions.
    const int sub = 0;
    int ok = 0;
    int crypt = 0;
    CKivBuff* enc = nullptr;
    {
        CSubLock lock(m_SendLock, "CKivTcp::InternalSendBuff");
        const int32_t packet = m_Sock.m_Cfg.w[KivCfg::kPacketSize];
        if (packet > kUdpHeadSize && packet <= kMaxPacketSize && m_nMaxPayload.load() + kUdpHeadSize != packet) {
            m_nMaxPayload.store(packet - kUdpHeadSize);
            m_Sock.m_SendFifo[0].SetMaxBuffSize(static_cast<unsigned>(packet - kUdpHeadSize));
            m_Sock.m_SendFifo[1].SetMaxBuffSize(static_cast<unsigned>(packet - kUdpHeadSize));
        }
        // Encrypted under the send lock, with the pair read once: per
        // channel the cipher sees the messages in their order on the wire.
        const unsigned char* p = data;
        int n = len;
        const KivCryptPair use = m_CryptLink.GetPair();
        if (m_CryptLink.IsActive(ch, use)) {
            crypt = m_CryptLink.EncryptData(this, ch, data, len, &enc, use);
            if (enc) {
                p = enc->GetBuff();
                n = crypt;
            }
        }
        if (crypt >= 0) {
            CFifoArray& fifo = m_Sock.m_SendFifo[ch];
            const int encrypted = enc ? 1 : 0;
            ok = frame ? fifo.BuildSendBuff2Frame(p, n, frame, sub, encrypted)
                       : fifo.BuildSendBuff(p, n, end, sub, encrypted);
            if (ok) {
                m_Sock.m_bIdle = 0;
                m_nLastQueued[ch] = fifo.GetMsgIndex();
            }
        }
    }
    if (enc)
        enc->Release();
    if (crypt == kCryptFailed) {
        NotifyCryptFail(2);
        return kCryptFailed;
    }
    if (crypt < 0 || !ok)
        return kSendRefused;
    PostFillBuff(ch);
    MpWakeSubs(ch);
    return len;
}

long CKivTcp::SendBuff(const unsigned char* data, int len) {
    if (m_CloseRequested.IsTagged() || !m_bSendEnabled)
        return 0;
    if (m_bFileMode)
        return 0;
    if (len <= 0) {
        DebugStr("SendBuff len == 0 or local tcp be closed\n");
        return 0;
    }
    if (IsFullBuffs(1))
        return 0;
    return QueueOne(1, data, len, 0, 1, "Send");
}

long CKivTcp::SendBuffEx(const unsigned char* data, int len) {
    if (!ExGuardsPass(m_CloseRequested.IsTagged() != 0, m_bSendEnabled != 0, m_bFileMode != 0, IsConnected() != 0))
        return 0;
    if (len <= 0) {
        DebugStr("SendBuffEx len == 0 or local tcp be closed\n");
        return 0;
    }
    CFifoArray& fifo = m_Sock.m_SendFifo[1];
    bool limited = false;
    const int32_t delay = m_nMaxSendDelay.load(std::memory_order_relaxed);
    const int32_t size = m_nMaxSendSize.load(std::memory_order_relaxed);
    if (delay > 0) {
        const uint32_t age = fifo.GetFirstBuffTimeSpanTickCount();
        if (age >= static_cast<uint32_t>(delay)) {
            DebugStr("data is to delay ms:%d - datalen:%lld\n", static_cast<int>(age),
                     static_cast<long long>(fifo.GetTotalBuffLength()));
            limited = true;
        }
    }
    if (!limited && size > 0 && fifo.GetTotalBuffLength() > size) {
        DebugStr("data is to delay datasize:%d - datalen:%lld\n", size,
                 static_cast<long long>(fifo.GetTotalBuffLength()));
        limited = true;
    }
    if (limited) {
        if (m_bBreakOnSendLimit.load(std::memory_order_relaxed))
            TrigBroken(1);
        return 0;
    }
    return QueueOne(1, data, len, 0, 1, "SendBuffEx");
}

long CKivTcp::SendBuffEx2(const unsigned char* data, int len) {
    if (!ExGuardsPass(m_CloseRequested.IsTagged() != 0, m_bSendEnabled != 0, m_bFileMode != 0, IsConnected() != 0))
        return 0;
    if (len <= 0) {
        DebugStr("SendBuffEx2 len == 0 or local tcp be closed\n");
        return 0;
    }
    // No end mark: these bytes join the data queued after them.
    return QueueOne(1, data, len, 0, 0, "SendBuffEx");
}

long CKivTcp::SendMsg(const unsigned char* data, int len) {
    if (!IsConnected())
        return 0;
    return QueueOne(0, data, len, 0, 1, nullptr);
}

long CKivTcp::SendBuffFrame(const unsigned char* data, int len, long force) {
    if (!force && IsFullBuffs(1))
        return 0;
    return QueueOne(1, data, len, 1, 1, "Send");
}

long CKivTcp::SendMsgFrame(const unsigned char* data, int len, long force) {
    if (!force && IsFullBuffs(0))
        return 0;
    return QueueOne(0, data, len, 1, 1, "Send");
}

long CKivTcp::_SendBuff(const unsigned char* data, int len, long frame) {
    if (IsFullBuffs(1))
        return 0;
    return QueueOne(1, data, len, frame ? 1 : 0, 1, "Send");
}

// ---------------------------------------------------------------- packet queues

long CKivTcp::SendArray(CFifoArray* queue, int channel, long post, long frame, long force) {
    if (!queue || queue->GetTotalBuffLength() < 1)
        return 0;
    const int ch = channel == 1 ? 1 : 0;
    if (!force && IsFullBuffs(ch))
        return 0;
    int ok = 0;
    int crypt = 0;
    CKivBuff* enc = nullptr;
    {
        CSubLock lock(m_SendLock, "CKivTcp::SendArray");
        CFifoArray& fifo = m_Sock.m_SendFifo[ch];
        const KivCryptPair use = m_CryptLink.GetPair();
        if (m_CryptLink.IsActive(ch, use)) {
            // The gathered bytes as one encrypted message, under the lock
            // for the same order guarantee as one buffer.
            crypt = m_CryptLink.EncryptArray(this, ch, queue, &enc, use);
            if (enc) {
                ok = frame ? fifo.BuildSendBuff2Frame(enc->GetBuff(), crypt, 1, 0, 1)
                           : fifo.BuildSendBuff(enc->GetBuff(), crypt, 1, 0, 1);
                if (!ok)
                    DebugStr("stream %u could not queue %d encrypted bytes of a packet queue\n",
                             static_cast<unsigned>(GetStreamID()), crypt);
            } else if (crypt == 0) {
                ok = 1;  // nothing was left to send
            }
        } else {
            // The FIFO's own answer: a message it could not frame stays in queue.
            ok = frame ? fifo.BuildSendBuff2Frame(queue, 1, 0) : fifo.BuildSendBuff(queue, 0);
        }
        if (ok) {
            m_Sock.m_bIdle = 0;
            m_nLastQueued[ch] = fifo.GetMsgIndex();
        }
    }
    if (enc)
        enc->Release();
    if (crypt == kCryptFailed) {
        NotifyCryptFail(2);
        return 0;
    }
    if (!ok)
        return 0;
    if (post) {
        PostFillBuff(ch);
        MpWakeSubs(ch);
    }
    return 1;
}

namespace {
// The packet queue of a list the library made; null (logged) for any other.
CFifoArray* ListFifo(IKivFifoList* list, const char* op) {
    CKivFifoList* l = dynamic_cast<CKivFifoList*>(list);
    if (!l) {
        DebugStr("%s refused a list the library did not make\n", op);
        return nullptr;
    }
    return l->GetFifo();
}
}  // namespace

long CKivTcp::SendBuffList(IKivFifoList* list) {
    if (m_bFileMode)
        return 0;
    if (!m_Sock.IsConnected()) {
        DebugStr("Tcp is no connected\n");
        return 0;
    }
    if (m_pTembrix && m_pTembrix->IsEngineClosing())
        return 0;
    CFifoArray* q = ListFifo(list, "SendBuffList");
    return q ? SendArray(q, 1, 1, 0, 0) : 0;
}

long CKivTcp::SendMsgList(IKivFifoList* list) {
    if (!m_Sock.IsConnected()) {
        DebugStr("Tcp is no connected\n");
        return 0;
    }
    if (m_pTembrix && m_pTembrix->IsEngineClosing())
        return 0;
    CFifoArray* q = ListFifo(list, "SendMsgList");
    return q ? SendArray(q, 0, 1, 0, 0) : 0;
}

long CKivTcp::SendBuffListFrame(IKivFifoList* list, long force) {
    if (!m_Sock.IsConnected()) {
        DebugStr("Tcp is no connected\n");
        return 0;
    }
    CFifoArray* q = ListFifo(list, "SendBuffListFrame");
    return q ? SendArray(q, 1, 1, 1, force) : 0;
}

long CKivTcp::SendMsgListFrame(IKivFifoList* list, long force) {
    if (!m_Sock.IsConnected()) {
        DebugStr("Tcp is no connected\n");
        return 0;
    }
    CFifoArray* q = ListFifo(list, "SendMsgListFrame");
    return q ? SendArray(q, 0, 1, 1, force) : 0;
}

// ---------------------------------------------------------------- back-pressure and queries

long CKivTcp::IsFullBuffs(int channel) {
    if (m_pTembrix && m_pTembrix->IsEngineClosing())
        return 1;
    if (channel == 0)
        return 0;
    if (m_CloseRequested.IsTagged())
        return 1;
    if (m_bMpMaster.load())
        return MpIsFullBuffs();
    return m_Sock.IsFullBuffs(channel);
}

int64_t CKivTcp::GetUncheckedUserBuffSize(int channel) {
    if (channel < 0 || channel > 1)
        return 0;
    const CBuffMapLists& ring = m_Sock.m_SendChannel[channel].SendRing();
    return static_cast<int64_t>(ring.m_nHeldBytes) - ring.m_nAckedBytes;
}

void CKivTcp::SetMaxSendBuffDelayAndSize(int delayMs, int bytes, int breakLink) {
    m_nMaxSendDelay.store(delayMs, std::memory_order_relaxed);
    m_nMaxSendSize.store(bytes, std::memory_order_relaxed);
    m_bBreakOnSendLimit.store(breakLink ? 1 : 0, std::memory_order_relaxed);
}

int64_t CKivTcp::GetSendBuffDelay() { return m_Sock.m_SendFifo[1].GetFirstBuffTimeSpanTickCount(); }

void CKivTcp::ClearNoSendData() { PostRunEvent(kJobClearNoSendData, nullptr, 0); }

void CKivTcp::SetMaxDataWindowSize(int channel, unsigned long packets) {
    if (channel < 0) {
        DebugStr("SetMaxDataWindowSize refused channel %d\n", channel);
        return;
    }
    if (channel > 1)
        return;
    // The configuration word is signed 32-bit, and a window of no slots
    // would never take a packet.
    if (packets == 0 || packets > static_cast<unsigned long>(INT32_MAX)) {
        DebugStr("SetMaxDataWindowSize refused %lu packets\n", packets);
        return;
    }
    const uint32_t n = static_cast<uint32_t>(packets);
    m_Sock.m_Cfg.w[KivCfg::kMsgWindow + channel] = static_cast<int32_t>(n);
    m_Sock.m_SendChannel[channel].SetWindowSize(n);
    m_Sock.m_RecvChannel[channel].SetWindowSize(n);
}

int64_t CKivTcp::GetSuggesBitrate() {
    const int64_t queued = m_Sock.GetAppBuffAndKivWndBuffSize();
    const int64_t w = m_Sock.GetExpectWindowSize();
    const int64_t speed = m_Sock.m_BewCounter.m_nAvgRate.Get();
    // 64-bit: a window of a few megabytes already overflows 105 x 16 x w in 32 bits.
    const int64_t m = std::max(kBitrateWindows * std::min<int64_t>(w, INT64_MAX / 128), speed);
    int64_t r;
    if (queued > kBitrateIdleQueue)
        r = queued < 2 * w ? m : m / 10 * 9 + m % 10 * 9 / 10;
    else
        r = m / 100 * 105 + m % 100 * 105 / 100;
    return std::min<int64_t>(std::max<int64_t>(r, 0), INT32_MAX);
}

// ---------------------------------------------------------------- blocking and closing sends

long CKivTcp::BlockSendBuff(int channel, const unsigned char* data, int len, int timeoutMs) {
    if (channel != 0 && channel != 1) {
        DebugStr("BlockSendBuff refused channel %d\n", channel);
        return 0;
    }
    const uint64_t limit = timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : kBlockSendDefaultMs;
    const uint64_t start = NowMs();
    bool queued = false;
    while (IsConnected() && SpanMs(NowMs(), start) < limit) {
        if ((channel == 1 ? SendBuff(data, len) : SendMsg(data, len)) == 1) {
            queued = true;
            break;
        }
        Wait(kBlockPollMs);
    }
    if (!queued)
        return 0;
    // A link that went down has dropped its queues: "all sent" then means
    // nothing, so the drain counts only while the link is up.
    for (;;) {
        if (!IsConnected())
            return -2;
        if (m_Sock.IsAllSendDone(channel))
            return len;
        if (SpanMs(NowMs(), start) >= limit)
            return len;  // queued on a live link: it still goes out
        Wait(kBlockPollMs);
    }
}

long CKivTcp::BlockWaitForAllSendDone() {
    for (;;) {
        if (!IsConnected())
            return -1;
        if (m_Sock.IsAllSendDone(1) && m_Sock.IsAllSendDone(0))
            return 1;
        Wait(kBlockPollMs);
    }
}

long CKivTcp::SendAndClose(const unsigned char* data, int len, int closeDelayMs) {
    if (data && len > 0) {
        if (!SendBuffEx(data, len))
            return 0;
    } else if (!IsConnected()) {
        return SendBuffEx(data, len);
    }
    m_nCloseDelay.store(closeDelayMs);
    Close(1);
    return 1;
}

long CKivTcp::SendAllDoneAndClose() {
    m_bSendAllDone = 1;
    return Close(1);
}

// ---------------------------------------------------------------- unreliable datagrams

int CKivTcp::__DSendKivBuff2(sockaddr*, const unsigned char* data, int len) {
    if (!m_Sock.IsConnected() || len < 1 || !data)
        return 0;
    // These datagrams never pass the cipher: say so once where the
    // stream's messages do.
    const KivCryptPair use = m_CryptLink.GetPair();
    if ((m_CryptLink.IsActive(kCryptChannelMsg, use) || m_CryptLink.IsActive(kCryptChannelData, use)) &&
        m_CryptLink.FirstClearDatagramNote())
        DebugStr("stream %u sends unreliable datagrams in the clear beside encrypted messages\n",
                 static_cast<unsigned>(GetStreamID()));
    // One datagram, with room for the relay trailer a relayed link adds.
    if (len > kMaxPacketSize - kUdpHeadSize - kUdpTailSize) {
        DebugStr("__DSendKivBuff2 refused %d bytes\n", len);
        return 0;
    }
    CKivBuff* b = GetEmptyKivBuff(len + kUdpHeadSize);
    unsigned char* d = b->ChangeDataPoint(len);
    if (!d) {
        b->Release();
        return 0;
    }
    UdpHead h{};
    h.nDesStreamID = GetDesStreamID();
    h.bType = kUdpTypeUnreliable;
    memcpy(d, &h, sizeof(h));
    memcpy(d + kUdpHeadSize, data, static_cast<size_t>(len));
    b->CpyPtrHead();
    b->SetTo(m_Sock.SubUdp());
    b->SetToAddr(m_Sock.GetRemoteAddr());
    m_Sock.RowSendBuff(b);
    b->Release();
    m_Sock.PostSendEvent();
    return len;
}

// ---------------------------------------------------------------- the receive window

int32_t CKivTcp::GetRecvRemainingWindow() {
    // A path delivers into its master: the master's room is what it announces.
    if (IsMpMember() && !m_bMpMaster.load()) {
        CKivTcp* m = GetMpMasterTcp();
        if (m && m != this) {
            const int32_t w = m->GetRecvRemainingWindow();
            m->Release();
            return w;
        }
        if (m)
            m->Release();
    }
    const int64_t used = std::max<int64_t>(m_nRecvPending.load(std::memory_order_seq_cst),
                                           m_nAppRecvWindow.load(std::memory_order_relaxed));
    const int64_t free = static_cast<int64_t>(m_nFlowControlWindow.load(std::memory_order_relaxed)) - used;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(free, 0), INT32_MAX));
}

void CKivTcp::SetFlowControlWindow(int bytes) {
    if (bytes <= 0 || bytes == m_nFlowControlWindow.load(std::memory_order_relaxed))
        return;
    m_nFlowControlWindow.store(bytes, std::memory_order_relaxed);
    if (m_pTembrix) {
        m_bWindowUpdateForced.store(1, std::memory_order_relaxed);
        TryPostWndUpdNow();
    }
}

void CKivTcp::UpdateRecvPendingSize(int change, long sendNow) {
    m_nRecvPending.fetch_add(change, std::memory_order_seq_cst);
    IKivTcpSink* sink = GetTcpSink();
    if (!sink)
        return;
    int64_t app;
    {
        CCallBackTimeOut w("OnQueryRecvBufferWindow", kCallBackMs);
        app = static_cast<int32_t>(sink->OnQueryRecvBufferWindow(this));
    }
    m_nAppRecvWindow.store(app, std::memory_order_relaxed);
    const int32_t free = GetRecvRemainingWindow();
    const bool closed = IsRecvWindowClosed();
    if ((!closed && free <= 0) || (closed && change < 0 && free > 0)) {
        if (sendNow)
            SendWindowUpdateInternalMsg();
        else
            TryPostWndUpdNow();
    }
}

void CKivTcp::SendWindowUpdateInternalMsg() {
    const int64_t used = std::max<int64_t>(m_nRecvPending.load(std::memory_order_seq_cst),
                                           m_nAppRecvWindow.load(std::memory_order_relaxed));
    const int64_t free = static_cast<int64_t>(m_nFlowControlWindow.load(std::memory_order_relaxed)) - used;
    unsigned char p[kWndUpdatePayload];
    KivStoreBe32(p, free > 0 ? static_cast<uint32_t>(std::min<int64_t>(free, INT32_MAX)) : 0u);
    m_Sock.SendKivInternalMsg(p, kWndUpdatePayload, kCmdWndUpdate);
    m_bWindowClosed.store(free > 0 ? 0 : 1, std::memory_order_relaxed);
}

int CKivTcp::TryPostWndUpdNow() {
    if (!m_pTembrix || IsLocalClose())
        return -1;
    if (m_bWindowJobPending.exchange(1, std::memory_order_relaxed))
        return 0;
    if (m_pTembrix->PostRunEvent(this, DOWNDUPDATE, nullptr, 0) != 0) {
        m_bWindowJobPending.store(0, std::memory_order_relaxed);
        return -1;
    }
    return 1;
}

bool CKivTcp::WindowUpdateDue() {
    const int32_t free = GetRecvRemainingWindow();
    return IsRecvWindowClosed() ? free > 0 : free <= 0;
}

void CKivTcp::OnWindowUpdateJob() {
    m_bWindowJobPending.store(0, std::memory_order_relaxed);
    // Closing and reopening can be asked for by a read, the 50 ms watch and
    // job 28 alike: only the first of them on this thread still has news for
    // the peer. A new flow-control window is news of its own.
    if (m_bWindowUpdateForced.exchange(0, std::memory_order_relaxed) || WindowUpdateDue())
        SendWindowUpdateInternalMsg();
}

void CKivTcp::OnTimerWindowUpdate() {
    if (WindowUpdateDue())
        SendWindowUpdateInternalMsg();
}

void CKivTcp::WatchRecvWindow() {
    if (!IsRecvWindowClosed())
        return;
    IKivTcpSink* sink = GetTcpSink();
    if (!sink)
        return;
    int64_t app;
    {
        CCallBackTimeOut w("OnQueryRecvBufferWindow", kCallBackMs);
        app = static_cast<int32_t>(sink->OnQueryRecvBufferWindow(this));
    }
    m_nAppRecvWindow.store(app, std::memory_order_relaxed);
    if (GetRecvRemainingWindow() > 0)
        m_Sock.m_nTimerWork.fetch_or(CKivSocket::kTimerWorkWindow, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- the peer's window

void CKivTcp::SetRemoteRecvWindow(int window, long fromRecvThread) {
    if (m_LinkState.SetRemoteRecvWindow(window))
        OnRemoteWindowResumed(fromRecvThread);
}

void CKivTcp::OnRemoteWindowResumed(long fromRecvThread) {
    WakeMediaIfQueued();
    const bool data = m_Sock.m_SendFifo[1].GetCount() > 0;
    const bool msgs = m_Sock.m_SendFifo[0].GetCount() > 0;
    if (!data && !msgs) {
        SetEvent();
        return;
    }
    // On the receiving thread only work bits are given: the worker's pass
    // fills the channels, sends and enters the 1 ms walk. A window reopened
    // by an acknowledgement would otherwise wait for data that never comes.
    if (!fromRecvThread) {
        m_Sock.m_bIdle = 0;
        RegisterToSendList();
    }
    if (data) {
        PostFillBuff(1);
        MpWakeSubs(1);
    }
    if (msgs) {
        PostFillBuff(0);
        MpWakeSubs(0);
    }
}
