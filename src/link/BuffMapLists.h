#pragma once
// The window store of a channel: a fixed ring of packet slots indexed by
// sequence modulo the ring size, with running byte totals. On the send side
// it also decides what to transmit within a byte budget. There is no resend
// timer: a sent packet is resent once the peer has echoed a transmit counter
// far enough past the packet's own; tail probes (CChannel) cover the end of
// a burst. Used only on the owning stream's protocol thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "link/Relaxed.h"

class CKivBuff;
class CChannel;
class CFifoArray;
class IChannelOwner;

// One bit per ring slot.
class CSlotBits {
public:
    void Assign(uint32_t n) { m_w.assign((n + 63) / 64, 0); }
    void Free() { std::vector<uint64_t>().swap(m_w); }
    void ClearAll() { std::fill(m_w.begin(), m_w.end(), 0); }
    bool Test(uint32_t i) const { return (m_w[i >> 6] >> (i & 63)) & 1; }
    void Set(uint32_t i) { m_w[i >> 6] |= 1ull << (i & 63); }
    void Reset(uint32_t i) { m_w[i >> 6] &= ~(1ull << (i & 63)); }
    void Put(uint32_t i, bool on) { on ? Set(i) : Reset(i); }
    uint64_t Word(uint32_t w) const { return m_w[w]; }

private:
    std::vector<uint64_t> m_w;
};

class CBuffMapLists {
public:
    // Bandwidth-delay estimates at or below this many bytes resend at distance 1.
    static constexpr int64_t kSmallBdpBytes = 15359;
    // Budget of a probe after a duplicate ACK.
    static constexpr int kThreeByteBudget = 3;

    CBuffMapLists() = default;
    virtual ~CBuffMapLists();
    CBuffMapLists(const CBuffMapLists&) = delete;
    CBuffMapLists& operator=(const CBuffMapLists&) = delete;

    void InitPt(IChannelOwner* owner) { m_pOwner = owner; }
    void SetChannel(CChannel* ch) { m_pChannel = ch; }
    void InitPTSize(uint32_t n);

    // 1 stored (with a reference of the ring's own); 0 when the slot is taken.
    int Add(CKivBuff* buff);
    // 1 removed; bytes leave the held and acknowledged totals.
    int Remove(uint32_t seq, int bytes);
    int GetCount() const { return m_nCount; }
    uint32_t GetSize() const { return m_nSize; }
    // The packet held under exactly this sequence (not just its slot), or
    // null. Reads the ring's own arrays only, not the packet.
    CKivBuff* Find(uint32_t seq) const {
        if (m_Slots.empty())
            return nullptr;
        const uint32_t i = seq % m_nSize;
        CKivBuff* b = m_Slots[i];
        return b && m_SlotSeq[i] == seq ? b : nullptr;
    }
    // For walks in sequence order without a division per step: the slot
    // index of seq, the next index, and whether index idx holds exactly seq.
    uint32_t SlotIndex(uint32_t seq) const { return m_nSize ? seq % m_nSize : 0; }
    uint32_t NextIndex(uint32_t idx) const { return idx + 1 == m_nSize ? 0 : idx + 1; }
    bool HeldAt(uint32_t idx, uint32_t seq) const { return m_Slots[idx] && m_SlotSeq[idx] == seq; }
    CKivBuff* AtIndex(uint32_t idx) const { return m_Slots[idx]; }
    bool KnownAckedAt(uint32_t idx) const { return m_Acked.Test(idx); }
    // Whether the packet held under seq (Find non-null) is known to be
    // acknowledged, without reading the packet.
    bool KnownAcked(uint32_t seq) const { return !m_Slots.empty() && m_Acked.Test(seq % m_nSize); }
    // The packet held under seq has just been acknowledged.
    void NoteAcked(uint32_t seq) {
        if (!m_Slots.empty())
            m_Acked.Set(seq % m_nSize);
    }

