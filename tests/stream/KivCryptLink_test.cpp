// The encryption link on its own and on a stream against the engine double:
// the cipher pair read whole while it is replaced, defaults and channel
// switches, which streams inherit the engine's cipher, the refusal log's
// pace, and the encrypt steps' results.

#include "stream/KivCryptLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "link/FifoArray.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/StreamTestEngine.h"
#include "support/TestCiphers.h"
#include "support/VtableSlot.h"
#include "tembrix/IKivCrypto.h"

namespace {

using kivtest::ScriptedCipher;
using kivtest::TestEngine;

struct Baseline : kivtest::EngineBaseline {
    Baseline() : EngineBaseline(true) {}
};

// Two writers swap pairs while readers check that each read is one of them.
TEST(KivCryptSlot, ReadersSeeWholePairsWhileWritersReplaceThem) {
    CKivCryptSlot slot;
    ScriptedCipher c1, c2;
    int u1 = 0, u2 = 0;
    slot.Store(&c1, &u1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> torn{0}, reads{0};
    std::atomic<int> readersIn{0};
    std::vector<std::thread> th;
    for (int w = 0; w < 2; ++w)
        th.emplace_back([&, w] {
            // Replacing starts once both readers read, so they overlap.
            while (readersIn.load() < 2)
                std::this_thread::yield();
            for (int i = 0; i < 20000; ++i) {
                if ((i + w) % 2)
                    slot.Store(&c1, &u1);
                else
                    slot.Store(&c2, &u2);
            }
        });
    for (int r = 0; r < 2; ++r)
        th.emplace_back([&] {
            bool first = true;
            do {
                const KivCryptPair p = slot.Load();
                if (!((p.cipher == &c1 && p.user == &u1) || (p.cipher == &c2 && p.user == &u2)))
                    torn.fetch_add(1);
                reads.fetch_add(1);
                if (first)
                    readersIn.fetch_add(1);
                first = false;
            } while (!stop.load());
        });
    th[0].join();
    th[1].join();
    stop.store(true);
    th[2].join();
    th[3].join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
}

TEST(KivCryptLink, DefaultsChannelsAndReset) {
    CKivCryptLink link(nullptr);
    ScriptedCipher c;
    int u = 0;
    struct Want {
        bool a0, a1, a2;
    };
    auto expect = [&](Want w, const char* when) {
        EXPECT_EQ(link.IsActive(0), w.a0) << when;
        EXPECT_EQ(link.IsActive(1), w.a1) << when;
        EXPECT_EQ(link.IsActive(2), w.a2) << when;
        EXPECT_FALSE(link.IsActive(3)) << when;
        EXPECT_FALSE(link.IsActive(-1)) << when;
    };
    expect({false, false, false}, "no cipher");
    link.SetCrypto(&c, &u);
    EXPECT_EQ(link.GetCrypto(), &c);
    EXPECT_EQ(link.GetUserData(), &u);
    expect({true, true, false}, "own cipher, default channels");
    link.SetChannel(3, 1);
    link.SetChannel(-1, 1);
    link.SetChannel(INT32_MIN, 0);
    expect({true, true, false}, "channels outside 0 to 2 change nothing");
    link.SetChannel(2, 1);
    link.SetChannel(0, 0);
    expect({false, true, true}, "switched");
    link.SetCrypto(nullptr, &u);
    EXPECT_EQ(link.GetUserData(), nullptr) << "no user value without a cipher";
    expect({false, false, false}, "cipher taken away");
    link.SetCrypto(&c, &u);
    EXPECT_EQ(link.SetPeerEncrypted(), 1);
    EXPECT_EQ(link.SetPeerEncrypted(), 0) << "set once";
    link.Reset();
    EXPECT_EQ(link.GetCrypto(), nullptr);
    EXPECT_EQ(link.IsPeerEncrypted(), 0);
    link.SetCrypto(&c, &u);
    expect({true, true, false}, "after reset");
}

// A peer that keeps sending clear messages writes one line, then a count at
// most once a second.
TEST(KivCryptLink, RefusalsLogTheFirstThenACountPerSecond) {
    LogCapture log;
    CKivCryptLink link(nullptr);
    for (uint64_t t = 0; t < 2500; t += 10)
        link.NoteRefused(7, 1, 100000 + t);
    EXPECT_EQ(link.RefusedCount(), 250u);
    EXPECT_EQ(log.Count("stream 7 refused unencrypted message on encrypting channel 1"), 1);
    EXPECT_EQ(log.Count("more unencrypted messages"), 2) << "at 1000 and 2000 ms";
    EXPECT_EQ(log.Count("(201 in all)"), 1);
    link.Reset();
    EXPECT_EQ(log.Count("49 more unencrypted messages"), 1) << "what was not logged yet, at the end of the use";
}

TEST(KivCryptLink, EncryptStepsResults) {
    CKivCryptLink link(nullptr);
    ScriptedCipher c;
    link.SetCrypto(&c, nullptr);
    const KivCryptPair use = link.GetPair();
    unsigned char data[64] = {1, 2, 3};
    CKivBuff* out = nullptr;
    EXPECT_EQ(link.EncryptData(nullptr, 2, data, 64, &out, use), 64) << "channel 2 off: nothing to do";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(link.EncryptData(nullptr, 0, data, 0, &out, use), 0);
    c.extra = -1;
    EXPECT_EQ(link.EncryptData(nullptr, 0, data, 64, &out, use), kCryptFailed) << "negative extra size";
    c.extra = 65536;
    EXPECT_EQ(link.EncryptData(nullptr, 0, data, INT32_MAX - 100, &out, use), kCryptRefused)
        << "length + extra beyond what a message holds";
    c.extra = 70000;
    ASSERT_EQ(link.EncryptData(nullptr, 0, data, 64, &out, use), 64);
    EXPECT_EQ(c.lastCapacity.load(), 64 + 256);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetLen(), 64);
    EXPECT_EQ(out->GetBuff()[0], 1 ^ 0x5a);
    out->Release();

    // A queue: every packet it held is in the one message, none dropped.
    CFifoArray q;
    q.SetMaxBuffSize(1000);
    std::vector<unsigned char> big(5000, 0x11);
    ASSERT_TRUE(q.AddBuff(big.data(), 5000, 1));
    const int64_t held = q.GetTotalBuffLength();
    c.extra = 0;
    ASSERT_EQ(link.EncryptArray(nullptr, 1, &q, &out, use), held);
    EXPECT_EQ(q.GetCount(), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetLen(), held);
    out->Release();
    c.encResult = ScriptedCipher::kCapacityPlusOne;
    ASSERT_TRUE(q.AddBuff(big.data(), 100, 1));
    EXPECT_EQ(link.EncryptArray(nullptr, 1, &q, &out, use), kCryptFailed);
    EXPECT_EQ(out, nullptr);
}

// The library calls operations 3, 4 and 6; the others are the application's.
TEST(IKivCrypto, OperationsInSlotOrder) {
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::GetVersion), 0);
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::SetKey), 1);
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::ClearKey), 2);
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::Encrypt), 3);
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::Decrypt), 4);
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::GetBlockSize), 5);
    EXPECT_EQ(VtableSlotOf(&IKivCrypto::ExtraSize), 6);
}

