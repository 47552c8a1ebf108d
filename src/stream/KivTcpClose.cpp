// The stream's connect outcome, its close (at once, delayed, after all was
// sent), a broken link, reconnect, and the tests by which the engine lets a
// closed stream go.

#include <strings.h>

#include <algorithm>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "engine/RefJob.h"
#include "link/KivCfg.h"
#include "stream/KivTcp.h"

const uint32_t CKivTcp::st_wndsize[CKivTcp::kWndSizeCount] = {16384, 64,   128,   256,   512,   1024,  2048,
                                                              4096,  8192, 16384, 32768, 65536, 131072};

namespace {
uint64_t NowMs() { return static_cast<uint64_t>(GetTimer()->GetTickCount()); }
constexpr int kEventConnect = 100;
constexpr uint8_t kInternalP2pLink = 2;
constexpr uint8_t kInternalMultipath = 3;
// A stream without life leaves the client table once it has been idle this long.
constexpr int64_t kDropIdleMs = 3000;
constexpr int64_t kDropQuietMs = 2000;
// The machine's close checks run once a second.
constexpr int32_t kCloseStepMs = 1000;
int64_t SinceMs(uint64_t now, uint64_t t) {
    const int64_t d = static_cast<int64_t>(now - t);
    return d < 0 ? -d : d;
}
}  // namespace

// ---------------------------------------------------------------- connect outcome

void CKivTcp::OnPreConnected() {
    if (m_Sock.m_SendChannel[1].SendRing().GetSize() == 0) {
        uint32_t w;
        if (m_ConnectInfo.wndIndex != 0) {
            w = st_wndsize[m_ConnectInfo.wndIndex % kWndSizeCount];
            DebugStr("%d set set wndsize %d\n", static_cast<int>(GetLinkDirect()), static_cast<int>(w));
        } else {
            const int32_t* cfg = m_pTembrix ? m_pTembrix->GetPreCreateKivTcpCfg() : nullptr;
            const int32_t c = cfg ? cfg[KivCfg::kByteWindow] : KivCfg::kDefaults[KivCfg::kByteWindow];
            if (c > 0) {
                w = static_cast<uint32_t>(c);
            } else {
                w = st_wndsize[0];
                DebugStr("tcp %u window %d refused, %u packets taken\n", static_cast<unsigned>(GetStreamID()), c,
                         static_cast<unsigned>(w));
            }
        }
        SetMaxDataWindowSize(1, w);
    }
    if (m_Sock.m_SendChannel[0].SendRing().GetSize() == 0)
        SetMaxDataWindowSize(0, kMsgWindowPackets);
}

void CKivTcp::OnConnected(const sockaddr*, int code) {
    if (code == 0)
        m_Mp.connectedType.store(GetLinkInternalType());
    // Multipath paths report through their session; P2P links are plain
    // streams until their race exists.
    if (GetLinkInternalType() == kInternalMultipath) {
        OnMpConnected(code);
        if (GetLinkDirect() == 1)
            m_ConnectEvent.SetEvent();
        SetEvent();
        return;
    }
    // A failed attempt of a P2P request gives its attempt back; the last one
    // reports the request's failure.
    if (GetLinkInternalType() == kInternalP2pLink && code != 0 && GetLinkDirect() == 1 && m_pLinkBuff) {
        OnP2pAttemptFailed();
        m_ConnectEvent.SetEvent();
        SetEvent();
        return;
    }
    if (GetLinkInternalType() == kRegisterTunnelType && !OnRegisterOutcome(code)) {
        if (GetLinkDirect() == 1)
            m_ConnectEvent.SetEvent();
        SetEvent();
        return;
    }
    if (!GetTcpSink())
        DebugStr("Kiv OnConnected no callback sink %d - %d\n", static_cast<int>(GetStreamID()),
                 static_cast<int>(GetLinkType()));
    FireEvent(kEventConnect, nullptr, code);
    if (GetLinkDirect() == 1)
        m_ConnectEvent.SetEvent();
    SetEvent();
}

