/*
 * Gathers helpers for time, text, hashing, addresses, sleeping and threads behind one process-wide
 * object. Its shared state is small: the log directory, log prefix and probe host under one mutex,
 * and atomic hooks through which the file log and a thread runner can be plugged in.
 * SetKivFileLogParam flips the log switch, keeps the names and then calls the hook; ThreadCall
 * uses the plugged-in runner or the built-in one. Several methods fill a caller's buffer without
 * being told its size, so the size constants below are part of their contract.
 */
#include "base/KivTools.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivHash.h"
#include "base/MD5Checksum.h"
#include "base/SmartBuff.h"
#include "base/Thread.h"
#include "file/KivFile.h"
#include "io/KivAddr.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
// The longest text just fits: 39 characters of IPv6 groups, 3 for the separator, 5 port digits and
// the NUL make 48.
constexpr int kAddrTextChars = 48;
constexpr int kSpeedTextChars = 32;
constexpr int kMd5TextChars = CMD5Checksum::kDigestChars + 1;
// Date 10, space 1, time 8, dot 1, milliseconds 3 and the NUL: exactly 24 for the non-compact time
// text.
constexpr int kSystemTextChars = 24;
constexpr int kLocalIpChars = 16;
constexpr int kDbgLineChars = 1200;
constexpr int kHostNameChars = 2048;
constexpr uint16_t kLocalProbePort = 1900;
// Any routable public IPv4 host will do: connecting a datagram socket sends
// nothing, it only makes the system pick the route and the local address.
constexpr const char* kDefaultLocalProbeHost = "8.8.8.8";
constexpr const char* kDefaultThreadName = "UT";

// --- seams -----------------------------------------------------------------
// Relaxed: each hook is a self-contained function pointer; nothing else is
// published through it.
std::atomic<KivLogFileParamFn> s_logSetParam{nullptr};
std::atomic<KivLogFileCloseFn> s_logClose{nullptr};
std::atomic<KivThreadCallRunner> s_threadRunner{nullptr};

// Guards the three strings below. All four are function-local statics, so they are built on first
// use and also work when called during another file's static initialisation.
std::mutex& ParamMutex() {
    static std::mutex m;
    return m;
}
std::string& LogDir() {
    static std::string s;
    return s;
}
std::string& LogPrefix() {
    static std::string s;
    return s;
}
std::string& ProbeHost() {
    static std::string s = kDefaultLocalProbeHost;
    return s;
}

// --- thread call ---------------------------------------------------------------
// The group runs the singleton's (empty) work entry 0, then the caller's
// function as its completion callback.
int32_t BuiltinThreadCall(int64_t wait, int32_t stack, const char* name, KivThreadFunc fn, uint64_t arg) {
    // The function's result comes back only from a run that is waited for. A detached run gives 0
    // whether or not it started, and so does a waited run whose start failed.
    auto* group = new CCustCallThread<IThreadCall>(KivGetKivTools(), 0);
    group->SetCompletion(fn, arg);
    group->SetAutoDelete(1);
    if (wait == 0) {
        group->SetDetached(1);
        // From here on the group is its thread's; it deletes itself.
        if (group->Start(1, stack, name) == 0) {
            // No thread was created, so nobody else will delete the group.
            delete group;
        }
        return 0;
    }
    int32_t result = 0;
    if (group->Start(1, stack, name) == 1) {
        group->Wait();
        result = group->GetCompletionResult();
    }
    delete group;
    return result;
}

// --- texts --------------------------------------------------------------------
// Eight groups of four lower-case hex digits, leading zeros kept.
void FormatV6Groups(const uint8_t a[16], char out[40]) {
    // Eight groups of 4 digits, 7 colons and the NUL fill the 40 bytes exactly. Runs of zero
    // groups are written out, not shortened to a double colon.
    snprintf(out, 40, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0], a[1], a[2], a[3],
             a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
}

void FormatV4(const struct sockaddr_in* v4, char out[INET_ADDRSTRLEN]) {
    if (inet_ntop(AF_INET, &v4->sin_addr, out, INET_ADDRSTRLEN) == nullptr)
        out[0] = '\0';
}

// Compares three characters only, so the caller can pass a whole date text that starts with the
// month. An unknown name gives 0.
int MonthFromName(const char* m) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (strncmp(m, kMonths[i], 3) == 0)
            return i + 1;
    return 0;
}

