#pragma once
// Real engines for rendezvous tests: a rendezvous server engine and two
// peer engines, each with a recording stream sink and a recording P2P
// failure sink, and the steps of a punch: point both peers at the server,
// start both attempts with swapped names, wait for the caller's stream and
// the callee's accepted one.

#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/EnginePair.h"
#include "support/StreamSink.h"
#include "tembrix/IKivP2pClient.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivP2pPolicy.h"

namespace kivtest {

// Failed attempts as the application hears them, with the thread.
class P2pFailSink : public IKivP2pSink {
public:
    struct Fail {
        std::string own, peer, thread;
        uint64_t user;
    };
    void OnP2pChannelFail(const char* own, const char* peer, uint64_t user, KivConnectInfo*, IKivBuff*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_fails.push_back(Fail{own ? own : "", peer ? peer : "", ThreadName(), user});
        m_cv.notify_all();
    }
    std::vector<Fail> Fails() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_fails;
    }
    bool WaitCount(size_t n, int limitMs) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return m_fails.size() >= n; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Fail> m_fails;
};

struct P2pPeer {
    StreamSink sink;
    P2pFailSink fails;
    ITembrix* engine = nullptr;
    uint16_t port = 0;
    IKivP2pClient* Client() { return engine->GetP2pClient(); }
};

// runIn runs an engine's Create (a namespace fixture runs it inside its
// namespace); empty: on the caller's thread.
inline ITembrix* MakeP2pEngine(IKivTcpSink* sink, const char* addr, uint16_t port,
                               const std::function<void(ITembrix*)>& settings,
                               const std::function<void(const std::function<void()>&)>& runIn, uint16_t* bound) {
    ITembrix* e = CreateTembrix();
    if (!e)
        return nullptr;
    e->SetSink(sink);
    if (settings)
        settings(e);
    long ok = 0;
    auto create = [&] { ok = e->Create(addr, port); };
    if (runIn)
        runIn(create);
    else
        create();
    if (ok != 1) {
        e->Destroy();
        return nullptr;
    }
    *bound = PortOf(e->GetLocalAddr());
    return e;
}

inline void ServeRendezvous(ITembrix* e, bool on) {
    KivP2pPolicy p{};
    GetKivP2pPolicy(e, &p);
    p.rendezvousServer = on ? 1 : 0;
    SetKivP2pPolicy(e, &p);
}

// Waits for the caller's connect event on a stream of its engine and the
// callee's accepted stream; both held with one life.
inline bool AwaitPunchedPair(P2pPeer& caller, P2pPeer& callee, IKivTcp** a, IKivTcp** b, int limitMs,
                             std::string* err) {
    uint16_t idA = 0, idB = 0;
    if (!caller.sink.Wait(
            [&] {
                StreamRecord* r = caller.sink.FirstConnectedLocked();
                if (r)
                    idA = r->id;
                return r != nullptr;
            },
            limitMs, "the caller's OnStreamConnect", err))
        return false;
    if (!callee.sink.Wait(
            [&] {
                StreamRecord* r = callee.sink.FirstConnectedLocked();
                if (r)
                    idB = r->id;
                return r != nullptr;
            },
            limitMs, "the callee's OnStreamConnect", err))
        return false;
    *a = caller.engine->GetClientByStreamID(idA);
    *b = callee.engine->GetClientByStreamID(idB);
    if (!*a || !*b) {
        *err = "a connected stream is gone";
        return false;
    }
    return true;
}

// 16 MiB (or what the build scales it to) both ways at once, digests compared.
inline bool MoveBothWays(IKivTcp* a, StreamSink& sa, IKivTcp* b, StreamSink& sb, uint64_t bytes, std::string* err) {
    Traffic tr;
    tr.bytes = bytes;
    tr.seed = 71;
    TrafficSender ta, tb;
    ta.Start(a, &sa, tr);
    tr.seed = 72;
    tb.Start(b, &sb, tr);
    const SendOutcome oa = ta.Join(), ob = tb.Join();
    return AwaitDelivered(sb, b, oa, 300000, err) && AwaitDelivered(sa, a, ob, 300000, err);
}

}  // namespace kivtest
