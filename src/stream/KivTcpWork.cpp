// The stream's worker: its passes on the algorithm shard, acknowledgement
// intake on the receiving thread, delivery of what the machine reassembled,
// and the stream jobs of the algorithm role.

#include <algorithm>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/PacketRef.h"
#include "base/SmartYield.h"
#include "base/UdpHead.h"
#include "engine/RefJob.h"
#include "link/AckMap.h"
#include "stream/KivReadEvent.h"
#include "stream/KivTcp.h"

namespace {
// Slots in the order a pass applies them: channel 0 before channel 1, and
// the final acknowledgement of a channel before its continuation.
constexpr int kAckApplyOrder[KivAckBuff::kSlots] = {1, 0, 3, 2};
// Slots 0 and 2 belong to channel 1, slots 1 and 3 to channel 0. kAckApplyOrder holds the same
// indices as plain numbers, so renumbering these constants means rewriting that table and
// AckSlotChannel with them.
constexpr int kAckSlotFinal1 = 0;
constexpr int kAckSlotFinal0 = 1;
constexpr int kAckSlotMore1 = 2;
constexpr int kAckSlotMore0 = 3;
int AckSlotChannel(int slot) { return slot == kAckSlotFinal1 || slot == kAckSlotMore1 ? 1 : 0; }

// Stream event codes (the engine's event delivery).
constexpr int kEventRead = 102;
constexpr int kEventMsgRead = 104;

// Times stored from here into m_tLastRecv are later subtracted from GetTickCount readings in
// CheckMpRecoverWindow, so both clocks have to share one unit and one origin.
uint64_t CachedNow() { return static_cast<uint64_t>(GetTimer()->GetCachedTickCount()); }
}  // namespace

// ---------------------------------------------------------------- worker pass

void CKivTcp::OnArrayReadLoop() {
    // The bits stay set while the pass runs and are reloaded between steps, because the media step
    // clears fill bits it has already satisfied. They are zeroed at the very end.
    std::atomic<uint64_t>& taken = m_ListFields.takenBits;
    // One entry per channel. Further down an entry only matters as zero or nonzero: nonzero means
    // the channel is filled again in this pass.
    int64_t freed[2] = {0, 0};
    bool ackFreed = false;
    if (taken.load(std::memory_order_seq_cst) & kTcpSAck) {
        CKivPassTick pass;  // one clock reading for the buffers the acknowledgements free
        KivAckBuff acks;
        GetAckBuff(acks);
        for (int slot : kAckApplyOrder) {
            CKivBuff* a = acks.slot[slot];
            if (!a)
                continue;
            // Clears the receive stall, applies the acknowledgement to the
            // send channel its type names and leaves the frozen state.
            freed[AckSlotChannel(slot)] += m_Sock.OnAck(a);
            // What GetAckBuff hands out belongs to the pass, so each buffer is released once
            // applied. ClearAckSlots does the same for slots that no pass will take.
            a->Release();
        }
        // Acknowledgements that freed nothing neither refresh the receive time nor set ackFreed,
        // so they do not start a media pass or ask the application for more data.
        if (freed[0] || freed[1]) {
            m_Sock.m_tLastRecv = CachedNow();
            ackFreed = true;
        }
    }
    if (taken.load(std::memory_order_seq_cst) & kTcpSRead)
        DoReadBuffs();
    // The media push also sends when acknowledgements freed room, before the channels are
    // filled, so what it hands over goes out in this pass.
    const bool mediaBit = (taken.load(std::memory_order_seq_cst) & kTcpSMediaPush) != 0;
    bool media = mediaBit;
    if (mediaBit || ackFreed) {
        // The result tells which channels the push fed: 1 is both, 2 is channel 1 alone, 3 is
        // channel 0 alone. With 3, for example, freed[0] goes up and kTcpSFillMsg is cleared,
        // while freed[1] and kTcpSFillData stay as they were.
        const int r = DoMediaPass(mediaBit);
        media = media || r != 0;
        if (r == 1 || r == 3) {
            ++freed[0];
            taken.fetch_and(~static_cast<uint64_t>(kTcpSFillMsg), std::memory_order_seq_cst);
        }
        if (r == 1 || r == 2) {
            ++freed[1];
            taken.fetch_and(~static_cast<uint64_t>(kTcpSFillData), std::memory_order_seq_cst);
        }
    }
    // Taken after the media step so that it lacks the fill bits cleared there. The send test below
    // still fires for those passes, through the media flag.
    const uint64_t bits = taken.load(std::memory_order_seq_cst);
    if (m_bMpMaster.load()) {
        if (bits & (kTcpSMpRead | kTcpSRead))
            DoMpReadBuffs();
        // Acknowledgements on the master's own link start the multipath write pass as well. If
        // that pass makes progress, both channels are filled and the pass counts as one that freed
        // room.
        if (bits & (kTcpSMpWrite | kTcpSAck)) {
            if (DoMpWriteBuffs()) {
                ++freed[0];
                ++freed[1];
                ackFreed = true;
            }
        }
    }
    if (bits & kTcpSFillMsg)
        ++freed[0];
    if (bits & kTcpSFillData)
        ++freed[1];
    int room = 0;
    if (freed[0])
        room |= m_Sock.FillChannelBuffs(0);
    if (freed[1])
        room |= m_Sock.FillChannelBuffs(1);
    if (room)
        SetEvent();
    // Sending here needs a media result or a fill bit. A pass that merely applied acknowledgements
    // fills its channels and signals room, but does not come through this branch.
    if ((media || (bits & (kTcpSFillMsg | kTcpSFillData))) && m_Sock.IsNetStateConnected()) {
        m_Sock.SendBuffs();
        RegisterToSendList();
    }
    if (ackFreed && room) {
        if (IKivTcpSink* sink = GetTcpSink()) {
            CCallBackTimeOut w("m_pTembrix->m_pKivTcpSink->OnStreamNeedMoreData", kCallBackMs);
            sink->OnStreamNeedMoreData(this, 0);
        }
    }
    if (ackFreed && m_bFileMode && !m_LinkState.m_bMultipathMember)
        m_File.CheckTransFiles();
    taken.store(0, std::memory_order_seq_cst);
}

