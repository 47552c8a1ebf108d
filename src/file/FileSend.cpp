// The sending side of the file engine: the offer, the receiver's answers,
// read-ahead on the file worker, the session CRC report, cancel, and
// directory trees.

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/Crc32.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "file/FileBase.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"

namespace {
uint64_t NowMs() { return GetTimer()->GetTickCount(); }
// A blocking send looks at its stream at least this often.
constexpr int kBlockWaitMs = 20;

uint64_t MtimeMs(const struct stat& st) { return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000; }
}  // namespace

// ---------------------------------------------------------------- the offer

int CFileBase::SendFile(const char* path, int64_t dirMode, int64_t writable) {
    if (!m_pTcp->IsFileTransmitOn()) {
        DebugStr("Kiv Disable SendFiles\n");
        return -1;
    }
    if (!m_pTcp->IsConnected()) {
        DebugStr("KIV not connected\n");
        return -1;
    }
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        DebugStr("KIV access %d - %s faild \n", errno, path ? path : "");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    ResetSend();
    m_bSendOffered.store(1);
    m_bSendDone.store(0);
    m_strSendPath = path;
    ShowSendName(m_strSendPath);
    // A directory or device opens with "rb" and measures nonsense.
    if (!S_ISREG(st.st_mode) || !m_SendFile.OpenFile(path, writable)) {
        DebugStr("SendFile OpenFile file %s faild %d\n", path, static_cast<int>(writable));
        m_bSendOffered.store(0);
        return -3;
    }
    DebugStr("start send file %s \n", path);
    const uint64_t len = m_SendFile.GetFileLength();
    m_nSendLength.store(len);
    m_nBytesSent.store(0);
    m_bSendDone.store(0);
    m_bSendStopped.store(0);
    m_nSendCrc = 0;
    m_nSendSessionStart = 0;
    m_bReadComplete.store(0);
    FileInfo fi;
    memset(&fi, 0, sizeof fi);
    fi.length = len;
    m_SendFile.Read(fi.head, kFileHeadSample);
    m_SendFile.SeekTo(0, len / 2);
    m_SendFile.Read(fi.middle, kFileMiddleSample);
    if (len >= kFileTailSample) {
        m_SendFile.SeekTo(1, static_cast<uint64_t>(-static_cast<int64_t>(kFileTailSample)));
        m_SendFile.Read(fi.tail, kFileTailSample);
    } else {
        m_SendFile.Seek(0);
        m_SendFile.Read(fi.tail, kFileTailSample);
    }
    struct stat now;
    m_nSourceMtime = fstat(fileno(m_SendFile.Stream()), &now) == 0 ? MtimeMs(now) : MtimeMs(st);
    fi.mtimeMs = m_nSourceMtime;
    const char* base = Kiv_GetPathName(path);
    std::string name = base;
    const size_t plen = strlen(path);
    if (plen > 255) {
        DebugStr("warning ,its long path %d-%d", static_cast<int>(strlen(base)), static_cast<int>(plen));
        DebugStr("warning ,%s<<==>>%s", base, path);
    }
    if (dirMode && !m_strDirRoot.empty() && m_strDirRoot.size() < plen &&
        strncmp(path, m_strDirRoot.c_str(), m_strDirRoot.size()) == 0)
        name = std::string(path + m_strDirRoot.size() + 1);
    // A name that does not fit the offer is refused, never cut.
    if (name.size() > static_cast<size_t>(kFileNameMax)) {
        DebugStr("SendFile name of %d bytes does not fit the offer: %s\n", static_cast<int>(name.size()), path);
        m_SendFile.Close();
        m_bSendOffered.store(0);
        m_bSendStopped.store(1);
        return -3;
    }
    memcpy(fi.name, name.c_str(), name.size());
    m_SendFile.Seek(0);
    m_nReadPos = 0;
    // In file mode before the offer leaves: its answer may come at once.
    m_pTcp->EnterFileMode();
    SendFileCmd(&fi, kFileInfoSize, kFileCmdOffer);
    return 0;
}

// ---------------------------------------------------------------- answers

