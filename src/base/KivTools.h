#pragma once
// The utilities singleton behind IKivTools and the free functions of the unit.

#include <cstdint>
#include <string>

#include "base/Thread.h"
#include "tembrix/IKivTools.h"

// The IThreadCall part is the target of ThreadCall groups; its entries do nothing.
class CKivTools : public IKivTools, public IThreadCall {
public:
    static constexpr int kSizeInfoChars = 256;
    static constexpr int kVerMajor = 3;
    static constexpr int kVerMinor = 3;
    static constexpr int32_t kDefaultThreadStack = 102400;
    static constexpr int kPathBufferChars = 64;

    CKivTools();
    virtual ~CKivTools() = default;

    uint64_t Addr2Int64(const struct sockaddr* addr, uint32_t low) override;
    void TraceAddr(const struct sockaddr* addr) override;
    int32_t GetSpeedStr(char* text, uint64_t bytes) override;
    void Trace(const char* text) override;
    int32_t GetMD5(const void* data, int32_t n, char* text) override;
    uint32_t GetHashLong(const char* text) override;
    uint32_t CheckSum(const void* data, int32_t n) override;
    int64_t GetKivBuffCount() override;
    void GetAddrString(char* text, const struct sockaddr* addr) override;
    void SetThreadName(const char* name) override;
    int32_t GetHostIPAddr(const char* host, uint16_t port, struct sockaddr* addr, int64_t ipv4) override;
    void GetBuildString(char* text, int32_t size) override;
    int32_t KivSleep(int32_t ms) override;
    void DBGStr(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
    const char* GetBuffSizeInfo() override;
    void GetSystemString(char* text) override;
    uint64_t GetTickCount() override;
    int64_t SetKivFileLogParam(int64_t on, const char* dir, const char* prefix) override;
    int32_t ThreadCall(int64_t wait, int32_t stack, const char* name, KivThreadFunc fn, uint64_t arg) override;
    uint32_t HashBits(const void* data, int32_t n) override;
    int32_t GetMD5(const char* path, char* text) override;
    int32_t GetLocalHostIP(char* text) override;
    void WriteToLogFile(int32_t number, const char* name, const void* data, int32_t n, const char* dir) override;

    // The GetAddrString text, or "null" for a null address.
    std::string KivGetAddrString(const struct sockaddr* addr);
};

// Builds the singleton on first call (file logging off).
CKivTools* KivGetKivTools();

// Local time with milliseconds: "%d%02d%02d_%02d%02d%02d%03d" when compact
// is non-zero, else "%d-%02d-%02d %.2d:%.2d:%.2d.%.3d".
std::string KivGetSysTimeString(int64_t compact);
// Build date and time, "yyyy-mm-dd hh:mm:ss".
std::string GetKivBuildTime();
// Sets access and modification time to ms since the epoch; 1 on success,
// 0 for a null path, a time of 0 or a failure.
int KivSetFileModifyTime(const char* path, uint64_t ms);
// Creates (truncating) the file and writes the bytes; reports nothing.
void WriteToLogFile2(const char* path, const void* data, int32_t n);

// Seams for services that live elsewhere. Each defaults to an empty result
// until its owner installs itself.

// The text of GetBuffSizeInfo for a byte total.
void KivFormatBuffSizeInfo(int64_t bytes, char* text, size_t size);

// The log file's on and off calls; SetKivFileLogParam forwards to them.
typedef void (*KivLogFileParamFn)(const char* dir, const char* prefix);
typedef void (*KivLogFileCloseFn)();
void KivSetLogFileHooks(KivLogFileParamFn setParam, KivLogFileCloseFn close);
// The directory and prefix given to the last SetKivFileLogParam that switched
// file logging on (empty when none was given).
void KivGetFileLogParam(std::string* dir, std::string* prefix);

// Runs a ThreadCall: wait, stack (already defaulted), name (already
// defaulted), function, argument; the ThreadCall result.
typedef int32_t (*KivThreadCallRunner)(int64_t wait, int32_t stack, const char* name, KivThreadFunc fn, uint64_t arg);
// Null restores the built-in runner.
void KivSetThreadCallRunner(KivThreadCallRunner runner);

// The host GetLocalHostIP probes (numeric IPv4 text).
std::string KivGetLocalProbeHost();
