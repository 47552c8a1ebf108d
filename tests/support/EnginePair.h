#pragma once
// Two real engines with one stream between them, and the traffic the
// end-to-end tests move over it. Each engine has its own recording sink
// (StreamSink); either side may run over a replacement transport
// (UdpIOPair through SetKivUdpBase) or be created inside a network
// namespace. The connecting side holds the life Connect gave it, the
// accepting side one taken with GetClientByStreamID once it connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Sha256.h"
#include "support/SimRng.h"
#include "support/StreamSink.h"
#include "support/WaitFor.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivConnectInfo.h"

namespace kivtest {

// Connect and close steps of a stream take well under a second; these limits
// only guard against a hang.
constexpr int kStepLimitMs = 30000;
// A transfer fails when nothing moved for this long.
constexpr int kStallMs = 60000;
// The engine's default channel-0 share of the connect configuration (the
// expected-loss word), as TestSpeed passes it.
constexpr int kConnectCfgValue = 100;

inline uint16_t PortOf(const sockaddr* a) {
    if (!a)
        return 0;
    return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
}

// The first engine of a process starts the pollers and the sender, which keep
// their receive slots and batches: make it before a baseline is taken.
inline void WarmUpEngines() {
    ITembrix* e = CreateTembrix();
    e->Create("127.0.0.1", 0);
    e->Destroy();
}

struct SideConfig {
    std::string addr = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port (real sockets only)
    IKivUdpIOBase* io = nullptr;
    // Runs the engine's Create; a namespace fixture runs it on a thread
    // inside its namespace. Empty: on the caller's thread.
    std::function<void(const std::function<void()>&)> runIn;
};

struct PairConfig {
    SideConfig a, b;
    bool useInfo = false;
    KivConnectInfo info{};
    // Settings made on both engines before Create.
    std::function<void(ITembrix*)> settings;
};

// Sink: StreamSink or a recording sink derived from it.
template <class Sink = StreamSink>
class EnginePairT {
public:
    Sink sinkA, sinkB;
    ITembrix* engineA = nullptr;
    ITembrix* engineB = nullptr;
    IKivTcp* a = nullptr;  // connecting side
    IKivTcp* b = nullptr;  // accepting side
    uint16_t portA = 0, portB = 0;
    PairConfig cfg;

    ~EnginePairT() {
        ReleaseStreams();
        DestroyEngines();
    }

    bool OpenEngines(const PairConfig& c, std::string* err) {
        cfg = c;
        engineA = MakeEngine(cfg.a, &sinkA, &portA, cfg.settings, err);
        if (!engineA)
            return false;
        engineB = MakeEngine(cfg.b, &sinkB, &portB, cfg.settings, err);
        return engineB != nullptr;
    }

    // Connects a to b and waits for both connect events; b is then held.
    bool Connect(std::string* err) {
        a = engineA->Connect(cfg.b.addr.c_str(), portB, 0, 0, 0, kConnectCfgValue, nullptr,
                             cfg.useInfo ? &cfg.info : nullptr, nullptr, 0);
        if (!a) {
            *err = "Connect returned null";
            return false;
        }
        IKivTcp* ca = a;
        if (!sinkA.Wait(
                [&] {
                    StreamRecord* r = sinkA.FindLocked(ca);
                    return r && r->connects > 0;
                },
                kStepLimitMs, "OnStreamConnect on the connecting side", err))
            return false;
        uint16_t idB = 0;
        if (!sinkB.Wait(
                [&] {
                    StreamRecord* r = sinkB.FirstConnectedLocked();
                    if (r)
                        idB = r->id;
                    return r != nullptr;
                },
                kStepLimitMs, "OnStreamConnect on the accepting side", err))
            return false;
        b = engineB->GetClientByStreamID(idB);
        if (!b) {
            *err = "GetClientByStreamID(" + std::to_string(idB) + ") found no stream";
            return false;
        }
        return true;
    }

    bool Open(const PairConfig& c, std::string* err) { return OpenEngines(c, err) && Connect(err); }