bool CFileBase::AnswerAllowed(const char* what) {
    if (m_bSendOffered.load() && !m_bSendAgreed.load() && !m_bSendStopped.load() && !m_bSendDone.load())
        return true;
    DebugStr("stray %s for no offered send ignored\n", what);
    return false;
}

void CFileBase::OnAgree(const InterCmdBase& c) {
    IKivFSink* sink = Sink();
    std::unique_lock<std::recursive_mutex> g(m_SendMu);
    if (!AnswerAllowed(c.subcmd1 == kFileCmdAgree ? "agree" : "agree at"))
        return;
    if (c.subcmd1 == kFileCmdAgree) {
        m_nBytesSent.store(0);
        m_bSendAgreed.store(1);
        DebugStr("Remote agree to send file %d\n", m_pTcp->IsFileModeOn() ? 1 : 0);
        if (sink) {
            sink->OnTransFileBegin(m_pTcp, m_strSendPath.c_str(), 1);
            DebugStr("OnTransFileBegin send file\n");
        }
        CheckTransFiles();
        return;
    }
    const uint64_t len = m_nSendLength.load();
    if (c.payloadLen < kFileAgreeAtSize || KivLoadLe64(c.payload) > len) {
        DebugStr("agree at a position outside the send (%d bytes, length %llu): send stopped\n", c.payloadLen,
                 static_cast<unsigned long long>(len));
        StopSendLocked();
        return;
    }
    const uint64_t p = KivLoadLe64(c.payload);
    if (sink) {
        sink->OnTransFileBegin(m_pTcp, m_strSendPath.c_str(), 1);
        sink->OnFileContinue(m_pTcp, p, 1);
        sink->OnFileWriteByts(m_pTcp, p);
    }
    DebugStr("File %d seek to %llu\n", m_SendFile.IsOpen(), static_cast<unsigned long long>(p));
    m_SendFile.SeekTo(0, p);
    m_nReadPos = p;
    m_nBytesSent.store(p);
    m_nBytesHanded.store(p);
    m_nSendSessionStart = p;
    m_nSendCrc = 0;
    m_bReadComplete.store(0);
    m_bSendAgreed.store(1);
    CheckTransFiles();
}

void CFileBase::OnSameFile() {
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    if (!AnswerAllowed("same file"))
        return;
    m_nBytesSent.store(m_nSendLength.load());
    m_nBytesHanded.store(m_nSendLength.load());
    m_bSendAgreed.store(1);
    if (IKivFSink* sink = Sink()) {
        sink->OnTransFileBegin(m_pTcp, m_strSendPath.c_str(), 1);
        DebugStr("KIV_FILE_READ_HAVE_OLDSAMEFILE OnTransFileBegin send file\n");
    }
}

void CFileBase::OnCommitted() {
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    if (!m_bSendOffered.load() || !m_bSendAgreed.load() || m_bSendDone.load())
        return;
    m_nSendDuration.store(NowMs() - m_nSendStartTime);
    m_pTcp->LeaveFileMode();
    m_nBytesSent.store(m_nSendLength.load());
    DebugStr("send done \n");
    m_bSendDone.store(1);
    ReportDone(m_strSendPath, 1, m_nSendDuration.load());
    NotifySendWaiters();
}

void CFileBase::OnDeclined(const InterCmdBase& c) {
    const int32_t reason = c.payloadLen >= kFileDeclinedSize ? static_cast<int32_t>(KivLoadLe32(c.payload)) : 0;
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    // A decline answers an offer: one for an agreed send is stray.
    if (!AnswerAllowed("decline"))
        return;
    const bool report = true;
    m_bSendStopped.store(1);
    m_bSendDone.store(1);
    m_SendFile.Close();
    m_pTcp->EndFileTransfer();
    DebugStr("remote declined file %s reason=%d\n", m_strSendPath.c_str(), reason);
    if (report)
        if (IKivFSink* sink = Sink())
            sink->OnSendRejected(m_pTcp, m_strSendPath.c_str(), reason);
    NotifySendWaiters();
}

