// The stream's internal command protocol (sending, receiving, dispatch and
// delivery), the file-command hand-over with its de-duplication, packets with
// the multipath mark, second timers, user events and the check-alive probe.

#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/LockBase.h"
#include "engine/RefJob.h"
#include "stream/KivTcp.h"

namespace {
int64_t NowMs() { return static_cast<int64_t>(GetTimer()->GetTickCount()); }
constexpr int64_t kSecondMs = 1000;
constexpr int kMaxTimerSeconds = 0xFFFF;  // the interval is kept in 16 bits
// The largest packet the FIFO's 16-bit payload size can be set for.
constexpr int32_t kMaxCmdPacketSize = 65535;

const char* CmdName(int code) {
    switch (code) {
        case KIV_INTERNAL_CMD_LINKCPY:
            return "KIV_INTERNAL_CMD_LINKCPY";
        case KIV_INTERNAL_CMD_LINK_POP:
            return "KIV_INTERNAL_CMD_LINK_POP";
        case KIV_INTERNAL_CMD_P2P_REQUEST:
            return "KIV_INTERNAL_CMD_P2P_REQUEST";
        case KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P:
            return "KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P";
        case KIV_INTERNAL_CMD_P2P_NOT_FINDUSER:
            return "KIV_INTERNAL_CMD_P2P_NOT_FINDUSER";
        case KIV_INTERNAL_CMD_USERLIST:
            return "KIV_INTERNAL_CMD_USERLIST";
        case KIV_INTERNAL_CMD_WNDUPDATE:
            return "KIV_INTERNAL_CMD_WNDUPDATE";
        case SET_MPMASTER:
            return "SET_MPMASTER";
        case SUBPATH_MASTER:
            return "SUBPATH_MASTER";
        default:
            return "?";
    }
}
// Route copy and the two multipath bindings are read alike on the receiving
// and the delivering side until they are carried out: false for other codes.
bool ReadNotYetCarriedOut(const InterCmdBase& c, const char** bad, const char** later) {
    switch (c.subcmd1) {
        case KIV_INTERNAL_CMD_LINKCPY: {
            KivLinkCpyCmd f;
            *bad = KivReadLinkCpy(c, &f);
            *later = "route copy";
            return true;
        }
        case SET_MPMASTER: {
            KivSetMpMasterCmd f;
            *bad = KivReadSetMpMaster(c, &f);
            *later = "multipath";
            return true;
        }
        case SUBPATH_MASTER: {
            KivSubPathMasterCmd f;
            *bad = KivReadSubPathMaster(c, &f);
            *later = "multipath";
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- sending

void CKivTcp::SendInternalKivCmd(int channel, const unsigned char* cmd, int len) {
    const int ch = channel ? 1 : 0;
    if (!cmd || len < kInterCmdHeadSize) {
        DebugStr("[SendInt] sid=%u refused a command of %d bytes\n", static_cast<unsigned>(GetStreamID()), len);
        return;
    }
    // Packets of a multipath member carry the mark, so the peer's end hands
    // them to its master.
    const int mark = m_LinkState.m_bMultipathMember ? 1 : 0;
    // A queued send counts as link activity.
    m_Sock.m_bIdle = 0;
    int queued = 0;
    int crypt = 0;
    CKivBuff* enc = nullptr;
    {
        CSubLock lock(m_SendLock, "CKivTcp::SendInternalKivCmd");
        const int32_t packet = m_Sock.m_Cfg.w[KivCfg::kPacketSize];
        if (packet > kUdpHeadSize && packet <= kMaxCmdPacketSize && m_nMaxPayload.load() + kUdpHeadSize != packet) {
            m_nMaxPayload.store(packet - kUdpHeadSize);
            m_Sock.m_SendFifo[0].SetMaxBuffSize(static_cast<unsigned>(packet - kUdpHeadSize));
            m_Sock.m_SendFifo[1].SetMaxBuffSize(static_cast<unsigned>(packet - kUdpHeadSize));
        }
        // Commands take their turn with the other messages under the send
        // lock, encryption included, so their cipher order is wire order.
        const unsigned char* p = cmd;
        int n = len;
        const KivCryptPair use = m_CryptLink.GetPair();
        if (m_CryptLink.IsActive(kCryptChannelCmd, use)) {
            crypt = m_CryptLink.EncryptData(this, kCryptChannelCmd, cmd, len, &enc, use);
            if (enc) {
                p = enc->GetBuff();
                n = crypt;
            }
        }
        if (crypt >= 0) {
            CFifoArray& fifo = m_Sock.m_SendFifo[ch];
            queued = fifo.BuildSendInternalBuff(p, n, mark, enc ? 1 : 0);
            if (queued) {
                m_nLastQueued[ch] = fifo.GetMsgIndex();
                // The completion carries the cipher's bytes: its delivery
                // step reads the plain command kept here, in queue order.
                if (enc) {
                    std::lock_guard<std::mutex> g(m_Mp.sentPlainLock);
                    m_Mp.sentPlain[ch].emplace_back(cmd, cmd + len);
                }
            }
        }
    }
    if (enc)
        enc->Release();
    if (crypt == kCryptFailed) {
        NotifyCryptFail(2);
        return;
    }
    if (!queued) {
        DebugStr("[SendInt] sid=%u cmd=%d len=%d not queued\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<int>(cmd[kInterCmdSubOff]), len);
        return;
    }
    m_Sock.m_bIdle = 0;
    PostFillBuff(ch);
    MpWakeSubs(ch);
}

// ---------------------------------------------------------------- receiving

void CKivTcp::OnInteralReadEventBuff(int, CKivBuff* buff, const PACKHEAD&) {
    if (!buff)
        return;
    InterCmdBase c;
    const int st = KivInterCmdParse(buff->GetBuff(), buff->GetLen(), &c);
    if (st != kInterCmdOk) {
        DebugStr("[R-INT] sid=%u-%u command of %d bytes dropped: %s\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<unsigned>(GetDesStreamID()), buff->GetLen(), KivInterCmdStatusText(st));
        return;
    }
    if (c.cmdmain == kInterCmdMainInternal)
        OnCmdKivInternalReadMsgEvent(c);
    else if (c.cmdmain == kInterCmdMainFile)
        OnFileCmdReceived(c);
    else
        DebugStr("[R-INT] sid=%u-%u command of main kind %d ignored\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<unsigned>(GetDesStreamID()), static_cast<int>(c.cmdmain));
}

void CKivTcp::OnCmdKivInternalReadMsgEvent(const InterCmdBase& c) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    const int code = c.subcmd1;
    DebugStr("[R-INT] cmd=%d subcmd=%d sid=%u-%u\n", static_cast<int>(c.cmdmain), code, sid, des);
    const bool closing = m_pTembrix && m_pTembrix->IsEngineClosing();
    const char* bad = nullptr;
    // What a code that is recognised but not carried out yet waits for.
    const char* later = nullptr;
    switch (code) {
        case KIV_INTERNAL_CMD_LINKCPY:
            if (closing) {
                DebugStr("Kiv will be Close, no new KIV_INTERNAL_CMD_LINKCPY\n");
                return;
            }
            ReadNotYetCarriedOut(c, &bad, &later);
            break;
        case KIV_INTERNAL_CMD_LINK_POP:
            later = "P2P links";
            break;
        case KIV_INTERNAL_CMD_P2P_REQUEST:
            if (closing) {
                DebugStr("Kiv will be Close ,no new KIV_INTERNAL_CMD_P2P_REQUEST\n");
                return;
            }
            OnP2pNameCmd(c);
            return;
        case KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P:
            if (closing) {
                DebugStr("Kiv will be Close ,no new KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P\n");
                return;
            }
            OnP2pNameCmd(c);
            return;
        case KIV_INTERNAL_CMD_P2P_NOT_FINDUSER:
            if (closing) {
                DebugStr("Kiv will be Close ,no new KIV_INTERNAL_CMD_P2P_NOT_FINDUSER\n");
                return;
            }
            OnP2pNameCmd(c);
            return;
        case KIV_INTERNAL_CMD_USERLIST:
            OnP2pNameCmd(c);
            return;
        case KIV_INTERNAL_CMD_WNDUPDATE: {
            uint32_t w = 0;
            bad = KivReadWndUpdate(c, &w);
            if (!bad) {
                // Taken as signed, like the figure of an acknowledgement:
                // negative closes the window.
                SetRemoteRecvWindow(static_cast<int32_t>(w), 0);
                return;
            }
            break;
        }
        case SET_MPMASTER: {
            KivSetMpMasterCmd f;
            bad = KivReadSetMpMaster(c, &f);
            if (!bad) {
                OnSetMpMasterRead(f);
                return;
            }
            break;
        }
        case SUBPATH_MASTER: {
            KivSubPathMasterCmd f;
            bad = KivReadSubPathMaster(c, &f);
            if (!bad) {
                OnSubPathMaster(f, true);
                return;
            }
            break;
        }
        default:
            DebugStr("[R-INT] unknown subcmd=%d sid=%u-%u\n", code, sid, des);
            return;
    }
    if (bad)
        DebugStr("[R-INT] %s sid=%u-%u of %d bytes dropped: %s\n", CmdName(code), sid, des, c.payloadLen, bad);
    else if (later)
        DebugStr("[R-INT] %s refused sid=%u-%u: %s is not supported yet\n", CmdName(code), sid, des, later);
}

// ---------------------------------------------------------------- delivery

void CKivTcp::OnInteralWriteEventBuff(int channel, CKivBuff* buff, const PACKHEAD& head) {
    if (!buff)
        return;
    const unsigned char* data = buff->GetBuff();
    int len = buff->GetLen();
    // A command sent on crypto channel 2 comes back as the cipher made it:
    // its delivery step reads the plain copy kept when it was queued.
    std::vector<unsigned char> plain;
    if (head.bFlags & kPackFlagEncrypted) {
        std::lock_guard<std::mutex> g(m_Mp.sentPlainLock);
        std::deque<std::vector<unsigned char>>& q = m_Mp.sentPlain[channel ? 1 : 0];
        if (q.empty()) {
            if (m_CryptLink.FirstEncryptedDeliveryNote())
                DebugStr("[W-INT] sid=%u-%u encrypted command delivered without its plain copy\n",
                         static_cast<unsigned>(GetStreamID()), static_cast<unsigned>(GetDesStreamID()));
            return;
        }
        plain.swap(q.front());
        q.pop_front();
        data = plain.data();
        len = static_cast<int>(plain.size());
    }
    InterCmdBase c;
    const int st = KivInterCmdParse(data, len, &c);
    if (st != kInterCmdOk) {
        DebugStr("[W-INT] sid=%u-%u delivered command of %d bytes dropped: %s\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<unsigned>(GetDesStreamID()), buff->GetLen(), KivInterCmdStatusText(st));
        return;
    }
    // File commands end here.
    if (c.cmdmain == kInterCmdMainInternal)
        OnCmdKivInternalWriteMsgEvent(c);
}

void CKivTcp::OnCmdKivInternalWriteMsgEvent(const InterCmdBase& c) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    const int code = c.subcmd1;
    const char* bad = nullptr;
    const char* later = nullptr;
    // Delivered P2P commands need nothing more.
    if (code >= KIV_INTERNAL_CMD_P2P_REQUEST && code <= KIV_INTERNAL_CMD_USERLIST && code != 107)
        return;
    if (code == SUBPATH_MASTER) {
        KivSubPathMasterCmd f;
        bad = KivReadSubPathMaster(c, &f);
        if (!bad) {
            OnSubPathMaster(f, false);
            return;
        }
    } else if (code == SET_MPMASTER) {
        KivSetMpMasterCmd f;
        bad = KivReadSetMpMaster(c, &f);
        if (!bad) {
            DebugStr("  [SET_MPM-W] sid=%u desid=%u path=%s role=%s (no-op)\n", sid, des, m_Mp.pathName.c_str(),
                     f.masterId == sid ? "MASTER" : "SUB");
            return;
        }
    }
    if (bad) {
        DebugStr("[W-INT] %s sid=%u-%u of %d bytes dropped: %s\n", CmdName(code), sid, des, c.payloadLen, bad);
        return;
    }
    if (!ReadNotYetCarriedOut(c, &bad, &later)) {
        DebugStr("unknown internal msg cmdmain=%d subcmd1=%d subcmd2=%d\n", static_cast<int>(c.cmdmain), code,
                 static_cast<int>(c.subcmd2));
        return;
    }
    if (bad)
        DebugStr("[W-INT] %s sid=%u-%u of %d bytes dropped: %s\n", CmdName(code), sid, des, c.payloadLen, bad);
    else
        DebugStr("[W-INT] %s refused sid=%u-%u: %s is not supported yet\n", CmdName(code), sid, des, later);
}

// ---------------------------------------------------------------- file commands

void CKivTcp::OnFileCmdReceived(const InterCmdBase& c) {
    const unsigned sid = GetStreamID();
    if (m_bMpMaster) {
        DebugStr("[FileCmd] Master(sid=%u) received cmd=%d seq=%u directly\n", sid, static_cast<int>(c.subcmd1), c.seq);
        OnFileKivInternalMsgEvent(c);
        return;
    }
    // A sub path hands it to its master, a plain stream to its own algorithm
    // thread: either way through job 32, which drops repeated copies.
    CKivTcp* target = nullptr;
    if (m_LinkState.m_bMultipathMember) {
        target = m_pTembrix ? m_pTembrix->GetClientTcpByStreamID(m_nMasterStreamID) : nullptr;
        if (!target) {
            OnFileKivInternalMsgEvent(c);
            return;
        }
    } else {
        target = this;
        AddRef();
    }
    DebugStr("[FileCmd] Sub(sid=%u) received cmd=%d seq=%u, forward to Master(sid=%u)\n", sid,
             static_cast<int>(c.subcmd1), c.seq, static_cast<unsigned>(target->GetStreamID()));
    CKivBuff* copy = CopyToBuff(c.payload - kInterCmdHeadSize, static_cast<int>(c.length));
    if (copy) {
        if (!target->IsLocalClose())
            target->PostRunEvent(DOPROCESSFILECMD, copy, 0);
        copy->Release();
    }
    target->Release();
}

void CKivTcp::DoProcessFileCmdJob(CRefJob* job) {
    CKivBuff* b = kiv_job_getbuff(job);
    if (!b)
        return;
    InterCmdBase c;
    const int st = KivInterCmdParse(b->GetBuff(), b->GetLen(), &c);
    if (st != kInterCmdOk || c.cmdmain != kInterCmdMainFile) {
        DebugStr("[FileCmd] DOPROCESSFILECMD: command of %d bytes dropped (sid=%u)\n", b->GetLen(),
                 static_cast<unsigned>(GetStreamID()));
        return;
    }
    const uint32_t last = m_nLastFileCmdSeq;
    if (!KivFileCmdSeqIsNewer(c.seq, last)) {
        DebugStr("[FileCmd] DOPROCESSFILECMD: seq=%u <= last=%u, DEDUP SKIP cmd=%d (sid=%u)\n", c.seq, last,
                 static_cast<int>(c.subcmd1), static_cast<unsigned>(GetStreamID()));
        return;
    }
    DebugStr("[FileCmd] DOPROCESSFILECMD: seq=%u > last=%u, PROCESS cmd=%d (sid=%u)\n", c.seq, last,
             static_cast<int>(c.subcmd1), static_cast<unsigned>(GetStreamID()));
    m_nLastFileCmdSeq = c.seq;
    OnFileKivInternalMsgEvent(c);
}

// ---------------------------------------------------------------- multipath mark

// ---------------------------------------------------------------- user events

long CKivTcp::PostKivInteralEvent(IKivTcp* to, int type, int code, uint64_t value) {
    if (IsLocalClose())
        return 0;
    if (!m_pTembrix) {
        DebugStr("Tembrix pt wrong\n");
        return 0;
    }
    if (!to) {
        DebugStr("tcp %u job %d without a target stream refused\n", static_cast<unsigned>(GetStreamID()), type);
        return 0;
    }
    // The job runs on the target's algorithm thread, which its own engine names.
    CKivTcp* dest = static_cast<CKivTcp*>(to);
    IKivTcpEngine* engine = dest->GetEngine();
    if (!engine) {
        DebugStr("Tembrix pt wrong\n");
        return 0;
    }
    CRefJob* job = kiv_job_construct();
    if (!job)
        return 0;
    kiv_job_init(job, dest, type, nullptr, code);
    kiv_job_setparam(job, this, value);
    return engine->PostRunEvent(job) == 0 ? 1 : 0;
}

long CKivTcp::PostEvent(IKivTcp* to, int code, uint64_t value) {
    return PostKivInteralEvent(to, DOPOSTEVENT, code, value);
}

void CKivTcp::DoPostEventJob(CRefJob* job) {
    IKivTcpSink* sink = GetTcpSink();
    if (!sink || !IsConnected())
        return;
    CCallBackTimeOut w("OnPostEvent", kCallBackMs);
    sink->OnPostEvent(kiv_job_getdestcp(job), kiv_job_getcode(job), kiv_job_getuserdata(job));
}

long CKivTcp::CheckAlive(uint64_t value) {
    if (!IsConnected())
        return -1;
    return m_Sock.CheckAlive(value);
}

// ---------------------------------------------------------------- second timers

long CKivTcp::PostSecondTimerEvent(int eventId, int seconds, int oneShot, uint64_t value) {
    if (seconds < 0 || seconds > kMaxTimerSeconds) {
        DebugStr("tcp %u second timer %d refused: %d seconds outside 0..%d\n", static_cast<unsigned>(GetStreamID()),
                 eventId, seconds, kMaxTimerSeconds);
        return 0;
    }
    const int64_t due = NowMs() + static_cast<int64_t>(seconds) * kSecondMs;
    CSubLock lock(m_SecondTimerLock, "CKivTcp::PostSecondTimerEvent");
    m_SecondTimers.push_back(
        SecondTimer{eventId, static_cast<uint8_t>(oneShot), static_cast<uint16_t>(seconds), due, value});
    const int64_t next = m_nNextSecondTimer.load(std::memory_order_relaxed);
    if (next == 0 || next > due)
        m_nNextSecondTimer.store(due, std::memory_order_relaxed);
    return 1;
}

void CKivTcp::LoopSeconsTimerCall() {
    std::vector<SecondTimer> fire;
    {
        CSubLock lock(m_SecondTimerLock, "CKivTcp::LoopSeconsTimerCall");
        const int64_t now = NowMs();
        int64_t next = 0;
        size_t keep = 0;
        for (size_t i = 0; i < m_SecondTimers.size(); ++i) {
            SecondTimer t = m_SecondTimers[i];
            if (now - t.due >= 0) {
                fire.push_back(t);
                if (t.oneShot)
                    continue;
                t.due = now + static_cast<int64_t>(t.interval) * kSecondMs;
            }
            if (next == 0 || t.due < next)
                next = t.due;
            m_SecondTimers[keep++] = t;
        }
        m_SecondTimers.resize(keep);
        m_nNextSecondTimer.store(next, std::memory_order_relaxed);
    }
    if (fire.empty())
        return;
    IKivTcpSink* sink = GetTcpSink();
    for (const SecondTimer& t : fire) {
        const unsigned long long v = t.value;
        if (!sink) {
            DebugStr("no sink to call back %d - %llu\n", t.id, v);
            continue;
        }
        DebugStr("to call back %d - %llu\n", t.id, v);
        CCallBackTimeOut w("OnPostTimerDelayEvent", kCallBackMs);
        sink->OnPostTimerDelayEvent(this, t.id, t.value);
    }
}

void CKivTcp::OnArray1000MSLoopEvent() { m_Sock.OnTimer1sCallbacks(); }

bool CKivTcp::TakeSecondTimerTurn(uint64_t now) {
    const int64_t due = m_nNextSecondTimer.load(std::memory_order_relaxed);
    if (due == 0 || static_cast<int64_t>(now) - due < 0)
        return false;
    uint64_t idle = 0;
    return m_bSecondJobPending.compare_exchange_strong(idle, 1, std::memory_order_relaxed);
}

void CKivTcp::ResetCmdState() {
    {
        CSubLock lock(m_SecondTimerLock, "CKivTcp::Reset");
        m_SecondTimers.clear();
        m_nNextSecondTimer.store(0, std::memory_order_relaxed);
    }
    m_nLastFileCmdSeq = 0;
    m_nFileCmdSeq.store(0, std::memory_order_relaxed);
}
