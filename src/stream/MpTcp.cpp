// Multipath sessions on the stream: the connect outcome of a path, the
// election and the join, the two binding commands (112, 113) on both sides,
// the local binding of a second stream, a path or master that breaks, the
// recover window and the end of a session.

#include <algorithm>
#include <cstring>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "engine/RefJob.h"
#include "stream/KivTcp.h"

namespace {
// A fresh tick reading, made signed so that differences between two times can be compared directly
// with the signed link timeout.
int64_t NowMs() { return static_cast<int64_t>(GetTimer()->GetTickCount()); }
// Value of the internal type field inside the connect flags. MpMarkMember and MpReconnect write
// it, and OnSetMpMasterRead requires it before a stream may become master without an upgrade.
constexpr uint8_t kInternalMultipath = 3;
constexpr int kEventConnect = 100;
constexpr int kEventMpathConnect = 101;
constexpr int kEventStreamBroken = 106;
constexpr int kEventMpathBroken = 107;
}  // namespace

// ---------------------------------------------------------------- helpers

CKivTcp* CKivTcp::FindTcp(uint16_t id) { return m_pTembrix ? m_pTembrix->GetClientTcpByStreamID(id) : nullptr; }

// The last argument is null when the event concerns the stream it is raised on, and names the
// master when the event reports one of its paths. A locally closed stream raises nothing.
void CKivTcp::FireMpEvent(int event, int code, CKivTcp* master) {
    if (IsLocalClose())
        return;
    if (!m_pTembrix) {
        DebugStr("Tembrix pt wrong\n");
        return;
    }
    m_pTembrix->FireEventV(event, this, nullptr, code, master);
}

// Yields an empty name when there is no socket or engine, and cuts a long one to
// kInterCmdMaxPathName. The two binding commands then leave the name fields out altogether.
std::string CKivTcp::SocketPathName() {
    IRef* s = m_Sock.SubUdp();
    IKivSocketEngine* e = m_pTembrix ? m_pTembrix->GetSocketEngine() : nullptr;
    std::string n = s && e ? e->SocketName(s) : "";
    if (n.size() > static_cast<size_t>(kInterCmdMaxPathName))
        n.resize(static_cast<size_t>(kInterCmdMaxPathName));
    return n;
}

bool CKivTcp::ReadMpHead(CKivBuff* b, MpHeadInfo* out, const char** why) {
    if (!b) {
        if (why)
            *why = "no connect data";
        return false;
    }
    return MpHeadRead(b->GetBuff(), b->GetLen(), out, why);
}

void CKivTcp::MpMarkMember(bool master) {
    // The marks start behind what is queued now, under the lock the
    // producers hold: every later packet of this stream's queues is marked.
    CSubLock lock(m_SendLock, "CKivTcp::MpBecomeMember");
    // The starting points are recorded once. OnSubPathMaster may mark a master end before its 112
    // arrives, and the 112 then calls this again; without the test the second call would move the
    // points past packets already queued. A queue that is empty here has nothing unmarked ahead,
    // so its gate counts as passed.
    if (master && !m_LinkState.m_bMultipathMember.load()) {
        for (int c = 0; c < 2; ++c) {
            m_LinkState.m_nMpMarkFrom[c].store(m_Sock.m_SendFifo[c].GetMsgIndex());
            m_LinkState.m_bMpGatePassed[c].store(m_Sock.m_SendFifo[c].GetCount() == 0);
        }
    }
    if (master)
        m_bMpMaster.store(1);
    // Replaces just the internal type bits; the other connect flags, such as auto-reconnect,
    // survive for a later MpReconnect.
    m_ConnectInfo.flags =
        static_cast<uint8_t>((m_ConnectInfo.flags & ~kKivConnectInternalTypeMask) | kInternalMultipath);
    // Stored after the master flag. Code that tests IsMpMember() first and m_bMpMaster second
    // therefore never mistakes a fresh master for a bound path.
    m_LinkState.m_bMultipathMember.store(true);
}

void CKivTcp::MpBecomeMember(bool master) {
    // m_SendLock is released when this returns, so MpFlushHeld runs outside it.
    MpMarkMember(master);
    // What came marked before the binding goes on now.
    MpFlushHeld();
}

// True for masters and for paths alike. Where only a bound path is meant, callers add a test that
// m_bMpMaster is not set.
bool CKivTcp::IsMpMember() const { return m_LinkState.m_bMultipathMember.load(); }

// Layout of command 112: master id in bytes 0 and 1, high byte first, the upgrade flag in byte 2,
// the name length in bytes 3 and 4, then the name. An id of 0x0102 goes out as 01 02.
void CKivTcp::SendSetMpMaster(uint16_t masterId, bool upgrade, const std::string& name) {
    std::vector<unsigned char> p(static_cast<size_t>(kInterCmdSetMpMasterNameOff) + name.size());
    KivStoreBe16(p.data(), masterId);
    p[2] = upgrade ? kInterCmdSetMpMasterUpgrade : 0;
    const size_t n = std::min<size_t>(name.size(), kInterCmdSetMpMasterMaxName);
    // An empty name shrinks the command to its minimum, without a length field. Otherwise the
    // buffer, first sized for the uncut name, is trimmed to the bytes really written.
    if (n == 0) {
        p.resize(kInterCmdSetMpMasterMin);
    } else {
        KivStoreBe16(p.data() + 3, static_cast<uint16_t>(n));
        memcpy(p.data() + kInterCmdSetMpMasterNameOff, name.data(), n);
        p.resize(kInterCmdSetMpMasterNameOff + n);
    }
    m_Sock.SendKivInternalMsg(p.data(), static_cast<int>(p.size()), SET_MPMASTER);
}

// Command 113 has two forms. Both start with three 16-bit ids at offsets 0, 2 and 4. A negative
// flags argument gives the plain form with the name length at 6; zero or more puts the flags in
// byte 6 and moves the length to 7. Paths from an elect or join connect pass -1, the local binding
// passes the silent flag.
void CKivTcp::SendSubPathMaster(uint16_t masterId, uint16_t masterDes, uint16_t subDes, int flags,
                                const std::string& name) {
    const size_t n = std::min<size_t>(name.size(), kInterCmdMaxPathName);
    std::vector<unsigned char> p;
    const bool flagForm = flags >= 0;
    p.resize(static_cast<size_t>(flagForm ? kInterCmdSubPathFlagNameOff : kInterCmdSubPathPlainNameOff) + n);
    KivStoreBe16(p.data(), masterId);
    KivStoreBe16(p.data() + 2, masterDes);
    KivStoreBe16(p.data() + 4, subDes);
    if (flagForm) {
        p[6] = static_cast<unsigned char>(flags);
        if (n == 0) {
            p.resize(kInterCmdSubPathFlagMin);
        } else {
            KivStoreBe16(p.data() + 7, static_cast<uint16_t>(n));
            memcpy(p.data() + kInterCmdSubPathFlagNameOff, name.data(), n);
        }
    } else if (n == 0) {
        p.resize(kInterCmdSubPathPlainMin);
    } else {
        KivStoreBe16(p.data() + 6, static_cast<uint16_t>(n));
        memcpy(p.data() + kInterCmdSubPathPlainNameOff, name.data(), n);
    }
    m_Sock.SendKivInternalMsg(p.data(), static_cast<int>(p.size()), SUBPATH_MASTER);
}

