// Rendezvous between real engines of one process over loopback: a server
// engine pairs two peers, the caller's engine makes a stream on the leg that
// won, the callee accepts it, data moves both ways. And the failures: no
// partner, no server, a server whose role is off; every report on the
// "kiv-p2p-" thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"
#include "p2p/CpyRoutInfo.h"
#include "support/LogCapture.h"
#include "support/P2pEngines.h"
#include "support/P2pTestHost.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using kivtest::P2pPeer;

std::mutex g_cbMu;
std::condition_variable g_cbCv;
std::vector<std::string> g_cbCalls;  // "own/peer thread"

void PlainFail(const char* own, const char* peer, uint64_t) {
    std::lock_guard<std::mutex> g(g_cbMu);
    g_cbCalls.push_back(std::string(own) + "/" + peer + " " + kivtest::ThreadName());
    g_cbCv.notify_all();
}

// Calls of the plain callback for who, once the first has come (the
// callback follows the sink's call on the same thread).
int CbCount(const std::string& who) {
    std::unique_lock<std::mutex> g(g_cbMu);
    int n = 0;
    g_cbCv.wait_for(g, std::chrono::milliseconds(kivtest::kStepLimitMs), [&] {
        n = 0;
        for (const std::string& s : g_cbCalls)
            n += s.rfind(who + " ", 0) == 0;
        return n > 0;
    });
    for (const std::string& s : g_cbCalls)
        if (s.rfind(who + " ", 0) == 0) {
            EXPECT_EQ(s.substr(s.find(' ') + 1).rfind("kiv-p2p-", 0), 0u) << s;
        }
    return n;
}

CTembrixImp* Imp(ITembrix* e) { return static_cast<CTembrixImp*>(e); }

struct Trio {
    P2pPeer srv, a, b;
    bool Open(bool serve, std::string* err) {
        srv.engine = kivtest::MakeP2pEngine(&srv.sink, "127.0.0.1", 0, nullptr, nullptr, &srv.port);
        a.engine = kivtest::MakeP2pEngine(&a.sink, "127.0.0.1", 0, nullptr, nullptr, &a.port);
        b.engine = kivtest::MakeP2pEngine(&b.sink, "127.0.0.1", 0, nullptr, nullptr, &b.port);
        if (!srv.engine || !a.engine || !b.engine) {
            *err = "an engine did not open";
            return false;
        }
        kivtest::ServeRendezvous(srv.engine, serve);
        for (P2pPeer* p : {&a, &b}) {
            p->Client()->SetNatServer("127.0.0.1", srv.port);
            p->Client()->SetSink(&p->fails);
            p->Client()->SetCB(&PlainFail);
        }
        return true;
    }
    ~Trio() {
        for (P2pPeer* p : {&a, &b, &srv})
            if (p->engine)
                p->engine->Destroy();
    }
};

