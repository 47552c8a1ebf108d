// Single files between two engines on loopback, on the disk: sizes, order
// of callbacks, the read-ahead's reads and pieces, the commands on the wire,
// the safe default for offers and the switch of file transfer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FilePair.h"
#include "support/LogCapture.h"

using namespace kivtest;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Lists the event kinds to keep, so that an exact comparison is not upset by the other events a
// sink records.
std::vector<std::string> WithoutBytes(FileSink& s) {
    return s.Filtered({"offer", "begin", "done", "continue", "error", "remotecancel", "cancelack", "rejected"});
}

// All sizes go through one pair, one after the other. The event lists are compared whole on each
// pass, so they match only if the events of the previous size are gone by then.
TEST(FileTransfer, SizesArriveWholeWithTheirTimeAndNothingLeftBehind) {
    FilePair p("sizes");
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_FALSE(p.dir.OnTmpfs()) << "test data must be on a disk file system";
    const uint64_t big = Scaled<uint64_t>(100 * kMiB, 16 * kMiB);
    // 2 MiB is the length of the first read in the trace checked below, so the three sizes around
    // it end just short of, exactly on and just past one read. Zero covers the file without data.
    const uint64_t sizes[] = {0, 1, 7, 8, 79, 80, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 3 * kMiB, big};
    int i = 0;
    for (uint64_t n : sizes) {
        SCOPED_TRACE("size " + std::to_string(n));
        const std::string name = "f" + std::to_string(i++) + ".bin";
        const std::string src = p.dir / name;
        // The counter has already moved on, so the first file gets 1600000007 and the next ones
        // follow 7 seconds apart. A time of writing, or one left over from the file before, would
        // therefore not match.
        const time_t mtime = 1600000000 + i * 7;
        ASSERT_TRUE(WriteRandomFile(src, n, 100 + i, mtime));
        ASSERT_TRUE(p.SendAndWait(src));
        const std::string dst = p.in + "/" + name;
        EXPECT_EQ(FileDigest(dst), FileDigest(src));
        EXPECT_EQ(MtimeSec(dst), static_cast<int64_t>(mtime));
        // None of the side names may remain next to the target, neither the temporary file nor the
        // other two.
        for (const char* left : {".TKIV", ".TKIV.meta", ".old"})
            EXPECT_FALSE(Exists(dst + left)) << left;
        // The receiver: offer, begin on the temporary path, done on the target.
        const std::vector<std::string> want_r = {"offer 1", "begin 0 " + dst + ".TKIV", "done 0 " + dst};
        EXPECT_EQ(WithoutBytes(p.recv), want_r);
        // The digit after begin and done is the direction, 1 for sending and 0 for receiving, as
        // in the arguments of IsDone and GetPercent below.
        const std::vector<std::string> want_s = {"begin 1 " + src, "done 1 " + src};
        EXPECT_EQ(WithoutBytes(p.send), want_s);
        // The counts belong to one transfer and do not add up over the stream: after the files of
        // 1 and 7 bytes they read 7, not 8.
        EXPECT_EQ(p.recv.readBytes.load(), n);
        EXPECT_EQ(p.B()->GetTotalReadfileLen(), n);
        EXPECT_EQ(p.A()->GetTotalSendfileLen(), n);
        EXPECT_EQ(p.A()->IsDone(1), 1);
        EXPECT_EQ(p.B()->IsDone(0), 1);
        // This holds for the empty file too, where dividing sent bytes by length would be 0/0.
        EXPECT_FLOAT_EQ(p.A()->GetPercent(1), 1.0f);
        EXPECT_STREQ(p.B()->GetReadFileName(), dst.c_str());
        EXPECT_STREQ(p.A()->GetSendFileName(), src.c_str());
        // 3 MiB is read as 2097152 + 1048576 bytes. Pieces do not cross the end of a read: the
        // first gives 10 * 204800 + 49152, the second 5 * 204800 + 24576, which makes 11 + 6 = 17
        // pieces.
        if (n == 3 * kMiB) {
            const KivFileSendTrace t = p.TcpA()->FileBase().GetSendTrace();
            ASSERT_EQ(t.reads, 2);
            EXPECT_EQ(t.readSizes[0], 2097152);
            EXPECT_EQ(t.readSizes[1], 1048576);
            ASSERT_EQ(t.pieces, 17);
            for (int k = 0; k < 10; ++k)
                EXPECT_EQ(t.pieceSizes[k], 204800) << k;
            EXPECT_EQ(t.pieceSizes[10], 49152);
            for (int k = 11; k < 16; ++k)
                EXPECT_EQ(t.pieceSizes[k], 204800) << k;
            EXPECT_EQ(t.pieceSizes[16], 24576);
        }
    }
}

