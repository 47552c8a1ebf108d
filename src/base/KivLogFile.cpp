#include "base/KivLogFile.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <climits>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "io/kiv_thread_pool.h"

namespace {
constexpr uint64_t kLogShardKey = 0;
// Room for the widest values the fields can take, so nothing is cut.
constexpr int kStampChars = 80;

// Set while this thread writes a log line: a report of that write must not be
// queued for the file it could not write (it would fail again, and again).
thread_local bool t_inLogWrite = false;

const kiv_thread_shard_ops kLogShardOps = {
    nullptr, nullptr, nullptr, &CKivLogFile::LogJobCb, &CKivLogFile::LogJobFreeCb, nullptr};

std::atomic<CKivLogFile*> s_instance{nullptr};

void FileLogWriter(const char* line) {
    if (t_inLogWrite)
        return;
    if (CKivLogFile* f = s_instance.load(std::memory_order_acquire))
        f->WriteLog(line);
}
void HookSetParam(const char* dir, const char* prefix) {
    if (CKivLogFile* f = s_instance.load(std::memory_order_acquire))
        f->SetLogParam(dir, prefix);
}
void HookClose() {
    if (CKivLogFile* f = s_instance.load(std::memory_order_acquire))
        f->Close();
}
}  // namespace

void CKivLogFile::SystemClock(int64_t* sec, int64_t* usec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

FILE* CKivLogFile::SystemOpen(const char* path) { return fopen(path, "wb"); }

CKivLogFile::CKivLogFile() = default;

CKivLogFile::~CKivLogFile() {
    CKivLogFile* self = this;
    if (s_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel)) {
        KivSetFileLogWriter(nullptr);
        KivSetLogFileHooks(nullptr, nullptr);
    }
    if (!m_closed.load(std::memory_order_acquire))
        Close();
    std::lock_guard<std::mutex> g(m_fileMu);
    m_file.Close();
}

void CKivLogFile::SetLogParam(const char* dir, const char* prefix) {
    CSubLock lock(m_lock, "CKivLogFile::SetLogParam");
    if (dir != nullptr && dir[0] != '\0')
        m_dir = dir;
    if (prefix != nullptr && prefix[0] != '\0')
        m_prefix = prefix;
    m_closed.store(0, std::memory_order_release);
}

void CKivLogFile::WriteLog(const char* line) {
    if (m_closed.load(std::memory_order_acquire) || line == nullptr)
        return;
    size_t len = strlen(line);
    if (len < 1 || KivLogInfoStr::SizeFor(static_cast<int64_t>(len)) > INT_MAX)
        return;
    if (!m_registered.load(std::memory_order_acquire)) {
        CSubLock lock(m_lock, "CKivLogFile::WriteLog");
        // Checked under the lock that Close takes to flip closed, so a shard is
        // never left registered behind a Close.
        if (!m_registered.load(std::memory_order_relaxed) && !m_closed.load(std::memory_order_relaxed)) {
            if (kiv_thread_pool_shard_register(KIV_ROLE_LOG, kLogShardKey, &kLogShardOps, this, nullptr) == 0) {
                m_registered.store(1, std::memory_order_release);
            } else {
                printf("WARN Log shard 0 register FAILED\n");
                fflush(stdout);
            }
        }
    }
    int size = static_cast<int>(KivLogInfoStr::SizeFor(static_cast<int64_t>(len)));
    CKivBuff* b = GetEmptyKivBuff(size);
    b->ResetCreateTickCount();
    unsigned char* p = b->ChangePoint(size, 0);
    if (p == nullptr) {
        b->Release();
        return;
    }
    KivLogInfoStr::Fill(p, line, static_cast<int32_t>(len));
    if (kiv_thread_pool_shard_post(KIV_ROLE_LOG, kLogShardKey, this, b) != 0)
        b->Release();
    else
        m_queued.fetch_add(1, std::memory_order_release);
}

void CKivLogFile::Close() {
    {
        CSubLock lock(m_lock, "CKivLogFile::Close");
        if (m_closed.load(std::memory_order_relaxed))
            return;
        m_closed.store(1, std::memory_order_release);
        m_registered.store(0, std::memory_order_release);
    }
    // Outside the lock: the line being written may need it for the next path.
    kiv_thread_pool_shard_unregister(KIV_ROLE_LOG, kLogShardKey, this);
    std::lock_guard<std::mutex> g(m_fileMu);
    if (FILE* fp = m_file.Stream())
        fflush(fp);
    m_file.Close();
}

