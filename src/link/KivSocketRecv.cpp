// Receive dispatch, address following and message delivery.

#include "base/DebugStr.h"
#include "base/KivTools.h"
#include "base/PackHead.h"
#include "base/PacketRef.h"
#include "link/KivSocket.h"
#include "link/KivSocketDetail.h"

using namespace kiv_socket;

bool CKivSocket::IsValidLinkPacket(CKivBuff* packet) {
    if (!packet || m_nState.Get() != kLinkConnected)
        return false;
    const UdpHead* h = packet->EnsureHead();
    if (h->nDesStreamID != m_pTcp->GetStreamID())
        return false;
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    switch (h->bType & kUdpTypeMask) {
        case kUdpTypeData: {
            const CChannel& r = m_RecvChannel[c];
            return SeqIn(h->nSeq, r.m_nWndBase, r.m_nWndEnd);
        }
        case kUdpTypeFecRepair: {
            KivFecRepairInfo ri;
            if (!KivFecReadRepair(packet->GetBuff(), packet->GetLen(), &ri))
                return false;
            const CChannel& r = m_RecvChannel[c];
            return SeqIn(ri.firstSeq + ri.k - 1, r.m_nWndBase, r.m_nWndEnd);
        }
        case kUdpTypeAck: {
            KivAckFields a;
            if (!KivAckParse(packet->GetBuff(), packet->GetLen(), &a))
                return false;
            const CChannel& s = m_SendChannel[c];
            return static_cast<int32_t>(a.nCumAck - s.m_nWndBase) >= 0 &&
                   static_cast<int32_t>(a.nCumAck - s.m_nNextSeq) <= 0;
        }
        case kUdpTypeKeepaliveReply:
            // Only a reply that answers a keepalive or probe of ours.
            return m_nTickUnanswered > 0 || m_nAliveState == 1;
        default:
            return false;
    }
}

bool CKivSocket::FromCurrentPeer(CKivBuff* packet) const {
    const sockaddr_in6* from = packet->GetFromAddr();
    if (m_nTransID && SameAddr(*from, m_pTransServerAddr))
        return true;
    return SameAddr(*from, *reinterpret_cast<const sockaddr_in6*>(GetRemoteAddr()));
}

int CKivSocket::FollowPeerAddr(CKivBuff* packet, bool accepted) {
    if (!accepted || !packet || !m_bFollowAddr || m_nTransID || m_pTcp->IsTransLink() ||
        m_nState.Get() != kLinkConnected)
        return 0;
    const sockaddr_in6* from = packet->GetFromAddr();
    if (from->sin6_family != AF_INET && from->sin6_family != AF_INET6)
        return 0;
    if (SameAddr(*from, m_pRemoteAddr))
        return 0;
    char was[100], now[100];
    KivGetKivTools()->GetAddrString(was, SA(m_pRemoteAddr));
    KivGetKivTools()->GetAddrString(now, reinterpret_cast<const sockaddr*>(from));
    DebugStr("change ip form %s to %s , src:%u - des: %u\n", was, now, static_cast<unsigned>(m_pTcp->GetStreamID()),
             static_cast<unsigned>(m_pTcp->GetDesStreamID()));
    CopyAddr(&m_pRemoteAddr, from);
    ++m_nAddrFollowed;
    return 1;
}

int CKivSocket::OnAck(CKivBuff* ack) {
    if (!ack)
        return 0;
    m_bSilence = 0;
    const bool valid = IsValidLinkPacket(ack);
    const int c = (ack->EnsureHead()->bType & kUdpTypeChannel) ? 1 : 0;
    const int n = m_SendChannel[c].CheckAcks(ack);
    if (c == 1)
        FreeFrozenState();
    FollowPeerAddr(ack, valid);
    return n;
}