// A stream's reset restores the link's defaults; the engine cipher is
// inherited again.
TEST(KivCryptLink, StreamResetRestoresTheDefaults) {
    Baseline base;
    {
        TestEngine e;
        ScriptedCipher own, engine;
        e.crypto = KivCryptPair{&engine, nullptr};
        CKivTcp* t = kivtest::TakeStream(e, 40);
        t->SetCrypto(&own, nullptr);
        t->SetCryptoChannel(0, 0);
        t->SetCryptoChannel(2, 1);
        EXPECT_EQ(t->GetCrypto(), &own);
        EXPECT_EQ(t->IsCryptActive(0), 0);
        EXPECT_EQ(t->IsCryptActive(2), 1);
        t->CryptLink().SetPeerEncrypted();
        t->Reset();
        EXPECT_EQ(t->IsPeerEncrypted(), 0);
        EXPECT_EQ(t->GetCrypto(), &engine) << "no own cipher after the reset";
        EXPECT_EQ(t->IsCryptActive(0), 1);
        EXPECT_EQ(t->IsCryptActive(1), 1);
        EXPECT_EQ(t->IsCryptActive(2), 0);
        t->Release();
        e.DropJobs();
    }
}

// Register tunnels and multipath paths never take the engine's cipher;
// plain and P2P streams do. One line per stream says so.
TEST(KivCryptLink, InternalTypesOneAndThreeStayClearWithAnEngineCipher) {
    Baseline base;
    {
        LogCapture log;
        TestEngine e;
        ScriptedCipher c;
        int user = 0;
        e.crypto = KivCryptPair{&c, &user};
        struct Case {
            uint8_t type;
            bool inherits;
        };
        uint16_t id = 10;
        for (const Case k : {Case{0, true}, Case{1, false}, Case{2, true}, Case{3, false}}) {
            CKivTcp* t = kivtest::TakeStream(e, id++);
            KivConnectInfo* info = t->GetKivLinkConnectInfo();
            info->flags = static_cast<uint8_t>((info->flags & ~kKivConnectInternalTypeMask) | k.type);
            log.Clear();
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(t->IsCryptActive(0), k.inherits ? 1 : 0) << "type " << int(k.type);
                EXPECT_EQ(t->IsCryptActive(1), k.inherits ? 1 : 0) << "type " << int(k.type);
                EXPECT_EQ(t->IsCryptActive(2), 0);
            }
            EXPECT_EQ(t->GetCrypto(), k.inherits ? &c : nullptr);
            EXPECT_EQ(t->GetInheritCryptoUser(), k.inherits ? &user : nullptr);
            EXPECT_EQ(log.Count("does not take the engine's cipher"), k.inherits ? 0 : 1) << "type " << int(k.type);
            // Its own cipher still works.
            ScriptedCipher own;
            t->SetCrypto(&own, nullptr);
            EXPECT_EQ(t->IsCryptActive(0), 1);
            EXPECT_EQ(t->GetCrypto(), &own);
            t->Release();
        }
        e.DropJobs();
    }
}

}  // namespace
