// The resume meta file and resuming: a receive stopped with Cancel(0)
// leaves a checkpoint that an independent reader checks, a re-offer resumes
// at its end and the sender reads only the rest; a damaged temporary file,
// a broken newer slot or a touched source give their outcomes; crafted
// meta files probe the rules of a checkpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/FilePair.h"
#include "support/LogCapture.h"
#include "support/MetaReader.h"

using namespace kivtest;

namespace {

constexpr uint64_t kMiB = 1 << 20;

bool CopyFile(const std::string& from, const std::string& to) {
    const std::vector<unsigned char> b = ReadAll(from);
    FILE* f = fopen(to.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok && FileSize(from) == FileSize(to);
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& b) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

// The stopped receive every case starts from: saved copies of its
// temporary and meta files.
class FileResume : public ::testing::Test {
protected:
    void SetUp() override {
        p.reset(new FilePair("resume"));
        ASSERT_TRUE(p->ok) << p->error;
        src = p->dir / "big.bin";
        tmp = p->in + "/big.bin.TKIV";
        meta = tmp + ".meta";
        ASSERT_TRUE(WriteRandomFile(src, kLen, 21, 1600001000));
        // Stopped once 40 MiB are on the disk, not merely received.
        p->recv.onRead = [this](IKivTcp* t, uint64_t) {
            if (p->TcpB()->FileBase().GetBytesWritten() >= kStopAt && !once.exchange(true))
                t->Cancel(0);
        };
        ASSERT_EQ(p->A()->SendFile(src.c_str()), 0);
        ASSERT_TRUE(p->recv.WaitEvent("cancelack 0", kFileStepMs)) << p->Dump();
        p->recv.onRead = nullptr;
        ASSERT_TRUE(CopyFile(tmp, p->dir / "saved.tmp"));
        ASSERT_TRUE(CopyFile(meta, p->dir / "saved.meta"));
    }
    void Restore() {
        ASSERT_TRUE(CopyFile(p->dir / "saved.tmp", tmp));
        ASSERT_TRUE(CopyFile(p->dir / "saved.meta", meta));
    }
    // Sends the source again; the resume position the offer proposed.
    uint64_t Reoffer() {
        EXPECT_TRUE(p->SendAndWait(src)) << p->Dump();
        EXPECT_EQ(FileDigest(p->in + "/big.bin"), FileDigest(src));
        EXPECT_FALSE(Exists(tmp));
        EXPECT_FALSE(Exists(meta));
        return p->recv.lastOffer.resumePosition;
    }

    const uint64_t kLen = Scaled<uint64_t>(100 * kMiB, 40 * kMiB);
    const uint64_t kStopAt = Scaled<uint64_t>(40 * kMiB, 20 * kMiB);
    std::unique_ptr<FilePair> p;
    std::string src, tmp, meta;
    std::atomic<bool> once{false};
};

TEST_F(FileResume, TheTailCheckpointOfAStopIsReadAndResumedAtItsEnd) {
    const MetaFile m = ReadMeta(meta);
    const int newest = m.Newest();
    ASSERT_GE(newest, 0);
    const MetaSlot& s = m.slot[newest];
    // Odd generations live at 48, even ones at 0; the newest is the stop's.
    EXPECT_EQ(newest, static_cast<int>(s.generation & 1));
    EXPECT_GE(s.generation, 2u) << "a block checkpoint, then the stop's";
    const MetaSlot& older = m.slot[1 - newest];
    EXPECT_TRUE(older.valid);
    EXPECT_EQ(older.generation + 1, s.generation);
    EXPECT_EQ(s.total, kLen);
    EXPECT_EQ(s.mtime, 1600001000ull * 1000);
    EXPECT_GE(s.endPos, kStopAt);
    EXPECT_EQ(static_cast<uint64_t>(FileSize(tmp)), s.endPos) << "the slot names exactly the data written";
    const std::vector<unsigned char> data = ReadAll(tmp);
    ASSERT_GE(data.size(), s.tailLength);
    EXPECT_EQ(RefCrc32(data.data() + s.endPos - s.tailLength, s.tailLength), s.tailCrc);

    LogCapture log;
    EXPECT_EQ(Reoffer(), s.endPos);
    const std::string pos = std::to_string(s.endPos);
    EXPECT_TRUE(p->recv.Has("continue 0 " + pos));
    EXPECT_TRUE(p->send.Has("continue 1 " + pos));
    EXPECT_EQ(p->recv.readBytes.load(), kLen) << "the resume position, then the rest";
    const KivFileSendTrace t = p->TcpA()->FileBase().GetSendTrace();
    EXPECT_EQ(t.firstReadAt, s.endPos);
    EXPECT_EQ(t.bytesRead, kLen - s.endPos) << "the sender reads only the rest";
    EXPECT_EQ(log.Count("report session crc"), 1);
    EXPECT_EQ(log.Count("start=" + pos + " len=" + std::to_string(kLen - s.endPos)), 2) << "sent and received";
}

TEST_F(FileResume, DamageGivesEachItsOutcome) {
    const MetaFile m = ReadMeta(meta);
    const int newest = m.Newest();
    ASSERT_GE(newest, 0);
    const uint64_t end = m.slot[newest].endPos;
    const uint64_t olderEnd = m.slot[1 - newest].endPos;
    struct Case {
        const char* what;
        std::function<void()> damage;
        uint64_t resumeAt;
    };
    std::vector<Case> cases = {
        {"a corrupted tail",
         [&] {
             FILE* f = fopen(tmp.c_str(), "r+b");
             fseek(f, static_cast<long>(end - 10), SEEK_SET);
             fputc(fgetc(f) ^ 0xFF, f);
             fclose(f);
         },
         0},
        {"a shortened temporary file", [&] { ASSERT_EQ(truncate(tmp.c_str(), static_cast<off_t>(end - 1)), 0); }, 0},
        {"a lengthened temporary file",
         [&] {
             FILE* f = fopen(tmp.c_str(), "ab");
             for (int i = 0; i < 5000; ++i)
                 fputc(i, f);
             fclose(f);
         },
         end},
        {"a broken newer slot",
         [&] {
             FILE* f = fopen(meta.c_str(), "r+b");
             fseek(f, 48 * newest + 30, SEEK_SET);
             fputc(0x77, f);
             fclose(f);
         },
         olderEnd},
        {"a touched source",
         [&] {
             struct timespec ts[2] = {{1600002000, 0}, {1600002000, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), ts, 0), 0);
         },
         0},
    };
    // The lines are built before the cases run.
    std::vector<std::string> lines;
    lines.push_back("checkpoint rejected: tail crc mismatch");
    lines.push_back("checkpoint rejected: data " + std::to_string(end - 1) + " < endPos " + std::to_string(end));
    lines.push_back("");
    lines.push_back("LoadMetaFile slot" + std::to_string(newest) + " crc mismatch");
    lines.push_back("checkpoint rejected: mtime 1600002000000 != 1600001000000");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Restore();
        cases[i].damage();
        LogCapture log;
        EXPECT_EQ(Reoffer(), cases[i].resumeAt);
        if (!lines[i].empty())
            EXPECT_EQ(log.Count(lines[i]), 1) << lines[i];
        else
            EXPECT_EQ(log.Count("checkpoint rejected"), 0);
        unlink((p->in + "/big.bin").c_str());
    }
}

