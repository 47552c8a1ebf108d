#pragma once
// The engine's side of one stream as the protocol harnesses run it: the
// receive dispatch of a checked datagram, the worker pass on the algorithm
// thread and the 1 ms pacer question. One copy, so every harness drives the
// machine the way the engine does.

#include <algorithm>
#include <cstdint>

#include "base/FrameTimer.h"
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
    // Once per datagram that reaches a stream, before the stream handles it.
    GetTimer()->UpdateCachedTickCount();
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

// The stream's worker pass: the taken acknowledgements (released here), the
// read queue, the acknowledgements the reads asked for, the application's
// turn, the FIFOs into the channels and one pacer turn. When it took anything
// in, the pass records recvTime() (read after the acknowledgements) as the
// last receive time; a pass woken by the application or a job does not.
template <class RecvTime, class AppTurn>
void RunWorkerPass(CKivSocket& s, CKivBuff* const* acks, int nAcks, RecvTime&& recvTime, AppTurn&& appTurn) {
    bool took = false;
    for (int i = 0; i < nAcks; ++i) {
        if (CKivBuff* a = acks[i]) {
            took = true;
            s.OnAck(a);
            a->Release();
        }
    }
    CKivBuff* b = nullptr;
    if (s.m_RecvQueue.Dequeue(b) <= 0)
        b = nullptr;
    if (took || b) {
        s.m_tLastRecv = recvTime();
        s.m_bSilence = 0;
    }
    s.ResetReadBuffsCount();
    while (b) {
        s._OnRead(b);
        b->Release();
        b = nullptr;
        if (s.m_RecvQueue.Dequeue(b) <= 0)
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
