// The process services running for real: the reclamation tick on its worker
// thread, and the process-exit teardown with the pools and the log file busy.
// Apart from the other bootstrap tests, whose virtual clock would stall the tick.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/DebugStr.h"
#include "base/KivLogFile.h"
#include "base/ebr.h"
#include "engine/KivInit.h"
#include "io/kiv_thread_pool.h"
#include "support/WaitFor.h"
#include "tembrix/IKivTools.h"
#include "tembrix/KivGlobalCfg.h"

namespace fs = std::filesystem;

namespace {}  // namespace

TEST(KivInitServices, ReclaimTickAdvancesTheEpochOnTheMemoryRole) {
    CKivInit* init = GetKivInitInstance();
    ASSERT_EQ(init->LazyServicesStarted(), 0);
    EXPECT_EQ(kiv_thread_pool_thread_count(KIV_ROLE_MEM), 0);
    int64_t e0 = g_global_epoch.load();
    KivStartLazyServices();
    KivStartLazyServices();  // once per process
    EXPECT_EQ(init->LazyServicesStarted(), 1);
    EXPECT_EQ(init->ReclaimShardRegistered(), 1);
    EXPECT_EQ(kiv_thread_pool_thread_count(KIV_ROLE_MEM), 1);
    EXPECT_EQ(kiv_thread_pool_thread_running(KIV_ROLE_MEM, 0), 1);
    // The first tick only takes the times; each later one about 100 ms apart steps once.
    EXPECT_TRUE(WaitFor([&] { return g_global_epoch.load() >= e0 + 3; }));
}

// A child process starts the tick and file logging and ends normally: the
// teardown closes the file and stops every thread. Under the sanitizers any
// leak or bad access at exit fails the child.
TEST(KivInitServices, ProcessExitWithTheServicesRunningIsClean) {
    // The child runs this test again from its start: it finds the directory by
    // the parent's process id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto dirOf = [](pid_t parent) { return "/tmp/kiv_init_exit_" + std::to_string(parent); };
    std::string dir = dirOf(getpid());
    std::error_code ec;
    fs::remove_all(dir, ec);
    EXPECT_EXIT(
        {
            dir = dirOf(getppid());
            GetKivGlobalCfg()->logOff = 0;
            KivStartLazyServices();
            GetKivTools()->SetKivFileLogParam(1, dir.c_str(), "exit_");
            for (int i = 0; i < 100; ++i)
                DebugStr("line %d\n", i);
            CKivLogFile* lf = GetKivLogFile();
            if (!WaitFor([&] { return lf->LinesHandled() >= lf->LinesQueued(); }))
                exit(2);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string text;
    int files = 0;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
        ++files;
    }
    fs::remove_all(dir, ec);
    ASSERT_EQ(files, 1);
    EXPECT_NE(text.find("] line 0\n"), std::string::npos);
    EXPECT_NE(text.find("] line 99\n"), std::string::npos);
    // Logged after the file closed.
    EXPECT_EQ(text.find("FINAL CHECK"), std::string::npos);
}

// Step A alone leaves the sender stopped; step B starts it once, also when
// two threads ask at the same moment.
TEST(KivInitServices, SenderStartsOnlyWithStepB) {
    CKivInit* init = GetKivInitInstance();
    KivStartLazyServices();
    EXPECT_EQ(init->LazyServicesStarted(), 1);
    EXPECT_EQ(init->SenderStarted(), 0);
    EXPECT_EQ(init->m_SendEngine.IsRunning(), 0);
    std::thread a([] { KivStartLazyServices(true); });
    std::thread b([] { KivStartLazyServices(true); });
    a.join();
    b.join();
    EXPECT_EQ(init->SenderStarted(), 1);
    EXPECT_EQ(init->m_SendEngine.IsRunning(), 1);
    EXPECT_EQ(init->m_SendEngine.GetThreadCount(), CSendEngine::ThreadCountFor(GetKivGlobalCfg()->sendThreads));
}

namespace {
// Log lines of a child process go to its standard error, where the exit
// matcher reads them.
void ToStderr(const char* line) { fputs(line, stderr); }
std::atomic<int> s_poolClears{0};
void FakeTcpPoolFinalClear() {
    s_poolClears.fetch_add(1);
    fputs("test: stream pool cleared\n", stderr);
}
}  // namespace

// The teardown at the exit of a child process: the stream pool's clear runs
// between the pre-close and final figures, and the close-to-end line
// reports the time since the first engine close, or that there was none.
// The child also holds an id of the process-wide allocator at exit, which
// the last step frees.
TEST(KivInitServices, CloseToEndAtProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GetKivGlobalCfg()->logOff = 0;
            GetKivGlobalCfg()->logCallback = &ToStderr;
            KivStartLazyServices(true);
            KivSetTcpPoolFinalClear(&FakeTcpPoolFinalClear);
            GetKivInitInstance()->m_StreamID.GetNewStreamID();
            GetKivInitInstance()->MarkFirstClose();
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "CLOSE BEGIN: close-to-end timing armed.*PRE-CLOSE.*test: stream pool cleared.*FINAL CHECK.*"
        "CKivInit CLOSE-TO-END: total [0-9]+ ms \\(first Close/Destroy -> cleanup end\\)");
    EXPECT_EXIT(
        {
            GetKivGlobalCfg()->logOff = 0;
            GetKivGlobalCfg()->logCallback = &ToStderr;
            exit(0);
        },
        ::testing::ExitedWithCode(0), "FINAL CHECK.*CKivInit CLOSE-TO-END: n/a \\(no Close/Destroy seen\\)");
}
