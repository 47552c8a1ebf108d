// P2P by name on a stream: the register tunnel's records, the request it
// sends, the user-list request and the index buffers.

#include <cstring>
#include <string>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "p2p/CpyRoutInfo.h"
#include "p2p/P2pName.h"
#include "stream/KivTcp.h"

namespace {
constexpr uint8_t kRegisterTunnel = 1;

void DropRecord(CKivBuff*& rec) {
    if (!rec)
        return;
    if (rec->GetLen() >= static_cast<int>(sizeof(Kiv_P2p_TS_Info))) {
        Kiv_P2p_TS_Info r;
        memcpy(&r, rec->GetBuff(), sizeof(r));
        if (r.initData)
            r.initData->Destroy();
    }
    rec->Release();
    rec = nullptr;
}
}  // namespace

// ---------------------------------------------------------------- state

CKivP2pNameState::~CKivP2pNameState() { Reset(); }

void CKivP2pNameState::TakeRecord(CKivBuff* record) {
    CSubLock l(m_Lock, "CKivP2pNameState::TakeRecord");
    DropRecord(m_pRecord);
    if (record && record->GetLen() < static_cast<int>(sizeof(Kiv_P2p_TS_Info))) {
        DebugStr("P2P record of %d bytes refused\n", record->GetLen());
        record->Release();
        return;
    }
    m_pRecord = record;
}

Kiv_P2p_TS_Info* CKivP2pNameState::RecordLocked() {
    return m_pRecord ? reinterpret_cast<Kiv_P2p_TS_Info*>(m_pRecord->GetBuff()) : nullptr;
}

bool CKivP2pNameState::HasRecord() {
    CSubLock l(m_Lock, "CKivP2pNameState::HasRecord");
    return m_pRecord != nullptr;
}

bool CKivP2pNameState::CopyRecord(Kiv_P2p_TS_Info* out) {
    CSubLock l(m_Lock, "CKivP2pNameState::CopyRecord");
    const Kiv_P2p_TS_Info* r = RecordLocked();
    if (!r)
        return false;
    memcpy(out, r, sizeof(*out));
    return true;
}

void CKivP2pNameState::AddIndexBuff(uint16_t index, IKivBuff* buff, int flag) {
    if (!buff)
        return;
    CSubLock l(m_Lock, "CKivP2pNameState::AddIndexBuff");
    if (m_IndexBuffs.count(index))
        return;
    buff->SetIndex(flag ? 1 : 0);
    buff->AddLife();
    m_IndexBuffs[index] = buff;
}

IKivBuff* CKivP2pNameState::GetIndexBuff(uint16_t index) {
    CSubLock l(m_Lock, "CKivP2pNameState::GetIndexBuff");
    auto it = m_IndexBuffs.find(index);
    if (it == m_IndexBuffs.end())
        return nullptr;
    it->second->AddLife();
    return it->second;
}

long CKivP2pNameState::RemoveIndexBuff(uint16_t index) {
    IKivBuff* b = nullptr;
    {
        CSubLock l(m_Lock, "CKivP2pNameState::RemoveIndexBuff");
        auto it = m_IndexBuffs.find(index);
        if (it == m_IndexBuffs.end())
            return 0;
        b = it->second;
        m_IndexBuffs.erase(it);
    }
    b->Destroy();
    return 1;
}

IKivBuff* CKivP2pNameState::TakeIndexBuffForRequest(uint16_t index) {
    CSubLock l(m_Lock, "CKivP2pNameState::TakeIndexBuffForRequest");
    auto it = m_IndexBuffs.find(index);
    if (it == m_IndexBuffs.end() || it->second->GetIndex() == 0)
        return nullptr;
    IKivBuff* b = it->second;
    m_IndexBuffs.erase(it);
    return b;
}

size_t CKivP2pNameState::IndexBuffCount() {
    CSubLock l(m_Lock, "CKivP2pNameState::IndexBuffCount");
    return m_IndexBuffs.size();
}

