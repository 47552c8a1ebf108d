// A file offer from the peer on a pinned stream, in the middle of a
// transfer through the pins: the pinned side has no save directory, so the
// library's default declines it, and the tunnel's bytes arrive whole, in
// order and without a byte of the offer among them.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pin/PinHarness.h"
#include "tembrix/IKivFSink.h"

using namespace pintest;

namespace {

struct RejectSink : IKivFSink {
    void OnSendRejected(IKivTcp*, const char*, int32_t) override {
        std::lock_guard<std::mutex> g(mu);
        ++rejected;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int rejected = 0;
};

uint16_t FreePort() {
    Listener l;
    return l.port;
}

}  // namespace

TEST_F(PinPairTest, FileOfferOnAPinnedStreamCostsTheTunnelNoByte) {
    const size_t kBytes = kivtest::Scaled<size_t>(16u << 20, 4u << 20);
    char path[] = "/tmp/kivpinofferXXXXXX";
    const int ffd = mkstemp(path);
    ASSERT_GE(ffd, 0);
    const std::vector<unsigned char> file = RandomBytes(256 * 1024, 77);
    ASSERT_EQ(write(ffd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(ffd);

    Listener server;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t serverGot = 0;
    ReadOutcome got;
    std::thread s([&] {
        const int c = server.Accept();
        if (c < 0)
            return;
        Sha256 h;
        std::vector<unsigned char> buf(65536);
        for (;;) {
            const ssize_t r = recv(c, buf.data(), buf.size(), 0);
            if (r <= 0) {
                got.error = r < 0 ? errno : 0;
                break;
            }
            h.Update(buf.data(), static_cast<size_t>(r));
            std::lock_guard<std::mutex> g(mu);
            serverGot += static_cast<uint64_t>(r);
            cv.notify_all();
        }
        got.bytes = serverGot;
        got.digest = h.Final();
        close(c);
    });
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", server.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    const std::vector<unsigned char> data = RandomBytes(kBytes, 55);
    std::thread w([&] {
        WriteAll(c, data.data(), data.size());
        shutdown(c, SHUT_WR);
    });
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::milliseconds(kLimitMs), [&] { return serverGot >= kBytes / 4; }));
    }
    RejectSink fs;
    ep.a->SetFSink(&fs);
    // Negative results are the refusals before an offer goes out.
    EXPECT_GE(ep.a->SendFile(path), 0);
    {
        std::unique_lock<std::mutex> g(fs.mu);
        EXPECT_TRUE(fs.cv.wait_for(g, std::chrono::milliseconds(kLimitMs), [&] { return fs.rejected > 0; }));
    }
    w.join();
    s.join();
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.digest, Hash(data));
    const ReadOutcome back = ReadToEnd(c);
    EXPECT_EQ(back.error, 0);
    close(c);
    ASSERT_TRUE(BothEnded());
    ep.a->SetFSink(nullptr);
    unlink(path);
}