// Routes a datagram socket towards the probe host and reads the local address.
bool ProbeLocalAddress(char out[INET_ADDRSTRLEN]) {
    std::string host = KivGetLocalProbeHost();
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kLocalProbePort);
    // Only numeric IPv4 text passes; a host name is not resolved, and the probe fails.
    if (inet_pton(AF_INET, host.c_str(), &dst.sin_addr) != 1)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    bool ok = false;
    // An unconnected socket would report the wildcard address; connecting is what gives it a
    // concrete local one.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&dst), sizeof dst) == 0) {
        struct sockaddr_in local;
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
            FormatV4(&local, out);
            ok = out[0] != '\0';
        }
    }
    close(fd);
    return ok;
}

// The first IPv4 address of the own host name (reentrant lookup).
bool LookupOwnAddress(char out[INET_ADDRSTRLEN]) {
    // The extra zeroed byte keeps the name terminated even if gethostname cuts it without writing
    // a NUL.
    char name[kHostNameChars + 1];
    memset(name, 0, sizeof name);
    if (gethostname(name, kHostNameChars) != 0)
        return false;
    if (strlen(name) < 2)
        return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    bool ok = false;
    // Stops at the first address that can be formatted; the list is freed on either outcome.
    for (struct addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            FormatV4(reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr), out);
            ok = out[0] != '\0';
        }
    }
    freeaddrinfo(res);
    return ok;
}
}  // namespace

// --- seams ----------------------------------------------------------------------
void KivSetLogFileHooks(KivLogFileParamFn setParam, KivLogFileCloseFn close) {
    s_logSetParam.store(setParam, std::memory_order_relaxed);
    s_logClose.store(close, std::memory_order_relaxed);
}

void KivGetFileLogParam(std::string* dir, std::string* prefix) {
    std::lock_guard<std::mutex> lock(ParamMutex());
    if (dir)
        *dir = LogDir();
    if (prefix)
        *prefix = LogPrefix();
}

void KivSetThreadCallRunner(KivThreadCallRunner runner) { s_threadRunner.store(runner, std::memory_order_relaxed); }

std::string KivGetLocalProbeHost() {
    std::lock_guard<std::mutex> lock(ParamMutex());
    return ProbeHost();
}

// Null or empty text restores the default host.
void KivSetLocalProbeHost(const char* host) {
    std::lock_guard<std::mutex> lock(ParamMutex());
    ProbeHost() = (host != nullptr && host[0] != '\0') ? host : kDefaultLocalProbeHost;
}

