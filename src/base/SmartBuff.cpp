#include "base/SmartBuff.h"

#include <climits>
#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"

CSafeLong CSmartBuff::g_kivtotalbuffsize;

CSmartBuff::~CSmartBuff() { FreeMem(); }

void CSmartBuff::FreeOld(unsigned char* old, int32_t cap) {
    if (!old)
        return;
    delete[] old;
    g_kivtotalbuffsize.DecreaseN(cap);
}

unsigned char* CSmartBuff::Grow(int64_t need, bool zeroFill, int keepLen) {
    unsigned char* block = new unsigned char[need];
    g_kivtotalbuffsize.IncreaseN(need);
    if (zeroFill) {
        memset(block, 0, need);
    } else {
        if (keepLen > 0 && m_pBuff)
            memcpy(block, m_pBuff + m_nStart, keepLen);
        // Only the spare bytes are cleared; the caller fills the rest.
        memset(block + (keepLen > 0 ? keepLen : 0), 0, need - (keepLen > 0 ? keepLen : 0));
    }
    unsigned char* old = m_pBuff;
    m_pBuff = block;
    m_nMaxLen = static_cast<int32_t>(need);
    m_nStart = 0;
    return old;
}

unsigned char* CSmartBuff::ChangePoint(int len, int zeroFill) {
    if (len < 0) {
        DebugStr("ChangePoint refused len %d\n", len);
        return nullptr;
    }
    int64_t need = static_cast<int64_t>(m_nStart) + len + kSmartBuffSpare;
    if (need > INT32_MAX) {
        DebugStr("ChangePoint refused len %d\n", len);
        return nullptr;
    }
    if (need <= m_nMaxLen) {
        m_nEnd = m_nStart + len;
        return m_pBuff + m_nStart;
    }
    int cur = GetLen();
    int keep = cur < len ? cur : len;
    int32_t oldCap = m_nMaxLen;
    unsigned char* old = Grow(need, zeroFill != 0, keep);
    FreeOld(old, oldCap);
    m_nEnd = len;
    return m_pBuff;
}

void CSmartBuff::Zero() {
    if (m_pBuff && GetLen() > 0)
        memset(m_pBuff + m_nStart, 0, GetLen());
}

void CSmartBuff::FreeMem() {
    if (m_pBuff) {
        FreeOld(m_pBuff, m_nMaxLen);
        m_pBuff = nullptr;
        m_nEnd = m_nMaxLen = m_nStart = 0;
    }
    FreeExternAndPoints();
}

void CSmartBuff::FreeExternAndPoints() {
    if (m_pExtern) {
        FreeOld(m_pExtern, m_nExternMax);
        m_pExtern = nullptr;
        m_nExternLen = m_nExternMax = 0;
    }
    delete[] m_pPoints;
    m_pPoints = nullptr;
    m_nPtSize = 0;
}

void CSmartBuff::Reset() {
    FreeExternAndPoints();
    m_nStart = 0;
    m_nIndex = 0;
    ResetCountOwned();
}

int32_t CSmartBuff::Bind(const unsigned char* p, int n) {
    if (n < 0 || (n > 0 && !p)) {
        DebugStr("Bind refused len %d\n", n);
        return 0;
    }
    int64_t need = static_cast<int64_t>(m_nStart) + n + kSmartBuffSpare;
    if (need > INT32_MAX) {
        DebugStr("Bind refused len %d\n", n);
        return 0;
    }
    if (need <= m_nMaxLen) {
        if (n > 0)
            memmove(m_pBuff + m_nStart, p, n);
        m_nEnd = m_nStart + n;
        return 1;
    }
    // p may point into the old storage: copy before freeing it.
    int32_t oldCap = m_nMaxLen;
    unsigned char* old = Grow(need, true, 0);
    if (n > 0)
        memcpy(m_pBuff, p, n);
    m_nEnd = n;
    FreeOld(old, oldCap);
    return 1;
}

int32_t CSmartBuff::Pop(unsigned char* dst, int n) {
    if (n < 0 || GetLen() < n || (n > 0 && !dst))
        return 0;
    if (n > 0)
        memcpy(dst, m_pBuff + m_nStart, n);
    int rest = GetLen() - n;
    if (rest > 0)
        m_nStart += n;
    m_nEnd = m_nStart + rest;
    return 1;
}