// Crafted meta files beside a temporary file: which checkpoint an offer
// proposes. The offers are declined, so the files stay as they are.
TEST(FileMetaRules, CraftedSlotsGiveTheRulesOutcome) {
    FilePair p("metarules");
    ASSERT_TRUE(p.ok) << p.error;
    const uint64_t len = 100000;
    const std::string src = p.dir / "m.bin";
    ASSERT_TRUE(WriteRandomFile(src, len, 31, 1600003000));
    const std::vector<unsigned char> data = ReadAll(src);
    const std::string tmp = p.in + "/m.bin.TKIV", meta = tmp + ".meta";
    const uint64_t mt = 1600003000ull * 1000;
    const uint32_t tail = RefCrc32(data.data() + 40000 - 4000, 4000);
    const uint32_t tail2 = RefCrc32(data.data() + 20000 - 4000, 4000);
    struct Case {
        const char* what;
        std::vector<unsigned char> slot0, slot1;
        uint64_t resumeAt;
        const char* line;
    } cases[] = {
        {"one good slot", MakeSlot(2, len, mt, 40000, 4000, tail), {}, 40000, nullptr},
        {"0xFFFFFFFF is newer than 0", MakeSlot(0, len, mt, 20000, 4000, tail2),
         MakeSlot(0xFFFFFFFFu, len, mt, 40000, 4000, tail), 40000, nullptr},
        {"a tail length of 0", MakeSlot(2, len, mt, 40000, 0, 0), {}, 0, nullptr},
        {"another total length", MakeSlot(2, len + 1, mt, 40000, 4000, tail), {}, 0, nullptr},
        {"a time of 0 is not compared", MakeSlot(2, len, 0, 40000, 4000, tail), {}, 40000, nullptr},
        {"another time", MakeSlot(2, len, mt + 1000, 40000, 4000, tail), {}, 0, "checkpoint rejected: mtime"},
        {"end 0", MakeSlot(2, len, mt, 0, 4000, tail), {}, 0, nullptr},
    };
    p.recv.onOffer = [](IKivTcp*, FileOfferInfo*) { return 0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(tmp, std::vector<unsigned char>(data.begin(), data.begin() + 40000));
        std::vector<unsigned char> m(96, 0);
        if (!c.slot0.empty())
            std::copy(c.slot0.begin(), c.slot0.end(), m.begin());
        if (!c.slot1.empty())
            std::copy(c.slot1.begin(), c.slot1.end(), m.begin() + 48);
        WriteBytes(meta, m);
        p.send.Clear();
        LogCapture log;
        ASSERT_EQ(p.A()->SendFile(src.c_str()), 0);
        ASSERT_TRUE(p.send.WaitEvent("rejected 1", kFileStepMs));
        EXPECT_EQ(p.recv.lastOffer.resumePosition, c.resumeAt);
        EXPECT_EQ(log.Count("checkpoint rejected"), c.line ? 1 : 0);
        if (c.line)
            EXPECT_EQ(log.Count(c.line), 1);
    }
}

