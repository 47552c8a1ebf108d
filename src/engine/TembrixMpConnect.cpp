// The engine's multipath connects: every path of a list opened at once,
// each on its own socket bound to the path's local address, carrying the
// multipath connect data in its handshake. A new session registers here and
// elects the first path that connects as its master; paths that join a
// connected stream bind to it.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "engine/TembrixImp.h"
#include "io/SubUdp.h"
#include "io/Udp.h"

namespace {
uint32_t TickMs() { return static_cast<uint32_t>(GetTimer()->GetTickCount()); }
constexpr uint8_t kInternalMultipath = 3;
// A path's stream takes this share of channel 0 (the expected-loss word).
constexpr int32_t kPathCfgValue = 100;
constexpr int kSocketNameSize = 64;
}  // namespace

void CTembrixImp::PostMPConnects(IKivConnectSession* paths, uint64_t user) {
    InternalPostMPConnects(paths, user, nullptr);
}

long CTembrixImp::InternalPostMPConnects(IKivConnectSession* paths, uint64_t user, CKivTcp* master) {
    if (!paths || paths->GetSessionCount() <= 0)
        return 0;
    if (RefusesConnect() || IsClosed())
        return 0;
    const int count = paths->GetSessionCount();
    // One head describes at most 128 paths: a longer list is refused whole
    // rather than opened in part.
    if (count > kMpMaxPaths) {
        DebugStr("[PostMP] %d paths refused: a multipath connect carries at most %d\n", count, kMpMaxPaths);
        return 0;
    }
    if (master) {
        const uint8_t type = master->GetLinkInternalType();
        if (!master->IsMpMember()) {
            DebugStr("ChangeMultPath property from %d to KIV_MULTPATH_DATATRANS_LINK_FLAG src:%u - des:%u\n",
                     static_cast<int>(type), static_cast<unsigned>(master->GetStreamID()),
                     static_cast<unsigned>(master->GetDesStreamID()));
            KivConnectInfo* ci = master->GetKivLinkConnectInfo();
            ci->flags = static_cast<uint8_t>((ci->flags & ~kKivConnectInternalTypeMask) | kInternalMultipath);
        }
    }
    MpHeadInfo h;
    h.tick = TickMs();
    h.connId = NextConnectId();
    h.mode = master ? kMpModeJoin : kMpModeElect;
    h.masterId = master ? master->GetStreamID() : 0;
    h.masterDesId = master ? master->GetDesStreamID() : 0;
    // Each path takes an id under the engine's capacity rule, as a connect does.
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (CheckStreamCountIsOverLoad(kKivOverLoadConnect))
            break;
        const int32_t id = m_StreamID.GetNewStreamID();
        if (id == CStreamID::kNoID)
            break;
        h.ids[n++] = static_cast<uint16_t>(id);
    }
    if (n < count) {
        DebugStr("[PostMP] refused: only %d of %d path ids could be had\n", n, count);
        for (int i = 0; i < n; ++i)
            m_StreamID.RemoveID(h.ids[i]);
        return 0;
    }
    h.count = static_cast<uint8_t>(n);
    std::vector<unsigned char> data(static_cast<size_t>(MpHeadSize(n)));
    MpHeadWrite(h, data.data(), static_cast<int>(data.size()));
    CMpConnectCount* counter = nullptr;
    std::string key = kMpJoinKey;
    if (!master) {
        key = m_MpSessions.RegisterSession(h, h.ids, n);
        if (key.empty()) {
            for (int i = 0; i < n; ++i)
                m_StreamID.RemoveID(h.ids[i]);
            return 0;
        }
        counter = CMpConnectCount::New(n);
        DebugStr("[PostMP] sessionKey=%s pathCount=%d\n", key.c_str(), n);
    }
    for (int i = 0; i < n; ++i) {
        const Mp_Info* p = paths->GetPath(i);
        if (p)
            PostConnect(*p, user, h.ids[i], data, counter, key);
    }
    if (counter)
        counter->Release();
    return 1;
}

