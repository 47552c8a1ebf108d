// The receiving side of the file engine: directory begin, offers and their
// decision, the temporary file written on the file worker, checkpoints,
// the session CRC check and the commit.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/Crc32.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/PacketRef.h"
#include "file/FileBase.h"
#include "file/FileMeta.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
uint64_t NowMs() { return GetTimer()->GetTickCount(); }
constexpr const char* kMetaSuffix = ".meta";
constexpr const char* kBackupSuffix = ".old";
constexpr size_t kSuffixField = sizeof(KivGlobalCfg::recvSuffix);

// Names of the receives in progress in this process, by directory identity
// and name: two receives never share a target, temporary, meta or backup.
std::mutex s_ActiveMu;
std::set<std::string> s_Active;

bool EndsWithSep(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// A directory that already ends in a separator gets no second one: "./" and "a.txt" give
// "./a.txt".
std::string JoinShown(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    return EndsWithSep(dir) ? dir + name : dir + "/" + name;
}

// The configured field is read with a bound because it may fill its array without a terminator.
// The result may be empty, which OnOffer refuses.
std::string ReceiveSuffix() {
    const KivGlobalCfg* cfg = GetKivGlobalCfg();
    if (!cfg)
        return ".TKIV";
    return std::string(cfg->recvSuffix, strnlen(cfg->recvSuffix, kSuffixField));
}

// Creates every directory of an application's path, links followed as the
// application gave them.
void MakeDirs(const std::string& path) {
    // Starting at 1 keeps a leading slash from giving an empty path: "/a/b" makes "/a", then
    // "/a/b". Results are ignored, as existing directories fail here too; the later open of the
    // directory tells whether it worked.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

// Compares three samples with those in the offer. For a length of 100 the head is bytes 0 to 7,
// the middle starts at 50 and the tail at 92. The buffers start zeroed, so the middle's last 14
// bytes, which lie past the end of the file, compare as zero.
bool SameSamples(int fd, uint64_t len, const FileInfo& o) {
    unsigned char h[kFileHeadSample] = {}, m[kFileMiddleSample] = {}, t[kFileTailSample] = {};
    if (pread(fd, h, sizeof h, 0) < 0 || pread(fd, m, sizeof m, static_cast<off_t>(len / 2)) < 0)
        return false;
    const off_t tailAt = len >= kFileTailSample ? static_cast<off_t>(len - kFileTailSample) : 0;
    if (pread(fd, t, sizeof t, tailAt) < 0)
        return false;
    return memcmp(h, o.head, sizeof h) == 0 && memcmp(m, o.middle, sizeof m) == 0 && memcmp(t, o.tail, sizeof t) == 0;
}
}  // namespace

// Where a receive goes: root is opened as given, rel is walked below it without following links,
// leaf is the final name. shown is the joined path used for logs, the sink and the length check,
// not for opening.
struct CFileBase::Target {
    std::string root;  // the application's directory
    std::string rel;   // directories below it, from checked names
    std::string leaf;
    std::string shown;
};

// The block the writer waits for, never under 1024 bytes. With a window of 262144 and a setting of
// 0x200000 it is 131072; a window of 1000 is first raised to 2048 and gives 1024.
int64_t CFileBase::EffectiveBlock() {
    // Queued bytes count against the receive window: a block larger than
    // half of it would never fill.
    const int64_t window = std::max<int64_t>(m_pTcp->GetFlowControlWindow(), 2 * kMinWriteBlock);
    return std::max<int64_t>(kMinWriteBlock, std::min<int64_t>(GetBPLength(), window / 2));
}

// ---------------------------------------------------------------- paths

bool CFileBase::ResolveTarget(const std::string& name, bool, Target* t, const char** why) {
    std::string savePath, root, rel;
    bool dirSet;
    {
        // The settings are copied under one lock, so an application thread changing them meanwhile
        // cannot mix an old directory with a new path.
        std::lock_guard<std::mutex> g(m_PathMu);
        savePath = m_strSavePath;
        root = m_strSaveRoot;
        rel = m_strSaveRel;
        dirSet = m_bSaveDirSet;
    }
    if (!savePath.empty()) {
        // The application's own target: its directory as given, the last
        // component opened without following a link.
        const size_t slash = savePath.rfind('/');
        // "/x/y.bin" gives root "/x", "/y.bin" gives "/", and a bare "y.bin" gives ".".
        t->root = slash == std::string::npos ? "." : (slash == 0 ? "/" : savePath.substr(0, slash));
        t->rel.clear();
        t->leaf = slash == std::string::npos ? savePath : savePath.substr(slash + 1);
        t->shown = savePath;
        if (const char* bad = KivCheckPeerComponent(t->leaf.c_str())) {
            *why = bad;
            return false;
        }
    } else {
        if (const char* bad = KivCheckPeerName(name.c_str())) {
            *why = bad;
            return false;
        }
        std::string ndir;
        KivSplitName(name, &ndir, &t->leaf);
        t->root = dirSet ? root : ".";
        // With m_strSaveRel "music" and the name "a/b.txt", rel becomes "music/a" and leaf
        // "b.txt".
        t->rel = rel.empty() ? ndir : (ndir.empty() ? rel : rel + "/" + ndir);
        const std::string shownDir = dirSet ? (rel.empty() ? root : JoinShown(root, rel)) : "./";
        t->shown = JoinShown(shownDir, name);
    }
    const size_t longest = t->shown.size() + ReceiveSuffix().size() + strlen(kMetaSuffix);
    // Measured on the meta file's path, the longest of the names derived from the target, so the
    // others fit as well.
    if (longest >= PATH_MAX) {
        *why = "target path over PATH_MAX";
        return false;
    }
    return true;
}

// Takes this receive's four names out of the shared table. They are rebuilt from the leaf members,
// so this must run before those are cleared or replaced. The key is set once all four names are in
// the table; an empty key therefore means there is nothing to give back, and a repeated call does
// nothing.
void CFileBase::ReleaseActiveNames() {
    if (m_strActiveKey.empty())
        return;
    std::lock_guard<std::mutex> g(s_ActiveMu);
    for (const std::string* leaf : {&m_strTargetLeaf, &m_strTempLeaf, &m_strMetaLeaf, &m_strBackupLeaf})
        s_Active.erase(m_strActiveKey + *leaf);
    m_strActiveKey.clear();
}

// ---------------------------------------------------------------- commands 49 and 50

void CFileBase::OnDirBegin(const InterCmdBase& c) {
    char name[kFileNameField];
    KivReadOfferName(c.payload, c.payloadLen, name);
    {
        std::lock_guard<std::mutex> g(m_PathMu);
        // The lock covers just this look at the setting and is dropped before the sink is called,
        // so the callback may use the settings methods without blocking on it.
        if (!m_bSaveDirSet) {
            DebugStr("dir %s ignored: no save directory\n", name);
            return;
        }
    }
    if (const char* bad = KivCheckPeerComponent(name)) {
        DebugStr("dir %s refused: %s\n", name, bad);
        return;
    }
    IKivFSink* sink = Sink();
    // Without a sink the directory is accepted; with one, any answer but 1 ignores it.
    const int32_t ok = sink ? sink->OnTransDirBegin(m_pTcp, name) : 1;
    if (ok != 1)
        return;
    std::lock_guard<std::mutex> g(m_PathMu);
    // Each accepted directory goes one level deeper: "a" and then "b" leave "a/b", and later
    // offers resolve below that.
    const std::string rel = m_strSaveRel.empty() ? std::string(name) : m_strSaveRel + "/" + name;
    // The 2 stands for the separator and the terminator.
    if (m_strSaveRoot.size() + rel.size() + 2 >= PATH_MAX) {
        DebugStr("dir %s refused: save directory over PATH_MAX\n", name);
        return;
    }
    m_strSaveRel = rel;
}

// Answers 60 and marks the receive stopped and ended. The caller holds m_RecvMu. It is used before
// the names enter the active table, so there is nothing to release. A text in why marks a refusal
// by the library; null means the decision came from the application or the default rule.
void CFileBase::Decline(const char* name, int32_t reason, const char* why) {
    SendFileCmd(&reason, kFileDeclinedSize, kFileCmdDeclined);
    m_bRecvStopped.store(1);
    m_bRecvEnded.store(1);
    if (why) {
        DebugStr("offer %s refused: %s\n", name, why);
    } else {
        DebugStr("offer %s declined, decision=%d\n", name, reason == kDeclineHard ? -1 : 0);
        DebugStr("New2 file %s refused\n", name);
    }
}

// Fills in what the disk holds for the target and sets the leaf and shown members that the later
// steps work with. Directories are not created here, so an offer that is declined leaves none
// behind. compareState ends as 0 for nothing to compare, 1 for different and 2 for equal length
// and samples. When the directory does not exist the zeros stand.
void CFileBase::Probe(const Target& t, FileOfferInfo* info) {
    info->localLength = info->localMtimeMs = info->resumePosition = info->checkpointMtimeMs = 0;
    info->compareState = 0;
    m_bCkptValid = false;
    m_RecvDir.Reset(KivOpenDirBelow(t.root, t.rel, false));
    m_strTargetLeaf = t.leaf;
    m_strTempLeaf = t.leaf + ReceiveSuffix();
    m_strMetaLeaf = m_strTempLeaf + kMetaSuffix;
    m_strBackupLeaf = t.leaf + kBackupSuffix;
    m_strTargetShown = t.shown;
    m_strTempShown = t.shown + ReceiveSuffix();
    m_strMetaShown = m_strTempShown + kMetaSuffix;
    if (!m_RecvDir.IsOpen())
        return;
    struct stat st;
    const int kind = KivEntryKind(m_RecvDir.Get(), t.leaf.c_str(), &st);
    if (kind == 1) {
        const int fd = KivOpenRegularAt(m_RecvDir.Get(), t.leaf.c_str(), O_RDONLY);
        if (fd >= 0) {
            if (fstat(fd, &st) == 0) {
                info->localLength = static_cast<uint64_t>(st.st_size);
                // Whole seconds only: the fraction of the local time is dropped.
                info->localMtimeMs = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000;
                // An empty local file stays at 0, even when the offer is empty too.
                if (info->localLength == m_OfferCopy.length && info->localLength != 0)
                    info->compareState = SameSamples(fd, info->localLength, m_OfferCopy) ? 2 : 1;
                else if (info->localLength != 0)
                    info->compareState = 1;
            }
            close(fd);
        }
    } else if (kind == 2) {
        // A directory, link or device at the target is never opened; the
        // commit refuses to replace it.
        info->compareState = 1;
    }
    KivFileMetaSlot slot;
    if (AttachCheckpoint(&slot)) {
        info->resumePosition = slot.endPos;
        info->checkpointMtimeMs = slot.mtimeMs;
        // The loaded slot is kept because the next checkpoint counts on from its generation and so
        // overwrites the other slot.
        m_Slot = slot;
        m_bCkptValid = true;
    }
}

// Takes an offer from arrival to answer: refuse when busy, reset the receive state, resolve and
// probe the target, get a decision, check it again under the lock, reserve the names and hand over
// to ActOnDecision. m_RecvMu is released while the sink decides, so a cancel can come in during
// the callback; m_bOfferBusy stays set for the whole time and keeps a second offer out.
void CFileBase::OnOffer(const InterCmdBase& c) {
    const KivOfferRead r = KivReadOffer(c.payload, c.payloadLen);
    char name[kFileNameField];
    // The name as offered is kept for the log and the refusals, since a rename overwrites the one
    // in m_OfferCopy.
    memcpy(name, r.info.name, sizeof name);
    if (m_bOfferBusy.exchange(true)) {
        // Answered by hand instead of through Decline, which would mark the receive now being
        // decided as stopped.
        int32_t reason = kDeclineBusy;
        SendFileCmd(&reason, kFileDeclinedSize, kFileCmdDeclined);
        DebugStr("offer %s declined: BUSY\n", name);
        return;
    }
    // Declared after the exchange, so an offer that found the flag set does not clear it, while
    // each later return does.
    struct BusyGuard {
        std::atomic<bool>& f;
        ~BusyGuard() { f.store(false); }
    } busy{m_bOfferBusy};
    {
        std::lock_guard<std::recursive_mutex> g(m_RecvMu);
        if (m_bRecvActive.load() && !m_bRecvEnded.load() && !m_bRecvStopped.load()) {
            int32_t reason = kDeclineBusy;
            SendFileCmd(&reason, kFileDeclinedSize, kFileCmdDeclined);
            DebugStr("offer %s declined: BUSY\n", name);
            return;
        }
        DebugStr("KIV_FILE_NEWFILE_ARRIVED %llu - %s\n", static_cast<unsigned long long>(r.info.length), name);
        // A save path from an earlier offer would otherwise win over this offer's name in
        // ResolveTarget.
        SetSaveFileName("");
        ResetRead();
        m_OfferCopy = r.info;
        m_nOfferedLength.store(r.info.length);
        // Zero stands for an unknown time: the checkpoint's time check and the setting of the
        // file's time are then skipped.
        m_nOfferedMtime = r.hasMtime ? r.info.mtimeMs : 0;
        if (!m_pTcp->IsFileTransmitOn()) {
            Decline(name, kDeclineByApp, "file transfer is switched off");
            return;
        }
        // With an empty suffix the temporary file would be the target itself, and writing would
        // destroy the existing file before the commit.
        if (ReceiveSuffix().empty()) {
            Decline(name, kDeclineByApp, "the receive suffix is empty");
            return;
        }
    }
    bool dirSet;
    {
        std::lock_guard<std::mutex> g(m_PathMu);
        dirSet = m_bSaveDirSet;
    }
    FileOfferInfo info;
    memset(&info, 0, sizeof info);
    info.offer = &m_OfferCopy;
    memcpy(info.saveName, name, sizeof info.saveName);
    IKivFSink* sink = Sink();
    bool renamed = false;
    int32_t decision;
    Target t;
    const char* why = nullptr;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(m_RecvMu);
            if (!ResolveTarget(m_OfferCopy.name, false, &t, &why)) {
                Decline(name, kDeclineByApp, why);
                return;
            }
            Probe(t, &info);
        }
        // After a rename the new name is resolved and probed again, but the sink is not asked a
        // second time; the default rule decides. That rule needs a save directory.
        if (renamed || !sink) {
            if (!dirSet) {
                std::lock_guard<std::recursive_mutex> g(m_RecvMu);
                Decline(name, kDeclineByApp, "no save directory");
                return;
            }
            decision = KivDefaultOfferDecision(&info);
        } else {
            info.defaultBody = 0;
            decision = sink->OnFileOffer(m_pTcp, &info);
            // The flag is cleared before the call. Found set afterwards, the answer falls under
            // the same directory condition as the default rule.
            if (info.defaultBody && !dirSet) {
                std::lock_guard<std::recursive_mutex> g(m_RecvMu);
                Decline(name, kDeclineByApp, "no save directory");
                return;
            }
        }
        info.saveName[kFileNameMax] = 0;
        if (decision == kKivOfferRename && info.saveName[0] && strcmp(info.saveName, m_OfferCopy.name) != 0) {
            std::lock_guard<std::recursive_mutex> g(m_RecvMu);
            // The application's new name goes back through ResolveTarget and so has to meet the
            // same rules as a name from the peer.
            memcpy(m_OfferCopy.name, info.saveName, kFileNameField);
            renamed = true;
            continue;
        }
        break;
    }
    std::lock_guard<std::recursive_mutex> g(m_RecvMu);
    if (m_bRecvStopped.load()) {
        // The sender cancelled while the application decided.
        DebugStr("offer %s cancelled by the sender before its answer\n", name);
        return;
    }
    if (decision == kKivOfferDecline || decision == kKivOfferDeclineHard) {
        Decline(name, decision == kKivOfferDecline ? kDeclineByApp : kDeclineHard, nullptr);
        return;
    }
    // The application may have set a save path in its callback: what is
    // acted on is probed first.
    Target act;
    if (!ResolveTarget(m_OfferCopy.name, true, &act, &why)) {
        Decline(name, kDeclineByApp, why);
        return;
    }
    // "Same" was decided for the old path. It stands for the new one only if that file matches the
    // offer as well; otherwise the file is received as new.
    if (act.shown != t.shown) {
        Probe(act, &info);
        if (decision == kKivOfferSame && info.compareState != 2)
            decision = kKivOfferNew;
    }
    // Directories are made only now that the offer is taken.
    if (act.root != "." && act.rel.empty() && !m_strSavePath.empty())
        MakeDirs(act.root);
    m_RecvDir.Reset(KivOpenDirBelow(act.root, act.rel, true));
    if (!m_RecvDir.IsOpen()) {
        Decline(name, kDeclineByApp, "the target directory cannot be made or is a link");
        return;
    }
    const bool resume = decision == kKivOfferResume && m_bCkptValid && info.resumePosition != 0;
    const uint64_t offered = m_OfferCopy.length;  // a packed field: read by value
    // Just the missing part has to fit: an offer of 1000 bytes with a checkpoint at 400 needs 600.
    // The min keeps the subtraction from wrapping below zero.
    const uint64_t need = offered - (resume ? std::min<uint64_t>(info.resumePosition, offered) : 0);
    if (decision != kKivOfferSame && need > KivFreeBytes(m_RecvDir.Get())) {
        Decline(name, kDeclineByApp, "not enough free space");
        return;
    }
    {
        // The key comes from the directory itself, so two different paths to one directory still
        // collide. All four names are checked before the first is inserted, under one lock; a
        // refusal therefore has no partial entries to undo.
        const std::string key = KivDirIdentity(m_RecvDir.Get());
        std::lock_guard<std::mutex> a(s_ActiveMu);
        for (const std::string* leaf : {&m_strTargetLeaf, &m_strTempLeaf, &m_strMetaLeaf, &m_strBackupLeaf}) {
            if (s_Active.count(key + *leaf)) {
                int32_t reason = kDeclineBusy;
                SendFileCmd(&reason, kFileDeclinedSize, kFileCmdDeclined);
                m_bRecvStopped.store(1);
                m_bRecvEnded.store(1);
                DebugStr("offer %s declined: BUSY\n", name);
                return;
            }
        }
        for (const std::string* leaf : {&m_strTargetLeaf, &m_strTempLeaf, &m_strMetaLeaf, &m_strBackupLeaf})
            s_Active.insert(key + *leaf);
        m_strActiveKey = key;
    }
    ActOnDecision(decision, info);
}