TEST(FileTransfer, CommandsCarryTheirSequenceAndSizes) {
    FilePair p("wire");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "w.bin";
    ASSERT_TRUE(WriteRandomFile(src, 5000, 3));
    // The capture starts once the pair is up, so the counts below cover this one transfer.
    LogCapture log;
    ASSERT_TRUE(p.SendAndWait(src));
    const unsigned sa = p.A()->GetStreamID(), sb = p.B()->GetStreamID();
    // The offer is 356 bytes behind the 11-byte head, the report 20.
    EXPECT_EQ(log.Count("[FileCmd] SEND SP(sid=" + std::to_string(sa) + ") cmd=50 len=367"), 1);
    EXPECT_EQ(log.Count("[FileCmd] SEND SP(sid=" + std::to_string(sa) + ") cmd=61 len=31"), 1);
    // Commands 51 and 55 go the other way, from the receiver, and consist of the bare 11-byte
    // head.
    EXPECT_EQ(log.Count("[FileCmd] SEND SP(sid=" + std::to_string(sb) + ") cmd=51 len=11"), 1);
    EXPECT_EQ(log.Count("[FileCmd] SEND SP(sid=" + std::to_string(sb) + ") cmd=55 len=11"), 1);
    // Each side counts its own file commands from 1; internal commands
    // (window updates) between them do not advance the count.
    const std::string rb = "(sid=" + std::to_string(sb) + ")";
    const std::string ra = "(sid=" + std::to_string(sa) + ")";
    // An exact count of 1 also shows that no command was processed twice. Each receiver's last
    // number must follow on from the one before, 0 to 1 and then 1 to 2.
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=1 > last=0, PROCESS cmd=50 " + rb), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=2 > last=1, PROCESS cmd=61 " + rb), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=1 > last=0, PROCESS cmd=51 " + ra), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=2 > last=1, PROCESS cmd=55 " + ra), 1);
    EXPECT_EQ(log.Count("recv session crc"), 1);
    // The offer record as the receiver saw it.
    // Fields of the packed record are read by value.
    const uint64_t len = p.recv.lastOfferRecord.length, mtime = p.recv.lastOfferRecord.mtimeMs;
    // The test macros take their arguments by reference, which cannot be bound to a packed field,
    // hence the copies.
    EXPECT_EQ(len, 5000u);
    EXPECT_STREQ(p.recv.lastOfferRecord.name, "w.bin");
    // The file was written without an explicit time, which gives 1600000000 seconds. The record
    // carries milliseconds, and the product needs more than 32 bits.
    EXPECT_EQ(mtime, 1600000000ull * 1000);
}

