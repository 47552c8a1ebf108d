// Event delivery and the receive window: data waiting for the application's
// read callback counts against the stream's window from the moment its
// event is posted until the callback returned; messages never count.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/KivBuff.h"
#include "base/PackHead.h"
#include "base/PacketRef.h"
#include "base/UdpHead.h"
#include "engine/TembrixImp.h"
#include "support/WaitFor.h"

namespace {

CTembrixImp* NewEngine() { return static_cast<CTembrixImp*>(CreateTembrix()); }

// A received message of n bytes, the way the reassembler hands it on.
CPacketRef* Message(int n) {
    CPacketReassembler* r = kiv_packetreasm_construct();
    std::vector<unsigned char> wire(kPackHeadSize + static_cast<size_t>(n), 0x5a);
    KivPackHeadWrite(wire.data(), 0, static_cast<uint32_t>(n));
    const int len = kUdpHeadSize + static_cast<int>(wire.size());
    CKivBuff* b = GetEmptyKivBuff(len);
    unsigned char* d = b->ChangePoint(len, 1);
    memset(d, 0, kUdpHeadSize);
    memcpy(d + kUdpHeadSize, wire.data(), wire.size());
    b->Offsize(kUdpHeadSize);
    kiv_packetreasm_feed(r, b, 1);
    b->Release();
    CPacketRef* m = kiv_packetreasm_getready(r, 0);
    kiv_packetref_addref(m);
    kiv_packetreasm_clearready(r);
    kiv_packetreasm_destroy(r);
    return m;
}

// Records what the stream's pending receive size was inside each read, and
// can hold the reads back until the test lets them go.
struct PendingSink : IKivTcpSink {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    std::vector<int64_t> seenInRead;
    std::atomic<int> started{0}, reads{0}, msgReads{0};

    void OnStreamRead(IKivTcp* tcp, const unsigned char*, int) override { Record(tcp); }
    void OnStreamReadFrame(IKivTcp* tcp, const unsigned char*, int) override { Record(tcp); }
    void OnStreamMsgRead(IKivTcp*, const unsigned char*, int) override {
        std::lock_guard<std::mutex> g(mu);
        msgReads.fetch_add(1);
        cv.notify_all();
    }
    // Woken by every callback; the limit only guards against a hang.
    template <class P>
    bool WaitUntil(P pred) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(kTestWaitLimitMs), pred);
    }
    void Release() {
        std::lock_guard<std::mutex> g(mu);
        hold = false;
        cv.notify_all();
    }

private:
    void Record(IKivTcp* tcp) {
        std::unique_lock<std::mutex> g(mu);
        started.fetch_add(1);
        cv.notify_all();
        cv.wait(g, [this] { return !hold; });
        seenInRead.push_back(static_cast<CKivTcp*>(tcp)->GetRecvPendingSize());
        reads.fetch_add(1);
        cv.notify_all();
    }
};

TEST(TembrixEventsWindow, QueuedReadEventsHoldTheirBytesUntilTheCallbackReturned) {
    PendingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    ASSERT_NE(t, nullptr);
    CPacketRef* m = Message(100);
    ASSERT_NE(m, nullptr);
    // The first read blocks its event thread until released: the next two
    // wait queued behind it.
    sink.hold = true;
    e->FireEventV(102, t, m, 0, nullptr);
    e->FireEventV(102, t, m, 1, nullptr);
    e->FireEventV(102, t, m, 0, nullptr);
    // Messages are not part of the byte window.
    e->FireEventV(104, t, m, 0, nullptr);
    EXPECT_EQ(t->GetRecvPendingSize(), 300) << "every posted read counts";
    ASSERT_TRUE(sink.WaitUntil([&] { return sink.started.load() == 1; }));
    EXPECT_EQ(t->GetRecvPendingSize(), 300) << "the running read still counts";
    sink.Release();
    // The message comes after the three reads on the same event thread: once
    // it ran, the last read's bytes are off again.
    ASSERT_TRUE(sink.WaitUntil([&] { return sink.msgReads.load() == 1; }));
    EXPECT_EQ(sink.reads.load(), 3);
    EXPECT_EQ(t->GetRecvPendingSize(), 0);
    {
        std::lock_guard<std::mutex> g(sink.mu);
        ASSERT_EQ(sink.seenInRead.size(), 3u);
        EXPECT_EQ(sink.seenInRead[0], 300);
        EXPECT_EQ(sink.seenInRead[1], 200);
        EXPECT_EQ(sink.seenInRead[2], 100);
    }
    kiv_packetref_release(m);
    t->Release();
    e->Destroy();
}

TEST(TembrixEventsWindow, AnInlineReadCountsWhileItRuns) {
    PendingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    e->EnableCallbackThread(0);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    ASSERT_NE(t, nullptr);
    CPacketRef* m = Message(100);
    e->FireEventV(102, t, m, 0, nullptr);
    ASSERT_EQ(sink.reads.load(), 1);
    EXPECT_EQ(sink.seenInRead[0], 100);
    EXPECT_EQ(t->GetRecvPendingSize(), 0);
    kiv_packetref_release(m);
    t->Release();
    e->Destroy();
}

}  // namespace
