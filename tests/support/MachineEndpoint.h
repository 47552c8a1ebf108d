/*
 * Arriving datagrams are checked and parked in an acknowledgement slot or the read queue; a
 * zero-delay worker event then feeds them to the machine, gives the application a turn and
 * flushes. The machine's sends collect in two lanes until Flush passes them to Transmit, and its
 * jobs collect in a queue drained by another zero-delay event. Deferring both means a callback
 * does not start a worker pass or a job run inside the machine's current call. Pair has to come
 * before a connect or a delivery, since both read the peer's address. After m_localClose the
 * worker discards input and new jobs are refused.
 */
#pragma once
// One end of a stream, reduced to its protocol machine, driven in virtual
// time over SimLink. It stands in for the stream and the engine: it runs the
// machine's jobs on one "algorithm thread" (scheduler events), its 1 ms, 50 ms
// and 1 s passes, the engine's receive dispatch (header check, accept path,
// acknowledgement slots, read queue) and the sender (transmit counter,
// network-order header, checksum, relay trailer). The application side
// writes bulk data as messages into both user send FIFOs and checks what it
// receives against the peer's source.
//
//   sim::SimScheduler sched;
//   sim::SimLink link(sched, cfg);
//   sim::MachineEndpoint a(sched, link, sim::SimSide::kA, ca), b(sched, link, sim::SimSide::kB, cb);
//   sim::MachineEndpoint::Pair(a, b);
//   a.StartConnect(); b.Start();
//
// Header-only so benchmarks can use it.

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "base/KivBuff.h"
#include "base/PackHead.h"
#include "base/PacketRef.h"
#include "link/KivSocket.h"
#include "support/BulkData.h"
#include "support/CostMeter.h"
#include "support/EndpointParts.h"
#include "support/EnginePass.h"
#include "support/SimLink.h"

namespace sim {

// The two ends need mirrored settings: one end's expect is the other's bytes, and its peerSeed is
// the other's seed. With the defaults, seed 1 and peerSeed 2, the other end has to be given seed 2
// and peerSeed 1 or the content check fails.
struct MachineEndpointConfig {
    bool active = false;
    uint16_t streamId = 1;
    uint64_t bytes[2] = {0, 0};   // to send on channel 0 and 1
    uint64_t expect[2] = {0, 0};  // to receive on channel 0 and 1
    uint64_t seed = 1;
    uint64_t peerSeed = 2;
    int msgBytes = 65536;           // application message size
    int64_t fifoHigh = 512 * 1024;  // refill the user FIFO below this many bytes
    bool fec = false;
    int32_t fixedRate = 0;  // KivCfg::kFixedRate
    int32_t gameMode = 0;   // KivCfg::kGameMode
    int32_t recvWindow = CKivStreamLinkState::kDefaultRecvWindow;
    uint32_t window[2] = {256, 4096};  // send/receive ring sizes in packets
    bool autoStart = true;             // start the 1 ms, 50 ms and 1 s passes
    bool autoData = true;              // the application writes its bytes once connected (else StartData)
    std::vector<uint8_t> connectData;
    // Benchmarks of the protocol alone: messages are sent from one buffer
    // filled once, and what arrives is counted, not checked or hashed.
    bool protocolOnly = false;
};

// The scheduler, the link and the peer are borrowed, not owned. The scheduler and the link must
// outlive the endpoint, because its destructor detaches from the link and cancels timers.
class MachineEndpoint : public SimEndpoint, public IKivSocketStream, public IKivSocketEngine {
public:
    // What one channel received: the sink compares the bytes with the peer's source for that
    // channel, and msgs counts delivered messages, not datagrams.
    struct Recv {
        BulkSink sink;
        uint64_t msgs = 0;
        explicit Recv(uint64_t seed) : sink(seed) {}
    };