void CKivTcp::OnConnectFailed(int code) {
    if (GetLinkInternalType() == kInternalMultipath) {
        HandleMpConnectFailed(code);
        return;
    }
    Reconnect();
}

void CKivTcp::Reconnect() {
    if (m_bRemovedByApp || GetLinkDirect() != 1)
        return;
    if (GetLinkInternalType() == kInternalP2pLink) {
        DebugStr("Reconnect skipped: P2P link %u-%u cannot reconnect (remote address unknown)\n",
                 static_cast<unsigned>(GetStreamID()), static_cast<unsigned>(GetDesStreamID()));
        return;
    }
    if (!(m_ConnectInfo.flags & kKivConnectAutoReconnect))
        return;
    KivConnectInfo info = m_ConnectInfo;
    info.flags &= static_cast<uint8_t>(~kKivConnectInternalTypeMask);
    const std::string host = m_Sock.m_strHost;
    const uint16_t port = static_cast<uint16_t>(m_Sock.m_nPort);
    DebugStr("stream %u - %u begin to reconnect %s-%d\n", static_cast<unsigned>(GetStreamID()),
             static_cast<unsigned>(GetDesStreamID()), host.c_str(), static_cast<int>(port));
    const int32_t cfgValue = m_Sock.m_Cfg.w[KivCfg::kExpectLoss];
    const int32_t rate = m_Sock.m_Cfg.w[KivCfg::kFixedRate];
    CKivBuff* init = m_pLocalInitData;
    if (init)
        init->AddRef();
    if (ITembrix* e = GetTembrix()) {
        IKivTcp* n = e->Connect(host.c_str(), port, 0, GetUserData(), static_cast<uint64_t>(rate), cfgValue, nullptr,
                                &info, init, 0);
        if (n) {
            if (m_pBindUserData)
                n->BindUserData(m_pBindUserData->GetBuff(), m_pBindUserData->GetLen());
            // The application learns of the new stream through OnStreamConnect.
            n->ReleaseLife();
        }
    }
    if (init)
        init->Release();
}

// ---------------------------------------------------------------- close

long CKivTcp::Close(long delayMs) {
    if (m_CloseRequested.IsTagged() || !m_CloseRequested.TryTagTrue())
        return 0;
    m_bSendEnabled = 0;
    m_tCloseRequest = NowMs();
    m_LinkState.m_bDelayedClose = delayMs != 0;
    const unsigned id = GetStreamID(), des = GetDesStreamID();
    if (!m_Sock.IsNetStateConnected()) {
        DebugStr("kivtcp %u not connected,so local destroy\n", id);
        PostRunEvent(DOLOCALCLOSE, nullptr, 0);
        return 1;
    }
    DebugStr("tcp close Sid:%u - des:%u - IsConnected:%d - %d - %d\n", id, des, static_cast<int>(IsConnected()),
             static_cast<int>(delayMs), static_cast<int>(GetLinkDirect()));
    if (m_Sock.IsNetStateConnected()) {
        // Up to a second keeps the delay the stream has (the reset's, or
        // what SendAndClose chose).
        if (delayMs > kShortCloseDelayMs)
            m_nCloseDelay = static_cast<int32_t>(std::min<long>(delayMs, kMaxCloseDelayMs));
        DebugStr("kivtcp::close delay %d ms to be closed %u - %u\n", static_cast<int>(m_nCloseDelay), des, id);
        // A delayed close completes in the machine's one-second step.
        if (delayMs == 0)
            PostRunEvent(DODELAYCLOSE, nullptr, 0);
        return 1;
    }
    PostRunEvent(DOLOCALCLOSE, nullptr, 0);
    return 1;
}

void CKivTcp::DoDelayClose() {
    if (m_Sock.IsNetStateConnected())
        m_Sock.DoDelayClose();
    else
        PostRunEvent(DOLOCALCLOSE, nullptr, 0);
}

