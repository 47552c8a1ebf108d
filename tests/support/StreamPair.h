#pragma once
// Two pool-taken streams, each on its own TestEngine, joined by a lossless
// wire in virtual time. The pair stands in for the engine around each
// stream: the receive dispatch (accept of a connect request, acknowledgements
// into the stream's slots, everything else into its read queue, work bits),
// the read walk with the stream's worker pass, the algorithm role's jobs,
// the 1 ms send walk and the 50 ms and 1 s timer passes, and the sender.
//
//   kivtest::StreamPair p;
//   p.Connect();                       // end 0 opens to end 1
//   ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));

#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <functional>

#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "link/ConnectPacket.h"
#include "support/EndpointParts.h"
#include "support/StreamTestEngine.h"
#include "support/VirtualClock.h"

namespace kivtest {

// Event code of a connect outcome (the engine's event delivery).
constexpr int kPairEventConnect = 100;

// The sender of one end: its two lanes, drained onto the wire by the pair.
class PairEngine : public TestEngine {
public:
    void SendKivBuff(CKivBuff* b, KivSendLane lane) override {
        b->AddRef();
        (lane == KivSendLane::kRtp ? urgent : normal).push_back(b);
        sentTypes.push_back(b->GetSendHead()->bType & kUdpTypeMask);
    }
    int SentOfType(int type) const {
        int n = 0;
        for (int t : sentTypes)
            n += t == type;
        return n;
    }
    std::deque<CKivBuff*> urgent, normal;
    std::vector<int> sentTypes;
};

class StreamPair {
public:
    static constexpr int kEnds = 2;
    static constexpr int kSettleRounds = 10000;

    explicit StreamPair(uint16_t id0 = 1, uint16_t id1 = 2) {
        const uint16_t ids[kEnds] = {id0, id1};
        for (int i = 0; i < kEnds; ++i) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(4000 + i));
            a.sin_addr.s_addr = htonl(0x7f000001);
            memcpy(&m_addr[i], &a, sizeof(a));
            m_tcp[i] = TakeStream(m_engine[i], ids[i]);
        }
        GetTimer()->UpdateCachedTickCount();
    }
    ~StreamPair() {
        // As the engine's close: packets still in a send ring hold their
        // stream, so the links are closed before the streams go.
        for (int i = 0; i < kEnds; ++i) {
            if (m_tcp[i]) {
                m_tcp[i]->NotifyLocalClose();
                m_tcp[i]->CloseAllBuffs();
            }
        }
        for (int i = 0; i < kEnds; ++i) {
            DropWire(i);
            m_engine[i].DropJobs();
        }
        for (int i = 0; i < kEnds; ++i)
            if (m_tcp[i])
                m_tcp[i]->Release();
        for (int i = 0; i < kEnds; ++i)
            DropWire(i);
    }

    CKivTcp* Tcp(int i) { return m_tcp[i]; }
    PairEngine& Engine(int i) { return m_engine[i]; }
    VirtualClock& Clock() { return m_clock; }
    // The test's own reference on a stream goes (the stream may then reset).
    void ReleaseTcp(int i) {
        CKivTcp* t = m_tcp[i];
        m_tcp[i] = nullptr;
        t->Release();
    }

    // End 0 opens the link to end 1.
    void Connect() {
        CKivSocket& s = m_tcp[0]->Machine();
        s.ConnectAddr(reinterpret_cast<const sockaddr*>(&m_addr[1]));
        s.StarConnect();
    }
    // Both ends reported connect code 0.
    bool Connected() { return ConnectCode(0) == 0 && ConnectCode(1) == 0; }
    // The first connect code an end reported, -1 when none.
    int ConnectCode(int i) {
        for (const TestEngine::Event& e : m_engine[i].Events())
            if (e.event == kPairEventConnect)
                return e.code;
        return -1;
    }

    // Queues bytes as one message on a channel of an end's machine FIFO and
    // wakes its worker, as the stream's send paths do.
    bool Write(int i, int channel, const unsigned char* data, int len) {
        CKivSocket& s = m_tcp[i]->Machine();
        if (!s.SendBuff(channel, data, len, 0))
            return false;
        s.m_bIdle = 0;
        m_tcp[i]->PostFillBuff(channel);
        return true;
    }

    // Datagrams for an end wait on the wire while it is held.
    void Hold(int i, bool on) { m_hold[i] = on; }

    // Runs everything due now until nothing moves.
    void Settle() {
        for (int round = 0; round < kSettleRounds; ++round) {
            bool moved = false;
            for (int i = 0; i < kEnds; ++i) {
                moved |= Deliver(i);
                moved |= Work(i);
                moved |= m_engine[i].RunJobs() > 0;
            }
            if (!moved)
                return;
        }
        ADD_FAILURE() << "the pair did not settle";
    }
    // Advances virtual time ms by ms, running each millisecond's passes.
    void Run(int ms) {
        for (int k = 0; k < ms; ++k)
            Step();
    }
    template <class P>
    bool RunUntil(P pred, int limitMs = 30000) {
        Settle();
        for (int k = 0; k < limitMs; ++k) {
            if (pred())
                return true;
            Step();
        }
        return pred();
    }
    // The stream's worker pass with what its pending bits hold; false when none.
    bool Work(int i) {
        CKivTcp* t = m_tcp[i];
        if (!t)
            return false;
        const uint64_t bits = t->ListFields().pendingBits.exchange(0);
        if (!bits)
            return false;
        t->ListFields().takenBits.store(bits);
        t->OnArrayReadLoop();
        return true;
    }
    // Datagrams of end i that reached the wire (they are delivered to the
    // other end unless it is held).
    bool Deliver(int from) {
        const int to = 1 - from;
        PairEngine& e = m_engine[from];
        bool moved = false;
        while (!e.urgent.empty() || !e.normal.empty()) {
            std::deque<CKivBuff*>& q = !e.urgent.empty() ? e.urgent : e.normal;
            CKivBuff* b = q.front();
            q.pop_front();
            uint8_t type;
            if (sim::StampForSend(b, type)) {
                size_t len = static_cast<size_t>(b->GetLen());
                if (b->GetBuff()[20] & kUdpTypeTrailer)
                    len += kUdpTailSize;
                m_wire[to].emplace_back(b->GetBuff(), b->GetBuff() + len);
                b->OnSended(GetTimer()->GetTickCount());
            }
            b->Release();
            moved = true;
        }
        if (!m_hold[to] && !m_wire[to].empty()) {
            Release(to);
            moved = true;
        }
        return moved;
    }
    size_t OnWire(int to) const { return m_wire[to].size(); }
    // Keeps a copy of every datagram of this type dispatched to an end.
    void Tap(int to, uint8_t type) { m_tapType[to] = type; }
    const std::vector<std::vector<uint8_t>>& Tapped(int to) const { return m_tapped[to]; }
    // A datagram for an end's receive dispatch, without a worker pass.
    void Inject(int to, const std::vector<uint8_t>& d) { Dispatch(to, d.data(), d.size()); }
    // Hands the held datagrams for end i to its dispatch, without a worker pass.
    void Release(int i) {
        while (!m_wire[i].empty()) {
            std::vector<uint8_t> d = std::move(m_wire[i].front());
            m_wire[i].pop_front();
            Dispatch(i, d.data(), d.size());
        }
    }

