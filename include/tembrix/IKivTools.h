#pragma once
// The process-wide utilities object: hashes, checksums, MD5, address and
// time texts, sleeps, a one-shot thread call and the log-file switch.
// Every operation may be called from any thread.

#include <cstdint>

#include "tembrix/KivDefs.h"

struct sockaddr;

// Body of a ThreadCall thread.
typedef int32_t (*KivThreadFunc)(uint64_t arg);

class IKivTools {
public:
    // HashBits of the address (28 bytes for IPv6, else 16) in the high half,
    // low in the low half.
    virtual uint64_t Addr2Int64(const struct sockaddr* addr, uint32_t low) = 0;
    // Logs the address; null does nothing.
    virtual void TraceAddr(const struct sockaddr* addr) = 0;
    // Writes the byte count as B, KB, MB or GB (at most 32 characters with
    // the NUL); returns the characters written.
    virtual int32_t GetSpeedStr(char* text, uint64_t bytes) = 0;
    // Logs the text unchanged ('%' is not interpreted).
    virtual void Trace(const char* text) = 0;
    // Writes the lower-case hex MD5 (33 characters with the NUL); 32, or -1
    // for a negative length (text untouched).
    virtual int32_t GetMD5(const void* data, int32_t n, char* text) = 0;
    // HashBits of the MD5 hex text of the text; 0xFFFFFFFF for null.
    virtual uint32_t GetHashLong(const char* text) = 0;
    // RFC 1071 Internet checksum over the bytes in host order, low 16 bits.
    virtual uint32_t CheckSum(const void* data, int32_t n) = 0;
    // Number of packet buffer objects alive.
    virtual int64_t GetKivBuffCount() = 0;
    // Writes "address - port" (at least 48 characters); null address: nothing.
    virtual void GetAddrString(char* text, const struct sockaddr* addr) = 0;
    // Names the calling thread (first 15 characters).
    virtual void SetThreadName(const char* name) = 0;
    // Resolves host and port into a 28-byte block: IPv4 only when ipv4 is
    // non-zero, any family otherwise. Returns 0 (nothing), 1 (IPv4 only),
    // 2 (IPv6 only) or 3 (both).
    virtual int32_t GetHostIPAddr(const char* host, uint16_t port, struct sockaddr* addr, int64_t ipv4) = 0;
    // Writes the version and build time; nothing when size is too small.
    virtual void GetBuildString(char* text, int32_t size) = 0;
    // Sleeps ms milliseconds; the result of the wait.
    virtual int32_t KivSleep(int32_t ms) = 0;
    // One formatted log line.
    virtual void DBGStr(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
    // Total bytes held by all byte buffers as a text (valid until the calling
    // thread's next call).
    virtual const char* GetBuffSizeInfo() = 0;
    // Writes the local time with milliseconds (at least 24 characters).
    virtual void GetSystemString(char* text) = 0;
    // Milliseconds of the monotonic clock.
    virtual uint64_t GetTickCount() = 0;
    // Switches the daily log files on (with directory and name prefix) or off.
    virtual int64_t SetKivFileLogParam(int64_t on, const char* dir, const char* prefix) = 0;
    // Runs fn(arg) on a new thread named name-N ("UT" when null); stack below
    // 1 gives 102400 bytes. With wait set, waits and returns fn's result;
    // otherwise returns 0 at once.
    virtual int32_t ThreadCall(int64_t wait, int32_t stack, const char* name, KivThreadFunc fn, uint64_t arg) = 0;
    // h = n; per byte h = rotl(h, 5) ^ b.
    virtual uint32_t HashBits(const void* data, int32_t n) = 0;
    // MD5 hex of a file's content; 32, or -1 when it cannot be opened.
    virtual int32_t GetMD5(const char* path, char* text) = 0;
    // Writes the local IPv4 address (at least 16 characters); 0 or -1.
    virtual int32_t GetLocalHostIP(char* text) = 0;
    // Dumps the bytes into dir/name-number (./name-number without dir).
    virtual void WriteToLogFile(int32_t number, const char* name, const void* data, int32_t n, const char* dir) = 0;

protected:
    ~IKivTools() = default;
};

// Initialises the library if needed and returns the utilities object.
KIV_API IKivTools* GetKivTools();

// GetLocalHostIP learns the local address by connecting (sending nothing) a
// UDP socket towards this numeric IPv4 host; null restores the default.
KIV_API void KivSetLocalProbeHost(const char* host);
