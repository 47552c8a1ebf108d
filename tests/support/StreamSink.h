#pragma once
// A recording IKivTcpSink for tests over real engines: every callback is kept
// with the thread it ran on and checked against the thread it must run on;
// stream events of one stream that overlap are counted; received bytes
// (channel 1) and messages (channel 0) are hashed per stream, messages also
// checked for order; unreliable datagrams are checked and counted. Tests wait
// on its condition variable, woken by every callback.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/Sha256.h"
#include "tembrix/IKivTcp.h"
#include "tembrix/IKivTcpSink.h"

namespace kivtest {

#if defined(KIV_TSAN) || defined(KIV_ASAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A release figure, or a smaller one under the sanitizers.
template <class T>
constexpr T Scaled(T release, T sanitized) {
    return kSanitized ? sanitized : release;
}

inline std::string ThreadName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// Where a callback must run.
enum class On : uint8_t { kAlgo, kEvent, kTimer, kAlgoOrTimer, kAny };

inline bool RunsOn(On where, const std::string& thread) {
    auto starts = [&](const char* p) { return thread.rfind(p, 0) == 0; };
    switch (where) {
        case On::kAlgo:
            return starts("kiv-algo-");
        case On::kEvent:
            return starts("kiv-evt-");
        case On::kTimer:
            return starts("kiv-timer-");
        case On::kAlgoOrTimer:
            return starts("kiv-algo-") || starts("kiv-timer-");
        case On::kAny:
            return true;
    }
    return false;
}

inline const char* Name(On where) {
    switch (where) {
        case On::kAlgo:
            return "kiv-algo-*";
        case On::kEvent:
            return "kiv-evt-*";
        case On::kTimer:
            return "kiv-timer-*";
        case On::kAlgoOrTimer:
            return "kiv-algo-* or kiv-timer-*";
        case On::kAny:
            return "any thread";
    }
    return "?";
}

// Wire forms of the test traffic, shared by senders and the sink.
//
// A message: u32 index, u32 total length (both big-endian), then bytes that
// depend on index and position. Hashed as its u32 length, then its bytes, so
// message boundaries count.
// An unreliable datagram: "UDG9", u32 index, then bytes of the same kind.
namespace wire {
constexpr int kMsgHead = 8;
constexpr uint32_t kUnsafeMagic = 0x55444739;  // "UDG9"
constexpr int kUnsafeHead = 8;

inline void Put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t Get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline unsigned char Fill(uint32_t index, size_t pos) { return static_cast<unsigned char>(index * 131u + pos * 7u); }

// len >= kMsgHead.
inline void Message(std::vector<unsigned char>& out, uint32_t index, uint32_t len) {
    out.resize(len);
    Put32(out.data(), index);
    Put32(out.data() + 4, len);
    for (size_t i = kMsgHead; i < len; ++i)
        out[i] = Fill(index, i);
}
inline void HashMessage(Sha256& h, const unsigned char* d, uint32_t len) {
    unsigned char l[4];
    Put32(l, len);
    h.Update(l, 4);
    h.Update(d, len);
}
// len >= kUnsafeHead.
inline void Unsafe(std::vector<unsigned char>& out, uint32_t index, uint32_t len) {
    out.resize(len);
    Put32(out.data(), kUnsafeMagic);
    Put32(out.data() + 4, index);
    for (size_t i = kUnsafeHead; i < len; ++i)
        out[i] = Fill(index ^ 0x5a5a5a5au, i);
}
inline bool UnsafeIntact(const unsigned char* d, int len, uint32_t* index) {
    if (!d || len < kUnsafeHead || Get32(d) != kUnsafeMagic)
        return false;
    *index = Get32(d + 4);
    for (int i = kUnsafeHead; i < len; ++i)
        if (d[i] != Fill(*index ^ 0x5a5a5a5au, static_cast<size_t>(i)))
            return false;
    return true;
}
}  // namespace wire

// What one side saw of one stream. Hash state is touched only by the
// stream's event thread; the counters beside it are published under the
// sink's lock after each update.
struct StreamRecord {
    IKivTcp* tcp = nullptr;
    uint16_t id = 0;
    bool preConnect = false;
    int connects = 0;
    int connectCode = INT_MIN;
    bool readBeforeConnect = false;
    int broken = 0;
    bool finalReleased = false;
    int localDestroy = 0;
    // Channel 1.
    Sha256 byteHash;
    uint64_t bytes = 0;
    uint64_t reads = 0;
    // Channel 0.
    Sha256 msgHash;
    uint64_t msgs = 0;
    uint64_t msgBytes = 0;
    uint32_t nextMsg = 0;
    uint64_t msgDisorder = 0;
    // Unreliable datagrams: indices that arrived intact, and damaged ones.
    std::set<uint32_t> unsafe;
    uint64_t unsafeDamaged = 0;
    uint64_t needMore = 0;
    // Write events (the engine's write-event switch): count and payload bytes.
    uint64_t writes = 0, writeBytes = 0, msgWrites = 0, msgWriteBytes = 0;
    uint64_t chances = 0;
    int evtInFlight = 0;
    // Crypto events: code and the thread that reported it.
    std::vector<std::pair<int, std::string>> crypt;
    int CryptCount(int code) const {
        int n = 0;
        for (const auto& c : crypt)
            n += c.first == code ? 1 : 0;
        return n;
    }
};

class StreamSink : public IKivTcpSink {
public:
    struct Call {
        std::string name;
        std::string thread;
        uint16_t id;
    };