// The safe default: without a save directory an offer is declined before
// anything is touched, unless the application's own OnFileOffer takes it.
TEST(FileTransfer, OffersWithoutASaveDirectoryAreDeclinedUnlessTheApplicationDecides) {
    // The false leaves the receiver without a save directory.
    FilePair p("default", false);
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "d.bin";
    ASSERT_TRUE(WriteRandomFile(src, 3000, 4));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string stray = std::string(cwd) + "/d.bin";
    // A d.bin left in the working directory by an earlier run would look like a stray write, so it
    // goes first.
    unlink(stray.c_str());
    struct Case {
        const char* what;
        bool withSink;
    } cases[] = {{"no sink", false}, {"the default OnFileOffer", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.B()->SetFSink(c.withSink ? &p.recv : nullptr);
        // Without this the second case would be satisfied at once by the "rejected 1" of the
        // first.
        p.send.Clear();
        LogCapture log;
        ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
        ASSERT_TRUE(p.send.WaitEvent("rejected 1", kFileStepMs));
        EXPECT_EQ(log.Count("offer d.bin refused: no save directory"), 1);
        EXPECT_FALSE(Exists(stray)) << "nothing is written to the working directory";
        EXPECT_FALSE(Exists(stray + ".TKIV"));
        // A declined offer must leave the receiving stream out of file mode.
        EXPECT_EQ(p.TcpB()->IsFileModeOn(), false);
    }
    // The application's own decision, with its own target.
    p.B()->SetFSink(&p.recv);
    const std::string target = p.dir / "chosen.bin";
    // The target is set on the stream that got the offer, and the returned 1 accepts it. No save
    // directory is needed on this path.
    p.recv.onOffer = [&](IKivTcp* t, FileOfferInfo*) {
        t->SetSaveFileName(target.c_str());
        return 1;
    };
    ASSERT_TRUE(p.SendAndWait(src));
    EXPECT_EQ(FileDigest(target), FileDigest(src));
    EXPECT_FALSE(Exists(stray));
}

TEST(FileTransfer, TheSwitchRefusesSendsAndDeclinesOffers) {
    FilePair p("switch");
    ASSERT_TRUE(p.ok) << p.error;
    const std::string src = p.dir / "s.bin";
    ASSERT_TRUE(WriteRandomFile(src, 100, 5));
    p.pair.engineA->EnableFileTransmit(0);
    // With the sender's own switch off the call fails on the spot.
    EXPECT_EQ(p.A()->SendFile(src.c_str()), -1);
    p.pair.engineA->EnableFileTransmit(1);
    p.pair.engineB->EnableFileTransmit(0);
    LogCapture log;
    // Here the sender is allowed to send, so the call succeeds, and the refusal comes back later
    // from the other side as an event.
    ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
    ASSERT_TRUE(p.send.WaitEvent("rejected 1", kFileStepMs));
    EXPECT_EQ(log.Count("refused: file transfer is switched off"), 1);
    EXPECT_FALSE(Exists(p.in + "/s.bin.TKIV"));
    p.pair.engineB->EnableFileTransmit(1);
    // The same stream carries the file once both switches are on again, so a declined offer does
    // no lasting harm to it.
    ASSERT_TRUE(p.SendAndWait(src));
}

TEST(FileTransfer, SendRefusesWhatIsNoRegularFile) {
    FilePair p("refuse");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.A()->SendFile((p.dir / "missing").c_str()), -2);
    EXPECT_EQ(p.A()->SendFile(p.dir.Path().c_str()), -3) << "a directory";
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang here. The call
    // has to return -3 instead.
    ASSERT_EQ(mkfifo((p.dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(p.A()->SendFile((p.dir / "fifo").c_str()), -3) << "a FIFO";
    // A wide path converts and sends like a plain one.
    const std::string src = p.dir / "wide.bin";
    ASSERT_TRUE(WriteRandomFile(src, 1234, 6));
    // Widening character by character is right for plain ASCII paths such as this one.
    std::wstring w(src.begin(), src.end());
    p.send.Clear();
    p.recv.Clear();
    ASSERT_EQ(p.A()->SendFileW(w.c_str()), 0);
    // The wait is on the receiver's event, because the digest reads the receiver's file.
    ASSERT_TRUE(p.recv.WaitEvent("done 0", kFileStepMs));
    EXPECT_EQ(FileDigest(p.in + "/wide.bin"), FileDigest(src));
}

TEST(FileTransfer, SettingsAndGettersBeforeAnyTransfer) {
    FilePair p("getters");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_STREQ(p.A()->GetReadFileName(), "");
    EXPECT_STREQ(p.A()->GetSendFileName(), "");
    EXPECT_EQ(p.A()->IsDone(1), 0);
    EXPECT_FLOAT_EQ(p.A()->GetPercent(1), 0.0f);
    p.A()->SetBPLength(100);
    // Values outside the range are moved to its nearest end and not refused: 100 becomes 1024, and
    // 1L << 40 below becomes 64 MiB.
    EXPECT_EQ(p.A()->GetBPLength(), 1024);
    p.A()->SetBPLength(1L << 40);
    EXPECT_EQ(p.A()->GetBPLength(), 64L << 20);
}

}  // namespace
