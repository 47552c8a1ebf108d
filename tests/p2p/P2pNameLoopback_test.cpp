// P2P by name on loopback: devices register their SNs at a message-server
// engine through register tunnels, ask for each other by name and for the
// server's user list; the server's role and its list stay off until
// switched on, and it vouches for the requester's SN itself.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/KivInit.h"
#include "p2p/P2pName.h"
#include "stream/KivTcp.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "tembrix/KivP2pPolicy.h"
#include "tembrix/KivP2pTsInfo.h"

using namespace kivtest;

namespace {

class NameSink : public StreamSink {
public:
    struct Fail {
        int role;
        uint16_t index;
        std::string peer, reason, thread;
    };
    int refuseSN = 0;  // OnInternalConnect refuses this SN's tunnel
    std::string refuse;

    int OnInternalConnect(IKivTcp* t) override {
        std::lock_guard<std::mutex> g(m);
        askedSNs.push_back(t->GetRegisterSN() ? t->GetRegisterSN() : "");
        return !refuse.empty() && refuse == askedSNs.back() ? 1 : 0;
    }
    const char* OnGetServerP2pConfigJson(IKivTcp*, IKivTcp*) override { return "{\"cfg\":1}"; }
    void OnP2pTsFaild(uint8_t role, uint16_t index, const char* peer, uint64_t, const char* reason) override {
        std::lock_guard<std::mutex> g(m);
        fails.push_back(Fail{role, index, peer ? peer : "", reason ? reason : "(null)", ThreadName()});
        cv.notify_all();
    }
    // The user list comes as a data frame, on the byte channel.
    void OnStreamRead(IKivTcp* t, const unsigned char* d, int n) override {
        {
            std::lock_guard<std::mutex> g(m);
            msgs.emplace_back(d, d + n);
            cv.notify_all();
        }
        StreamSink::OnStreamRead(t, d, n);
    }
    template <class P>
    bool Until(P p) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(kStepLimitMs), p);
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> askedSNs;
    std::vector<Fail> fails;
    std::vector<std::vector<unsigned char>> msgs;
};

struct Net {
    NameSink sinkS, sinkA, sinkB;
    ITembrix* s = nullptr;
    ITembrix* a = nullptr;
    ITembrix* b = nullptr;
    uint16_t portS = 0;
    ~Net() {
        for (ITembrix* e : {a, b, s})
            if (e)
                e->Destroy();
    }
    bool Open(bool messageServer, bool userList) {
        s = CreateTembrix();
        a = CreateTembrix();
        b = CreateTembrix();
        s->SetSink(&sinkS);
        a->SetSink(&sinkA);
        b->SetSink(&sinkB);
        KivP2pPolicy p{};
        GetKivP2pPolicy(s, &p);
        p.messageServer = messageServer;
        p.messageServerUserList = userList;
        SetKivP2pPolicy(s, &p);
        if (s->Create("127.0.0.1", 0) != 1 || a->Create("127.0.0.1", 0) != 1 || b->Create("127.0.0.1", 0) != 1)
            return false;
        portS = PortOf(s->GetLocalAddr());
        return true;
    }
    static Kiv_P2p_TS_Info Record(const char* sn) {
        Kiv_P2p_TS_Info r;
        strncpy(r.ownSN, sn, sizeof(r.ownSN) - 1);
        r.connectInfo.connectTimeOut = 2;
        return r;
    }
    // Registers and waits for the device's connect event; the tunnel.
    IKivTcp* Register(ITembrix* dev, NameSink& sink, const char* sn, std::string* err) {
        Kiv_P2p_TS_Info r = Record(sn);
        dev->P2PMsgConnectRegister("127.0.0.1", portS, &r, "pw");
        IKivTcp* tunnel = nullptr;
        if (!sink.Wait(
                [&] {
                    StreamRecord* rec = sink.FirstConnectedLocked();
                    if (rec)
                        tunnel = rec->tcp;
                    return rec != nullptr;
                },
                kStepLimitMs, "register tunnel connect", err))
            return nullptr;
        return tunnel;
    }
};

