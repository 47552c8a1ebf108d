// The engine's public face: slot order of ITembrix and IKivTcpSink (the
// binary interface applications are built against), the sink's default
// results, and the process-wide engine count.

#include "engine/Tembrix.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/KivInit.h"
#include "support/VtableSlot.h"
#include "tembrix/IKivTcpSink.h"
#include "tembrix/ITembrix.h"

namespace {

#define T_SLOT(f) \
    VtableSlotCase { #f, VtableSlotOf(&ITembrix::f) }
#define T_SLOT_AS(f, sig) \
    VtableSlotCase { #f, VtableSlotOf(static_cast <sig>(&ITembrix::f)) }

TEST(TembrixSlots, ITembrixOperationsInPublishedOrder) {
    // Listed in the published order; the position is the slot.
    const VtableSlotCase order[] = {
        T_SLOT(Create),
        T_SLOT(AddBinding),
        T_SLOT(Connect),
        T_SLOT(Dettach),
        T_SLOT(Destroy),
        T_SLOT(SetUnkownPackSink),
        T_SLOT(SetSink),
        T_SLOT(SetServerBlockSize),
        T_SLOT(GetLocalAddr),
        T_SLOT(GetP2pClient),
        T_SLOT(__DSendKivBuff),
        T_SLOT(GetKivTrans),
        T_SLOT(SetUdpSendThreadCount),
        T_SLOT(SetConnectTimeOut),
        T_SLOT(Enable_DONTFRAGMENT),
        T_SLOT(GetClientsCount),
        T_SLOT(GetPreCreateKivTcpCfg),
        T_SLOT(SetUserData),
        T_SLOT(GetUserData),
        T_SLOT(LowCost),
        T_SLOT(GetTransFromLinkCount),
        T_SLOT(EnableTimer),
        T_SLOT(SendUdpBrocast),
        T_SLOT(EnableUdpBrocast),
        T_SLOT(SetDeviceID),
        T_SLOT(ThreadDestroy),
        T_SLOT(SetSocketWindowSize),
        T_SLOT(SetSameSrcMaxCount),
        T_SLOT(EnableWriteEvent),
        T_SLOT(IsIPv6),
        T_SLOT(LinkCpyRoute),
        T_SLOT(P2PMsgConnectRegister),
        T_SLOT(PostP2pRequest),
        T_SLOT(SetKivUdpBase),
        T_SLOT(PostLoopClientsEvent),
        T_SLOT(EnableFileTransmit),
        T_SLOT(EnableP2pFuction),
        T_SLOT(GetClientByStreamID),
        T_SLOT(GetTransFromLinkInputAndOutLastSecond),
        T_SLOT(CheckAllClientContext),
        T_SLOT(PostMPConnects),
        T_SLOT(ReCreate),
        T_SLOT(RemoveReconnectTargetTcp),
        T_SLOT(CloseTcpByStreamID),
        T_SLOT(CancelAllConnecting),
        T_SLOT_AS(AddTransmitInfo, long(ITembrix::*)(const char*)),
        T_SLOT_AS(AddTransmitInfo, long(ITembrix::*)(const char*, int)),
        T_SLOT(GetTransmitInfos),
        T_SLOT(AddBlackIP),
        T_SLOT(RemoveBlackIP),
        T_SLOT(IsBlackIP),
        T_SLOT(ClearBlackIP),
        T_SLOT(SetKivCrypto),
        T_SLOT(GetKivCrypto),
        T_SLOT(GetKivCryptoUser),
    };
    ASSERT_EQ(sizeof(order) / sizeof(order[0]), 55u);
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        EXPECT_EQ(order[i].slot, static_cast<long>(i)) << order[i].name;
}

#define S_SLOT(f) \
    VtableSlotCase { #f, VtableSlotOf(&IKivTcpSink::f) }

TEST(TembrixSlots, IKivTcpSinkCallbacksInPublishedOrder) {
    const VtableSlotCase order[] = {
        S_SLOT(OnStreamPreConnect),
        S_SLOT(OnStreamConnect),
        S_SLOT(OnFileStreamConnect),
        S_SLOT(OnStreamBroken),
        S_SLOT(OnStreamRead),
        S_SLOT(OnStreamWrite),
        S_SLOT(OnStreamMsgRead),
        S_SLOT(OnStreamMsgWrite),
        S_SLOT(OnQueryRecvBufferWindow),
        S_SLOT(OnStreamNeedMoreData),
        S_SLOT(OnUnSafeStreamRead),
        S_SLOT(OnInteranlThreadExit),
        S_SLOT(OnStreamLinkIdle),
        S_SLOT(OnStreamChancetoFillBuff),
        S_SLOT(OnMediaPushFrameEvent),
        S_SLOT(OnStreamFinalRelease),
        S_SLOT(OnLocalTembrixDestroy),
        S_SLOT(OnTembrixTimer),
        S_SLOT(OnPostEvent),
        S_SLOT(OnTembrixFinalRelease),
        S_SLOT(OnTcpCongestionNotify),
        S_SLOT(OnGetServerP2pConfigJson),
        S_SLOT(OnP2pTsFaild),
        S_SLOT(OnLoopClientsEvent),
        S_SLOT(OnTsLinkChange),
        S_SLOT(OnStreamReadFrame),
        S_SLOT(OnStreamMsgReadFrame),
        S_SLOT(OnStreamWriteFrame),
        S_SLOT(OnStreamMsgWriteFrame),
        S_SLOT(OnLoopCheckClientsEvent),
        S_SLOT(OnCheckAlive),
        S_SLOT(OnChangeWndSize),
        S_SLOT(OnPostTimerDelayEvent),
        S_SLOT(OnInternalConnect),
        S_SLOT(OnMPathConnect),
        S_SLOT(OnMPathBroken),
        S_SLOT(OnCryptEvent),
    };
    ASSERT_EQ(sizeof(order) / sizeof(order[0]), 37u);
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        EXPECT_EQ(order[i].slot, static_cast<long>(i)) << order[i].name;
}

struct DefaultSink : IKivTcpSink {};

TEST(TembrixSink, DefaultBodiesGiveTheDocumentedResults) {
    DefaultSink s;
    IKivTcpSink* sink = &s;
    EXPECT_EQ(sink->OnQueryRecvBufferWindow(nullptr), 0);
    EXPECT_STREQ(sink->OnGetServerP2pConfigJson(nullptr, nullptr), "{}");
    EXPECT_EQ(sink->OnLoopCheckClientsEvent(0, nullptr, nullptr), 1);
    EXPECT_EQ(sink->OnInternalConnect(nullptr), 0);
}

TEST(TembrixInstance, CountStartsAtOneAndSurvivesItsLastRelease) {
    CRef* r = GetKivRefInstance();
    ASSERT_EQ(r, GetKivRefInstance());
    const long base = r->GetRef();
    EXPECT_GE(base, 1);
    EXPECT_EQ(r->AddRef(), base + 1);
    EXPECT_EQ(r->AddRef(), base + 2);
    EXPECT_EQ(r->Release(), base + 1);
    EXPECT_EQ(r->Release(), base);
    // Releasing below the start frees nothing (the count is a static).
    EXPECT_EQ(r->Release(), base - 1);
    EXPECT_EQ(r->AddRef(), base);
}

// Each engine holds one count from its factory to its Destroy; the first
// factory call starts the process services, the sender's threads included.
TEST(TembrixFactory, EachEngineHoldsOneInstanceCount) {
    CRef* r = GetKivRefInstance();
    const long base = r->GetRef();
    ITembrix* a = CreateTembrix();
    ITembrix* b = CreateTembrix();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(r->GetRef(), base + 2);
    EXPECT_EQ(GetKivInitInstance()->LazyServicesStarted(), 1);
    EXPECT_EQ(GetKivInitInstance()->SenderStarted(), 1);
    a->Destroy();
    EXPECT_EQ(r->GetRef(), base + 1);
    b->Destroy();
    EXPECT_EQ(r->GetRef(), base);
}

}  // namespace