    // Drops the application's lives (Destroy closes the connecting side
    // first when it is still open).
    void ReleaseStreams() {
        if (a)
            a->Destroy();
        if (b)
            b->ReleaseLife();
        a = b = nullptr;
    }
    // Ends both streams before the engines go: the connecting side closes,
    // the accepting side's link ends, both lives are dropped and both objects
    // reach their final release (as the engines' sinks record it).
    bool CloseAndRelease(std::string* err) {
        IKivTcp* ta = a;
        IKivTcp* tb = b;
        if (!ta || !tb) {
            ReleaseStreams();
            return true;
        }
        // A link closed with packets still on their way has its sender race
        // the close marks; both ends first finish what they queued.
        for (IKivTcp* t : {ta, tb})
            WaitFor([&] { return !t->IsConnected() || (t->IsAllSendDone(0) && t->IsAllSendDone(1)); }, kStepLimitMs);
        ta->Close(0);
        if (!WaitFor([&] { return tb->IsConnected() == 0; }, kStepLimitMs)) {
            *err = "the accepting side stayed connected after Close(0)";
            return false;
        }
        ReleaseStreams();
        auto released = [](StreamSink& s, IKivTcp* t) {
            StreamRecord* r = s.FindLocked(t);
            return !r || r->finalReleased;
        };
        return sinkA.Wait([&] { return released(sinkA, ta); }, kStepLimitMs, "final release of the connecting side",
                          err) &&
               sinkB.Wait([&] { return released(sinkB, tb); }, kStepLimitMs, "final release of the accepting side",
                          err);
    }
    void DestroyEngines() {
        if (engineA)
            engineA->Destroy();
        if (engineB)
            engineB->Destroy();
        engineA = engineB = nullptr;
    }

private:
    static ITembrix* MakeEngine(const SideConfig& s, StreamSink* sink, uint16_t* port,
                                const std::function<void(ITembrix*)>& settings, std::string* err) {
        ITembrix* e = CreateTembrix();
        if (!e) {
            *err = "CreateTembrix returned null";
            return nullptr;
        }
        e->SetSink(sink);
        if (s.io)
            e->SetKivUdpBase(s.io);
        if (settings)
            settings(e);
        long ok = 0;
        auto create = [&] { ok = e->Create(s.addr.c_str(), s.port); };
        if (s.runIn)
            s.runIn(create);
        else
            create();
        if (ok != 1) {
            *err = "Create(" + s.addr + ", " + std::to_string(s.port) + ") failed";
            e->Destroy();
            return nullptr;
        }
        *port = s.port ? s.port : PortOf(e->GetLocalAddr());
        if (*port == 0) {
            *err = "engine on " + s.addr + " reports no port";
            e->Destroy();
            return nullptr;
        }
        return e;
    }
};

using EnginePair = EnginePairT<>;

// ---- traffic ----

struct Traffic {
    uint64_t bytes = 0;  // channel 1
    uint32_t msgs = 0;   // channel 0
    uint32_t maxChunk = 65536;
    uint32_t maxMsg = 2048;
    // Channel 0 has no back-pressure: the sender keeps at most this much
    // queued, waiting on the sink's room signals.
    int64_t msgQueueBytes = 4 << 20;
    uint64_t seed = 1;
};

struct SendOutcome {
    bool ok = true;
    std::string error;
    uint64_t bytes = 0;
    uint32_t msgs = 0;
    uint64_t refusals = 0;  // SendBuff answers of 0 (back-pressure)
    Sha256::Digest byteDigest{};
    Sha256::Digest msgDigest{};
};

// Moves Traffic over one stream on two threads (bytes, messages), hashing
// what was accepted. SendBuff answers 0 under back-pressure: the bytes thread
// then waits for the sink's next room signal (OnStreamNeedMoreData, or the
// 50 ms OnStreamChancetoFillBuff) and retries the same chunk.
class TrafficSender {
public:
    ~TrafficSender() {
        Stop();
        Join();
    }
    void Start(IKivTcp* t, StreamSink* sink, const Traffic& tr) {
        m_t = t;
        m_sink = sink;
        m_tr = tr;
        if (tr.bytes)
            m_bytes = std::thread([this] { SendBytes(); });
        if (tr.msgs)
            m_msgs = std::thread([this] { SendMsgs(); });
    }
    void Stop() { m_stop.store(true, std::memory_order_relaxed); }
    SendOutcome Join() {
        if (m_bytes.joinable())
            m_bytes.join();
        if (m_msgs.joinable())
            m_msgs.join();
        SendOutcome o;
        o.ok = m_byteErr.empty() && m_msgErr.empty();
        o.error = m_byteErr + (m_byteErr.empty() || m_msgErr.empty() ? "" : "; ") + m_msgErr;
        o.bytes = m_sentBytes.load();
        o.msgs = m_sentMsgs.load();
        o.refusals = m_refusals.load();
        o.byteDigest = m_byteDigest;
        o.msgDigest = m_msgDigest;
        return o;
    }
    uint64_t SentBytes() const { return m_sentBytes.load(std::memory_order_relaxed); }

