#include "base/KivLogFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/DebugStr.h"
#include "base/KivTools.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "tembrix/IKivTools.h"

namespace fs = std::filesystem;

namespace {

// Wall clock of the log thread, driven by the tests.
std::atomic<int64_t> g_sec{0};
std::atomic<int64_t> g_usec{0};
void FakeClock(int64_t* sec, int64_t* usec) {
    *sec = g_sec.load();
    *usec = g_usec.load();
}
// Sets the fake clock to a local time.
void SetLocal(int year, int mon, int day, int h, int m, int s, int ms) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    g_sec.store(static_cast<int64_t>(mktime(&t)));
    g_usec.store(static_cast<int64_t>(ms) * 1000 + 999);  // truncated to ms in the name
}

// An opener the test holds shut until it opens the gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
};
Gate* g_gate = nullptr;
FILE* GatedOpen(const char* path) {
    std::unique_lock<std::mutex> l(g_gate->mu);
    g_gate->entered = true;
    g_gate->cv.notify_all();
    g_gate->cv.wait_for(l, std::chrono::milliseconds(kTestWaitLimitMs), [] { return g_gate->open; });
    return fopen(path, "wb");
}
// Opens a target whose every write fails for lack of room.
std::atomic<bool> g_full{false};
FILE* MaybeFullOpen(const char* path) { return g_full.load() ? fopen("/dev/full", "wb") : fopen(path, "wb"); }

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KivLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv_logfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        SetLocal(2024, 6, 11, 9, 7, 1, 42);
        log.SetClock(&FakeClock);
    }
    void TearDown() override {
        log.Close();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Queues the lines and waits until the log thread took them all.
    void Write(std::initializer_list<const char*> lines) {
        int64_t target = log.LinesHandled() + static_cast<int64_t>(lines.size());
        for (const char* l : lines)
            log.WriteLog(l);
        ASSERT_TRUE(WaitFor([&] { return log.LinesHandled() >= target; }));
    }
    // Every regular file below the directory, by path.
    std::vector<fs::path> Files(const fs::path& under) {
        std::vector<fs::path> v;
        for (auto& e : fs::recursive_directory_iterator(under))
            if (e.is_regular_file())
                v.push_back(e.path());
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string dir;
    CKivLogFile log;
};
}  // namespace

TEST_F(KivLogFileTest, NamesTheFileAndCreatesItsDirectories) {
    const std::string stamp = "20240611_090701042.log";
    struct Case {
        const char* sub;     // directory below the temporary one, as given
        const char* prefix;  // null: default
        const char* file;    // expected path below the temporary one
        const char* madeDirs[2];
    } cases[] = {
        {"/logs", nullptr, "/logs/kivlog_", {"/logs", nullptr}},
        // (the prefix given here stays for the cases after it)
        {"/a/b/", "app_", "/a/b/app_", {"/a", "/a/b"}},
        // A trailing backslash is kept as it is; the part before it is made.
        {"/w\\", "bs_", "/w\\bs_", {"/w", nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub);
        log.SetLogParam((dir + c.sub).c_str(), c.prefix);
        Write({"hello\n"});
        log.Close();
        fs::path want = dir + c.file + stamp;
        EXPECT_EQ(ReadAll(want), "hello\n");
        for (const char* d : c.madeDirs) {
            if (!d)
                continue;
            struct stat st;
            ASSERT_EQ(stat((dir + d).c_str(), &st), 0) << d;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
        }
    }
}

TEST_F(KivLogFileTest, DefaultsToTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    log.SetLogParam(nullptr, "");
    Write({"here\n"});
    log.Close();
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ReadAll(dir + "/kivlog_20240611_090701042.log"), "here\n");
}

// Rotation follows the local weekday of the injected clock; a new directory
// waits for the next file.
TEST_F(KivLogFileTest, RotatesAtANewLocalWeekday) {
    log.SetLogParam((dir + "/one").c_str(), "r_");
    SetLocal(2024, 6, 11, 23, 59, 59, 900);
    Write({"first\n"});
    log.SetLogParam((dir + "/two").c_str(), nullptr);
    SetLocal(2024, 6, 11, 23, 59, 59, 990);
    Write({"same day\n"});
    SetLocal(2024, 6, 12, 0, 0, 0, 250);
    Write({"next day\n", "more\n"});
    log.Close();
    std::vector<fs::path> files = Files(dir);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadAll(dir + "/one/r_20240611_235959900.log"), "first\nsame day\n");
    EXPECT_EQ(ReadAll(dir + "/two/r_20240612_000000250.log"), "next day\nmore\n");
}

