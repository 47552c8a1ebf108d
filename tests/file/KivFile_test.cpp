/*
 * Runs CKivFile against real files in a fresh directory under /tmp, one directory for each test.
 * The fixture hands out paths, remembers them for removal and routes the library's log lines into
 * a global vector, where tests look for the message of a failed call. The first tests cover
 * opening, reading, writing, seeking and truncating, with attention to what a refused call returns
 * and which state it leaves. The last ones load whole files into a buffer list and check how the
 * bytes are cut. File contents follow a fixed pattern, so a byte's value tells which offset it
 * came from.
 */
#include "file/KivFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tembrix/IKivFifoList.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
// The log callback is a plain function pointer without a context argument, so the lines have to go
// to a global. SetUp empties it for each test.
std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.emplace_back(line); }

class KivFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kiv_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_lines.clear();
        GetKivGlobalCfg()->logCallback = &Capture;
    }
    void TearDown() override {
        // The callback is removed first, so that nothing logged after the test reaches the vector.
        GetKivGlobalCfg()->logCallback = nullptr;
        for (const auto& f : files) {
            chmod(f.c_str(), 0600);
            unlink(f.c_str());
        }
        // rmdir removes only an empty directory, so a test must get the name of each file it
        // creates from PathOf or Make.
        rmdir(dir.c_str());
    }
    // Registers the path for removal without creating anything. A name that never becomes a file
    // is harmless, as the calls in TearDown then just fail.
    std::string PathOf(const std::string& name) {
        std::string p = dir + "/" + name;
        files.push_back(p);
        return p;
    }
    // Writes n bytes where the byte at offset i is i & 0xFF: offset 200 holds 200 and offset 256
    // holds 0 again.
    std::string Make(const std::string& name, size_t n) {
        std::string p = PathOf(name);
        FILE* fp = fopen(p.c_str(), "wb");
        for (size_t i = 0; i < n; ++i)
            fputc(static_cast<int>(i & 0xFF), fp);
        fclose(fp);
        return p;
    }
    std::string dir;
    std::vector<std::string> files;
};
}  // namespace

TEST_F(KivFileTest, ClosedObjectRefusesEverything) {
    CKivFile f;
    uint8_t buf[4];
    EXPECT_EQ(f.IsOpen(), 0);
    EXPECT_EQ(f.Read(buf, 4), -1);
    EXPECT_EQ(f.Write(buf, 4), -1);
    // For the two seek calls 0 is no sign of failure, since they return it on an open file as
    // well. Read and Write do tell the cases apart: -1 here, 0 at the end of a file.
    EXPECT_EQ(f.Seek(1), 0);
    EXPECT_EQ(f.SeekTo(0, 10), 0);
    EXPECT_EQ(f.GetFileLength(), 0u);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Truncate(0), 0);
    EXPECT_EQ(f.GetModifyTime(), 0);
    // No path has been remembered yet, so there is nothing to reopen.
    EXPECT_EQ(f.ReOpenLastFile(), 0);
}

TEST_F(KivFileTest, OpenFailuresKeepTheRememberedPath) {
    std::string p = Make("a", 10);
    CKivFile f;
    ASSERT_EQ(f.OpenFile(p.c_str(), 0), 1);
    EXPECT_EQ(f.Path(), p);
    EXPECT_EQ(f.OpenFile("", 0), 0);
    EXPECT_EQ(f.OpenFile(nullptr, 1), 0);
    EXPECT_EQ(f.Path(), p);
    EXPECT_EQ(f.OpenFile((dir + "/absent").c_str(), 0), 0);
    // An open that fails on a missing file must not replace the path of the last one that worked.
    EXPECT_EQ(f.Path(), p);
    EXPECT_EQ(f.OpenFileW(L"whatever", 0), 1);
}

TEST_F(KivFileTest, CreateWriteReadRoundTrip) {
    std::string p = PathOf("rw");
    CKivFile f;
    ASSERT_EQ(f.CreateFile(p.c_str()), 1);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(f.Write(data.data(), 3000), 3000);
    // The length already counts the bytes just written, before the stream is closed.
    EXPECT_EQ(f.GetFileLength(), 3000u);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.IsOpen(), 0);

    ASSERT_EQ(f.OpenFile(p.c_str(), 0), 1);
    std::vector<uint8_t> back(4000);
    // Asking for more than the file holds gives the short count, not an error.
    EXPECT_EQ(f.Read(back.data(), 4000), 3000);
    EXPECT_EQ(memcmp(back.data(), data.data(), 3000), 0);
    EXPECT_EQ(f.Read(back.data(), 10), 0);  // end of file
    // Read-only stream: a write fails and is logged.
    EXPECT_EQ(f.Write(data.data(), 10), 0);
    EXPECT_FALSE(g_lines.empty());
    // The message is matched in the spelling in which it is logged. A write that fails on an open
    // stream returns 0, unlike the -1 for a closed one.
    EXPECT_NE(g_lines.back().find("kiv file write erro code:"), std::string::npos);
}

