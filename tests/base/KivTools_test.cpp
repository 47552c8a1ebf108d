#include "base/KivTools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivHash.h"
#include "base/MD5Checksum.h"
#include "support/LogCapture.h"
#include "support/VirtualClock.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.emplace_back(line); }

// s matches shape letter for letter, where 'd' in shape stands for a digit.
bool HasShape(const std::string& s, const std::string& shape) {
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i])
            return false;
    return true;
}

// The message part of a log line, after "kiv =->> [time] ".
std::string Message(const std::string& line) {
    size_t p = line.find("] ");
    return p == std::string::npos ? line : line.substr(p + 2);
}

struct sockaddr_in V4(const char* text, uint16_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

struct sockaddr_in6
V6(const char* text, uint16_t port) {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

const struct sockaddr*
SA(const void* p) {
    return static_cast<const struct sockaddr*>(p);
}

class KivToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools = static_cast<CKivTools*>(GetKivTools());
        // Detached from the real log file: these tests switch file logging on
        // with made-up directories.
        KivSetLogFileHooks(nullptr, nullptr);
        g_lines.clear();
        GetKivGlobalCfg()->logCallback = &Capture;
    }
    void TearDown() override {
        GetKivGlobalCfg()->logCallback = nullptr;
        GetKivGlobalCfg()->logOff = 0;
        KivSetLogFileHooks(nullptr, nullptr);
        KivSetThreadCallRunner(nullptr);
        KivSetLocalProbeHost(nullptr);
        KivFileLogSwitch().store(0);
    }
    CKivTools* tools = nullptr;
};
}  // namespace

TEST_F(KivToolsTest, SingletonIsTheSameObject) { EXPECT_EQ(GetKivTools(), static_cast<IKivTools*>(KivGetKivTools())); }

TEST_F(KivToolsTest, GetHashLongIsHashBitsOfTheMd5Text) {
    EXPECT_EQ(tools->GetHashLong(nullptr), 0xFFFFFFFFu);
    // Fixed values: peers compute these on their own.
    EXPECT_EQ(tools->GetHashLong("abc"), 0xF884B7E0u);
    EXPECT_EQ(tools->GetHashLong("rendezvous-peer-01"), 0xF83CDBDEu);
    const char* t = "any text at all";
    std::string hex = CMD5Checksum::GetMD5(t, static_cast<uint32_t>(strlen(t)));
    EXPECT_EQ(tools->GetHashLong(t), HashBits(hex.data(), 32));
    EXPECT_EQ(tools->HashBits("abc", 3), 0x823u);
}

TEST_F(KivToolsTest, Addr2Int64) {
    struct sockaddr_in a = V4("10.1.2.3", 4000);
    uint64_t v = tools->Addr2Int64(SA(&a), 7);
    EXPECT_EQ(v & 0xFFFFFFFFu, 7u);
    EXPECT_EQ(v >> 32, HashBits(&a, 16));
    struct sockaddr_in b = V4("10.1.2.3", 4001);
    EXPECT_NE(tools->Addr2Int64(SA(&b), 7) >> 32, v >> 32);

    // IPv6 hashes all 28 bytes, scope id included.
    struct sockaddr_in6 c = V6("2001:db8::1", 4000);
    uint64_t w = tools->Addr2Int64(SA(&c), 0);
    EXPECT_EQ(w >> 32, HashBits(&c, 28));
    c.sin6_scope_id = 2;
    EXPECT_NE(tools->Addr2Int64(SA(&c), 0) >> 32, w >> 32);
}