// --- free functions -------------------------------------------------------------
std::string KivGetSysTimeString(int64_t compact) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    struct tm tmv;
    localtime_r(&t, &tmv);
    char text[64];
    int ms = static_cast<int>(tv.tv_usec / 1000);
    // The compact form has no spaces, colons or dots, unlike the other one; both count
    // milliseconds by truncation, so 45999 microseconds give 045.
    if (compact)
        snprintf(text, sizeof text, "%d%02d%02d_%02d%02d%02d%03d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    else
        snprintf(text, sizeof text, "%d-%02d-%02d %.2d:%.2d:%.2d.%.3d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    return text;
}

// The compiler fixes the stamp when it compiles this file, so a build that does not recompile it
// keeps the earlier time.
std::string GetKivBuildTime() {
    static const char kDate[] = __DATE__;  // "Mmm dd yyyy"
    static const char kTime[] = __TIME__;  // "hh:mm:ss"
    // The month starts at offset 0, the day at 4 and the year at 7. A one-digit day is padded with
    // a space, which atoi skips.
    int day = atoi(kDate + 4);
    int year = atoi(kDate + 7);
    char text[64];
    snprintf(text, sizeof text, "%d-%02d-%02d %s", year, MonthFromName(kDate), day, kTime);
    return text;
}

int KivSetFileModifyTime(const char* path, uint64_t ms) {
    if (path == nullptr || ms == 0)
        return 0;
    struct timeval tv[2];
    tv[0].tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder is turned into microseconds: 1500 ms becomes 1 s and 500000 us. The same value
    // then serves as access and modification time.
    tv[0].tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    tv[1] = tv[0];
    return utimes(path, tv) == 0 ? 1 : 0;
}

void WriteToLogFile2(const char* path, const void* data, int32_t n) {
    CKivFile file;
    if (!file.CreateFile(path))
        return;
    file.Write(data, n);
    file.Close();
}

// --- the object -------------------------------------------------------------------
CKivTools::CKivTools() { KivFileLogSwitch().store(0, std::memory_order_relaxed); }

CKivTools* KivGetKivTools() {
    static CKivTools s_tools;
    return &s_tools;
}

// Runs KivInit before handing out the object; KivGetKivTools returns the same object without that
// step.
IKivTools* GetKivTools() {
    KivInit();
    return KivGetKivTools();
}

// Puts the address hash in the upper half and low in the lower: hash 0x12345678 with low 5 gives
// 0x1234567800000005. A null address gives low alone.
uint64_t CKivTools::Addr2Int64(const struct sockaddr* addr, uint32_t low) {
    if (addr == nullptr)
        return low;
    // The hash covers the raw bytes. For IPv4 that includes port and padding, so the padding must
    // be alike for equal addresses to match; an IPv6 address must sit in a block of
    // kKivAddrBlockSize readable bytes.
    int32_t n = addr->sa_family == AF_INET6 ? kKivAddrBlockSize : static_cast<int32_t>(sizeof(struct sockaddr_in));
    return (static_cast<uint64_t>(::HashBits(addr, n)) << 32) | low;
}

void CKivTools::TraceAddr(const struct sockaddr* addr) {
    if (addr == nullptr)
        return;
    if (addr->sa_family == AF_INET6) {
        char groups[40];
        FormatV6Groups(reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr.s6_addr, groups);
        DebugStr("ipv6 addr = ");
        DebugStr("%s\n", groups);
        return;
    }
    // Every family other than AF_INET6 is read as IPv4; the family printed below shows when it was
    // something else.
    const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(addr);
    char dotted[INET_ADDRSTRLEN];
    FormatV4(v4, dotted);
    DebugStr("TraceAddr:%s-%u - family: %d\n", dotted, ntohs(v4->sin_port), v4->sin_family);
}

// The buffer must hold kSpeedTextChars bytes. Units change at exact powers of 1024: 1023 gives
// 1023B and 1024 gives 1.00KB, while 1048575 is still in KB and rounds to 1024.00KB.
int32_t CKivTools::GetSpeedStr(char* text, uint64_t bytes) {
    int64_t n = static_cast<int64_t>(bytes);
    int w;
    if (n > 0x3FFFFFFF) {
        // Hundredths of a GB, truncated; split so that n * 100 cannot overflow.
        uint64_t u = static_cast<uint64_t>(n);
        // For 1610612736 bytes the whole part gives 1 * 100 and the remainder 536870912 * 100 >>
        // 30 = 50, so 150 hundredths print as 1.50GB.
        uint64_t hundredths = (u >> 30) * 100 + (((u & 0x3FFFFFFFu) * 100) >> 30);
        w = snprintf(text, kSpeedTextChars, "%.2fGB", static_cast<double>(hundredths) / 100.0);
    } else if (n > 0xFFFFF) {
        w = snprintf(text, kSpeedTextChars, "%.2fMB", static_cast<float>(n) * (1.0f / 1048576.0f));
    } else if (n > 1023) {
        w = snprintf(text, kSpeedTextChars, "%.2fKB", static_cast<float>(n) * (1.0f / 1024.0f));
    } else {
        w = snprintf(text, kSpeedTextChars, "%lldB", static_cast<long long>(n));
    }
    // snprintf returns the length it wanted to write, so the result is clamped to what the buffer
    // really holds.
    return w < 0 ? 0 : (w >= kSpeedTextChars ? kSpeedTextChars - 1 : w);
}

void CKivTools::Trace(const char* text) {
    if (text != nullptr)
        DebugStr("%s", text);
}

int32_t CKivTools::GetMD5(const void* data, int32_t n, char* text) {
    // Null data is accepted with length 0, which gives the digest of empty input. The output needs
    // kMd5TextChars bytes.
    if (n < 0 || (data == nullptr && n > 0) || text == nullptr) {
        DebugStr("GetMD5 refused: length %d\n", n);
        return -1;
    }
    std::string digest = CMD5Checksum::GetMD5(data, static_cast<uint32_t>(n));
    snprintf(text, kMd5TextChars, "%s", digest.c_str());
    return CMD5Checksum::kDigestChars;
}

// Hashes the text's MD5 digest rather than the text itself. Null gives all ones, a value that a
// real text could also produce.
uint32_t CKivTools::GetHashLong(const char* text) {
    if (text == nullptr)
        return 0xFFFFFFFFu;
    std::string digest = CMD5Checksum::GetMD5(text, static_cast<uint32_t>(strlen(text)));
    return ::HashBits(digest.data(), static_cast<int32_t>(digest.size()));
}

// Ones' complement checksum over 16-bit words in host byte order. On a little-endian machine the
// bytes 01 02 03 give 0x0201 + 0x03 = 0x0204, inverted to 0xFDFB. Empty or null input gives
// 0xFFFF.
uint32_t CKivTools::CheckSum(const void* data, int32_t n) {
    // 64-bit accumulator: a 32-bit one overflows past 128 KiB; below that
    // the result is the same.
    uint64_t sum = 0;
    if (n > 0 && data != nullptr) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        int32_t i = 0;
        for (; i + 1 < n; i += 2) {
            uint16_t w;
            // Copied rather than read through a pointer cast, since data may start at an odd
            // address.
            memcpy(&w, p + i, sizeof w);
            sum += w;
        }
        if (n & 1)
            sum += p[n - 1];
    }
    // One fold can carry again: 0x1FFFF becomes 0x10000 and then 1, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(~sum) & 0xFFFFu;
}

