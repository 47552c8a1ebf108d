#pragma once
// The acknowledgement (type 4): the 37-byte head UdpHeadAck and the
// run-length map of the sequences held beyond the cumulative acknowledgement.
// This file is the one place that reads and writes that format.
//
// Map entry, one byte: kind in bits 0-1, count n (1-63) in bits 2-7.
//   kind 0: n missing   kind 1: n held   kind 2: 63 n missing   kind 3: 63 n held
// The entries describe consecutive sequences from the map base. A map longer
// than kAckMapPieceMax bytes travels as several ACKs; every later piece has
// the continuation bit and a map base advanced by what the earlier pieces cover.

#include <cstdint>
#include <vector>

#include "base/UdpHead.h"

constexpr uint8_t kAckKindMissing = 0;
constexpr uint8_t kAckKindHeld = 1;
constexpr uint8_t kAckKindMissing63 = 2;
constexpr uint8_t kAckKindHeld63 = 3;
constexpr int kAckEntryMax = 63;
// Map bytes per ACK datagram.
constexpr int kAckMapPieceMax = 1300;
// Pieces of one map; what lies beyond is not reported this time.
constexpr int kAckMapPiecesMax = 256;
// The map length is a 12-bit field.
constexpr int kAckMapLenMax = 0xfff;
constexpr uint8_t kAckMapLenHiMask = 0x0f;
constexpr uint8_t kAckContinuation = 0x80;
// Loss byte of a receiver that has not measured yet.
constexpr uint8_t kAckLossNone = 250;

inline uint8_t KivAckEntry(uint8_t kind, int n) { return static_cast<uint8_t>((kind & 3) | (n << 2)); }
inline uint8_t KivAckEntryKind(uint8_t e) { return e & 3; }
inline int KivAckEntryCount(uint8_t e) { return e >> 2; }
// Sequences one entry covers.
inline uint32_t KivAckEntrySpan(uint8_t e) {
    const uint32_t n = static_cast<uint32_t>(KivAckEntryCount(e));
    return KivAckEntryKind(e) >= kAckKindMissing63 ? n * kAckEntryMax : n;
}

// The fields of an ACK in host order.
struct KivAckFields {
    uint32_t nEcho = 0;      // highest transmit counter received (bytes 0-3)
    uint32_t nCumAck = 0;    // receiver's window base (bytes 4-7)
    uint32_t nPeerRecv = 0;  // payload bytes the ACK's sender received (bytes 12-15)
    uint16_t nDesStreamID = 0;
    uint8_t bType = kUdpTypeAck;  // with the channel and ack-request-echo bits
    uint8_t bFlags = 0;           // kUdpFlagNoMap
    uint32_t nMapBase = 0;
    uint16_t nMapLen = 0;
    bool bContinuation = false;
    uint16_t nReorder = 0;  // reorder distance / 10
    uint8_t nLoss = kAckLossNone;
    uint32_t nWindow = 0;           // free receive window in bytes
    const uint8_t* pMap = nullptr;  // nMapLen bytes (parse only)
};

// Reads a received ACK whose header and extension the packet buffer has
// converted to host order (CKivBuff::Attatch). 0 when p does not hold the
// whole head, the type is not 4, or the map length runs past len.
int KivAckParse(const unsigned char* p, int len, KivAckFields* out);

// Writes the 37-byte head in host order at p (the packet buffer converts it
// at transmission); the map, if any, follows at p + kUdpHeadAckSize.
void KivAckWriteHead(unsigned char* p, const KivAckFields& f);

// Builds the map from runs of held and missing sequences and cuts it into
// pieces. Feed runs in order starting with a held run at the map base.
class CKivAckMapBuilder {
public:
    struct Piece {
        int nOffset;       // first byte in Bytes()
        int nLen;          // map bytes
        uint32_t nBefore;  // sequences covered by earlier pieces
    };

    void Clear();
    // Pass 1: n consecutive sequences, held or missing.
    void AddRun(bool held, uint32_t n);
    // Pass 2 and the cut; call once after the last run.
    void Finish();

    const std::vector<uint8_t>& Bytes() const { return m_Out; }
    const std::vector<Piece>& Pieces() const { return m_Pieces; }
    // Sequences the finished map covers, the dropped remainder excluded.
    uint64_t Covered() const { return m_nCovered; }

private:
    void Emit(uint8_t e);

    std::vector<uint8_t> m_Pass1;
    std::vector<uint8_t> m_Out;
    std::vector<Piece> m_Pieces;
    uint64_t m_nCovered = 0;
};

// Calls held(offset, n) for every held run of a map piece; offsets count
// from the piece's map base. Returns the sequences the piece covers.
template <class F>
uint64_t KivAckMapWalk(const uint8_t* map, int len, F held) {
    uint64_t off = 0;
    for (int i = 0; i < len; ++i) {
        const uint8_t e = map[i];
        const uint32_t span = KivAckEntrySpan(e);
        if (span == 0)
            continue;
        if (KivAckEntryKind(e) == kAckKindHeld || KivAckEntryKind(e) == kAckKindHeld63) {
            if (!held(off, span))
                return off + span;
        }
        off += span;
    }
    return off;
}