    // Each channel gets its own byte source: seed 1 gives source seeds 2 and 3, and peerSeed 2
    // gives 4 and 5 for the receiving sinks, so data crossing from one channel to the other shows
    // up as a mismatch.
    MachineEndpoint(SimScheduler& sched, SimLink& link, SimSide side, const MachineEndpointConfig& cfg)
        : m_sched(sched),
          m_link(link),
          m_side(side),
          m_cfg(cfg),
          m_src{BulkSource(cfg.seed * 2), BulkSource(cfg.seed * 2 + 1)},
          m_recv{Recv(cfg.peerSeed * 2), Recv(cfg.peerSeed * 2 + 1)} {
        // An IPv4 address kept in zeroed IPv6-sized storage. Only the first sizeof(sockaddr_in)
        // bytes carry meaning, which is why Transmit compares just that many.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(side == SimSide::kA ? 4000 : 5000);
        a.sin_addr.s_addr = htonl(side == SimSide::kA ? 0x0a000001 : 0x0a000002);
        memcpy(&m_selfAddr, &a, sizeof(a));
        m_state.Reset();
        m_sock.Bind(this, this, &m_sockRef, 0);
        m_sock.InitPoint();
        m_sock.Reset();
        // The rings are sized after the socket's own reset, so each one is reset again at its
        // configured size.
        for (int i = 0; i < 2; ++i) {
            m_sock.m_SendChannel[i].SetWindowSize(cfg.window[i]);
            m_sock.m_RecvChannel[i].SetWindowSize(cfg.window[i]);
            m_sock.m_SendChannel[i].Reset();
            m_sock.m_RecvChannel[i].Reset();
        }
        m_sock.m_Cfg.w[KivCfg::kFixedRate] = cfg.fixedRate;
        m_sock.m_Cfg.w[KivCfg::kGameMode] = cfg.gameMode;
        // This sets the flag in the connect info only. m_fecOn stays false until the machine calls
        // EnableFec.
        if (cfg.fec)
            m_info.flags |= kConnectInfoFec;
        // Attached last, so the link cannot reach an endpoint whose socket is still being set up.
        m_link.Attach(side, this);
    }
    ~MachineEndpoint() override {
        for (const std::pair<int, CPacketRef*>& m : m_unread)
            kiv_packetref_release(m.second);
        // Set before the teardown below: PostRunEvent, KickWorker and Receive all return early on
        // it, so a callback out of the final socket reset cannot schedule an event that captures a
        // destroyed endpoint.
        m_dead = true;
        m_link.Attach(m_side, nullptr);
        for (SimTimerId t : {m_t1, m_t50, m_t1s, m_tWork, m_tJobs})
            m_sched.Cancel(t);
        // A buffer still in a lane holds the reference taken in SendKivBuff, and one in an
        // acknowledgement slot the reference taken in Receive; both are given back here.
        for (CKivBuff* b : m_txUrgent)
            b->Release();
        for (CKivBuff* b : m_tx)
            b->Release();
        for (CKivBuff*& b : m_ackSlot)
            if (b)
                b->Release();
        // Packets queued in the machine reference this endpoint: drop them first.
        m_sock.Reset();
    }

    // Stores raw pointers both ways, so neither end may exchange datagrams after the other is
    // destroyed.
    static void Pair(MachineEndpoint& a, MachineEndpoint& b) {
        a.m_peer = &b;
        b.m_peer = &a;
    }

    // A repeated call does nothing. That matters for the passive end, which may be started by the
    // test and again by the first connect request in Receive.
    void Start() {
        if (m_started)
            return;
        m_started = true;
        m_t1 = m_sched.AfterMs(1, [this] { Pass1ms(); });
        m_t50 = m_sched.AfterMs(50, [this] { Pass50ms(); });
        m_t1s = m_sched.AfterMs(1000, [this] { Pass1s(); });
    }
    // Client: Connect to the peer's address and start the retries.
    void StartConnect() {
        m_sock.ConnectAddr(reinterpret_cast<const sockaddr*>(&m_peer->m_selfAddr));
        m_sock.StarConnect();
        Start();
        // SendKivBuff only queues, so without this flush a connect request would wait for the next
        // worker, job or pacer turn.
        Flush();
    }
    // The stream's Close: 0 closes now (FIN), otherwise a delayed close.
    void CloseStream(int delayMs, bool sendAllThenClose = false) {
        // From here AppFill writes no more application data, even when the close itself is
        // delayed.
        m_closeRequested = true;
        m_closeTick = GetTimer()->GetTickCount();
        m_sendAllThenClose = sendAllThenClose;
        // A delayed close posts no job: the machine learns of it through m_state and the close
        // getters. The limit changes only for delays above one second: 500 leaves it as it was
        // (2000 at first), 5000 sets 5000, and 700000 is capped at 600000.
        if (delayMs > 0 || sendAllThenClose) {
            m_state.m_bDelayedClose = delayMs > 0;
            if (delayMs > 1000)
                m_delayLimit = std::min(delayMs, 600000);
        } else if (m_sock.IsNetStateConnected()) {
            PostRunEvent(kJobDelayClose, nullptr, 0);
        }
    }
    // Stops the periodic passes only; a worker or job event already booked still runs. Start can
    // arm the passes again afterwards.
    void StopTimers() {
        for (SimTimerId* t : {&m_t1, &m_t50, &m_t1s}) {
            m_sched.Cancel(*t);
            *t = kNoTimer;
        }
        m_started = false;
    }