// Carries out the decision once the directory is open and the names are reserved. Resume continues
// at the checkpoint, commits at once when the temporary file is already whole, or starts from zero
// without a usable checkpoint. Same commits without touching a file. Whatever else arrives here is
// received as a new file.
void CFileBase::ActOnDecision(int decision, const FileOfferInfo& info) {
    IKivFSink* sink = Sink();
    if (decision == kKivOfferResume) {
        if (m_bCkptValid && info.resumePosition != 0) {
            const uint64_t pos = info.resumePosition;
            if (pos < m_OfferCopy.length) {
                // Both counters count from the start of the file, not of the session, since
                // completion compares them with the offered length. They must be set first:
                // StartRecieveFile takes its position from m_nBytesWritten.
                m_nBytesWritten.store(pos);
                m_nBytesReceived.store(pos);
                if (StartRecieveFile(1) && sink) {
                    sink->OnFileReadByts(m_pTcp, pos);
                    sink->OnFileContinue(m_pTcp, pos, 0);
                }
                return;
            }
            // The temporary file is complete: commit it at once.
            m_nBytesReceived.store(m_OfferCopy.length);
            m_nBytesWritten.store(m_OfferCopy.length);
            m_bRecvAccepted.store(1);
            m_nRecvStartTime = NowMs();
            if (FinalizeRecvFile()) {
                CommitComplete(false);
            } else {
                // The temporary file and its meta file stay in place, so a later offer can find
                // the checkpoint again.
                m_bRecvStopped.store(1);
                m_bRecvEnded.store(1);
                m_RecvFile.Close();
                m_pTcp->EndFileTransfer();
                SendFileCmd(nullptr, 0, kFileCmdStopped);
                ReleaseActiveNames();
            }
            return;
        }
        StartRecieveFile(0);
        return;
    }
    if (decision == kKivOfferSame) {
        m_nBytesReceived.store(m_OfferCopy.length);
        m_nBytesWritten.store(m_OfferCopy.length);
        m_bRecvAccepted.store(1);
        m_nRecvStartTime = NowMs();
        CommitComplete(true);
        return;
    }
    if (decision != kKivOfferNew)
        DebugStr("offer %s invalid decision=%d, accept by default\n", m_OfferCopy.name, decision);
    // The old checkpoint goes before the temporary file is truncated; left behind, it would
    // describe data that no longer exist.
    DeleteMetaFile(m_RecvDir.Get(), m_strMetaLeaf.c_str());
    m_bCkptValid = false;
    StartRecieveFile(0);
}

