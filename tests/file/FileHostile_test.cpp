// A hostile peer: file commands built by hand on the internal-command path.
// Names that leave the save directory, links planted in it, payloads too
// short or too long, data past the offered length, directory begins past
// PATH_MAX, offers faster than PopAlarm threads end, stray answers. A
// sibling directory with known contents and times stays as it was, nothing
// appears outside the save directory, and every case gets its answer.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/FileCmdPeer.h"
#include "support/FilePair.h"
#include "support/LogCapture.h"
#include "support/MetaReader.h"

using namespace kivtest;

namespace {

// Every entry below dir (links not followed) with its kind, size and time.
void Snapshot(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            v += ":" + FileDigest(path);
        (*out)[rel + n] = v;
        if (S_ISDIR(st.st_mode))
            Snapshot(path, rel + n + "/", out);
    }
    closedir(d);
}

std::map<std::string, std::string> Outside(const TestDir& dir) {
    std::map<std::string, std::string> all, out;
    Snapshot(dir.Path(), "", &all);
    for (const auto& kv : all)
        if (kv.first != "in" && kv.first.rfind("in/", 0) != 0)
            out.insert(kv);
    return out;
}

class FileHostile : public ::testing::Test {
protected:
    void SetUp() override {
        p.reset(new FilePair("hostile"));
        ASSERT_TRUE(p->ok) << p->error;
        // A sibling of the save directory and a place links point to.
        sib = p->dir / "sib";
        ASSERT_TRUE(MakeDir(sib));
        ASSERT_TRUE(WriteRandomFile(sib + "/x", 1000, 61, 1500000000));
        ASSERT_TRUE(WriteRandomFile(sib + "/y", 10, 62, 1500000001));
        ASSERT_TRUE(WriteRandomFile(p->dir / "x", 100, 63, 1500000002));
        ASSERT_TRUE(WriteRandomFile(sib + "/victim", 77, 64, 1500000003));
        ASSERT_EQ(symlink((sib + "/victim").c_str(), (p->in + "/evil").c_str()), 0);
        ASSERT_EQ(symlink(sib.c_str(), (p->in + "/ld").c_str()), 0);
        ASSERT_EQ(symlink((sib + "/victim").c_str(), (p->in + "/p.bin.TKIV").c_str()), 0);
        ASSERT_EQ(mkfifo((p->in + "/fifo").c_str(), 0600), 0);
        ASSERT_TRUE(WriteRandomFile(p->dir / "s.bin", 1000, 65));
        before = Outside(p->dir);
    }
    void TearDown() override {
        if (p && p->ok)
            EXPECT_EQ(Outside(p->dir), before) << "nothing outside the save directory changed";
    }
    CKivTcp* A() { return p->TcpA(); }
    // Sends an offer and data and a matching CRC report by hand.
    void SendWhole(const std::string& name, const std::vector<unsigned char>& data) {
        SendCmd(A(), kFileCmdOffer, OfferPayload(data.size(), name));
        ASSERT_TRUE(p->recv.WaitEvent("begin 0", kFileStepMs)) << p->Dump();
        SendData(data);
        SendCmd(A(), kFileCmdCrcReport, CrcPayload(0, data.size(), RefCrc32(data.data(), data.size())));
    }
    void SendData(const std::vector<unsigned char>& data) {
        ASSERT_TRUE(SendAllBytes(A(), data.data(), data.size(), 50000));
    }

    std::unique_ptr<FilePair> p;
    std::string sib;
    std::map<std::string, std::string> before;
};