int64_t HeldP2pIndexes() { return GetKivInitInstance()->m_StreamID.GetCount(); }

TEST(P2pNameLoopback, RegisterTunnelsNeedTheMessageServerRole) {
    Net n;
    ASSERT_TRUE(n.Open(false, false));
    LogCapture log;
    Kiv_P2p_TS_Info r = Net::Record("devA");
    n.a->P2PMsgConnectRegister("127.0.0.1", n.portS, &r, nullptr);
    EXPECT_TRUE(log.WaitFor("this engine is no message server"));
    EXPECT_EQ(n.s->GetClientsCount(), 0);
    // Refusals of the call itself.
    n.a->P2PMsgConnectRegister("127.0.0.1", n.portS, nullptr, nullptr);
    EXPECT_EQ(log.Count("pP2pInfo can not be NULL"), 1);
    Kiv_P2p_TS_Info empty;
    n.a->P2PMsgConnectRegister("127.0.0.1", n.portS, &empty, nullptr);
    EXPECT_EQ(log.Count("SN can not be NULL"), 1);
}

TEST(P2pNameLoopback, DevicesRegisterAskByNameAndGetTheList) {
    const int64_t baseline = HeldP2pIndexes();
    Net n;
    ASSERT_TRUE(n.Open(true, false));
    LogCapture log;
    std::string err;
    IKivTcp* ta = n.Register(n.a, n.sinkA, "devA", &err);
    ASSERT_NE(ta, nullptr) << err;
    IKivTcp* tb = n.Register(n.b, n.sinkB, "devB", &err);
    ASSERT_NE(tb, nullptr) << err;
    EXPECT_STREQ(ta->GetRegisterSN(), "devA");
    // The server read the SN and password before it asked the application.
    ASSERT_TRUE(n.sinkS.Until([&] { return n.sinkS.askedSNs.size() >= 2; }));
    {
        std::lock_guard<std::mutex> g(n.sinkS.m);
        EXPECT_EQ(n.sinkS.askedSNs[0] + "," + n.sinkS.askedSNs[1] == "devA,devB" ||
                      n.sinkS.askedSNs[0] + "," + n.sinkS.askedSNs[1] == "devB,devA",
                  true);
    }
    EXPECT_TRUE(log.WaitFor("SN devA Login ok"));

    // Refusals that send nothing.
    EXPECT_EQ(ta->P2pConnectTo("devA", nullptr), -1);
    EXPECT_EQ(log.Count("can not p2p to same to self target"), 1);
    EXPECT_EQ(HeldP2pIndexes(), baseline);

    // An unknown SN: "NO USER" on the algorithm thread, the index free again.
    const long idx = ta->P2pConnectTo("nobody", nullptr);
    ASSERT_GE(idx, 0);
    ASSERT_TRUE(n.sinkA.Until([&] { return !n.sinkA.fails.empty(); }));
    {
        std::lock_guard<std::mutex> g(n.sinkA.m);
        ASSERT_EQ(n.sinkA.fails.size(), 1u);
        EXPECT_EQ(n.sinkA.fails[0].reason, "NO USER");
        EXPECT_EQ(n.sinkA.fails[0].role, 1);
        EXPECT_EQ(n.sinkA.fails[0].index, idx);
        EXPECT_EQ(n.sinkA.fails[0].peer, "nobody");
        EXPECT_EQ(n.sinkA.fails[0].thread.rfind("kiv-algo-", 0), 0u) << n.sinkA.fails[0].thread;
    }
    EXPECT_EQ(HeldP2pIndexes(), baseline);
    EXPECT_TRUE(log.WaitFor("can not find nobody"));

    // A 70-character target goes as its first 63.
    const std::string seventy(70, 'Z');
    ASSERT_GE(ta->P2pConnectTo(seventy.c_str(), nullptr), 0);
    EXPECT_EQ(log.Count("p2p des sn too long (max 63), truncated on wire"), 1);
    ASSERT_TRUE(n.sinkA.Until([&] { return n.sinkA.fails.size() >= 2; }));
    {
        std::lock_guard<std::mutex> g(n.sinkA.m);
        EXPECT_EQ(n.sinkA.fails[1].peer, seventy.substr(0, 63));
    }
    EXPECT_TRUE(log.WaitFor("can not find " + seventy.substr(0, 63) + "\n") || log.Count("can not find ZZZ") == 1);

    // A known SN with no path chosen: both devices get the request with the
    // server's text, the requester as caller, and no attempt starts.
    KivConnectInfo none{};
    none.flags = kKivConnectDirectOnly | kKivConnectRelayOnly;
    const long idx2 = ta->P2pConnectTo("devB", &none);
    ASSERT_GE(idx2, 0);
    const std::string onA = "1 recv p2pindex:" + std::to_string(idx2) + " SN:devB - {\"cfg\":1} p2p request";
    const std::string onB = "0 recv p2pindex:" + std::to_string(idx2) + " SN:devA - {\"cfg\":1} p2p request";
    EXPECT_TRUE(log.WaitFor(onA));
    EXPECT_TRUE(log.WaitFor(onB));
    EXPECT_TRUE(log.WaitFor("P2P request " + std::to_string(idx2) + " chose no path: nothing started"));
    EXPECT_EQ(HeldP2pIndexes(), baseline);

    // The list stays closed by default: an empty frame.
    tb->DownloadP2pUserLists();
    EXPECT_TRUE(log.WaitFor("Get Users 0"));
    ta->Destroy();
    tb->Destroy();
}