    // ---- what tests look at ----
    CKivSocket& Sock() { return m_sock; }
    CKivStreamLinkState& State() { return m_state; }
    const Recv& Received(int ch) const { return m_recv[ch]; }
    // A count check alone, and surplus bytes also satisfy it. ReceivedIntact is the one that
    // checks content.
    bool ReceivedAll() const {
        return m_recv[0].sink.Received() >= m_cfg.expect[0] && m_recv[1].sink.Received() >= m_cfg.expect[1];
    }
    // Recomputes the digest of the peer's source over the expected length and compares it with
    // what arrived, so it needs a run without protocolOnly, where the sink hashes its input.
    bool ReceivedIntact(int ch) const {
        const Recv& r = m_recv[ch];
        return r.sink.Complete(m_cfg.expect[ch]) &&
               r.sink.Digest() == BulkSource(m_cfg.peerSeed * 2 + ch).Hash(0, m_cfg.expect[ch]);
    }
    // True once every configured byte was accepted by the machine and the machine has no send
    // buffers left.
    bool SentAll() { return m_queued[0] >= m_cfg.bytes[0] && m_queued[1] >= m_cfg.bytes[1] && m_sock.IsNoSendBuffs(); }
    uint64_t Queued(int ch) const { return m_queued[ch]; }
    // Requires exactly one OnConnected call, with code 0; a second report turns it false. It
    // records history, so it stays true after the stream closes.
    bool Connected() const { return m_connectCodes.size() == 1 && m_connectCodes[0] == 0; }
    const std::vector<int>& ConnectCodes() const { return m_connectCodes; }
    const std::vector<int>& BrokenReasons() const { return m_broken; }
    bool LocalClosed() const { return m_localClose; }
    int PreConnects() const { return m_preConnects; }
    const std::vector<std::pair<int, uint64_t>>& AliveAnswers() const { return m_alive; }
    int CryptRefused() const { return m_cryptRefused; }
    int CryptFails() const { return m_cryptFails; }
    // Write events that named this stream, per channel (103 is channel 1).
    int WriteEvents(int ch) const { return m_writeEvents[ch]; }
    int ForeignWriteEvents() const { return m_foreignWriteEvents; }
    int TransClosed(uint32_t id) const {
        return static_cast<int>(std::count(m_transClosed.begin(), m_transClosed.end(), id));
    }
    size_t TransClosedCount() const { return m_transClosed.size(); }
    uint64_t Refused() const { return m_refused; }
    const sockaddr_in6& SelfAddr() const { return m_selfAddr; }
    // OnDatagram and the misrouting check read this address at the moment of use, so a change also
    // applies to datagrams already in flight.
    void SetSelfAddr(const sockaddr_in6& a) { m_selfAddr = a; }
    // e indexes m_crypt unchecked and must be 0, 1 or 2.
    void SetCryptActive(int e, bool on) { m_crypt[e] = on; }
    void SetSink(bool on) { m_hasSink = on; }
    void SetRefuseConnect(bool on) { m_refuse = on; }
    // Every datagram this end transmits passes here first (wire bytes).
    std::function<void(const uint8_t*, size_t)> m_onWire;
    // Every message delivered to the application.
    std::function<void(int channel, CPacketRef* msg)> m_onMessage;
    // Splits the CPU time between the ends and the simulator when set.
    CostMeter* m_meter = nullptr;
    // The algorithm thread's jobs run here instead of at once when set (tests
    // that want to step jobs themselves).
    bool m_holdJobs = false;
    // When set, a datagram addressed anywhere but the peer's current address
    // does not reach the peer; it is kept here instead (destination, bytes).
    bool m_dropMisrouted = false;
    std::vector<std::pair<sockaddr_in6, std::vector<uint8_t>>> m_misrouted;

