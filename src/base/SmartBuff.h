#pragma once
// The growable byte buffer behind IKivBuff: data live in storage[start, end),
// and every resize keeps at least kSmartBuffSpare bytes behind the data so a
// 4-byte trailer can be written there without growing.

#include <cstdint>

#include "base/Ref.h"
#include "tembrix/IKivBuff.h"

constexpr int kSmartBuffSpare = 5;

class CSmartBuff : public IKivBuff, public CRef {
public:
    CSmartBuff() = default;
    ~CSmartBuff() override;
    CSmartBuff(const CSmartBuff&) = delete;
    CSmartBuff& operator=(const CSmartBuff&) = delete;

    unsigned char* ChangePoint(int len, int zeroFill) override;
    unsigned char* GetBuff() override { return m_pBuff ? m_pBuff + m_nStart : nullptr; }
    int32_t GetLen() override { return m_nEnd - m_nStart; }
    int32_t GetMaxLen() override { return m_nMaxLen; }
    void Zero() override;
    void FreeMem() override;
    void Reset() override;
    int32_t Bind(const unsigned char* p, int n) override;
    int32_t Pop(unsigned char* dst, int n) override;
    void AppendBuff(const unsigned char* p, int n) override;
    long Destroy() override { return Release(); }
    long AddLife() override { return AddRef(); }
    int32_t Drop(int fromFront, int n) override;
    void ExternDataPoint(const unsigned char* p, int n) override;
    int32_t GetExternDataPoint(unsigned char* dst, int n) override;
    int32_t InitPtSize(int n) override;
    int32_t SetPoint(int i, void* p) override;
    void* GetPoint(int i) override;
    sockaddr* GetFrom() override { return nullptr; }
    void ZeroLastByte() override;
    void ZeroBufferLastByte() override;
    unsigned char* GetExternPtHead() override { return m_pExtern; }
    void AppendBuff(IKivBuff* other) override;
    int32_t GetIndex() override { return m_nIndex; }
    void SetIndex(int i) override { m_nIndex = i; }
    IKivBuff* CloneNewOne() override { return nullptr; }
    int64_t GetCreateTickCount() override { return m_nCreateTick; }
    void ResetCreateTickCount() override;
    unsigned char* GetOrgBuff() override { return m_pBuff; }
    int32_t GetOrgLen() override { return m_nEnd; }

    // Moves the start forward by n without copying; 0 when fewer are held.
    int32_t Offsize(int n);
    void CpyPrivateMemTo(CSmartBuff& dst);
    int32_t GetExternLen() const { return m_nExternLen; }
    int32_t GetPtSize() const { return m_nPtSize; }
    int32_t GetStart() const { return m_nStart; }

    // Bytes allocated for storage and extern blocks of all buffers.
    static CSafeLong g_kivtotalbuffsize;

private:
    // Makes room for need bytes from the storage start; returns the old block
    // for the caller to free once it no longer reads from it.
    unsigned char* Grow(int64_t need, bool zeroFill, int keepLen);
    void FreeOld(unsigned char* old, int32_t cap);
    // What FreeMem and Reset both drop: the extern block and the point table.
    void FreeExternAndPoints();

    unsigned char* m_pBuff = nullptr;
    unsigned char* m_pExtern = nullptr;
    void** m_pPoints = nullptr;
    int64_t m_nCreateTick = 0;
    int32_t m_nEnd = 0;
    int32_t m_nMaxLen = 0;
    int32_t m_nExternLen = 0;
    int32_t m_nExternMax = 0;
    int32_t m_nStart = 0;
    int32_t m_nPtSize = 0;
    int32_t m_nIndex = 0;
};