void CFileBase::OnStopped() {
    {
        std::lock_guard<std::recursive_mutex> g(m_SendMu);
        if (!m_bSendOffered.load() || m_bSendDone.load()) {
            DebugStr("stray stop for no send ignored\n");
            return;
        }
        m_bSendStopped.store(1);
        m_bSendDone.store(1);
        m_SendFile.Close();
        m_pTcp->EndFileTransfer();
        NotifySendWaiters();
    }
    SendFileCmd(nullptr, 0, kFileCmdStopAck);
    DebugStr("remote cancle read ok\n");
    if (IKivFSink* sink = Sink())
        sink->OnRemoteCancel(m_pTcp, 0);
}

void CFileBase::OnCreateFailed(const InterCmdBase& c) {
    if (c.payloadLen < kFileCreateFailedSize) {
        DebugStr("create failed report of %d bytes ignored\n", c.payloadLen);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_SendMu);
        if (!m_bSendOffered.load() || m_bSendDone.load()) {
            DebugStr("stray create failed report ignored\n");
            return;
        }
        DebugStr("remove create new file erro, and code %d\n", static_cast<int>(c.payload[0]));
        m_bSendStopped.store(1);
        m_bSendDone.store(1);
        m_SendFile.Close();
        m_pTcp->EndFileTransfer();
        NotifySendWaiters();
    }
    if (IKivFSink* sink = Sink()) {
        sink->OnTransFileErro(m_pTcp, kKivFileErrCreate);
        sink->OnRemoteCancel(m_pTcp, 0);
    }
}

void CFileBase::OnCancelAck() {
    m_pTcp->EndFileTransfer();
    if (IKivFSink* sink = Sink())
        sink->OnCancelAck(m_pTcp, 1);
}

// ---------------------------------------------------------------- read-ahead and hand-over

void CFileBase::CheckTransFiles() {
    if (m_bSendOffered.load() && !m_bSendDone.load() && !m_bSendStopped.load() && m_bSendAgreed.load() &&
        m_pTcp->IsConnected())
        m_pTcp->SetFileSendNotify();
}

void CFileBase::ThreadReadAndSend() {
    // The lock is taken per step, so the answers on the algorithm thread
    // never wait for more than one read or one hand-over.
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(m_SendMu);
            ReadFileBytes();
        }
        std::lock_guard<std::recursive_mutex> g(m_SendMu);
        if (!SendFileBytes())
            break;
    }
}

bool CFileBase::SourceUnchanged() {
    struct stat st;
    if (!m_SendFile.IsOpen() || fstat(fileno(m_SendFile.Stream()), &st) != 0)
        return false;
    return MtimeMs(st) == m_nSourceMtime && static_cast<uint64_t>(st.st_size) == m_nSendLength.load();
}

void CFileBase::SendFailLocked(const char* line) {
    DebugStr(line, m_strSendPath.c_str());
    m_SendFile.Close();
    StopSendLocked();
    if (IKivFSink* sink = Sink())
        sink->OnTransFileErro(m_pTcp, kKivFileErrSource);
}