TEST_F(KivToolsTest, CheckSum) {
    const uint8_t odd[3] = {0x01, 0x02, 0x03};
    EXPECT_EQ(tools->CheckSum(odd, 3), 0xFDFBu);
    EXPECT_EQ(tools->CheckSum(odd, 0), 0xFFFFu);
    EXPECT_EQ(tools->CheckSum(odd, -3), 0xFFFFu);  // nothing is read
    const uint8_t one = 0x05;
    EXPECT_EQ(tools->CheckSum(&one, 1), 0xFFFAu);

    // Storing the checksum in host order makes the whole verify to 0.
    std::vector<uint8_t> pkt(1000);
    for (size_t i = 0; i < pkt.size(); ++i)
        pkt[i] = static_cast<uint8_t>(i * 13 + 1);
    pkt[20] = pkt[21] = 0;
    uint16_t c = static_cast<uint16_t>(tools->CheckSum(pkt.data(), 1000));
    memcpy(&pkt[20], &c, 2);
    EXPECT_EQ(tools->CheckSum(pkt.data(), 1000), 0u);

    // Far past the point where a 32-bit sum would wrap.
    std::vector<uint8_t> ff(1 << 20, 0xFF);
    EXPECT_EQ(tools->CheckSum(ff.data(), static_cast<int32_t>(ff.size())), 0u);
}

TEST_F(KivToolsTest, GetSpeedStr) {
    struct {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {1048576, "1.00MB"},
        {0x3FFFFFFFull, "1024.00MB"},
        {1ull << 30, "1.00GB"},
        {(2ull << 30) - 1, "1.99GB"},  // truncated, not rounded
        {1ull << 50, "1048576.00GB"},  // no 32-bit wrap
    };
    for (const auto& c : cases) {
        char text[32];
        int32_t w = tools->GetSpeedStr(text, c.n);
        EXPECT_STREQ(text, c.text) << c.n;
        EXPECT_EQ(w, static_cast<int32_t>(strlen(c.text))) << c.n;
    }
}

