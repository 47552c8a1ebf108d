// Encrypted streams end to end over two real engines, each with the
// authenticating counter cipher as its engine cipher and default crypto
// channels: bulk bytes and messages both ways arrive byte-exact, also
// through loss and reordering; read on the wire, every application message
// carries the encrypted flag and no plaintext, internal commands travel in
// the clear unless both ends switch crypto channel 2 on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/PackHead.h"
#include "base/UdpHead.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/StreamScenario.h"
#include "support/TestCiphers.h"
#include "support/UdpIOPair.h"
#include "support/WaitFor.h"
#include "tembrix/IKivFifoList.h"

namespace {

using kivtest::Scaled;

constexpr uint32_t kLoopbackIp = 0x7f000001;
constexpr uint64_t kKey = 0x6b69762d6b657931ull;

// rfind with position 0 can match at index 0 only, so this is a prefix test: "kiv-algo-2" passes
// and "x-kiv-algo-2" does not.
bool OnAlgoThread(const std::string& name) { return name.rfind("kiv-algo-", 0) == 0; }

// Event 4 once on each side, on the algorithm thread, and no other event.
void ExpectPeerEncryptedOnce(kivtest::StreamSink& sink, IKivTcp* t, const char* side) {
    // A failed ASSERT inside this lambda leaves the lambda only; the caller carries on with its
    // next statement.
    sink.With(t, [&](kivtest::StreamRecord* r) {
        ASSERT_NE(r, nullptr) << side;
        EXPECT_EQ(r->CryptCount(4), 1) << side << ": event 4 once per stream use";
        EXPECT_EQ(r->crypt.size(), 1u) << side << ": no crypto event but 4";
        for (const auto& c : r->crypt)
            EXPECT_TRUE(OnAlgoThread(c.second)) << side << ": event " << c.first << " on " << c.second;
    });
}

// The connecting side closes and the accepting side has to notice before any reference is dropped.
// ta and tb are read before ReleaseStreams and afterwards serve merely as keys for finding the
// sink records. The waits use EXPECT, so a timeout still leads on to the release and the teardown
// below.
void CloseAndSettle(kivtest::EnginePair& p) {
    std::string err;
    IKivTcp* ta = p.a;
    IKivTcp* tb = p.b;
    ta->Close(0);
    EXPECT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->broken > 0; }, kivtest::kStepLimitMs,
                             "OnStreamBroken after Close(0)", &err))
        << err;
    p.ReleaseStreams();
    EXPECT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->finalReleased; }, kivtest::kStepLimitMs,
                             "final release of the connecting side", &err))
        << err;
    EXPECT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->finalReleased; }, kivtest::kStepLimitMs,
                             "final release of the accepting side", &err))
        << err;
    // Placed after both final-release waits, so the engines are still there to report those
    // events.
    p.DestroyEngines();
    kivtest::ExpectThreads(p.sinkA, "connecting side");
    kivtest::ExpectThreads(p.sinkB, "accepting side");
}

// Bytes and messages both ways with the counter cipher on both engines.
void RunEncryptedTransfer(kivtest::PairConfig c, uint64_t bytes, uint32_t msgs) {
    // The warm-up runs before the baseline is taken, so what it sets up belongs to the starting
    // state and not to this test's growth. ExpectSettled comes after the inner scope, when the
    // pair, the senders and the cipher are gone. A failed ASSERT inside that scope returns from
    // the function and skips the final check.
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        // Both engines get a pointer to this one object. It is declared before the pair and
        // therefore outlives it, and its counters add up the work of both directions.
        kivtest::CounterCipher cipher(kKey);
        int user = 0;
        c.settings = [&](ITembrix* e) { EXPECT_EQ(e->SetKivCrypto(&cipher, &user), 0); };
        kivtest::EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        EXPECT_EQ(p.a->GetCrypto(), &cipher) << "a stream without its own cipher takes the engine's";
        // The two directions use different seeds, and both senders are started before either is
        // joined, so traffic in one direction overlaps with traffic in the other.
        kivtest::Traffic tr;
        tr.bytes = bytes;
        tr.msgs = msgs;
        tr.seed = 21;
        kivtest::TrafficSender sa, sb;
        sa.Start(p.a, &p.sinkA, tr);
        tr.seed = 22;
        sb.Start(p.b, &p.sinkB, tr);
        const kivtest::SendOutcome oa = sa.Join(), ob = sb.Join();
        // Each outcome is checked at the opposite end: what a sent is awaited in sinkB, what b
        // sent in sinkA.
        ASSERT_TRUE(kivtest::AwaitDelivered(p.sinkB, p.b, oa, 500000, &err)) << "to the accepting side: " << err;
        ASSERT_TRUE(kivtest::AwaitDelivered(p.sinkA, p.a, ob, 500000, &err)) << "to the connecting side: " << err;
        // This holds for the lossy test too: dropped, doubled or late datagrams must be dealt with
        // before decryption and not surface as failed decrypts.
        EXPECT_EQ(cipher.Failures(), 0u);
        // Each direction carries msgs messages with a decrypt apiece, so 3000 per side gives at
        // least 6000. The byte stream adds more, hence a lower bound and not an exact count.
        EXPECT_GE(cipher.Decrypts(), 2ull * msgs);
        EXPECT_EQ(p.a->IsPeerEncrypted(), 1);
        EXPECT_EQ(p.b->IsPeerEncrypted(), 1);
        ExpectPeerEncryptedOnce(p.sinkA, p.a, "connecting side");
        ExpectPeerEncryptedOnce(p.sinkB, p.b, "accepting side");
        CloseAndSettle(p);
    }
    baseline.ExpectSettled();
}

