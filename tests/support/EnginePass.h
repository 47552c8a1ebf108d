#pragma once
// The engine's side of one stream as the protocol harnesses run it: the
// receive dispatch of a checked datagram, the worker pass on the algorithm
// thread and the 1 ms pacer question. One copy, so every harness drives the
// machine the way the engine does.

#include <algorithm>
#include <cstdint>

#include "base/KivBuff.h"
#include "base/UdpHead.h"
#include "link/AckMap.h"
#include "link/KivSocket.h"

namespace sim {

// Receive dispatch of a datagram whose header passed Attatch: payload bytes
// counted on a connected link, an acknowledgement's window given to the
// stream and the acknowledgement handed to putAck (its slot keeps only the
// newest), anything else into the read queue.
template <class PutAck>
void DispatchToMachine(CKivSocket& s, CKivBuff* b, PutAck&& putAck) {
    if (s.IsNetStateConnected())
        s.AddRecvBytes(static_cast<uint32_t>(b->GetLen() - kUdpHeadSize));
    if ((b->EnsureHead()->bType & kUdpTypeMask) == kUdpTypeAck) {
        KivAckFields f;
        if (KivAckParse(b->GetBuff(), b->GetLen(), &f))
            s.Stream()->SetRemoteRecvWindow(static_cast<int32_t>(std::min<uint32_t>(f.nWindow, INT32_MAX)), 0);
        putAck(b);
    } else {
        s.m_RecvQueue.AddBuff(b);
    }
}

// The stream's worker pass after datagrams arrived: the taken
// acknowledgements (released here), the read queue, the acknowledgements the
// reads asked for, the application's turn, the FIFOs into the channels and
// one pacer turn. recvTime() gives the receive time the pass records, read
// after the acknowledgements.
template <class RecvTime, class AppTurn>
void RunWorkerPass(CKivSocket& s, CKivBuff* const* acks, int nAcks, RecvTime&& recvTime, AppTurn&& appTurn) {
    for (int i = 0; i < nAcks; ++i) {
        if (CKivBuff* a = acks[i]) {
            s.OnAck(a);
            a->Release();
        }
    }
    s.m_tLastRecv = recvTime();
    s.m_bSilence = 0;
    s.ResetReadBuffsCount();
    CKivBuff* b = nullptr;
    while (s.m_RecvQueue.Dequeue(b) > 0 && b) {
        s._OnRead(b);
        b->Release();
        b = nullptr;
    }
    if (s.IsNetStateConnected())
        s.SendChannelAcks(1);
    appTurn();
    s.FillChannelBuffs(0);
    s.FillChannelBuffs(1);
    if (s.IsNetStateConnected())
        s.SendBuffs();
}

// The 1 ms pass: whether a pacer turn is due for a stream with data to send.
inline bool PacerTurnDue(CKivSocket& s) { return s.IsNetStateConnected() && !s.m_bIdle.Get() && s.IsSendTickDue(); }

}  // namespace sim
