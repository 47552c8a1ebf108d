// What an encrypted stream refuses, over two real engines: one row per
// refusal path, each giving what the peer or the cipher does, the crypto
// event and where it is reported, whether the stream breaks, what the send
// answered and what arrives.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/StreamScenario.h"
#include "support/TestCiphers.h"
#include "support/WaitFor.h"
#include "tembrix/IKivFifoList.h"

namespace {

using kivtest::CounterCipher;
using kivtest::ScriptedCipher;

enum class Cipher { kNone, kCounter, kScripted };
enum class Side { kNone, kSender, kPeer };
enum class Send { kBuff, kMsg, kHugeBuff, kGiBList, kClearData };

// Three rows look for this length in the log text "Faild to Send -1 - 1000", so changing it means
// changing those strings too.
constexpr int kLen = 1000;
constexpr int kClearRefusals = 50;
// Only the address of the int that holds this is handed over and compared; the value itself is not
// checked.
constexpr int kUserA = 0x5a;

// All that one run of a row touches, handed to its tweak and check. The ciphers are declared after
// p and so are destroyed before it, which is why the test calls DestroyEngines while the whole
// context is still alive.
struct Ctx {
    kivtest::EnginePair p;
    CounterCipher counterA{1}, counterB{1};
    ScriptedCipher scriptedA, scriptedB;
    int engineUser = kUserA;
    int otherUser = 0;
    LogCapture* log = nullptr;
};

// One case of the table. The test body is the same for all rows and branches on event, eventSide,
// arrives and send; whatever else a row needs goes into tweak and check, either of which may be
// null.
struct Row {
    const char* name;
    Cipher a, b;  // each engine's cipher
    // After connect, before the send: the row's own settings.
    std::function<void(Ctx&)> tweak;
    Send send;
    // 1 means accepted and 0 refused. A refusal made by the peer still answers 1 here, because the
    // send has already succeeded on its own side.
    long sendResult;  // what the send answered
    // With 0 the test expects the link to survive and proves it with a message; otherwise it waits
    // for the stream to break.
    int event;        // crypto event (4 aside), 0 none
    Side eventSide;   // the side that reports it and breaks
    // When false in a row without an event, the test sends a message of its own to show the link
    // is up.
    bool arrives;     // the message arrives at the peer
    // Checks of the row's own, after the outcome.
    std::function<void(Ctx&)> check;
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Each side has its own instance, so a script or counter changed for the sender leaves the peer's
// alone. kNone falls to the default and gives null, which leaves that engine without a cipher.
IKivCrypto* CipherOf(Ctx& c, Cipher k, bool a) {
    switch (k) {
        case Cipher::kCounter:
            return a ? static_cast<IKivCrypto*>(&c.counterA) : &c.counterB;
        case Cipher::kScripted:
            return a ? static_cast<IKivCrypto*>(&c.scriptedA) : &c.scriptedB;
        default:
            return nullptr;
    }
}

// Sends from side a only and returns the answer of the stream call, which the test compares with
// the row's sendResult.
long DoSend(Ctx& c, Send s) {
    std::vector<unsigned char> m;
    kivtest::wire::Message(m, 0, kLen);
    switch (s) {
        case Send::kBuff:
            return c.p.a->SendBuff(m.data(), kLen);
        case Send::kMsg:
            return c.p.a->SendMsg(m.data(), kLen);
        // INT_MAX - 1000 is 2147482647, which still fits an int. With the 65536 extra bytes set by
        // the row that uses it, the sum passes INT_MAX, so the length has to be refused before it
        // is used as a capacity.
        case Send::kHugeBuff:
            // Refused before any byte is read: only the length matters.
            return c.p.a->SendBuff(m.data(), INT_MAX - kLen);
        case Send::kGiBList: {
            // One 64 KiB packet queued 16384 times: 1 GiB gathered.
            constexpr int kPacket = 65536, kTimes = 16384;
            CKivBuff* b = GetEmptyKivBuff(kPacket);
            b->ChangePoint(kPacket, 1);
            IKivFifoList* l = CreateKivList();
            for (int i = 0; i < kTimes; ++i)
                l->AddBuff(b);
            b->Release();
            const long r = c.p.a->SendBuffList(l);
            EXPECT_EQ(l->GetBuffCount(), kTimes) << "the refused list keeps its packets";
            // The refused list is still the caller's, so it is destroyed here, after its packets
            // have been counted.
            l->Destroy();
            return r;
        }
        case Send::kClearData: {
            long r = 1;
            // Stops at the first answer other than 1 and returns it, so a result of 1 means that
            // all 50 sends were accepted.
            for (int i = 0; i < kClearRefusals && r == 1; ++i)
                r = c.p.a->SendBuff(m.data(), kLen);
            return r;
        }
    }
    // Reached only by a value outside the enum. No row expects -1, so such a row would fail.
    return -1;
}

// The initialisers follow the field order of Row. In AlteredCiphertext, "1, 3, kPeer, false"
// reads: the send answers 1, the peer reports event 3 and breaks, and nothing arrives.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"ClearDataOnEncryptingChannel", Cipher::kNone, Cipher::kScripted,
         // The peer's messages stay clear so that they show the link is up.
         [](Ctx& c) { c.p.b->SetCryptoChannel(0, 0); }, Send::kClearData, 1, 0, Side::kNone, false,
         [](Ctx& c) {
             // The refusal count is on the concrete stream class, not on the interface. The
             // refusals happen at the peer after the sends have returned, hence the wait until all
             // 50 are counted.
             CKivTcp* b = static_cast<CKivTcp*>(c.p.b);
             EXPECT_TRUE(WaitFor([&] { return b->CryptLink().RefusedCount() >= kClearRefusals; }));
             EXPECT_EQ(c.p.sinkB.With(c.p.b, [](kivtest::StreamRecord* r) { return r->bytes; }), 0u);
             EXPECT_EQ(c.log->Count("refused unencrypted message"), 1) << "one line, not one per message";
         }},
        {"EncryptedWithoutCipher", Cipher::kCounter, Cipher::kNone, nullptr, Send::kMsg, 1, 5, Side::kPeer, false,
         nullptr},
        {"AlteredCiphertext", Cipher::kCounter, Cipher::kCounter, [](Ctx& c) { c.counterA.CorruptNext(); }, Send::kMsg,
         1, 3, Side::kPeer, false, nullptr},
        {"CipherReturnsMinusOne", Cipher::kScripted, Cipher::kScripted,
         [](Ctx& c) { c.scriptedA.encResult = ScriptedCipher::kMinusOne; }, Send::kBuff, 0, 2, Side::kSender, false,
         [](Ctx& c) { EXPECT_EQ(c.log->Count("Faild to Send -1 - 1000"), 1); }},
        {"CipherReturnsZero", Cipher::kScripted, Cipher::kScripted,
         [](Ctx& c) { c.scriptedA.encResult = ScriptedCipher::kZero; }, Send::kBuff, 0, 2, Side::kSender, false,
         [](Ctx& c) { EXPECT_EQ(c.log->Count("Faild to Send -1 - 1000"), 1); }},
        {"CipherReturnsCapacityPlusOne", Cipher::kScripted, Cipher::kScripted,
         [](Ctx& c) { c.scriptedA.encResult = ScriptedCipher::kCapacityPlusOne; }, Send::kBuff, 0, 2, Side::kSender,
         false, [](Ctx& c) { EXPECT_EQ(c.log->Count("Faild to Send -1 - 1000"), 1); }},
        {"SendMsgCipherFails", Cipher::kScripted, Cipher::kScripted,
         [](Ctx& c) { c.scriptedA.encResult = ScriptedCipher::kMinusOne; }, Send::kMsg, 0, 2, Side::kSender, false,
         [](Ctx& c) { EXPECT_EQ(c.log->Count("Faild to"), 0) << "SendMsg fails without a line"; }},
        {"NegativeExtraSize", Cipher::kScripted, Cipher::kScripted, [](Ctx& c) { c.scriptedA.extra = -5; }, Send::kMsg,
         0, 2, Side::kSender, false, [](Ctx& c) { EXPECT_EQ(c.scriptedA.encrypts.load(), 0u); }},
        {"ExactlyTheCapacity", Cipher::kScripted, Cipher::kScripted,
         [](Ctx& c) {
             // The capacity offered is 1000 + 16 = 1016 and the cipher fills all of it, one byte
             // short of the CapacityPlusOne case that is refused. The peer's cipher is set to
             // strip the same 16, which leaves the 1000 bytes sent.
             c.scriptedA.encResult = ScriptedCipher::kExactCapacity;
             c.scriptedA.extra = 16;
             c.scriptedB.strip = 16;
         },
         Send::kMsg, 1, 0, Side::kNone, true, [](Ctx& c) { EXPECT_EQ(c.scriptedA.lastCapacity.load(), kLen + 16); }},
        {"ExtraSize70000", Cipher::kScripted, Cipher::kScripted, [](Ctx& c) { c.scriptedA.extra = 70000; }, Send::kMsg,
         1, 0, Side::kNone, true, [](Ctx& c) { EXPECT_EQ(c.scriptedA.lastCapacity.load(), kLen + 256); }},
        {"SetCryptoNullKeepsEngineCipher", Cipher::kScripted, Cipher::kScripted,
         [](Ctx& c) { c.p.a->SetCrypto(nullptr, &c.otherUser); }, Send::kMsg, 1, 0, Side::kNone, true,
         [](Ctx& c) {
             // A null cipher replaces neither half of the pair: the user value given along with it
             // is ignored as well.
             EXPECT_EQ(c.p.a->GetCrypto(), &c.scriptedA);
             EXPECT_EQ(c.scriptedA.lastUser.load(), &c.engineUser) << "the engine's user value, not the stream's";
         }},
        {"MessageTooLongForCapacity", Cipher::kScripted, Cipher::kScripted, [](Ctx& c) { c.scriptedA.extra = 65536; },
         Send::kHugeBuff, 0, 0, Side::kNone, false,
         [](Ctx& c) {
             EXPECT_EQ(c.log->Count("too long to encrypt"), 1);
             // The one encryption is the follow-up message that the test sends because this row
             // has no event and nothing arriving.
             EXPECT_EQ(c.scriptedA.encrypts.load(), 1u) << "only the message after it reached the cipher";
         }},
        {"ListOfOneGiB", Cipher::kScripted, Cipher::kScripted, nullptr, Send::kGiBList, 0, 0, Side::kNone, false,
         [](Ctx& c) { EXPECT_EQ(c.log->Count("too long to encrypt"), 1); }},
    };
    return rows;
}

