// The order an encrypted stream hands messages to its cipher, over two real
// engines: concurrent senders on one stream keep each crypto channel's
// encrypt order equal to its wire order, a replayed datagram fails its
// decryption instead of being delivered twice, and an engine cipher replaced
// while data flows always comes with its own user value.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UdpHead.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/StreamScenario.h"
#include "support/TestCiphers.h"
#include "support/UdpIOPair.h"
#include "support/WaitFor.h"

namespace {

using kivtest::Scaled;

constexpr uint64_t kKey = 0x6f726465722d6b31ull;
constexpr uint32_t kLoopbackIp = 0x7f000001;

// A chunk: [0] sender, [1..4] sequence, [5..8] length, then a pattern of the three.
constexpr int kChunkHead = 9;
unsigned char ChunkByte(int sender, uint32_t seq, size_t pos) {
    return static_cast<unsigned char>(sender * 29 + seq * 131u + pos * 7u);
}
void MakeChunk(std::vector<unsigned char>& out, int sender, uint32_t seq, uint32_t len) {
    out.resize(len);
    out[0] = static_cast<unsigned char>(sender);
    kivtest::wire::Put32(out.data() + 1, seq);
    kivtest::wire::Put32(out.data() + 5, len);
    for (size_t i = kChunkHead; i < len; ++i)
        out[i] = ChunkByte(sender, seq, i);
}

// The receiving stream's sink: every chunk intact and, per sender, in order.
class ChunkSink : public IKivTcpSink {
public:
    static constexpr int kSenders = 4;

    void OnStreamRead(IKivTcp*, const unsigned char* d, int n) override { Take(d, n); }
    void OnStreamMsgRead(IKivTcp*, const unsigned char* d, int n) override { Take(d, n); }
    void OnCryptEvent(IKivTcp*, int code, int) override {
        std::lock_guard<std::mutex> g(m_mu);
        crypt.push_back(code);
        m_cv.notify_all();
    }
    void OnStreamBroken(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        ++broken;
        m_cv.notify_all();
    }
    template <class P>
    bool Wait(P pred, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(); });
    }

    // Under the lock (inside Wait) or after the stream's events are over.
    uint32_t next[kSenders] = {0, 0, 0, 0};
    uint64_t chunks = 0, bad = 0;
    int broken = 0;
    std::vector<int> crypt;

private:
    void Take(const unsigned char* d, int n) {
        bool ok = d && n >= kChunkHead && d[0] < kSenders && kivtest::wire::Get32(d + 5) == static_cast<uint32_t>(n);
        std::lock_guard<std::mutex> g(m_mu);
        if (ok) {
            const int s = d[0];
            const uint32_t seq = kivtest::wire::Get32(d + 1);
            ok = seq == next[s];
            for (int i = kChunkHead; ok && i < n; ++i)
                ok = d[i] == ChunkByte(s, seq, static_cast<size_t>(i));
            next[s] = seq + 1;
        }
        ++chunks;
        bad += ok ? 0 : 1;
        m_cv.notify_all();
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
};