// ---------------------------------------------------------------- connect outcome

void CKivTcp::OnMpConnected(int code) {
    if (code != 0) {
        HandleMpConnectFailed(code);
        return;
    }
    // Only the connecting side acts at this point. The accepting side cannot tell yet whether it
    // is a master or a path, and learns it from the 112 or 113 that follows.
    if (GetLinkDirect() == 1) {
        HandleActiveMpConnected(code);
        return;
    }
    DebugStr("[OnMP-P] passive connected %u - %u, waiting for SET_MPMASTER/SUBPATH_MASTER\n",
             static_cast<unsigned>(GetStreamID()), static_cast<unsigned>(GetDesStreamID()));
}

// The shared counter of an elect connect: true for the path that brings it to 0.
bool CKivTcp::MpCountDown(const char* missing) {
    CMpConnectCount* c = m_Mp.connectCount;
    // Detached before counting, so a stream counts at most once per connect: a second call finds
    // null and returns false. The reference held by this stream is given back below.
    m_Mp.connectCount = nullptr;
    if (!c) {
        DebugStr("%s", missing);
        return false;
    }
    const bool last = c->CountDown();
    c->Release();
    return last;
}

void CKivTcp::HandleMpConnectFailed(int code) {
    MpHeadInfo h;
    const char* why = nullptr;
    if (!m_pLocalInitData) {
        DebugStr("wrong mp path tcp\n");
        return;
    }
    if (!ReadMpHead(m_pLocalInitData, &h, &why)) {
        DebugStr("wrong initdata mp path tcp %d - %d: %s\n", m_pLocalInitData->GetLen(), 0, why);
        return;
    }
    if (h.mode == kMpModeElect) {
        if (!m_Mp.connectCount) {
            DebugStr("wrong mp path ConnectCount\n");
            return;
        }
        // Paths that fail while others are still undecided stop here without an event; the last
        // one to finish speaks for the whole connect.
        if (!MpCountDown("wrong mp path ConnectCount\n"))
            return;
        // Every path's outcome is known: nobody looks the session up again.
        // A session whose master was elected is up: no failure is reported.
        CMpSessionManager* reg = m_pTembrix ? m_pTembrix->GetMpSessions() : nullptr;
        MpSessionInfo s;
        // The lookup has to come before RemoveSession, which would take the answer away. A nonzero
        // masterTag means some path won the election.
        const bool elected = reg && reg->FindSession(m_Mp.sessionKey, &s) && s.masterTag != 0;
        if (reg)
            reg->RemoveSession(m_Mp.sessionKey);
        if (elected) {
            DebugStr("[OnMP-A] path %u failed (%d) after master %u was elected\n", static_cast<unsigned>(GetStreamID()),
                     code, static_cast<unsigned>(s.masterId));
            return;
        }
        if (!GetTcpSink())
            DebugStr("Kiv OnConnected no callback sink %d - %d\n", static_cast<int>(GetStreamID()),
                     static_cast<int>(GetLinkType()));
        // Reached only by the last path, and only when no master was elected. If all three paths
        // of a connect fail, the application gets one event 100 with the last path's code; if one
        // of them had won, it gets none from here.
        FireMpEvent(kEventConnect, code, nullptr);
        return;
    }
    if (h.mode != kMpModeJoin)
        return;
    CKivTcp* master = FindTcp(h.masterId);
    if (!master)
        return;
    // A reconnect that was to rejoin tries again while its master's session lasts.
    if (m_Mp.rejoinPending.load()) {
        // A failed rejoin raises no event 101. It either starts another attempt or stops for good,
        // depending on whether the master's session still runs and neither stream was closed.
        if (master->m_bMpMaster.load() && !master->m_Mp.terminal.load() && !master->m_bRemovedByApp &&
            !master->IsLocalClose() && !IsLocalClose())
            MpReconnect(master);
        else
            DebugStr("[MpRejoin] sid=%u stops: master %u ended\n", static_cast<unsigned>(GetStreamID()),
                     static_cast<unsigned>(h.masterId));
        master->Release();
        return;
    }
    DebugStr("Kiv1 OnMPathConnect  Master :%u - %u SubStream: %u - %u failed\n",
             static_cast<unsigned>(master->GetStreamID()), static_cast<unsigned>(master->GetDesStreamID()),
             static_cast<unsigned>(GetStreamID()), static_cast<unsigned>(GetDesStreamID()));
    // Raised on the failed path, with the master it was meant to join as the argument, so the
    // application can tell which session lacks a path.
    FireMpEvent(kEventMpathConnect, code, master);
    master->Release();
}

void CKivTcp::HandleActiveMpConnected(int code) {
    if (!m_pLocalInitData) {
        DebugStr("wrong mp path tcp\n");
        return;
    }
    MpHeadInfo h;
    const char* why = nullptr;
    const bool ok = ReadMpHead(m_pLocalInitData, &h, &why);
    // Checked before the unreadable head is dealt with, because an elect path without its counter
    // could neither take part in the countdown nor know when to drop the session entry.
    if (ok && h.mode == kMpModeElect && !m_Mp.connectCount) {
        DebugStr("wrong mp path ConnectCount1\n");
        return;
    }
    // Without a readable head the stream cannot be assigned to a session, so it is closed rather
    // than left connected with no role.
    if (!ok) {
        DebugStr("wrong initdata mp path tcp %d - %d\n", m_pLocalInitData->GetLen(), 0);
        Close(0);
        return;
    }
    if (h.mode == kMpModeElect) {
        // Counted after the election: the session entry stays until every
        // path of the connect has looked it up.
        ActiveType1_MasterElection(code);
        // True for the path that finishes last, whether it won, lost or was turned away by the
        // election. From then on no path of this connect needs the registry entry.
        if (MpCountDown("wrong mp path ConnectCount1\n")) {
            if (CMpSessionManager* reg = m_pTembrix ? m_pTembrix->GetMpSessions() : nullptr)
                reg->RemoveSession(m_Mp.sessionKey);
        }
    } else if (h.mode == kMpModeJoin) {
        ActiveType2_JoinMaster(h);
    }
}