int64_t CKivTools::GetKivBuffCount() { return CKivBuff::m_buffcount.GetT(); }

// The buffer must hold kAddrTextChars bytes. On a null address it is left as it was, so a caller
// that prints it anyway has to clear it first.
void CKivTools::GetAddrString(char* text, const struct sockaddr* addr) {
    if (addr == nullptr || text == nullptr)
        return;
    if (addr->sa_family == AF_INET6) {
        const struct sockaddr_in6* v6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        char groups[40];
        FormatV6Groups(v6->sin6_addr.s6_addr, groups);
        snprintf(text, kAddrTextChars, "%s - %u", groups, ntohs(v6->sin6_port));
        return;
    }
    const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(addr);
    char dotted[INET_ADDRSTRLEN];
    FormatV4(v4, dotted);
    snprintf(text, kAddrTextChars, "%s - %u", dotted, ntohs(v4->sin_port));
}

std::string CKivTools::KivGetAddrString(const struct sockaddr* addr) {
    if (addr == nullptr)
        return "null";
    char text[kPathBufferChars];
    memset(text, 0, sizeof text);
    GetAddrString(text, addr);
    return text;
}

void CKivTools::SetThreadName(const char* name) {
    if (name != nullptr)
        KivNameThisThread(name);
}

// The caller's block must have room for kKivAddrBlockSize bytes even when only IPv4 is wanted. The
// kind starts as kKivResolveNone, so that is returned unless the lookup sets another.
int32_t CKivTools::GetHostIPAddr(const char* host, uint16_t port, struct sockaddr* addr, int64_t ipv4) {
    int32_t kind = kKivResolveNone;
    FillDesAddress(ipv4 ? 0 : 1, host, port, addr, kKivAddrBlockSize, &kind);
    return kind;
}

void CKivTools::GetBuildString(char* text, int32_t size) {
    if (text == nullptr)
        return;
    char build[128];
    int w = snprintf(build, sizeof build, "Ver:%d.%03d %s", kVerMajor, kVerMinor, GetKivBuildTime().c_str());
    // All or nothing: if the string and its NUL do not fit, the buffer stays untouched. A string
    // of 30 characters needs a size of at least 31.
    if (w < 0 || size < w + 1)
        return;
    // Clears the full given size, which also supplies the NUL that the copy below leaves out.
    memset(text, 0, static_cast<size_t>(size));
    memcpy(text, build, static_cast<size_t>(w));
}

