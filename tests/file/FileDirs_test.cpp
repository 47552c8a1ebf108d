// Directory trees: nesting, empty files, hidden entries and links skipped,
// the listing order, recursive or not, continue on failure with a file
// removed before its turn, two transfers nesting, the "UT" thread form;
// and a blocking OnFileOffer on a "PopAlarm" stream while messages flow.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/FileCmdPeer.h"
#include "support/FilePair.h"
#include "support/LogCapture.h"
#include "support/MetaReader.h"

using namespace kivtest;

namespace {

uint32_t RefCrc(const std::vector<unsigned char>& d) { return RefCrc32(d.data(), d.size()); }

// The files a tree send offers, in its order: each directory's own files
// as the platform lists them, then its subdirectories depth first; names
// with a leading dot and links are left out.
void Listing(const std::string& dir, bool recursive, std::vector<std::string>* out) {
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> subs;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string child = dir + "/" + e->d_name;
        struct stat st;
        ASSERT_EQ(lstat(child.c_str(), &st), 0);
        if (S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive)
                subs.push_back(child);
            continue;
        }
        out->push_back(child);
    }
    closedir(d);
    for (const std::string& s : subs)
        Listing(s, recursive, out);
}

// tree/{a, b, empty, .hidden, .hdir/x, link -> a, s/{c, t/{d}}}
std::string MakeTree(const TestDir& dir, const std::string& name) {
    const std::string root = dir / name;
    EXPECT_TRUE(MakeDir(root));
    EXPECT_TRUE(MakeDir(root + "/s"));
    EXPECT_TRUE(MakeDir(root + "/s/t"));
    EXPECT_TRUE(MakeDir(root + "/.hdir"));
    EXPECT_TRUE(WriteRandomFile(root + "/a", 70000, 51));
    EXPECT_TRUE(WriteRandomFile(root + "/b", 3 << 20, 52));
    EXPECT_TRUE(WriteRandomFile(root + "/empty", 0, 53));
    EXPECT_TRUE(WriteRandomFile(root + "/.hidden", 10, 54));
    EXPECT_TRUE(WriteRandomFile(root + "/.hdir/x", 10, 55));
    EXPECT_TRUE(WriteRandomFile(root + "/s/c", 1000, 56));
    EXPECT_TRUE(WriteRandomFile(root + "/s/t/d", 5000, 57));
    EXPECT_EQ(symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);
    return root;
}

// The relative names the receiver began, in order.
std::vector<std::string> Received(FileSink& s, const std::string& in) {
    std::vector<std::string> out;
    const std::string pre = "begin 0 " + in + "/";
    for (const std::string& e : s.Events())
        if (e.rfind(pre, 0) == 0)
            out.push_back(e.substr(pre.size(), e.size() - pre.size() - 5));  // without ".TKIV"
    return out;
}

std::vector<std::string> Relative(const std::vector<std::string>& paths, const std::string& root,
                                  const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& p : paths)
        out.push_back(prefix + p.substr(root.size() + 1));
    return out;
}

TEST(FileDirs, ATreeArrivesInItsListingOrderRecursiveOrNot) {
    for (bool recursive : {true, false}) {
        SCOPED_TRACE(recursive ? "recursive" : "not recursive");
        FilePair p(recursive ? "tree1" : "tree0");
        ASSERT_TRUE(p.ok) << p.error;
        const std::string root = MakeTree(p.dir, "tree");
        std::vector<std::string> want;
        Listing(root, recursive, &want);
        EXPECT_EQ(p.A()->SendDir(root.c_str(), recursive, 0, 0), 0);
        EXPECT_TRUE(p.send.Has("dirdone " + root));
        EXPECT_TRUE(p.recv.Has("dirbegin tree"));
        ASSERT_TRUE(p.recv.WaitUntil([&] { return true; }));
        EXPECT_EQ(Received(p.recv, p.in), Relative(want, root, "tree/"));
        for (const std::string& f : want)
            EXPECT_EQ(FileDigest(p.in + "/tree/" + f.substr(root.size() + 1)), FileDigest(f)) << f;
        EXPECT_FALSE(Exists(p.in + "/tree/.hidden"));
        EXPECT_FALSE(Exists(p.in + "/tree/.hdir"));
        EXPECT_FALSE(Exists(p.in + "/tree/link"));
        EXPECT_EQ(Exists(p.in + "/tree/s/t/d"), recursive);
        EXPECT_EQ(FileSize(p.in + "/tree/empty"), 0);
    }
}