void CKivTcp::ActiveType1_MasterElection(int code) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    DebugStr("[OnMP-A] ActiveType1_MasterElection %u - %u\n", sid, des);
    CMpSessionManager* reg = m_pTembrix ? m_pTembrix->GetMpSessions() : nullptr;
    const std::string key = m_Mp.sessionKey;
    // The join key is shared by streams that join an existing master, so it does not name an elect
    // session and is turned away like an empty key.
    if (key.empty() || key == kMpJoinKey || !reg) {
        DebugStr("[OnMP-A] empty sessionKey %u - %u\n", sid, des);
        return;
    }
    MpSessionInfo s;
    if (!reg->FindSession(key, &s)) {
        DebugStr("[OnMP-A] session not found: key=%s %u - %u\n", key.c_str(), sid, des);
        return;
    }
    DebugStr("[OnMP-A] session FOUND key=%s sid=%u masterSid=%u\n", key.c_str(), sid,
             static_cast<unsigned>(s.masterId));
    // Only ids listed in the session entry may stand for election, so a stream carrying a key it
    // does not belong to cannot become master.
    if (std::find(s.ids.begin(), s.ids.end(), static_cast<uint16_t>(sid)) == s.ids.end()) {
        DebugStr("[OnMP-A] SID not in session range %u, key=%s\n", sid, key.c_str());
        return;
    }
    uint16_t winner = 0;
    // The registry settles the race between paths: one caller gets true, the others get false
    // together with the winner's id.
    if (reg->TryElectMaster(key, static_cast<uint16_t>(sid), &winner)) {
        // Paths that bind before the announcement below wait for it, so the
        // application hears of the master before any of its paths.
        m_Mp.coord.EnterWaitMaster();
        m_Mp.pathName = SocketPathName();
        // Sent before MpBecomeMember starts marking packets, the same order as in UpgradeToMaster,
        // so the far end hears of the master before marked data reaches it on this link.
        SendSetMpMaster(static_cast<uint16_t>(sid), false, m_Mp.pathName);
        MpBecomeMember(true);
        DebugStr("[T1-Elect] MASTER sid=%u firing STREAMCONNECT (sync)\n", sid);
        FireMpEvent(kEventConnect, code, nullptr);
        // Ends the waiting state entered above. FlushMpPending then raises event 101 for the paths
        // that bound in the meantime, after the master's own event 100.
        m_Mp.coord.OnMasterConnected();
        FlushMpPending();
        return;
    }
    CKivTcp* master = FindTcp(winner);
    if (!master) {
        DebugStr("[OnMP-A] master TCP not found sid=%u %u - %u\n", static_cast<unsigned>(winner), sid, des);
        return;
    }
    m_nMasterStreamID.store(winner);
    // Passing true lets the winner accept this path even though its m_bMpMaster may not be set
    // yet. The path is only entered in the coordinator here; marking it as a member is left to
    // OnSubPathMaster.
    if (master->AddSubStream(static_cast<uint16_t>(sid), true)) {
        DebugStr("[OnMP-A] became SUB-STREAM %u -> master=%u (immediate bind), key=%s\n", sid,
                 static_cast<unsigned>(winner), key.c_str());
        m_Mp.pathName = SocketPathName();
        SendSubPathMaster(winner, master->GetDesStreamID(), static_cast<uint16_t>(des), -1, m_Mp.pathName);
        DebugStr("  [SendSubPM] Sub:%u - %u -> masterSrc=%u masterDes=%u pathName=%s\n", sid, des,
                 static_cast<unsigned>(winner), static_cast<unsigned>(master->GetDesStreamID()), m_Mp.pathName.c_str());
    } else {
        DebugStr("[OnMP-A] AddSubStream failed for sub:%u master:%u\n", sid, static_cast<unsigned>(winner));
        // A path its master will not take has no session to serve, for example when the master was
        // closed or its session ended in between.
        Close(0);
    }
    master->Release();
}

void CKivTcp::ActiveType2_JoinMaster(const MpHeadInfo& h) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    if (h.masterId == sid) {
        DebugStr("[T2-JoinM] ERROR sid=%u equals masterSid\n", sid);
        return;
    }
    CKivTcp* master = FindTcp(h.masterId);
    // Each exit below has to give back the reference FindTcp handed out, including the one where
    // the master exists but is locally closed.
    if (!master || master->IsLocalClose()) {
        DebugStr("[T2-JoinM] master not found sid=%u, close\n", sid);
        if (master)
            master->Release();
        Close(0);
        return;
    }
    m_Mp.pathName = SocketPathName();
    // Sessions are one level deep: a stream that is itself a path of some master cannot take paths
    // of its own.
    if (master->IsMpMember() && !master->m_bMpMaster.load()) {
        DebugStr("[T2-JoinM-A] REJECT pMaster:%u bound but not MP Master\n", static_cast<unsigned>(h.masterId));
        master->Release();
        Close(0);
        return;
    }
    // A rejoin (or any join) must find the session still going.
    if (master->m_Mp.terminal.load() || master->m_bRemovedByApp) {
        DebugStr("[MpRejoin] sid=%u master %u ended, closing\n", sid, static_cast<unsigned>(h.masterId));
        master->Release();
        Close(0);
        return;
    }
    // The first join turns an ordinary stream into a master. Later joins find the flag set and
    // skip the upgrade command.
    if (!master->m_bMpMaster.load()) {
        // The upgrade travels over the master's own link: the far end marks
        // its end of the master, whose link carries it in order.
        master->UpgradeToMaster();
        DebugStr("[T2-JoinM-A] sent SET_MPMASTER(UPGRADE) Sub:%u master:%u path=%s\n", sid,
                 static_cast<unsigned>(h.masterId), master->m_Mp.pathName.c_str());
        DebugStr("[T2-JoinM-A] pMaster:%u upgraded to MP Master\n", static_cast<unsigned>(h.masterId));
    }
    // Unlike a path that lost an election, a joining path is not entered in the coordinator here.
    // AddSubStream and the membership mark both come from OnSubPathMaster.
    m_nMasterStreamID.store(h.masterId);
    // The ids are written as this side sees them. For a master that is 5 here and 9 at the far
    // end, the command carries 5 then 9, and the receiver looks up 9 among its own streams.
    SendSubPathMaster(h.masterId, master->GetDesStreamID(), static_cast<uint16_t>(des), -1, m_Mp.pathName);
    DebugStr("[T2-JoinM] sent SUBPATH_MASTER Sub:%u-%u -> master:%u-%u path=%s\n", sid, des,
             static_cast<unsigned>(h.masterId), static_cast<unsigned>(master->GetDesStreamID()), m_Mp.pathName.c_str());
    DebugStr("[T2-JoinM-%s] Sub:%u waiting for write to bind to master:%u\n", "B", sid,
             static_cast<unsigned>(h.masterId));
    master->Release();
}

void CKivTcp::UpgradeToMaster() {
    if (m_bMpMaster.load())
        return;
    m_Mp.pathName = SocketPathName();
    // Its far end learns of it before any marked packet of this stream's
    // queues: the command goes unmarked, ahead of them on this link.
    SendSetMpMaster(GetStreamID(), true, m_Mp.pathName);
    MpBecomeMember(true);
    // Lifts any waiting state without raising event 100. The far end skips its event too when the
    // upgrade flag is set, so an upgrade stays invisible to the application on both sides.
    m_Mp.coord.OnMasterConnected();
}

// Returns 1 when the path was accepted and 0 when it was refused. The election and OnSubPathMaster
// close a refused path.
long CKivTcp::AddSubStream(uint16_t id, bool elected) {
    // The registry's word that this stream won its election stands for the
    // master flag it is about to set.
    if ((!m_bMpMaster.load() && !elected) || m_Mp.terminal.load() || IsLocalClose())
        return 0;
    // A master whose links are all gone takes a path that comes back
    // within its recover window.
    if (!m_Sock.IsNetStateConnected() && m_Mp.coord.GetSubCount() == 0 && !m_Mp.recoverOpen.load())
        return 0;
    // An elected path can come through here twice, once in the election and again when its 113
    // binds it, so the coordinator has to accept an id it already holds.
    m_Mp.coord.AddSubStream(id);
    return 1;
}