// A skipped offer or a complete resume: 56, begin, done, 55.
void CFileBase::CommitComplete(bool skipped) {
    // Set first, so that data or a CRC report still arriving are ignored.
    m_bRecvEnded.store(1);
    SendFileCmd(nullptr, 0, kFileCmdSameFile);
    IKivFSink* sink = Sink();
    if (sink)
        sink->OnTransFileBegin(m_pTcp, m_strTargetShown.c_str(), 0);
    // After a completed resume FinalizeRecvFile has already shown this name.
    if (skipped)
        ShowReadName(m_strTargetShown);
    m_nRecvDuration.store(NowMs() - m_nRecvStartTime);
    ReportDone(m_strTargetShown, 0, m_nRecvDuration.load());
    SendFileCmd(nullptr, 0, kFileCmdCommitted);
    ReleaseActiveNames();
}

void CFileBase::ReportDone(const std::string& path, int direction, uint64_t ms) {
    IKivFSink* sink = Sink();
    if (!sink) {
        DebugStr("No File Sink\n");
        return;
    }
    DebugStr(direction ? "send  %s ,spend time %d\n" : "read  %s ,spend time %d\n", path.c_str(), static_cast<int>(ms));
    sink->FileTransmitDone(m_pTcp, path.c_str(), direction);
}

