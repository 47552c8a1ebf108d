// The stream's side of file transfer: the file part of IKivTcp, the
// file-command entry with its PopAlarm threads, file mode and the file jobs.

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "engine/RefJob.h"
#include "file/FileBase.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"
#include "tembrix/IKivThread.h"
#include "tembrix/IKivTools.h"

namespace {

// One offer on its own thread, so a blocking OnFileOffer holds up nothing
// of the stream. The thread holds one life of the stream.
class PopAlram : public IKivThreadSink {
public:
    PopAlram(CKivTcp* tcp, const InterCmdBase& c) : m_pTcp(tcp) {
        const unsigned char* head = c.payload - kInterCmdHeadSize;
        m_Copy.assign(head, head + c.length);
    }
    void KivRun() override {
        InterCmdBase c;
        if (KivInterCmdParse(m_Copy.data(), static_cast<int>(m_Copy.size()), &c) == kInterCmdOk) {
            m_pTcp->FileBase().OnKivFileCmdMsg(c);
            m_pTcp->FileBase().CheckTransFiles();
        }
    }
    void FreeSelf() override {
        DebugStr("Thread PopAlarm Exit %u - %u\n", static_cast<unsigned>(m_pTcp->GetStreamID()),
                 static_cast<unsigned>(m_pTcp->GetDesStreamID()));
        m_pTcp->FileBase().EndPopAlarmTurn();
        m_pTcp->ReleaseLife();
        delete this;
    }

private:
    CKivTcp* m_pTcp;
    std::vector<unsigned char> m_Copy;
};

struct DirRequest {
    CKivTcp* tcp;
    std::string path;
    int64_t recursive;
    int64_t continueOnFailure;
};

int32_t Thread_Send_Dir(uint64_t arg) {
    DirRequest* r = reinterpret_cast<DirRequest*>(arg);
    r->tcp->FileBase().SendDir(r->path.c_str(), r->recursive, r->continueOnFailure);
    r->tcp->Release();
    delete r;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- the command entry

void CKivTcp::OnFileKivInternalMsgEvent(const InterCmdBase& c) {
    if (!KivFileCmdKnown(c.subcmd1)) {
        DebugStr("[FileCmd] sid=%u cmd=%d ignored\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<int>(c.subcmd1));
        return;
    }
    if (c.subcmd1 == kFileCmdOffer) {
        if (!IsFileModeOn()) {
            // The application may set the stream's file sink here, before
            // the offer is handled.
            IKivTcpSink* sink = m_pTcpSink.load();
            if (!sink && m_pTembrix)
                sink = m_pTembrix->GetEngineSink();
            if (sink) {
                CCallBackTimeOut w("GetTcpSink()->OnFileStreamConnect", kCallBackMs);
                sink->OnFileStreamConnect(this, 0);
            }
        }
        if (m_bPopAlert.load(std::memory_order_relaxed)) {
            // One PopAlarm thread at a time: a second offer meanwhile is busy.
            if (!m_File.TakePopAlarmTurn()) {
                const int32_t reason = kDeclineBusy;
                m_File.SendFileCmd(&reason, kFileDeclinedSize, kFileCmdDeclined);
                DebugStr("offer declined: BUSY (PopAlarm running)\n");
                return;
            }
            AddLife();
            PopAlram* rec = new PopAlram(this, c);
            IKivThread* th = CreateKivThread();
            if (th) {
                th->AutoRelease(1);
                th->SetCB(rec);
                if (th->StartEx(0, "PopAlarm"))
                    return;
                th->Destroy();
            }
            DebugStr("PopAlarm thread not started: offer handled here\n");
            rec->KivRun();
            rec->FreeSelf();
            return;
        }
    }
    m_File.OnKivFileCmdMsg(c);
    if (IsFileModeOn())
        m_File.CheckTransFiles();
}

// ---------------------------------------------------------------- file mode and jobs

void CKivTcp::EndFileTransfer() {
    uint64_t on = 1;
    if (m_bFileMode.compare_exchange_strong(on, 0, std::memory_order_seq_cst))
        DebugStr("[FileTrans] EndFileTransfer - reset state\n");
}

bool CKivTcp::IsFileTransmitOn() { return !m_pTembrix || m_pTembrix->IsFileTransmitOn(); }

void CKivTcp::SetFileWriteNotify() {
    if (!m_pTembrix || IsLocalClose() || !m_File.TakeWriteJob())
        return;
    if (m_pTembrix->PostFileEvent(this, DOFILEWRITE) != 0)
        m_File.EndWriteJob();
}

void CKivTcp::SetFileSendNotify() {
    if (!m_pTembrix || IsLocalClose() || !m_File.TakeSendJob())
        return;
    if (m_pTembrix->PostFileEvent(this, DOFILEREAD) != 0)
        m_File.EndSendJob();
}

void CKivTcp::ThreadWriteFileBuffs() {
    m_File.EndWriteJob();
    m_File.CheckWriteBuffs();
}

void CKivTcp::ThreadReadFileBuffsForSend() {
    m_File.EndSendJob();
    m_File.ThreadReadAndSend();
}

void CKivTcp::PostFileReadDone() { PostRunEvent(DOFILEREADDONE, nullptr, 0); }

// ---------------------------------------------------------------- IKivFileTransmitor

float CKivTcp::GetPercent(long send) { return m_File.GetPercent(send); }

int CKivTcp::SendFile(const char* path) { return _SendFile(path, 0, 0); }

int CKivTcp::_SendFile(const char* path, int64_t dirMode, int64_t writable) {
    if (!IsConnected() || (m_pTembrix && m_pTembrix->IsEngineClosing())) {
        DebugStr("Tcp is no connected\n");
        return -1;
    }
    const int r = m_File.SendFile(path, dirMode, writable);
    if (r == 0)
        EnterFileMode();
    return r;
}

long CKivTcp::IsDone(long send) { return m_File.IsDone(send); }
void CKivTcp::SetSaveFileDir(const char* dir) { m_File.SetSaveFileDir(dir); }
void CKivTcp::SetSaveFileName(const char* path) { m_File.SetSaveFileName(path); }
void CKivTcp::SetFSink(IKivFSink* sink) { m_File.SetFileSink(sink); }

void CKivTcp::Cancel(long send) {
    if (IsLocalClose())
        return;
    if (!m_pTembrix) {
        DebugStr("Tembrix pt wrong\n");
        return;
    }
    PostRunEvent(DOSTOPFILE, nullptr, send ? 1 : 0);
}

uint64_t CKivTcp::GetTotalSendfileLen() { return m_File.GetTotalSendfileLen(); }
uint64_t CKivTcp::GetTotalReadfileLen() { return m_File.GetTotalReadfileLen(); }
void CKivTcp::SetBPLength(long len) { m_File.SetBPLength(len); }
long CKivTcp::GetBPLength() { return static_cast<long>(m_File.GetBPLength()); }
const char* CKivTcp::GetSendFileName() { return m_File.GetSendFileName(); }
const char* CKivTcp::GetReadFileName() { return m_File.GetReadFileName(); }
uint64_t CKivTcp::GetSpendTime(long send) { return m_File.GetSpendTime(send); }

int CKivTcp::SendFileW(const wchar_t* path) {
    if (!path)
        return -2;
    // Converted as the C library's locale says, then sent like SendFile.
    const size_t need = wcstombs(nullptr, path, 0);
    if (need == static_cast<size_t>(-1) || need >= PATH_MAX) {
        DebugStr("SendFileW: path cannot be converted\n");
        return -2;
    }
    std::string mb(need + 1, '\0');
    wcstombs(&mb[0], path, need + 1);
    mb.resize(need);
    return SendFile(mb.c_str());
}

int CKivTcp::SendDir(const char* path, long recursive, long continueOnFailure, long async) {
    if (!IsConnected() || (m_pTembrix && m_pTembrix->IsEngineClosing())) {
        DebugStr("Tcp is no connected\n");
        return -1;
    }
    if (!path || !*path || strlen(path) >= PATH_MAX)
        return -1;
    if (!async)
        return m_File.SendDir(path, recursive, continueOnFailure);
    AddRef();
    DirRequest* r = new DirRequest{this, path, recursive, continueOnFailure};
    IKivTools* tools = GetKivTools();
    if (!tools) {
        Release();
        delete r;
        return -1;
    }
    // A detached call answers 0 whether or not its thread started.
    tools->ThreadCall(0, 0, "UT", &Thread_Send_Dir, reinterpret_cast<uint64_t>(r));
    return 0;
}