void CKivTcp::InternalClose() {
    // A link that never connected has nothing to close; multipath session
    // state comes with multipath.
    if (!m_Sock.IsNetStateConnected())
        return;
    m_Sock.Close();
    m_Sock.ClearBuffs();
    if (!m_bMpMaster) {
        // The interrupted transfers are reported before they are stopped.
        m_File.OnRemoteBroken();
        m_File.Close();
        m_File.SetFileSink(nullptr);
    }
    m_MediaPush._ClearFrames();
    m_tLastActivity.store(NowMs(), std::memory_order_relaxed);
    // Every waiter returns.
    SetEvent();
    m_ConnectEvent.SetEvent();
    m_CloseEvent.SetEvent();
    m_WaitEvent.SetEvent();
}

int32_t CKivTcp::CloseWaitLimitMs() {
    // The machine's own bounds: the delayed close waits at most `limit` for
    // the data to drain, the FIN at most `limit` for its answer, each checked
    // by a one-second step.
    const int64_t rto = std::max<int64_t>(static_cast<int64_t>(m_Sock.m_Rtt.m_nLatest.Get()) + 100,
                                          static_cast<int64_t>(m_Sock.m_Rtt.m_nT2.Get()));
    const int64_t limit = std::max<int64_t>(4 * rto, m_nCloseDelay);
    return static_cast<int32_t>(std::min<int64_t>(2 * limit + 3 * kCloseStepMs, kMaxCloseDelayMs));
}

long CKivTcp::WaitForClose() {
    DebugStr("Tcp::into WaitForClose...\n");
    if (!m_Sock.IsNetStateConnected()) {
        Destroy();
        return 1;
    }
    const uint64_t start = NowMs();
    m_CloseEvent.Wait(0);
    Close(1);
    const int closed = m_CloseEvent.Wait(static_cast<unsigned long>(CloseWaitLimitMs()));
    const int spent = static_cast<int>(SinceMs(NowMs(), start));
    if (closed)
        DebugStr("Wait for stream %d close ok spend %d ms\n", static_cast<int>(GetStreamID()), spent);
    else
        DebugStr("Wait for stream %d close faild spend %d ms\n", static_cast<int>(GetStreamID()), spent);
    ReleaseLife();
    return closed ? 1 : 0;
}

// ---------------------------------------------------------------- broken link

long CKivTcp::TrigBroken(long withSubs) {
    if (!m_pTembrix || IsLocalClose() || m_bRemovedByApp)
        return 0;
    if (withSubs && m_bMpMaster.load())
        TrigBrokenSubs();
    PostRunEvent(DOTRIGBROKENEVENT, nullptr, kBrokenByTrigger);
    return 1;
}

void CKivTcp::OnRemoteBroken(int code) {
    // A master whose own link goes keeps taking data: its paths carry the
    // session on, and it ends only with the session.
    if (!m_bMpMaster.load())
        m_bSendEnabled = 0;
    m_bRemoteBroken = 1;
    if (m_CloseRequested.IsTagged())
        PostRunEvent(DOLOCALCLOSE, nullptr, code);
    else
        PostRunEvent(DOREMOTECLOSE, nullptr, code);
}

void CKivTcp::DoRemoteClose() {
    if (!m_Sock.IsNetStateConnected())
        return;
    // The sink as it was before the close.
    IKivTcpSink* sink = GetTcpSink();
    CCallBackTimeOut w("CTembrixImp::DOREMOTECLOSE", kCallBackMs);
    DebugStr("OnStreamBroken Direct:%d - Mode:%d - %u - %u mp:%d - master:%d addr=%p\n",
             static_cast<int>(GetLinkDirect()), static_cast<int>(IsTransLink()), static_cast<unsigned>(GetStreamID()),
             static_cast<unsigned>(GetDesStreamID()), m_LinkState.m_bMultipathMember ? 1 : 0,
             static_cast<int>(m_bMpMaster), static_cast<void*>(this));
    if (IsMpMember()) {
        CpyResendBuffToMaster(1);
        InternalClose();
        // The broken handling tells the coordinator, once.
        if (m_bMpMaster.load() && m_Mp.coord.GetSubCount() > 0)
            DebugStr("[DOREMOTECLOSE] Master %u disconnected, DEFER Master_Broken waiting for subs\n",
                     static_cast<unsigned>(GetStreamID()));
        OnMpBroken();
        return;
    }
    CloseAndReportBroken(sink);
}