// Opens the temporary file, resets the session's figures and tells the sender to begin. Returns 1
// when the receive runs; on 0 the sender and the sink have been told and the names released. For a
// resume m_nBytesWritten must already hold the position. The caller holds m_RecvMu.
int CFileBase::StartRecieveFile(int64_t resume) {
    m_bRecvActive.store(1);
    m_nRecvStartTime = NowMs();
    const int dir = m_RecvDir.Get();
    int fd = -1;
    if (!resume) {
        // A planted link or other non-file under the temporary name goes;
        // the new file is made in its place, never through it.
        if (KivEntryKind(dir, m_strTempLeaf.c_str(), nullptr) == 2)
            unlinkat(dir, m_strTempLeaf.c_str(), 0);
        fd = KivOpenRegularAt(dir, m_strTempLeaf.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    } else {
        fd = KivOpenRegularAt(dir, m_strTempLeaf.c_str(), O_RDWR);
    }
    // A successful fdopen takes over the descriptor; after a failure it is still ours to close,
    // and errno is saved before that.
    FILE* fp = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (!fp) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        m_bRecvStopped.store(1);
        m_bRecvEnded.store(1);
        const uint8_t reason = resume ? kCreateFailedResume : kCreateFailedNew;
        SendFileCmd(&reason, kFileCreateFailedSize, kFileCmdCreateFailed);
        DebugStr("create file faild %s - %d\n", m_strTempShown.c_str(), e);
        if (IKivFSink* sink = Sink())
            sink->OnTransFileErro(m_pTcp, kKivFileErrCreate);
        ReleaseActiveNames();
        return 0;
    }
    m_RecvFile.Adopt(fp, m_strTempShown.c_str());
    const uint64_t pos = resume ? m_nBytesWritten.load() : 0;
    // The CRC starts at zero at this position, so it covers the bytes of this session and not the
    // ones resumed from disk.
    m_nRecvSessionStart = pos;
    m_nLastCkptPos = pos;
    m_nRecvCrc = 0;
    m_nLastCkptTime = NowMs();
    m_bAllWritten.store(0);
    m_bCrcReport = false;
    m_nReportedCrc = 0;
    m_nReportedStart = m_nReportedLength = 0;
    // Data go to the file engine from the agreement on.
    m_pTcp->EnterFileMode();
    // Set before the agreement goes out: OnKivFileReadMessage drops data while this is 0, and the
    // sender may start as soon as it has the answer.
    m_bRecvAccepted.store(1);
    ShowReadName(m_strTempShown);
    if (resume) {
        m_RecvFile.SeekTo(0, pos);
        SendFileCmd(&pos, kFileAgreeAtSize, kFileCmdAgreeAt);
        DebugStr("AGREE CONTINUE READ FILE %s pos=%llu\n", m_strTempShown.c_str(),
                 static_cast<unsigned long long>(pos));
    } else {
        SendFileCmd(nullptr, 0, kFileCmdAgree);
        DebugStr("AGREE READ FILE %s\n", m_strTempShown.c_str());
    }
    if (IKivFSink* sink = Sink())
        sink->OnTransFileBegin(m_pTcp, m_strTempShown.c_str(), 0);
    // An empty file gets no data that would trigger the check. Here 0 of 0 bytes already counts as
    // written, though the commit still waits for the CRC report.
    CheckFinshRead();
    return 1;
}

// ---------------------------------------------------------------- data in