// Every line is on disk once the log thread took it; no close needed.
TEST_F(KivLogFileTest, FlushesAfterEveryLine) {
    log.SetLogParam(dir.c_str(), nullptr);
    Write({"a\n"});
    EXPECT_EQ(ReadAll(dir + "/kivlog_20240611_090701042.log"), "a\n");
    Write({"b"});
    EXPECT_EQ(ReadAll(dir + "/kivlog_20240611_090701042.log"), "a\nb");
}

// The log thread is held in the file open; the writers still finish at once,
// and each writer's lines come out in its order.
TEST_F(KivLogFileTest, WritersNeverWaitAndKeepTheirOrder) {
    Gate gate;
    g_gate = &gate;
    log.SetOpener(&GatedOpen);
    log.SetLogParam(dir.c_str(), nullptr);
    log.WriteLog("start\n");
    {
        std::unique_lock<std::mutex> l(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::milliseconds(kTestWaitLimitMs), [&] { return gate.entered; }));
    }
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&, t] {
            char line[32];
            for (int i = 0; i < kEach; ++i) {
                snprintf(line, sizeof line, "%d %d\n", t, i);
                log.WriteLog(line);
            }
        });
    for (auto& x : th)
        x.join();
    EXPECT_EQ(log.LinesHandled(), 0);
    EXPECT_EQ(log.LinesQueued(), 1 + kThreads * kEach);
    {
        std::lock_guard<std::mutex> l(gate.mu);
        gate.open = true;
        gate.cv.notify_all();
    }
    ASSERT_TRUE(WaitFor([&] { return log.LinesHandled() == 1 + kThreads * kEach; }));
    log.Close();
    log.SetOpener(nullptr);
    g_gate = nullptr;
    std::istringstream in(ReadAll(dir + "/kivlog_20240611_090701042.log"));
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "start");
    int next[kThreads] = {};
    int t, i;
    while (in >> t >> i) {
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
    for (int k = 0; k < kThreads; ++k)
        EXPECT_EQ(next[k], kEach);
}

// Lines still queued when Close comes are dropped; the one being written is finished.
TEST_F(KivLogFileTest, CloseDropsQueuedLines) {
    Gate gate;
    g_gate = &gate;
    log.SetOpener(&GatedOpen);
    log.SetLogParam(dir.c_str(), nullptr);
    log.WriteLog("written\n");
    log.WriteLog("dropped 1\n");
    log.WriteLog("dropped 2\n");
    {
        std::unique_lock<std::mutex> l(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::milliseconds(kTestWaitLimitMs), [&] { return gate.entered; }));
    }
    std::thread closer([&] { log.Close(); });
    ASSERT_TRUE(WaitFor([&] { return log.IsClosed(); }));
    {
        std::lock_guard<std::mutex> l(gate.mu);
        gate.open = true;
        gate.cv.notify_all();
    }
    closer.join();
    log.SetOpener(nullptr);
    g_gate = nullptr;
    EXPECT_EQ(log.LinesQueued(), 3);
    EXPECT_EQ(log.LinesHandled(), 1);
    EXPECT_EQ(ReadAll(dir + "/kivlog_20240611_090701042.log"), "written\n");
}

TEST_F(KivLogFileTest, StoppedStatesRefuseLines) {
    log.WriteLog("before any SetLogParam\n");
    EXPECT_EQ(log.LinesQueued(), 0);
    log.SetLogParam(dir.c_str(), nullptr);
    log.WriteLog("");
    log.WriteLog(nullptr);
    EXPECT_EQ(log.LinesQueued(), 0);
    Write({"one\n"});
    log.Close();
    log.Close();
    log.WriteLog("after close\n");
    EXPECT_EQ(log.LinesQueued(), 1);
    // Logging again starts a new file with the time of its first line.
    SetLocal(2024, 6, 11, 10, 0, 0, 5);
    log.SetLogParam(nullptr, nullptr);
    Write({"two\n"});
    log.Close();
    EXPECT_EQ(ReadAll(dir + "/kivlog_20240611_090701042.log"), "one\n");
    EXPECT_EQ(ReadAll(dir + "/kivlog_20240611_100000005.log"), "two\n");
}