// Four application threads (two of messages, two of data) on one stream
// while its algorithm thread sends window updates, encrypted too.
TEST(StreamCryptOrder, ConcurrentSendersKeepTheCipherOrder) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        kivtest::CounterCipher cipher(kKey);
        kivtest::PairConfig c;
        c.settings = [&](ITembrix* e) { e->SetKivCrypto(&cipher, nullptr); };
        kivtest::EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        ChunkSink sink;
        p.b->SetTcpSink(&sink);
        p.b->SetCryptoChannel(2, 1);
        p.a->SetCryptoChannel(2, 1);
        const uint32_t kPerSender = Scaled<uint32_t>(20000, 1500);
        std::atomic<int> running{ChunkSink::kSenders};
        std::vector<std::string> errors(ChunkSink::kSenders);
        std::vector<std::thread> th;
        for (int s = 0; s < ChunkSink::kSenders; ++s) {
            th.emplace_back([&, s] {
                const bool data = s >= 2;
                std::vector<unsigned char> m;
                uint64_t room = p.sinkA.Room();
                auto lastOk = std::chrono::steady_clock::now();
                for (uint32_t i = 0; i < kPerSender; ++i) {
                    MakeChunk(m, s, i, static_cast<uint32_t>(kChunkHead + (i * 37 + s * 101) % (data ? 12000 : 1500)));
                    for (;;) {
                        if (!p.a->IsConnected()) {
                            errors[s] = "stream went down at " + std::to_string(i);
                            running.fetch_sub(1);
                            return;
                        }
                        const bool full = !data && p.a->GetBuffWindow(0) > (4 << 20);
                        if (!full && (data ? p.a->SendBuff(m.data(), static_cast<int>(m.size()))
                                           : p.a->SendMsg(m.data(), static_cast<int>(m.size()))) == 1)
                            break;
                        if (std::chrono::steady_clock::now() - lastOk > std::chrono::milliseconds(kivtest::kStallMs)) {
                            errors[s] = "nothing accepted for " + std::to_string(kivtest::kStallMs) + " ms at " +
                                        std::to_string(i);
                            running.fetch_sub(1);
                            return;
                        }
                        room = p.sinkA.WaitRoom(room, 20);
                    }
                    lastOk = std::chrono::steady_clock::now();
                }
                running.fetch_sub(1);
            });
        }
        const uint64_t want = static_cast<uint64_t>(kPerSender) * ChunkSink::kSenders;
        // Window updates from the stream's algorithm thread (job 36), each
        // on crypto channel 2 of the same message queue: one whenever more
        // chunks arrived, so they interleave with the traffic throughout.
        std::thread windows([&] {
            uint64_t seen = 0;
            for (int i = 0; running.load() > 0; ++i) {
                p.a->SetFlowControlWindow(CKivTcp::kDefaultWindow + 4096 * (i % 2 + 1));
                sink.Wait(
                    [&] {
                        const bool moved = sink.chunks != seen;
                        seen = sink.chunks;
                        return moved || sink.chunks >= want || sink.broken > 0;
                    },
                    kivtest::kStepLimitMs);
            }
        });
        for (std::thread& t : th)
            t.join();
        windows.join();
        for (const std::string& e : errors)
            EXPECT_TRUE(e.empty()) << e;
        EXPECT_TRUE(sink.Wait([&] { return sink.chunks >= want || sink.broken > 0; }, 120000));
        sink.Wait(
            [&] {
                EXPECT_EQ(sink.chunks, want);
                EXPECT_EQ(sink.bad, 0u) << "chunks out of order or damaged";
                EXPECT_EQ(sink.crypt, std::vector<int>{4}) << "only event 4, once";
                return true;
            },
            0);
        EXPECT_EQ(cipher.Failures(), 0u);
        p.b->SetTcpSink(nullptr);
        EXPECT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    baseline.ExpectSettled();
}

// A datagram taken off the wire and sent again under the next sequence:
// the cipher's counter has moved on, so it fails instead of arriving twice.
TEST(StreamCryptOrder, ReplayedDatagramFailsDecryption) {
    constexpr uint16_t kPortA = 41301, kPortB = 41302;
    UdpIOPair io(kLoopbackIp, kPortA, kLoopbackIp, kPortB);
    std::mutex mu;
    std::vector<std::vector<unsigned char>> captured;  // first sends of channel-0 data
    uint32_t lastSeq = 0, lastMsgIndex = 0, lastSendIndex = 0;
    std::map<uint32_t, bool> seen;
    io.A().SetTap([&](const unsigned char* d, int n) {
        if (n <= kUdpHeadSize || (d[20] & kUdpTypeMask) != kUdpTypeData || (d[20] & kUdpTypeChannel))
            return;
        std::lock_guard<std::mutex> g(mu);
        const uint32_t seq = KivLoadBe32(d + 4);
        lastSendIndex = std::max(lastSendIndex, KivLoadBe32(d));
        if (seen[seq])
            return;
        seen[seq] = true;
        captured.emplace_back(d, d + n);
        lastSeq = seq;
        lastMsgIndex = KivLoadBe32(d + 8);
    });
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        kivtest::CounterCipher cipher(kKey);
        kivtest::PairConfig c;
        c.a.port = kPortA;
        c.a.io = &io.A();
        c.b.port = kPortB;
        c.b.io = &io.B();
        c.settings = [&](ITembrix* e) { e->SetKivCrypto(&cipher, nullptr); };
        kivtest::EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        // One message at a time: each leaves alone in its datagram.
        constexpr uint32_t kMsgs = 20;
        std::vector<unsigned char> m;
        for (uint32_t i = 0; i < kMsgs; ++i) {
            kivtest::wire::Message(m, i, 100);
            ASSERT_EQ(p.a->SendMsg(m.data(), 100), 1);
            ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(p.b)->msgs > i; }, kivtest::kStepLimitMs,
                                     "message " + std::to_string(i), &err))
                << err;
        }
        ASSERT_TRUE(p.a->IsAllSendDone(0) || WaitFor([&] { return p.a->IsAllSendDone(0) != 0; }));
        std::vector<unsigned char> replay;
        {
            std::lock_guard<std::mutex> g(mu);
            ASSERT_GE(captured.size(), static_cast<size_t>(kMsgs));
            replay = captured[captured.size() - kMsgs / 2];
            ASSERT_EQ(replay.size(), static_cast<size_t>(kUdpHeadSize + 5 + 100 + kivtest::CounterCipher::kTag))
                << "the datagram holds one whole message";
            KivStoreBe32(replay.data(), lastSendIndex + 1);
            KivStoreBe32(replay.data() + 4, lastSeq + 1);
            KivStoreBe32(replay.data() + 8, lastMsgIndex + 1);
            KivUdpHeadSetChecksum(replay.data());
        }
        io.A().Inject(replay.data(), static_cast<int>(replay.size()));
        IKivTcp* tb = p.b;
        ASSERT_TRUE(p.sinkB.Wait(
            [&] {
                kivtest::StreamRecord* r = p.sinkB.FindLocked(tb);
                return r->broken > 0;
            },
            kivtest::kStepLimitMs, "the stream broken by the replay", &err))
            << err;
        p.sinkB.With(tb, [&](kivtest::StreamRecord* r) {
            EXPECT_EQ(r->CryptCount(3), 1);
            EXPECT_EQ(r->msgs, kMsgs) << "the replayed message was delivered";
        });
        EXPECT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    baseline.ExpectSettled();
}