void CFileBase::OnKivFileReadMessage(CPacketRef* msg) {
    const int n = kiv_packetref_getpayloadlen(msg);
    if (n <= 0 || !m_bRecvAccepted.load() || m_bRecvStopped.load() || m_bRecvEnded.load())
        return;
    const uint64_t got = m_nBytesReceived.load();
    // The offered length is a hard limit. With 900 of 1000 bytes received, a message of 200 stops
    // the receive and none of it is queued.
    if (got + static_cast<uint64_t>(n) > m_nOfferedLength.load()) {
        DebugStr("file data past the offered length: %llu + %d > %llu, receive stopped\n",
                 static_cast<unsigned long long>(got), n, static_cast<unsigned long long>(m_nOfferedLength.load()));
        StopRecieveFile();
        return;
    }
    if (IKivFSink* sink = Sink()) {
        if (kiv_packetref_ispayloadviewready(msg)) {
            sink->OnFileReadByts(m_pTcp, static_cast<uint64_t>(n));
        } else {
            // Reports fragment by fragment; left caps the sum at the payload length should the
            // fragments hold more.
            int left = n;
            for (int i = 0, k = kiv_packetref_getfragcount(msg); i < k && left > 0; ++i) {
                CKivBuff* f = kiv_packetref_getfrag(msg, i);
                const int len = f ? std::min(f->GetLen(), left) : 0;
                if (len > 0)
                    sink->OnFileReadByts(m_pTcp, static_cast<uint64_t>(len));
                left -= len;
            }
        }
    }
    CKivBuff* b = kiv_packetref_trygetcontiguousbuff(msg);
    if (!b)
        return;
    {
        std::lock_guard<std::mutex> g(m_QueueMu);
        // The queue holds the buffer until WriteBuffs has copied the last of it or
        // ReleaseWriteQueue drops it; both release it.
        m_WriteQueue.push_back(b);
        m_nQueueBytes.fetch_add(n);
    }
    // Raised after the queue on purpose: once the writer sees the full length received, the last
    // bytes are already there to be taken.
    m_nBytesReceived.fetch_add(static_cast<uint64_t>(n));
    // Bytes waiting for the disk hold the window: a slow disk slows the peer.
    m_pTcp->UpdateRecvPendingSize(n, 0);
    m_pTcp->SetFileWriteNotify();
}

void CFileBase::ReleaseWriteQueue() {
    std::deque<CKivBuff*> left;
    {
        std::lock_guard<std::mutex> g(m_QueueMu);
        // Swapped out so that the buffers are released without holding the queue's lock.
        left.swap(m_WriteQueue);
    }
    int64_t bytes = 0;
    for (CKivBuff* b : left) {
        bytes += b->GetLen();
        b->Release();
    }
    m_nQueueBytes.fetch_sub(bytes);
    if (bytes)
        m_pTcp->UpdateRecvPendingSize(-static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)), 0);
}

// ---------------------------------------------------------------- the writer

bool CFileBase::EnsureRecvOpen() {
    // An open file is used as it stands. A closed one is reopened without truncation and placed at
    // m_nBytesWritten, so that writing goes on behind the last counted byte.
    if (m_RecvFile.IsOpen())
        return true;
    const int fd = KivOpenRegularAt(m_RecvDir.Get(), m_strTempLeaf.c_str(), O_RDWR);
    FILE* fp = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (!fp) {
        if (fd >= 0)
            close(fd);
        DebugStr("reOpen %s failed\n", m_strTempShown.c_str());
        return false;
    }
    m_RecvFile.Adopt(fp, m_strTempShown.c_str());
    m_RecvFile.SeekTo(0, m_nBytesWritten.load());
    return true;
}

// The writer. Whole blocks are written as soon as they are queued; a smaller rest waits until the
// full length has arrived. With a block of 2048 and a file of 5000 bytes, two blocks go out on the
// way and the last 904 bytes at the end. Holds m_RecvMu throughout, so stops and commits wait for
// the write in hand.
void CFileBase::CheckWriteBuffs() {
    std::lock_guard<std::recursive_mutex> g(m_RecvMu);
    if (m_bRecvStopped.load()) {
        DebugStr("CancelRead\n");
        return;
    }
    if (!m_bRecvAccepted.load() || m_bRecvEnded.load())
        return;
    const int64_t block = EffectiveBlock();
    while (m_nQueueBytes.load() >= block && m_pTcp->IsConnected() && !m_bRecvStopped.load()) {
        if (!EnsureRecvOpen()) {
            FailRecvLocked(kKivFileErrWrite, true);
            return;
        }
        // A failed write has already stopped the receive inside WriteBuffs. It may return a
        // positive short count, which is why the loops also test m_bRecvStopped.
        if (WriteBuffs(block) <= 0)
            break;
    }
    if (m_nBytesReceived.load() >= m_nOfferedLength.load() && !m_bRecvStopped.load()) {
        if (!EnsureRecvOpen()) {
            FailRecvLocked(kKivFileErrWrite, true);
            return;
        }
        while (m_nBytesWritten.load() < m_nOfferedLength.load() && !m_bRecvStopped.load() && m_pTcp->IsConnected()) {
            if (WriteBuffs(block) <= 0) {
                DebugStr("[CheckWriteBuffs] WriteBuffs returned 0: written=%llu total=%llu queueLen=%ld bplength=%d\n",
                         static_cast<unsigned long long>(m_nBytesWritten.load()),
                         static_cast<unsigned long long>(m_nOfferedLength.load()),
                         static_cast<long>(m_nQueueBytes.load()), static_cast<int>(block));
                break;
            }
        }
    }
    CheckFinshRead();
}