    // Walks of the window a word of slots at a time. A channel keeps its
    // window exactly as large as the ring and stores only sequences inside
    // it, so a held slot of the window always holds that slot's sequence.
    //
    // Consecutive slots from idx in ring order (wrapping) that are held
    // (held true) or empty, at most max.
    uint32_t RunLength(uint32_t idx, bool held, uint32_t max) const;
    // From idx over at most n slots in ring order, up to the first empty
    // slot and at most max held ones: calls fn(index) for each held slot not
    // known to be acknowledged, in order. Returns the held slots passed.
    template <class F>
    uint32_t ForEachUnacked(uint32_t idx, uint32_t n, uint32_t max, F fn) const;
    // The slot of seq, whatever sequence it holds.
    CKivBuff* Slot(uint32_t seq) const { return m_Slots.empty() ? nullptr : m_Slots[seq % m_nSize]; }

    void OnCheckedBuff(int channel, int bytes);
    void ClearElems();

    int GetMaxResendSpace(int channel);
    int SendBuffs(int& newBytes, uint32_t start, int& budget, const uint32_t& echoed, int channel);
    int SendOneByte(int& newBytes, uint32_t start, const uint32_t& echoed, int channel,
                    std::atomic<uint64_t>* sendTime);
    int SendThreeByte(int& newBytes, uint32_t start, const uint32_t& echoed, int channel,
                      std::atomic<uint64_t>* sendTime);
    void MarkNoSendBuffsToFinBuff(uint32_t start);
    // Clones of the unacknowledged data packets go to out (one reference
    // each); every slot is emptied.
    void CpyBuffListAndClean(uint32_t start, std::vector<CKivBuff*>& out);
    // Appends a copy of every held packet from start (up to the first empty
    // slot) to fifo, for resending through the multipath master; the ring is
    // left as it is. Returns the number of packets copied.
    int CpyBuffList(uint32_t start, CFifoArray* fifo);

    // Held and acknowledged bytes are also read by the application's
    // back-pressure checks; one thread writes them (load and store, no RMW).
    KivRelaxed<int32_t> m_nHeldBytes{0};
    int32_t m_nInFlight = 0;
    KivRelaxed<int32_t> m_nAckedBytes{0};
    int32_t m_bReorder = 0;

private:
    // A transmission the sender has finished: the packet at seq went out
    // with transmit counter idx.
    struct SentMark {
        uint32_t idx;
        uint32_t seq;
    };
    // Transmit-counter order (wrapping).
    struct IdxBefore {
        bool operator()(const SentMark& a, const SentMark& b) const { return static_cast<int32_t>(a.idx - b.idx) < 0; }
    };

    // Window order (wrapping).
    struct SeqBefore {
        bool operator()(const SentMark& a, const SentMark& b) const { return static_cast<int32_t>(a.seq - b.seq) < 0; }
    };

    // A queue taken from the front, in one vector: unlike a deque it costs
    // nothing until the first entry (a stream has eight of these).
    class SentQueue {
    public:
        typedef std::vector<SentMark>::iterator iterator;
        bool empty() const { return m_nHead == m_v.size(); }
        const SentMark& front() const { return m_v[m_nHead]; }
        const SentMark& back() const { return m_v.back(); }
        iterator begin() { return m_v.begin() + static_cast<std::ptrdiff_t>(m_nHead); }
        iterator end() { return m_v.end(); }
        void push_back(const SentMark& m) { m_v.push_back(m); }
        void insert(iterator at, const SentMark& m) { m_v.insert(at, m); }
        void clear() {
            m_v.clear();
            m_nHead = 0;
        }
        void pop_front() {
            if (++m_nHead == m_v.size()) {
                clear();
            } else if (m_nHead >= kCompactFrom && m_nHead * 2 >= m_v.size()) {
                // The taken half goes: each entry is moved at most once more.
                m_v.erase(m_v.begin(), begin());
                m_nHead = 0;
            }
        }