void CKivLogFile::LogJobCb(void* owner, void* job) {
    if (owner == nullptr || job == nullptr)
        return;
    CKivBuff* b = static_cast<CKivBuff*>(job);
    CKivLogFile* self = static_cast<CKivLogFile*>(owner);
    // The rest of a batch taken before Close still runs here; queued lines
    // are dropped, only the one being written when Close came is finished.
    if (!self->m_closed.load(std::memory_order_acquire))
        self->DoWriteLog(reinterpret_cast<const KivLogInfoStr*>(b->GetBuff()));
    b->Release();
}

void CKivLogFile::LogJobFreeCb(void* job) {
    if (job != nullptr)
        static_cast<CKivBuff*>(job)->Release();
}

CKivLogFile::LocalNow CKivLogFile::Now() const {
    int64_t sec = 0, usec = 0;
    m_clock.load(std::memory_order_relaxed)(&sec, &usec);
    LocalNow n;
    time_t t = static_cast<time_t>(sec);
    localtime_r(&t, &n.tm);
    n.ms = static_cast<int>(usec / 1000);
    return n;
}

std::string CKivLogFile::NextPath(const LocalNow& now) {
    char stamp[kStampChars];
    snprintf(stamp, sizeof stamp, "%d%02d%02d_%02d%02d%02d%03d", now.tm.tm_year + 1900, now.tm.tm_mon + 1,
             now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.ms);
    CSubLock lock(m_lock, "CKivLogFile::NextPath");
    if (m_dir.empty())
        m_dir = kDefaultDir;
    else if (m_dir.back() != '/' && m_dir.back() != '\\')
        m_dir += '/';
    if (m_prefix.empty())
        m_prefix = kDefaultPrefix;
    return m_dir + m_prefix + stamp + kSuffix;
}

bool CKivLogFile::OpenNext() {
    LocalNow now = Now();
    std::string path = NextPath(now);
    // Every directory on the way; failures (most often: it exists) show when opening.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' || path[i] == '\\')
            mkdir(path.substr(0, i).c_str(), kDirMode);
    FILE* fp = m_open.load(std::memory_order_relaxed)(path.c_str());
    if (fp == nullptr) {
        printf("create file %s failed\n", path.c_str());
        fflush(stdout);
        return false;
    }
    m_file.Adopt(fp, path.c_str());
    m_weekday = now.tm.tm_wday;
    return true;
}

void CKivLogFile::DoWriteLog(const KivLogInfoStr* rec) {
    if (rec == nullptr)
        return;
    t_inLogWrite = true;
    {
        std::lock_guard<std::mutex> g(m_fileMu);
        if (!m_file.IsOpen())
            OpenNext();
        if (Now().tm.tm_wday != m_weekday) {
            m_file.Close();
            OpenNext();
        }
        if (FILE* fp = m_file.Stream()) {
            errno = 0;
            bool ok = fwrite(rec->Text(), static_cast<size_t>(rec->Len()), 1, fp) == 1;
            int err = errno;
            // A full disk often shows only when the buffered line is pushed out.
            if (fflush(fp) != 0 && ok) {
                ok = false;
                err = errno;
            }
            if (!ok && !m_writeFailing) {
                // Goes to the callback, the sink or standard output, never to
                // this file (t_inLogWrite); once until a write succeeds again.
                DebugStr("kiv file write erro code:%d\n", err);
            }
            m_writeFailing = !ok;
            if (!ok)
                clearerr(fp);
        }
    }
    t_inLogWrite = false;
    m_handled.fetch_add(1, std::memory_order_release);
}

CKivLogFile* GetKivLogFile() {
    static CKivLogFile s_file;
    static bool s_installed = [] {
        s_instance.store(&s_file, std::memory_order_release);
        KivSetFileLogWriter(&FileLogWriter);
        KivSetLogFileHooks(&HookSetParam, &HookClose);
        return true;
    }();
    (void)s_installed;
    return &s_file;
}