// Checkpoints of a receive that found none: the first has generation 1 and
// goes to offset 48, the second to 0, the third over the first.
TEST(FileMetaRules, GenerationsAlternateBetweenTheSlots) {
    FilePair p("metagen");
    ASSERT_TRUE(p.ok) << p.error;
    const uint64_t len = Scaled<uint64_t>(60 * kMiB, 40 * kMiB);
    const std::string src = p.dir / "g.bin";
    ASSERT_TRUE(WriteRandomFile(src, len, 32));
    const std::string meta = p.in + "/g.bin.TKIV.meta";
    // Read at each block the receiver takes in: the slots as they change.
    std::mutex mu;
    std::vector<std::pair<int, uint32_t>> seen;  // (newest slot index, generation)
    p.recv.onRead = [&](IKivTcp*, uint64_t) {
        const MetaFile m = ReadMeta(meta);
        const int n = m.Newest();
        if (n < 0)
            return;
        std::lock_guard<std::mutex> g(mu);
        // A slot read while it was written fails its CRC: only newer ones count.
        if (seen.empty() || seen.back().second < m.slot[n].generation)
            seen.emplace_back(n, m.slot[n].generation);
    };
    ASSERT_TRUE(p.SendAndWait(src));
    std::lock_guard<std::mutex> g(mu);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, 1u));
    EXPECT_EQ(seen[1], std::make_pair(0, 2u));
    if (seen.size() > 2)
        EXPECT_EQ(seen[2], std::make_pair(1, 3u));
}

}  // namespace