int CFileBase::ReadFileBytes() {
    if (!m_bSendOffered.load() || m_bSendDone.load() || !m_pTcp->IsConnected() || m_bSendStopped.load() ||
        !m_bSendAgreed.load())
        return 0;
    const uint64_t len = m_nSendLength.load();
    const uint64_t handed = m_nBytesHanded.load();
    if (handed < len) {
        int64_t remaining = static_cast<int64_t>(len - handed) - m_nReadAheadBytes;
        if (remaining < 1)
            return 0;
        while (m_nReadAheadBytes <= kReadAheadCeiling && m_pTcp->IsConnected() && !m_bSendStopped.load() &&
               remaining > 0) {
            const int ask = static_cast<int>(std::min<int64_t>(remaining, kReadChunk));
            auto chunk = std::make_shared<std::vector<unsigned char>>(static_cast<size_t>(ask));
            const int32_t got = m_SendFile.Read(chunk->data(), ask);
            if (got < 0) {
                SendFailLocked("Read file %s failed\n");
                return 0;
            }
            if (got == 0) {
                SendFailLocked("Read file %s short eof\n");
                return 0;
            }
            if (m_Trace.reads == 0)
                m_Trace.firstReadAt = m_nReadPos;
            if (m_Trace.reads < KivFileSendTrace::kMax)
                m_Trace.readSizes[m_Trace.reads] = got;
            ++m_Trace.reads;
            m_Trace.bytesRead += static_cast<uint64_t>(got);
            m_nReadPos += static_cast<uint64_t>(got);
            m_nSendCrc = KivCrc32Update(m_nSendCrc, chunk->data(), got);
            if (got < ask) {
                DebugStr("Read file %s short read %d - %d\n", m_strSendPath.c_str(), got, ask);
                m_SendFile.Close();
                StopSendLocked();
                if (IKivFSink* sink = Sink())
                    sink->OnTransFileErro(m_pTcp, kKivFileErrSource);
                return 0;
            }
            remaining -= got;
            const bool last = remaining <= 0;
            if (last) {
                if (!SourceUnchanged()) {
                    SendFailLocked("source changed during send %s\n");
                    return 0;
                }
                m_bReadComplete.store(1);
                SendSessionCrcReport();
                m_SendFile.Close();
                DebugStr("Read file done.Close File %s %d - %d - %lld\n", m_strSendPath.c_str(), got, ask,
                         static_cast<long long>(remaining));
            }
            for (int off = 0; off < got; off += kSendPiece) {
                const int n = std::min(kSendPiece, got - off);
                m_ReadAhead.push_back(Piece{chunk, off, n});
                m_nReadAheadBytes += n;
                if (m_Trace.pieces < KivFileSendTrace::kMax)
                    m_Trace.pieceSizes[m_Trace.pieces] = n;
                ++m_Trace.pieces;
            }
            if (last)
                return 1;
        }
        return 1;
    }
    if (m_bReadComplete.load() || (len != 0 && m_nSendSessionStart < len))
        return 0;
    m_bReadComplete.store(1);
    if (SourceUnchanged()) {
        SendSessionCrcReport();
        m_SendFile.Close();
    } else {
        SendFailLocked("source changed during send %s\n");
    }
    return 0;
}

int CFileBase::SendFileBytes() {
    int sent = 0;
    while (m_pTcp->IsConnected() && m_bSendOffered.load() && m_bSendAgreed.load() && !m_bSendDone.load() &&
           !m_bSendStopped.load() && !m_ReadAhead.empty()) {
        const Piece& p = m_ReadAhead.front();
        if (!m_pTcp->_SendBuff(p.chunk->data() + p.off, p.len, 0))
            return sent;
        m_nBytesHanded.fetch_add(static_cast<uint64_t>(p.len));
        m_nReadAheadBytes -= p.len;
        m_ReadAhead.pop_front();
        sent = 1;
    }
    return sent;
}

void CFileBase::OnKivFileWriteEvent(int n) {
    if (n <= 0 || !m_bSendAgreed.load())
        return;
    m_nBytesSent.fetch_add(static_cast<uint64_t>(n));
    if (IKivFSink* sink = Sink())
        sink->OnFileWriteByts(m_pTcp, static_cast<uint64_t>(n));
}

void CFileBase::SendSessionCrcReport() {
    unsigned char p[kFileCrcReportSize];
    const uint64_t start = m_nSendSessionStart;
    const uint64_t len = m_nSendLength.load() - start;
    memcpy(p + kFileCrcStartOff, &start, sizeof start);
    memcpy(p + kFileCrcLengthOff, &len, sizeof len);
    memcpy(p + kFileCrcValueOff, &m_nSendCrc, sizeof m_nSendCrc);
    DebugStr("report session crc %08X start=%llu len=%llu file %s\n", m_nSendCrc,
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(len), m_strSendPath.c_str());
    SendFileCmd(p, kFileCrcReportSize, kFileCmdCrcReport);
}

// ---------------------------------------------------------------- cancel and reset

void CFileBase::StopSendLocked() {
    if (m_bSendStopped.load())
        return;
    m_bSendStopped.store(1);
    m_bSendDone.store(1);
    m_pTcp->EndFileTransfer();
    if (m_pTcp->IsConnected())
        SendFileCmd(nullptr, 0, kFileCmdCancel);
    NotifySendWaiters();
}

void CFileBase::StopSendFile() {
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    if (!m_bSendOffered.load())
        return;
    StopSendLocked();
}

void CFileBase::NotifySendWaiters() { m_SendCv.notify_all(); }