void CKivP2pNameState::ClearIndexBuffs() {
    std::map<uint16_t, IKivBuff*> all;
    {
        CSubLock l(m_Lock, "CKivP2pNameState::ClearIndexBuffs");
        all.swap(m_IndexBuffs);
    }
    for (auto& e : all)
        e.second->Destroy();
}

void CKivP2pNameState::Reset() {
    ClearIndexBuffs();
    std::set<uint16_t> left;
    {
        CSubLock l(m_Lock, "CKivP2pNameState::Reset");
        DropRecord(m_pRecord);
        m_SN.clear();
        m_bSNSet = false;
        left.swap(m_Outstanding);
    }
    // Requests the server never answered give their index back.
    for (uint16_t i : left)
        GetKivInitInstance()->m_StreamID.RemoveID(i);
}

void CKivP2pNameState::SetSN(const std::string& sn) {
    CSubLock l(m_Lock, "CKivP2pNameState::SetSN");
    m_SN = sn;
    m_bSNSet = true;
}

bool CKivP2pNameState::SNEquals(const std::string& sn) {
    CSubLock l(m_Lock, "CKivP2pNameState::SNEquals");
    return m_bSNSet && !m_SN.empty() && m_SN == sn;
}

bool CKivP2pNameState::GetSN(std::string* out) {
    CSubLock l(m_Lock, "CKivP2pNameState::GetSN");
    if (!m_bSNSet)
        return false;
    *out = m_SN;
    return true;
}

void CKivP2pNameState::AddOutstanding(uint16_t index) {
    CSubLock l(m_Lock, "CKivP2pNameState::AddOutstanding");
    m_Outstanding.insert(index);
}

bool CKivP2pNameState::TakeOutstanding(uint16_t index) {
    CSubLock l(m_Lock, "CKivP2pNameState::TakeOutstanding");
    return m_Outstanding.erase(index) != 0;
}

// ---------------------------------------------------------------- stream

bool CKivTcp::OnRegisterConnected(int code) {
    CKivBuff* data = GetLinkDirect() ? m_pLocalInitData : m_pRemoteInitData;
    const unsigned char* p = data ? data->GetBuff() : nullptr;
    const int len = data ? data->GetLen() : 0;
    KivRegisterData r;
    const KivRegisterParse st = KivParseRegisterData(p, len, &r);
    bool keep = true;
    switch (st) {
        case kKivRegisterEmpty:
            DebugStr("Warning ... SN is NULL\n");
            break;
        case kKivRegisterTooLong:
            DebugStr("OnRegisterConnected init data too long: %d\n", len);
            Close(0);
            return false;
        case kKivRegisterBadCount:
            DebugStr("regist failed\n");
            Close(0);
            keep = false;
            break;
        case kKivRegisterOk:
            if (len >= 4 && memcmp(p, kKivRegisterMagic, 4) == 0)
                DebugStr("getsn %s\n", r.sn.c_str());
            m_strRegisterSN = r.sn;
            m_strRegisterPass = r.pass;
            break;
    }
    DebugStr(code == 0 ? "SN %s Login ok\n" : "SN %s Login faild\n", m_strRegisterSN.c_str());
    return keep;
}

bool CKivTcp::OnRegisterOutcome(int code) {
    // An accepting end whose connect failed has no data to read.
    if (!(GetLinkDirect() != 1 && code != 0) && !OnRegisterConnected(code))
        return false;
    IKivTcpSink* sink = GetTcpSink();
    if (sink && sink->OnInternalConnect(this) != 0) {
        DebugStr("register tunnel %u of SN %s refused by the application\n", static_cast<unsigned>(GetStreamID()),
                 m_strRegisterSN.c_str());
        Close(0);
        return false;
    }
    // Requests and the user list find the tunnel from here on.
    m_P2pName.SetSN(m_strRegisterSN);
    return true;
}