TEST_F(KivToolsTest, BufferCountsFollowTheLiveBuffers) {
    int64_t before = tools->GetKivBuffCount();
    CKivBuff* b = new CKivBuff();
    EXPECT_EQ(tools->GetKivBuffCount(), before + 1);
    delete b;
    EXPECT_EQ(tools->GetKivBuffCount(), before);
    EXPECT_EQ(std::string(tools->GetBuffSizeInfo()).rfind(" KivBuffSize:", 0), 0u);

    struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, " KivBuffSize:0 bytes"},    {100, " KivBuffSize:100 bytes"},   {1023, " KivBuffSize:1023 bytes"},
        {1536, " KivBuffSize:1.50 KB"}, {3 << 20, " KivBuffSize:3.00 MB"}, {int64_t(5) << 30, " KivBuffSize:5.00 GB"},
    };
    char text[CKivTools::kSizeInfoChars];
    for (const auto& c : cases) {
        KivFormatBuffSizeInfo(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(KivToolsTest, AddressTexts) {
    char text[100];
    struct sockaddr_in a = V4("127.0.0.1", 5000);
    tools->GetAddrString(text, SA(&a));
    EXPECT_STREQ(text, "127.0.0.1 - 5000");

    struct sockaddr_in6 b = V6("2001:db8::1", 5000);
    tools->GetAddrString(text, SA(&b));
    EXPECT_STREQ(text, "2001:0db8:0000:0000:0000:0000:0000:0001 - 5000");

    // The widest text fits the documented 48 characters exactly.
    struct sockaddr_in6 c = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
    char exact[48];
    tools->GetAddrString(exact, SA(&c));
    EXPECT_EQ(strlen(exact), 47u);

    strcpy(text, "untouched");
    tools->GetAddrString(text, nullptr);
    EXPECT_STREQ(text, "untouched");

    EXPECT_EQ(tools->KivGetAddrString(nullptr), "null");
    EXPECT_EQ(tools->KivGetAddrString(SA(&a)), "127.0.0.1 - 5000");
}

TEST_F(KivToolsTest, TraceAddrAndTrace) {
    struct sockaddr_in a = V4("192.0.2.7", 80);
    tools->TraceAddr(SA(&a));
    struct sockaddr_in6 b = V6("::1", 80);
    tools->TraceAddr(SA(&b));
    tools->TraceAddr(nullptr);
    tools->Trace("100% literal %s\n");
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(Message(g_lines[0]), "TraceAddr:192.0.2.7-80 - family: 2\n");
    EXPECT_EQ(Message(g_lines[1]), "ipv6 addr = ");
    EXPECT_EQ(Message(g_lines[2]), "0000:0000:0000:0000:0000:0000:0000:0001\n");
    EXPECT_EQ(Message(g_lines[3]), "100% literal %s\n");
}

TEST_F(KivToolsTest, DBGStrFormatsCutsAndHonoursLogOff) {
    tools->DBGStr("n=%d s=%s\n", 5, "x");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(Message(g_lines[0]), "n=5 s=x\n");

    std::string longText(3000, 'z');
    tools->DBGStr("%s", longText.c_str());
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(Message(g_lines[1]), std::string(998, 'z'));

    GetKivGlobalCfg()->logOff = 1;
    tools->DBGStr("hidden\n");
    EXPECT_EQ(g_lines.size(), 2u);
}

TEST_F(KivToolsTest, BuildAndTimeTexts) {
    std::string bt = GetKivBuildTime();
    EXPECT_EQ(bt.size(), 19u);
    EXPECT_TRUE(HasShape(bt, "dddd-dd-dd dd:dd:dd")) << bt;

    char text[64];
    memset(text, 'q', sizeof text);
    tools->GetBuildString(text, 20);
    EXPECT_EQ(text[0], 'q');  // too small: nothing written
    tools->GetBuildString(text, 29);
    EXPECT_EQ(text[0], 'q');
    tools->GetBuildString(text, 30);
    EXPECT_EQ(std::string(text), "Ver:3.003 " + bt);
    tools->GetBuildString(nullptr, 64);

    EXPECT_TRUE(HasShape(KivGetSysTimeString(0), "dddd-dd-dd dd:dd:dd.ddd"));
    EXPECT_TRUE(HasShape(KivGetSysTimeString(1), "dddddddd_ddddddddd"));
    char sys[24];
    tools->GetSystemString(sys);
    EXPECT_EQ(strlen(sys), 23u);
}

TEST_F(KivToolsTest, TickCountFollowsTheTimeBase) {
    VirtualClock clock(5000);
    EXPECT_EQ(tools->GetTickCount(), 5000u);
    clock.Advance(250);
    EXPECT_EQ(tools->GetTickCount(), 5250u);
}

TEST_F(KivToolsTest, SleepReturnsTheWaitResult) { EXPECT_EQ(tools->KivSleep(1), 0); }

namespace {
std::vector<std::string> s_hookCalls;
void HookSetParam(const char* d, const char* p) { s_hookCalls.push_back(std::string("set ") + d + " " + p); }
void HookClose() { s_hookCalls.push_back("close"); }
}  // namespace

TEST_F(KivToolsTest, SetKivFileLogParamSwitchesAndKeepsParameters) {
    s_hookCalls.clear();
    tools->SetKivFileLogParam(1, "/tmp/logs", "app_");
    EXPECT_EQ(KivFileLogSwitch().load(), 1);
    std::string dir, prefix;
    KivGetFileLogParam(&dir, &prefix);
    EXPECT_EQ(dir, "/tmp/logs");
    EXPECT_EQ(prefix, "app_");
    // Absent values keep the stored ones.
    tools->SetKivFileLogParam(1, nullptr, "");
    KivGetFileLogParam(&dir, &prefix);
    EXPECT_EQ(dir, "/tmp/logs");
    EXPECT_EQ(prefix, "app_");

    KivSetLogFileHooks(&HookSetParam, &HookClose);
    tools->SetKivFileLogParam(1, "d", "p");
    tools->SetKivFileLogParam(0, nullptr, nullptr);
    EXPECT_EQ(KivFileLogSwitch().load(), 0);
    ASSERT_EQ(s_hookCalls.size(), 2u);
    EXPECT_EQ(s_hookCalls[0], "set d p");
    EXPECT_EQ(s_hookCalls[1], "close");
}

namespace {
std::string ThreadName() {
    char name[17] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

struct CallProbe {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string name;
};

int32_t ProbeBody(uint64_t arg) {
    CallProbe* p = reinterpret_cast<CallProbe*>(arg);
    std::lock_guard<std::mutex> lock(p->m);
    p->name = ThreadName();
    p->done = true;
    p->cv.notify_all();
    return 77;
}

int64_t s_seenWait = -1;
int32_t s_seenStack = -1;
std::string s_seenName;
int32_t RecordingRunner(int64_t wait, int32_t stack, const char* name, KivThreadFunc fn, uint64_t arg) {
    s_seenWait = wait;
    s_seenStack = stack;
    s_seenName = name;
    return fn(arg);
}
}  // namespace

TEST_F(KivToolsTest, ThreadCallWaitingReturnsTheResultUnderTheDefaultName) {
    CallProbe probe;
    EXPECT_EQ(tools->ThreadCall(1, 0, nullptr, &ProbeBody, reinterpret_cast<uint64_t>(&probe)), 77);
    EXPECT_TRUE(probe.done);
    EXPECT_TRUE(probe.name.size() > 3 && probe.name.rfind("UT-", 0) == 0 &&
                HasShape(probe.name.substr(3), std::string(probe.name.size() - 3, 'd')))
        << probe.name;
}

TEST_F(KivToolsTest, ThreadCallDetachedReturnsAtOnceAndRuns) {
    LogCapture log;  // thread-safe: the detached thread logs its exit after the body
    CallProbe probe;
    EXPECT_EQ(tools->ThreadCall(0, 0, "worker-with-a-long-name", &ProbeBody, reinterpret_cast<uint64_t>(&probe)), 0);
    ASSERT_TRUE(log.WaitFor("lthread worker-with-a-long-name-"));
    ASSERT_TRUE(log.WaitFor(" exit\n"));
    std::unique_lock<std::mutex> lock(probe.m);
    probe.cv.wait(lock, [&] { return probe.done; });
    EXPECT_EQ(probe.name.size(), 15u);  // the OS keeps 15 characters
    EXPECT_EQ(probe.name, std::string("worker-with-a-long-name").substr(0, 15));
}

TEST_F(KivToolsTest, ThreadCallDefaultsReachTheRunner) {
    KivSetThreadCallRunner(&RecordingRunner);
    CallProbe probe;
    EXPECT_EQ(tools->ThreadCall(1, -5, "", &ProbeBody, reinterpret_cast<uint64_t>(&probe)), 77);
    EXPECT_EQ(s_seenStack, 102400);
    EXPECT_EQ(s_seenName, "UT");
    tools->ThreadCall(0, 409600, "TCPInOutPin", &ProbeBody, reinterpret_cast<uint64_t>(&probe));
    EXPECT_EQ(s_seenWait, 0);
    EXPECT_EQ(s_seenStack, 409600);
    EXPECT_EQ(s_seenName, "TCPInOutPin");
}

TEST_F(KivToolsTest, SetThreadNameKeepsFifteenCharacters) {
    std::string seen;
    std::thread t([&] {
        tools->SetThreadName("0123456789abcdefghij");
        seen = ThreadName();
    });
    t.join();
    EXPECT_EQ(seen, "0123456789abcde");
}

TEST_F(KivToolsTest, LocalHostIpProbesTheConfiguredHost) {
    KivSetLocalProbeHost("127.0.0.1");
    EXPECT_EQ(KivGetLocalProbeHost(), "127.0.0.1");
    char text[16];
    ASSERT_EQ(tools->GetLocalHostIP(text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    KivSetLocalProbeHost(nullptr);
    EXPECT_NE(KivGetLocalProbeHost(), "127.0.0.1");
}

TEST_F(KivToolsTest, GetHostIPAddrResolvesLoopback) {
    uint8_t block[28];
    EXPECT_EQ(tools->GetHostIPAddr("127.0.0.1", 9000, reinterpret_cast<struct sockaddr*>(block), 1), 1);
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(block);
    EXPECT_EQ(a->sin_family, AF_INET);
    EXPECT_EQ(ntohs(a->sin_port), 9000);
    EXPECT_EQ(tools->GetHostIPAddr("::1", 9000, reinterpret_cast<struct sockaddr*>(block), 0), 2);
    EXPECT_EQ(reinterpret_cast<const struct sockaddr_in6*>(block)->sin6_family, AF_INET6);
}

class KivToolsFileTest : public KivToolsTest {
protected:
    void SetUp() override {
        KivToolsTest::SetUp();
        char tmpl[] = "/tmp/kiv_tools_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const auto& f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
        KivToolsTest::TearDown();
    }
    static std::string Slurp(const std::string& path) {
        FILE* fp = fopen(path.c_str(), "rb");
        if (!fp)
            return "<missing>";
        std::string s;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
            s.append(buf, n);
        fclose(fp);
        return s;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(KivToolsFileTest, WriteToLogFileBuildsThePath) {
    files.push_back(dir + "/dump-3");
    tools->WriteToLogFile(3, "dump", "hello", 5, dir.c_str());
    EXPECT_EQ(Slurp(dir + "/dump-3"), "hello");

    // Without a directory the file goes to the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    tools->WriteToLogFile(4, "dump", "abc", 3, nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    files.push_back(dir + "/dump-4");
    EXPECT_EQ(Slurp(dir + "/dump-4"), "abc");
}

TEST_F(KivToolsFileTest, WriteToLogFileRefusesPathsBeyondItsBuffer) {
    // 63 characters fit the 64-character buffer; 64 do not and nothing is written.
    std::string base = dir + "/";
    std::string name63(63 - base.size() - 2, 'n');  // "<dir>/<name>-7"
    files.push_back(base + name63 + "-7");
    tools->WriteToLogFile(7, name63.c_str(), "ok", 2, dir.c_str());
    EXPECT_EQ(Slurp(base + name63 + "-7"), "ok");

    std::string name64 = name63 + "m";
    files.push_back(base + name64 + "-7");
    g_lines.clear();
    tools->WriteToLogFile(7, name64.c_str(), "no", 2, dir.c_str());
    EXPECT_EQ(Slurp(base + name64 + "-7"), "<missing>");
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(g_lines.back().find("WriteToLogFile path too long"), std::string::npos);
    // Nor is a cut path written instead.
    files.push_back((base + name64 + "-7").substr(0, 63));
    EXPECT_EQ(Slurp((base + name64 + "-7").substr(0, 63)), "<missing>");
}

TEST_F(KivToolsFileTest, SetFileModifyTime) {
    std::string p = dir + "/t";
    files.push_back(p);
    WriteToLogFile2(p.c_str(), "x", 1);
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    EXPECT_EQ(KivSetFileModifyTime(p.c_str(), 0), 0);
    EXPECT_EQ(KivSetFileModifyTime(nullptr, 1000), 0);
    EXPECT_EQ(KivSetFileModifyTime((dir + "/absent").c_str(), 1000), 0);
    struct stat same;
    ASSERT_EQ(stat(p.c_str(), &same), 0);
    EXPECT_EQ(same.st_mtim.tv_sec, before.st_mtim.tv_sec);

    ASSERT_EQ(KivSetFileModifyTime(p.c_str(), 1600000000250ull), 1);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 250000000);
    EXPECT_EQ(after.st_atim.tv_sec, 1600000000);
}