void CKivSocket::_OnRead(CKivBuff* packet) {
    if (!packet)
        return;
    // The dispatch has just refreshed the cached tick: the buffers this
    // datagram frees are stamped with it.
    CKivPassTick pass(static_cast<uint64_t>(GetTimer()->GetCachedTickCount()));
    const UdpHead* h = packet->EnsureHead();
    const int t = h->bType & kUdpTypeMask;
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    const int32_t st = m_nState.Get();
    if (t == kUdpTypeConnect) {
        if (st != kLinkClosed && !m_pTcp->IsCloseRequested() && !m_pTcp->IsDropped()) {
            OnKivConnect(packet);
            m_pEngine->PostSendEvent(m_nSendShard);
        }
        return;
    }
    if (!(st == kLinkConnected || (m_bActive && st == kLinkHalfOpen)))
        return;
    const bool valid = IsValidLinkPacket(packet);
    switch (t) {
        case kUdpTypeKeepalive:
            // Anyone can name this stream's id: the window and the liveness
            // come only from the peer's own address.
            if (!FromCurrentPeer(packet)) {
                ReplyKeepalive(packet);
                break;
            }
            if (packet->GetLen() > kKeepaliveSize - 1)
                m_pTcp->SetRemoteRecvWindow(static_cast<int32_t>(KivLoadBe32(packet->GetBuff() + kUdpHeadSize)), 0);
            OnRecvTick1(packet);
            if (IsNoSendBuffs()) {
                m_tLastAlive = m_tLastRecv;
                m_tProgress[0] = m_tProgress[1] = m_tLastRecv;
            }
            break;
        case kUdpTypeKeepaliveReply:
            // From elsewhere only a reply to a keepalive or probe of ours counts
            // (the peer's address may have moved).
            if (!valid && !FromCurrentPeer(packet))
                break;
            if (packet->GetLen() > kKeepaliveSize - 1)
                m_pTcp->SetRemoteRecvWindow(static_cast<int32_t>(KivLoadBe32(packet->GetBuff() + kUdpHeadSize)), 0);
            m_tLastAlive = m_tLastRecv;
            m_tProgress[0] = m_tProgress[1] = m_tLastRecv;
            // The peer answers: the receive silence that holds new data back
            // is over even when no acknowledgement is due to end it.
            m_bSilence = 0;
            OnRecvTick2(packet);
            break;
        case kUdpTypeNotify:
            ++m_nRecvPackets[c];
            m_RecvChannel[c].AddNotifyBuff(packet);
            break;
        case kUdpTypeData:
            ++m_nRecvPackets[c];
            m_RecvChannel[c].AddReadBuff(packet);
            break;
        case kUdpTypeUnreliable:
            m_pTcp->OnUnSafeBuffRec(packet);
            break;
        case kUdpTypeFecRepair:
            m_RecvChannel[c].AddFecRePairBuff(packet);
            break;
        default:
            DebugStr("erro kiv head type %d - len:%d\n", t, packet->GetLen());
            return;
    }
    FollowPeerAddr(packet, valid);
}

void CKivSocket::InternalArrivedKivBuff(CKivBuff* packet) {
    if (m_bPostFin.Get())
        return;
    const UdpHead* h = packet->EnsureHead();
    if (h->bFlags & kUdpFlagChainNode) {
        m_pTcp->OnMpReadPacket(packet);
        return;
    }
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    m_pTcp->CountDelivered(c);
    if (h->bFlags & kUdpFlagFec) {
        // The receive group still reads this packet from its header on to
        // rebuild its neighbours: the reassembler gets a copy whose start
        // may move, not the shared buffer.
        CKivBuff* copy = packet->Clone();
        copy->Offsize(kUdpHeadSize);
        OnReadPack(c, copy);
        copy->Release();
        return;
    }
    packet->Offsize(kUdpHeadSize);
    OnReadPack(c, packet);
}

void CKivSocket::InternalSendedKivBuff(CKivBuff* packet) {
    if (m_bPostFin.Get())
        return;
    const UdpHead* h = packet->EnsureHead();
    if (h->bFlags & kUdpFlagChainNode) {
        m_pTcp->OnMpWritePacket(packet);
        return;
    }
    const int c = (h->bType & kUdpTypeChannel) ? 1 : 0;
    m_pTcp->CountAcked(c);
    // Only data packets carry file bytes; commands complete as usual. File
    // packets still pass the reassembly, which would otherwise meet the
    // middle of a message once the stream leaves file mode.
    const bool file = c == 1 && m_pTcp->IsFileMode();
    if (file)
        m_pTcp->OnKivWriteEvent(packet->GetLen() - kUdpHeadSize);
    packet->Offsize(kUdpHeadSize);
    OnWritePack(c, packet, file);
}

