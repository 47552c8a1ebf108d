#pragma once
// What the channels need of their protocol machine and its stream. The
// machine implements it; the channels, their rings and the ACK logic see
// nothing else of it. Everything here runs on the stream's protocol thread.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "link/Relaxed.h"

class CKivBuff;
class CKivInfo;
class CRtt;
class CWindowControl;
class CBewCounter;

// The stream's own figures that the link layer reads and writes. The stream
// embeds one; until it exists, whoever drives the channels owns it.
class CKivStreamLinkState {
public:
    // The stream's default flow-control window: a fresh peer may send this much.
    static constexpr int32_t kDefaultRecvWindow = 13631488;

    // Peer's free receive window. 0 (or less, stored as 0) means closed: the
    // byte channel takes no new data until a later figure opens it again.
    int32_t GetRemoteRecvWindow() const { return m_nRemoteRecvWindow.load(std::memory_order_relaxed); }
    // 1 when the window was closed and this figure opens it (sending resumes).
    int SetRemoteRecvWindow(int32_t w) {
        if (w < 0)
            w = 0;
        // Relaxed: a figure on its own; the protocol thread acts on it, others only read it.
        const int32_t old = m_nRemoteRecvWindow.exchange(w, std::memory_order_relaxed);
        return old <= 0 && w > 0 ? 1 : 0;
    }
    bool IsRemoteWindowClosed() const { return GetRemoteRecvWindow() <= 0; }

    void Reset() {
        m_nRemoteRecvWindow.store(kDefaultRecvWindow, std::memory_order_relaxed);
        m_nBdpBytes = kResetBdpBytes;
        m_nBdpPackets = 1;
        m_bDelayedClose = false;
        m_bDataAccept = true;
        m_bFecRecving = false;
        m_bMultipathMember = false;
        m_nMpMarkFrom[0] = m_nMpMarkFrom[1] = 0;
        m_bMpGatePassed[0] = m_bMpGatePassed[1] = true;
    }

    static constexpr int64_t kResetBdpBytes = 1024;

    // Bandwidth-delay estimate, written by the bandwidth estimator; the
    // application's back-pressure checks read it.
    KivRelaxed<int64_t> m_nBdpBytes{kResetBdpBytes};
    int32_t m_nBdpPackets = 1;
    // Close was given a non-zero delay; set by the stream's Close on the
    // application's thread, read by the protocol thread.
    std::atomic<bool> m_bDelayedClose{false};
    bool m_bDataAccept = true;   // byte-channel data is taken in
    bool m_bFecRecving = false;  // the peer sent FEC material
    // Set when the stream joins a multipath session, on any thread; read by
    // its protocol thread and by the paths filling from it.
    std::atomic<bool> m_bMultipathMember{false};
    // A master's own link marks the packets of its queues from these
    // message indexes on (per channel); those queued before it joined a
    // session travel unmarked, in order on that link.
    std::atomic<uint32_t> m_nMpMarkFrom[2] = {{0}, {0}};
    // Paths take a master's packets only from m_nMpMarkFrom on: the ones
    // before go over the master's own link, in order with what it sent
    // before. Set once the queue's front reached that index.
    std::atomic<bool> m_bMpGatePassed[2] = {{true}, {true}};

private:
    std::atomic<int32_t> m_nRemoteRecvWindow{kDefaultRecvWindow};
};

class IChannelOwner {
public:
    virtual CKivStreamLinkState* LinkState() = 0;
    virtual CRtt* ChanRtt() = 0;
    // Null where no rate control runs (the channels then skip its feed).
    virtual CWindowControl* ChanRate() = 0;
    virtual CBewCounter* ChanBewCounter() = 0;
    // Statistics of the multipath master (the stream itself on a single path).
    virtual CKivInfo* ChanInfo() = 0;
    // A word of the stream configuration record (4 expected loss, 8 game mode).
    virtual int32_t ChanCfgWord(int word) = 0;
    // Average delivered rate of the byte channel, bytes per second.
    virtual int64_t ChanAvgDeliveryRate() = 0;
    virtual uint16_t ChanDesStreamID() = 0;
    // Peer identity for the per-peer loss record: the instance key the peer
    // sent in its connect packet and the address it speaks from.
    virtual uint64_t ChanPeerKey() = 0;
    virtual const sockaddr* ChanRemoteAddr() = 0;
    virtual int32_t ChanRecvRemainingWindow() = 0;

    // Protocol machine state.
    virtual bool ChanPostFin() = 0;       // the local FIN has been posted
    virtual bool ChanFinRecv() = 0;       // a FIN completed
    virtual bool ChanFrozen() = 0;        // byte-channel send freeze
    virtual bool ChanSilence() = 0;       // receive silence
    virtual bool ChanHoldDelivery() = 0;  // active opener still half-open
    virtual bool ChanRecvQueuePending() = 0;
    virtual int32_t GetMaxUnOrderDis(int channel) = 0;
    virtual void SetUnOrderDis(int32_t d) = 0;
    virtual void SetLastLoss(int32_t p) = 0;
    virtual void SetPeerMinLoss(int32_t p) = 0;
    virtual int32_t GetLastLoss() = 0;
    virtual bool ChanRateModeS() = 0;
    // In-order delivery or acknowledged send on a channel.
    virtual void ChanProgress(int channel) = 0;

    // Packet paths.
    virtual void OnSendNewBuff(int channel, CKivBuff* buff) = 0;
    // Send state 1, the send channel's OnSendBuffBefore, then RowSendBuff.
    virtual void InternalSendKivBuff(const int& channel, CKivBuff* buff) = 0;
    // Queue a finished packet for the sender; the sender takes its own reference.
    virtual void RowSendBuff(CKivBuff* buff) = 0;
    // Acknowledgements and notifies, on the priority lane.
    virtual void SendMsgBuff(CKivBuff* buff) = 0;
    // Address a packet the channel made itself (socket, peer address, owner).
    virtual void ChanAddressBuff(CKivBuff* buff) = 0;
    virtual void PostSendEvent() = 0;
    virtual void InternalArrivedKivBuff(CKivBuff* buff) = 0;
    virtual void InternalSendedKivBuff(CKivBuff* buff) = 0;
    // sender 1: the own FIN was acknowledged; 0: the peer's FIN arrived.
    virtual void OnFinBuff(CKivBuff* buff, long sender) = 0;
    // Multipath member: an in-order chain-node packet goes to the master.
    virtual void OnMpReadPacket(CKivBuff* buff) = 0;

protected:
    ~IChannelOwner() = default;
};
