// The stream's public face: slot order of IKivTcp (file part first).

#include <gtest/gtest.h>

#include "support/VtableSlot.h"
#include "tembrix/IKivTcp.h"

namespace {

#define K_SLOT(f) \
    VtableSlotCase { #f, VtableSlotOf(&IKivTcp::f) }
#define K_SLOT_AS(f, sig) \
    VtableSlotCase { #f, VtableSlotOf(static_cast <sig>(&IKivTcp::f)) }

TEST(KivTcpSlots, IKivTcpOperationsInPublishedOrder) {
    const VtableSlotCase order[] = {
        K_SLOT(GetPercent),
        K_SLOT(SendFile),
        K_SLOT(IsDone),
        K_SLOT(SetSaveFileDir),
        K_SLOT(SetSaveFileName),
        K_SLOT(SetFSink),
        K_SLOT(Cancel),
        K_SLOT(GetTotalSendfileLen),
        K_SLOT(GetTotalReadfileLen),
        K_SLOT(SetBPLength),
        K_SLOT(GetBPLength),
        K_SLOT(GetSendFileName),
        K_SLOT(GetReadFileName),
        K_SLOT(SendFileW),
        K_SLOT(ResetState),
        K_SLOT(SendDir),
        K_SLOT(EnableThreadPopAlert),
        K_SLOT(AddLife),
        K_SLOT(Destroy),
        K_SLOT(IsConnected),
        K_SLOT(IsFullBuffs),
        K_SLOT(SetBuffWindow),
        K_SLOT(SetMaxDataWindowSize),
        K_SLOT(SendBuff),
        K_SLOT(SendMsg),
        K_SLOT(GetKivInfo),
        K_SLOT(GetKivCfg),
        K_SLOT(GetStreamID),
        K_SLOT(GetDesStreamID),
        K_SLOT(GetUserData),
        K_SLOT(SetUserData),
        K_SLOT(GetWaitEvent),
        K_SLOT(GetRemoteAddr),
        K_SLOT(GetLocalAddr),
        K_SLOT(__DSendKivBuff),
        K_SLOT(__DSendKivBuff2),
        K_SLOT(GetAppBuffAndKivWndBuffSize),
        K_SLOT(GetBuffWindow),
        K_SLOT(SetTimeOut),
        K_SLOT(GetKivTrackData),
        K_SLOT(SetFloatDataSize),
        K_SLOT(GetFloatDataSize),
        K_SLOT(Close),
        K_SLOT(ReleaseLife),
        K_SLOT(DetectReadedBuffSize),
        K_SLOT(GetMediaPush),
        K_SLOT(GetTembrix),
        K_SLOT(IsTransLink),
        K_SLOT(GetTransServerAddr),
        K_SLOT(GetLinkType),
        K_SLOT(GetLinkIndex),
        K_SLOT(EnableAutoAjustBuffs),
        K_SLOT(GetLinkDirect),
        K_SLOT(GetUncheckedUserBuffSize),
        K_SLOT(PutLocalConnectInitData),
        K_SLOT(GetRemoteConnectInitData),
        K_SLOT(GetLocalConnectInitData),
        K_SLOT(IsAllSendDone),
        K_SLOT(ClearNoSendData),
        K_SLOT(PostEvent),
        K_SLOT(SendBuffList),
        K_SLOT(SendMsgList),
        K_SLOT(WaitForClose),
        K_SLOT(EnableFec),
        K_SLOT(BlockSendBuff),
        K_SLOT(GetSpendTime),
        K_SLOT(LinkCpyRoute),
        K_SLOT(P2pConnectTo),
        K_SLOT(Get3wAddr),
        K_SLOT(DownloadP2pUserLists),
        K_SLOT(GetLinkSubType),
        K_SLOT(GetLinkInternalType),
        K_SLOT(GetLinkLost),
        K_SLOT(GetRegisterPass),
        K_SLOT(GetP2pIndex),
        K_SLOT(SetTcpSink),
        K_SLOT(CheckAlive),
        K_SLOT(SendBuffEx),
        K_SLOT(SendAndClose),
        K_SLOT(SendBuffEx2),
        K_SLOT(PostSecondTimerEvent),
        K_SLOT(GetFifoBuffSize),
        K_SLOT(SendAllDoneAndClose),
        K_SLOT(GetKivLinkConnectInfo),
        K_SLOT(SendBuffFrame),
        K_SLOT(SendMsgFrame),
        K_SLOT(SendBuffListFrame),
        K_SLOT(SendMsgListFrame),
        K_SLOT(TrigBroken),
        K_SLOT(SetMaxSendBuffDelayAndSize),
        K_SLOT(GetSendBuffDelay),
        K_SLOT(BindUserData),
        K_SLOT(GetBindUserData),
        K_SLOT(BlockWaitForAllSendDone),
        K_SLOT_AS(AddMultPath, long(IKivTcp::*)(IKivConnectSession*, void*)),
        K_SLOT(GetRegisterSN),
        K_SLOT(AddIndexBuff),
        K_SLOT(RemoveIndexBuff),
        K_SLOT(GetIndexBuff),
        K_SLOT_AS(AddMultPath, long(IKivTcp::*)(IKivTcp*)),
        K_SLOT(GetSuggesBitrate),
        K_SLOT(GetPathName),
        K_SLOT(SetFlowControlWindow),
        K_SLOT(GetFlowControlWindow),
        K_SLOT(SetCrypto),
        K_SLOT(GetCrypto),
        K_SLOT(SetCryptoChannel),
        K_SLOT(IsPeerEncrypted),
    };
    ASSERT_EQ(sizeof(order) / sizeof(order[0]), 108u);
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        EXPECT_EQ(order[i].slot, static_cast<long>(i)) << order[i].name;
}

TEST(KivTcpSlots, WaitEventOperationsInPublishedOrder) {
    EXPECT_EQ(VtableSlotOf(&IWaitEvent::Wait), 0);
    EXPECT_EQ(VtableSlotOf(&IWaitEvent::SetEvent), 1);
}

}  // namespace

// ---- the stream object ----

#include <netinet/in.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivBuffPool.h"
#include "base/NodeFreelist.h"
#include "base/RefPool.h"
#include "base/ebr.h"
#include "engine/RefJob.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/StreamTestEngine.h"

namespace {

using kivtest::TestEngine;

struct CountingSink : IKivTcpSink {
    std::atomic<int> finalReleases{0}, localDestroys{0};
    void OnStreamFinalRelease(IKivTcp*) override { finalReleases.fetch_add(1); }
    void OnLocalTembrixDestroy(IKivTcp*) override { localDestroys.fetch_add(1); }
};

using kivtest::Quiesce;
// Only the streams under test use buffers here: they must all come back.
struct Baseline : kivtest::EngineBaseline {
    Baseline() : EngineBaseline(true) {}
};

CKivTcp* Take(TestEngine& e, uint16_t id) { return kivtest::TakeStream(e, id); }

TEST(KivTcpPool, OneProcessPoolWhoseFirstCallSetsItsSubPools) {
    CKivTcpPool* p = GetKivTcpPool(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetPoolCount(), 3);
    EXPECT_EQ(GetKivTcpPool(7), p);
    EXPECT_EQ(p->GetPoolCount(), 3);
}

TEST(KivTcpPool, ATakenStreamCarriesTheResetDefaults) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 17);
    EXPECT_EQ(t->GetRef(), 1);
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetFlowControlWindow(), 13631488);
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 13631488);
    EXPECT_EQ(t->GetFloatDataSize(), 1024);
    EXPECT_EQ(t->GetP2pIndex(), 0xFFFF);
    EXPECT_EQ(t->GetStreamID(), 17);
    EXPECT_EQ(t->GetLinkInternalType(), 0);
    EXPECT_EQ(t->GetTembrix(), nullptr);
    t->Release();
    EXPECT_EQ(e.detached.load(), 1);
    ASSERT_EQ(e.releasedIds.size(), 1u);
    EXPECT_EQ(e.releasedIds[0], 17);
    // A stream released before it got an id gives none back.
    CKivTcp* u = static_cast<CKivTcp*>(static_cast<CRef*>(GetKivTcpPool(0)->GetNewRef()));
    u->SetTembrix(&e);
    u->InitPoint();
    u->Release();
    EXPECT_EQ(e.releasedIds.size(), 1u);
    EXPECT_EQ(e.detached.load(), 2);
    base.Expect();
}

