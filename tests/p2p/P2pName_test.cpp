// P2P by name, the parts that stand alone: register init data, the 131- and
// 135-byte request payloads, the names both devices derive from a request,
// the refusals of P2pConnectTo and the index buffers.

#include "p2p/P2pName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "engine/KivInit.h"
#include "stream/KivTcpP2p.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "tembrix/IKivBuff.h"

using namespace kivtest;

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

TEST(P2pNameRegisterData, BuildsTheLayoutBothDevicesRead) {
    struct Case {
        const char* name;
        std::string sn;
        std::string pass;
        int count;
        size_t len;
        std::string passTaken;
    } cases[] = {
        {"SN only", "dev-A", "", 1, 5 + 6, ""},
        {"SN and password", "dev-A", "secret", 2, 5 + 6 + 7, "secret"},
        {"300-byte password goes as 255", "dev-A", std::string(300, 'p'), 2, 5 + 255 + 7, std::string(255, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> d =
            KivBuildRegisterData(c.sn.c_str(), c.pass.empty() ? nullptr : c.pass.c_str());
        ASSERT_EQ(d.size(), c.len);
        EXPECT_EQ(0, memcmp(d.data(), kKivRegisterMagic, 4));
        EXPECT_EQ(d[4], c.count);
        EXPECT_EQ(d[5], c.sn.size());
        if (c.count == 2) {
            EXPECT_EQ(d[6], c.passTaken.size());
        }
        KivRegisterData r;
        ASSERT_EQ(KivParseRegisterData(d.data(), static_cast<int>(d.size()), &r), kKivRegisterOk);
        EXPECT_EQ(r.sn, c.sn);
        EXPECT_EQ(r.pass, c.passTaken);
    }
}

TEST(P2pNameRegisterData, ReadsWhatArrivesAndRefusesWhatClosesTheTunnel) {
    std::vector<unsigned char> magic(kKivRegisterMagic, kKivRegisterMagic + 4);
    auto with = [&](std::vector<unsigned char> tail) {
        std::vector<unsigned char> d = magic;
        d.insert(d.end(), tail.begin(), tail.end());
        return d;
    };
    std::vector<unsigned char> nulInside = Bytes(std::string("plainSN\0rest", 12));
    std::vector<unsigned char> longest(kKivRegisterDataMax, 'x');
    std::vector<unsigned char> tooLong(kKivRegisterDataMax + 1, 'x');
    std::vector<unsigned char> count3 = with({3, 2, 'a', 'b'});
    // Lengths that point past the data take what is there.
    std::vector<unsigned char> snPast = with({1, 200, 'a', 'b'});
    std::vector<unsigned char> passPast = with({2, 2, 250, 'a', 'b', 'p'});
    std::vector<unsigned char> cut = with({2});
    std::vector<unsigned char> snNul = with({1, 5, 'a', 0, 'c', 'd', 'e'});
    struct Case {
        const char* name;
        const std::vector<unsigned char>* data;
        KivRegisterParse st;
        std::string sn, pass;
    } cases[] = {
        {"no magic: SN up to the first NUL", &nulInside, kKivRegisterOk, "plainSN", ""},
        {"1499 bytes taken", &longest, kKivRegisterOk, std::string(kKivRegisterDataMax, 'x'), ""},
        {"1500 bytes close", &tooLong, kKivRegisterTooLong, "", ""},
        {"count 3 closes", &count3, kKivRegisterBadCount, "", ""},
        {"SN length past the data", &snPast, kKivRegisterOk, "ab", ""},
        {"password length past the data", &passPast, kKivRegisterOk, "ab", "p"},
        {"data ends after the count", &cut, kKivRegisterOk, "", ""},
        {"SN field with a NUL", &snNul, kKivRegisterOk, "a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KivRegisterData r;
        EXPECT_EQ(KivParseRegisterData(c.data->data(), static_cast<int>(c.data->size()), &r), c.st);
        EXPECT_EQ(r.sn, c.sn);
        EXPECT_EQ(r.pass, c.pass);
    }
    KivRegisterData r;
    EXPECT_EQ(KivParseRegisterData(nullptr, 0, &r), kKivRegisterEmpty);
}

TEST(P2pNameRequest, GoldenPayloads) {
    KivP2pRequest q;
    q.flags = kKivP2pReqCaller | (0x20 >> 3);
    q.index = 0x1234;
    q.from = "alpha";
    q.to = "beta";
    unsigned char w[kKivP2pRequestLen];
    KivBuildP2pRequest(q, w);
    unsigned char golden[kKivP2pRequestLen] = {};
    golden[0] = 0x05;
    golden[1] = 0x12;
    golden[2] = 0x34;
    memcpy(golden + 3, "alpha", 5);
    memcpy(golden + 67, "beta", 4);
    EXPECT_EQ(0, memcmp(w, golden, sizeof(golden)));

    const std::string text = "{\"k\":1}";
    std::vector<unsigned char> c = KivBuildP2pConfig(w, text.c_str(), static_cast<uint32_t>(text.size()));
    ASSERT_EQ(c.size(), 135u + text.size());
    EXPECT_EQ(0, memcmp(c.data(), golden, sizeof(golden)));
    const unsigned char lenBe[4] = {0, 0, 0, 7};
    EXPECT_EQ(0, memcmp(c.data() + 131, lenBe, 4));
    EXPECT_EQ(0, memcmp(c.data() + 135, text.data(), text.size()));
    std::vector<unsigned char> empty = KivBuildP2pConfig(w, "", 0);
    EXPECT_EQ(empty.size(), 135u);

    KivP2pRequest back;
    std::string t;
    ASSERT_TRUE(KivParseP2pConfig(c.data(), static_cast<int>(c.size()), &back, &t));
    EXPECT_EQ(back.flags, 0x05);
    EXPECT_EQ(back.index, 0x1234);
    EXPECT_EQ(back.from, "alpha");
    EXPECT_EQ(back.to, "beta");
    EXPECT_EQ(t, text);
    // 105 is exactly 135 plus its text.
    EXPECT_FALSE(KivParseP2pConfig(c.data(), static_cast<int>(c.size()) - 1, &back, &t));
    std::vector<unsigned char> longer = c;
    longer.push_back(0);
    EXPECT_FALSE(KivParseP2pConfig(longer.data(), static_cast<int>(longer.size()), &back, &t));
    EXPECT_FALSE(KivParseP2pConfig(c.data(), 134, &back, &t));
    EXPECT_FALSE(KivParseP2pRequest(w, 130, &back));
}

TEST(P2pNameRequest, SNFieldsStopAt63Characters) {
    const std::string seventy(70, 'T');
    char f[kKivP2pSNSize];
    EXPECT_TRUE(KivCopySN(f, seventy.c_str()));
    EXPECT_EQ(std::string(f), seventy.substr(0, 63));
    EXPECT_FALSE(KivCopySN(f, std::string(63, 'T').c_str()));
    KivP2pRequest q;
    q.from = seventy;
    q.to = seventy;
    unsigned char w[kKivP2pRequestLen];
    KivBuildP2pRequest(q, w);
    EXPECT_EQ(w[3 + 63], 0);
    EXPECT_EQ(w[67 + 63], 0);
    // A field without its NUL is read to 63 characters, not into the next.
    memset(w + 3, 'F', 64);
    memset(w + 67, 'G', 64);
    KivP2pRequest back;
    ASSERT_TRUE(KivParseP2pRequest(w, kKivP2pRequestLen, &back));
    EXPECT_EQ(back.from, std::string(63, 'F'));
    EXPECT_EQ(back.to, std::string(63, 'G'));
}

TEST(P2pNameNames, IndexTextRelayKeyAndRendezvousNames) {
    EXPECT_EQ(KivP2pIndexText(7), "007");
    EXPECT_EQ(KivP2pIndexText(1234), "1234");
    EXPECT_EQ(KivP2pIndexText(0), "000");
    EXPECT_EQ(KivP2pIndexText(65535), "65535");
    const std::string key = std::string("A007") + '\x40' + "B007";
    EXPECT_EQ(KivP2pRelayKey(1, "A", "B", 7), key);  // caller A
    EXPECT_EQ(KivP2pRelayKey(0, "B", "A", 7), key);  // callee B
    for (const char* sn : {"A", "B", "a-much-longer-serial-name", ""}) {
        SCOPED_TRACE(sn);
        const std::string n = KivP2pRendezvousName(sn, 7);
        ASSERT_EQ(n.size(), 16u);
        EXPECT_EQ(n.substr(0, 8), "00000000");
        char want[24];
        snprintf(want, sizeof(want), "%016X", KivGetKivTools()->GetHashLong((std::string(sn) + "007").c_str()));
        EXPECT_EQ(n, want);
    }
    EXPECT_NE(KivP2pRendezvousName("A", 7), KivP2pRendezvousName("B", 7));
}

TEST(P2pNameIndexBuffs, ATakenIndexKeepsItsFirstBufferAndFlagZeroStays) {
    IKivBuff* first = CreateKivBuff(8);
    IKivBuff* second = CreateKivBuff(8);
    IKivBuff* stay = CreateKivBuff(8);
    ASSERT_TRUE(first && second && stay);
    {
        CKivP2pNameState s;
        s.AddIndexBuff(5, first, 1);
        s.AddIndexBuff(5, second, 1);
        s.AddIndexBuff(6, stay, 0);
        EXPECT_EQ(s.IndexBuffCount(), 2u);
        IKivBuff* g = s.GetIndexBuff(5);
        EXPECT_EQ(g, first);
        g->Destroy();
        EXPECT_EQ(s.GetIndexBuff(7), nullptr);
        // Flag 0: not handed to the request, still in the map.
        EXPECT_EQ(s.TakeIndexBuffForRequest(6), nullptr);
        EXPECT_EQ(s.IndexBuffCount(), 2u);
        IKivBuff* h = s.TakeIndexBuffForRequest(5);
        EXPECT_EQ(h, first);
        EXPECT_EQ(s.IndexBuffCount(), 1u);
        h->Destroy();  // the map's life came with it
        EXPECT_EQ(s.RemoveIndexBuff(5), 0);
        // The state's end drops the map's life on what is left.
    }
    // Each buffer has only the test's own reference left.
    for (IKivBuff* b : {first, second, stay})
        EXPECT_EQ(static_cast<CKivBuff*>(b)->GetRef(), 1);
    first->Destroy();
    second->Destroy();
    stay->Destroy();
}

TEST(P2pNameConnectTo, RefusalsSendNothingAndSayWhy) {
    EnginePair p;
    std::string err;
    ASSERT_TRUE(p.Open(PairConfig{}, &err)) << err;
    IKivTcp* a = p.a;
    LogCapture log;
    EXPECT_EQ(a->P2pConnectTo(nullptr, nullptr), -1);
    EXPECT_EQ(log.Count("szDesSN can not NULL"), 1);
    EXPECT_EQ(a->P2pConnectTo("peer", nullptr), -1);
    EXPECT_EQ(log.Count("Not P2p msg tennel"), 1);
}

}  // namespace
