// The file engine's commands, their dispatch, settings and life cycle.

#include "file/FileBase.h"

#include <cstring>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"

namespace {
void CopyShown(char* dst, size_t cap, const std::string& s) {
    const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}
}  // namespace

CFileBase::~CFileBase() {
    Close();
    ResetRead();
    ResetSend();
}

// ---------------------------------------------------------------- commands

void CFileBase::SendFileCmd(const void* payload, int len, int code) {
    if (len < 0 || (len > 0 && !payload))
        return;
    std::vector<unsigned char> cmd(static_cast<size_t>(len) + kInterCmdHeadSize, 0);
    cmd[kInterCmdMainOff] = kInterCmdMainFile;
    cmd[kInterCmdSubOff] = static_cast<unsigned char>(code);
    cmd[kInterCmdSub2Off] = 0;
    KivStoreBe32(&cmd[kInterCmdLengthOff], static_cast<uint32_t>(cmd.size()));
    if (len > 0)
        memcpy(&cmd[kInterCmdHeadSize], payload, static_cast<size_t>(len));
    const unsigned sid = m_pTcp->GetStreamID();
    // Several threads send file commands: a sequence is queued in its order,
    // or the peer's de-duplication would drop the one that came late.
    std::lock_guard<std::mutex> order(m_CmdMu);
    if (m_pTcp->IsMpMaster()) {
        KivStoreBe32(&cmd[kInterCmdSeqOff], m_pTcp->NextFileCmdSeq());
        DebugStr("[FileCmd] SEND MP-Master(sid=%u) cmd=%d len=%d\n", sid, code, static_cast<int>(cmd.size()));
    } else {
        if (!m_pTcp->IsConnected())
            return;
        KivStoreBe32(&cmd[kInterCmdSeqOff], m_pTcp->NextFileCmdSeq());
        DebugStr("[FileCmd] SEND SP(sid=%u) cmd=%d len=%d\n", sid, code, static_cast<int>(cmd.size()));
    }
    m_pTcp->SendInternalKivCmd(0, cmd.data(), static_cast<int>(cmd.size()));
}

void CFileBase::OnKivFileCmdMsg(const InterCmdBase& c) {
    switch (c.subcmd1) {
        case kFileCmdCreateFailed:
            OnCreateFailed(c);
            break;
        case kFileCmdDirBegin:
            OnDirBegin(c);
            break;
        case kFileCmdOffer:
            OnOffer(c);
            break;
        case kFileCmdAgree:
        case kFileCmdAgreeAt:
            OnAgree(c);
            break;
        case kFileCmdSameFile:
            OnSameFile();
            break;
        case kFileCmdCommitted:
            OnCommitted();
            break;
        case kFileCmdDeclined:
            OnDeclined(c);
            break;
        case kFileCmdStopped:
            OnStopped();
            break;
        case kFileCmdCancelAck:
            OnCancelAck();
            break;
        case kFileCmdCancel:
            OnRemoteCancelRecv();
            break;
        case kFileCmdStopAck:
            OnStopAck();
            break;
        case kFileCmdCrcReport:
            OnCrcReport(c);
            break;
        default:
            DebugStr("[FileCmd] sid=%u cmd=%d ignored\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
                     static_cast<int>(c.subcmd1));
            break;
    }
}

// ---------------------------------------------------------------- settings

void CFileBase::SetSaveFileDir(const char* dir) {
    std::lock_guard<std::mutex> g(m_PathMu);
    m_strSaveRoot = dir ? dir : "";
    m_strSaveRel.clear();
    m_bSaveDirSet = !m_strSaveRoot.empty();
}

void CFileBase::SetSaveFileName(const char* path) {
    std::lock_guard<std::mutex> g(m_PathMu);
    m_strSavePath = path ? path : "";
}

void CFileBase::SetBPLength(int64_t len) {
    // Blocks are written with one 32-bit count and staged in memory.
    if (len < kMinWriteBlock)
        len = kMinWriteBlock;
    if (len > kMaxWriteBlock)
        len = kMaxWriteBlock;
    m_nWriteBlock.store(len, std::memory_order_relaxed);
}

float CFileBase::GetPercent(long send) {
    uint64_t done, total;
    if (send) {
        if (!m_bSendAgreed.load())
            return 0.0f;
        done = m_nBytesSent.load();
        total = m_nSendLength.load();
    } else {
        if (!m_bRecvAccepted.load())
            return 0.0f;
        done = m_nBytesReceived.load();
        total = m_nOfferedLength.load();
    }
    if (total == 0)
        return 1.0f;
    if (done > total)
        done = total;
    return static_cast<float>(done * 100 / total) / 100.0f;
}

long CFileBase::IsDone(long send) {
    return send ? static_cast<long>(m_bSendDone.load()) : static_cast<long>(m_bRecvEnded.load());
}

const char* CFileBase::GetSendFileName() {
    std::lock_guard<std::mutex> g(m_PathMu);
    return m_szSendName;
}

const char* CFileBase::GetReadFileName() {
    std::lock_guard<std::mutex> g(m_PathMu);
    return m_szReadName;
}

void CFileBase::ShowReadName(const std::string& s) {
    std::lock_guard<std::mutex> g(m_PathMu);
    CopyShown(m_szReadName, sizeof m_szReadName, s);
}

void CFileBase::ShowSendName(const std::string& s) {
    std::lock_guard<std::mutex> g(m_PathMu);
    CopyShown(m_szSendName, sizeof m_szSendName, s);
}

KivFileSendTrace CFileBase::GetSendTrace() {
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    return m_Trace;
}

// ---------------------------------------------------------------- life cycle

void CFileBase::OnRemoteBroken() {
    m_pTcp->EndFileTransfer();
    IKivFSink* sink = Sink();
    bool recv = false, send = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_RecvMu);
        recv = m_bRecvAccepted.load() && !m_bRecvStopped.load() && !m_bRecvEnded.load();
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_SendMu);
        send = m_bSendAgreed.load() && !m_bSendStopped.load() && !m_bSendDone.load();
    }
    if (sink && recv)
        sink->OnRemoteCancel(m_pTcp, 1);
    if (sink && send)
        sink->OnRemoteCancel(m_pTcp, 0);
}

void CFileBase::Close() {
    StopRecieveFile();
    StopSendFile();
    {
        std::lock_guard<std::recursive_mutex> g(m_RecvMu);
        ReleaseWriteQueue();
        std::vector<unsigned char>().swap(m_Staging);
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_SendMu);
        m_ReadAhead.clear();
        m_nReadAheadBytes = 0;
    }
}

void CFileBase::Reset() {
    {
        std::lock_guard<std::mutex> g(m_PathMu);
        m_strSaveRoot.clear();
        m_strSaveRel.clear();
        m_bSaveDirSet = false;
        m_strSavePath.clear();
        m_szReadName[0] = 0;
        m_szSendName[0] = 0;
    }
    ResetRead();
    ResetSend();
    m_pSink.store(nullptr, std::memory_order_release);
    m_nWriteBlock.store(kDefaultWriteBlock, std::memory_order_relaxed);
    m_nRecvDuration.store(0);
    m_nSendDuration.store(0);
    m_bOfferBusy.store(false);
}