TEST(KivTcpPool, AReleasedStreamIsParkedAfterReclamationAndComesBackReset) {
    const bool bypass = KivPoolBypass();
    KivPoolSetBypass(false);
    {
        TestEngine e;
        const int64_t parked = GetKivTcpPool(0)->GetCount();
        CKivTcp* t = Take(e, 3);
        const long count = CKivTcp::m_tcpcount.GetT();
        EXPECT_EQ(t->BindUserData(reinterpret_cast<const unsigned char*>("abc"), 3), 1);
        t->Release();
        Quiesce();
        EXPECT_EQ(GetKivTcpPool(0)->GetCount(), parked + 1);
        EXPECT_EQ(CKivTcp::m_tcpcount.GetT(), count) << "parked, not destroyed";
        // Parked without its engine: clearing the pool later reaches nothing gone.
        CKivTcp* again = nullptr;
        for (int i = 0; i < 3 && !again; ++i) {
            CKivTcp* u = Take(e, 4);
            if (u == t)
                again = u;
            else
                u->Release();
        }
        if (again) {
            EXPECT_EQ(again->GetBindUserData(), nullptr);
            EXPECT_EQ(again->GetStreamID(), 4);
            again->Release();
        }
        Quiesce();
        EXPECT_GE(GetKivTcpPool(0)->GetCount(), parked + 1);
    }
    KivPoolSetBypass(bypass);
}