TEST(FileDirs, AFileRemovedBeforeItsTurnFailsAndTheRestFollowsOnlyWithContinue) {
    for (bool cont : {true, false}) {
        SCOPED_TRACE(cont ? "continue on failure" : "stop at the first failure");
        FilePair p(cont ? "cont1" : "cont0");
        ASSERT_TRUE(p.ok) << p.error;
        const std::string root = MakeTree(p.dir, "tree");
        std::vector<std::string> order;
        Listing(root, true, &order);
        ASSERT_GE(order.size(), 3u);
        // The second file goes once the first is done.
        std::atomic<bool> once{false};
        p.send.onEvent = [&](const std::string& e) {
            if (e.rfind("done 1 ", 0) == 0 && !once.exchange(true))
                unlink(order[1].c_str());
        };
        const int r = p.A()->SendDir(root.c_str(), 1, cont, 0);
        EXPECT_TRUE(p.send.Has("sendfailed " + order[1]));
        EXPECT_EQ(FileDigest(p.in + "/tree/" + order[0].substr(root.size() + 1)), FileDigest(order[0]));
        if (cont) {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(p.send.Has("dirdone"));
            for (size_t i = 2; i < order.size(); ++i)
                EXPECT_EQ(FileDigest(p.in + "/tree/" + order[i].substr(root.size() + 1)), FileDigest(order[i]));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_FALSE(p.send.Has("dirdone"));
            EXPECT_EQ(Received(p.recv, p.in).size(), 1u) << "no further file is offered";
        }
    }
}

TEST(FileDirs, TwoTransfersNestAndTheAsynchronousFormRunsOnItsOwnThread) {
    FilePair p("nest");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string first = MakeTree(p.dir, "first");
    const std::string second = MakeTree(p.dir, "second");
    EXPECT_EQ(p.A()->SendDir(first.c_str(), 1, 0, 0), 0);
    p.send.Clear();
    EXPECT_EQ(p.A()->SendDir(second.c_str(), 1, 0, 1), 0) << "the asynchronous form answers at once";
    ASSERT_TRUE(p.send.WaitEvent("dirdone " + second, kFileStepMs));
    EXPECT_EQ(p.send.dirDoneThread.rfind("UT", 0), 0u) << p.send.dirDoneThread;
    EXPECT_EQ(FileDigest(p.in + "/first/b"), FileDigest(first + "/b"));
    EXPECT_EQ(FileDigest(p.in + "/first/second/s/t/d"), FileDigest(second + "/s/t/d"))
        << "the second lands inside the first";
}

TEST(FileDirs, ABlockingOfferOnAPopAlarmStreamHoldsUpNothingElse) {
    FilePair p("popalarm");
    ASSERT_TRUE(p.ok) << p.error;
    p.B()->EnableThreadPopAlert();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    p.recv.onOffer = [&](IKivTcp*, FileOfferInfo*) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return release; });
        return 1;
    };
    // Offers by hand: a decline carries no name, so the busy answer to the
    // second must not meet an offer of the sender's own.
    const int n = 200000;
    std::vector<unsigned char> data(n);
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 13);
    LogCapture log;
    SendCmd(p.TcpA(), kFileCmdOffer, OfferPayload(n, "slow.bin"));
    ASSERT_TRUE(p.recv.WaitUntil([&] { return p.recv.offers.load() == 1; }, kFileStepMs));
    // While the offer waits: messages flow, and a second offer is busy.
    const unsigned char msg[] = "hello";
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(p.A()->SendMsg(msg, sizeof msg), 1);
    std::string err;
    EXPECT_TRUE(p.pair.sinkB.Wait(
        [&] {
            StreamRecord* r = p.pair.sinkB.FindLocked(p.B());
            return r && r->msgs >= 20;
        },
        kFileStepMs, "messages during the offer", &err))
        << err;
    SendCmd(p.TcpA(), kFileCmdOffer, OfferPayload(5, "other.bin"));
    EXPECT_TRUE(log.WaitFor("offer declined: BUSY (PopAlarm running)", kFileStepMs));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(log.WaitFor("stray agree for no offered send ignored", kFileStepMs));
    ASSERT_TRUE(SendAllBytes(p.A(), data.data(), static_cast<size_t>(n), 50000));
    SendCmd(p.TcpA(), kFileCmdCrcReport, CrcPayload(0, n, RefCrc(data)));
    EXPECT_TRUE(p.recv.WaitEvent("done 0", kFileStepMs)) << p.Dump();
    EXPECT_EQ(p.recv.offerThread.rfind("PopAlarm", 0), 0u) << p.recv.offerThread;
    EXPECT_EQ(FileSize(p.in + "/slow.bin"), n);
    EXPECT_FALSE(Exists(p.in + "/other.bin.TKIV"));
    EXPECT_TRUE(log.WaitFor("Thread PopAlarm Exit", kFileStepMs));
}

}  // namespace