// Gathers up to one block from the queue and writes it in a single call. Returns the byte count, 0
// when the queue gave nothing, or the failed write's own result, which may be a positive short
// count. The caller holds m_RecvMu.
int CFileBase::WriteBuffs(int64_t block) {
    const int64_t queued = m_nQueueBytes.load();
    const int want = static_cast<int>(std::min<int64_t>(block, queued));
    if (static_cast<int64_t>(m_Staging.size()) < block)
        m_Staging.resize(static_cast<size_t>(block));
    int got = 0;
    {
        std::lock_guard<std::mutex> q(m_QueueMu);
        while (got < want && !m_WriteQueue.empty()) {
            CKivBuff* b = m_WriteQueue.front();
            const int len = b->GetLen();
            const int take = std::min(len, want - got);
            memcpy(m_Staging.data() + got, b->GetBuff(), static_cast<size_t>(take));
            got += take;
            // A buffer used in part stays at the front with its start moved on. Wanting 1024 from
            // two buffers of 700 takes 700 and 324 and leaves 376 for the next block.
            if (take == len) {
                m_WriteQueue.pop_front();
                b->Release();
            } else {
                b->Offsize(take);
            }
        }
        m_nQueueBytes.fetch_sub(got);
    }
    if (got == 0) {
        if (queued > 0)
            DebugStr("[WriteBuffs] BUG: queueLen=%ld bplength=%d but GetBuff returned 0, writeSize=%llu\n",
                     static_cast<long>(queued), static_cast<int>(block),
                     static_cast<unsigned long long>(m_nBytesWritten.load()));
        return 0;
    }
    const int32_t dw = m_RecvFile.Write(m_Staging.data(), got);
    // Done whatever the write returned: the bytes have left the queue, so ReleaseWriteQueue would
    // no longer give their room back.
    m_pTcp->UpdateRecvPendingSize(-got, 0);
    if (dw == got) {
        m_RecvFile.Flush();
        const uint64_t written = m_nBytesWritten.fetch_add(static_cast<uint64_t>(got)) + static_cast<uint64_t>(got);
        // Runs over the blocks in file order and takes in just those written whole, matching
        // m_nBytesWritten.
        m_nRecvCrc = KivCrc32Update(m_nRecvCrc, m_Staging.data(), got);
        if (!m_bRecvStopped.load() && !m_bRecvEnded.load()) {
            const uint64_t now = NowMs();
            // Due once 16777216 bytes or 5000 ms have passed since the last checkpoint. The block
            // just written serves as the tail, so nothing has to be read back.
            if (written - m_nLastCkptPos > kCheckpointBytes || now - m_nLastCkptTime > kCheckpointMs)
                UpdateMetaCheckpoint(KivCrc32(m_Staging.data(), got), static_cast<uint32_t>(got));
        }
        return got;
    }
    DebugStr("WriteBuffs faild dw=%d copied=%u writeSize=%llu errno=%d\n", dw, static_cast<unsigned>(got),
             static_cast<unsigned long long>(m_nBytesWritten.load()), errno);
    // What was written of the failed block is not counted: the checkpoint
    // stays at the last whole block.
    m_RecvFile.Close();
    // With the file closed, FlushTailCheckpoint does nothing during this stop, so no checkpoint is
    // made over a half-written block.
    FailRecvLocked(kKivFileErrWrite, true);
    return dw;
}

// Stops a failed receive and then tells the sink. The caller holds m_RecvMu. A receive that is
// already stopped is not stopped twice, so 54 is not repeated, but the error is still reported.
void CFileBase::FailRecvLocked(int code, bool send54) {
    CheckFinshRead();
    if (!m_bRecvStopped.load())
        StopRecvLocked(send54);
    if (IKivFSink* sink = Sink())
        sink->OnTransFileErro(m_pTcp, code);
}

// ---------------------------------------------------------------- checkpoints

void CFileBase::UpdateMetaCheckpoint(uint32_t tailCrc, uint32_t tailLength) {
    const uint64_t written = m_nBytesWritten.load();
    if (m_strMetaLeaf.empty() || written == 0)
        return;
    // The slot never runs ahead of the data it names.
    m_RecvFile.Flush();
    // The next generation lands in the other slot, 7 at offset 48 and 8 at offset 0, so the
    // previous checkpoint survives if this write is cut short.
    m_Slot.generation += 1;
    m_Slot.totalLength = m_nOfferedLength.load();
    m_Slot.mtimeMs = m_nOfferedMtime;
    m_Slot.endPos = written;
    m_Slot.tailLength = tailLength;
    m_Slot.tailCrc = tailCrc;
    KivMetaSeal(&m_Slot);
    // After a failed save the last position and time stay as they were, so the next written block
    // tries again.
    if (!SaveMetaFile(m_RecvDir.Get(), m_strMetaLeaf.c_str(), m_strMetaShown.c_str(), m_Slot))
        return;
    m_bCkptValid = true;
    m_nLastCkptCrc = tailCrc;
    m_nLastCkptPos = written;
    m_nLastCkptTime = NowMs();
}

// Makes a last checkpoint before a receive is stopped, so that a resume loses nothing already
// written. It has to run while the file is open and before the stopped and ended flags are set;
// otherwise it returns without doing anything.
void CFileBase::FlushTailCheckpoint() {
    const uint64_t written = m_nBytesWritten.load();
    if (m_bRecvEnded.load() || m_bRecvStopped.load() || m_strMetaLeaf.empty() || written == 0)
        return;
    // Nothing was written since the last checkpoint, or there is no file to read from.
    if (written <= m_nLastCkptPos || !m_RecvFile.IsOpen())
        return;
    // The tail is read back from the file, at most 2097152 bytes: with 5000000 written it starts
    // at offset 2902848. pread leaves the stream's own write position alone.
    const int want = static_cast<int>(std::min<uint64_t>(written, kTailCheckpointMax));
    std::vector<unsigned char> tail(static_cast<size_t>(want));
    m_RecvFile.Flush();
    const ssize_t got =
        pread(fileno(m_RecvFile.Stream()), tail.data(), tail.size(), static_cast<off_t>(written - want));
    if (got != want) {
        DebugStr("flush tail checkpoint read %d - %d faild\n", static_cast<int>(got), want);
        return;
    }
    UpdateMetaCheckpoint(KivCrc32(tail.data(), want), static_cast<uint32_t>(want));
}

// Returns 1 when the stored checkpoint fits both the offer and the temporary file, which is then
// exactly endPos bytes long. Needs the directory and leaf names that Probe sets, and the offered
// length and time from OnOffer. It leaves m_Slot alone; the caller takes the copy.
int CFileBase::AttachCheckpoint(KivFileMetaSlot* out) {
    if (m_strTempLeaf.empty() || !m_RecvDir.IsOpen())
        return 0;
    KivFileMetaSlot s;
    if (!LoadMetaFile(m_RecvDir.Get(), m_strMetaLeaf.c_str(), &s))
        return 0;
    // The checkpoint must belong to a file of the offered length and lie inside it.
    if (s.endPos == 0 || s.totalLength < s.endPos || s.totalLength != m_nOfferedLength.load())
        return 0;
    // Times are compared only when both are known; zero on either side lets the length and the
    // tail decide.
    if (m_nOfferedMtime != 0 && s.mtimeMs != 0 && m_nOfferedMtime != s.mtimeMs) {
        DebugStr("checkpoint rejected: mtime %llu != %llu\n", static_cast<unsigned long long>(m_nOfferedMtime),
                 static_cast<unsigned long long>(s.mtimeMs));
        return 0;
    }
    const int fd = KivOpenRegularAt(m_RecvDir.Get(), m_strTempLeaf.c_str(), O_RDWR);
    if (fd < 0)
        return 0;
    struct stat st;
    int ok = 0;
    do {
        if (fstat(fd, &st) != 0)
            break;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size < s.endPos) {
            DebugStr("checkpoint rejected: data %llu < endPos %llu\n", static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(s.endPos));
            break;
        }
        // Bytes behind endPos were written after the checkpoint and are not covered by it. A file
        // of 5000 bytes with endPos 4096 is cut to 4096, and the sender supplies the rest again.
        // This is why the file was opened for writing.
        if (size > s.endPos && ftruncate(fd, static_cast<off_t>(s.endPos)) != 0) {
            DebugStr("checkpoint rejected: truncate faild\n");
            break;
        }
        // Keeps the offset endPos - tailLength from wrapping and refuses a checkpoint with no tail
        // to verify.
        if (s.tailLength == 0 || s.tailLength > s.endPos)
            break;
        std::vector<unsigned char> tail(s.tailLength);
        const ssize_t got = pread(fd, tail.data(), tail.size(), static_cast<off_t>(s.endPos - s.tailLength));
        if (got != static_cast<ssize_t>(s.tailLength)) {
            DebugStr("checkpoint rejected: tail read short\n");
            break;
        }
        if (KivCrc32(tail.data(), static_cast<int32_t>(s.tailLength)) != s.tailCrc) {
            DebugStr("checkpoint rejected: tail crc mismatch\n");
            break;
        }
        ok = 1;
    } while (false);
    close(fd);
    if (ok && out)
        *out = s;
    return ok;
}

