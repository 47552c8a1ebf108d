#pragma once
// The per-stream state of P2P by name: the register tunnel's request record
// and its index buffers (initial data waiting for a request's 105).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/LockBase.h"
#include "tembrix/IKivP2pClient.h"
#include "tembrix/KivP2pTsInfo.h"

class CKivBuff;
class IKivBuff;

class CKivP2pNameState {
public:
    CKivP2pNameState() = default;
    ~CKivP2pNameState();
    CKivP2pNameState(const CKivP2pNameState&) = delete;
    CKivP2pNameState& operator=(const CKivP2pNameState&) = delete;

    void TakeRecord(CKivBuff* record);
    bool HasRecord();
    bool CopyRecord(Kiv_P2p_TS_Info* out);
    // Applies f to the record under the lock; false without one.
    template <class F>
    bool UpdateRecord(F f) {
        CSubLock l(m_Lock, "CKivP2pNameState::UpdateRecord");
        Kiv_P2p_TS_Info* r = RecordLocked();
        if (!r)
            return false;
        f(*r);
        return true;
    }

    // Index buffers: a taken index keeps its first buffer; flag 1 marks a
    // buffer for hand-over to the request, flag 0 only stores it.
    void AddIndexBuff(uint16_t index, IKivBuff* buff, int flag);
    IKivBuff* GetIndexBuff(uint16_t index);  // one added life, or null
    long RemoveIndexBuff(uint16_t index);
    // The buffer of a hand-over entry with the map's life, removed from the
    // map; null when absent or stored with flag 0.
    IKivBuff* TakeIndexBuffForRequest(uint16_t index);
    size_t IndexBuffCount();
    void ClearIndexBuffs();
    // Record and index buffers: the stream's reset.
    void Reset();

    // The register SN as other streams' threads read it.
    void SetSN(const std::string& sn);
    bool SNEquals(const std::string& sn);
    bool GetSN(std::string* out);  // false until set
    // P2P indexes this tunnel asked for and has had no answer on.
    void AddOutstanding(uint16_t index);
    bool TakeOutstanding(uint16_t index);

private:
    Kiv_P2p_TS_Info* RecordLocked();
    CLockBase m_Lock{1};
    CKivBuff* m_pRecord = nullptr;
    std::map<uint16_t, IKivBuff*> m_IndexBuffs;
    std::string m_SN;
    bool m_bSNSet = false;
    std::set<uint16_t> m_Outstanding;
};

class CKivTcp;

// What a stream asks of its engine for P2P by name.
class CKivP2pNameHost {
public:
    virtual ~CKivP2pNameHost() = default;
    virtual bool MessageServerOn() = 0;
    virtual bool UserListOn() = 0;
    // The connected register tunnel accepted under the SN, with a reference.
    virtual CKivTcp* FindRegisterTunnel(const std::string& sn) = 0;
    virtual void CopyRegisteredSNs(std::vector<std::string>& out) = 0;
    virtual KivP2pFailCB FailCallback() = 0;
    // A 105 that reached a device: start the request's attempts.
    virtual void OnP2pRequest(Kiv_P2p_TS_Info* info, uint32_t role, uint16_t index, const char* sn,
                              const char* text) = 0;
};
