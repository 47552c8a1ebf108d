#include "link/AckMap.h"

#include <cstring>

int KivAckParse(const unsigned char* p, int len, KivAckFields* out) {
    if (!p || !out || len < kUdpHeadAckSize)
        return 0;
    if ((p[20] & kUdpTypeMask) != kUdpTypeAck)
        return 0;
    KivAckFields f;
    f.nEcho = KivLoadHost32(p + 0);
    f.nCumAck = KivLoadHost32(p + 4);
    f.nPeerRecv = KivLoadHost32(p + 12);
    f.nDesStreamID = KivLoadHost16(p + 16);
    f.bType = p[20];
    f.bFlags = p[21];
    f.nReorder = KivLoadHost16(p + kUdpAckReorderOff);
    f.nLoss = p[kUdpAckLossOff];
    f.nWindow = KivLoadHost32(p + kUdpAckWindowOff);
    f.bContinuation = (p[kUdpAckMapLenHiOff] & kAckContinuation) != 0;
    if (!(f.bFlags & kUdpFlagNoMap)) {
        f.nMapBase = KivLoadHost32(p + kUdpAckMapBaseOff);
        f.nMapLen = static_cast<uint16_t>(p[kUdpAckMapLenLoOff] | ((p[kUdpAckMapLenHiOff] & kAckMapLenHiMask) << 8));
        if (f.nMapLen > len - kUdpHeadAckSize)
            return 0;
        f.pMap = p + kUdpHeadAckSize;
    }
    *out = f;
    return 1;
}

void KivAckWriteHead(unsigned char* p, const KivAckFields& f) {
    memset(p, 0, kUdpHeadAckSize);
    KivStoreHost32(p + 0, f.nEcho);
    KivStoreHost32(p + 4, f.nCumAck);
    KivStoreHost32(p + 12, f.nPeerRecv);
    KivStoreHost16(p + 16, f.nDesStreamID);
    p[20] = static_cast<uint8_t>((f.bType & ~kUdpTypeMask) | kUdpTypeAck);
    p[21] = f.bFlags;
    const uint16_t mapLen = (f.bFlags & kUdpFlagNoMap) ? 0 : f.nMapLen;
    // With no map the base stays unconverted on the wire; the receiver ignores it.
    KivStoreHost32(p + kUdpAckMapBaseOff, f.nMapBase);
    p[kUdpAckMapLenLoOff] = static_cast<uint8_t>(mapLen & 0xff);
    p[kUdpAckMapLenHiOff] =
        static_cast<uint8_t>(((mapLen >> 8) & kAckMapLenHiMask) | (f.bContinuation ? kAckContinuation : 0));
    KivStoreHost16(p + kUdpAckReorderOff, f.nReorder);
    p[kUdpAckLossOff] = f.nLoss;
    KivStoreHost32(p + kUdpAckWindowOff, f.nWindow);
}

void CKivAckMapBuilder::Clear() {
    m_Pass1.clear();
    m_Out.clear();
    m_Pieces.clear();
    m_nCovered = 0;
}

void CKivAckMapBuilder::AddRun(bool held, uint32_t n) {
    const uint8_t kind = held ? kAckKindHeld : kAckKindMissing;
    while (n > 0) {
        if (!m_Pass1.empty()) {
            uint8_t& last = m_Pass1.back();
            const int c = KivAckEntryCount(last);
            if (KivAckEntryKind(last) == kind && c < kAckEntryMax) {
                const uint32_t take = n < static_cast<uint32_t>(kAckEntryMax - c) ? n : kAckEntryMax - c;
                last = KivAckEntry(kind, c + static_cast<int>(take));
                n -= take;
                continue;
            }
        }
        const uint32_t take = n < static_cast<uint32_t>(kAckEntryMax) ? n : kAckEntryMax;
        m_Pass1.push_back(KivAckEntry(kind, static_cast<int>(take)));
        n -= take;
    }
}

void CKivAckMapBuilder::Emit(uint8_t e) {
    if (KivAckEntryCount(e) == 0)
        return;
    if (m_Pieces.empty() || m_Pieces.back().nLen >= kAckMapPieceMax) {
        if (static_cast<int>(m_Pieces.size()) >= kAckMapPiecesMax)
            return;
        m_Pieces.push_back(Piece{static_cast<int>(m_Out.size()), 0, static_cast<uint32_t>(m_nCovered)});
    }
    m_Out.push_back(e);
    ++m_Pieces.back().nLen;
    m_nCovered += KivAckEntrySpan(e);
}

void CKivAckMapBuilder::Finish() {
    // The map ends with the last held run.
    while (!m_Pass1.empty() && KivAckEntryKind(m_Pass1.back()) == kAckKindMissing)
        m_Pass1.pop_back();
    size_t i = 0;
    while (i < m_Pass1.size()) {
        const uint8_t e = m_Pass1[i];
        if (KivAckEntryCount(e) == kAckEntryMax) {
            const uint8_t kind = KivAckEntryKind(e);
            int full = 0;
            while (i < m_Pass1.size() && full < kAckEntryMax && m_Pass1[i] == e) {
                ++full;
                ++i;
            }
            Emit(KivAckEntry(kind == kAckKindHeld ? kAckKindHeld63 : kAckKindMissing63, full));
        } else {
            Emit(e);
            ++i;
        }
    }
    m_Pass1.clear();
}