    // Hands a crafted datagram (wire bytes) to the receive dispatch as if it
    // came from addr.
    void Inject(const uint8_t* data, size_t len, const sockaddr_in6& from) { Receive(data, len, from); }
    // Runs the queued jobs in the caller's context, in posting order; the counterpart of
    // m_holdJobs.
    void RunPendingJobs() { RunJobs(); }
    // The application starts writing its bytes (with autoData off).
    void StartData() {
        // Before the connection is up this only records the wish, and the AppFill in OnConnected
        // then starts the data.
        m_cfg.autoData = true;
        AppFill();
    }

    // Application send; false when the machine refused it.
    bool AppSend(int ch, const uint8_t* data, int len, bool encrypted = false) {
        // These bytes are not added to m_queued, so SentAll does not count them towards the
        // configured totals.
        const int ok =
            encrypted ? m_sock.m_SendFifo[ch].BuildSendBuff(data, len, 1, 0, 1) : m_sock.SendBuff(ch, data, len, 0);
        // PacerTurnDue turns down an idle stream, so accepted data has to clear the flag or the 1
        // ms pass would skip it.
        if (ok)
            m_sock.m_bIdle = 0;
        if (ok)
            KickWorker();
        return ok != 0;
    }

    // ---- SimEndpoint ----
    void OnDatagram(const uint8_t* data, size_t len) override { Receive(data, len, m_peer->m_selfAddr); }