TEST(StreamCrypt, CounterCipherOnLoopbackBothWaysByteExact) {
    kivtest::PairConfig c;
    // In bytes, 100ull << 20 is 104857600 and 4ull << 20 is 4194304, sent in each direction.
    RunEncryptedTransfer(c, Scaled<uint64_t>(100ull << 20, 4ull << 20), Scaled<uint32_t>(100000, 3000));
}

TEST(StreamCrypt, CounterCipherThroughLossAndReorderingByteExact) {
    constexpr uint16_t kPortA = 41201, kPortB = 41202;
    sim::ImpairmentConfig imp;
    imp.delay = sim::Ms(1);
    imp.loss = 0.05;
    imp.reorder = 0.02;
    // Longer than the plain 1 ms delay, so datagrams sent shortly after a held-back one can
    // overtake it.
    imp.reorder_delay = sim::Ms(4);
    imp.duplicate = 0.01;
    // The same impairment applies to both directions. The pair config keeps pointers to the two
    // ends, so io has to outlive the transfer, which destroys its engines before it returns.
    UdpIOPair io(kLoopbackIp, kPortA, kLoopbackIp, kPortB, imp, imp, 5005);
    kivtest::PairConfig c;
    c.a.port = kPortA;
    c.a.io = &io.A();
    c.b.port = kPortB;
    c.b.io = &io.B();
    RunEncryptedTransfer(c, Scaled<uint64_t>(100ull << 20, 4ull << 20), Scaled<uint32_t>(100000, 3000));
    // Without drops and reordering at both ends, a byte-exact result would say nothing about
    // recovery, so the test also demands proof that the link was bad.
    for (UdpIOPair::End* e : {&io.A(), &io.B()}) {
        EXPECT_GT(e->OutCounts().Dropped(), 0u);
        EXPECT_GT(e->OutCounts().reordered, 0u);
    }
}

// ---- read on the wire ----

constexpr char kMarker[] = "KIV-PLAIN-MARKER";
// Leaves out the terminating NUL: 17 - 1 = 16. Repeated marker text contains no NUL, so a search
// that included it would find nothing.
constexpr size_t kMarkerLen = sizeof(kMarker) - 1;

// First transmissions of one end's data packets per channel, by sequence,
// and whether any datagram held the plaintext marker.
class WireTap {
public:
    // flags is the first byte of the message's head; payload holds the bytes behind the head as
    // they were sent, so still encrypted where the flag says so.
    struct Msg {
        uint8_t flags;
        std::vector<uint8_t> payload;
    };