// The ids are first copied out of the coordinator and the events raised afterwards, one path at a
// time. A path that has disappeared meanwhile is skipped.
void CKivTcp::FlushMpPending() {
    std::vector<uint16_t> ids;
    m_Mp.coord.FlushPendingConnects(&ids);
    for (uint16_t id : ids) {
        CKivTcp* sub = FindTcp(id);
        if (!sub)
            continue;
        DebugStr("[T1-Elect] Flushing deferred MPATHCONNECT for sub %u\n", static_cast<unsigned>(id));
        sub->FireMpEvent(kEventMpathConnect, 0, this);
        sub->Release();
    }
}

// ---------------------------------------------------------------- 112 and 113

void CKivTcp::OnSetMpMasterRead(const KivSetMpMasterCmd& f) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    // A command without a name stores an empty one; the pointer is replaced and the length forced
    // to 0, so a null name is never read.
    m_Mp.pathName.assign(reinterpret_cast<const char*>(f.name ? f.name : reinterpret_cast<const unsigned char*>("")),
                         static_cast<size_t>(f.name ? f.nameLen : 0));
    DebugStr("[%s] HandleSetMpMasterCmd received %u - %u upgrade=%d\n", "SET_MPM-R", sid, des, f.upgrade ? 1 : 0);
    // The command names the sender's end of this very link.
    if (f.masterId != des) {
        DebugStr("[SET_MPM-R] sid=%u-%u refused: it names stream %u, not the far end\n", sid, des,
                 static_cast<unsigned>(f.masterId));
        return;
    }
    // Becoming a master while bound to another one would give the session two levels, which the
    // join and the local binding refuse as well.
    if (IsMpMember() && !m_bMpMaster.load()) {
        DebugStr("[SET_MPM-R] sid=%u-%u refused: a bound path cannot become a master\n", sid, des);
        return;
    }
    if (!f.upgrade && GetLinkInternalType() != kInternalMultipath) {
        DebugStr("[SET_MPM-R] sid=%u-%u refused: a plain stream only becomes master by an upgrade\n", sid, des);
        return;
    }
    const bool wasMaster = m_bMpMaster.load() != 0;
    MpBecomeMember(true);
    DebugStr("[%s] Passive set as MASTER %u - %u\n", "SET_MPM-R", sid, des);
    if (f.upgrade) {
        DebugStr("[%s] Passive UPGRADE mode, skip STREAMCONNECT %u - %u\n", "SET_MPM-R", sid, des);
    } else if (m_Mp.announced.exchange(1) == 0) {
        // The exchange on announced lets just the first non-upgrade command get this far, so a
        // repeated 112 does not report the connection twice.
        if (GetTcpSink()) {
            DebugStr("[%s] Passive firing STREAMCONNECT %u - %u\n", "SET_MPM-R", sid, des);
            FireMpEvent(kEventConnect, 0, nullptr);
        } else {
            DebugStr("[%s] Passive no sink! Cannot fire STREAMCONNECT %u - %u\n", "SET_MPM-R", sid, des);
        }
    }
    (void)wasMaster;
    // Comes after the master's own event, so the path reports that FlushMpPending releases cannot
    // overtake it. This also runs for an upgrade, where paths may have bound before the command
    // arrived.
    m_Mp.coord.OnMasterConnected();
    FlushMpPending();
}

// Whether this path may bind to master as the 113 asks: both name one
// session of the same peer.
bool CKivTcp::MpPathBelongsTo(CKivTcp* master, const KivSubPathMasterCmd& f, bool receiver) {
    if (master == this)
        return false;
    if (master->IsMpMember() && !master->m_bMpMaster.load())
        return false;
    // A session that has ended takes no more paths, however well the ids match.
    if (master->m_Mp.terminal.load() || master->m_bRemovedByApp || master->IsLocalClose())
        return false;
    // The pair: the master's ids on both sides, and this path's far end.
    const uint16_t masterHere = receiver ? f.masterDesId : f.masterId;
    // The two ids trade places with the reader. A sender whose master is 5-9 writes masterId 5 and
    // masterDesId 9; at the receiver that same master has stream id 9 and far end 5.
    const uint16_t masterThere = receiver ? f.masterId : f.masterDesId;
    if (master->GetStreamID() != masterHere || master->GetDesStreamID() != masterThere)
        return false;
    // The 113 has to arrive on the very link it describes, so the receiver's own id must equal the
    // far id the sender wrote.
    if (receiver && f.subDesId != GetStreamID())
        return false;
    // The writing side chose the master itself, so the ids are enough. The comparison of connect
    // data below concerns the receiver alone.
    if (!receiver)
        return true;
    // The path's connect data names its session: the same elect connect as
    // the master's, or a join of this master.
    MpHeadInfo ph;
    // Connect data that cannot be read is accepted only with a silent command, the form
    // AddMultPath sends when it binds a second, already connected stream that may never have
    // carried a multipath head.
    if (!ReadMpHead(m_pRemoteInitData, &ph, nullptr))
        return f.flagForm && f.silent;
    // The joining side wrote both ids of the master from its own view, so its masterDesId has to
    // be the master's id here.
    if (ph.mode == kMpModeJoin)
        return ph.masterId == f.masterId && ph.masterDesId == master->GetStreamID();
    MpHeadInfo mh;
    if (ph.mode != kMpModeElect || !ReadMpHead(master->m_pRemoteInitData, &mh, nullptr))
        return false;
    // Two paths of one elect connect carry the same tick and connection id in their heads; a
    // difference in either means another session.
    return mh.mode == kMpModeElect && mh.tick == ph.tick && mh.connId == ph.connId;
}