    // ---- IKivSocketStream ----
    IRef* StreamRef() override { return &m_ref; }
    CKivStreamLinkState* StreamLinkState() override { return &m_state; }
    uint16_t GetStreamID() override { return m_cfg.streamId; }
    uint16_t GetDesStreamID() override { return m_desId; }
    void SetDesStreamID(uint16_t id) override { m_desId = id; }
    KivConnectInfo* GetConnectInfo() override { return &m_info; }
    const unsigned char* GetLocalConnectData(int* len) override {
        *len = static_cast<int>(m_cfg.connectData.size());
        return m_cfg.connectData.empty() ? nullptr : m_cfg.connectData.data();
    }
    void SetRemoteConnectData(const unsigned char* d, int len) override { m_remoteData.assign(d, d + len); }
    const char* GetPathName() override { return m_side == SimSide::kA ? "sim-a" : "sim-b"; }
    int GetLinkType() override { return m_info.linkType; }
    int GetLinkDirect() override { return 1; }
    bool IsTransLink() override { return false; }
    // What the application has not read yet fills the window.
    int32_t GetRecvRemainingWindow() override {
        // Clamped at zero because unread data can exceed the window: a window of 1000 with 1500
        // bytes unread gives 0, not -500.
        return static_cast<int32_t>(std::max<int64_t>(m_cfg.recvWindow - m_unreadBytes, 0));
    }
    void SetRemoteRecvWindow(int32_t w, int) override {
        if (m_state.SetRemoteRecvWindow(w))
            KickWorker();
    }
    void SetMaxPayload(int n) override { m_maxPayload = n; }
    bool IsCloseRequested() override { return m_closeRequested; }
    bool IsDropped() override { return false; }
    bool IsLocalClose() override { return m_localClose; }
    bool IsBrokenReported() override { return m_brokenReported; }
    bool IsSendAllThenClose() override { return m_sendAllThenClose; }
    int32_t GetDelayedCloseLimit() override { return m_delayLimit; }
    uint64_t GetCloseRequestTick() override { return m_closeTick; }
    void SetCloseRequestTick(uint64_t t) override { m_closeTick = t; }
    void SetWaitEvent() override { ++m_waitEvents; }
    bool HasSink() override { return m_hasSink; }
    void OnStreamPreConnect(const sockaddr*) override { ++m_preConnects; }
    void OnChangeWndSize() override {}
    void OnCheckAlive(int alive, uint64_t cookie) override { m_alive.emplace_back(alive, cookie); }
    void OnStreamLinkIdle() override {}
    void OnStreamChancetoFillBuff() override { AppFill(); }
    void OnPreConnected() override {}
    // Records each reported code, failures included. AppFill asks the socket itself whether it is
    // connected, so calling it here is harmless on a failure code.
    void OnConnected(const sockaddr*, int code) override {
        m_connectCodes.push_back(code);
        m_connectAt = m_sched.Now();
        AppFill();
        KickWorker();
    }
    void OnConnectFailed(int) override {}
    void OnRemoteBroken(int reason) override {
        m_brokenReported = true;
        m_broken.push_back(reason);
        // The socket is closed later from the job queue rather than here, since this callback
        // comes from within the machine.
        PostRunEvent(kJobLocalClose, nullptr, reason);
    }
    // The buffer argument is ignored and jobs run with a null one. A single booked event drains
    // the whole queue, so several posts before it fires share it; with m_holdJobs set they just
    // accumulate.
    void PostRunEvent(int job, CKivBuff*, int code) override {
        if (m_localClose || m_dead)
            return;
        m_jobs.emplace_back(job, code);
        if (!m_holdJobs && m_tJobs == kNoTimer)
            m_tJobs = m_sched.After(0, [this] {
                // Cleared before the run so that a job posted while it is going on can book the
                // next event.
                m_tJobs = kNoTimer;
                RunJobs();
            });
    }
    void PostFillBuff(int) override { KickWorker(); }
    bool IsFecEnabled() override { return m_fecOn; }
    void EnableFec(bool on) override { m_fecOn = on; }
    bool IsFileMode() override { return false; }
    void OnKivWriteEvent(int) override {}
    void CountDelivered(int ch) override { ++m_delivered[ch]; }
    void CountAcked(int ch) override { ++m_acked[ch]; }
    void OnEventBuffsV(CPacketRef* msg, int, int ch) override {
        if (m_readPaused) {
            // The message has to outlive this callback, so the waiting list takes its own
            // reference, released on resume or in the destructor. Its payload length counts
            // against the receive window until then.
            kiv_packetref_addref(msg);
            m_unread.emplace_back(ch, msg);
            m_unreadBytes += kiv_packetref_getpayloadlen(msg);
            return;
        }
        ReadMessage(msg, ch);
    }
    // The application stops reading (delivered messages wait, filling the
    // receive window) or reads what waited and goes on.
    void PauseReading(bool on) {
        m_readPaused = on;
        if (on)
            return;
        // Read in arrival order across both channels. Zeroing the unread count afterwards reopens
        // the full window the next time the machine asks for it.
        for (const std::pair<int, CPacketRef*>& m : m_unread) {
            ReadMessage(m.second, m.first);
            kiv_packetref_release(m.second);
        }
        m_unread.clear();
        m_unreadBytes = 0;
    }
    int64_t UnreadBytes() const { return m_unreadBytes; }
    void ReadMessage(CPacketRef* msg, int ch) {
        Recv& r = m_recv[ch];
        ++r.msgs;
        const int n = kiv_packetref_getfragcount(msg);
        for (int i = 0; i < n; ++i) {
            CKivBuff* f = kiv_packetref_getfrag(msg, i);
            if (f && f->GetLen() > 0)
                Deliver(r, f->GetBuff(), static_cast<size_t>(f->GetLen()));
        }
        // A message without fragments carries its bytes in the payload view instead. Reading the
        // view only when the fragment count is 0 keeps bytes from being counted twice.
        if (n == 0 && kiv_packetref_ispayloadviewready(msg)) {
            CKivBuff* v = kiv_packetref_getpayloadview(msg);
            if (v && v->GetLen() > 0)
                Deliver(r, v->GetBuff(), static_cast<size_t>(v->GetLen()));
        }
        if (m_onMessage)
            m_onMessage(ch, msg);
    }
    void OnInteralReadEventBuff(int, CKivBuff* b, const PACKHEAD&) override {
        m_internalRecv.emplace_back(b->GetBuff(), b->GetBuff() + b->GetLen());
    }
    void OnInteralWriteEventBuff(int, CKivBuff*, const PACKHEAD&) override { ++m_internalWritten; }
    void OnUnSafeBuffRec(CKivBuff*) override { ++m_unsafe; }
    void SendInternalKivCmd(int, const unsigned char* data, int len) override {
        // Commands always travel in channel 0's FIFO. A refused one is dropped here without waking
        // the worker.
        if (m_sock.m_SendFifo[0].BuildSendInternalBuff(data, len, 0, 0)) {
            m_sock.m_bIdle = 0;
            KickWorker();
        }
    }
    void LoopSeconsTimerCall() override {}
    void NotifyPeerEncrypted() override {}
    bool IsCryptActive(int e) override { return m_crypt[e]; }
    int CryptDecryptPacket(int, CPacketRef*) override { return 0; }
    void NotifyCryptFail(int) override { ++m_cryptFails; }
    void NotifyCryptRefused(int) override { ++m_cryptRefused; }
    bool IsMpMaster() override { return false; }
    CKivSocket* AcquireMpMaster(IRef**) override { return nullptr; }
    void OnMpReadPacket(CKivBuff*) override {}
    void OnMpWritePacket(CKivBuff*) override {}
    void CpyResendBuffToMaster(int) override {}

