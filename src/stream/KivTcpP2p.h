#pragma once
// The per-stream state of P2P by name: the register tunnel's request record
// and its index buffers (initial data waiting for a request's 105).

#include <cstdint>
#include <map>

#include "base/LockBase.h"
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

private:
    Kiv_P2p_TS_Info* RecordLocked();
    CLockBase m_Lock{1};
    CKivBuff* m_pRecord = nullptr;
    std::map<uint16_t, IKivBuff*> m_IndexBuffs;
};