void CTembrixImp::PostConnect(const Mp_Info& path, uint64_t user, uint16_t id, const std::vector<unsigned char>& data,
                              CMpConnectCount* counter, const std::string& key) {
    // The socket's name; a long address keeps its first characters, up to
    // the 63 the field holds.
    char num[16];
    std::string nm;
    if (path.hasOptions && path.options.pathName[0]) {
        nm = path.options.pathName;
    } else if (path.localPort != 0) {
        snprintf(num, sizeof num, "%d", static_cast<int>(path.localPort));
        nm = std::string("sname1:") + path.localAddr + num;
    } else {
        snprintf(num, sizeof num, "%u", static_cast<unsigned>(path.pathIndex));
        nm = std::string("sname0:") + num;
    }
    if (nm.size() > kSocketNameSize - 1)
        nm.resize(kSocketNameSize - 1);
    const char* name = nm.c_str();
    int created = 0;
    CSubUdpHelper sock(m_Udp.AddP2pSocketWithExistByIPPort(name, path.localAddr[0] ? path.localAddr : nullptr,
                                                           path.localPort, &created));
    CKivTcp* t = sock.Get() ? TakeStreamObject(id) : nullptr;
    if (!t) {
        if (counter && counter->CountDown())
            m_MpSessions.RemoveSession(key);
        DebugStr("socket with %s - %d create failed\n", path.localAddr, static_cast<int>(path.localPort));
        // No stream holds the id: it goes back (the session's list keeps it,
        // which no later election can match).
        m_StreamID.RemoveID(id);
        return;
    }
    CMpTcpState& mp = t->Mp();
    if (counter) {
        counter->AddRef();
        mp.connectCount = counter;
    }
    KivConnectInfo* ci = t->GetKivLinkConnectInfo();
    if (path.hasOptions)
        memcpy(ci, &path.options, sizeof(KivConnectInfo));
    strncpy(ci->pathName, name, kKivConnectPathNameMax);
    ci->pathName[kKivConnectPathNameMax] = 0;
    ci->flags = static_cast<uint8_t>((ci->flags & ~kKivConnectInternalTypeMask) | kInternalMultipath);
    if (!key.empty() && key != kMpJoinKey) {
        mp.sessionKey = key;
        DebugStr("[PostConnect] sid=%u sessionKey=%s\n", static_cast<unsigned>(id), key.c_str());
    } else {
        mp.sessionKey = key;
    }
    t->PutLocalConnectInitData(data.data(), static_cast<int>(data.size()));
    int32_t timeOutS = m_PreCreateCfg.w[KivCfg::kConnectTimeOutS];
    if (timeOutS == 0)
        timeOutS = m_nConnectTimeOut.load(std::memory_order_relaxed);
    if (path.hasOptions && path.options.connectTimeOut != 0)
        timeOutS = path.options.connectTimeOut;
    CKivSocket& m = t->Machine();
    m.m_nConnectTimeOut = timeOutS * static_cast<int32_t>(kKivSecondMs);
    t->SetConnectID(NextConnectId());
    CSubUdp* s = sock.Get();
    t->BindSocket(static_cast<CRef*>(s), id);
    if (!s->IsPersistent()) {
        const int64_t uses = s->UseCount().Increase();
        DebugStr("Add SubSocket ref %d - %s\n", static_cast<int>(uses), name);
    }
    (void)created;
    if (user != 0)
        t->SetUserData(user);
    m.m_Cfg.w[KivCfg::kExpectLoss] = kPathCfgValue;
    m.Connect(path.remoteAddr, path.remotePort);
    t->ResetConnectEvent();
    m_ClientTable.AddKivTcp(t);
    m.StarConnect();
    PostRunEvent(t, DOADDTIMERLINK, nullptr, 0);
    t->Release();
}