// Drains the receive queue in batches until a batch comes back short or kReadPassMax is reached.
// The limit is tested after a whole batch, so a pass can overshoot it by up to kReadBatch - 1
// packets.
void CKivTcp::DoReadBuffs() {
    CTempArray<CKivBuff>& q = m_Sock.m_RecvQueue;
    if (q.GetCount() <= 0)
        return;
    m_Sock.m_tLastRecv = CachedNow();
    m_Sock.m_bSilence = 0;
    m_Sock.ResetReadBuffsCount();
    CKivBuff* batch[kReadBatch];
    int took = 0;
    for (;;) {
        const int n = q.GetNBuff(batch, kReadBatch);
        for (int i = 0; i < n; ++i) {
            m_Sock._OnRead(batch[i]);
            batch[i]->Release();
        }
        m_Sock.m_Info.m_nRecvPackets += static_cast<uint64_t>(n);
        took += n;
        // A short batch means the queue ran empty at that moment, so the acknowledgement threshold
        // is skipped and the closing call below sends what is due.
        if (n < kReadBatch)
            break;
        // Acknowledgements go out during a long pass only where enough
        // piled up; the pass ends with the rest.
        if (m_Sock.IsNetStateConnected())
            m_Sock.SendChannelAcks(kAckBatchThreshold);
        if (took >= kReadPassMax)
            break;
    }
    // A threshold of 1 flushes even a single outstanding acknowledgement, so none is left waiting
    // for the next batch of packets.
    if (took > 0 && m_Sock.IsNetStateConnected())
        m_Sock.SendChannelAcks(1);
    if (q.GetCount() <= 0)
        return;
    // The rest waits for the next pass, so the shard's other streams get
    // theirs. Pending bits mean the stream is in the read table already:
    // the read walk, which would take them, runs on this thread.
    std::atomic<uint64_t>& pending = m_ListFields.pendingBits;
    if (pending.load(std::memory_order_seq_cst) != 0)
        pending.fetch_or(kTcpSRead, std::memory_order_seq_cst);
    else
        RegisterToReadLinks(kTcpSRead);
}

void CKivTcp::OnArray1MSLoop() {
    if (m_Sock.IsNetStateConnected())
        m_Sock.SendBuffs();
}

// Runs for a disconnected stream too: the socket timer, the media wake-up and the receive window
// watch do not depend on the link, while the application is offered a chance to fill only when it
// is connected.
void CKivTcp::OnArray50MSLoop() {
    m_Sock.PostTimer50();
    WakeMediaIfQueued();
    if (m_Sock.IsNetStateConnected())
        OnStreamChancetoFillBuff();
    WatchRecvWindow();
}

// ---------------------------------------------------------------- acknowledgements