    // ---- stream events: on the stream's event thread, one at a time ----
    void OnStreamConnect(IKivTcp* t, int code) override {
        EventScope s(this, "OnStreamConnect", t);
        std::lock_guard<std::mutex> g(m_mu);
        s.rec->connects++;
        s.rec->connectCode = code;
    }
    void OnStreamRead(IKivTcp* t, const unsigned char* d, int n) override {
        EventScope s(this, "OnStreamRead", t, false);
        if (d && n > 0)
            s.rec->byteHash.Update(d, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (s.rec->connects == 0)
                s.rec->readBeforeConnect = true;
            s.rec->bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
            s.rec->reads++;
        }
        HoldIfGated();
    }
    void OnStreamMsgRead(IKivTcp* t, const unsigned char* d, int n) override {
        EventScope s(this, "OnStreamMsgRead", t, false);
        StreamRecord* r = s.rec;
        bool inOrder = false;
        if (d && n >= wire::kMsgHead) {
            wire::HashMessage(r->msgHash, d, static_cast<uint32_t>(n));
            inOrder = wire::Get32(d) == r->nextMsg && wire::Get32(d + 4) == static_cast<uint32_t>(n);
        } else if (n >= 0) {
            wire::HashMessage(r->msgHash, d ? d : reinterpret_cast<const unsigned char*>(""), static_cast<uint32_t>(n));
        }
        std::lock_guard<std::mutex> g(m_mu);
        if (!inOrder)
            r->msgDisorder++;
        r->nextMsg++;
        r->msgs++;
        r->msgBytes += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    void OnStreamWrite(IKivTcp* t, const unsigned char*, int n) override {
        EventScope s(this, "OnStreamWrite", t);
        std::lock_guard<std::mutex> g(m_mu);
        s.rec->writes++;
        s.rec->writeBytes += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    void OnStreamMsgWrite(IKivTcp* t, const unsigned char*, int n) override {
        EventScope s(this, "OnStreamMsgWrite", t);
        std::lock_guard<std::mutex> g(m_mu);
        s.rec->msgWrites++;
        s.rec->msgWriteBytes += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    void OnStreamReadFrame(IKivTcp* t, const unsigned char*, int) override {
        EventScope s(this, "OnStreamReadFrame", t);
    }
    void OnStreamMsgReadFrame(IKivTcp* t, const unsigned char*, int) override {
        EventScope s(this, "OnStreamMsgReadFrame", t);
    }

    // ---- callbacks of the algorithm and timer threads ----
    void OnStreamPreConnect(sockaddr*, IKivTcp* t, KivConnectInfo*) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnStreamPreConnect", On::kAlgo, t);
        RecordOf(t)->preConnect = true;
    }
    void OnChangeWndSize(IKivTcp* t, KivConnectInfo*) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnChangeWndSize", On::kAlgoOrTimer, t);
    }
    void OnStreamBroken(IKivTcp* t) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnStreamBroken", On::kAlgo, t);
        RecordOf(t)->broken++;
    }
    void OnUnSafeStreamRead(IKivTcp* t, const unsigned char* d, int n) override {
        uint32_t index = 0;
        const bool intact = wire::UnsafeIntact(d, n, &index);
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnUnSafeStreamRead", On::kAlgo, t);
        StreamRecord* r = RecordOf(t);
        if (intact)
            r->unsafe.insert(index);
        else
            r->unsafeDamaged++;
    }
    void OnStreamNeedMoreData(IKivTcp* t, int64_t) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnStreamNeedMoreData", On::kAlgo, t, false);
        RecordOf(t)->needMore++;
        m_room++;
    }
    // The machine's 50 ms step: the timer pass posts it to the stream's
    // algorithm thread, where every state change of the machine runs.
    void OnStreamChancetoFillBuff(IKivTcp* t) override {
        std::lock_guard<std::mutex> g(m_mu);
        // The machine's 50 ms step runs as a job on the stream's algorithm
        // thread (the timer shard only posts it), so the machine is never
        // entered from two threads.
        Note("OnStreamChancetoFillBuff", On::kAlgoOrTimer, t, false);
        RecordOf(t)->chances++;
        m_room++;
    }
    void OnStreamLinkIdle(IKivTcp* t) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnStreamLinkIdle", On::kAlgo, t, false);
    }
    int64_t OnQueryRecvBufferWindow(IKivTcp*) override { return m_appWindow.load(std::memory_order_relaxed); }

    // ---- callbacks of the thread that causes them ----
    void OnCryptEvent(IKivTcp* t, int code, int) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnCryptEvent", On::kAny, t);
        RecordOf(t)->crypt.emplace_back(code, ThreadName());
    }
    void OnStreamFinalRelease(IKivTcp* t) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnStreamFinalRelease", On::kAny, t);
        if (StreamRecord* r = Find(t))
            r->finalReleased = true;
    }
    void OnLocalTembrixDestroy(IKivTcp* t) override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnLocalTembrixDestroy", On::kAny, t);
        RecordOf(t)->localDestroy++;
    }
    void OnInteranlThreadExit() override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnInteranlThreadExit", On::kAny, nullptr);
    }
    void OnTembrixFinalRelease() override {
        std::lock_guard<std::mutex> g(m_mu);
        Note("OnTembrixFinalRelease", On::kAny, nullptr);
    }

    // ---- what tests use ----

    // Waits, woken by every callback, until pred holds (called under the
    // sink's lock). The limit only guards against a hang; on time-out the
    // result names what was awaited.
    template <class P>
    bool Wait(P pred, int limitMs, const std::string& what, std::string* err = nullptr) {
        std::unique_lock<std::mutex> g(m_mu);
        if (m_cv.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return pred(); }))
            return true;
        if (err)
            *err = "timed out after " + std::to_string(limitMs) + " ms waiting for " + what;
        return false;
    }
    // Waits until pred holds while progress() keeps changing: fails when it
    // stood still for stallMs, or after capMs in all.
    template <class P, class G>
    bool WaitProgress(P pred, G progress, int stallMs, int capMs, const std::string& what, std::string* err) {
        using Clock = std::chrono::steady_clock;
        const auto cap = Clock::now() + std::chrono::milliseconds(capMs);
        std::unique_lock<std::mutex> g(m_mu);
        uint64_t last = progress();
        auto moved = Clock::now();
        while (!pred()) {
            const auto now = Clock::now();
            if (now > cap || now - moved > std::chrono::milliseconds(stallMs)) {
                if (err)
                    *err = (now > cap ? "gave up after " + std::to_string(capMs) + " ms"
                                      : "no progress for " + std::to_string(stallMs) + " ms") +
                           " waiting for " + what + " (at " + std::to_string(progress()) + ")";
                return false;
            }
            m_cv.wait_for(g, std::chrono::milliseconds(100));
            const uint64_t p = progress();
            if (p != last) {
                last = p;
                moved = Clock::now();
            }
        }
        return true;
    }
    // Run f(record) under the lock for the latest record of t (null: none).
    template <class F>
    auto With(IKivTcp* t, F f) {
        std::lock_guard<std::mutex> g(m_mu);
        return f(Find(t));
    }
    // The record pointers stay valid for the sink's life; read their fields
    // inside Wait, With or after the events that write them are over.
    StreamRecord* Record(IKivTcp* t) {
        std::lock_guard<std::mutex> g(m_mu);
        return Find(t);
    }
    // Inside Wait predicates (the lock is held there): the first stream that
    // reported a connect, the accepted one on the accepting side.
    StreamRecord* FirstConnectedLocked() {
        for (auto& r : m_records)
            if (r->connects > 0)
                return r.get();
        return nullptr;
    }
    std::vector<std::unique_ptr<StreamRecord>>& RecordsLocked() { return m_records; }
    StreamRecord* FindLocked(IKivTcp* t) { return Find(t); }

    std::vector<std::string> ThreadFaults() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_threadFaults;
    }
    int Overlaps() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_overlaps;
    }
    std::vector<Call> Calls(const std::string& name) {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Call> out;
        for (const Call& c : m_calls)
            if (c.name == name)
                out.push_back(c);
        return out;
    }
    std::vector<std::string> Order(uint16_t id) {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        for (const Call& c : m_calls)
            if (c.id == id)
                out.push_back(c.name);
        return out;
    }
    // Counts the room signals (OnStreamNeedMoreData, OnStreamChancetoFillBuff).
    uint64_t Room() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_room;
    }
    // Waits for a room signal after seen, at most ms.
    uint64_t WaitRoom(uint64_t seen, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_room != seen; });
        return m_room;
    }
    // Wakes every Wait, for a test whose predicate also reads a flag of its own.
    void Poke() {
        std::lock_guard<std::mutex> g(m_mu);
        m_cv.notify_all();
    }
    // While gated, OnStreamRead holds its event thread (for at most the
    // guard limit), as an application that stops reading.
    void GateReads(bool on) {
        std::lock_guard<std::mutex> g(m_mu);
        m_gated = on;
        m_cv.notify_all();
    }
    int HeldReads() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_held;
    }
    void SetAppWindow(int64_t v) { m_appWindow.store(v, std::memory_order_relaxed); }

    static constexpr int kGateLimitMs = 120000;

