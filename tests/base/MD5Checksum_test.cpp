/*
 * Checks MD5 digests of memory, of a stream fed in pieces and of files, through both the checksum
 * class and the tools interface. Fixed digests pin the in-memory results, and file digests are
 * then compared with in-memory ones of the same bytes. The two interfaces report failure
 * differently: the class returns empty text, the tools return -1 and leave the caller's buffer
 * alone.
 */
#include "base/MD5Checksum.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/KivTools.h"

TEST(MD5Checksum, Rfc1321Suite) {
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMD5Checksum::GetMD5(c.text, static_cast<uint32_t>(strlen(c.text))), c.digest) << c.text;
}

TEST(MD5Checksum, PaddingBoundaries) {
    // Lengths around the 56-byte length slot and the 64-byte block.
    struct {
        // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while
        // 56 spills into a second. 119 and 120 are the same edge one block later.
        uint32_t n;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
        {128, "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const auto& c : cases) {
        std::string a(c.n, 'a');
        EXPECT_EQ(CMD5Checksum::GetMD5(a.data(), c.n), c.digest) << c.n;
    }
}

TEST(MD5Checksum, MillionAsInPiecesOfEverySize) {
    const std::string million(1000000, 'a');
    // Sizes that don't divide 64 leave a partial block between calls, at a shifting offset. The
    // total is 15625 * 64, so the padding gets a block of its own.
    for (uint32_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 1000000u}) {
        CMD5Checksum md5;
        for (uint32_t off = 0; off < million.size(); off += piece) {
            // The last piece may be short: with 7, the final call passes 1 byte.
            uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(million.size()) - off);
            md5.Update(reinterpret_cast<const uint8_t*>(million.data()) + off, n);
        }
        EXPECT_EQ(md5.Final(), "7707d6ae4e027c70eea2a935c2296f21") << "piece " << piece;
    }
}

class MD5FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/kiv_md5_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first; a file not created through
        // Write would keep it alive.
        for (const auto& f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = dir + "/" + name;
        FILE* fp = fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        if (fp) {
            // An empty vector's data() may be null; opening with "wb" has already created the
            // empty file.
            if (!bytes.empty())
                fwrite(bytes.data(), 1, bytes.size(), fp);
            fclose(fp);
        }
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(MD5FileTest, FileDigestEqualsMemoryDigest) {
    // Sizes that end inside, at and just past the 1024-byte read pieces.
    for (size_t n : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(5000)}) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        std::string path = Write("f" + std::to_string(n), bytes);
        EXPECT_EQ(CMD5Checksum::GetMD5(path.c_str()), CMD5Checksum::GetMD5(bytes.data(), static_cast<uint32_t>(n)))
            << n;
    }
}

TEST_F(MD5FileTest, MissingNullOrEmptyPathGivesEmptyText) {
    // Empty text can't be confused with a digest, since even an empty file yields 32 characters.
    EXPECT_EQ(CMD5Checksum::GetMD5((dir + "/absent").c_str()), "");
    EXPECT_EQ(CMD5Checksum::GetMD5(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(CMD5Checksum::GetMD5(""), "");
}

TEST_F(MD5FileTest, ToolsFileDigestReturns32OrMinusOne) {
    IKivTools* tools = KivGetKivTools();
    std::string path = Write("abc", {'a', 'b', 'c'});
    // 32 hex digits plus the terminator, which the returned length leaves out.
    char text[33];
    EXPECT_EQ(tools->GetMD5(path.c_str(), text), 32);
    EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");

    memset(text, 'x', sizeof text);
    EXPECT_EQ(tools->GetMD5((dir + "/absent").c_str(), text), -1);
    EXPECT_EQ(text[0], 'x');  // untouched
}

TEST(MD5Tools, MemoryDigestAndNegativeLengthRefused) {
    IKivTools* tools = KivGetKivTools();
    char text[33];
    EXPECT_EQ(tools->GetMD5("abc", 3, text), 32);
    EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
    // Zero is a valid length and gives the digest of the empty message.
    EXPECT_EQ(tools->GetMD5("abc", 0, text), 32);
    EXPECT_STREQ(text, "d41d8cd98f00b204e9800998ecf8427e");

    memset(text, 'x', sizeof text);
    // Taken as unsigned, -1 would ask for 4294967295 bytes; INT32_MIN also can't be negated within
    // 32 bits.
    EXPECT_EQ(tools->GetMD5("abc", -1, text), -1);
    EXPECT_EQ(tools->GetMD5("abc", INT32_MIN, text), -1);
    EXPECT_EQ(tools->GetMD5(nullptr, 4, text), -1);
    EXPECT_EQ(text[0], 'x');
}
