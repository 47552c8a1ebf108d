// P2P by name on a stream: the register tunnel's records, the request it
// sends, the user-list request and the index buffers.

#include <cstring>
#include <string>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "engine/KivInit.h"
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
    CSubLock l(m_Lock, "CKivP2pNameState::Reset");
    DropRecord(m_pRecord);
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