int CKivTcp::OnRecvAckBuff(CKivBuff* ack) {
    if (!ack)
        return 0;
    KivAckFields f;
    if (!KivAckParse(ack->GetBuff(), ack->GetLen(), &f)) {
        DebugStr("tcp %u acknowledgement refused: %d bytes\n", static_cast<unsigned>(GetStreamID()), ack->GetLen());
        return 0;
    }
    m_Sock.m_Info.m_nAcksRecv += 1;
    const int ch = (f.bType & kUdpTypeChannel) ? 1 : 0;
    m_tLastAck[ch].store(CachedNow(), std::memory_order_relaxed);
    // The window arrives as an unsigned 32-bit value and is capped before the signed cast.
    // 0x80000000, for example, becomes 2147483647 instead of a negative window. Channel 0
    // acknowledgements leave the remote window alone.
    if (ch == 1) {
        // A window that reopens restarts sending; the worker does it.
        SetRemoteRecvWindow(static_cast<int32_t>(std::min<uint32_t>(f.nWindow, INT32_MAX)), 1);
    }
    const int slot = f.bContinuation ? (ch ? kAckSlotMore1 : kAckSlotMore0) : (ch ? kAckSlotFinal1 : kAckSlotFinal0);
    // A return of 1 means the acknowledgement was parked, not applied: OnAck runs later, when
    // OnArrayReadLoop takes the slot.
    m_AckSlots[slot].Update(ack);
    return 1;
}

// The slots are emptied one after another, not as one snapshot, so an acknowledgement arriving
// meanwhile may fall into this set or the next. The caller must release each non-null entry.
void CKivTcp::GetAckBuff(KivAckBuff& out) {
    for (int i = 0; i < KivAckBuff::kSlots; ++i)
        out.slot[i] = m_AckSlots[i].Take();
}

void CKivTcp::ClearAckSlots() {
    KivAckBuff left;
    GetAckBuff(left);
    for (CKivBuff* b : left.slot)
        if (b)
            b->Release();
}

// ---------------------------------------------------------------- delivery

void CKivTcp::FireEvent(int event, CPacketRef* pkt, int code) {
    if (IsLocalClose())
        return;
    if (!m_pTembrix) {
        DebugStr("Tembrix pt wrong\n");
        return;
    }
    m_pTembrix->FireEventV(event, this, pkt, code, nullptr);
}