    // ---- IKivSocketEngine ----
    void SendKivBuff(CKivBuff* b, KivSendLane lane) override {
        // The lane keeps its own reference. Nothing reaches the link until Flush, so the machine
        // can send from any point of its own code.
        b->AddRef();
        (lane == KivSendLane::kRtp ? m_txUrgent : m_tx).push_back(b);
    }
    void PostSendEvent(int) override {}
    // A different key per side makes the two ends look like separate instances although they share
    // one process.
    uint64_t InstanceKey(IRef*) override { return m_side == SimSide::kA ? 0xA000000001ull : 0xB000000002ull; }
    bool RefusesConnect() override { return m_refuse; }
    const char* SocketName(IRef*) override { return "__master_kiv_socket__"; }
    int SocketFamily(IRef*) override { return AF_INET; }
    int CloseTransChannel(uint32_t id) override {
        m_transClosed.push_back(id);
        return 1;
    }
    void FireEventV(int code, IKivSocketStream* stream, CPacketRef*, int) override {
        if (stream == this)
            ++m_writeEvents[code == 103 ? 1 : 0];
        else
            ++m_foreignWriteEvents;
    }
    bool WriteEventEnabled() override { return m_writeEventSwitch; }
    void FilterRemove(const sockaddr*, uint16_t, uint32_t) override {}
    void SwitchSocket(IRef*, IRef*) override {}

    std::vector<uint8_t> m_remoteData;
    std::vector<std::vector<uint8_t>> m_internalRecv;
    int m_internalWritten = 0;
    int m_unsafe = 0;
    int m_waitEvents = 0;
    bool m_writeEventSwitch = false;
    SimTime m_connectAt = 0;
    uint64_t m_delivered[2] = {0, 0}, m_acked[2] = {0, 0};
    // Counted per transmission, so a packet sent again counts again. m_dataSent is the part of
    // m_datagramsSent with the data type.
    uint64_t m_dataSent = 0, m_datagramsSent = 0;

private:
    void Deliver(Recv& r, const uint8_t* d, size_t n) {
        if (m_cfg.protocolOnly)
            r.sink.CountOnly(n);
        else
            r.sink.Append(d, n);
    }
    int Account() const { return m_side == SimSide::kA ? CostMeter::kSideA : CostMeter::kSideB; }

    void Receive(const uint8_t* data, size_t len, const sockaddr_in6& from) {
        if (m_dead)
            return;
        CostScope cost(m_meter, Account());
        CKivBuff* b = GetEmptyKivBuff(static_cast<int>(len));
        b->Bind(data, static_cast<int>(len));
        // Drops this function's reference on every return path. Whatever keeps the buffer longer
        // needs a reference of its own, as the acknowledgement slot takes below.
        CKivBuffPTRAutoFree hold(b);
        // The length test comes first so that Attatch does not see a datagram shorter than its
        // header.
        if (len < static_cast<size_t>(kUdpHeadSize) || !b->Attatch(0)) {
            ++m_refused;
            return;
        }
        b->SetFromAddr(reinterpret_cast<const sockaddr*>(&from));
        const UdpHead* h = b->EnsureHead();
        // Only a passive end whose link is idle adopts the peer's ids. A repeated request that
        // finds the link no longer idle skips this block and goes straight to the dispatch like
        // any other datagram.
        const uint8_t t = h->bType & kUdpTypeMask;
        // The accept path: a new request names this stream's peer.
        if (t == kUdpTypeConnect && h->nSeq == kConnectStepRequest && h->nDesStreamID == 0 && !m_cfg.active &&
            m_sock.GetState() == kLinkIdle) {
            KivConnectFields f;
            if (!KivConnectRead(b->GetBuff(), b->GetLen(), &f)) {
                ++m_refused;
                return;
            }
            m_sock.m_nConnectID = f.connectId;
            // Copied in the byte order it arrived in, without a swap.
            m_desId = f.streamIdBe;
            Start();
        }
        DispatchToMachine(m_sock, b, [this, h](CKivBuff* a) {
            const int ch = (h->bType & kUdpTypeChannel) ? 1 : 0;
            a->AddRef();
            // If three acknowledgements for one channel arrive before the worker runs, the first
            // two are released here and the worker sees the third. The channels have separate
            // slots, so neither displaces the other's.
            if (m_ackSlot[ch])
                m_ackSlot[ch]->Release();
            m_ackSlot[ch] = a;
        });
        KickWorker();
    }