TEST(P2pNameLoopback, TheListWhenAllowedAndAnSNTheApplicationRefuses) {
    Net n;
    ASSERT_TRUE(n.Open(true, true));
    n.sinkS.refuse = "devB";
    LogCapture log;
    std::string err;
    IKivTcp* ta = n.Register(n.a, n.sinkA, "devA", &err);
    ASSERT_NE(ta, nullptr) << err;
    Kiv_P2p_TS_Info r = Net::Record("devB");
    n.b->P2PMsgConnectRegister("127.0.0.1", n.portS, &r, nullptr);
    EXPECT_TRUE(log.WaitFor("of SN devB refused by the application"));
    const size_t before = [&] {
        std::lock_guard<std::mutex> g(n.sinkA.m);
        return n.sinkA.msgs.size();
    }();
    ta->DownloadP2pUserLists();
    ASSERT_TRUE(n.sinkA.Until([&] { return n.sinkA.msgs.size() > before; }));
    {
        std::lock_guard<std::mutex> g(n.sinkA.m);
        const std::vector<unsigned char>& f = n.sinkA.msgs.back();
        const std::string tail(f.end() - std::min<size_t>(f.size(), 4), f.end());
        EXPECT_EQ(tail, "devA");
    }
    EXPECT_EQ(log.Count("Get Users 1"), 1);
    ta->Destroy();
}