    void See(const unsigned char* d, int n) {
        std::lock_guard<std::mutex> g(m_mu);
        // Keeps the reads at offsets 4 and 20 inside the datagram.
        if (n < kUdpHeadSize)
            return;
        // Searched before the type filter, so retransmissions and datagrams that carry no stream
        // data count as well.
        if (std::search(d, d + n, kMarker, kMarker + kMarkerLen) != d + n)
            ++m_markerHits;
        const uint8_t type = d[20];
        if ((type & kUdpTypeMask) != kUdpTypeData)
            return;
        // Channel 1 holds the byte stream; channel 0 holds messages together with internal
        // commands.
        const int ch = (type & kUdpTypeChannel) ? 1 : 0;
        // The map keeps the first packet stored under a sequence number and ignores a repeat, so a
        // retransmission does not add its bytes twice.
        const uint32_t seq = KivLoadBe32(d + 4);
        int end = n;
        // The trailer is not part of the message stream. Left in, its bytes would shift every head
        // that follows.
        if (type & kUdpTypeTrailer)
            end -= kUdpTailSize;
        // The first packet seen sets the zero point. The distance from it survives a wrap of the
        // counter: with a first sequence of 0xffffffff, sequence 0 gets 0 - 0xffffffff = 1.
        if (!m_started[ch]) {
            m_started[ch] = true;
            m_first[ch] = seq;
        }
        // Signed: a packet that another sender thread put out after a later one
        // still sorts before it.
        m_packets[ch].emplace(static_cast<int32_t>(seq - m_first[ch]), std::vector<uint8_t>(d + kUdpHeadSize, d + end));
    }
    uint64_t MarkerHits() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_markerHits;
    }

    // The channel's messages in order, from the packets' bytes. Packets
    // leave on several sender threads and the link still sends: the bytes
    // end at the first packet not seen yet, and a message cut there is not
    // counted (the callers count what they sent).
    std::vector<Msg> Messages(int ch) {
        // Works in two passes, first joining packet payloads and then cutting out messages,
        // because a head or payload may straddle two packets.
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<uint8_t> bytes;
        // Starts at the lowest key, which is negative if a packet before the first one seen came
        // later. Keys -1, 0 and 2 yield the bytes of -1 and 0, then the gap at 1 ends the run.
        int32_t want = m_packets[ch].empty() ? 0 : m_packets[ch].begin()->first;
        for (const auto& kv : m_packets[ch]) {
            if (kv.first != want)
                break;
            bytes.insert(bytes.end(), kv.second.begin(), kv.second.end());
            ++want;
        }
        std::vector<Msg> out;
        size_t at = 0;
        while (at + kPackHeadSize <= bytes.size()) {
            // The length excludes the head, so the head size is added both in the bounds check and
            // in the step to the next message. An empty message still moves at forward, and the
            // loop ends.
            const uint32_t len = KivPackHeadLen(bytes.data() + at);
            if (at + kPackHeadSize + len > bytes.size())
                break;
            Msg m;
            m.flags = bytes[at];
            m.payload.assign(bytes.begin() + static_cast<long>(at + kPackHeadSize),
                             bytes.begin() + static_cast<long>(at + kPackHeadSize + len));
            out.push_back(std::move(m));
            at += kPackHeadSize + len;
        }
        return out;
    }

private:
    // Guards all the fields below: sender threads write them through See while the test thread
    // reads the results.
    std::mutex m_mu;
    bool m_started[2] = {false, false};
    uint32_t m_first[2] = {0, 0};
    // Keyed by signed distance from m_first, one map per channel.
    std::map<int32_t, std::vector<uint8_t>> m_packets[2];
    uint64_t m_markerHits = 0;
};

struct WireCase {
    const char* name;
    // Whether both ends switch crypto channel 2 on, which covers the internal commands.
    bool commandsEncrypted;
};

class StreamCryptWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(StreamCryptWire, MessagesCarryTheFlagAndNoPlaintext) {
    const WireCase& wc = GetParam();
    // The cases use 41211/41212 and 41213/41214, so they share no port.
    const uint16_t kPortA = wc.commandsEncrypted ? 41213 : 41211;
    const uint16_t kPortB = kPortA + 1;
    UdpIOPair io(kLoopbackIp, kPortA, kLoopbackIp, kPortB);
    WireTap tap;
    // Installed before Open, so the tap sees the stream from its first packet. It watches the
    // connecting end's output alone; what the other end sends is not examined.
    io.A().SetTap([&](const unsigned char* d, int n) { tap.See(d, n); });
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
        if (wc.commandsEncrypted) {
            // The receiving end first: a command that meets an end still
            // expecting the clear is refused there, one the other way round
            // would break the stream.
            p.b->SetCryptoChannel(2, 1);
            p.a->SetCryptoChannel(2, 1);
        }
        // Messages and data whose bytes repeat the marker.
        const uint32_t kMsgs = Scaled<uint32_t>(2000, 300);
        const int kChunks = Scaled<int>(600, 100);
        const int kChunk = 7000;
        Sha256 msgHash, byteHash;
        std::vector<unsigned char> m, chunk(kChunk);
        // A 16-byte period means that any 31 consecutive clear bytes contain a whole marker, so
        // splitting the data over packets could hardly hide plaintext from the search.
        for (int i = 0; i < kChunk; ++i)
            chunk[i] = static_cast<unsigned char>(kMarker[i % kMarkerLen]);
        // Read before the first send and handed to WaitRoom as the last value seen, so room that
        // opens between a refused send and the wait is not missed.
        uint64_t room = p.sinkA.Room();
        int chunks = 0;
        // Each round sends one message and tries one chunk until both totals are reached. A
        // refused chunk is neither hashed nor counted, and is tried again in the next round.
        for (uint32_t i = 0; i < kMsgs || chunks < kChunks;) {
            if (i < kMsgs) {
                // Lengths run from 40 to 939 and start over: i = 899 gives 939, i = 900 gives 40.
                const uint32_t len = 40 + i % 900;
                kivtest::wire::Message(m, i, len);
                // Overwrites the body but leaves the message head as built. The hash is taken
                // afterwards, so it covers the bytes really sent.
                for (uint32_t k = kivtest::wire::kMsgHead; k < len; ++k)
                    m[k] = static_cast<unsigned char>(kMarker[k % kMarkerLen]);
                ASSERT_EQ(p.a->SendMsg(m.data(), static_cast<int>(len)), 1);
                kivtest::wire::HashMessage(msgHash, m.data(), len);
                ++i;
                // i has already been incremented, so with 300 messages the window changes after
                // the 150th. The command thus travels amid application traffic.
                if (i == kMsgs / 2)
                    p.a->SetFlowControlWindow(CKivTcp::kDefaultWindow + 4096);  // command 111 from this end
            }
            if (chunks < kChunks) {
                if (p.a->SendBuff(chunk.data(), kChunk) == 1) {
                    byteHash.Update(chunk.data(), kChunk);
                    ++chunks;
                } else {
                    // A refusal is acceptable only on a live connection; on a dead one this ends
                    // the test instead of retrying forever.
                    ASSERT_EQ(p.a->IsConnected(), 1);
                    room = p.sinkA.WaitRoom(room, 20);
                }
            }
        }
        const uint64_t bytes = static_cast<uint64_t>(kChunks) * kChunk;
        ASSERT_TRUE(p.sinkB.Wait(
            [&] {
                kivtest::StreamRecord* r = p.sinkB.FindLocked(p.b);
                return r && r->msgs >= kMsgs && r->bytes >= bytes;
            },
            kivtest::kStallMs, "delivery", &err))
            << err;
        // The wait above accepts at least the expected totals; these exact comparisons catch
        // surplus or duplicated delivery.
        p.sinkB.With(p.b, [&](kivtest::StreamRecord* r) {
            EXPECT_EQ(r->msgs, kMsgs);
            EXPECT_EQ(r->msgDisorder, 0u);
            EXPECT_EQ(r->bytes, bytes);
            EXPECT_EQ(r->msgHash.Final(), msgHash.Final());
            EXPECT_EQ(r->byteHash.Final(), byteHash.Final());
            EXPECT_TRUE(r->crypt.size() == 1 && r->CryptCount(4) == 1);
        });
        EXPECT_EQ(tap.MarkerHits(), 0u) << "plaintext on the wire";
        // Read after delivery, when every packet of the traffic has left at least once, so the
        // joined bytes have no gap before the last message.
        std::vector<WireTap::Msg> data = tap.Messages(1);
        // One accepted SendBuff makes one message on the wire, so the count equals the number of
        // chunks.
        EXPECT_EQ(data.size(), static_cast<size_t>(kChunks));
        for (const WireTap::Msg& d : data)
            ASSERT_EQ(d.flags, kPackFlagEncrypted) << "a data message without the encrypted flag";
        // Channel 0 mixes application messages and internal commands; the internal bit in the
        // flags tells them apart.
        std::vector<WireTap::Msg> msgs = tap.Messages(0);
        uint32_t app = 0, cmds = 0, windowCmds = 0;
        for (const WireTap::Msg& d : msgs) {
            if (d.flags & kPackFlagInternal) {
                ++cmds;
                if (wc.commandsEncrypted) {
                    EXPECT_EQ(d.flags, kPackFlagInternal | kPackFlagEncrypted);
                } else {
                    EXPECT_EQ(d.flags, kPackFlagInternal);
                    // The command bytes can be read only when sent in the clear, so window updates
                    // are counted in this branch alone. The size test protects the read of
                    // payload[1].
                    if (d.payload.size() > 1 && d.payload[0] == kInterCmdMainInternal &&
                        d.payload[1] == KIV_INTERNAL_CMD_WNDUPDATE)
                        ++windowCmds;
                }
            } else {
                ++app;
                EXPECT_EQ(d.flags, kPackFlagEncrypted) << "a message without the encrypted flag";
            }
        }
        EXPECT_EQ(app, kMsgs);
        // A lower bound, since the engine may send commands of its own besides the window update.
        EXPECT_GE(cmds, 1u) << "no internal command on the wire";
        if (!wc.commandsEncrypted) {
            EXPECT_GE(windowCmds, 1u) << "no clear window update (111) on the wire";
        }
        CloseAndSettle(p);
    }
    baseline.ExpectSettled();
}