// ---------------------------------------------------------------- completion

void CFileBase::CheckFinshRead() {
    // Marks the data complete once all offered bytes are received and written, then tries the
    // commit. The stop paths call it first, so a receive that is already whole gets its chance to
    // commit before it is stopped.
    if (!m_bRecvAccepted.load()) {
        DebugStr("not AgreeRead %llu - %llu\n", static_cast<unsigned long long>(m_nBytesReceived.load()),
                 static_cast<unsigned long long>(m_nBytesWritten.load()));
        return;
    }
    if (m_bRecvEnded.load() || m_bRecvStopped.load() || m_nBytesReceived.load() < m_nOfferedLength.load())
        return;
    if (m_nBytesWritten.load() >= m_nOfferedLength.load()) {
        m_bAllWritten.store(1);
        TryVerifyAndCommit();
    }
}

void CFileBase::OnCrcReport(const InterCmdBase& c) {
    std::lock_guard<std::recursive_mutex> g(m_RecvMu);
    // The three fields end at byte 20, so a shorter payload is refused before any of them is read.
    if (c.payloadLen < kFileCrcReportSize) {
        DebugStr("session crc cmd too short %d\n", static_cast<int>(c.length));
        return;
    }
    if (!m_bRecvAccepted.load() || m_bRecvEnded.load() || m_bRecvStopped.load()) {
        DebugStr("session crc report without a receive ignored\n");
        return;
    }
    // The report may arrive while blocks are still waiting for the disk. It is kept, and whichever
    // comes last, the report or the final write, gets through TryVerifyAndCommit.
    m_nReportedStart = KivLoadLe64(c.payload + kFileCrcStartOff);
    m_nReportedLength = KivLoadLe64(c.payload + kFileCrcLengthOff);
    m_nReportedCrc = KivLoadLe32(c.payload + kFileCrcValueOff);
    m_bCrcReport = true;
    DebugStr("recv session crc %08X start=%llu len=%llu file %s\n", m_nReportedCrc,
             static_cast<unsigned long long>(m_nReportedStart), static_cast<unsigned long long>(m_nReportedLength),
             m_strTempShown.c_str());
    TryVerifyAndCommit();
}

// Commits when three things have come together: all bytes received, all bytes written and the
// sender's report. Until then it returns quietly and is called again later. The caller holds
// m_RecvMu.
void CFileBase::TryVerifyAndCommit() {
    const uint64_t offered = m_nOfferedLength.load();
    if (!m_bRecvAccepted.load() || m_bRecvEnded.load() || m_bRecvStopped.load())
        return;
    if (m_nBytesReceived.load() < offered || m_nBytesWritten.load() < offered || !m_bCrcReport)
        return;
    // The report covers one session: for 1000 bytes resumed at 400 it must say start 400 and
    // length 600. Start and length are compared too, so a CRC over another range is not accepted.
    const uint64_t expectLen = offered - m_nRecvSessionStart;
    if (m_nReportedCrc == m_nRecvCrc && m_nReportedLength == expectLen && m_nReportedStart == m_nRecvSessionStart) {
        if (FinalizeRecvFile()) {
            m_bRecvEnded.store(1);
            m_pTcp->LeaveFileMode();
            SendFileCmd(nullptr, 0, kFileCmdCommitted);
            ReleaseActiveNames();
            m_pTcp->PostFileReadDone();
        } else {
            // The data were verified, so the temporary file and the meta file are left for a later
            // offer; only the transfer ends. FinalizeRecvFile has already told the sink.
            m_bRecvStopped.store(1);
            m_bRecvEnded.store(1);
            m_RecvFile.Close();
            m_pTcp->EndFileTransfer();
            SendFileCmd(nullptr, 0, kFileCmdStopped);
            ReleaseActiveNames();
        }
        return;
    }
    DebugStr("session crc mismatch recv=%08X/%llu local=%08X/%llu file %s\n", m_nReportedCrc,
             static_cast<unsigned long long>(m_nReportedLength), m_nRecvCrc, static_cast<unsigned long long>(expectLen),
             m_strTempShown.c_str());
    // The session's CRC does not show which bytes are wrong, so no checkpoint can be kept. The
    // meta file and the data both go, and the next offer starts from zero.
    m_RecvFile.Close();
    DeleteMetaFile(m_RecvDir.Get(), m_strMetaLeaf.c_str());
    m_bCkptValid = false;
    unlinkat(m_RecvDir.Get(), m_strTempLeaf.c_str(), 0);
    m_bRecvStopped.store(1);
    m_bRecvEnded.store(1);
    m_pTcp->EndFileTransfer();
    SendFileCmd(nullptr, 0, kFileCmdStopped);
    ReleaseActiveNames();
    if (IKivFSink* sink = Sink())
        sink->OnTransFileErro(m_pTcp, kKivFileErrCrc);
}