private:
    // Marks an event callback of one stream while it runs; a second one of
    // the same stream entering meanwhile is an overlap.
    struct EventScope {
        // Data events are too many to keep in the call list.
        EventScope(StreamSink* s, const char* name, IKivTcp* t, bool keep = true) : sink(s) {
            std::lock_guard<std::mutex> g(s->m_mu);
            s->Note(name, On::kEvent, t, keep);
            rec = s->RecordOf(t);
            if (rec->evtInFlight++ != 0)
                s->m_overlaps++;
        }
        ~EventScope() {
            std::lock_guard<std::mutex> g(sink->m_mu);
            rec->evtInFlight--;
            sink->m_cv.notify_all();
        }
        StreamSink* sink;
        StreamRecord* rec = nullptr;
    };

    // Under m_mu.
    void Note(const char* name, On where, IKivTcp* t, bool keep = true) {
        const std::string th = ThreadName();
        const uint16_t id = t ? t->GetStreamID() : 0;
        if (!RunsOn(where, th) && m_threadFaults.size() < 64)
            m_threadFaults.push_back(std::string(name) + " of stream " + std::to_string(id) + " ran on \"" + th +
                                     "\", expected " + Name(where));
        if (keep && m_calls.size() < kMaxCalls)
            m_calls.push_back(Call{name, th, id});
        m_cv.notify_all();
    }
    StreamRecord* Find(IKivTcp* t) {
        for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
            if ((*it)->tcp == t)
                return it->get();
        return nullptr;
    }
    // The record of t; a new one when t is new or its last record was
    // finally released (the pool hands objects out again).
    StreamRecord* RecordOf(IKivTcp* t) {
        StreamRecord* r = Find(t);
        if (r && !r->finalReleased)
            return r;
        m_records.push_back(std::make_unique<StreamRecord>());
        r = m_records.back().get();
        r->tcp = t;
        r->id = t ? t->GetStreamID() : 0;
        return r;
    }
    void HoldIfGated() {
        std::unique_lock<std::mutex> g(m_mu);
        if (!m_gated)
            return;
        m_held++;
        m_cv.notify_all();
        m_cv.wait_for(g, std::chrono::milliseconds(kGateLimitMs), [&] { return !m_gated; });
    }

    static constexpr size_t kMaxCalls = 4096;

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<StreamRecord>> m_records;
    std::vector<Call> m_calls;
    std::vector<std::string> m_threadFaults;
    int m_overlaps = 0;
    uint64_t m_room = 0;
    bool m_gated = false;
    int m_held = 0;
    std::atomic<int64_t> m_appWindow{0};
};

}  // namespace kivtest