TEST_F(FileHostile, NamesThatLeaveTheSaveDirectoryAreRefused) {
    const std::string longName(260, 'a');  // no NUL inside the field
    struct Case {
        std::string name;
        const char* why;
    } cases[] = {
        {"../x", "\".\" or \"..\" component"},
        {"a/../../x", "\".\" or \"..\" component"},
        {"/x/y", "absolute name"},
        {"a//b", "empty component"},
        {"a\\..\\x", "backslash"},
        {"", "empty name"},
        {longName, "component over 255 bytes"},
        {"a\x01z", "control character"},
        {"ld/x", "the target directory cannot be made or is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SendCmd(A(), kFileCmdOffer, OfferPayload(10, c.name));
        // The answer: 60 with reason 1, which the sender logs as stray.
        EXPECT_TRUE(log.WaitFor("stray decline for no offered send ignored", kFileStepMs));
        EXPECT_EQ(log.Count(std::string("refused: ") + c.why), 1) << c.why;
    }
    EXPECT_FALSE(Exists(p->dir / "x.TKIV"));
    EXPECT_FALSE(Exists(sib + "/x.TKIV"));
}

TEST_F(FileHostile, LinksAndDevicesInTheSaveDirectoryAreNeverFollowed) {
    const std::vector<unsigned char> data(3000, 0x5a);
    // A link at the target: written beside it, then not replaced.
    SendWhole("evil", data);
    EXPECT_TRUE(p->recv.WaitEvent("error 24", kFileStepMs)) << p->Dump();
    struct stat st;
    ASSERT_EQ(lstat((p->in + "/evil").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A planted link under the temporary name is replaced, not written through.
    p->recv.Clear();
    SendWhole("p.bin", data);
    EXPECT_TRUE(p->recv.WaitEvent("done 0", kFileStepMs)) << p->Dump();
    EXPECT_EQ(FileSize(p->in + "/p.bin"), 3000);
    // A FIFO at the target: the probe does not block on it, the commit refuses it.
    p->recv.Clear();
    SendWhole("fifo", data);
    EXPECT_TRUE(p->recv.WaitEvent("error 24", kFileStepMs)) << p->Dump();
}

TEST_F(FileHostile, ShortAndLongPayloadsAreTakenAsFarAsTheyGo) {
    LogCapture log;
    const CmdBytes none, one(1, 7), big(400, 0x41);
    // The receiver's commands.
    SendCmd(A(), kFileCmdDirBegin, none);
    SendCmd(A(), kFileCmdDirBegin, big);  // 392 bytes of 'A' as a name: one component of 259
    SendCmd(A(), kFileCmdCrcReport, one);
    SendCmd(A(), kFileCmdCrcReport, CmdBytes(40, 1));
    SendCmd(A(), kFileCmdOffer, none);
    SendCmd(A(), kFileCmdOffer, CmdBytes(30, 0));
    EXPECT_TRUE(log.WaitFor("session crc cmd too short 12", kFileStepMs));
    EXPECT_TRUE(log.WaitFor("session crc report without a receive ignored", kFileStepMs));
    EXPECT_TRUE(log.WaitLines(
        [](const std::vector<std::string>& l) {
            int n = 0;
            for (const std::string& s : l)
                n += s.find("offer  refused: empty name") != std::string::npos;
            return n == 2;
        },
        kFileStepMs));
    EXPECT_EQ(log.Count("dir  ignored: no save directory") + log.Count("dir  refused: empty name"), 1);
    // An offer longer than the record is cut to it.
    SendCmd(A(), kFileCmdOffer, [] {
        CmdBytes b = OfferPayload(4, "long.bin");
        b.resize(500, 0x33);
        return b;
    }());
    ASSERT_TRUE(p->recv.WaitEvent("begin 0", kFileStepMs));
    SendData({1, 2, 3, 4});
    SendCmd(A(), kFileCmdCrcReport, CrcPayload(0, 4, RefCrc32(std::vector<unsigned char>{1, 2, 3, 4}.data(), 4)));
    EXPECT_TRUE(p->recv.WaitEvent("done 0", kFileStepMs));
    // The sender's answers, each without an offered send.
    for (int code : {kFileCmdAgree, kFileCmdAgreeAt, kFileCmdSameFile, kFileCmdDeclined})
        for (const CmdBytes& pl : {none, one, big})
            SendCmd(p->TcpB(), code, pl);
    SendCmd(p->TcpB(), kFileCmdCreateFailed, none);
    SendCmd(p->TcpB(), kFileCmdCreateFailed, one);
    EXPECT_TRUE(log.WaitFor("create failed report of 0 bytes ignored", kFileStepMs));
    EXPECT_TRUE(log.WaitFor("stray create failed report ignored", kFileStepMs));
    EXPECT_EQ(log.Count("stray agree for no offered send ignored"), 4) << "long.bin's and three by hand";
    EXPECT_EQ(log.Count("stray agree at for no offered send ignored"), 3);
    EXPECT_EQ(log.Count("stray same file for no offered send ignored"), 3);
    EXPECT_GE(log.Count("stray decline for no offered send ignored"), 3);
    EXPECT_TRUE(p->A()->IsConnected());
}

TEST_F(FileHostile, AnAgreementOutsideTheSendStopsIt) {
    // The receiver's onOffer waits on a PopAlarm thread, so the hand-made
    // answers reach a send that is offered and unanswered.
    p->B()->EnableThreadPopAlert();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    p->recv.onOffer = [&](IKivTcp*, FileOfferInfo*) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return release; });
        return 0;
    };
    const std::string src = p->dir / "s.bin";
    struct Case {
        const char* what;
        CmdBytes payload;
    } cases[] = {{"4 bytes", CmdBytes(4, 0)}, {"a position past the length", [] {
                                                   CmdBytes b(8, 0);
                                                   PutLe64(b.data(), 1001);
                                                   return b;
                                               }()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        {
            std::lock_guard<std::mutex> g(mu);
            release = false;
        }
        const int seen = p->recv.offers.load();
        ASSERT_EQ(p->A()->SendFile(src.c_str()), 0);
        ASSERT_TRUE(p->recv.WaitUntil([&] { return p->recv.offers.load() > seen; }, kFileStepMs));
        SendCmd(p->TcpB(), kFileCmdAgreeAt, c.payload);
        EXPECT_TRUE(log.WaitFor("agree at a position outside the send", kFileStepMs));
        EXPECT_TRUE(log.WaitFor("remote cancle send ok", kFileStepMs)) << "53 reaches the receiver";
        EXPECT_EQ(p->A()->IsDone(1), 1);
        {
            std::lock_guard<std::mutex> g(mu);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(log.WaitFor("Thread PopAlarm Exit", kFileStepMs));
    }
}

TEST_F(FileHostile, DataPastTheOfferedLengthStopTheReceive) {
    SendCmd(A(), kFileCmdOffer, OfferPayload(1000, "past.bin"));
    ASSERT_TRUE(p->recv.WaitEvent("begin 0", kFileStepMs));
    LogCapture log;
    SendData(std::vector<unsigned char>(1500, 9));
    EXPECT_TRUE(log.WaitFor("file data past the offered length", kFileStepMs));
    EXPECT_TRUE(log.WaitFor("stray stop for no send ignored", kFileStepMs)) << "54 reaches the sender";
    SendCmd(A(), kFileCmdCrcReport, CrcPayload(0, 1000, 0));
    EXPECT_TRUE(log.WaitFor("session crc report without a receive ignored", kFileStepMs));
    EXPECT_FALSE(Exists(p->in + "/past.bin"));
}

TEST_F(FileHostile, DirectoryBeginsStopGrowingAtPathMax) {
    LogCapture log;
    const std::string name(200, 'd');
    for (int i = 0; i < 30; ++i)
        SendCmd(A(), kFileCmdDirBegin, OfferPayload(0, name));
    EXPECT_TRUE(log.WaitFor("refused: save directory over PATH_MAX", kFileStepMs));
    // The save directory now lies within one 200-byte step of PATH_MAX,
    // wherever the test runs: a 250-byte name takes the target past it.
    SendCmd(A(), kFileCmdOffer, OfferPayload(10, std::string(246, 'e') + ".bin"));
    EXPECT_TRUE(log.WaitFor("stray decline for no offered send ignored", kFileStepMs));
    EXPECT_GE(log.Count("refused: target path over PATH_MAX") + log.Count("cannot be made"), 1);
}

TEST_F(FileHostile, OffersFasterThanPopAlarmThreadsEndAreBusy) {
    p->B()->EnableThreadPopAlert();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    p->recv.onOffer = [&](IKivTcp*, FileOfferInfo*) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return release; });
        return 0;
    };
    LogCapture log;
    for (int i = 0; i < 6; ++i)
        SendCmd(A(), kFileCmdOffer, OfferPayload(10, "o" + std::to_string(i)));
    EXPECT_TRUE(log.WaitLines(
        [](const std::vector<std::string>& l) {
            int n = 0;
            for (const std::string& s : l)
                n += s.find("offer declined: BUSY (PopAlarm running)") != std::string::npos;
            return n == 5;
        },
        kFileStepMs));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(log.WaitFor("Thread PopAlarm Exit", kFileStepMs));
    EXPECT_EQ(p->recv.offers.load(), 1);
}

}  // namespace