void CKivTcp::OnP2pAttemptFailed() {
    CpyRoutInfo* tr = KivP2pTracker(m_pLinkBuff);
    if (!tr) {
        DebugStr("No P2p Info %s - %d\n", __FILE__, __LINE__);
        return;
    }
    int64_t n = tr->m_nCounter.load(std::memory_order_acquire);
    do {
        if (n <= 0)
            return;
    } while (!tr->m_nCounter.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    if (n - 1 != 0)
        return;
    DebugStr("OnP2pTsFaild %s - %d\n", __FILE__, __LINE__);
    const KivP2pRequestCopy& q = tr->m_Request;
    GetKivInitInstance()->m_StreamID.RemoveID(q.p2pIndex);
    if (IKivTcpSink* sink = GetTcpSink()) {
        sink->OnP2pTsFaild(static_cast<uint8_t>(q.role & 0xff), q.p2pIndex, q.peerSN, q.user, nullptr);
        CKivP2pNameHost* host = m_pTembrix ? m_pTembrix->GetP2pNameHost() : nullptr;
        if (KivP2pFailCB cb = host ? host->FailCallback() : nullptr)
            cb(q.ownSN, q.peerSN, q.user);
    }
}

long CKivTcp::P2pConnectTo(const char* target, KivConnectInfo* info) {
    if (!target) {
        DebugStr("szDesSN can not NULL\n");
        return -1;
    }
    if (GetLinkInternalType() != kRegisterTunnel) {
        DebugStr("Not P2p msg tennel\n");
        return -1;
    }
    if (!IsConnected()) {
        DebugStr("P2p msg tennel is not connected\n");
        return -1;
    }
    if (!m_P2pName.HasRecord()) {
        DebugStr("Kiv_P2p_TS_Info is not correct\n");
        return -1;
    }
    char to[kKivP2pSNSize];
    if (KivCopySN(to, target))
        DebugStr("p2p des sn too long (max %d), truncated on wire\n", kKivSNMax);
    bool self = false;
    m_P2pName.UpdateRecord([&](Kiv_P2p_TS_Info& r) { self = strncmp(r.ownSN, to, kKivSNMax) == 0; });
    if (self) {
        DebugStr("can not p2p to same to self target\n");
        return -1;
    }
    const int32_t id = GetKivInitInstance()->m_StreamID.GetNewStreamID();
    if (id == CStreamID::kNoID) {
        DebugStr("P2p ConnectTo %s refused: no free P2P index\n", to);
        return -1;
    }
    KivP2pRequest q;
    q.index = static_cast<uint16_t>(id);
    q.to = to;
    q.from = m_strRegisterSN.substr(0, kKivSNMax);
    m_P2pName.UpdateRecord([&](Kiv_P2p_TS_Info& r) {
        if (info)
            r.connectInfo = *info;
        r.p2pIndex = q.index;
        r.role = 1;
        memcpy(r.peerSN, to, sizeof(to));
        memcpy(r.desId, to, sizeof(to));
        q.flags = static_cast<uint8_t>(kKivP2pReqCaller | ((r.connectInfo.flags & 0x30) >> 3));
    });
    unsigned char wire[kKivP2pRequestLen];
    KivBuildP2pRequest(q, wire);
    m_P2pName.AddOutstanding(q.index);
    m_Sock.SendKivInternalMsg(wire, kKivP2pRequestLen, KIV_INTERNAL_CMD_P2P_REQUEST);
    DebugStr("P2p ConnectTo %s\n", to);
    return id;
}

long CKivTcp::DownloadP2pUserLists() {
    m_Sock.SendKivInternalMsg(nullptr, 0, KIV_INTERNAL_CMD_USERLIST);
    return 0;
}

long CKivTcp::AddIndexBuff(uint16_t index, IKivBuff* buff, int flag) {
    m_P2pName.AddIndexBuff(index, buff, flag);
    return 0;
}

long CKivTcp::RemoveIndexBuff(uint16_t index) { return m_P2pName.RemoveIndexBuff(index); }

IKivBuff* CKivTcp::GetIndexBuff(uint16_t index) { return m_P2pName.GetIndexBuff(index); }

// ---------------------------------------------------------------- commands

namespace {
const char* P2pCmdName(int code) {
    switch (code) {
        case KIV_INTERNAL_CMD_P2P_REQUEST:
            return "KIV_INTERNAL_CMD_P2P_REQUEST";
        case KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P:
            return "KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P";
        case KIV_INTERNAL_CMD_P2P_NOT_FINDUSER:
            return "KIV_INTERNAL_CMD_P2P_NOT_FINDUSER";
        default:
            return "KIV_INTERNAL_CMD_USERLIST";
    }
}
}  // namespace

void CKivTcp::OnP2pNameCmd(const InterCmdBase& c) {
    const int code = c.subcmd1;
    const unsigned sid = GetStreamID();
    auto drop = [&](const char* why) {
        DebugStr("[R-INT] %s sid=%u-%u of %d bytes dropped: %s\n", P2pCmdName(code), sid,
                 static_cast<unsigned>(GetDesStreamID()), c.payloadLen, why);
    };
    // Every field read below lies inside the command.
    if (code == KIV_INTERNAL_CMD_P2P_REQUEST || code == KIV_INTERNAL_CMD_P2P_NOT_FINDUSER) {
        if (c.payloadLen != kKivP2pRequestLen)
            return drop(c.payloadLen < kKivP2pRequestLen ? "shorter than its 131-byte request record"
                                                         : "longer than its 131-byte request record");
    } else if (code == KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P) {
        KivP2pConfigCmd f;
        if (const char* bad = KivReadP2pConfig(c, &f))
            return drop(bad);
        if (f.textLen != static_cast<uint32_t>(c.payloadLen - kKivP2pConfigFixed))
            return drop("longer than its 135 bytes and the text they announce");
    }
    CKivP2pNameHost* host = m_pTembrix ? m_pTembrix->GetP2pNameHost() : nullptr;
    const bool tunnel = GetLinkInternalType() == kRegisterTunnel;
    if (code == KIV_INTERNAL_CMD_P2P_REQUEST || code == KIV_INTERNAL_CMD_USERLIST) {
        // Served only by a message server, only on tunnels it accepted that
        // named a device.
        std::string own;
        if (!tunnel || GetLinkDirect() == 1 || !m_P2pName.GetSN(&own) || own.empty())
            return drop("not an accepted register tunnel with an SN");
        if (!host || !host->MessageServerOn())
            return drop("this engine is no message server");
        if (code == KIV_INTERNAL_CMD_USERLIST)
            return ServeUserList(host);
        unsigned char req[kKivP2pRequestLen];
        memcpy(req, c.payload, sizeof(req));
        // The requester is the device of this tunnel, whatever it wrote.
        char f[kKivP2pSNSize];
        KivCopySN(f, own.c_str());
        memcpy(req + kKivP2pReqFromOff, f, kKivP2pSNSize);
        KivP2pRequest q;
        KivParseP2pRequest(req, sizeof(req), &q);
        DebugStr("==> Recver %d KIV_INTERNAL_CMD_P2P_REQUEST %s - %s\n", static_cast<int>(sid), q.from.c_str(),
                 q.to.c_str());
        CKivTcp* target = host->FindRegisterTunnel(q.to);
        if (!target) {
            DebugStr("can not find %s\n", q.to.c_str());
            m_Sock.SendKivInternalMsg(req, kKivP2pRequestLen, KIV_INTERNAL_CMD_P2P_NOT_FINDUSER);
            return;
        }
        IKivTcpSink* sink = GetTcpSink();
        const char* text = sink ? sink->OnGetServerP2pConfigJson(this, target) : "";
        if (!text)
            text = "";
        std::vector<unsigned char> d = KivBuildP2pConfig(req, text, static_cast<uint32_t>(strlen(text)));
        m_Sock.SendKivInternalMsg(d.data(), static_cast<int>(d.size()), KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P);
        d[0] = static_cast<unsigned char>(d[0] & ~kKivP2pReqCaller);
        target->m_Sock.SendKivInternalMsg(d.data(), static_cast<int>(d.size()), KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P);
        target->Release();
        return;
    }
    // 105 and 106 reach devices, on the tunnels they opened.
    if (!host || !tunnel || GetLinkDirect() != 1 || !m_P2pName.HasRecord()) {
        DebugStr("There is no p2p info\n");
        return;
    }
    KivP2pRequest q;
    std::string text;
    if (code == KIV_INTERNAL_CMD_P2P_NOT_FINDUSER) {
        KivParseP2pRequest(c.payload, c.payloadLen, &q);
        DebugStr("==> Recver %d KIV_INTERNAL_CMD_P2P_NOT_FINDUSER\n", static_cast<int>(sid));
        if (!m_P2pName.TakeOutstanding(q.index))
            return drop("names no request this tunnel has open");
        GetKivInitInstance()->m_StreamID.RemoveID(q.index);
        Kiv_P2p_TS_Info r;
        m_P2pName.CopyRecord(&r);
        IKivTcpSink* sink = GetTcpSink();
        if (sink) {
            sink->OnP2pTsFaild(1, q.index, q.to.c_str(), r.user, "NO USER");
            if (KivP2pFailCB cb = host->FailCallback())
                cb(r.ownSN, q.to.c_str(), r.user);
        }
        return;
    }
    KivParseP2pConfig(c.payload, c.payloadLen, &q, &text);
    DebugStr("==> %d Recver %d - %s - %s - %d - %d -%d KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P\n", static_cast<int>(sid),
             c.payloadLen + kInterCmdHeadSize, q.from.c_str(), q.to.c_str(), static_cast<int>(q.index),
             static_cast<int>(q.flags & kKivP2pReqCaller), static_cast<int>(text.size()));
    Kiv_P2p_TS_Info r;
    m_P2pName.CopyRecord(&r);
    // The requester side is the one that has this index open on this tunnel.
    const bool requester = (q.flags & kKivP2pReqCaller) && m_P2pName.TakeOutstanding(q.index);
    if ((q.flags & kKivP2pReqCaller) && !requester)
        return drop("names no request this tunnel has open");
    r.connectInfo.flags = static_cast<uint8_t>((r.connectInfo.flags & ~0x30) | ((q.flags & kKivP2pReqPathMask) << 3));
    r.role = requester ? 1 : 0;
    r.p2pIndex = q.index;
    const std::string& peer = requester ? q.to : q.from;
    KivCopySN(r.peerSN, peer.c_str());
    KivCopySN(r.desId, peer.c_str());
    // This call's own life on the initial data it passes on.
    IKivBuff* init = requester ? m_P2pName.TakeIndexBuffForRequest(q.index) : nullptr;
    if (!init && r.initData) {
        init = r.initData;
        init->AddLife();
    }
    r.initData = init;
    host->OnP2pRequest(&r, r.role, q.index, peer.c_str(), text.empty() ? nullptr : text.c_str());
    if (init)
        init->Destroy();
}

void CKivTcp::ServeUserList(CKivP2pNameHost* host) {
    std::vector<std::string> sns;
    if (host->UserListOn())
        host->CopyRegisteredSNs(sns);
    DebugStr("Get Users %d\n", static_cast<int>(sns.size()));
    std::string list;
    for (size_t i = 0; i < sns.size(); ++i) {
        if (i)
            list += ',';
        list += sns[i];
    }
    GetMediaPush()->SendFrame(0, 0, reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()),
                              3, 1, 0);
}
