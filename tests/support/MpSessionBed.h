#pragma once
// Two real engines and a multipath session between them: the initiating
// engine's paths are bound to 127.0.0.1, .2, .3 ... and each goes through its
// own forwarder (UdpForwarder) to the accepting engine. MpSink records the
// multipath events beside what StreamSink records.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/EnginePair.h"
#include "support/StreamSink.h"
#include "support/UdpForwarder.h"
#include "support/WaitFor.h"
#include "tembrix/IKivConnectSession.h"
#include "tembrix/ITembrix.h"

namespace kivtest {

class MpSink : public StreamSink {
public:
    struct Ev {
        std::string name;  // "connect", "mpath", "mbroken", "broken"
        IKivTcp* a = nullptr;
        IKivTcp* b = nullptr;
        uint16_t aId = 0, bId = 0;
        int code = 0;
        std::string thread;
    };
    // Runs on every stream before it connects (both sides).
    std::function<void(IKivTcp*)> onPreConnect;

    void OnStreamConnect(IKivTcp* t, int code) override {
        Add("connect", t, nullptr, code);
        StreamSink::OnStreamConnect(t, code);
    }
    void OnMPathConnect(IKivTcp* master, IKivTcp* path, int code) override { Add("mpath", master, path, code); }
    void OnMPathBroken(IKivTcp* master, IKivTcp* path) override { Add("mbroken", master, path, 0); }
    void OnStreamBroken(IKivTcp* t) override { Add("broken", t, nullptr, 0); }
    void OnStreamPreConnect(sockaddr* a, IKivTcp* t, KivConnectInfo* i) override {
        if (onPreConnect)
            onPreConnect(t);
        StreamSink::OnStreamPreConnect(a, t, i);
    }
    // The connecting side's step before it connects.
    void OnChangeWndSize(IKivTcp* t, KivConnectInfo* i) override {
        if (onPreConnect)
            onPreConnect(t);
        StreamSink::OnChangeWndSize(t, i);
    }

    std::vector<Ev> Events(const std::string& name = "") {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Ev> out;
        for (const Ev& e : m_ev)
            if (name.empty() || e.name == name)
                out.push_back(e);
        return out;
    }
    int Count(const std::string& name, int code = 0) {
        int n = 0;
        for (const Ev& e : Events(name))
            n += e.code == code ? 1 : 0;
        return n;
    }
    // Waits, woken by every event, until pred holds.
    bool WaitEv(const std::function<bool()>& pred, int limitMs) {
        std::unique_lock<std::mutex> g(m_evMu);
        return m_cv.wait_for(g, std::chrono::milliseconds(limitMs), pred);
    }
    bool WaitCount(const std::string& name, int n, int limitMs, int code = 0) {
        return WaitEv([&] { return CountLocked(name, code) >= n; }, limitMs);
    }
    std::vector<std::string> ThreadFaultsMp() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_faults;
    }

private:
    int CountLocked(const std::string& name, int code) {
        std::lock_guard<std::mutex> g(m_mu);
        int n = 0;
        for (const Ev& e : m_ev)
            n += e.name == name && e.code == code ? 1 : 0;
        return n;
    }
    void Add(const char* name, IKivTcp* a, IKivTcp* b, int code) {
        const std::string th = ThreadName();
        {
            std::lock_guard<std::mutex> g(m_mu);
            Ev e;
            e.name = name;
            e.a = a;
            e.b = b;
            e.aId = a ? a->GetStreamID() : 0;
            e.bId = b ? b->GetStreamID() : 0;
            e.code = code;
            e.thread = th;
            // Every multipath event runs on an event thread of its engine.
            if (th.rfind("kiv-evt-", 0) != 0)
                m_faults.push_back(std::string(name) + " ran on " + th);
            m_ev.push_back(e);
        }
        std::lock_guard<std::mutex> g(m_evMu);
        m_cv.notify_all();
        Poke();
    }
    std::mutex m_mu;
    std::mutex m_evMu;
    std::condition_variable m_cv;
    std::vector<Ev> m_ev;
    std::vector<std::string> m_faults;
};

struct MpBedConfig {
    int paths = 3;
    uint8_t flags = 0;     // connect options' flags of every path (0x40 auto-reconnect)
    int linkTimeOutS = 0;  // 0 keeps the default
    uint8_t connectTimeOutS = 0;
    double dropPercent = 0;
    uint64_t seed = 1;
    std::function<void(ITembrix*)> settings;
};