int32_t CSmartBuff::Drop(int fromFront, int n) {
    if (n < 0 || GetLen() < n)
        return 0;
    int rest = GetLen() - n;
    if (fromFront && rest > 0)
        m_nStart += n;
    m_nEnd = m_nStart + rest;
    return 1;
}

int32_t CSmartBuff::Offsize(int n) {
    if (n < 0 || GetLen() < n)
        return 0;
    m_nStart += n;
    return 1;
}

void CSmartBuff::AppendBuff(const unsigned char* p, int n) {
    if (n <= 0 || !p)
        return;
    int len = GetLen();
    int64_t need = static_cast<int64_t>(m_nStart) + len + n + kSmartBuffSpare;
    if (static_cast<int64_t>(len) + n > INT32_MAX - kSmartBuffSpare || need > INT32_MAX) {
        DebugStr("AppendBuff refused len %d\n", n);
        return;
    }
    if (need <= m_nMaxLen) {
        memmove(m_pBuff + m_nEnd, p, n);
        m_nEnd += n;
        return;
    }
    int32_t oldCap = m_nMaxLen;
    unsigned char* old = Grow(need, false, len);
    memcpy(m_pBuff + len, p, n);
    m_nEnd = len + n;
    FreeOld(old, oldCap);
}

void CSmartBuff::AppendBuff(IKivBuff* other) {
    if (other)
        AppendBuff(other->GetBuff(), other->GetLen());
}

void CSmartBuff::ExternDataPoint(const unsigned char* p, int n) {
    if (n <= 0 || !p || n == INT32_MAX)
        return;
    if (n > m_nExternMax) {
        if (m_pExtern)
            FreeOld(m_pExtern, m_nExternMax);
        m_pExtern = new unsigned char[n + 1];
        m_nExternMax = n + 1;
        g_kivtotalbuffsize.IncreaseN(n + 1);
    }
    memset(m_pExtern, 0, m_nExternMax);
    memcpy(m_pExtern, p, n);
    m_nExternLen = n;
}

int32_t CSmartBuff::GetExternDataPoint(unsigned char* dst, int n) {
    if (n < 0 || (n > 0 && !dst)) {
        DebugStr("GetExternDataPoint refused len %d\n", n);
        return -1;
    }
    if (!m_pExtern)
        return 0;
    int copy = n;
    if (n > m_nExternLen) {
        DebugStr("GetExternDataPoint erro\n");
        // Never read past the block: the caller gets zeros beyond the stored bytes.
        copy = m_nExternLen;
        memset(dst + copy, 0, n - copy);
    }
    memcpy(dst, m_pExtern, copy);
    return copy;
}

int32_t CSmartBuff::InitPtSize(int n) {
    if (n < 0) {
        DebugStr("InitPtSize refused size %d\n", n);
        return 0;
    }
    delete[] m_pPoints;
    m_pPoints = n > 0 ? new void*[n]() : nullptr;
    m_nPtSize = n;
    return 1;
}

int32_t CSmartBuff::SetPoint(int i, void* p) {
    if (i < 0 || i >= m_nPtSize)
        return 0;
    m_pPoints[i] = p;
    return 1;
}

void* CSmartBuff::GetPoint(int i) {
    if (i < 0 || i >= m_nPtSize)
        return nullptr;
    return m_pPoints[i];
}

void CSmartBuff::ZeroLastByte() {
    if (m_nMaxLen != 0 && m_pBuff)
        m_pBuff[m_nMaxLen - 1] = 0;
}

void CSmartBuff::ZeroBufferLastByte() {
    int len = GetLen();
    if (len > 0 && len < m_nMaxLen)
        m_pBuff[len] = 0;
}

void CSmartBuff::ResetCreateTickCount() { m_nCreateTick = static_cast<int64_t>(KivOpTick()); }

void CSmartBuff::CpyPrivateMemTo(CSmartBuff& dst) {
    if (m_nExternMax != 0 && m_pExtern)
        dst.ExternDataPoint(m_pExtern, m_nExternLen);
    if (m_nPtSize > 0) {
        dst.InitPtSize(m_nPtSize);
        for (int i = 0; i < m_nPtSize; ++i)
            dst.SetPoint(i, m_pPoints[i]);
    }
}