// ---- lives ----

TEST(KivTcpLife, EachLifeIsAReferenceAndGoesThroughTheReleaseJob) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 5);
    EXPECT_EQ(t->AddLife(), 1);
    EXPECT_EQ(t->AddLife(), 2);
    EXPECT_EQ(t->GetRef(), 3);
    EXPECT_EQ(t->ReleaseLife(), 2) << "the count before the job";
    EXPECT_EQ(e.Pending(), 1u);
    EXPECT_EQ(t->GetLifeCount(), 2);
    e.RunJobs();
    EXPECT_EQ(t->GetLifeCount(), 1);
    EXPECT_EQ(t->GetRef(), 2);
    EXPECT_EQ(t->ReleaseLife(), 1);
    e.RunJobs();
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    t->Release();
    base.Expect();
}

TEST(KivTcpLife, AReleaseAtLifeZeroIsALoggedNoOp) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 6);
    {
        LogCapture log;
        EXPECT_EQ(t->ReleaseLife(), 0);
        EXPECT_EQ(e.Pending(), 0u);
        EXPECT_EQ(log.Count("ReleaseLife without a life"), 1);
    }
    // Two releases of one life both posted: the second job finds life 0.
    t->AddLife();
    t->ReleaseLife();
    t->ReleaseLife();
    {
        LogCapture log;
        e.RunJobs();
        EXPECT_EQ(log.Count("life release at life 0"), 1);
    }
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    t->Release();
    base.Expect();
}

TEST(KivTcpLife, AfterTheLocalCloseMarkAReleaseTakesEffectAtOnce) {
    Baseline base;
    TestEngine e;
    CountingSink sink;
    e.sink = &sink;
    CKivTcp* t = Take(e, 7);
    t->AddLife();
    t->NotifyLocalClose();
    t->NotifyLocalClose();
    EXPECT_EQ(sink.localDestroys.load(), 1);
    EXPECT_EQ(t->ReleaseLife(), 1);
    EXPECT_EQ(e.Pending(), 0u) << "nothing posted after the mark";
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    t->Release();
    EXPECT_EQ(sink.finalReleases.load(), 1);
    base.Expect();
}

