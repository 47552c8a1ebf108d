/*
 * Checks the global configuration record and the path of a log line: DebugStr formats it, a file
 * writer may get it first, then the callback or, without one, the sink. The receivers append to
 * global vectors that the fixture empties before each test. The configuration is shared as well,
 * so tests must put back what they change.
 */
#include "base/DebugStr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tembrix/KivGlobalCfg.h"

namespace {
// Copies a packed field: references to it would be misaligned.
template <typename T>
T Field(T v) {
    return v;
}

std::vector<std::string> g_cb;
std::vector<std::string> g_file;
std::vector<std::string> g_sink;

void Callback(const char* line) { g_cb.emplace_back(line); }
void FileWriter(const char* line) {
    g_file.emplace_back(line);
    // Holds only if the callback has not yet been given this line: for the first line, 0 < 1.
    EXPECT_TRUE(g_cb.size() < g_file.size());  // the file is fed first
}
struct Sink : IKivLogSink {
    void OnKivLog(const char* line) override { g_sink.emplace_back(line); }
};

class DebugStrTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_cb.clear();
        g_file.clear();
        g_sink.clear();
        cfg = GetKivGlobalCfg();
    }
    // Without this the record would keep pointing at a sink that was local to a finished test.
    void TearDown() override {
        cfg->logCallback = nullptr;
        cfg->logSink = nullptr;
        cfg->logOff = 0;
        KivFileLogSwitch().store(0);
        KivSetFileLogWriter(nullptr);
    }
    // The part of a line after the "[time] " prefix.
    static std::string Message(const std::string& line) {
        // npos means the prefix is missing; the whole line is returned so the comparison fails
        // visibly.
        auto pos = line.find("] ");
        return pos == std::string::npos ? line : line.substr(pos + 2);
    }
    KivGlobalCfg* cfg = nullptr;
};
}  // namespace

TEST_F(DebugStrTest, DefaultsOfTheRecord) {
    EXPECT_EQ(Field(cfg->alive), 1);
    EXPECT_EQ(Field(cfg->verMajor), 3);
    EXPECT_EQ(Field(cfg->verMinor), 3);
    EXPECT_EQ(Field(cfg->algoWaitMs), 1);
    EXPECT_EQ(Field(cfg->datagramSize), 1300);
    EXPECT_EQ(Field(cfg->sendThreads), 0);
    EXPECT_STREQ(cfg->recvSuffix, ".TKIV");
    EXPECT_EQ(Field(cfg->logOff), 0);
    EXPECT_EQ(Field(cfg->logCallback), nullptr);
    EXPECT_EQ(Field(cfg->logSink), nullptr);
    // Initialising again keeps values the application stored.
    cfg->datagramSize = 1400;
    // A second initialisation must not write the defaults over the 1400.
    KivInit();
    EXPECT_EQ(Field(GetKivGlobalCfg()->datagramSize), 1400);
    // TearDown does not restore this field.
    cfg->datagramSize = 1300;
}

TEST_F(DebugStrTest, LineFormatAndRouting) {
    Sink sink;
    cfg->logSink = &sink;
    cfg->logCallback = &Callback;
    DebugStr("hello %d\n", 42);
    ASSERT_EQ(g_cb.size(), 1u);
    EXPECT_TRUE(g_sink.empty());  // the callback takes precedence
    const std::string& line = g_cb[0];
    ASSERT_EQ(line.rfind("kiv =->> [", 0), 0u) << line;
    // "kiv =->> [YYYY-MM-DD HH:MM:SS.mmm] hello 42\n"
    EXPECT_EQ(line.size(), std::string("kiv =->> [2026-01-01 00:00:00.000] hello 42\n").size());
    EXPECT_EQ(Message(line), "hello 42\n");

    cfg->logCallback = nullptr;
    DebugStr("to sink");
    ASSERT_EQ(g_sink.size(), 1u);
    EXPECT_EQ(Message(g_sink[0]), "to sink");  // no line break is added
}

TEST_F(DebugStrTest, LongMessageIsCutAt998) {
    cfg->logCallback = &Callback;
    std::string big(2000, 'x');
    DebugStr("%s", big.c_str());
    ASSERT_EQ(g_cb.size(), 1u);
    EXPECT_EQ(Message(g_cb[0]), std::string(998, 'x'));
    // The prefix takes 35 characters, so the cut line has 35 + 998 = 1033.
    EXPECT_LE(g_cb[0].size(), 1034u);
}

TEST_F(DebugStrTest, LogOffSuppressesEverythingIncludingFile) {
    cfg->logCallback = &Callback;
    KivSetFileLogWriter(&FileWriter);
    KivFileLogSwitch().store(1);
    DebugStr("both\n");
    EXPECT_EQ(g_file.size(), 1u);
    EXPECT_EQ(g_cb.size(), 1u);
    // The file switch and writer stay set, so the unchanged counts come from logOff alone.
    cfg->logOff = 1;
    DebugStr("silent\n");
    EXPECT_EQ(g_file.size(), 1u);
    EXPECT_EQ(g_cb.size(), 1u);
}

TEST(LogTime, MillisecondsAreTruncated) {
    char buf[256];
    // 42999 microseconds would round to .043. Only the length and the last four characters are
    // compared, so the local time zone does not matter.
    KivFormatLogTime(buf, sizeof buf, 0, 42999);
    std::string s(buf);
    ASSERT_EQ(s.size(), std::string("1970-01-01 00:00:00.042").size());
    EXPECT_EQ(s.substr(s.size() - 4), ".042");
}