// Uses select without descriptors as a timer: 2500 ms becomes 2 s and 500000 us. It returns 0
// after the full time and -1 if a signal ends it early, without sleeping the rest.
int32_t CKivTools::KivSleep(int32_t ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

void CKivTools::DBGStr(const char* fmt, ...) {
    if (GetKivGlobalCfg()->logOff || fmt == nullptr)
        return;
    char line[kDbgLineChars];
    memset(line, 0, sizeof line);
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to fit the line.
    vsnprintf(line, kDbgLineChars - 1, fmt, ap);
    va_end(ap);
    // Passed as an argument, so percent signs in the finished text are not taken as format
    // directives.
    DebugStr("%s", line);
}

// Steps by 1024 like GetSpeedStr, but with a label and a caller-given size: 1536 gives 1.50 KB.
// Negative totals fall into the bytes branch.
void KivFormatBuffSizeInfo(int64_t bytes, char* text, size_t size) {
    double x = static_cast<double>(bytes);
    if (x < 1024.0)
        snprintf(text, size, " KivBuffSize:%d bytes", static_cast<int>(x));
    else if (x < 1048576.0)
        snprintf(text, size, " KivBuffSize:%.02f KB", static_cast<float>(x / 1024.0));
    else if (x < 1073741824.0)
        snprintf(text, size, " KivBuffSize:%.02f MB", static_cast<float>(x / 1048576.0));
    else
        snprintf(text, size, " KivBuffSize:%.02f GB", static_cast<float>(x / 1073741824.0));
}

// The returned text belongs to the calling thread: its next call overwrites it, and it is gone
// when the thread ends.
const char* CKivTools::GetBuffSizeInfo() {
    // Per thread, so concurrent callers (shutdown report, stream destructors
    // logging) never write the same text.
    static thread_local char s_info[kSizeInfoChars];
    memset(s_info, 0, sizeof s_info);
    KivFormatBuffSizeInfo(CSmartBuff::g_kivtotalbuffsize.GetT(), s_info, sizeof s_info);
    return s_info;
}

// The buffer must hold kSystemTextChars bytes.
void CKivTools::GetSystemString(char* text) {
    if (text != nullptr)
        snprintf(text, kSystemTextChars, "%s", KivGetSysTimeString(0).c_str());
}

uint64_t CKivTools::GetTickCount() { return GetTimer()->GetTickCount(); }

int64_t CKivTools::SetKivFileLogParam(int64_t on, const char* dir, const char* prefix) {
    // Relaxed: DebugStr only reads the switch to decide whether to feed the
    // writer, which is published on its own.
    KivFileLogSwitch().store(on, std::memory_order_relaxed);
    if (on) {
        {
            std::lock_guard<std::mutex> lock(ParamMutex());
            // Null or empty arguments keep the earlier value, so one name can be changed alone.
            // The names are stored even when no hook is set, and KivGetFileLogParam can fetch them
            // later.
            if (dir != nullptr && dir[0] != '\0')
                LogDir() = dir;
            if (prefix != nullptr && prefix[0] != '\0')
                LogPrefix() = prefix;
        }
        // Called after the mutex is released: it is not recursive, so a hook that calls
        // KivGetFileLogParam would otherwise deadlock. The hook receives the raw arguments, not
        // the stored names.
        if (KivLogFileParamFn fn = s_logSetParam.load(std::memory_order_relaxed))
            fn(dir, prefix);
    } else if (KivLogFileCloseFn fn = s_logClose.load(std::memory_order_relaxed)) {
        fn();
    }
    return 0;
}

// Fills in a default name and raises a small stack size before choosing the runner, so a
// plugged-in runner gets the same adjusted values as the built-in one.
int32_t CKivTools::ThreadCall(int64_t wait, int32_t stack, const char* name, KivThreadFunc fn, uint64_t arg) {
    if (name == nullptr || name[0] == '\0')
        name = kDefaultThreadName;
    if (stack < kDefaultThreadStack)
        stack = kDefaultThreadStack;
    KivThreadCallRunner runner = s_threadRunner.load(std::memory_order_relaxed);
    return (runner ? runner : BuiltinThreadCall)(wait, stack, name, fn, arg);
}

// The leading :: selects the free function; without it the method would call itself without end.
uint32_t CKivTools::HashBits(const void* data, int32_t n) { return ::HashBits(data, n); }

int32_t CKivTools::GetMD5(const char* path, char* text) {
    std::string digest = CMD5Checksum::GetMD5(path);
    // An empty digest is the sign of failure here, and the output is then left unwritten.
    if (digest.empty() || text == nullptr)
        return -1;
    snprintf(text, kMd5TextChars, "%s", digest.c_str());
    return CMD5Checksum::kDigestChars;
}

int32_t CKivTools::GetLocalHostIP(char* text) {
    if (text == nullptr)
        return -1;
    char addr[INET_ADDRSTRLEN];
    memset(addr, 0, sizeof addr);
    // The host name lookup runs only when the route probe finds nothing, for example when no route
    // exists.
    if (!ProbeLocalAddress(addr) && !LookupOwnAddress(addr))
        return -1;
    snprintf(text, kLocalIpChars, "%s", addr);
    return 0;
}

// Names the file from directory, name and number: name dump with number 7 and no directory gives
// ./dump-7.
void CKivTools::WriteToLogFile(int32_t number, const char* name, const void* data, int32_t n, const char* dir) {
    if (name == nullptr)
        return;
    char path[kPathBufferChars];
    memset(path, 0, sizeof path);
    int w;
    if (dir != nullptr && dir[0] != '\0')
        w = snprintf(path, sizeof path, "%s/%s-%d", dir, name, number);
    else
        w = snprintf(path, sizeof path, "./%s-%d", name, number);
    // A cut path would name some other file; refuse instead.
    if (w < 0 || w >= static_cast<int>(sizeof path)) {
        DebugStr("WriteToLogFile path too long: %s-%d\n", name, number);
        return;
    }
    WriteToLogFile2(path, data, n);
}