TEST(P2pNameLoopback, TheServerVouchesForTheRequesterAndAnswersOnlyOpenIndexes) {
    Net n;
    ASSERT_TRUE(n.Open(true, false));
    LogCapture log;
    std::string err;
    IKivTcp* ta = n.Register(n.a, n.sinkA, "devA", &err);
    ASSERT_NE(ta, nullptr) << err;
    IKivTcp* tb = n.Register(n.b, n.sinkB, "devB", &err);
    ASSERT_NE(tb, nullptr) << err;
    // devA poses as "devX" with an index it never took.
    KivP2pRequest q;
    q.flags = kKivP2pReqCaller | 0x06;
    q.index = 4321;
    q.from = "devX";
    q.to = "devB";
    unsigned char w[kKivP2pRequestLen];
    KivBuildP2pRequest(q, w);
    static_cast<CKivTcp*>(ta)->Machine().SendKivInternalMsg(w, kKivP2pRequestLen, KIV_INTERNAL_CMD_P2P_REQUEST);
    EXPECT_TRUE(log.WaitFor("0 recv p2pindex:4321 SN:devA"));
    EXPECT_TRUE(log.WaitFor("KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P sid="));
    EXPECT_EQ(log.Count("SN:devX"), 0);
    EXPECT_EQ(log.Count("1 recv p2pindex:4321"), 0);
    // A 106 for an index the tunnel has not asked for frees nothing.
    const int64_t held = HeldP2pIndexes();
    q.to = "nobody";
    KivBuildP2pRequest(q, w);
    static_cast<CKivTcp*>(ta)->Machine().SendKivInternalMsg(w, kKivP2pRequestLen, KIV_INTERNAL_CMD_P2P_REQUEST);
    EXPECT_TRUE(log.WaitFor("names no request this tunnel has open"));
    EXPECT_EQ(HeldP2pIndexes(), held);
    {
        std::lock_guard<std::mutex> g(n.sinkA.m);
        EXPECT_TRUE(n.sinkA.fails.empty());
    }
    // Lengths: a request of 130 bytes is dropped.
    static_cast<CKivTcp*>(ta)->Machine().SendKivInternalMsg(w, kKivP2pRequestLen - 1, KIV_INTERNAL_CMD_P2P_REQUEST);
    EXPECT_TRUE(log.WaitFor("shorter than its 131-byte request record"));
    ta->Destroy();
    tb->Destroy();
}

}  // namespace

namespace {

// Relay only, with no relay host (the attempt cannot start) and with a
// relay host that runs no relay (the relayed stream's connect times out).
TEST(P2pNameLoopback, ARequestWhoseAttemptsAllFailIsReportedOnceAndFreesItsIndex) {
    struct Case {
        const char* name;
        bool relayHost;
        const char* line;
    } cases[] = {
        {"no relay host", false, "no attempt could start"},
        {"relay host without the role", true, "OnP2pTsFaild "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t baseline = HeldP2pIndexes();
        Net n;
        ASSERT_TRUE(n.Open(true, false));
        LogCapture log;
        std::string err;
        Kiv_P2p_TS_Info r = Net::Record("devA");
        if (c.relayHost) {
            strcpy(r.relayServer, "127.0.0.1");
            r.relayPort = n.portS;
        }
        n.a->P2PMsgConnectRegister("127.0.0.1", n.portS, &r, nullptr);
        IKivTcp* ta = nullptr;
        ASSERT_TRUE(n.sinkA.Wait(
            [&] {
                StreamRecord* rec = n.sinkA.FirstConnectedLocked();
                if (rec)
                    ta = rec->tcp;
                return rec != nullptr;
            },
            kStepLimitMs, "register tunnel connect", &err))
            << err;
        IKivTcp* tb = n.Register(n.b, n.sinkB, "devB", &err);
        ASSERT_NE(tb, nullptr) << err;
        KivConnectInfo relayOnly{};
        relayOnly.flags = kKivConnectRelayOnly;
        relayOnly.connectTimeOut = 1;
        const long idx = ta->P2pConnectTo("devB", &relayOnly);
        ASSERT_GE(idx, 0);
        ASSERT_TRUE(n.sinkA.Until([&] { return !n.sinkA.fails.empty(); }));
        EXPECT_TRUE(log.WaitFor(c.line));
        {
            std::lock_guard<std::mutex> g(n.sinkA.m);
            ASSERT_EQ(n.sinkA.fails.size(), 1u);
            EXPECT_EQ(n.sinkA.fails[0].reason, "(null)");
            EXPECT_EQ(n.sinkA.fails[0].index, idx);
            EXPECT_EQ(n.sinkA.fails[0].peer, "devB");
        }
        EXPECT_EQ(HeldP2pIndexes(), baseline);
        {
            std::lock_guard<std::mutex> g(n.sinkB.m);
            EXPECT_TRUE(n.sinkB.fails.empty()) << "the callee reports nothing";
        }
        ta->Destroy();
        tb->Destroy();
    }
}

}  // namespace