void CFileBase::ResetSend() {
    std::lock_guard<std::recursive_mutex> g(m_SendMu);
    m_SendFile.Close();
    m_bSendStopped.store(1);
    m_nSendLength.store(0);
    m_nBytesSent.store(0);
    m_nBytesHanded.store(0);
    m_bSendOffered.store(0);
    m_bSendAgreed.store(0);
    m_bSendDone.store(0);
    m_bReadComplete.store(0);
    m_ReadAhead.clear();
    m_nReadAheadBytes = 0;
    m_nReadPos = 0;
    m_nSendStartTime = NowMs();
    m_Trace = KivFileSendTrace();
    NotifySendWaiters();
}

// ---------------------------------------------------------------- directories

int CFileBase::BlockSendFile(const char* path) {
    if (!m_pTcp) {
        DebugStr("no tcp point\n");
        return -1;
    }
    const uint64_t start = NowMs();
    if (m_pTcp->_SendFile(path, 1, 0) != 0) {
        DebugStr("_SendFile faild\n");
        return -1;
    }
    {
        std::unique_lock<std::recursive_mutex> g(m_SendMu);
        while (m_pTcp->IsConnected() && !m_bSendDone.load() && !m_bSendStopped.load())
            m_SendCv.wait_for(g, std::chrono::milliseconds(kBlockWaitMs));
    }
    if (m_bSendStopped.load()) {
        DebugStr("send faild %s \n", path);
        return -1;
    }
    DebugStr("send total time: %d ms\n", static_cast<int>(NowMs() - start));
    return m_pTcp->IsConnected() && m_bSendDone.load() ? 0 : -1;
}

namespace {
// Regular files of dir (its own first, then each subdirectory's, depth
// first), links not followed; entries that cannot be examined are skipped.
int ListLinuxDir(const std::string& dir, std::vector<std::string>* out, bool recursive) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        printf("invalid path: %s\n", dir.c_str());
        return 0;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        printf("opendir[%s] error: %s\n", dir.c_str(), strerror(errno));
        return 0;
    }
    std::vector<std::string> subdirs;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string child = dir + "/" + e->d_name;
        if (lstat(child.c_str(), &st) != 0) {
            DebugStr("list: %s skipped: %s\n", child.c_str(), strerror(errno));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            DebugStr("list: link %s skipped\n", child.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (recursive)
                subdirs.push_back(child);
            continue;
        }
        out->push_back(child);
    }
    closedir(d);
    for (const std::string& s : subdirs)
        ListLinuxDir(s, out, recursive);
    return 1;
}
}  // namespace

int CFileBase::SendDir(const char* path, int64_t recursive, int64_t continueOnFailure) {
    if (!path)
        return -1;
    const uint64_t start = NowMs();
    char resolved[PATH_MAX];
    std::string root = realpath(path, resolved) ? std::string(resolved) : std::string(path);
    if (root.empty())
        return -1;
    if (root.size() > 1 && (root.back() == '/' || root.back() == '\\'))
        root.pop_back();
    FileInfo fi;
    memset(&fi, 0, sizeof fi);
    const char* base = Kiv_GetPathName(root.c_str());
    if (strlen(base) > static_cast<size_t>(kFileNameMax)) {
        DebugStr("dir %s refused: its name does not fit\n", path);
        return -1;
    }
    memcpy(fi.name, base, strlen(base));
    SendFileCmd(&fi, kFileInfoSize, kFileCmdDirBegin);
    {
        std::lock_guard<std::recursive_mutex> g(m_SendMu);
        m_strDirRoot = root;
    }
    std::vector<std::string> files;
    ListLinuxDir(root, &files, recursive != 0);
    IKivFSink* sink = Sink();
    for (const std::string& f : files) {
        if (BlockSendFile(f.c_str()) == 0)
            continue;
        if (sink)
            sink->OnSendFileFailed(m_pTcp, f.c_str());
        if (!continueOnFailure)
            return -1;
    }
    DebugStr("dir %s send total time: %d ms\n", path, static_cast<int>(NowMs() - start));
    if (sink)
        sink->OnTransDirDone(m_pTcp, path);
    return 0;
}