TEST(KivTcpLife, ARefusedReleaseJobReleasesAtOnceAndNoEngineLogs) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 8);
    t->AddLife();
    e.refuse = true;
    EXPECT_EQ(t->ReleaseLife(), 1);
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    t->Release();

    CKivTcp* bare = static_cast<CKivTcp*>(static_cast<CRef*>(GetKivTcpPool(0)->GetNewRef()));
    bare->InitPoint();
    bare->AddLife();
    {
        LogCapture log;
        EXPECT_EQ(bare->ReleaseLife(), 1);
        EXPECT_EQ(log.Count("Tembrix pt wrong"), 1);
    }
    EXPECT_EQ(bare->GetLifeCount(), 1);
    bare->DoReleaseLife();
    {
        LogCapture log;
        bare->Release();
        EXPECT_EQ(log.Count("Tembrix something wrong"), 1);
    }
    base.Expect();
}

TEST(KivTcpLife, LivesFromManyThreadsBalance) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 9);
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<int> done{0};
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; ++i)
        th.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                t->AddLife();
                t->ReleaseLife();
            }
            done.fetch_add(1);
        });
    // The stream's shard runs the release jobs meanwhile.
    while (done.load() < kThreads)
        e.RunJobs();
    for (std::thread& x : th)
        x.join();
    e.RunJobs();
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    t->Release();
    base.Expect();
}

// ---- plain operations ----

TEST(KivTcpOps, ConnectInitDataAndBoundUserDataRefuseBadLengths) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 10);
    std::vector<unsigned char> kb(1025, 0x5a);
    struct Case {
        const unsigned char* data;
        int len;
        long put, bind;
        int held;  // length held after the call, -1 none
    } cases[] = {
        {kb.data(), 1024, 1, 1, 1024},
        {kb.data(), 1025, 0, 1, 1024},  // too long for the connect data: the earlier
                                        // stays
        {kb.data(), -1, 0, 0, 1024},
        {kb.data(), 0, 1, 1, 0},
        {nullptr, 0, 1, 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t->PutLocalConnectInitData(c.data, c.len), c.put) << c.len;
        IKivBuff* b = t->GetLocalConnectInitData();
        EXPECT_EQ(b ? b->GetLen() : -1, c.held) << c.len;
        EXPECT_EQ(t->BindUserData(c.data, c.len), c.bind) << c.len;
    }
    EXPECT_EQ(t->BindUserData(kb.data(), -5), 0);
    ASSERT_NE(t->GetBindUserData(), nullptr);
    t->Release();
    base.Expect();
}

TEST(KivTcpOps, SetTimeOutSwapsItsLastTwoArguments) {
    TestEngine e;
    CKivTcp* t = Take(e, 11);
    t->SetTimeOut(5, 7, 9);
    EXPECT_EQ(t->Machine().m_nConnectTimeOut, 5000);
    EXPECT_EQ(t->Machine().m_nLinkTimeOut, 9000);
    EXPECT_EQ(t->Machine().m_nTickTimeOut, 7000);
    t->Release();
}

TEST(KivTcpOps, PeerAddressTestsAndTheSendersActivityNote) {
    TestEngine e;
    CKivTcp* t = Take(e, 12);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0a000002);
    memcpy(&t->Machine().m_pTargetAddr, &a, sizeof(a));
    EXPECT_EQ(t->IsRemoteIP(htonl(0x0a000002)), 1);
    EXPECT_EQ(t->IsRemoteIP(htonl(0x0a000003)), 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    memcpy(&t->Machine().m_pTargetAddr, &b, sizeof(b));
    EXPECT_EQ(t->IsRemoteIP(0), 0) << "an IPv6 peer is never an IPv4 match";
    // The sender's completion hook stamps the stream's last activity.
    t->Machine().BuffOwnerSent(123456789);
    EXPECT_EQ(t->GetLastActivity(), 123456789u);
    t->Release();
}

TEST(KivTcpOps, LaterOperationsRefuseWithTheirFailureValue) {
    TestEngine e;
    CKivTcp* t = Take(e, 13);
    LogCapture log;
    EXPECT_EQ(t->SendFile("x"), -1) << "a stream that is not connected sends no file";
    EXPECT_EQ(log.Count("Tcp is no connected"), 1);
    // Media push is there: the stream's own object, no refusal.
    EXPECT_EQ(t->GetMediaPush(), static_cast<IMediaPush*>(&t->MediaPush()));
    EXPECT_EQ(log.Count("is not supported yet"), 0);
    EXPECT_EQ(e.Pending(), 0u) << "refusals post nothing";
    t->Release();
}