class StreamCryptRefusal : public ::testing::TestWithParam<Row> {};

// The order matters: connect, apply the tweak, send, then either wait for the break or prove the
// link alive, and run the row's check before closing. Each run builds a new context, so no script
// or count carries over to the next row.
TEST_P(StreamCryptRefusal, Row) {
    const Row& row = GetParam();
    kivtest::WarmUpEngines();
    // Taken after the warm-up and compared after the inner scope has closed, when the context and
    // the log capture are gone.
    kivtest::EngineBaseline baseline;
    {
        // Declared before the context, so that the pointer kept there stays valid for the
        // context's whole life.
        LogCapture log;
        Ctx c;
        c.log = &log;
        kivtest::PairConfig cfg;
        // The callback is not told which engine it gets. It takes the first call as side a and any
        // later one as side b, so it depends on Open setting up a first.
        bool first = true;
        cfg.settings = [&](ITembrix* e) {
            IKivCrypto* ci = CipherOf(c, first ? row.a : row.b, first);
            e->SetKivCrypto(ci, first ? static_cast<void*>(&c.engineUser) : nullptr);
            first = false;
        };
        std::string err;
        ASSERT_TRUE(c.p.Open(cfg, &err)) << err;
        IKivTcp* ta = c.p.a;
        IKivTcp* tb = c.p.b;
        // A null std::function tests false; calling it would throw.
        if (row.tweak)
            row.tweak(c);
        EXPECT_EQ(DoSend(c, row.send), row.sendResult);

        // A row with Side::kNone also selects the sending side here, but it has event 0, so the
        // reporter goes unused.
        kivtest::StreamSink& reporter = row.eventSide == Side::kPeer ? c.p.sinkB : c.p.sinkA;
        IKivTcp* rt = row.eventSide == Side::kPeer ? tb : ta;
        if (row.event) {
            // Waits for the break and only then counts events, so the crypto event must have been
            // recorded by the time the break is.
            ASSERT_TRUE(reporter.Wait(
                [&] {
                    kivtest::StreamRecord* r = reporter.FindLocked(rt);
                    return r && r->broken > 0;
                },
                kivtest::kStepLimitMs, "the broken stream", &err))
                << err;
            EXPECT_EQ(rt->IsConnected(), 0);
            reporter.With(rt, [&](kivtest::StreamRecord* r) {
                EXPECT_EQ(r->CryptCount(row.event), 1);
                for (const auto& e : r->crypt) {
                    if (e.first != row.event)
                        continue;
                    // An encryption failure is reported from inside the send call, so the name
                    // must be that of this test's thread. A receipt failure is raised by the
                    // engine: rfind with position 0 looks only at the start, which makes it a
                    // prefix test.
                    if (row.eventSide == Side::kSender)
                        EXPECT_EQ(e.second, kivtest::ThreadName()) << "event 2 on the sending thread";
                    else
                        EXPECT_EQ(e.second.rfind("kiv-algo-", 0), 0u) << "receipt events on the algorithm thread";
                }
            });
        }
        // A message sent now shows the link up and where data goes.
        if (!row.event) {
            std::vector<unsigned char> m;
            const bool sentOne = row.arrives;
            // Where the row's own message arrives, a second one would prove nothing more.
            // Otherwise message 0 is sent now; the peer has counted none so far, so it must arrive
            // as the first.
            if (!sentOne) {
                // The refused send queued nothing: a plain message follows.
                kivtest::wire::Message(m, 0, kLen);
                ASSERT_EQ(ta->SendMsg(m.data(), kLen), 1) << "the stream took no more after the refusal";
            }
            // SendBuff data is counted in bytes and messages in msgs. The huge, list and
            // clear-data rows are judged by the follow-up message, so they count messages too.
            const bool data = row.send == Send::kBuff;
            ASSERT_TRUE(c.p.sinkB.Wait(
                [&] {
                    kivtest::StreamRecord* r = c.p.sinkB.FindLocked(tb);
                    return r && (data ? r->bytes >= kLen : r->msgs >= 1);
                },
                kivtest::kStepLimitMs, "the message at the peer", &err))
                << err;
            c.p.sinkB.With(tb, [&](kivtest::StreamRecord* r) {
                EXPECT_EQ(r->msgDisorder, 0u) << "the message arrived damaged";
                EXPECT_EQ(r->broken, 0);
            });
            EXPECT_EQ(ta->IsConnected(), 1);
            EXPECT_EQ(tb->IsConnected(), 1);
        } else {
            // The sum covers both ways of sending, so the same line serves the SendBuff and the
            // SendMsg rows.
            c.p.sinkB.With(tb, [&](kivtest::StreamRecord* r) {
                EXPECT_EQ(r->msgs + r->bytes, 0u) << "nothing arrives from a failed stream";
            });
        }
        // Event 4 is accepted on either side of any row. In a row without an event, row.event is
        // 0, so anything but 4 is reported unless its code is 0.
        auto onlyExpected = [&](kivtest::StreamRecord* r) {
            if (!r)
                return;
            for (const auto& e : r->crypt)
                EXPECT_TRUE(e.first == 4 || e.first == row.event) << "unexpected event " << e.first;
        };
        c.p.sinkA.With(ta, onlyExpected);
        c.p.sinkB.With(tb, onlyExpected);
        // Runs before the close because some checks still call into the live streams, such as
        // GetCrypto and CryptLink.
        if (row.check)
            row.check(c);
        EXPECT_TRUE(c.p.CloseAndRelease(&err)) << err;
        c.p.DestroyEngines();
        // Looked at after the engines are destroyed; the sinks belong to the pair and are still
        // there.
        kivtest::ExpectThreads(c.p.sinkA, "sending side");
        kivtest::ExpectThreads(c.p.sinkB, "peer");
    }
    baseline.Expect();
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, StreamCryptRefusal, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// Unreliable datagrams never pass the cipher: they arrive as sent, and the
// stream says once that they go clear beside its encrypted messages.
TEST(StreamCryptClear, UnreliableDatagramsTravelClearWithOneLine) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        LogCapture log;
        CounterCipher cipher(3);
        kivtest::EnginePair p;
        kivtest::PairConfig cfg;
        // Both engines share this one cipher, so a count of zero encryptions covers both
        // directions.
        cfg.settings = [&](ITembrix* e) { e->SetKivCrypto(&cipher, nullptr); };
        std::string err;
        ASSERT_TRUE(p.Open(cfg, &err)) << err;
        ASSERT_TRUE(kivtest::SendUnsafe(p.a, p.sinkB, p.b, 4, 300, 5, 2000, &err)) << err;
        // The count is over the whole run, so a line for each datagram would fail here.
        EXPECT_EQ(log.Count("unreliable datagrams in the clear"), 1);
        EXPECT_EQ(cipher.Encrypts(), 0u);
        EXPECT_TRUE(p.CloseAndRelease(&err)) << err;
        p.DestroyEngines();
    }
    baseline.Expect();
}

}  // namespace