    void KickWorker() {
        // One pending event is enough: datagrams arriving before it fires are handled in the same
        // pass.
        if (m_tWork != kNoTimer || m_dead)
            return;
        CostScope cost(m_meter, CostMeter::kSim);
        m_tWork = m_sched.After(0, [this] {
            // Cleared first, so a kick during the pass, such as AppFill queuing more data, books
            // another pass instead of being lost.
            m_tWork = kNoTimer;
            Worker();
        });
    }

    // The stream's worker step on its algorithm thread.
    void Worker() {
        CostScope cost(m_meter, Account());
        if (m_localClose) {
            // Receive still accepts datagrams after a local close, so their buffers have to be
            // released here or they would pile up.
            DropInput();
            return;
        }
        // Moved out of the slots because RunWorkerPass releases them; a pointer left behind would
        // be released a second time.
        CKivBuff* acks[2] = {m_ackSlot[0], m_ackSlot[1]};
        m_ackSlot[0] = m_ackSlot[1] = nullptr;
        RunWorkerPass(
            m_sock, acks, 2, [] { return static_cast<uint64_t>(GetTimer()->GetCachedTickCount()); },
            [this] { AppFill(); });
        Flush();
    }

    void DropInput() {
        CKivBuff* b = nullptr;
        while (m_sock.m_RecvQueue.Dequeue(b) > 0 && b) {
            b->Release();
            b = nullptr;
        }
        for (CKivBuff*& a : m_ackSlot)
            if (a) {
                a->Release();
                a = nullptr;
            }
    }

    void RunJobs() {
        CostScope cost(m_meter, Account());
        while (!m_jobs.empty()) {
            // Copied and popped before running, because the job may append to the queue.
            const std::pair<int, int> j = m_jobs.front();
            m_jobs.pop_front();
            if (m_localClose)
                break;
            if (j.first == kJobLocalClose) {
                // PostRunEvent still accepts jobs while Close runs, since the flag is set after
                // it; the clear then discards those and anything left over. Datagrams that Close
                // queued still leave through the Flush below.
                m_sock.Close();
                m_localClose = true;
                m_jobs.clear();
                break;
            }
            m_sock.RunJob(j.first, nullptr, j.second);
        }
        Flush();
    }

