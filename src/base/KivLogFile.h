#pragma once
// The daily log files. Logging threads only queue their lines; the single
// thread of worker role 6 ("kiv-log-") opens, rotates, writes and flushes.

#include <stdio.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "base/LockBase.h"
#include "file/KivFile.h"

// One queued line, in the data of a pooled packet buffer: the length L
// (host order), the L characters, a NUL. Read through the accessors: the
// record need not be aligned.
struct KivLogInfoStr {
    static constexpr int kHeadBytes = 4;
    // Bytes a record of a line of len characters takes.
    static constexpr int64_t SizeFor(int64_t len) { return len + kHeadBytes + 1; }

    int32_t Len() const {
        int32_t n;
        memcpy(&n, this, sizeof n);
        return n;
    }
    const char* Text() const { return reinterpret_cast<const char*>(this) + kHeadBytes; }
    // Fills a record of SizeFor(len) bytes at dst.
    static void Fill(unsigned char* dst, const char* line, int32_t len) {
        memcpy(dst, &len, sizeof len);
        memcpy(dst + kHeadBytes, line, static_cast<size_t>(len));
        dst[kHeadBytes + len] = '\0';
    }
};
static_assert(KivLogInfoStr::kHeadBytes == sizeof(int32_t), "the record starts with its 32-bit length");

// Wall-clock time of the log thread, seconds and microseconds since the epoch.
typedef void (*KivLogClockFn)(int64_t* sec, int64_t* usec);
// Opens a log file for writing (truncating); null on failure.
typedef FILE* (*KivLogOpenFn)(const char* path);

class CKivLogFile {
public:
    static constexpr const char* kDefaultDir = "./";
    static constexpr const char* kDefaultPrefix = "kivlog_";
    static constexpr const char* kSuffix = ".log";
    static constexpr unsigned kDirMode = 0700;

    CKivLogFile();
    virtual ~CKivLogFile();
    CKivLogFile(const CKivLogFile&) = delete;
    CKivLogFile& operator=(const CKivLogFile&) = delete;

    // Stores the non-empty arguments and switches logging on; a file already
    // open keeps being used until the next one is opened.
    void SetLogParam(const char* dir, const char* prefix);
    // Queues one line; any thread, never waits for the disk.
    void WriteLog(const char* line);
    // Stops logging: waits for a line being written, drops the queued ones,
    // closes the file. Any thread.
    void Close();

    static void LogJobCb(void* owner, void* job);
    static void LogJobFreeCb(void* job);
    // Log thread only.
    void DoWriteLog(const KivLogInfoStr* rec);

    // Tests: replace the clock and the opener (null restores the default).
    void SetClock(KivLogClockFn fn) { m_clock.store(fn ? fn : &SystemClock, std::memory_order_relaxed); }
    void SetOpener(KivLogOpenFn fn) { m_open.store(fn ? fn : &SystemOpen, std::memory_order_relaxed); }
    // Lines queued, and lines the log thread has taken off the queue (written or not).
    int64_t LinesQueued() const { return m_queued.load(std::memory_order_acquire); }
    int64_t LinesHandled() const { return m_handled.load(std::memory_order_acquire); }
    bool IsClosed() const { return m_closed.load(std::memory_order_acquire) != 0; }

    static void SystemClock(int64_t* sec, int64_t* usec);
    static FILE* SystemOpen(const char* path);

private:
    struct LocalNow {
        struct tm tm;
        int ms;
    };
    LocalNow Now() const;
    // Normalises the stored directory and prefix and builds the next path.
    std::string NextPath(const LocalNow& now);
    // File mutex held. Opens the next file; true when a stream is open.
    bool OpenNext();

    // Word-sized flags read without the lock by every logging thread.
    std::atomic<int64_t> m_registered{0};
    std::atomic<int64_t> m_closed{1};
    std::string m_dir;            // m_lock
    std::string m_prefix;         // m_lock
    CKivFile m_file;              // m_fileMu
    int32_t m_weekday = -1;       // m_fileMu
    bool m_writeFailing = false;  // m_fileMu: a write failure was reported and none succeeded since
    CLockBase m_lock{1};
    // The log thread writes under it; Close closes the stream under it, so a
    // logging that restarts at once cannot write into a stream being closed.
    std::mutex m_fileMu;
    // Relaxed: set by tests before lines are queued; the post orders it.
    std::atomic<KivLogClockFn> m_clock{&SystemClock};
    std::atomic<KivLogOpenFn> m_open{&SystemOpen};
    std::atomic<int64_t> m_queued{0};
    std::atomic<int64_t> m_handled{0};
};

// The process-wide log file, built on first use; it installs itself as the
// file output of DebugStr and behind SetKivFileLogParam.
CKivLogFile* GetKivLogFile();
