#pragma once
// A recording IKivFSink for file transfer tests: every callback is kept in
// order as a short text ("begin 0 <path>", "done 1 <path>", ...), byte
// callbacks are summed, and tests wait on its condition variable. Hooks let
// a test decide offers or act at a byte count. Also: a test data directory
// on a disk file system, files with random content, and their digests.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/Sha256.h"
#include "support/SimRng.h"
#include "tembrix/IKivFSink.h"
#include "tembrix/IKivTcp.h"

namespace kivtest {

class FileSink : public IKivFSink {
public:
    // Decides offers when set; else the default body runs.
    std::function<int32_t(IKivTcp*, FileOfferInfo*)> onOffer;
    // Called with the running total after each OnFileReadByts / OnFileWriteByts.
    std::function<void(IKivTcp*, uint64_t)> onRead, onWrite;
    // Called with each recorded event, outside the sink's lock.
    std::function<void(const std::string&)> onEvent;
    // Thread names of the directory callbacks.
    std::string dirDoneThread, offerThread;

    int32_t OnFileOffer(IKivTcp* t, FileOfferInfo* info) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            lastOffer = *info;
            lastOfferRecord = *info->offer;
            offerThread = CurrentThreadName();
            ++offers;
        }
        m_cv.notify_all();
        const int32_t d = onOffer ? onOffer(t, info) : IKivFSink::OnFileOffer(t, info);
        Add("offer " + std::to_string(d));
        return d;
    }
    void OnSendRejected(IKivTcp*, const char* path, int32_t reason) override {
        Add("rejected " + std::to_string(reason) + " " + path);
    }
    void OnTransFileBegin(IKivTcp*, const char* path, int32_t dir) override {
        Add("begin " + std::to_string(dir) + " " + path);
    }
    int64_t OnRemoteCancel(IKivTcp*, int32_t dir) override {
        Add("remotecancel " + std::to_string(dir));
        return 0;
    }
    void FileTransmitDone(IKivTcp*, const char* path, int32_t dir) override {
        Add("done " + std::to_string(dir) + " " + path);
    }
    void OnFileContinue(IKivTcp*, uint64_t pos, int32_t dir) override {
        Add("continue " + std::to_string(dir) + " " + std::to_string(pos));
    }
    void OnFileReadByts(IKivTcp* t, uint64_t n) override {
        const uint64_t total = readBytes.fetch_add(n) + n;
        if (onRead)
            onRead(t, total);
        Wake();
    }
    void OnFileWriteByts(IKivTcp* t, uint64_t n) override {
        const uint64_t total = writeBytes.fetch_add(n) + n;
        if (onWrite)
            onWrite(t, total);
        Wake();
    }
    void OnTransFileErro(IKivTcp*, int32_t code) override { Add("error " + std::to_string(code)); }
    void OnCancelAck(IKivTcp*, int32_t dir) override { Add("cancelack " + std::to_string(dir)); }
    void OnSendFileFailed(IKivTcp*, const char* path) override { Add(std::string("sendfailed ") + path); }
    int32_t OnTransDirBegin(IKivTcp* t, const char* name) override {
        Add(std::string("dirbegin ") + name);
        return IKivFSink::OnTransDirBegin(t, name);
    }
    void OnTransDirDone(IKivTcp*, const char* path) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            dirDoneThread = CurrentThreadName();
        }
        Add(std::string("dirdone ") + path);
    }
    static std::string CurrentThreadName() {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return buf;
    }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_events;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.clear();
        readBytes = 0;
        writeBytes = 0;
    }
    bool Has(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_mu);
        return HasLocked(prefix);
    }
    // Waits until an event starting with prefix was recorded.
    bool WaitEvent(const std::string& prefix, int limitMs = 120000) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return HasLocked(prefix); });
    }
    template <class P>
    bool WaitUntil(P pred, int limitMs = 120000) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(limitMs), pred);
    }
    // The events that start with one of the prefixes, in order.
    std::vector<std::string> Filtered(const std::vector<std::string>& prefixes) {
        std::vector<std::string> out;
        for (const std::string& e : Events())
            for (const std::string& p : prefixes)
                if (e.rfind(p, 0) == 0) {
                    out.push_back(e);
                    break;
                }
        return out;
    }

    std::atomic<uint64_t> readBytes{0}, writeBytes{0};
    FileOfferInfo lastOffer{};
    FileInfo lastOfferRecord{};
    std::atomic<int> offers{0};

private:
    bool HasLocked(const std::string& prefix) {
        for (const std::string& e : m_events)
            if (e.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    void Add(const std::string& e) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_events.push_back(e);
        }
        if (onEvent)
            onEvent(e);
        m_cv.notify_all();
    }
    void Wake() {
        std::lock_guard<std::mutex> g(m_mu);
        m_cv.notify_all();
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

// ---- files on the disk ----

inline bool IsTmpfs(const std::string& dir) {
    struct statfs s;
    return statfs(dir.c_str(), &s) == 0 && s.f_type == 0x01021994;  // TMPFS_MAGIC
}

inline void RemoveTree(const std::string& path) {
    const std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

// A fresh directory for one test, under the working directory (the build
// tree, on the disk), removed at the end.
class TestDir {
public:
    explicit TestDir(const std::string& tag) {
        char cwd[4096];
        const std::string base = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
        m_path = base + "/kiv_file_data/" + tag + "-" + std::to_string(getpid());
        RemoveTree(m_path);
        mkdir((base + "/kiv_file_data").c_str(), 0755);
        mkdir(m_path.c_str(), 0755);
    }
    ~TestDir() { RemoveTree(m_path); }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    bool OnTmpfs() const { return IsTmpfs(m_path); }

private:
    std::string m_path;
};

inline bool MakeDir(const std::string& p) { return mkdir(p.c_str(), 0755) == 0 || errno == EEXIST; }

// A file of n random bytes (seeded), with its modification time set to
// mtimeSec (whole seconds); false when it could not be written.
inline bool WriteRandomFile(const std::string& path, uint64_t n, uint64_t seed, time_t mtimeSec = 1600000000) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    sim::SimRng rng(seed);
    std::vector<unsigned char> buf(1 << 20);
    uint64_t left = n;
    while (left > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        for (size_t i = 0; i < k; ++i)
            buf[i] = static_cast<unsigned char>(rng.Next());
        if (fwrite(buf.data(), 1, k, f) != k) {
            fclose(f);
            return false;
        }
        left -= k;
    }
    if (fclose(f) != 0)
        return false;
    struct timespec ts[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
    return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

inline bool WriteText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string FileDigest(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "missing";
    Sha256 h;
    std::vector<unsigned char> buf(1 << 20);
    size_t k;
    while ((k = fread(buf.data(), 1, buf.size(), f)) > 0)
        h.Update(buf.data(), k);
    fclose(f);
    return h.Final().Hex();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
inline int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
inline int64_t MtimeSec(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

}  // namespace kivtest