private:
    void Step() {
        m_clock.Advance(1);
        GetTimer()->UpdateCachedTickCount();
        ++m_ms;
        for (int i = 0; i < kEnds; ++i) {
            CKivTcp* t = m_tcp[i];
            if (!t)
                continue;
            Pass1ms(t);
            if (m_ms % 50 == 0)
                Pass50ms(i, t);
            if (m_ms % 1000 == 0)
                t->Machine().PostTimer1s();
        }
        Settle();
    }
    // The 1 ms send walk: a stream stays listed while it has something to send.
    void Pass1ms(CKivTcp* t) {
        std::atomic<uint64_t>& listed = t->ListFields().inSendList;
        if (!listed.load())
            return;
        if (t->IsSendIdle() || !t->IsNetStateConnected()) {
            listed.store(0);
            return;
        }
        if (t->IsSendTickDue())
            t->OnArray1MSLoop();
    }
    void Pass50ms(int i, CKivTcp* t) {
        t->OnArray50MSLoop();
        const uint32_t bits = t->Machine().m_nTimerWork.exchange(0);
        if (bits)
            m_engine[i].PostRunEvent(t, DOSENDACKS, nullptr, static_cast<int>(bits));
    }
    void Dispatch(int to, const uint8_t* data, size_t len) {
        CKivTcp* t = m_tcp[to];
        if (!t)
            return;
        GetTimer()->UpdateCachedTickCount();
        if (len > 20 && (data[20] & kUdpTypeMask) == m_tapType[to])
            m_tapped[to].emplace_back(data, data + len);
        CKivBuff* b = GetEmptyKivBuff(static_cast<int>(len));
        b->Bind(data, static_cast<int>(len));
        CKivBuffPTRAutoFree hold(b);
        if (!b->Attatch(0))
            return;
        b->SetFromAddr(reinterpret_cast<const sockaddr*>(&m_addr[1 - to]));
        CKivSocket& s = t->Machine();
        const UdpHead* h = b->EnsureHead();
        const uint8_t type = h->bType & kUdpTypeMask;
        // The accept path: a new request, at the end that did not open.
        if (type == kUdpTypeConnect && h->nSeq == kConnectStepRequest && h->nDesStreamID == 0 && to == 1 &&
            s.GetState() == kLinkIdle) {
            KivConnectFields f;
            if (!KivConnectRead(b->GetBuff(), b->GetLen(), &f))
                return;
            s.m_nConnectID = f.connectId;
            t->SetDesStreamID(f.streamIdBe);
        }
        if (s.IsNetStateConnected())
            s.AddRecvBytes(static_cast<uint32_t>(b->GetLen() - kUdpHeadSize));
        if (type == kUdpTypeAck) {
            if (t->OnRecvAckBuff(b))
                t->RegisterToReadLinks(kTcpSAck);
        } else {
            s.m_RecvQueue.AddBuff(b);
            t->RegisterToReadLinks(kTcpSRead);
        }
    }
    void DropWire(int i) {
        PairEngine& e = m_engine[i];
        for (std::deque<CKivBuff*>* q : {&e.urgent, &e.normal}) {
            for (CKivBuff* b : *q)
                b->Release();
            q->clear();
        }
        m_wire[i].clear();
    }

    VirtualClock m_clock;
    PairEngine m_engine[kEnds];
    CKivTcp* m_tcp[kEnds] = {nullptr, nullptr};
    sockaddr_in6 m_addr[kEnds]{};
    std::deque<std::vector<uint8_t>> m_wire[kEnds];
    bool m_hold[kEnds] = {false, false};
    uint8_t m_tapType[kEnds] = {0, 0};
    std::vector<std::vector<uint8_t>> m_tapped[kEnds];
    uint64_t m_ms = 0;
};

}  // namespace kivtest
