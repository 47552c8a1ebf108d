#pragma once
// CFileBase: the file engine of one stream. Offers, answers and CRC reports
// travel as file commands on the stream's message channel; file bytes as
// ordinary data while the stream is in file mode.
//
// Threads: commands run on the stream's algorithm thread (an offer on a
// "PopAlarm" thread when the stream asked for one), received data are
// taken in there too; writes (job 0) and read-ahead (job 1) run on the
// engine's file worker. The receive side's file, counters and transitions
// are serialised by m_RecvMu, the send side's by m_SendMu; data intake and
// the sent-bytes count touch only atomics and the write queue's own lock.
// Lock order: m_RecvMu or m_SendMu before the stream's send lock.
//
// Defined in FileBase.cpp (commands, dispatch, settings), FileRecv.cpp
// (the receive), FileSend.cpp (the send and directories).

#include <limits.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file/FileCmd.h"
#include "file/FilePath.h"
#include "file/KivFile.h"
#include "tembrix/IKivFSink.h"

class CKivTcp;
class CKivBuff;
struct CPacketRef;
struct InterCmdBase;

// Constants of the transfer.
constexpr int64_t kDefaultWriteBlock = 0x200000;
constexpr int64_t kMinWriteBlock = 1024;
constexpr int64_t kMaxWriteBlock = 64 << 20;
constexpr int kReadChunk = 0x200000;
constexpr int64_t kReadAheadCeiling = 0x13FFFFF;
constexpr int kSendPiece = 204800;
constexpr uint64_t kCheckpointBytes = 0xFFFFFF;
constexpr uint64_t kCheckpointMs = 4999;
constexpr int kTailCheckpointMax = 0x200000;

// What a send read and handed over, kept for inspection (first entries).
struct KivFileSendTrace {
    static constexpr int kMax = 64;
    int reads = 0;
    int32_t readSizes[kMax] = {};
    int pieces = 0;
    int32_t pieceSizes[kMax] = {};
    uint64_t firstReadAt = 0;  // source offset of the first read
    uint64_t bytesRead = 0;
};

class CFileBase {
public:
    explicit CFileBase(CKivTcp* owner) : m_pTcp(owner) {}
    virtual ~CFileBase();
    CFileBase(const CFileBase&) = delete;
    CFileBase& operator=(const CFileBase&) = delete;

    // ---- settings and getters (application threads) ----
    void SetFileSink(IKivFSink* sink) { m_pSink.store(sink, std::memory_order_release); }
    IKivFSink* Sink() const { return m_pSink.load(std::memory_order_acquire); }
    void SetSaveFileDir(const char* dir);
    void SetSaveFileName(const char* path);
    void SetBPLength(int64_t len);
    int64_t GetBPLength() const { return m_nWriteBlock.load(std::memory_order_relaxed); }
    float GetPercent(long send);
    long IsDone(long send);
    uint64_t GetTotalSendfileLen() const { return m_nSendLength.load(std::memory_order_relaxed); }
    uint64_t GetTotalReadfileLen() const { return m_nOfferedLength.load(std::memory_order_relaxed); }
    uint64_t GetBytesWritten() const { return m_nBytesWritten.load(std::memory_order_relaxed); }
    const char* GetSendFileName();
    const char* GetReadFileName();
    uint64_t GetSpendTime(long send) const {
        return send ? m_nSendDuration.load(std::memory_order_relaxed) : m_nRecvDuration.load(std::memory_order_relaxed);
    }
    KivFileSendTrace GetSendTrace();

    // ---- the stream's calls ----
    // A received file command (algorithm or PopAlarm thread).
    void OnKivFileCmdMsg(const InterCmdBase& cmd);
    // A received data message while in file mode (algorithm thread).
    void OnKivFileReadMessage(CPacketRef* msg);
    // n payload bytes of file data left (algorithm thread).
    void OnKivFileWriteEvent(int n);
    // Job 0 and job 1 (file worker), job 14 and job 9 (algorithm thread).
    void CheckWriteBuffs();
    void ThreadReadAndSend();
    void FileReadDone();
    void StopRecieveFile();
    void StopSendFile();
    // Wakes the sender when it can go on.
    void CheckTransFiles();
    // The stream went: report the interrupted transfers.
    void OnRemoteBroken();
    void Close();
    void Reset();
    // An offer may start a PopAlarm thread only while none runs.
    bool TakePopAlarmTurn() {
        bool idle = false;
        return m_bPopAlarm.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
    }
    void EndPopAlarmTurn() { m_bPopAlarm.store(false, std::memory_order_release); }
    bool TakeWriteJob() { return !m_bWriteJob.exchange(true, std::memory_order_acq_rel); }
    void EndWriteJob() { m_bWriteJob.store(false, std::memory_order_release); }
    bool TakeSendJob() { return !m_bSendJob.exchange(true, std::memory_order_acq_rel); }
    void EndSendJob() { m_bSendJob.store(false, std::memory_order_release); }

    // ---- sending (application threads) ----
    // 0 offer sent, -1 not connected or refused, -2 no such path, -3 not a
    // regular file that can be opened (or a name that does not fit).
    int SendFile(const char* path, int64_t dirMode, int64_t writable);
    int SendDir(const char* path, int64_t recursive, int64_t continueOnFailure);
    int BlockSendFile(const char* path);