void CKivTcp::OnSubPathMaster(const KivSubPathMasterCmd& f, bool receiver) {
    const char* tag = receiver ? "SUB_PM-R" : "SUB_PM-W";
    const unsigned sid = GetStreamID();
    m_Mp.pathName.assign(reinterpret_cast<const char*>(f.name ? f.name : reinterpret_cast<const unsigned char*>("")),
                         static_cast<size_t>(f.name ? f.nameLen : 0));
    CKivTcp* master = nullptr;
    // The receiver accepts only the id that is local to it. The writing side tries its own id for
    // the master first and falls back to the other one.
    if (receiver) {
        master = FindTcp(f.masterDesId);
    } else {
        master = FindTcp(f.masterId);
        if (!master)
            master = FindTcp(f.masterDesId);
    }
    DebugStr("[%s] sid=%u bind master:%u des:%u silent=%d path=%s\n", tag, sid,
             static_cast<unsigned>(master ? master->GetStreamID() : 0), static_cast<unsigned>(f.masterDesId),
             f.silent ? 1 : 0, m_Mp.pathName.c_str());
    if (!master) {
        if (receiver)
            DebugStr("[SUB_PM-R] ERROR: master %u not found for sid=%u!\n", static_cast<unsigned>(f.masterDesId), sid);
        else
            DebugStr("[SUB_PM-W] ERROR: master not found for sid=%u! tried %u, %u\n", sid,
                     static_cast<unsigned>(f.masterId), static_cast<unsigned>(f.masterDesId));
        Close(1);
        return;
    }
    // A repeated 113 leaves the existing binding as it is: no second event, no change of master
    // and no close.
    if (IsMpMember()) {
        DebugStr("[%s] sid=%u already bound, skip\n", tag, sid);
        master->Release();
        return;
    }
    if (!MpPathBelongsTo(master, f, receiver)) {
        DebugStr(
            "[%s] sid=%u-%u refused: stream %u is not the master of its session (named %u-%u, it is %u-%u, "
            "master %d terminal %d)\n",
            tag, sid, static_cast<unsigned>(GetDesStreamID()), static_cast<unsigned>(master->GetStreamID()),
            static_cast<unsigned>(f.masterDesId), static_cast<unsigned>(f.masterId),
            static_cast<unsigned>(master->GetStreamID()), static_cast<unsigned>(master->GetDesStreamID()),
            static_cast<int>(master->m_bMpMaster.load()), static_cast<int>(master->m_Mp.terminal.load()));
        master->Release();
        Close(1);
        return;
    }
    // A master end whose announcement has not arrived yet (it travels over
    // another path) takes its marked packets from here on, and its paths'
    // reports wait for the announcement.
    if (receiver && !master->m_bMpMaster.load()) {
        // The waiting state is entered before the stream becomes a master, so OnSubConnecting
        // further down already defers this path's event 101. The 112 releases it later through
        // FlushMpPending.
        master->m_Mp.coord.EnterWaitMaster();
        master->MpBecomeMember(true);
    }
    const bool ok = master->AddSubStream(static_cast<uint16_t>(sid)) != 0;
    if (!ok) {
        DebugStr("[%s] sid=%u refused by master %u\n", tag, sid, static_cast<unsigned>(master->GetStreamID()));
        master->Release();
        Close(1);
        return;
    }
    // The master's id is stored before the stream is marked as a member, so whoever sees the
    // membership can already look up the master.
    m_nMasterStreamID.store(master->GetStreamID());
    MpBecomeMember(false);
    DebugStr("[%s] bound sid=%u -> master:%u (subCount=%u)\n", tag, sid, static_cast<unsigned>(master->GetStreamID()),
             static_cast<unsigned>(master->m_Mp.coord.GetSubCount()));
    // The path fills from its master from now on.
    PostFillBuff(0);
    PostFillBuff(1);
    // The silent form suppresses event 101 on whichever side is running this, since both sides
    // read the same flag from the command.
    if (f.flagForm && f.silent) {
        DebugStr("[%s] SILENT mode, skip MPATHCONNECT for sid=%u\n", tag, sid);
    } else if (master->m_Mp.coord.OnSubConnecting(static_cast<uint16_t>(sid))) {
        // Raised at once when the master has already been announced. If OnSubConnecting says no,
        // the coordinator keeps the id and FlushMpPending raises the same event later.
        FireMpEvent(kEventMpathConnect, 0, master);
    } else {
        DebugStr("[%s] DEFERRED MPATHCONNECT for sid=%u (waiting for Master)\n", tag, sid);
    }
    master->Release();
}

// ---------------------------------------------------------------- local binding and join