class MpSessionBed {
public:
    MpSink sinkA, sinkB;
    ITembrix* engineA = nullptr;
    ITembrix* engineB = nullptr;
    uint16_t portB = 0;
    std::vector<std::unique_ptr<UdpForwarder>> fwd;
    // The masters, each with one life of the test's.
    IKivTcp* masterA = nullptr;
    IKivTcp* masterB = nullptr;
    MpBedConfig cfg;

    ~MpSessionBed() { Shutdown(); }

    bool OpenEngines(const MpBedConfig& c, std::string* err) {
        cfg = c;
        if (c.linkTimeOutS > 0) {
            const int s = c.linkTimeOutS;
            // A keepalive each second keeps an idle link alive for the
            // shorter link time-out.
            auto set = [s](IKivTcp* t) { t->SetTimeOut(0, 1, s); };
            sinkA.onPreConnect = set;
            sinkB.onPreConnect = set;
        }
        engineA = Make(&sinkA, nullptr, err);
        if (!engineA)
            return false;
        engineB = Make(&sinkB, &portB, err);
        if (!engineB)
            return false;
        for (int i = 0; i < c.paths; ++i) {
            fwd.emplace_back(new UdpForwarder("127.0.0.1", portB, c.seed * 131 + static_cast<uint64_t>(i)));
            if (!fwd.back()->Ok()) {
                *err = "forwarder " + std::to_string(i) + " could not open";
                return false;
            }
            fwd.back()->SetDropPercent(c.dropPercent);
        }
        return true;
    }

    // The path list of the bed: path i from 127.0.0.(i+1) through forwarder i.
    IKivConnectSession* PathList(int from = 0, int n = -1) {
        IKivConnectSession* s = CreateConnectSession();
        if (n < 0)
            n = static_cast<int>(fwd.size()) - from;
        for (int i = from; i < from + n; ++i) {
            KivConnectInfo o;
            o.flags = cfg.flags;
            o.connectTimeOut = cfg.connectTimeOutS;
            const std::string local = "127.0.0." + std::to_string(i + 1);
            s->AddPath(local.c_str(), 0, "127.0.0.1", fwd[static_cast<size_t>(i)]->Port(), &o);
        }
        return s;
    }

    // The elect-mode session over every path: both masters announced, every
    // other path reported on both sides.
    bool Connect(std::string* err) {
        IKivConnectSession* s = PathList();
        engineA->PostMPConnects(s, 0);
        s->Destroy();
        const int others = static_cast<int>(fwd.size()) - 1;
        if (!sinkA.WaitCount("connect", 1, kStepLimitMs) || !sinkB.WaitCount("connect", 1, kStepLimitMs)) {
            *err = "no master announced";
            return false;
        }
        if (!sinkA.WaitCount("mpath", others, kStepLimitMs) || !sinkB.WaitCount("mpath", others, kStepLimitMs)) {
            *err = "paths not reported: initiator " + std::to_string(sinkA.Count("mpath")) + ", acceptor " +
                   std::to_string(sinkB.Count("mpath"));
            return false;
        }
        masterA = engineA->GetClientByStreamID(sinkA.Events("connect")[0].aId);
        masterB = engineB->GetClientByStreamID(sinkB.Events("connect")[0].aId);
        if (!masterA || !masterB) {
            *err = "masters not found";
            return false;
        }
        return true;
    }

    // The masters go, then the engines.
    void Shutdown() {
        if (masterA) {
            masterA->Close(0);
            masterA->ReleaseLife();
        }
        if (masterB)
            masterB->ReleaseLife();
        masterA = masterB = nullptr;
        if (engineA)
            engineA->Destroy();
        if (engineB)
            engineB->Destroy();
        engineA = engineB = nullptr;
        fwd.clear();
    }

private:
    ITembrix* Make(MpSink* sink, uint16_t* port, std::string* err) {
        ITembrix* e = CreateTembrix();
        e->SetSink(sink);
        if (cfg.settings)
            cfg.settings(e);
        if (e->Create("127.0.0.1", 0) != 1) {
            *err = "Create failed";
            e->Destroy();
            return nullptr;
        }
        if (port)
            *port = PortOf(e->GetLocalAddr());
        return e;
    }
};

}  // namespace kivtest