TEST(KivTcpOps, FinalReleaseCallbackSkipsP2pLinksAndPaths) {
    TestEngine e;
    CountingSink sink;
    e.sink = &sink;
    struct Case {
        uint8_t type;
        int calls;
    } cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}};
    for (const Case& c : cases) {
        CKivTcp* t = Take(e, 14);
        t->GetKivLinkConnectInfo()->flags = c.type;
        const int before = sink.finalReleases.load();
        t->Release();
        EXPECT_EQ(sink.finalReleases.load() - before, c.calls) << int(c.type);
    }
}

// ---- in the registry ----

TEST(KivTcpRegistry, TablesHoldStreamsUntilTheyLeave) {
    Baseline base;
    TestEngine e;
    CMultMapKivTcpList client;
    client.InitListCount(16);
    for (int i = 0; i < 16; ++i)
        client.GetList(i)->InitPtSize(KivTcpListCoprimeSize(16), 0, 0, -1);
    CMultMapKivTcpList timer;
    timer.InitListCount(2);
    for (int i = 0; i < 2; ++i)
        timer.GetList(i)->InitPtSize(KivTcpListCoprimeSize(2), 0, KivTcpListPow2Floor(0x4000 / 2), kKivChainTimer);
    std::vector<CKivTcp*> streams;
    for (uint16_t id = 1; id <= 40; ++id) {
        CKivTcp* t = Take(e, id);
        EXPECT_EQ(client.AddKivTcp(t), 1);
        EXPECT_EQ(timer.AddKivTcp(t), 1);
        t->AddLife();
        streams.push_back(t);
    }
    EXPECT_EQ(client.GetCount(), 40);
    CKivTcp* f = client.GetKivTcp(uint16_t{21});
    EXPECT_EQ(f, streams[20]);
    f->Release();
    // Idle streams still want their timers and stay in the client table.
    std::vector<CKivTcp*> v;
    timer.GetList(1)->Cpy50MSEventsClientToList(v);
    EXPECT_EQ(v.size(), 20u);
    for (CKivTcp* t : v)
        t->Release();
    v.clear();
    for (int i = 0; i < 16; ++i)
        client.GetList(i)->DropBrokenClients();
    EXPECT_EQ(client.GetCount(), 40);
    // The engine closes: the streams are told, their lives go at once, and
    // the maintenance walk lets them go.
    for (int i = 0; i < 16; ++i)
        client.GetList(i)->NotifyLocalClose();
    for (CKivTcp* t : streams) {
        EXPECT_TRUE(t->IsLocalClose());
        t->ReleaseLife();
    }
    EXPECT_EQ(e.Pending(), 0u);
    for (int i = 0; i < 16; ++i)
        client.GetList(i)->DropBrokenClients();
    EXPECT_EQ(client.GetCount(), 0);
    for (CKivTcp* t : streams)
        EXPECT_EQ(t->GetRef(), 2) << "the test's and the timer list's";
    timer.Clear();
    for (CKivTcp* t : streams)
        t->Release();
    EXPECT_EQ(e.detached.load(), 40);
    EXPECT_EQ(e.releasedIds.size(), 40u);
    base.Expect();
}

}  // namespace

namespace {

TEST(KivTcpLife, TheReleaseJobOfTheJobRecordReleasesOneLife) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = Take(e, 15);
    t->AddLife();
    KivJobLifeReleaseFn fn = kiv_job_get_life_release();
    ASSERT_NE(fn, nullptr) << "the stream pool installs job 23's release";
    fn(t);
    EXPECT_EQ(t->GetLifeCount(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    fn(t);  // a second one finds life 0 and only logs
    EXPECT_EQ(t->GetRef(), 1);
    t->Release();
    base.Expect();
}

}  // namespace
