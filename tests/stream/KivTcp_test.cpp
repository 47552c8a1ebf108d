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