long CKivTcp::AddMultPath(IKivConnectSession* paths, void* user) {
    if (!m_Sock.IsConnected()) {
        DebugStr("AddMultPath failed src:%u - des:%u\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<unsigned>(GetDesStreamID()));
        return 0;
    }
    // A path cannot gather paths of its own; the application has to ask the master it is bound to.
    if (IsMpMember() && !m_bMpMaster.load()) {
        DebugStr("AddMultPath refused: %u is a path of master %u\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<unsigned>(m_nMasterStreamID.load()));
        return 0;
    }
    if (!m_pTembrix)
        return 0;
    return m_pTembrix->PostMpJoin(paths, reinterpret_cast<uint64_t>(user), this);
}

long CKivTcp::AddMultPath(IKivTcp* other) {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    if (!other) {
        DebugStr("[AddMP] pSubTcp is NULL\n");
        return 0;
    }
    if (!m_Sock.IsConnected()) {
        DebugStr("[AddMP] self %u-%u not connected\n", sid, des);
        return 0;
    }
    if (other == static_cast<IKivTcp*>(this)) {
        DebugStr("[AddMP] self %u-%u cannot be its own path\n", sid, des);
        return 0;
    }
    if (!other->IsConnected()) {
        DebugStr("[AddMP] sub %u-%u not connected\n", static_cast<unsigned>(other->GetStreamID()),
                 static_cast<unsigned>(other->GetDesStreamID()));
        return 0;
    }
    // The object passed in must be the very stream this engine holds under that id, otherwise a
    // stale or foreign stream would be bound. The lookup also takes the reference that each exit
    // below releases.
    CKivTcp* sub = FindTcp(other->GetStreamID());
    if (!sub || sub != static_cast<CKivTcp*>(other)) {
        DebugStr("[AddMP] sub %u not found in local list\n", static_cast<unsigned>(other->GetStreamID()));
        if (sub)
            sub->Release();
        return 0;
    }
    // Three signs of an earlier binding, because they appear at different times. A path that lost
    // an election or began a join already has a master id, though its 113 may not have marked it
    // as a member yet.
    if (sub->IsMpMember() || m_Mp.coord.HasSub(sub->GetStreamID()) || sub->m_nMasterStreamID.load() != 0) {
        DebugStr("[AddMP] sub %u-%u already bound, skip\n", static_cast<unsigned>(sub->GetStreamID()),
                 static_cast<unsigned>(sub->GetDesStreamID()));
        sub->Release();
        return 0;
    }
    if (IsMpMember() && !m_bMpMaster.load()) {
        DebugStr("[AddMP] self %u-%u is a path of master %u, refused\n", sid, des,
                 static_cast<unsigned>(m_nMasterStreamID.load()));
        sub->Release();
        return 0;
    }
    if (!m_bMpMaster.load()) {
        UpgradeToMaster();
        DebugStr("[AddMP] sent SET_MPMASTER(UPGRADE) master:%u -> sub:%u\n", sid,
                 static_cast<unsigned>(sub->GetStreamID()));
        DebugStr("[AddMP] self %u upgraded to MP Master\n", sid);
    }
    // Recorded ahead of the member mark, so another AddMultPath call for the same stream already
    // finds it taken while the command is on its way.
    sub->m_nMasterStreamID.store(static_cast<uint16_t>(sid));
    if (AddSubStream(sub->GetStreamID()))
        DebugStr("[AddMP] pre-bound sub %u -> master %u (local)\n", static_cast<unsigned>(sub->GetStreamID()), sid);
    // The sub joins when its command has been delivered: sent unmarked, its
    // far end reads it as its own.
    const std::string name = SocketPathName();
    sub->m_Mp.pathName = name;
    // Travels on the second stream's link, not on the master's. The silent flag keeps both ends
    // from reporting event 101 for a stream the application already knows as connected.
    sub->SendSubPathMaster(static_cast<uint16_t>(sid), static_cast<uint16_t>(des), sub->GetDesStreamID(),
                           kInterCmdSubPathSilent, name);
    DebugStr("[AddMP] sent SUBPATH_MASTER(SILENT) master:%u-%u -> sub:%u-%u path=%s\n", sid, des,
             static_cast<unsigned>(sub->GetStreamID()), static_cast<unsigned>(sub->GetDesStreamID()), name.c_str());
    sub->Release();
    return 1;
}

// ---------------------------------------------------------------- broken paths

void CKivTcp::MpReconnect(CKivTcp* master) {
    // Only the side that opened the link may reopen it, only if the connect asked for automatic
    // reconnects, and not once the application has removed the stream.
    if (!(m_ConnectInfo.flags & kKivConnectAutoReconnect) || GetLinkDirect() != 1 || m_bRemovedByApp)
        return;
    if (!master || master->m_Mp.terminal.load() || master->IsLocalClose())
        return;
    ITembrix* e = GetTembrix();
    if (!e)
        return;
    // The new link joins the master as one of its paths.
    MpHeadInfo h;
    h.tick = static_cast<uint32_t>(NowMs());
    h.mode = kMpModeJoin;
    h.masterId = master->GetStreamID();
    h.masterDesId = master->GetDesStreamID();
    h.count = 1;
    h.ids[0] = 0;
    // Room for the fixed head plus the two bytes of the single id, matching the count of 1 set
    // above. A larger count would need a larger buffer.
    unsigned char data[kMpHeadFixed + 2];
    const int n = MpHeadWrite(h, data, sizeof data);
    CKivBuff* init = CopyToBuff(data, n);
    if (!init)
        return;
    KivConnectInfo info = m_ConnectInfo;
    // Starts from the old stream's connect settings and changes just the internal type, so the new
    // link comes up as a multipath stream and keeps the reconnect flag for its own next break.
    info.flags = static_cast<uint8_t>((info.flags & ~kKivConnectInternalTypeMask) | kInternalMultipath);
    const std::string host = m_Sock.m_strHost;
    const uint16_t port = static_cast<uint16_t>(m_Sock.m_nPort);
    DebugStr("stream %u - %u begin to reconnect %s-%d (rejoin master %u)\n", static_cast<unsigned>(GetStreamID()),
             static_cast<unsigned>(GetDesStreamID()), host.c_str(), static_cast<int>(port),
             static_cast<unsigned>(h.masterId));
    IKivTcp* t =
        e->Connect(host.c_str(), port, 0, GetUserData(), static_cast<uint64_t>(m_Sock.m_Cfg.w[KivCfg::kFixedRate]),
                   m_Sock.m_Cfg.w[KivCfg::kExpectLoss], nullptr, &info, init, 1);
    init->Release();
    if (t) {
        CKivTcp* n2 = static_cast<CKivTcp*>(t);
        // Marks the new stream as a rejoin. HandleMpConnectFailed reads this to try again instead
        // of reporting a failed path.
        n2->m_Mp.rejoinPending.store(1);
        n2->m_Mp.rejoinTarget.store(h.masterId);
    }
}

void CKivTcp::OnMpBroken() {
    const unsigned sid = GetStreamID();
    // DoMpTrigBroken has already told the master when the application removes a stream, so a late
    // job must not report or reconnect it.
    if (m_bRemovedByApp)
        return;
    if (!m_bMpMaster.load()) {
        const uint16_t mid = m_nMasterStreamID.load();
        CKivTcp* master = FindTcp(mid);
        // The break is reported only if the named master still lists this path, so a path that was
        // already dropped raises no second event 107.
        if (master && master->m_bMpMaster.load() && master->m_Mp.coord.HasSub(static_cast<uint16_t>(sid))) {
            DebugStr("[OnMpBroken] Sub %u firing EVENT_MPATHBROKEN, Master %u\n", sid, static_cast<unsigned>(mid));
            if (GetTcpSink())
                FireMpEvent(kEventMpathBroken, 0, master);
            // The coordinator is updated before DOMPBROKEN is posted, so the master counts without
            // this path when it judges its session.
            master->m_Mp.coord.OnSubDisconnected(static_cast<uint16_t>(sid));
            if (!master->IsLocalClose())
                master->PostRunEvent(DOMPBROKEN, nullptr, 0);
            MpReconnect(master);
        } else {
            DebugStr("[OnMpBroken] Sub %u Master NOT FOUND (masterstreamid=%u)\n", sid, static_cast<unsigned>(mid));
        }
        if (master) {
            // Done for whatever master was found, even when the test above failed, so no stale
            // entry with this id remains.
            master->m_Mp.coord.ForgetSub(static_cast<uint16_t>(sid));
            master->Release();
        }
        return;
    }
    if (m_Mp.terminal.load()) {
        // In an ended session the break is reported at most once, and only when the coordinator is
        // no longer waiting for paths.
        if (m_Mp.brokenReported.load() || !CloseMpDiscoCoordinator()) {
            DebugStr("[OnMpBroken] Master %u terminal, broken already reported\n", sid);
            return;
        }
        FireMpSessionBrokenEvent();
        return;
    }
    DebugStr("[OnMpBroken] Master %u enter: m_bMpBroken=%d, IsConnected=%d, IsWaiting=%d\n", sid,
             static_cast<int>(m_bMpBroken.load()), static_cast<int>(m_Sock.IsNetStateConnected()),
             m_Mp.coord.IsWaiting() ? 1 : 0);
    if (m_bMpBroken.load())
        return;
    if (m_Sock.IsNetStateConnected()) {
        if (!IsMpInRecoverWindow() && !MpSessionConnected())
            m_bMpBroken.store(1);
        return;
    }
    // The first report of the lost link is handled here. Later jobs, such as those posted by
    // breaking paths, fall through to the check at the end.
    if (m_Mp.masterLinkGone.exchange(1) == 0) {
        // True means paths remain and carry the session on, so no recover window is opened yet. It
        // opens at once only when the master stands alone and a link timeout is set.
        if (m_Mp.coord.OnMasterDisconnected()) {
            DebugStr("[OnMpBroken] Master %u broken but coordinator waiting, DEFER Master_Broken\n", sid);
        } else {
            if (m_Sock.m_nLinkTimeOut > 0)
                OpenMpRecoverWindow();
            DebugStr("[OnMpBroken] Master %u no-subs, preserve shell and rejoin\n", sid);
        }
        // Passing this stream as its own master makes the replacement link a path of the session;
        // the master object stays behind without a link of its own.
        MpReconnect(this);
        return;
    }
    // The master's link went before; now its last path went too.
    if (m_Mp.coord.GetSubCount() == 0 && !m_Mp.recoverOpen.load() && m_Sock.m_nLinkTimeOut > 0) {
        OpenMpRecoverWindow();
        DebugStr("[OnMpBroken] Master %u no-subs, preserve shell and rejoin\n", sid);
    }
}

// Answers 1 when the session may be reported as broken now and 0 while the coordinator is still
// waiting. It works by signing off the listed paths and stops as soon as one sign-off completes
// the wait.
int CKivTcp::CloseMpDiscoCoordinator() {
    if (!m_bMpMaster.load() || m_Mp.coord.GetSubCount() == 0)
        return 1;
    std::vector<uint16_t> ids;
    m_Mp.coord.GetAllSubIds(&ids);
    for (uint16_t id : ids)
        if (m_Mp.coord.OnSubDisconnected(id).second)
            return 1;
    return m_Mp.coord.IsWaiting() ? 0 : 1;
}

// Does nothing if a window is already open, so further breaks do not push the deadline back.
// Opening one also rearms the single broken report.
void CKivTcp::OpenMpRecoverWindow() {
    if (m_Mp.terminal.load() || m_Mp.recoverOpen.load())
        return;
    m_Mp.brokenReported.store(0);
    // The start time is stored before the open flag, so a reader that sees the window open does
    // not find the old start.
    m_Mp.recoverStart.store(NowMs());
    m_Mp.recoverOpen.store(1);
    DebugStr("[MpRecover] master %u open recover window %d ms\n", static_cast<unsigned>(GetStreamID()),
             static_cast<int>(m_Sock.m_nLinkTimeOut));
}

// Looks at the start time alone, not at recoverOpen. As MpOnReset sets the start to the current
// time, this can be true while no window is open.
bool CKivTcp::IsMpInRecoverWindow() {
    const int64_t start = m_Mp.recoverStart.load();
    if (start == 0)
        return false;
    if (m_Sock.m_nLinkTimeOut <= 0)
        return true;
    // The limit itself still counts as inside. With a timeout of 30000 and a start at 1000, the
    // window holds at 31000 and is over at 31001. A timeout of 0 or less, handled above, never
    // runs out.
    return NowMs() - start <= m_Sock.m_nLinkTimeOut;
}

void CKivTcp::ClearMpRecoverWindow() {
    const int64_t start = m_Mp.recoverStart.load();
    if (start != 0)
        DebugStr("[MpRecover] master %u close recover window, elapsed %d ms\n", static_cast<unsigned>(GetStreamID()),
                 static_cast<int>(NowMs() - start));
    m_Mp.recoverStart.store(0);
    m_Mp.recoverOpen.store(0);
}

bool CKivTcp::MpSessionConnected() {
    if (m_Sock.IsNetStateConnected())
        return true;
    return AllSubStreamIsConnected() != 0;
}

void CKivTcp::CheckMpRecoverWindow() {
    if (!m_bMpMaster.load() || !m_Mp.recoverOpen.load())
        return;
    // A connected link is not enough to close the window: something must also have been received
    // within kMpRestoredRecvMs on the master or one of its connected paths. Until then the
    // deadline below keeps running.
    if (MpSessionConnected() && NowMs() - static_cast<int64_t>(MpLastRecv()) < kMpRestoredRecvMs) {
        m_Mp.brokenReported.store(0);
        ClearMpRecoverWindow();
        return;
    }
    const int64_t start = m_Mp.recoverStart.load();
    if (start != 0 && (m_Sock.m_nLinkTimeOut < 1 || NowMs() - start <= m_Sock.m_nLinkTimeOut))
        return;
    DebugStr("[MpRecover] master %u window expired, terminate session\n", static_cast<unsigned>(GetStreamID()));
    // Closing the window first makes the next check return early, so one expiry posts one job. The
    // broken flag is set before posting because DoMpRecoverExpire gives up without it.
    ClearMpRecoverWindow();
    m_bMpBroken.store(1);
    PostRunEvent(DOMPRECOVEREXPIRE, nullptr, 0);
}

// Latest receive time over the whole session, so a busy path keeps a master without traffic of its
// own from looking dead.
uint64_t CKivTcp::MpLastRecv() {
    uint64_t t = m_Sock.m_tLastRecv;
    std::vector<uint16_t> ids;
    m_Mp.coord.GetAllSubIds(&ids);
    for (uint16_t id : ids) {
        CKivTcp* s = FindTcp(id);
        if (!s)
            continue;
        // An id in the coordinator may by now belong to a stream of another session, so the path
        // must still name this master, and be connected, before its time counts.
        if (s->m_nMasterStreamID.load() == GetStreamID() && s->m_Sock.IsNetStateConnected())
            t = std::max<uint64_t>(t, s->m_Sock.m_tLastRecv);
        s->Release();
    }
    return t;
}

void CKivTcp::DoMpRecoverExpire() {
    // A link may have come back between the expiry and this job. The session then goes on and the
    // broken mark is withdrawn.
    if (IsConnected() || MpSessionConnected()) {
        m_bMpBroken.store(0);
        return;
    }
    if (!m_bMpBroken.load())
        return;
    DebugStr("[MpRecover] session %u-%u terminate on window expiry\n", static_cast<unsigned>(GetStreamID()),
             static_cast<unsigned>(GetDesStreamID()));
    // Set before the paths are signed off: from here AddSubStream refuses new ones, and a later
    // OnMpBroken takes the branch for ended sessions.
    m_Mp.terminal.store(1);
    const int fire = CloseMpDiscoCoordinator();
    FinalizeMpSession();
    // Fired after the queues have been emptied. If the coordinator is still waiting, the event is
    // left to a later OnMpBroken, which finds the terminal flag and tries again.
    if (fire)
        FireMpSessionBrokenEvent();
}

int CKivTcp::FireMpSessionBrokenEvent() {
    uint64_t z = 0;
    // The exchange from 0 to 1 lets a single caller through, so the two routes that end a session
    // cannot both raise event 106. OpenMpRecoverWindow and MpOnReset rearm it.
    if (!m_Mp.brokenReported.compare_exchange_strong(z, 1))
        return 0;
    m_bMpBroken.store(1);
    m_Mp.coord.Reset();
    DebugStr("[MpRecover] master %u fire STREAMBROKEN once (terminal=%d)\n", static_cast<unsigned>(GetStreamID()),
             static_cast<int>(m_Mp.terminal.load()));
    FireMpEvent(kEventStreamBroken, 0, nullptr);
    return 1;
}

// Drops whatever was still unsent on both channels along with the multipath queues. Nothing of the
// session can be resent afterwards.
void CKivTcp::FinalizeMpSession() {
    ClearMpRecoverWindow();
    m_Sock.m_SendFifo[0].Clear();
    m_Sock.m_SendFifo[1].Clear();
    ClearMpQueues();
}

// ---------------------------------------------------------------- aggregate queries

long CKivTcp::AllSubStreamIsConnected() {
    // Becomes 1 as soon as one path is connected, whatever the others do, and stays 0 without
    // paths. Returning true from the callback ends the walk early.
    long r = 0;
    ForEachSub([&](CKivTcp* s) {
        if (s->m_Sock.IsNetStateConnected()) {
            r = 1;
            return true;
        }
        return false;
    });
    return r;
}

// Asks for less than a connected link: one path that the application has not removed and whose
// state has not gone past kLinkConnected is enough.
long CKivTcp::AllSubStreamIsValued() {
    long r = 0;
    ForEachSub([&](CKivTcp* s) {
        if (!s->m_bRemovedByApp && s->m_Sock.GetState() <= kLinkConnected) {
            r = 1;
            return true;
        }
        return false;
    });
    return r;
}

// A master counts as usable while its own link, one of its paths or an unexpired recover window
// could still carry the session. Removal or a terminal session rules it out before any of these is
// looked at.
bool CKivTcp::MpMasterValued() {
    if (m_bRemovedByApp || m_Mp.terminal.load())
        return false;
    if (m_Sock.GetState() <= kLinkConnected)
        return true;
    if (AllSubStreamIsValued())
        return true;
    return m_Sock.m_nLinkTimeOut > 0 && (m_Mp.recoverOpen.load() || IsMpInRecoverWindow());
}

// The master's queue takes more while it is short and one of the session's
// links can take more.
long CKivTcp::MpIsFullBuffs() {
    // Exactly kFullFifoPackets in the queue still passes; one more reports full without looking at
    // the links.
    if (m_Sock.m_SendFifo[1].GetCount() > CKivSocket::kFullFifoPackets)
        return 1;
    if (m_Sock.IsNetStateConnected() && m_Sock.m_SendChannel[1].IsMaxBufferHungry())
        return 0;
    // Starts from full, so a session whose links are all down or busy refuses more data. The first
    // connected path with a hungry channel 1 turns the answer.
    long full = 1;
    ForEachSub([&](CKivTcp* s) {
        if (s->m_Sock.IsNetStateConnected() && s->m_Sock.m_SendChannel[1].IsMaxBufferHungry()) {
            full = 0;
            return true;
        }
        return false;
    });
    return full;
}

int32_t CKivTcp::GetMpMasterRecvWindow() {
    CKivTcp* m = GetMpMasterTcp();
    if (!m)
        return 0;
    // The master itself is not limited by this value and gets the largest window, while a path
    // gets the window its master's peer advertised. Without a master the answer is 0.
    const int32_t w = m == this ? INT32_MAX : m->m_LinkState.GetRemoteRecvWindow();
    m->Release();
    return w;
}

// ---------------------------------------------------------------- removal by the application

void CKivTcp::DoMpTrigBroken() {
    const unsigned sid = GetStreamID(), des = GetDesStreamID();
    // Done before the link is told to close, so data this path never got acknowledged can be
    // resent over the session's other links.
    CpyResendBuffToMaster(3);
    if (m_Sock.IsNetStateConnected())
        m_Sock.PostCloseNotifyNow(1);
    // From here on OnMpBroken and MpReconnect return at once for this stream, so removing it
    // neither reports a break nor brings the link back.
    m_bRemovedByApp = 1;
    DebugStr("[MpKill] sid=%u des=%u removed by app (master=%d, mpath=%d)\n", sid, des,
             static_cast<int>(m_bMpMaster.load()), IsMpMember() ? 1 : 0);
    if (m_bMpMaster.load()) {
        m_Mp.coord.Reset();
        ClearMpRecoverWindow();
        m_Mp.terminal.store(1);
        InternalClose();
        return;
    }
    CKivTcp* master = FindTcp(m_nMasterStreamID.load());
    if (!master) {
        InternalClose();
        return;
    }
    // The coordinator is corrected here because OnMpBroken ignores a removed stream. Once it has
    // been, the master is asked to judge whether its session still has a link.
    master->m_Mp.coord.OnSubDisconnected(static_cast<uint16_t>(sid));
    master->m_Mp.coord.ForgetSub(static_cast<uint16_t>(sid));
    InternalClose();
    PostKivInteralEvent(master, DOMPBROKEN, 0, 0);
    master->Release();
}

long CKivTcp::TrigBrokenSubs() {
    // The master's paths are removed with it.
    std::vector<CKivTcp*> subs;
    ForEachSub([&](CKivTcp* s) {
        // The paths are collected with a reference each and removed after the walk, since
        // TrigBroken can alter the very set ForEachSub is going through.
        s->AddRef();
        subs.push_back(s);
        return false;
    });
    for (CKivTcp* s : subs) {
        s->TrigBroken(0);
        s->Release();
    }
    return static_cast<long>(subs.size());
}

// ---------------------------------------------------------------- reset

void CKivTcp::ClearMpQueues() {
    for (int c = 0; c < 2; ++c) {
        for (CTempArray<CKivBuff>* q : {&m_Mp.readQueue[c], &m_Mp.writeQueue[c], &m_Mp.resendQueue[c], &m_Mp.held}) {
            CKivBuff* b[64];
            int n;
            // Takes up to 64 buffers at a time until the queue yields none. The held queue is
            // shared by both channels, so the second round normally finds it empty.
            while ((n = q->GetNBuff(b, 64)) > 0)
                for (int i = 0; i < n; ++i)
                    b[i]->Release();
        }
        for (std::map<int32_t, CKivBuff*>* w : {&m_Mp.readWnd[c], &m_Mp.writeWnd[c]}) {
            // The read and write windows own one reference per entry, which has to be released
            // before the map forgets the pointers.
            for (auto& kv : *w)
                kv.second->Release();
            w->clear();
        }
        m_Mp.inflight[c].Clear();
    }
}

void CKivTcp::MpOnReset() {
    // A path that goes leaves its master's coordinator, so a later stream
    // with its id is never taken for it.
    if (IsMpMember() && !m_bMpMaster.load() && m_pTembrix) {
        if (CKivTcp* master = FindTcp(m_nMasterStreamID.load())) {
            // A stream must not sign itself off if the id it recorded leads back to itself, yet
            // the reference from the lookup is released in either case.
            if (master != this)
                master->m_Mp.coord.ForgetSub(GetStreamID());
            master->Release();
        }
    }
    // Has to run before sessionKey is cleared below. The join key is left out because it is not an
    // entry belonging to this session alone.
    if (m_bMpMaster.load() && m_pTembrix && !m_Mp.sessionKey.empty() && m_Mp.sessionKey != kMpJoinKey) {
        if (CMpSessionManager* reg = m_pTembrix->GetMpSessions())
            reg->RemoveSession(m_Mp.sessionKey);
    }
    // Keeps the role the stream had before the reset, for code that needs it afterwards.
    m_Mp.wasMaster.store(m_bMpMaster.load());
    ClearMpQueues();
    m_Mp.heldNoted.store(0);
    m_Mp.sessionKey.clear();
    m_Mp.pathName.clear();
    if (m_Mp.connectCount) {
        m_Mp.connectCount->Release();
        m_Mp.connectCount = nullptr;
    }
    for (int c = 0; c < 2; ++c)
        m_Mp.readStall[c] = m_Mp.writeStall[c] = 0;
    // The start is the time of the reset while the open flag is cleared, so CheckMpRecoverWindow
    // does nothing for this stream although IsMpInRecoverWindow may say yes until the link timeout
    // has passed.
    m_Mp.recoverStart.store(NowMs());
    m_Mp.recoverOpen.store(0);
    m_Mp.terminal.store(0);
    m_Mp.brokenReported.store(0);
    m_Mp.rejoinPending.store(0);
    m_Mp.rejoinTarget.store(0);
    m_Mp.announced.store(0);
    m_Mp.masterLinkGone.store(0);
    m_Mp.connectedType.store(0xFF);
    {
        // The lists of both channels are cleared under one hold of their own lock, and it is
        // released again before the coordinator is reset.
        std::lock_guard<std::mutex> g(m_Mp.sentPlainLock);
        m_Mp.sentPlain[0].clear();
        m_Mp.sentPlain[1].clear();
    }
    m_Mp.coord.Reset();
}
