// Transfers that do not end in a commit: cancels both ways with their
// acknowledgements, declines and busy offers, a lost stream on either side,
// a source that changes, a commit that cannot replace its target, and a
// session CRC that does not match.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/Crc32.h"
#include "support/FileCmdPeer.h"
#include "support/FilePair.h"
#include "support/LogCapture.h"

using namespace kivtest;

namespace {

// Connects two ends in one process through FilePair, where A sends and B receives, and disturbs
// the transfer from inside an onRead or onWrite hook. An atomic flag keeps each disturbance to a
// single time, as the hooks run again for later blocks. The tests then wait for the events at each
// end, count log lines, and check which of the target, the temporary file and its meta file exist.
// Where an ordinary send could not produce the situation, commands are written straight to A's
// stream with SendCmd.
constexpr uint64_t kMiB = 1 << 20;
// Either size is far above the 2 and 4 MiB at which the hooks act, so the transfer is still under
// way then.
const uint64_t kBig = Scaled<uint64_t>(64 * kMiB, 24 * kMiB);

TEST(FileStops, CancelsBothWaysAreAcknowledged) {
    // The number in an event follows the side that cancelled: 1 for the sender, 0 for the
    // receiver. Both ends therefore report the same number, one as the acknowledgement and the
    // other as the remote cancel.
    struct Case {
        const char* what;
        bool senderCancels;
        const char* atSender;
        const char* atReceiver;
    } cases[] = {
        {"sender cancels (53, 57)", true, "cancelack 1", "remotecancel 1"},
        {"receiver stops (54, 58)", false, "remotecancel 0", "cancelack 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilePair p(c.senderCancels ? "cancel1" : "cancel0");
        ASSERT_TRUE(p.ok) << p.error;
        const std::string src = p.dir / "big.bin";
        ASSERT_TRUE(WriteRandomFile(src, kBig, 11));
        std::atomic<bool> once{false};
        // Once data are on the disk, so the stop leaves a checkpoint.
        p.recv.onRead = [&](IKivTcp*, uint64_t) {
            // The threshold is tested before the exchange; the other way round, the first small
            // block would use up the flag and no cancel would ever be sent.
            if (p.TcpB()->FileBase().GetBytesWritten() >= 4 * kMiB && !once.exchange(true))
                (c.senderCancels ? p.A() : p.B())->Cancel(c.senderCancels ? 1 : 0);
        };
        ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
        EXPECT_TRUE(p.send.WaitEvent(c.atSender, kFileStepMs)) << p.Dump();
        EXPECT_TRUE(p.recv.WaitEvent(c.atReceiver, kFileStepMs)) << p.Dump();
        // IsDone takes the direction, 1 for A's send and 0 for B's receive. It is asked only after
        // both events, when each end has heard of the cancel.
        EXPECT_EQ(p.A()->IsDone(1), 1);
        EXPECT_EQ(p.B()->IsDone(0), 1);
        EXPECT_FALSE(p.recv.Has("done"));
        // The temporary file and its checkpoint stay for a resume.
        EXPECT_TRUE(Exists(p.in + "/big.bin.TKIV"));
        EXPECT_TRUE(Exists(p.in + "/big.bin.TKIV.meta"));
        EXPECT_FALSE(Exists(p.in + "/big.bin"));
        // Both streams must also have left file mode.
        EXPECT_FALSE(p.TcpA()->IsFileModeOn());
        EXPECT_FALSE(p.TcpB()->IsFileModeOn());
    }
}

// Both decisions use the same pair, so the second round also shows that a declined offer leaves
// the sender free to make another.
TEST(FileStops, DeclinesCarryTheirReason) {
    FilePair p("decline");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "d.bin";
    ASSERT_TRUE(WriteRandomFile(src, 4096, 12));
    for (int decision : {0, -1}) {
        SCOPED_TRACE(decision);
        // Removes the previous round's rejection, so the wait sees only this one.
        p.send.Clear();
        p.recv.onOffer = [&](IKivTcp*, FileOfferInfo*) { return decision; };
        LogCapture log;
        ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
        // Decision 0 reaches the sender as reason 1 and decision -1 as reason 2, followed by the
        // full source path.
        const std::string want = "rejected " + std::to_string(decision == 0 ? 1 : 2) + " " + src;
        ASSERT_TRUE(p.send.WaitEvent(want, kFileStepMs));
        EXPECT_EQ(log.Count("offer d.bin declined, decision=" + std::to_string(decision)), 1);
        EXPECT_EQ(log.Count("New2 file d.bin refused"), 1);
        // A refused offer must not leave even an empty temporary file.
        EXPECT_FALSE(Exists(p.in + "/d.bin.TKIV"));
        EXPECT_EQ(p.A()->IsDone(1), 1);
    }
}

TEST(FileStops, ASecondOfferDuringAReceiveIsBusyAndTheFirstCompletes) {
    FilePair p("busy");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "first.bin";
    ASSERT_TRUE(WriteRandomFile(src, kBig, 13));
    LogCapture log;
    std::atomic<bool> once{false};
    // The raw offer bypasses SendFile, so A has no offered send it could belong to. When B's
    // decline comes back, A must treat it as stray and not apply it to the send already agreed.
    p.recv.onRead = [&](IKivTcp*, uint64_t total) {
        if (total >= 2 * kMiB && !once.exchange(true))
            SendCmd(p.TcpA(), kFileCmdOffer, OfferPayload(10, "second.bin"));
    };
    ASSERT_TRUE(p.SendAndWait(src));
    EXPECT_EQ(log.Count("offer second.bin declined: BUSY"), 1);
    EXPECT_EQ(log.Count("stray decline for no offered send ignored"), 1) << "the agreed send goes on";
    EXPECT_EQ(FileDigest(p.in + "/first.bin"), FileDigest(src));
    EXPECT_FALSE(Exists(p.in + "/second.bin.TKIV"));
}

// Whichever side closes, the expected events are the same: each end reports the loss as a cancel
// by the other, 1 at the receiver and 0 at the sender.
TEST(FileStops, ALostStreamIsReportedOnBothSidesAndKeepsTheTemporaryFile) {
    for (bool senderCloses : {true, false}) {
        SCOPED_TRACE(senderCloses ? "sender's stream closes" : "receiver's stream closes");
        FilePair p(senderCloses ? "lost1" : "lost0");
        ASSERT_TRUE(p.ok) << p.error;
        const std::string src = p.dir / "big.bin";
        ASSERT_TRUE(WriteRandomFile(src, kBig, 14));
        std::atomic<bool> once{false};
        // Counts received bytes, not written ones, and accordingly only the temporary file is
        // checked afterwards, not its checkpoint.
        p.recv.onRead = [&](IKivTcp*, uint64_t total) {
            if (total >= 4 * kMiB && !once.exchange(true))
                (senderCloses ? p.A() : p.B())->TrigBroken(0);
        };
        ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
        EXPECT_TRUE(p.recv.WaitEvent("remotecancel 1", kFileStepMs));
        EXPECT_TRUE(p.send.WaitEvent("remotecancel 0", kFileStepMs));
        EXPECT_TRUE(Exists(p.in + "/big.bin.TKIV"));
        EXPECT_FALSE(Exists(p.in + "/big.bin"));
    }
}

TEST(FileStops, ASourceThatChangesDuringTheSendStopsIt) {
    FilePair p("changed");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "grow.bin";
    ASSERT_TRUE(WriteRandomFile(src, kBig, 15));
    std::atomic<bool> once{false};
    // Appends one byte at the first write, while most of the file is still to be sent. fclose
    // flushes it, so the source has grown before the hook returns.
    p.send.onWrite = [&](IKivTcp*, uint64_t) {
        if (!once.exchange(true)) {
            FILE* f = fopen(src.c_str(), "ab");
            fputc('x', f);
            fclose(f);
        }
    };
    LogCapture log;
    ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
    EXPECT_TRUE(p.send.WaitEvent("error 22", kFileStepMs));
    // The receiver does not learn the cause; to it this is a cancel by the sender.
    EXPECT_TRUE(p.recv.WaitEvent("remotecancel 1", kFileStepMs));
    EXPECT_EQ(log.Count("source changed during send " + src), 1);
    EXPECT_TRUE(Exists(p.in + "/grow.bin.TKIV"));
    EXPECT_FALSE(Exists(p.in + "/grow.bin"));
}

// A directory with a file in it holds the target name, and a plain rename cannot replace that. The
// data arrive in full, so the failure comes only at the commit.
TEST(FileStops, ACommitOverANonEmptyDirectoryFailsAndLeavesIt) {
    FilePair p("commitdir");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "x.bin";
    ASSERT_TRUE(WriteRandomFile(src, 50000, 16));
    ASSERT_TRUE(MakeDir(p.in + "/x.bin"));
    ASSERT_TRUE(WriteText(p.in + "/x.bin/keep.txt", "keep"));
    LogCapture log;
    ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
    EXPECT_TRUE(p.recv.WaitEvent("error 24", kFileStepMs)) << p.Dump();
    EXPECT_TRUE(p.send.WaitEvent("remotecancel 0", kFileStepMs)) << "54 reaches the sender";
    EXPECT_EQ(log.Count("FinalizeRecvFile commit faild " + p.in + "/x.bin"), 1);
    EXPECT_EQ(FileDigest(p.in + "/x.bin/keep.txt"), FileDigest(p.in + "/x.bin/keep.txt"));
    // Reads the text back, to show that the failed commit left the directory's content alone.
    std::string keep;
    FILE* f = fopen((p.in + "/x.bin/keep.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    keep.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
    EXPECT_EQ(keep, "keep");
    // No set-aside copy of the target may remain either.
    EXPECT_FALSE(Exists(p.in + "/x.bin.old"));
}

// The test plays the sender by hand: an offer, the raw bytes, then a CRC report. This lets it send
// a wrong CRC for data that arrived intact.
TEST(FileStops, ASessionCrcThatDoesNotMatchDeletesTheTemporaryFiles) {
    FilePair p("crc");
    ASSERT_TRUE(p.ok) << p.error;
    const int n = 300000;
    std::vector<unsigned char> data(n);
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    LogCapture log;
    SendCmd(p.TcpA(), kFileCmdOffer, OfferPayload(n, "c.bin"));
    // A never offered through SendFile, so it logs B's agreement as stray. That line is the sign
    // that B has agreed and the bytes may follow.
    ASSERT_TRUE(log.WaitFor("stray agree for no offered send ignored", kFileStepMs));
    ASSERT_TRUE(SendAllBytes(p.A(), data.data(), static_cast<size_t>(n), 60000));
    // Flipping the lowest bit guarantees a value that differs from the real CRC.
    SendCmd(p.TcpA(), kFileCmdCrcReport, CrcPayload(0, n, KivCrc32(data.data(), n) ^ 1));
    EXPECT_TRUE(p.recv.WaitEvent("error 25", kFileStepMs));
    EXPECT_EQ(log.Count("session crc mismatch"), 1);
    // A cancel keeps these files for a resume, but here the data cannot be relied on, so both must
    // go.
    EXPECT_FALSE(Exists(p.in + "/c.bin.TKIV"));
    EXPECT_FALSE(Exists(p.in + "/c.bin.TKIV.meta"));
    EXPECT_FALSE(Exists(p.in + "/c.bin"));
    // The same bytes with their own CRC commit.
    p.recv.Clear();
    SendCmd(p.TcpA(), kFileCmdOffer, OfferPayload(n, "c.bin"));
    // The log still holds the stray agree line of the first round, so this round waits for the
    // receiver's own event. Its 0 shows a start from the beginning, with nothing left over to
    // resume.
    ASSERT_TRUE(p.recv.WaitEvent("begin 0", kFileStepMs));
    ASSERT_TRUE(SendAllBytes(p.A(), data.data(), static_cast<size_t>(n), 60000));
    SendCmd(p.TcpA(), kFileCmdCrcReport, CrcPayload(0, n, KivCrc32(data.data(), n)));
    EXPECT_TRUE(p.recv.WaitEvent("done 0", kFileStepMs));
    EXPECT_EQ(FileSize(p.in + "/c.bin"), n);
}

}  // namespace