INSTANTIATE_TEST_SUITE_P(Commands, StreamCryptWire,
                         ::testing::Values(WireCase{"Clear", false}, WireCase{"Encrypted", true}),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

// ---- every send path ----

// Each operation with its own bytes: both ends encrypt every channel with an
// XOR cipher, so a path that queued clear bytes, or encrypted ones without
// the flag, is refused at the peer and never arrives.
struct PathCase {
    const char* name;
    // Selects the counter and the frame event to wait for: 1 for the byte stream, 0 for messages.
    int channel;
    // Frames arrive through their own events and do not count towards the sink's msgs and bytes.
    bool frame;
    // Has to return 1 when the whole operation was accepted, also where it consists of several
    // calls.
    std::function<long(IKivTcp*, const std::vector<unsigned char>&)> send;
};

IKivFifoList* ListOf(const std::vector<unsigned char>& m) {
    IKivFifoList* l = CreateKivList();
    // Three packets that the list form gathers into one message.
    const int third = static_cast<int>(m.size() / 3);
    l->AddBuff(m.data(), third);
    l->AddBuff(m.data() + third, third);
    l->AddBuff(m.data() + 2 * third, static_cast<int>(m.size()) - 2 * third);
    return l;
}
// The list is destroyed here whatever op returned, so a refused send does not leak it.
long SendList(IKivTcp* t, const std::vector<unsigned char>& m, long (IKivTcp::*op)(IKivFifoList*)) {
    IKivFifoList* l = ListOf(m);
    const long r = (t->*op)(l);
    l->Destroy();
    return r;
}
long SendListFrame(IKivTcp* t, const std::vector<unsigned char>& m, long (IKivTcp::*op)(IKivFifoList*, long)) {
    IKivFifoList* l = ListOf(m);
    const long r = (t->*op)(l, 0);
    l->Destroy();
    return r;
}

const std::vector<PathCase>& PathCases() {
    using M = const std::vector<unsigned char>&;
    static const std::vector<PathCase> cases = {
        {"SendBuff", 1, false, [](IKivTcp* t, M m) { return t->SendBuff(m.data(), int(m.size())); }},
        {"SendBuffEx", 1, false, [](IKivTcp* t, M m) { return t->SendBuffEx(m.data(), int(m.size())); }},
        // Without an end mark its bytes wait for the data after them.
        {"SendBuffEx2", 1, false,
         [](IKivTcp* t, M m) {
             // Two accepted sends give 1 + 1 - 1 = 1, the result the other cases return; a single
             // refusal with 0 gives 0.
             const int half = int(m.size()) / 2;
             return t->SendBuffEx2(m.data(), half) + t->SendBuff(m.data() + half, int(m.size()) - half) - 1;
         }},
        {"InternalSendBuff", 1, false,
         [](IKivTcp* t, M m) { return static_cast<CKivTcp*>(t)->_SendBuff(m.data(), int(m.size()), 0); }},
        {"SendMsg", 0, false, [](IKivTcp* t, M m) { return t->SendMsg(m.data(), int(m.size())); }},
        {"SendBuffList", 1, false, [](IKivTcp* t, M m) { return SendList(t, m, &IKivTcp::SendBuffList); }},
        {"SendMsgList", 0, false, [](IKivTcp* t, M m) { return SendList(t, m, &IKivTcp::SendMsgList); }},
        {"SendBuffFrame", 1, true, [](IKivTcp* t, M m) { return t->SendBuffFrame(m.data(), int(m.size()), 0); }},
        {"SendMsgFrame", 0, true, [](IKivTcp* t, M m) { return t->SendMsgFrame(m.data(), int(m.size()), 0); }},
        {"InternalSendBuffFrame", 1, true,
         [](IKivTcp* t, M m) { return static_cast<CKivTcp*>(t)->_SendBuff(m.data(), int(m.size()), 1); }},
        {"SendBuffListFrame", 1, true,
         [](IKivTcp* t, M m) { return SendListFrame(t, m, &IKivTcp::SendBuffListFrame); }},
        {"SendMsgListFrame", 0, true, [](IKivTcp* t, M m) { return SendListFrame(t, m, &IKivTcp::SendMsgListFrame); }},
    };
    return cases;
}

TEST(StreamCrypt, EverySendPathEncrypts) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        kivtest::ScriptedCipher cipher;
        kivtest::PairConfig c;
        c.settings = [&](ITembrix* e) { e->SetKivCrypto(&cipher, nullptr); };
        kivtest::EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        // Internal commands too, at both ends (receiver first).
        p.b->SetCryptoChannel(2, 1);
        p.a->SetCryptoChannel(2, 1);
        uint32_t msgs = 0;
        uint64_t bytes = 0;
        size_t frames[2] = {0, 0};
        // Each path must deliver before the next one starts, so a failure points to the path named
        // in the trace.
        for (const PathCase& pc : PathCases()) {
            SCOPED_TRACE(pc.name);
            std::vector<unsigned char> m;
            // Plain messages carry a running number, which the sink's disorder check relies on:
            // SendMsg gets 0 and SendMsgList gets 1. Frames and byte data use 0 because they stand
            // outside that sequence.
            kivtest::wire::Message(m, pc.channel == 0 && !pc.frame ? msgs : 0, 3000);
            const uint64_t before = cipher.encrypts.load();
            ASSERT_EQ(pc.send(p.a, m), 1);
            // The cipher is shared by both ends, so other encryptions may raise the counter too;
            // hence at least one.
            EXPECT_GE(cipher.encrypts.load(), before + 1);
            if (pc.frame)
                ++frames[pc.channel];
            else if (pc.channel == 0)
                ++msgs;
            else
                bytes += m.size();
            const char* frameEvent = pc.channel ? "OnStreamReadFrame" : "OnStreamMsgReadFrame";
            ASSERT_TRUE(p.sinkB.Wait(
                [&] {
                    kivtest::StreamRecord* r = p.sinkB.FindLocked(p.b);
                    return r && r->msgs >= msgs && r->bytes >= bytes;
                },
                kivtest::kStepLimitMs, "delivery", &err))
                << err;
            // For a frame this is the wait that matters, as the totals above are already met. For
            // the other paths the frame count is already met instead. Frame totals build up per
            // channel, so each new frame needs one more event.
            EXPECT_TRUE(WaitFor([&] { return p.sinkB.Calls(frameEvent).size() >= frames[pc.channel]; }))
                << "the frame never arrived";
        }
        // A window update on crypto channel 2 goes through as well.
        p.a->SetFlowControlWindow(CKivTcp::kDefaultWindow + 8192);
        std::vector<unsigned char> m;
        // Takes number 2 after the two plain messages of the loop and raises the expected total to
        // 3.
        kivtest::wire::Message(m, msgs++, 100);
        ASSERT_EQ(p.a->SendMsg(m.data(), 100), 1);
        // Commands and messages share channel 0 in order, so the arrival of a message sent after
        // the window update shows that the update was accepted.
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(p.b)->msgs >= msgs; }, kivtest::kStepLimitMs,
                                 "the last message", &err))
            << err;
        p.sinkB.With(p.b, [&](kivtest::StreamRecord* r) {
            EXPECT_EQ(r->msgs, msgs);
            EXPECT_EQ(r->msgDisorder, 0u);
            // Five byte-stream paths of 3000 bytes each make 15000; the frames are not included.
            EXPECT_EQ(r->bytes, bytes);
            EXPECT_EQ(r->broken, 0);
            EXPECT_EQ(r->crypt.size(), 1u) << "event 4 only";
        });
        EXPECT_EQ(p.b->IsConnected(), 1);
        CloseAndSettle(p);
    }
    baseline.ExpectSettled();
}

}  // namespace
