/*
 * Turns a printf-style call into one time-stamped line and delivers it. DebugStr copies the
 * callback and sink from the global record under a lock, builds the line in stack buffers, hands
 * it to the file writer if file logging is on, and then gives it to the first of callback, sink
 * and stdout that is present. The file copy is additional; the other three exclude one another.
 */
#include "base/DebugStr.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "tembrix/KivGlobalCfg.h"

namespace {
constexpr int kMaxMessage = 998;
// The time text is 23 characters; the bound keeps every line within its buffer.
constexpr int kTimeTextMax = 64;
std::atomic<KivFileLogWriter> s_fileWriter{nullptr};

// The public record is packed and written by applications as plain fields;
// the lock only covers the reads here and KivSetLogCallback, so the
// callback itself runs outside it.
std::mutex& LogCfgLock() {
    static std::mutex m;
    return m;
}
}  // namespace

void KivSetLogCallback(KivLogCallback cb) {
    std::lock_guard<std::mutex> g(LogCfgLock());
    GetKivGlobalCfg()->logCallback = cb;
}

std::atomic<int64_t>& KivFileLogSwitch() {
    static std::atomic<int64_t> s_switch{0};
    return s_switch;
}

void KivSetFileLogWriter(KivFileLogWriter writer) { s_fileWriter.store(writer, std::memory_order_release); }

void KivFormatLogTime(char* out, unsigned long size, long sec, long usec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tmv;
    localtime_r(&t, &tmv);
    // The division cuts microseconds to milliseconds: 123456 gives 123.
    snprintf(out, size, "%d-%02d-%02d %.2d:%.2d:%.2d.%.3d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(usec / 1000));
}

long DebugStr(const char* fmt, ...) {
    KivGlobalCfg* cfg = GetKivGlobalCfg();
    KivLogCallback cb;
    IKivLogSink* sink;
    {
        // Released before delivery, so a callback that itself logs or calls KivSetLogCallback does
        // not lock this non-recursive mutex twice.
        std::lock_guard<std::mutex> g(LogCfgLock());
        if (cfg->logOff)
            return 0;
        cb = cfg->logCallback;
        sink = cfg->logSink;
    }

    char msg[1000];
    char timeText[256];
    // Prefix 10, time at most 64, closing bracket and space 2, message at most 998, newline and
    // terminator 2: 1076 bytes at most.
    char line[1200];
    // Zeroed so that strlen below finds an end even when formatting fails.
    memset(msg, 0, sizeof msg);
    memset(line, 0, sizeof line);

    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(msg, kMaxMessage + 1, fmt, ap);
    va_end(ap);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    KivFormatLogTime(timeText, sizeof timeText, tv.tv_sec, tv.tv_usec);

    if (r < 0) {
        size_t n = strlen(msg);
        if (n > 3)
            memset(msg + n - 3, '.', 3);
        snprintf(line, sizeof line, "kiv =->> [%.*s] %s\n", kTimeTextMax, timeText, msg);
    } else {
        snprintf(line, sizeof line, "kiv =->> [%.*s] %s", kTimeTextMax, timeText, msg);
    }

    if (KivFileLogSwitch().load(std::memory_order_relaxed)) {
        KivFileLogWriter w = s_fileWriter.load(std::memory_order_acquire);
        if (w)
            w(line);
    }
    if (cb) {
        cb(line);
        return 0;
    }
    if (sink) {
        sink->OnKivLog(line);
        fflush(stdout);
        return 0;
    }
    printf("%s", line);
    fflush(stdout);
    return 0;
}