// ownSockets: both legs are sockets of the attempt's own (p2pOwnSockets),
// so the stream surely runs on one; else the master leg is the engine's.
void PunchOverLoopback(bool ownSockets) {
    struct OwnSockets {
        int32_t was = GetKivGlobalCfg()->p2pOwnSockets;
        explicit OwnSockets(bool on) { GetKivGlobalCfg()->p2pOwnSockets = on ? 1 : 0; }
        ~OwnSockets() { GetKivGlobalCfg()->p2pOwnSockets = was; }
    } own(ownSockets);
    LogCapture log;
    Trio t;
    std::string err;
    ASSERT_TRUE(t.Open(true, &err)) << err;
    CSubUdp* masterA = Imp(t.a.engine)->Udp().GetSubUdp(kKivMasterSocketName);
    ASSERT_NE(masterA, nullptr);
    const int64_t masterUses = masterA->UseCount().GetT();
    ASSERT_EQ(t.b.Client()->ConnectServer("bob", "alice", "", 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(t.a.Client()->ConnectServer("alice", "bob", "", 5, 1, nullptr, nullptr), 1);
    // Both sides' P2P legs, whichever wins: held here to be looked at after.
    std::vector<std::pair<ITembrix*, std::string>> legNames;
    for (int i = 0; i < (ownSockets ? 2 : 1); ++i) {
        legNames.emplace_back(t.a.engine, "alice@bob" + std::to_string(i));
        legNames.emplace_back(t.b.engine, "bob@alice" + std::to_string(i));
    }
    std::vector<CSubUdp*> legs;
    for (const auto& l : legNames) {
        legs.push_back(Imp(l.first)->Udp().GetSubUdp(l.second.c_str()));
        ASSERT_NE(legs.back(), nullptr) << l.second;
    }
    IKivTcp *a = nullptr, *b = nullptr;
    ASSERT_TRUE(kivtest::AwaitPunchedPair(t.a, t.b, &a, &b, kivtest::kStepLimitMs, &err)) << err;
    EXPECT_EQ(log.Count("Caller P2p ok alice - bob"), 1);

    // The punched stream: a 10 s connect time-out, the leg's name in its
    // options, the user value; the master socket's use count untouched.
    CKivTcp* ta = static_cast<CKivTcp*>(a);
    EXPECT_EQ(ta->Machine().m_nConnectTimeOut, 10000);
    const std::string leg = a->GetKivLinkConnectInfo()->pathName;
    EXPECT_FALSE(leg.empty());
    EXPECT_EQ(a->GetUserData(), 5u);
    EXPECT_EQ(masterA->UseCount().GetT(), masterUses);

    ASSERT_TRUE(kivtest::MoveBothWays(a, t.a.sink, b, t.b.sink, kivtest::Scaled<uint64_t>(16u << 20, 2u << 20), &err))
        << err;

    // The sockets under both streams; a P2P leg is held here to be looked at after.
    CSubUdp* sockA = static_cast<CSubUdp*>(static_cast<CRef*>(ta->Machine().SubUdp()));
    CSubUdp* sockB = static_cast<CSubUdp*>(static_cast<CRef*>(static_cast<CKivTcp*>(b)->Machine().SubUdp()));
    ASSERT_NE(sockA, nullptr);
    ASSERT_NE(sockB, nullptr);
    sockA->AddRef();
    sockB->AddRef();
    const std::string nameA = sockA->GetP2pName(), nameB = sockB->GetP2pName();
    EXPECT_EQ(nameA, leg);
    for (CSubUdp* s : {sockA, sockB})
        if (!s->IsPersistent()) {
            EXPECT_GE(s->UseCount().GetT(), 2);  // the attempt's and the stream's
        }

    a->Close(0);
    ASSERT_TRUE(WaitFor([&] { return b->IsConnected() == 0; }, kivtest::kStepLimitMs));
    a->Destroy();
    b->ReleaseLife();
    // The attempts go 10 s after they connected, taking their legs out of the socket sets.
    ASSERT_TRUE(log.WaitLines(
        [&](const std::vector<std::string>& lines) {
            int n = 0;
            for (const std::string& l : lines)
                n += l.find("remove p2p socket alice@bob") != std::string::npos ||
                     l.find("remove p2p socket bob@alice") != std::string::npos;
            return n >= static_cast<int>(legNames.size());
        },
        kivtest::kStepLimitMs));
    ASSERT_TRUE(t.a.sink.Wait(
        [&] {
            kivtest::StreamRecord* r = t.a.sink.FindLocked(a);
            return !r || r->finalReleased;
        },
        kivtest::kStepLimitMs, "the caller's final release", &err))
        << err;
    ASSERT_TRUE(t.b.sink.Wait(
        [&] {
            kivtest::StreamRecord* r = t.b.sink.FindLocked(b);
            return !r || r->finalReleased;
        },
        kivtest::kStepLimitMs, "the callee's final release", &err))
        << err;
    struct Side {
        ITembrix* e;
        CSubUdp* s;
        std::string name;
    } sides[] = {{t.a.engine, sockA, nameA}, {t.b.engine, sockB, nameB}};
    for (const Side& s : sides) {
        SCOPED_TRACE(s.name);
        if (s.s->IsPersistent())
            continue;
        EXPECT_TRUE(s.s->IsClosed() != 0);
        EXPECT_EQ(Imp(s.e)->Udp().GetSubUdp(s.name.c_str()), nullptr);
        EXPECT_EQ(s.s->UseCount().GetT(), 0);
    }
    EXPECT_EQ(masterA->UseCount().GetT(), masterUses);
    std::printf("[ legs     ] caller on %s, callee on %s\n", nameA.c_str(), nameB.c_str());
    if (ownSockets) {
        EXPECT_FALSE(sockA->IsPersistent());
        EXPECT_FALSE(sockB->IsPersistent());
    }
    for (size_t i = 0; i < legs.size(); ++i) {
        SCOPED_TRACE(legNames[i].second);
        EXPECT_TRUE(legs[i]->IsClosed() != 0);
        EXPECT_EQ(legs[i]->UseCount().GetT(), 0);
        EXPECT_EQ(Imp(legNames[i].first)->Udp().GetSubUdp(legNames[i].second.c_str()), nullptr);
        legs[i]->Release();
    }
    sockA->Release();
    sockB->Release();
    masterA->Release();
    EXPECT_TRUE(t.a.fails.Fails().empty());
    EXPECT_TRUE(t.b.fails.Fails().empty());
}

TEST(RendezvousLoopback, APunchedStreamMovesDataBothWaysAndItsLegGoesWithIt) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "legs of their own" : "the master socket as master leg");
        PunchOverLoopback(own);
    }
}