TEST_F(KivFileTest, NegativeLengthsAreRefused) {
    std::string p = Make("neg", 16);
    CKivFile f;
    // Opened for update, so that the refused write below is due to its length and not to a
    // read-only stream.
    ASSERT_EQ(f.OpenFile(p.c_str(), 1), 1);
    uint8_t buf[16];
    // A length of -1 turned into a size_t would be a huge count, so it must be stopped before any
    // read or write.
    EXPECT_EQ(f.Read(buf, -1), -1);
    EXPECT_EQ(f.Write(buf, -1), -1);
    EXPECT_EQ(f.GetFileLength(), 16u);
}

TEST_F(KivFileTest, GetFileLengthRewindsToTheStart) {
    std::string p = Make("len", 100);
    CKivFile f;
    ASSERT_EQ(f.OpenFile(p.c_str(), 0), 1);
    uint8_t buf[50];
    ASSERT_EQ(f.Read(buf, 50), 50);
    // Asking for the length moves the position. Without the rewind the next byte would be 50, so a
    // caller in the middle of a file has to seek back afterwards.
    EXPECT_EQ(f.GetFileLength(), 100u);
    ASSERT_EQ(f.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 0);  // offset 0 again
}

TEST_F(KivFileTest, SeekToFromEndWithNegativeOffsetReadsTheTail) {
    std::string p = Make("tail", 200);
    CKivFile f;
    ASSERT_EQ(f.OpenFile(p.c_str(), 0), 1);
    // A first argument of 1 counts from the end, 0 from the start. The offset is unsigned, so -8
    // is passed as 2^64 - 8 and still acts as minus 8: 200 - 8 = 192, the first byte expected.
    EXPECT_EQ(f.SeekTo(1, static_cast<uint64_t>(-8)), 0);
    uint8_t buf[8];
    ASSERT_EQ(f.Read(buf, 8), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], 192 + i);
    EXPECT_EQ(f.SeekTo(0, 5), 0);
    ASSERT_EQ(f.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 5);
    // Seek(1) goes to the end, where a read gives 0 bytes, and Seek(0) goes back to the start.
    EXPECT_EQ(f.Seek(1), 0);
    EXPECT_EQ(f.Read(buf, 1), 0);
    EXPECT_EQ(f.Seek(0), 0);
    ASSERT_EQ(f.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(KivFileTest, ReOpenLastFileAppendsAtTheEnd) {
    std::string p = Make("reopen", 10);
    CKivFile f;
    ASSERT_EQ(f.OpenFile(p.c_str(), 0), 1);
    f.Close();
    // The path outlives Close. The file was first opened read-only, yet it comes back writable and
    // positioned at its end, so 10 + 3 bytes make 13.
    ASSERT_EQ(f.ReOpenLastFile(), 1);
    const uint8_t extra[3] = {0xA, 0xB, 0xC};
    EXPECT_EQ(f.Write(extra, 3), 3);
    EXPECT_EQ(f.GetFileLength(), 13u);
    f.Close();
}

TEST_F(KivFileTest, TruncateAndModifyTime) {
    std::string p = Make("trunc", 100);
    // The second entry is the modification time. The access time differs from it, so mixing up the
    // two would show.
    struct timeval tv[2] = {{1600000000, 0}, {1600000123, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
    CKivFile f;
    ASSERT_EQ(f.OpenFile(p.c_str(), 1), 1);
    EXPECT_EQ(f.GetModifyTime(), 1600000123LL * 1000);
    EXPECT_EQ(f.Truncate(40), 1);
    EXPECT_EQ(f.GetFileLength(), 40u);
}

TEST_F(KivFileTest, ReopeningOnTheSameObjectClosesTheOldStream) {
    // Runs under ASan's leak check: a forgotten stream would be reported.
    std::string a = Make("one", 1);
    std::string b = Make("two", 2);
    CKivFile f;
    ASSERT_EQ(f.OpenFile(a.c_str(), 0), 1);
    // There is no Close between the opens: each open has to release the stream before it.
    ASSERT_EQ(f.OpenFile(b.c_str(), 0), 1);
    EXPECT_EQ(f.GetFileLength(), 2u);
    ASSERT_EQ(f.CreateFile(a.c_str()), 1);
    EXPECT_EQ(f.Path(), a);
}

TEST_F(KivFileTest, IsOpenByOtherAndIsExistFile) {
    std::string p = Make("ro", 4);
    CKivFile f;
    EXPECT_EQ(f.IsExistFile(p.c_str()), 1);
    // The question is asked about a path, and the object itself stays closed.
    EXPECT_EQ(f.IsOpenByOther(p.c_str()), 0);
    EXPECT_EQ(f.IsOpen(), 0);
    if (geteuid() != 0) {  // root opens read-only files for update anyway
        ASSERT_EQ(chmod(p.c_str(), 0400), 0);
        // The answer is 1 for a file that cannot be opened for update, whatever the reason; here
        // it is only the mode 0400.
        EXPECT_EQ(f.IsOpenByOther(p.c_str()), 1);
    }
    g_lines.clear();
    EXPECT_EQ(f.IsExistFile((dir + "/absent").c_str()), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("KIV access 2 - "), std::string::npos);
}

TEST_F(KivFileTest, FactoryObjectIsDestroyedThroughTheInterface) {
    std::string p = PathOf("factory");
    IKivFile* f = CreateKivFile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->CreateFile(p.c_str()), 1);
    EXPECT_EQ(f->Write("xyz", 3), 3);
    // The object is gone after this call, and Destroy takes the place of delete.
    f->Destroy();  // closes the stream, so the bytes reach the file
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
}

namespace {
// Buffer lengths of a list, emptying it; the bytes must be the file's i & 0xFF pattern.
std::vector<int> TakeLengths(IKivFifoList* l, size_t* offset, bool* bytesOk) {
    std::vector<int> lens;
    // A buffer taken from the list belongs to the caller, who destroys it below. Null means that
    // the list is empty.
    while (IKivBuff* b = l->GetBuff()) {
        // The offset runs on from buffer to buffer: the second one of 1000 bytes must start with
        // 1000 & 0xFF = 232. The flag is only ever cleared, so the caller sets it to true first.
        for (int i = 0; i < b->GetLen(); ++i)
            if (b->GetBuff()[i] != static_cast<unsigned char>((*offset)++ & 0xFF))
                *bytesOk = false;
        lens.push_back(b->GetLen());
        b->Destroy();
    }
    return lens;
}
}  // namespace

TEST_F(KivFileTest, ReadToListCutsThousandBytePieces) {
    std::string p = Make("whole.bin", 2500);
    CKivFile f;
    IKivFifoList* l = CreateKivList();
    // The empty buffer must still come out first, as the 0 in the expected lengths, and adds
    // nothing to the total.
    l->AddBuff(reinterpret_cast<const unsigned char*>("\x00"), 0);  // appended after what is queued
    EXPECT_EQ(f.ReadToList(p.c_str(), l), 1);
    EXPECT_EQ(f.IsOpen(), 0);
    EXPECT_EQ(l->GetBuffSize(), 2500);
    size_t off = 0;
    bool ok = true;
    EXPECT_EQ(TakeLengths(l, &off, &ok), (std::vector<int>{0, 1000, 1000, 500}));
    EXPECT_TRUE(ok);

    EXPECT_EQ(f.ReadToList(PathOf("missing").c_str(), l), 0);
    EXPECT_EQ(f.ReadToList(p.c_str(), nullptr), 0);
    // Neither failed call may leave anything in the list.
    EXPECT_EQ(l->GetBuffCount(), 0);
    l->Destroy();
}

TEST_F(KivFileTest, ReadToListFromFileAcrossReadChunks) {
    // Past one 2 MiB read: the pieces continue across the chunk boundary.
    const size_t n = static_cast<size_t>(CKivFile::kReadToListChunk) + 1500;
    std::string p = Make("big.bin", n);
    CKivFile f;
    // This variant creates the list itself. The caller has to destroy it, and a failure gives
    // null, not an empty list.
    IKivFifoList* l = f.ReadToListFromFile(p.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(static_cast<size_t>(l->GetBuffSize()), n);
    size_t off = 0;
    bool ok = true;
    std::vector<int> lens = TakeLengths(l, &off, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(off, n);
    // 2097152 = 2097 * 1000 + 152, then the 1500 tail bytes.
    ASSERT_EQ(lens.size(), 2097u + 1u + 2u);
    // The rest of the first read stays a short piece of its own and is not filled up from the next
    // read.
    EXPECT_EQ(lens[2097], 152);
    EXPECT_EQ(lens[2098], 1000);
    EXPECT_EQ(lens[2099], 500);
    l->Destroy();

    EXPECT_EQ(f.ReadToListFromFile(PathOf("missing").c_str()), nullptr);
    EXPECT_EQ(f.ReadToListFromFile(nullptr), nullptr);
}