// Turns the temporary file into the target. It is closed first so that buffered bytes reach it
// before the rename. After a failed commit the meta file remains; after a successful one it is
// deleted last, as there is nothing left to resume. Returns 1 on success.
int CFileBase::FinalizeRecvFile() {
    m_RecvFile.Close();
    if (!CommitRecvFile()) {
        if (IKivFSink* sink = Sink())
            sink->OnTransFileErro(m_pTcp, kKivFileErrCommit);
        DebugStr("FinalizeRecvFile commit faild %s\n", m_strTargetShown.c_str());
        return 0;
    }
    ShowReadName(m_strTargetShown);
    if (m_nOfferedMtime != 0) {
        struct timespec ts[2];
        // 1500 ms becomes 1 s and 500000000 ns. A failure is just logged, because the file is
        // already in place.
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(m_nOfferedMtime / 1000);
        ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(m_nOfferedMtime % 1000) * 1000000L;
        if (utimensat(m_RecvDir.Get(), m_strTargetLeaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
            DebugStr("set file mtime faild %s\n", m_strTargetShown.c_str());
    }
    std::vector<unsigned char>().swap(m_Staging);
    DeleteMetaFile(m_RecvDir.Get(), m_strMetaLeaf.c_str());
    m_bCkptValid = false;
    return 1;
}

// Replaces the target by renames within one directory: the existing file moves to the backup name,
// the temporary file takes its place, and the backup is deleted. If the second rename fails, the
// backup is moved back. Returns 1 when the target holds the new data.
int CFileBase::CommitRecvFile() {
    const int dir = m_RecvDir.Get();
    const char* target = m_strTargetLeaf.c_str();
    const char* backup = m_strBackupLeaf.c_str();
    const char* temp = m_strTempLeaf.c_str();
    // Only a regular file at the target is replaced.
    const int kind = KivEntryKind(dir, target, nullptr);
    // An entry that cannot be examined is treated like one that is not a regular file.
    if (kind == 2 || kind < 0) {
        DebugStr("commit: %s is not a regular file\n", m_strTargetShown.c_str());
        return 0;
    }
    if (KivEntryKind(dir, temp, nullptr) != 1) {
        DebugStr("commit: rename %s->%s faild errno=%d\n", m_strTempShown.c_str(), m_strTargetShown.c_str(), ENOENT);
        return 0;
    }
    if (KivEntryKind(dir, backup, nullptr) != 0)
        unlinkat(dir, backup, 0);
    bool backedUp = false;
    if (kind == 1) {
        if (renameat(dir, target, dir, backup) == 0) {
            backedUp = true;
        } else {
            DebugStr("commit: backup %s faild, fallback remove\n", m_strTargetShown.c_str());
            if (unlinkat(dir, target, 0) != 0) {
                DebugStr("commit: remove %s faild errno=%d\n", m_strTargetShown.c_str(), errno);
                return 0;
            }
        }
    }
    if (renameat(dir, temp, dir, target) != 0) {
        DebugStr("commit: rename %s->%s faild errno=%d\n", m_strTempShown.c_str(), m_strTargetShown.c_str(), errno);
        // Only a backup made in this call is restored; without one the backup name holds nothing
        // to bring back.
        if (backedUp)
            renameat(dir, backup, dir, target);
        return 0;
    }
    if (backedUp)
        unlinkat(dir, backup, 0);
    return 1;
}

// Reports a committed file to the sink. The path is copied under m_RecvMu and the sink is called
// after its release, so the callback does not hold up the writer.
void CFileBase::FileReadDone() {
    std::string target;
    {
        std::lock_guard<std::recursive_mutex> g(m_RecvMu);
        m_nRecvDuration.store(NowMs() - m_nRecvStartTime);
        target = m_strTargetShown;
    }
    if (IKivFSink* sink = Sink()) {
        DebugStr("read  %s ,spend time %d\n", target.c_str(), static_cast<int>(m_nRecvDuration.load()));
        sink->FileTransmitDone(m_pTcp, target.c_str(), 0);
    }
    DebugStr("read file done %s\n", target.c_str());
}

// ---------------------------------------------------------------- stops and cancels

void CFileBase::StopRecvLocked(bool send54) {
    // The checkpoint comes first because it needs the open file and the flags still clear. The
    // flags are set before the transfer is ended, so data arriving meanwhile are dropped. The
    // caller holds m_RecvMu.
    FlushTailCheckpoint();
    m_bRecvStopped.store(1);
    m_bRecvEnded.store(1);
    m_RecvFile.Close();
    m_pTcp->EndFileTransfer();
    if (send54)
        SendFileCmd(nullptr, 0, kFileCmdStopped);
    ReleaseActiveNames();
    // Data still queued will not be written: the window gets its room back.
    ReleaseWriteQueue();
}

void CFileBase::StopRecieveFile() {
    std::lock_guard<std::recursive_mutex> g(m_RecvMu);
    // If everything is written and reported, this commits; the test below then finds the receive
    // ended and the stop has no effect.
    CheckFinshRead();
    if (m_bRecvStopped.load() || !m_bRecvActive.load() || m_bRecvEnded.load())
        return;
    StopRecvLocked(true);
}

// The sender withdrew. The steps are those of StopRecvLocked, but the answer is 57 and not 54, and
// it goes out even when no receive is running. While an offer is still being decided, the stopped
// flag set here is what makes OnOffer give up without an answer.
void CFileBase::OnRemoteCancelRecv() {
    {
        std::lock_guard<std::recursive_mutex> g(m_RecvMu);
        CheckFinshRead();
        FlushTailCheckpoint();
        m_RecvFile.Close();
        m_bRecvStopped.store(1);
        m_bRecvEnded.store(1);
        m_pTcp->EndFileTransfer();
        ReleaseActiveNames();
        ReleaseWriteQueue();
    }
    SendFileCmd(nullptr, 0, kFileCmdCancelAck);
    DebugStr("remote cancle send ok\n");
    if (IKivFSink* sink = Sink())
        sink->OnRemoteCancel(m_pTcp, 1);
}

void CFileBase::OnStopAck() {
    m_pTcp->EndFileTransfer();
    if (IKivFSink* sink = Sink())
        sink->OnCancelAck(m_pTcp, 0);
}

// Puts the receive back to its state before any offer. The lock is recursive, so OnOffer can call
// this while holding it.
void CFileBase::ResetRead() {
    std::lock_guard<std::recursive_mutex> g(m_RecvMu);
    m_RecvFile.Close();
    // Before the leaf names change, since the table entries are rebuilt from them.
    ReleaseActiveNames();
    m_nBytesReceived.store(0);
    m_nOfferedLength.store(0);
    m_bRecvStopped.store(0);
    m_bRecvActive.store(0);
    m_bRecvAccepted.store(0);
    m_bRecvEnded.store(0);
    m_bAllWritten.store(0);
    m_nBytesWritten.store(0);
    m_bCkptValid = false;
    m_nOfferedMtime = 0;
    m_nLastCkptCrc = 0;
    m_nLastCkptPos = 0;
    m_nLastCkptTime = 0;
    m_strMetaLeaf.clear();
    m_strMetaShown.clear();
    // A generation of 0 makes the first checkpoint number 1, which goes to the second slot.
    memset(&m_Slot, 0, sizeof m_Slot);
    m_bCrcReport = false;
    m_RecvDir.Reset();
    ReleaseWriteQueue();
    std::vector<unsigned char>().swap(m_Staging);
}