// Jobs 8 and 27 end alike: the local close, the broken event (a P2P link
// only when it won its race), and the reconnect of a stream that asks for it.
void CKivTcp::CloseAndReportBroken(IKivTcpSink* sink) {
    InternalClose();
    if (GetLinkInternalType() == kInternalP2pLink) {
        if (m_bP2pWon && sink)
            sink->OnStreamBroken(this);
        return;
    }
    if (sink)
        sink->OnStreamBroken(this);
    Reconnect();
}

void CKivTcp::DoTrigBroken() {
    if (IsMpMember() && GetLinkInternalType() != kInternalP2pLink) {
        DoMpTrigBroken();
        return;
    }
    const int direct = static_cast<int>(GetLinkDirect()), relay = static_cast<int>(IsTransLink());
    const unsigned id = GetStreamID(), des = GetDesStreamID();
    DebugStr("Trig 2 OnStreamBroken Direct:%d - Mode:%d - %u - %u\n", direct, relay, id, des);
    if (!m_Sock.IsNetStateConnected())
        return;
    IKivTcpSink* sink = GetTcpSink();
    CCallBackTimeOut w("CTembrixImp::DOTRIGBROKENEVENT", kCallBackMs);
    DebugStr("Trig OnStreamBroken Direct:%d - Mode:%d - %u - %u\n", direct, relay, id, des);
    // The peer hears of it at once.
    m_Sock.PostCloseNotifyNow(1);
    CloseAndReportBroken(sink);
}

// ---------------------------------------------------------------- leaving the tables

bool CKivTcp::HasResidualBuffs() {
    return m_Sock.m_SendChannel[0].SendRing().GetCount() > 0 || m_Sock.m_SendChannel[1].SendRing().GetCount() > 0;
}

bool CKivTcp::IsDroped() {
    const bool local = IsLocalClose();
    // A master stays while its session may still come back.
    if (!local && m_bMpMaster.load() && MpMasterValued())
        return false;
    if (!local && m_Sock.GetState() <= kLinkConnected)
        return false;
    if (m_nLife.load(std::memory_order_seq_cst) > 0)
        return false;
    if (!local) {
        const uint64_t now = NowMs();
        if (SinceMs(now, GetLastActivity()) <= kDropIdleMs || SinceMs(now, m_Sock.m_tLastRecv) <= kDropQuietMs ||
            SinceMs(now, m_Sock.m_tClose) <= kDropQuietMs)
            return false;
        if (m_Sock.GetState() != kLinkClosed) {
            if (m_DropTagged.IsTagged())
                return true;
            m_DropTagged.Tag(1);
            if (m_Sock.GetState() != kLinkClosed)
                return true;
        }
    }
    // Packets still in a send ring hold references on the stream.
    if (m_ResidualCleanup.TryTagTrue() && HasResidualBuffs())
        InternalClose();
    return true;
}

bool CKivTcp::IsValued() {
    if (m_bRemovedByApp)
        return false;
    if (m_bMpMaster.load())
        return MpMasterValued();
    return m_Sock.GetState() <= kLinkConnected;
}

bool CKivTcp::SameReconnectTarget(const char* host, uint16_t port) {
    if (!host || !(m_ConnectInfo.flags & kKivConnectAutoReconnect) || GetLinkDirect() != 1)
        return false;
    return strcasecmp(m_Sock.m_strHost.c_str(), host) == 0 && m_Sock.m_nPort == port;
}