    static constexpr size_t kBlock = 1 << 20;

private:
    using Clock = std::chrono::steady_clock;

    // Waits for room; false when stopped, or (with the reason in err) when
    // the stream is gone or nothing was accepted for kStallMs.
    bool AwaitRoom(uint64_t& room, Clock::time_point lastOk, const char* op, uint64_t at, std::string* err) {
        if (!m_t->IsConnected()) {
            *err = std::string(op) + ": stream not connected at " + std::to_string(at);
            return false;
        }
        if (Clock::now() - lastOk > std::chrono::milliseconds(kStallMs)) {
            *err = std::string(op) + " refused for " + std::to_string(kStallMs) + " ms at " + std::to_string(at);
            return false;
        }
        if (m_stop.load(std::memory_order_relaxed))
            return false;
        room = m_sink->WaitRoom(room, 20);
        return !m_stop.load(std::memory_order_relaxed);
    }

    void SendBytes() {
        sim::SimRng rng(m_tr.seed);
        std::vector<unsigned char> block(kBlock + m_tr.maxChunk);
        for (unsigned char& c : block)
            c = static_cast<unsigned char>(rng.Next());
        Sha256 h;
        uint64_t sent = 0;
        uint64_t room = m_sink->Room();
        auto lastOk = Clock::now();
        while (sent < m_tr.bytes && !m_stop.load(std::memory_order_relaxed)) {
            const int want = static_cast<int>(
                std::min<uint64_t>(static_cast<uint64_t>(rng.Range(1, m_tr.maxChunk)), m_tr.bytes - sent));
            const unsigned char* p = block.data() + sent % kBlock;
            for (;;) {
                const long r = m_t->SendBuff(p, want);
                if (r == 1)
                    break;
                if (r != 0) {
                    m_byteErr = "SendBuff returned " + std::to_string(r);
                    return;
                }
                m_refusals.fetch_add(1, std::memory_order_relaxed);
                if (!AwaitRoom(room, lastOk, "SendBuff", sent, &m_byteErr)) {
                    // Stopped: what was accepted so far is the outcome.
                    m_byteDigest = h.Final();
                    return;
                }
            }
            lastOk = Clock::now();
            h.Update(p, static_cast<size_t>(want));
            sent += static_cast<uint64_t>(want);
            m_sentBytes.store(sent, std::memory_order_relaxed);
        }
        m_byteDigest = h.Final();
    }

    void SendMsgs() {
        sim::SimRng rng(m_tr.seed ^ 0x6d7367u);
        std::vector<unsigned char> buf;
        Sha256 h;
        uint64_t room = m_sink->Room();
        auto lastOk = Clock::now();
        for (uint32_t i = 0; i < m_tr.msgs && !m_stop.load(std::memory_order_relaxed); ++i) {
            const uint32_t len = static_cast<uint32_t>(rng.Range(wire::kMsgHead, m_tr.maxMsg));
            wire::Message(buf, i, len);
            bool stopped = false;
            while (!stopped && m_t->GetBuffWindow(0) > m_tr.msgQueueBytes)
                stopped = !AwaitRoom(room, lastOk, "message queue drain", i, &m_msgErr);
            while (!stopped) {
                const long r = m_t->SendMsg(buf.data(), static_cast<int>(len));
                if (r == 1)
                    break;
                if (r != 0) {
                    m_msgErr = "SendMsg returned " + std::to_string(r);
                    return;
                }
                stopped = !AwaitRoom(room, lastOk, "SendMsg", i, &m_msgErr);
            }
            if (stopped)
                break;
            lastOk = Clock::now();
            wire::HashMessage(h, buf.data(), len);
            m_sentMsgs.store(i + 1, std::memory_order_relaxed);
        }
        m_msgDigest = h.Final();
    }