// Ciphers that only work with their own user value, interchangeable
// otherwise: a stream that ever pairs one with the other's value fails.
class UserBoundCipher : public IKivCrypto {
public:
    int Encrypt(IKivTcp*, void* user, int, const unsigned char* src, int len, unsigned char* dst, int) override {
        return Run(user, src, len, dst);
    }
    int Decrypt(IKivTcp*, void* user, int, const unsigned char* src, int len, unsigned char* dst, int) override {
        return Run(user, src, len, dst);
    }
    int ExtraSize() override { return 0; }
    void* Mine() { return &m_user; }
    std::atomic<uint64_t> wrongUser{0};

private:
    int Run(void* user, const unsigned char* src, int len, unsigned char* dst) {
        if (user != &m_user) {
            wrongUser.fetch_add(1);
            return -1;
        }
        for (int i = 0; i < len; ++i)
            dst[i] = static_cast<unsigned char>(src[i] ^ 0x33);
        return len;
    }
    int m_user = 0;
};

// The engine cipher and its user value are replaced over and over while
// data flows both ways: every stream call sees one pair, whole.
TEST(StreamCryptOrder, EngineCipherReplacedUnderTraffic) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        UserBoundCipher one, two;
        kivtest::PairConfig c;
        c.settings = [&](ITembrix* e) { e->SetKivCrypto(&one, one.Mine()); };
        kivtest::EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        kivtest::Traffic tr;
        tr.bytes = Scaled<uint64_t>(32ull << 20, 4ull << 20);
        tr.msgs = Scaled<uint32_t>(20000, 2000);
        tr.seed = 31;
        kivtest::TrafficSender sa, sb;
        sa.Start(p.a, &p.sinkA, tr);
        tr.seed = 32;
        sb.Start(p.b, &p.sinkB, tr);
        std::atomic<bool> done{false};
        // One replacement whenever more arrived: paced by the traffic, not
        // spun (a spinning thread takes a core from the streams and a
        // starved stream times its link out), and still thousands per
        // transfer, overlapping every step.
        std::thread swap([&] {
            uint64_t seen = 0;
            for (int i = 0; !done.load(); ++i) {
                UserBoundCipher& next = i % 2 ? one : two;
                (i % 4 < 2 ? p.engineA : p.engineB)->SetKivCrypto(&next, next.Mine());
                p.sinkB.Wait(
                    [&] {
                        const kivtest::StreamRecord* r = p.sinkB.FindLocked(p.b);
                        const uint64_t n = r ? r->bytes + r->msgs : 0;
                        const bool moved = n != seen;
                        seen = n;
                        return moved || done.load();
                    },
                    kivtest::kStepLimitMs, "more data");
            }
        });
        const kivtest::SendOutcome oa = sa.Join(), ob = sb.Join();
        EXPECT_TRUE(kivtest::AwaitDelivered(p.sinkB, p.b, oa, 300000, &err)) << err;
        EXPECT_TRUE(kivtest::AwaitDelivered(p.sinkA, p.a, ob, 300000, &err)) << err;
        done.store(true);
        p.sinkB.Poke();
        swap.join();
        EXPECT_EQ(one.wrongUser.load() + two.wrongUser.load(), 0u) << "a cipher was handed another's user value";
        for (auto* s : {&p.sinkA, &p.sinkB})
            s->With(s == &p.sinkA ? p.a : p.b, [&](kivtest::StreamRecord* r) {
                for (const auto& e : r->crypt)
                    EXPECT_EQ(e.first, 4) << "crypto event " << e.first;
            });
        EXPECT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    baseline.ExpectSettled();
}

}  // namespace
