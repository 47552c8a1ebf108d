// Real HTTP programs through two pins: python3's http.server behind a
// target pin serves a large random file that curl fetches through a
// listening pin, and curl uploads the same size to a sink server.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>

#include "pin/PinHarness.h"

using namespace pintest;

namespace {

const size_t kFileBytes = kivtest::Scaled<size_t>(256u << 20, 16u << 20);

std::string Curl() { return Program({"/usr/bin/curl", "/usr/local/bin/curl"}); }
std::string Python() { return Program({"/usr/bin/python3", "/usr/local/bin/python3"}); }

// A directory of the test's own, removed at the end.
struct TempDir {
    TempDir() {
        char t[] = "/tmp/kivpinXXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        if (!path.empty())
            std::system(("rm -rf " + path).c_str());
    }
    std::string path;
};

// Writes n random bytes to path; their digest.
Sha256::Digest WriteRandomFile(const std::string& path, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    Sha256 h;
    sim::SimRng rng(42);
    std::vector<unsigned char> block(1 << 20);
    for (size_t done = 0; f && done < n;) {
        for (unsigned char& c : block)
            c = static_cast<unsigned char>(rng.Next());
        const size_t k = std::min(block.size(), n - done);
        fwrite(block.data(), 1, k, f);
        h.Update(block.data(), k);
        done += k;
    }
    if (f)
        fclose(f);
    return h.Final();
}

Sha256::Digest HashFile(const std::string& path, uint64_t* size) {
    FILE* f = fopen(path.c_str(), "rb");
    Sha256 h;
    *size = 0;
    std::vector<unsigned char> block(1 << 20);
    size_t k;
    while (f && (k = fread(block.data(), 1, block.size(), f)) > 0) {
        h.Update(block.data(), k);
        *size += k;
    }
    if (f)
        fclose(f);
    return h.Final();
}

uint16_t FreePort() {
    Listener l;
    return l.port;
}

}  // namespace

class PinHttp : public PinPairTest {
protected:
    void SetUp() override {
        if (Curl().empty() || Python().empty())
            GTEST_SKIP() << "curl or python3 is not installed (scripts/install-deps.sh installs both)";
        PinPairTest::SetUp();
    }
    void ExpectNormalEnds() {
        ASSERT_TRUE(BothEnded());
        EXPECT_EQ(log.Count("recv err"), 0);
        EXPECT_EQ(log.Count("send fail"), 0);
        EXPECT_EQ(log.Count("[GRACE] recv byebye"), 1);
        EXPECT_EQ(log.Count("local FIN"), 1);
    }
};

// The downloading side's stream sends nothing towards the server for the
// whole transfer after the request; its last message, the marker, must still
// leave and close both ends in order.
TEST_F(PinHttp, CurlDownloadsFromPythonHttpServer) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Sha256::Digest want = WriteRandomFile(dir.path + "/blob", kFileBytes);
    const uint16_t httpPort = FreePort();
    Child server;
    ASSERT_TRUE(server.Start({Python(), "-u", "-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                              "--directory", dir.path}));
    std::string out;
    ASSERT_TRUE(server.WaitOutput("Serving HTTP", &out)) << out;
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", httpPort), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const std::string got = dir.path + "/fetched";
    Child curl;
    ASSERT_TRUE(curl.Start({Curl(), "-s", "-S", "-o", got, "http://127.0.0.1:" + std::to_string(port) + "/blob"}));
    EXPECT_EQ(curl.Wait(), 0);
    uint64_t size = 0;
    EXPECT_EQ(HashFile(got, &size), want);
    EXPECT_EQ(size, kFileBytes);
    ExpectNormalEnds();
}

TEST_F(PinHttp, CurlUploadsToASinkServer) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Sha256::Digest want = WriteRandomFile(dir.path + "/blob", kFileBytes);
    // The sink: reads one request, hashes its body, answers and closes.
    Listener sink;
    uint64_t bodyBytes = 0;
    Sha256::Digest body{};
    std::thread s([&] {
        const int c = sink.Accept();
        if (c < 0)
            return;
        std::string head;
        std::vector<unsigned char> buf(65536);
        Sha256 h;
        uint64_t length = 0;
        size_t end = std::string::npos;
        while (end == std::string::npos) {
            const ssize_t r = recv(c, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            head.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
            end = head.find("\r\n\r\n");
        }
        if (end != std::string::npos) {
            const size_t at = head.find("Content-Length: ");
            if (at != std::string::npos)
                length = strtoull(head.c_str() + at + 16, nullptr, 10);
            const std::string first = head.substr(end + 4);
            h.Update(reinterpret_cast<const unsigned char*>(first.data()), first.size());
            bodyBytes = first.size();
            while (bodyBytes < length) {
                const ssize_t r = recv(c, buf.data(), buf.size(), 0);
                if (r <= 0)
                    break;
                h.Update(buf.data(), static_cast<size_t>(r));
                bodyBytes += static_cast<uint64_t>(r);
            }
            body = h.Final();
            const char ok[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            WriteAll(c, reinterpret_cast<const unsigned char*>(ok), sizeof ok - 1);
        }
        close(c);
    });
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", sink.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    Child curl;
    ASSERT_TRUE(curl.Start({Curl(), "-s", "-S", "-f", "-H", "Expect:", "-T", dir.path + "/blob",
                            "http://127.0.0.1:" + std::to_string(port) + "/up"}));
    EXPECT_EQ(curl.Wait(), 0);
    s.join();
    EXPECT_EQ(bodyBytes, kFileBytes);
    EXPECT_EQ(body, want);
    ExpectNormalEnds();
}