    IKivTcp* m_t = nullptr;
    StreamSink* m_sink = nullptr;
    Traffic m_tr;
    std::atomic<bool> m_stop{false};
    std::thread m_bytes, m_msgs;
    std::string m_byteErr, m_msgErr;
    std::atomic<uint64_t> m_sentBytes{0}, m_refusals{0};
    std::atomic<uint32_t> m_sentMsgs{0};
    Sha256::Digest m_byteDigest{}, m_msgDigest{};
};

// Waits until the peer's record of its stream holds what the sender sent,
// as long as the received total keeps growing; then compares the digests.
inline bool AwaitDelivered(StreamSink& peer, IKivTcp* peerTcp, const SendOutcome& sent, int capMs, std::string* err) {
    if (!sent.ok) {
        *err = "sender failed: " + sent.error;
        return false;
    }
    StreamRecord* r = nullptr;
    auto progress = [&]() -> uint64_t {
        r = peer.FindLocked(peerTcp);
        return r ? r->bytes + r->msgs : 0;
    };
    if (!peer.WaitProgress(
            [&] {
                r = peer.FindLocked(peerTcp);
                return r && r->bytes >= sent.bytes && r->msgs >= sent.msgs;
            },
            progress, kStallMs, capMs,
            "delivery of " + std::to_string(sent.bytes) + " bytes and " + std::to_string(sent.msgs) + " messages", err))
        return false;
    // Delivery is complete and its event is over: the hash state is settled.
    bool ok = peer.With(peerTcp, [&](StreamRecord* rec) {
        if (rec->bytes != sent.bytes || rec->msgs != sent.msgs) {
            *err = "received " + std::to_string(rec->bytes) + " bytes and " + std::to_string(rec->msgs) +
                   " messages, more than sent";
            return false;
        }
        if (rec->msgDisorder) {
            *err = std::to_string(rec->msgDisorder) + " messages out of order or damaged";
            return false;
        }
        return true;
    });
    if (!ok)
        return false;
    // Each hash is finished once, here, after the stream's reads are over.
    Sha256::Digest bytes = r->byteHash.Final();
    Sha256::Digest msgs = r->msgHash.Final();
    if (sent.bytes && bytes != sent.byteDigest) {
        *err = "channel 1 bytes differ: sent " + sent.byteDigest.Hex() + ", received " + bytes.Hex();
        return false;
    }
    if (sent.msgs && msgs != sent.msgDigest) {
        *err = "channel 0 messages differ: sent " + sent.msgDigest.Hex() + ", received " + msgs.Hex();
        return false;
    }
    return true;
}

// Sends n unreliable datagrams of len bytes, one at a time: each is sent
// again (up to attempts times) until the peer's sink saw it. True when every
// one arrived intact.
inline bool SendUnsafe(IKivTcp* from, StreamSink& peer, IKivTcp* peerTcp, uint32_t n, uint32_t len, int attempts,
                       int waitMs, std::string* err) {
    std::vector<unsigned char> buf;
    for (uint32_t i = 0; i < n; ++i) {
        wire::Unsafe(buf, i, len);
        bool seen = false;
        for (int k = 0; k < attempts && !seen; ++k) {
            const int r = from->__DSendKivBuff2(nullptr, buf.data(), static_cast<int>(len));
            if (r != static_cast<int>(len)) {
                *err = "__DSendKivBuff2 returned " + std::to_string(r) + " for " + std::to_string(len) + " bytes";
                return false;
            }
            seen = peer.Wait(
                [&] {
                    StreamRecord* r = peer.FindLocked(peerTcp);
                    return r && r->unsafe.count(i);
                },
                waitMs, "datagram");
        }
        if (!seen) {
            *err = "unreliable datagram " + std::to_string(i) + " never arrived in " + std::to_string(attempts) +
                   " attempts";
            return false;
        }
    }
    return peer.With(peerTcp, [&](StreamRecord* r) {
        if (r->unsafeDamaged) {
            *err = std::to_string(r->unsafeDamaged) + " unreliable datagrams arrived damaged";
            return false;
        }
        return true;
    });
}

}  // namespace kivtest
