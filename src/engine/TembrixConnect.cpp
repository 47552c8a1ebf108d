// The engine's outgoing connect: a new stream with its options, init data,
// time-out and bound socket, handed to the protocol machine's active open
// and entered in its timer list and the client table.

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"
#include "io/Udp.h"

namespace {

uint32_t TickMs() { return static_cast<uint32_t>(GetTimer()->GetTickCount()); }

// The register tunnel's P2P record rides in this track data slot.
constexpr uint8_t kInternalRegister = 1;

}  // namespace

IKivTcp* CTembrixImp::Connect(const char* host, unsigned short port, long sync, uint64_t user, uint64_t sendRate,
                              int cfgValue, const char* channel, KivConnectInfo* info, IKivBuff* initData,
                              long noLife) {
    // An engine not created (or closed) has no tables to hold the stream:
    // it would be gone before the caller saw it.
    if (RefusesConnect() || IsClosed())
        return nullptr;
    const bool relayed = channel && *channel;
    sockaddr_in6 relayAddr{};
    if (relayed) {
        DebugStr("Tembrix new Connect to .... %s - %d - %u\n", channel, static_cast<int>(strlen(channel)), TickMs());
        if (!m_TransM.GetChannelAddr(&relayAddr, channel)) {
            DebugStr("Connect refused: no punch channel %s is open\n", channel);
            return nullptr;
        }
        if (info && (info->flags & kKivConnectAutoReconnect))
            DebugStr("Warning: if TS MODE pInfo->reconnect is not allown\n");
    } else if (!host)
        DebugStr("Tembrix new Connect to port %d - %u\n", static_cast<int>(port), TickMs());
    else
        DebugStr("Tembrix new Connect to %s - %d - %u\n", host, static_cast<int>(port), TickMs());
    // Init data beyond what the connect request can carry would be cut on
    // the wire without the caller knowing: refused before anything is taken.
    const int initLen = initData ? static_cast<int>(initData->GetLen()) : 0;
    if (initLen < 0 || initLen > CKivTcp::kMaxInitData) {
        DebugStr("Connect refused: %d bytes of connect init data, at most %d travel\n", initLen, CKivTcp::kMaxInitData);
        return nullptr;
    }
    if (CheckStreamCountIsOverLoad(kKivOverLoadConnect))
        return nullptr;
    const int32_t id = m_StreamID.GetNewStreamID();
    if (id == CStreamID::kNoID)
        return nullptr;
    CKivTcp* t = TakeStreamObject(static_cast<uint16_t>(id));
    if (!t) {
        m_StreamID.RemoveID(static_cast<uint16_t>(id));
        return nullptr;
    }
    KivConnectInfo* ci = t->GetKivLinkConnectInfo();
    if (info) {
        memcpy(ci, info, sizeof(KivConnectInfo));
        ci->pathName[kKivConnectPathNameMax] = 0;
    }
    if (initLen > 0)
        t->PutLocalConnectInitData(initData->GetBuff(), initLen);

    // Options byte 7 wins over the pre-create record, which wins over the
    // engine's default.
    int32_t timeOutS = m_PreCreateCfg.w[KivCfg::kConnectTimeOutS];
    if (timeOutS == 0)
        timeOutS = m_nConnectTimeOut.load(std::memory_order_relaxed);
    if (info && info->connectTimeOut != 0)
        timeOutS = info->connectTimeOut;
    const int32_t timeOutMs = timeOutS * static_cast<int32_t>(kKivSecondMs);
    CKivSocket& m = t->Machine();
    m.m_nConnectTimeOut = timeOutMs;

    if (relayed) {
        memcpy(&m.m_pTransServerAddr, &relayAddr, sizeof relayAddr);
        m.m_nTransID = CKivTransSessionM::GetChannel(channel);
    }
    // A relayed stream sends from the socket its channel announces from:
    // the relay then sees one end for the device, not two.
    const char* name = info && info->pathName[0] ? ci->pathName : kKivMasterSocketName;
    CSubUdpHelper sock(relayed && !(info && info->pathName[0]) ? m_TransM.GetChannelSocket(channel)
                                                               : m_Udp.GetSubUdp(name));
    CSubUdpHelper master(sock.Get() ? nullptr : m_Udp.GetSubUdp(kKivMasterSocketName));
    CSubUdp* s = sock.Get() ? sock.Get() : master.Get();
    t->SetConnectID(NextConnectId());
    if (s) {
        t->BindSocket(static_cast<CRef*>(s), id);
        if (!s->IsPersistent())
            s->UseCount().Increase();
        if (!s->GetP2pName().empty() && ci->pathName[0] == 0) {
            strncpy(ci->pathName, s->GetP2pName().c_str(), kKivConnectPathNameMax);
            ci->pathName[kKivConnectPathNameMax] = 0;
        }
    }
    if (user != 0) {
        if (info && (info->flags & kKivConnectInternalTypeMask) == kInternalRegister)
            t->TakeP2pRecord(reinterpret_cast<CKivBuff*>(static_cast<uintptr_t>(user)));
        else
            t->SetUserData(user);
    }
    if (sendRate != 0)
        m.m_Cfg.w[KivCfg::kFixedRate] = static_cast<int32_t>(static_cast<uint32_t>(sendRate));
    m.m_Cfg.w[KivCfg::kExpectLoss] = cfgValue;
    KivAdoptPendingP2pLink(t);
    m.Connect(host, port);
    if (noLife == 0)
        t->AddLife();
    t->ResetConnectEvent();
    // In the table before the first handshake step leaves: a reply that
    // came back before it would find no stream and wait for the retry.
    m_ClientTable.AddKivTcp(t);
    m.StarConnect();
    PostRunEvent(t, DOADDTIMERLINK, nullptr, 0);
    if (sync && !IsClosed())
        t->WaitConnectEvent(static_cast<unsigned long>(timeOutMs > 0 ? timeOutMs : 0));
    t->Release();
    return t;
}