    void SendFileCmd(const void* payload, int len, int code);

private:
    // ---- receiving (FileRecv.cpp) ----
    struct Target;
    void OnDirBegin(const InterCmdBase& c);
    void OnOffer(const InterCmdBase& c);
    void OnRemoteCancelRecv();
    void OnStopAck();
    void OnCrcReport(const InterCmdBase& c);
    void Decline(const char* name, int32_t reason, const char* why);
    bool ResolveTarget(const std::string& name, bool create, Target* t, const char** why);
    void Probe(const Target& t, FileOfferInfo* info);
    int StartRecieveFile(int64_t resume);
    void ActOnDecision(int decision, const FileOfferInfo& info);
    void CommitComplete(bool skipped);
    void CheckFinshRead();
    void TryVerifyAndCommit();
    int FinalizeRecvFile();
    int CommitRecvFile();
    int WriteBuffs(int64_t block);
    bool EnsureRecvOpen();
    void UpdateMetaCheckpoint(uint32_t tailCrc, uint32_t tailLength);
    void FlushTailCheckpoint();
    int AttachCheckpoint(KivFileMetaSlot* out);
    void StopRecvLocked(bool send54);
    void FailRecvLocked(int code, bool send54);
    void ResetRead();
    void ReleaseWriteQueue();
    void ReleaseActiveNames();
    void ShowReadName(const std::string& s);
    int64_t EffectiveBlock();
    void ReportDone(const std::string& path, int direction, uint64_t ms);

    // ---- sending (FileSend.cpp) ----
    void OnAgree(const InterCmdBase& c);
    void OnSameFile();
    void OnCommitted();
    void OnDeclined(const InterCmdBase& c);
    void OnStopped();
    void OnCreateFailed(const InterCmdBase& c);
    void OnCancelAck();
    bool AnswerAllowed(const char* what);
    int ReadFileBytes();
    int SendFileBytes();
    void SendSessionCrcReport();
    bool SourceUnchanged();
    void SendFailLocked(const char* line);
    void StopSendLocked();
    void ResetSend();
    void ShowSendName(const std::string& s);
    void NotifySendWaiters();

    CKivTcp* m_pTcp;
    std::atomic<IKivFSink*> m_pSink{nullptr};
    std::mutex m_CmdMu;

    // Settings.
    std::mutex m_PathMu;
    std::string m_strSaveRoot;  // the application's directory
    std::string m_strSaveRel;   // directories that command 49 added below it
    bool m_bSaveDirSet = false;
    std::string m_strSavePath;  // the application's explicit target
    std::atomic<int64_t> m_nWriteBlock{kDefaultWriteBlock};
    char m_szReadName[PATH_MAX + 16] = {};
    char m_szSendName[PATH_MAX + 16] = {};

    // ---- receive state (m_RecvMu) ----
    std::recursive_mutex m_RecvMu;
    std::atomic<bool> m_bOfferBusy{false};
    std::atomic<bool> m_bPopAlarm{false};
    std::atomic<bool> m_bWriteJob{false};
    std::atomic<int64_t> m_bRecvEnded{0};
    std::atomic<int64_t> m_bRecvStopped{0};
    std::atomic<int64_t> m_bRecvAccepted{0};
    std::atomic<int64_t> m_bRecvActive{0};
    std::atomic<int64_t> m_bAllWritten{0};
    std::atomic<uint64_t> m_nBytesReceived{0};
    std::atomic<uint64_t> m_nOfferedLength{0};
    std::atomic<uint64_t> m_nBytesWritten{0};
    std::atomic<uint64_t> m_nRecvDuration{0};
    uint64_t m_nOfferedMtime = 0;
    FileInfo m_OfferCopy{};
    CKivFile m_RecvFile;
    CKivDirFd m_RecvDir;
    std::string m_strTargetLeaf, m_strTempLeaf, m_strMetaLeaf, m_strBackupLeaf;
    std::string m_strTargetShown, m_strTempShown, m_strMetaShown;
    std::string m_strActiveKey;  // entry in the table of active receives
    bool m_bCkptValid = false;
    KivFileMetaSlot m_Slot{};
    uint64_t m_nLastCkptPos = 0;
    uint64_t m_nLastCkptTime = 0;
    uint32_t m_nLastCkptCrc = 0;
    uint32_t m_nRecvCrc = 0;
    uint64_t m_nRecvSessionStart = 0;
    bool m_bCrcReport = false;
    uint32_t m_nReportedCrc = 0;
    uint64_t m_nReportedStart = 0, m_nReportedLength = 0;
    uint64_t m_nRecvStartTime = 0;
    std::vector<unsigned char> m_Staging;
    // Received data waiting for the writer.
    std::mutex m_QueueMu;
    std::deque<CKivBuff*> m_WriteQueue;
    std::atomic<int64_t> m_nQueueBytes{0};

    // ---- send state (m_SendMu) ----
    std::recursive_mutex m_SendMu;
    std::condition_variable_any m_SendCv;
    std::atomic<bool> m_bSendJob{false};
    std::atomic<int64_t> m_bSendDone{0};
    std::atomic<int64_t> m_bSendStopped{1};
    std::atomic<int64_t> m_bSendAgreed{0};
    std::atomic<int64_t> m_bSendOffered{0};
    std::atomic<int64_t> m_bReadComplete{0};
    std::atomic<uint64_t> m_nSendLength{0};
    std::atomic<uint64_t> m_nBytesSent{0};
    std::atomic<uint64_t> m_nBytesHanded{0};
    std::atomic<uint64_t> m_nSendDuration{0};
    CKivFile m_SendFile;
    std::string m_strSendPath;
    std::string m_strDirRoot;
    uint64_t m_nSourceMtime = 0;
    uint32_t m_nSendCrc = 0;
    uint64_t m_nSendSessionStart = 0;
    uint64_t m_nSendStartTime = 0;
    uint64_t m_nReadPos = 0;  // source offset of the next read
    struct Piece {
        std::shared_ptr<std::vector<unsigned char>> chunk;
        int off;
        int len;
    };
    std::deque<Piece> m_ReadAhead;
    int64_t m_nReadAheadBytes = 0;
    KivFileSendTrace m_Trace;
};