    void AppFill() {
        if (!m_cfg.autoData)
            return;
        if (!m_sock.IsConnected() || m_closeRequested)
            return;
        bool queued = false;
        for (int ch = 0; ch < 2; ++ch) {
            // The FIFO level is tested before a message is added, so it may end up to nearly one
            // message above fifoHigh. With 150000 bytes to send and 65536-byte messages the sizes
            // are 65536, 65536 and 18928.
            while (m_queued[ch] < m_cfg.bytes[ch] && m_sock.m_SendFifo[ch].GetTotalBuffLength() < m_cfg.fifoHigh) {
                const uint64_t left = m_cfg.bytes[ch] - m_queued[ch];
                const int n = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(m_cfg.msgBytes)));
                // In protocolOnly mode the buffer is refilled only when a larger message is
                // needed, so both channels may send the same bytes.
                if (!m_cfg.protocolOnly || m_msg.size() < static_cast<size_t>(n)) {
                    m_msg.resize(static_cast<size_t>(n));
                    m_src[ch].Fill(m_queued[ch], m_msg.data(), static_cast<size_t>(n));
                }
                // On a refusal m_queued does not move, so the next turn generates the same bytes
                // from the same offset and the stream has no gap.
                if (!m_sock.SendBuff(ch, m_msg.data(), n, 0))
                    break;
                m_queued[ch] += static_cast<uint64_t>(n);
                queued = true;
            }
        }
        // The stream's SendBuff wakes its worker, which moves the data on.
        if (queued)
            KickWorker();
    }

    void Pass1ms() {
        CostScope cost(m_meter, Account());
        // Rearmed before anything else, also after a local close, so the scheduler keeps pending
        // events until StopTimers or the destructor cancels them.
        m_t1 = m_sched.AfterMs(1, [this] { Pass1ms(); });
        if (m_localClose)
            return;
        if (PacerTurnDue(m_sock)) {
            m_sock.SendBuffs();
            Flush();
        }
    }
    void Pass50ms() {
        CostScope cost(m_meter, Account());
        m_t50 = m_sched.AfterMs(50, [this] { Pass50ms(); });
        // There is no Flush here; jobs that the timer posts through PostRunEvent are flushed at
        // the end of RunJobs.
        m_sock.PostTimer50();
    }
    void Pass1s() {
        CostScope cost(m_meter, Account());
        m_t1s = m_sched.AfterMs(1000, [this] { Pass1s(); });
        m_sock.PostTimer1s();
    }

    void Flush() {
        DrainSendLanes(m_txUrgent, m_tx, [this](CKivBuff* b) { Transmit(b); });
    }

    // What a sender thread does with one queued buffer.
    void Transmit(CKivBuff* b) {
        uint8_t type;
        // A buffer that is not to be sent leaves no trace: no counter moves and OnSended is not
        // called.
        if (!StampForSend(b, type))
            return;
        size_t len = static_cast<size_t>(b->GetLen());
        // The flag in byte 20 says a trailer follows the bytes GetLen() covers, so the wire length
        // grows by kUdpTailSize.
        if (b->GetBuff()[20] & kUdpTypeTrailer)
            len += kUdpTailSize;
        if (type == kUdpTypeData)
            ++m_dataSent;
        ++m_datagramsSent;
        {
            CostScope cost(m_meter, CostMeter::kSim);
            if (m_onWire)
                m_onWire(b->GetBuff(), len);
            // A buffer without a destination counts as addressed to the peer.
            const sockaddr_in6* to = b->GetToAddr();
            if (m_dropMisrouted && to && memcmp(to, &m_peer->m_selfAddr, sizeof(sockaddr_in)) != 0)
                m_misrouted.emplace_back(*to, std::vector<uint8_t>(b->GetBuff(), b->GetBuff() + len));
            else
                m_link.Send(m_side, b->GetBuff(), len);
        }
        // Also called for a misrouted datagram: to the sender it has left, and only the peer fails
        // to get it.
        b->OnSended(GetTimer()->GetTickCount());
    }

    SimScheduler& m_sched;
    SimLink& m_link;
    SimSide m_side;
    // A private copy, since StartData changes autoData in it.
    MachineEndpointConfig m_cfg;
    BulkSource m_src[2];
    Recv m_recv[2];
    MachineEndpoint* m_peer = nullptr;
    sockaddr_in6 m_selfAddr{};
    NoFreeRef m_ref;
    NoFreeRef m_sockRef;
    CKivStreamLinkState m_state;
    KivConnectInfo m_info;
    // Last in declaration order but one: the machine's packets reference the
    // endpoint's counted parts above.
    CKivSocket m_sock;
    std::deque<CKivBuff*> m_tx, m_txUrgent;
    CKivBuff* m_ackSlot[2] = {nullptr, nullptr};
    std::deque<std::pair<int, int>> m_jobs;
    std::vector<uint8_t> m_msg;
    std::vector<std::pair<int, CPacketRef*>> m_unread;
    int64_t m_unreadBytes = 0;
    bool m_readPaused = false;
    std::vector<int> m_connectCodes, m_broken;
    std::vector<std::pair<int, uint64_t>> m_alive;
    std::vector<uint32_t> m_transClosed;
    uint64_t m_queued[2] = {0, 0};
    uint64_t m_refused = 0;
    uint64_t m_closeTick = 0;
    SimTimerId m_t1 = kNoTimer, m_t50 = kNoTimer, m_t1s = kNoTimer, m_tWork = kNoTimer, m_tJobs = kNoTimer;
    uint16_t m_desId = 0;
    int32_t m_delayLimit = 2000;
    int m_maxPayload = 0;
    int m_preConnects = 0;
    int m_cryptRefused = 0, m_cryptFails = 0, m_writeEvents[2] = {0, 0}, m_foreignWriteEvents = 0;
    bool m_crypt[3] = {false, false, false};
    bool m_hasSink = true;
    bool m_refuse = false;
    bool m_fecOn = false;
    bool m_started = false;
    bool m_closeRequested = false, m_sendAllThenClose = false;
    bool m_localClose = false, m_brokenReported = false, m_dead = false;
};

}  // namespace sim