void CKivSocket::OnReadPack(int channel, CKivBuff* packet) {
    const int ch = channel ? 1 : 0;
    CPacketReassembler* r = m_RecvReasm[ch];
    // After a refused head the bytes are no longer framed: nothing more is
    // delivered while the stream ends.
    if (kiv_packetreasm_iserror(r))
        return;
    const bool refused = kiv_packetreasm_feed(r, packet, 1) == kKivReasmProtocolError;
    if (refused)
        DebugStr("stream %u channel %d message head refused\n", static_cast<unsigned>(m_pTcp->GetStreamID()), ch);
    const int ready = kiv_packetreasm_getreadycount(r);
    for (int i = 0; i < ready; ++i) {
        CPacketRef* m = kiv_packetreasm_getready(r, i);
        if (!m || kiv_packetref_getpayloadlen(m) <= 0)
            continue;
        const bool internal = kiv_packetref_isinternal(m) != 0;
        const int e = internal ? 2 : ch;
        const bool enc = kiv_packetref_isencrypted(m) != 0;
        if (enc)
            m_pTcp->NotifyPeerEncrypted();
        if (m_pTcp->IsCryptActive(e)) {
            if (!enc) {
                // Refused, and the rest of the batch still goes through. The
                // stream logs refusals at its own pace: a peer sending clear
                // messages must not write a line each.
                m_pTcp->NotifyCryptRefused(e);
                continue;
            }
            if (m_pTcp->CryptDecryptPacket(e, m) < 0)
                break;
        } else if (enc) {
            m_pTcp->NotifyCryptFail(5);
            break;
        }
        if (internal) {
            CKivBuff* b = kiv_packetref_trygetcontiguousbuff(m);
            if (!b)
                continue;
            PACKHEAD head;
            KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), kPackFlagInternal,
                             static_cast<uint32_t>(b->GetLen()));
            m_pTcp->OnInteralReadEventBuff(ch, b, head);
            b->Release();
        } else {
            m_pTcp->OnEventBuffsV(m, kiv_packetref_isframe(m), ch);
            m_Info.m_nMsgRead[ch] += 1;
        }
    }
    kiv_packetreasm_clearready(r);
    // What completed before the bad head has been delivered.
    if (refused)
        OnRemoteBroken(kBrokenProtocol);
}

void CKivSocket::OnWritePack(int channel, CKivBuff* packet, bool quiet) {
    const int ch = channel ? 1 : 0;
    CPacketReassembler* r = m_SendReasm[ch];
    if (kiv_packetreasm_iserror(r))
        return;
    const bool refused =
        kiv_packetreasm_feed(r, packet, m_pEngine->WriteEventEnabled() ? 1 : 0) == kKivReasmProtocolError;
    if (refused)
        DebugStr("stream %u channel %d acknowledged message head refused\n",
                 static_cast<unsigned>(m_pTcp->GetStreamID()), ch);
    const int ready = kiv_packetreasm_getreadycount(r);
    for (int i = 0; i < ready; ++i) {
        CPacketRef* m = kiv_packetreasm_getready(r, i);
        if (!m || kiv_packetref_getpayloadlen(m) <= 0)
            continue;
        if (kiv_packetref_isinternal(m)) {
            const bool view = kiv_packetref_ispayloadviewready(m) != 0;
            CKivBuff* b = view ? kiv_packetref_getpayloadview(m) : kiv_packetref_trygetcontiguousbuff(m);
            if (!b)
                continue;
            PACKHEAD head;
            // The flag tells the stream that the delivered bytes are the cipher's.
            const uint8_t flags =
                static_cast<uint8_t>(kPackFlagInternal | (kiv_packetref_isencrypted(m) ? kPackFlagEncrypted : 0));
            KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), flags,
                             static_cast<uint32_t>(kiv_packetref_getpayloadlen(m)));
            m_pTcp->OnInteralWriteEventBuff(ch, b, head);
            if (!view)
                b->Release();
        } else if (!quiet) {
            m_pEngine->FireEventV(ch ? 103 : 105, m_pTcp, m, kiv_packetref_isframe(m) ? 1 : 0);
            m_Info.m_nMsgWritten[ch] += 1;
        }
    }
    kiv_packetreasm_clearready(r);
    if (refused)
        OnRemoteBroken(kBrokenProtocol);
}

int32_t CKivSocket::GetMaxUnOrderDis(int channel) {
    if (m_Cfg.w[KivCfg::kGameMode] != 0 || channel == 0)
        return 1;
    return m_nUnOrderDis;
}

void CKivSocket::ResetReadBuffsCount() {
    m_RecvChannel[0].m_nAckReqPending = 0;
    m_RecvChannel[1].m_nAckReqPending = 0;
    m_nRecvPackets[0] = m_nRecvPackets[1] = 0;
}

void CKivSocket::SendChannelAcks(int n) {
    if (m_RecvChannel[1].m_nAckReqPending >= n && m_RecvChannel[1].m_nAckReqPending > 0)
        m_RecvChannel[1].SendAcks();
    if (m_RecvChannel[0].m_nAckReqPending >= n && m_RecvChannel[0].m_nAckReqPending > 0)
        m_RecvChannel[0].SendAcks();
}