// A directory that cannot be made: every line is dropped with a note on
// standard output, nothing is logged about it, and a usable directory works.
TEST_F(KivLogFileTest, UncreatableDirectoryDropsLines) {
    std::string blocker = dir + "/plain";
    { std::ofstream(blocker) << "x"; }
    LogCapture cap;
    testing::internal::CaptureStdout();
    log.SetLogParam((blocker + "/sub").c_str(), nullptr);
    Write({"lost 1\n", "lost 2\n"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("create file " + blocker + "/sub/kivlog_20240611_090701042.log failed\n"), std::string::npos)
        << out;
    EXPECT_EQ(cap.Count("kiv file write erro"), 0);
    log.SetLogParam((dir + "/good").c_str(), nullptr);
    Write({"kept\n"});
    log.Close();
    EXPECT_EQ(ReadAll(dir + "/good/kivlog_20240611_090701042.log"), "kept\n");
}

// Through the process-wide object: the switch of the utilities object creates
// the file with the first line, and a failing write is reported to the other
// outputs once per failure streak, never queued for the file itself.
class KivProcessLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv_logfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        lf = GetKivLogFile();
        lf->SetClock(&FakeClock);
        SetLocal(2024, 6, 11, 9, 7, 1, 42);
    }
    void TearDown() override {
        GetKivTools()->SetKivFileLogParam(0, nullptr, nullptr);
        lf->SetClock(nullptr);
        lf->SetOpener(nullptr);
        g_full.store(false);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Logs the lines and waits until the log thread took them.
    void Log(std::initializer_list<const char*> lines) {
        int64_t target = lf->LinesHandled() + static_cast<int64_t>(lines.size());
        for (const char* l : lines)
            DebugStr("%s", l);
        ASSERT_TRUE(WaitFor([&] { return lf->LinesHandled() >= target; }));
    }
    std::string dir;
    CKivLogFile* lf = nullptr;
};

TEST_F(KivProcessLogFileTest, SwitchingFileLoggingOnCreatesTheFile) {
    LogCapture cap;  // keeps standard output quiet
    std::string path = dir + "/p/app_20240611_090701042.log";
    int64_t queued = lf->LinesQueued();
    DebugStr("not yet\n");
    EXPECT_EQ(lf->LinesQueued(), queued);
    GetKivTools()->SetKivFileLogParam(1, (dir + "/p").c_str(), "app_");
    Log({"hello file\n"});
    GetKivTools()->SetKivFileLogParam(0, nullptr, nullptr);
    DebugStr("after\n");
    std::string text = ReadAll(path);
    EXPECT_EQ(text.rfind("kiv =->> [", 0), 0u) << text;
    EXPECT_NE(text.find("] hello file\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not yet"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(KivProcessLogFileTest, WriteFailureIsReportedOncePerStreakOutsideTheFile) {
    LogCapture cap;
    lf->SetOpener(&MaybeFullOpen);
    g_full.store(true);
    GetKivTools()->SetKivFileLogParam(1, dir.c_str(), "f_");
    int64_t queued = lf->LinesQueued();
    Log({"1\n", "2\n", "3\n", "4\n", "5\n"});
    // Each report would have been queued before its failing line counted as taken.
    EXPECT_EQ(lf->LinesQueued(), queued + 5);
    EXPECT_EQ(cap.Count("kiv file write erro code:28"), 1);

    // A new day opens a writable file: the streak ends, nothing of it is in the file.
    g_full.store(false);
    SetLocal(2024, 6, 12, 8, 0, 0, 0);
    Log({"fine\n"});
    std::string text = ReadAll(dir + "/f_20240612_080000000.log");
    EXPECT_NE(text.find("] fine\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("erro"), std::string::npos) << text;

    // A later failure is a new streak, reported once more.
    g_full.store(true);
    SetLocal(2024, 6, 13, 8, 0, 0, 0);
    Log({"6\n", "7\n"});
    EXPECT_EQ(cap.Count("kiv file write erro code:28"), 2);
    EXPECT_EQ(lf->LinesQueued(), queued + 8);
}
