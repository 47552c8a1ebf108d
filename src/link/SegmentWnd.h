#pragma once
// Ordered store of packets keyed by message index, for putting the packets of
// a multipath stream back in order. Each stored packet carries one reference
// owned by the store. Keys compare as plain unsigned numbers: 0 comes before
// 0xffffffff, there is no wrap-around ordering.
//
// TBuff is the packet type (AddRef/Release); KeyOf reads its message index
// (header bytes 8-11).

#include <cstddef>
#include <cstdint>
#include <map>

template <class TBuff, uint32_t (*KeyOf)(TBuff*)>
class CSegmentWndT {
public:
    CSegmentWndT() = default;
    ~CSegmentWndT() { Clear(); }
    CSegmentWndT(const CSegmentWndT&) = delete;
    CSegmentWndT& operator=(const CSegmentWndT&) = delete;

    // 1 stored (with a reference of its own); 0 when the index is present already.
    int AddMpBuff(TBuff* buff) {
        if (!buff)
            return 0;
        auto res = m_map.emplace(KeyOf(buff), buff);
        if (!res.second)
            return 0;
        buff->AddRef();
        return 1;
    }

    // The packet stored under exactly this index, with its reference; else null.
    TBuff* GetBuffAndRemove(uint32_t msgIndex) {
        auto it = m_map.find(msgIndex);
        if (it == m_map.end())
            return nullptr;
        TBuff* buff = it->second;
        m_map.erase(it);
        return buff;
    }

    void Clear() {
        for (auto& kv : m_map)
            kv.second->Release();
        m_map.clear();
    }

    size_t Size() const { return m_map.size(); }
    bool Empty() const { return m_map.empty(); }
    // Lowest stored index; only meaningful when not empty.
    uint32_t FirstIndex() const { return m_map.begin()->first; }

private:
    std::map<uint32_t, TBuff*> m_map;
};