    private:
        static constexpr size_t kCompactFrom = 256;
        std::vector<SentMark> m_v;
        size_t m_nHead = 0;
    };

    void AddSent(const SentMark& m);
    // The packet at m.seq is held, unacknowledged, and its last finished
    // transmission is m's.
    bool StillSentAs(const SentMark& m, uint32_t start) const;
    static int Payload(CKivBuff* b);
    bool Due(CKivBuff* b, uint32_t echoed, int r) const;
    int SendNew(CKivBuff* b, int channel, int& newBytes);
    int Resend(CKivBuff* b, int channel);
    int SendRepair(CKivBuff* b);
    void Wake(int sent);
    void DropAll();
    // The slot arrays are made by the first packet stored: an idle window
    // costs nothing but its size.
    void Allocate();
    // Empties the ring and gives its arrays back; the size stays.
    void FreeSlots();
    void ForgetScanState();
    void NoteRepairs(uint32_t seq, CKivBuff* b);
    void CollectSent(uint32_t start);
    // False when the walk ends behind the cursor (budget spent or a gap).
    bool SendBuffsBehindCursor(int& sent, uint32_t start, int& budget, const uint32_t& echoed, int channel, int r,
                               uint32_t limit);

    std::vector<CKivBuff*> m_Slots;
    // The header sequence of each held packet, beside its slot: lookups and
    // walks stay in these two arrays. A held packet's sequence never changes.
    std::vector<uint32_t> m_SlotSeq;
    // Which slots hold a packet.
    CSlotBits m_Held;
    // Set once a held packet is acknowledged, so the acknowledgement walks
    // pass over what they already applied without reading the packets.
    CSlotBits m_Acked;
    // What SendBuffs needs to visit only the packets it acts on, with the
    // decisions of a walk from the window base. Every packet in [start,
    // cursor) has been handed to the sender; of those only the ones due for
    // a resend and the ones holding repair packets act. Handed packets wait
    // in m_Handed until the sender has stamped them, then their transmit
    // counters enter m_Resend. Entries go stale when a packet is
    // acknowledged, removed or handed again; they are checked when used.
    std::vector<uint32_t> m_Handed;
    SentQueue m_Resend;              // ascending transmit counters
    std::vector<uint32_t> m_Repair;  // ascending sequences
    std::vector<SentMark> m_Due;     // due candidates, in window order
    uint32_t m_nCursor = 0;
    bool m_bCursor = false;
    IChannelOwner* m_pOwner = nullptr;
    CChannel* m_pChannel = nullptr;
    uint32_t m_nSize = 0;
    // Read by the application thread (residual-buffer test) while the worker changes it.
    KivRelaxed<int32_t> m_nCount{0};
};

template <class F>
uint32_t CBuffMapLists::ForEachUnacked(uint32_t idx, uint32_t n, uint32_t max, F fn) const {
    const uint32_t todo = n < max ? n : max;
    uint32_t passed = 0;
    if (m_Slots.empty())
        return 0;  // every slot empty
    while (passed < todo) {
        const uint32_t w = idx >> 6, bit = idx & 63;
        const uint32_t span = std::min({64 - bit, m_nSize - idx, todo - passed});
        uint64_t mask = (span == 64 ? ~0ull : (1ull << span) - 1) << bit;
        const uint64_t held = m_Held.Word(w) & mask;
        const uint64_t empty = ~held & mask;
        uint32_t run = span;
        if (empty) {
            run = static_cast<uint32_t>(__builtin_ctzll(empty)) - bit;
            mask = run ? ((1ull << run) - 1) << bit : 0;
        }
        // Taken before the calls: fn may mark the slots it is given.
        for (uint64_t open = held & ~m_Acked.Word(w) & mask; open; open &= open - 1)
            fn((w << 6) + static_cast<uint32_t>(__builtin_ctzll(open)));
        passed += run;
        if (empty)
            break;
        idx += span;
        if (idx == m_nSize)
            idx = 0;
    }
    return passed;
}