TEST(RendezvousLoopback, FailuresReachBothSinksOnceOnTheP2pThread) {
    struct Case {
        const char* name;
        bool serve;
        bool reachable;
        bool bothSides;
    } cases[] = {
        {"no partner", true, true, false},
        {"server unreachable", true, false, true},
        {"server role off (the default)", false, true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Trio t;
        std::string err;
        ASSERT_TRUE(t.Open(c.serve, &err)) << err;
        const std::string own = "a" + std::to_string(round), peer = "b" + std::to_string(round);
        ++round;
        for (P2pPeer* p : {&t.a, &t.b}) {
            p->Client()->SetTimeOut(600);
            if (!c.reachable)
                p->Client()->SetNatServer("127.0.0.1", 9);  // discard: nothing answers
        }
        ASSERT_EQ(t.a.Client()->ConnectServer(own.c_str(), peer.c_str(), "", 11, 1, nullptr, nullptr), 1);
        if (c.bothSides) {
            ASSERT_EQ(t.b.Client()->ConnectServer(peer.c_str(), own.c_str(), "", 12, 0, nullptr, nullptr), 1);
        }
        ASSERT_TRUE(t.a.fails.WaitCount(1, kivtest::kStepLimitMs));
        if (c.bothSides) {
            ASSERT_TRUE(t.b.fails.WaitCount(1, kivtest::kStepLimitMs));
        }
        ASSERT_TRUE(log.WaitLines(
            [&](const std::vector<std::string>& lines) {
                int n = 0;
                for (const std::string& l : lines)
                    n += l.find("p2p timeout") != std::string::npos;
                return n >= (c.bothSides ? 2 : 1);
            },
            kivtest::kStepLimitMs));
        const auto fa = t.a.fails.Fails();
        ASSERT_EQ(fa.size(), 1u);
        EXPECT_EQ(fa[0].own, own);
        EXPECT_EQ(fa[0].user, 11u);
        EXPECT_EQ(fa[0].thread.rfind("kiv-p2p-", 0), 0u) << fa[0].thread;
        EXPECT_EQ(CbCount(own + "/" + peer), 1);
        if (c.bothSides) {
            const auto fb = t.b.fails.Fails();
            ASSERT_EQ(fb.size(), 1u);
            EXPECT_EQ(fb[0].thread.rfind("kiv-p2p-", 0), 0u) << fb[0].thread;
            EXPECT_EQ(CbCount(peer + "/" + own), 1);
        }
        EXPECT_EQ(t.a.engine->GetClientsCount(), 0);
        if (!c.serve) {
            EXPECT_GE(log.Count("SRV register refused (not a rendezvous server)"), 1);
        }
    }
}

TEST(RendezvousLoopback, ConnectServerRefusesBadNamesAndClosedEngines) {
    LogCapture log;
    ITembrix* e = CreateTembrix();
    IKivP2pClient* c = e->GetP2pClient();
    ASSERT_NE(c, nullptr);
    // Never created: closed.
    EXPECT_EQ(c->ConnectServer("a", "b", nullptr, 0, 1, nullptr, nullptr), 0);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    struct Case {
        std::string own, peer, des;
        long want;
    } cases[] = {
        {std::string(24, 'o'), "p", "", 1},
        {std::string(25, 'o'), "p", "", 0},
        {"o", std::string(25, 'p'), "", 0},
        {"o2", "p", std::string(51, 'd'), 1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(c->ConnectServer(k.own.c_str(), k.peer.c_str(), k.des.c_str(), 0, 1, nullptr, nullptr), k.want)
            << k.own.size() << " " << k.peer.size();
    EXPECT_EQ(c->ConnectServer(nullptr, "p", nullptr, 0, 1, nullptr, nullptr), 0);
    EXPECT_EQ(log.Count("user name"), 2);
    EXPECT_EQ(log.Count("truncated on wire"), 1);
    e->Destroy();
}

}  // namespace

namespace {

// A refused punched stream leaves the socket's use count as it found it.
TEST(RendezvousLoopback, ARefusedPunchedStreamGivesItsSocketUseBack) {
    LogCapture log;
    ITembrix* e = CreateTembrix();
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CTembrixImp* imp = Imp(e);
    CSubUdp* s = imp->Udp().AddP2pSocketWithExist("leg-under-test");
    ASSERT_NE(s, nullptr);
    const sockaddr_in6 remote = kivtest::V4("127.0.0.1", 9);
    // Nobody holds it any more: it counts as closed.
    EXPECT_EQ(imp->OnP2pConnectOK(s, kivtest::Sa(remote), 0, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s->UseCount().GetT(), 0);
    EXPECT_EQ(log.Count("p2p subsocket udp have be closed"), 1);
    // Held by an attempt, but the engine is closing.
    s->UseCount().Increase();
    imp->Close();
    EXPECT_EQ(imp->OnP2pConnectOK(s, kivtest::Sa(remote), 0, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s->UseCount().GetT(), 1);
    s->Release();
    e->Destroy();
}

}  // namespace

namespace {

// Every engine of a host listens on the LAN broadcast port.
TEST(RendezvousLoopback, EnginesOfOneHostShareTheBroadcastPort) {
    ITembrix* e[2] = {CreateTembrix(), CreateTembrix()};
    for (ITembrix* x : e) {
        x->EnableUdpBrocast();
        ASSERT_EQ(x->Create("127.0.0.1", 0), 1);
    }
    for (ITembrix* x : e) {
        CSubUdp* b = Imp(x)->Udp().GetSubUdp(kKivBroadcastSocketName);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(kivtest::PortOf(b->GetLocalAddr()), kKivBroadcastPort);
        b->Release();
    }
    for (ITembrix* x : e)
        x->Destroy();
}

}  // namespace

namespace {

struct TsFailSink : IKivTcpSink {
    std::vector<std::string> calls;
    void OnP2pTsFaild(uint8_t role, uint16_t index, const char* peer, uint64_t user, const char* reason) override {
        calls.push_back(std::to_string(role) + " " + std::to_string(index) + " " + peer + " " + std::to_string(user) +
                        " " + (reason ? reason : "(null)"));
    }
};

// The tracker of a caller's request reports its failure once, when the last
// of its attempts gives up, and goes with the last holder of its buffer.
TEST(RendezvousLoopback, TheLastFailedAttemptOfARequestReportsIt) {
    LogCapture log;
    TsFailSink sink;
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CTembrixImp* imp = Imp(e);
    CpyRoutInfo* t = nullptr;
    CKivBuff* link = KivNewP2pLinkBuff(&t);
    ASSERT_NE(link, nullptr);
    t->m_nCounter.store(2);
    t->m_Request.role = 1;
    const int32_t index = GetKivInitInstance()->m_StreamID.GetNewStreamID();
    ASSERT_NE(index, CStreamID::kNoID);
    t->m_Request.p2pIndex = static_cast<uint16_t>(index);
    const int64_t held = GetKivInitInstance()->m_StreamID.GetCount();
    t->m_Request.user = 99;
    strcpy(t->m_Request.peerSN, "peerSN");
    KivConnectInfo p2p{}, plain{};
    p2p.flags = 2;                          // internal type: P2P link
    link->AddRef();                         // a second holder (the relayed stream)
    imp->ReleaseP2pLinkBuff(link, &plain);  // not a P2P link: nothing
    imp->ReleaseP2pLinkBuff(link, &p2p);
    EXPECT_TRUE(sink.calls.empty());
    imp->ReleaseP2pLinkBuff(link, &p2p);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0], "1 " + std::to_string(index) + " peerSN 99 p2p erro");
    // The request's index went back to the process-wide allocator.
    EXPECT_EQ(GetKivInitInstance()->m_StreamID.GetCount(), held - 1);
    imp->ReleaseP2pLinkBuff(link, &p2p);  // the count stays at 0
    EXPECT_EQ(sink.calls.size(), 1u);
    CKivBuff* bare = GetEmptyKivBuff(0);
    imp->ReleaseP2pLinkBuff(bare, &p2p);
    EXPECT_EQ(log.Count("No p2p Info"), 1);
    bare->Release();
    KivReleaseP2pLinkBuff(link);
    KivReleaseP2pLinkBuff(link);  // the last holder deletes the tracker
    e->Destroy();
}

}  // namespace