// Channel 0 always becomes event 104. Channel 1 goes to the file transfer in file mode, otherwise
// to a bound read pin, and to event 102 only when neither takes it.
void CKivTcp::OnEventBuffsV(CPacketRef* msg, long frame, int channel) {
    if (!msg)
        return;
    const int code = frame ? 1 : 0;
    if (channel == 0) {
        FireEvent(kEventMsgRead, msg, code);
        return;
    }
    if (m_bFileMode) {
        m_File.OnKivFileReadMessage(msg);
        return;
    }
    // Counted before the pointer is read (both seq_cst): UnbindReadPin's
    // store of null and its wait for a zero count then leave no delivery
    // that could still reach the unhooked pin.
    m_nReadPinCalls.fetch_add(1, std::memory_order_seq_cst);
    if (IKivReadEvent* pin = m_pReadPin.load(std::memory_order_seq_cst)) {
        CKivBuff* whole = kiv_packetref_trygetcontiguousbuff(msg);
        if (whole) {
            const int len = whole->GetLen();
            // The whole length is charged as pending first and then reduced by what the pin
            // reports as used, capped at the length. For 1000 bytes, a report of 1200 takes off
            // 1000, and a report of 0 or less leaves all 1000 pending.
            UpdateRecvPendingSize(len, 1);
            const long used = pin->OnKivTcpReadBuff(whole);
            if (used > 0)
                UpdateRecvPendingSize(-static_cast<int>(std::min<long>(used, len)), 1);
            whole->Release();
        }
        m_nReadPinCalls.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    m_nReadPinCalls.fetch_sub(1, std::memory_order_seq_cst);
    FireEvent(kEventRead, msg, code);
}

// Clears the pin only if it is still the one given, but waits for running deliveries either way.
// It must not be called from inside a pin's OnKivTcpReadBuff on this stream, because that delivery
// is itself counted and the wait would never end.
void CKivTcp::UnbindReadPin(IKivReadEvent* pin) {
    IKivReadEvent* expect = pin;
    m_pReadPin.compare_exchange_strong(expect, nullptr, std::memory_order_seq_cst);
    int c = 0;
    while (m_nReadPinCalls.load(std::memory_order_seq_cst) != 0)
        SmartYield(c);
}

void CKivTcp::OnUnSafeBuffRec(CKivBuff* buff) {
    // A packet that is nothing but a header passes this test and reaches the sink with length 0.
    if (!buff || buff->GetLen() < kUdpHeadSize || !m_Sock.IsNetStateConnected())
        return;
    if (IKivTcpSink* sink = GetTcpSink()) {
        CCallBackTimeOut w("OnUnSafeStreamRead", kCallBackMs);
        sink->OnUnSafeStreamRead(this, buff->GetBuff() + kUdpHeadSize, buff->GetLen() - kUdpHeadSize);
    }
}

void CKivTcp::OnStreamChancetoFillBuff() {
    if (IKivTcpSink* sink = GetTcpSink()) {
        CCallBackTimeOut w("OnStreamChancetoFillBuff", kCallBackMs);
        sink->OnStreamChancetoFillBuff(this);
    }
}

void CKivTcp::OnStreamLinkIdle() {
    if (IKivTcpSink* sink = GetTcpSink()) {
        CCallBackTimeOut w("OnStreamLinkIdle", kCallBackMs);
        sink->OnStreamLinkIdle(this);
    }
}

void CKivTcp::OnKivReadMsgEvent(const unsigned char* data, long len) {
    if (IKivTcpSink* sink = GetTcpSink()) {
        CCallBackTimeOut w("OnStreamMsgRead", kCallBackMs);
        sink->OnStreamMsgRead(this, data, static_cast<int>(len));
    }
}

void CKivTcp::OnKivWriteMsgEvent(const unsigned char* data, long len) {
    if (IKivTcpSink* sink = GetTcpSink()) {
        CCallBackTimeOut w("OnStreamMsgWrite", kCallBackMs);
        sink->OnStreamMsgWrite(this, data, static_cast<int>(len));
    }
}

// ---------------------------------------------------------------- jobs

void CKivTcp::OnAlgoJob(CRefJob* job) {
    switch (kiv_job_gettype(job)) {
        case DOPOSTEVENT:
            DoPostEventJob(job);
            break;
        case DOPROCESSFILECMD:
            DoProcessFileCmdJob(job);
            break;
        case DOSTOPFILE:
            // A nonzero job code stops the sending side of the file transfer, zero the receiving
            // side.
            if (kiv_job_getcode(job))
                m_File.StopSendFile();
            else
                m_File.StopRecieveFile();
            break;
        case DOFILEREADDONE:
            m_File.FileReadDone();
            break;
        case DOLOCALCLOSE:
            // A member first copies its unacknowledged buffers to the master, since InternalClose
            // below ends this stream and the session may go on over other links.
            if (IsMpMember()) {
                CpyResendBuffToMaster(2);
                if (!m_bMpMaster.load()) {
                    // A closed path leaves its master's coordinator at once.
                    if (CKivTcp* m = FindTcp(m_nMasterStreamID.load())) {
                        // The master is told to re-examine its session only if the coordinator
                        // really held this path, so a path that had already been forgotten causes
                        // no second DOMPBROKEN.
                        if (m != this && m->m_Mp.coord.ForgetSub(GetStreamID()))
                            PostKivInteralEvent(m, DOMPBROKEN, 0, 0);
                        m->Release();
                    }
                }
            }
            InternalClose();
            break;
        case DOMPBROKEN:
            OnMpBroken();
            break;
        case DOMPRESEND:
            AddMpReSendBuffs(kiv_job_getcode(job));
            break;
        case DOMPRECOVEREXPIRE:
            DoMpRecoverExpire();
            break;
        case DOREMOTECLOSE:
            DoRemoteClose();
            break;
        case DODELAYCLOSE:
            DoDelayClose();
            break;
        case DOCHECKALIVE:
            if (kiv_job_getcode(job) == 1 && IsConnected()) {
                if (IKivTcpSink* sink = GetTcpSink()) {
                    CCallBackTimeOut w("OnCheckAlive", kCallBackMs);
                    sink->OnCheckAlive(this, 1, kiv_job_getuserdata(job));
                }
            }
            break;
        case DOPOSTDELAYCLOSE:
            // Without a connected link there is nothing to wait for, so a delayed close turns into
            // an immediate one.
            if (m_Sock.IsNetStateConnected())
                m_Sock.PostDelayCloseEvent(kiv_job_getcode(job));
            else
                InternalClose();
            break;
        case DOTRIGBROKENEVENT:
            DoTrigBroken();
            break;
        case DOWNDUPDATE:
            OnWindowUpdateJob();
            break;
        default:
            break;
    }
}
