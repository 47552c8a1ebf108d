// Rendezvous commands of the NAT bed's peer program:
//
//   rdv-engine ADDR PORT [brocast=1] [device=ID]  an engine (broadcast socket
//                                    and device id set before Create) -> ok port=
//   rdv-serve ON                     the engine serves registers (policy) -> ok
//   rdv-server HOST PORT [MS]        SetNatServer, failure sinks, time-out -> ok
//   rdv-connect OWN PEER CALLER [DESID]   ConnectServer -> ok
//   rdv-stream MS                    wait for a connected stream and keep it -> ok id= path= timeout=
//                                    us= (since rdv-connect)
//   rdv-wait-fail MS                 wait for OnP2pChannelFail -> ok sink= cb= thread=
//   rdv-fails                        failures so far -> ok sink= cb=
//   rdv-report MS                    wait for the attempt's report line -> ok state= tries= bytes= guess= span=

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/TembrixImp.h"
#include "natpeer/NatPeerCommands.h"
#include "support/EnginePair.h"
#include "tembrix/IKivP2pClient.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

int ToInt(const std::string& s) { return atoi(s.c_str()); }

struct FailRecord : IKivP2pSink {
    std::mutex mu;
    std::condition_variable cv;
    int sink = 0;
    std::string thread;
    void OnP2pChannelFail(const char*, const char*, uint64_t, KivConnectInfo*, IKivBuff*) override {
        std::lock_guard<std::mutex> g(mu);
        ++sink;
        thread = kivtest::ThreadName();
        cv.notify_all();
    }
};

FailRecord& Fails() {
    static FailRecord r;
    return r;
}
std::atomic<int> g_cb{0};
// When rdv-connect queued the attempt: rdv-stream reports the time to the connect event.
std::chrono::steady_clock::time_point g_connectAt;
void OnFailCb(const char*, const char*, uint64_t) {
    FailRecord& f = Fails();
    std::lock_guard<std::mutex> g(f.mu);
    g_cb.fetch_add(1);
    f.cv.notify_all();
}

// The value after key= in a log line, up to the next space.
std::string Word(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 1;
    const size_t end = line.find_first_of(" \r\n", from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

KIV_NAT_PEER_COMMAND("rdv-engine", "ADDR PORT [brocast=1] [device=ID]: an engine -> port=") {
    if (args.size() < 2 || state.engine)
        return Err("usage: rdv-engine ADDR PORT [brocast=1] [device=ID], once");
    state.engine = CreateTembrix();
    state.engine->SetSink(&state.sink);
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "brocast=1")
            state.engine->EnableUdpBrocast();
        else if (args[i].rfind("device=", 0) == 0)
            state.engine->SetDeviceID(args[i].substr(7).c_str());
    }
    if (state.engine->Create(args[0] == "-" ? nullptr : args[0].c_str(), static_cast<uint16_t>(ToInt(args[1]))) != 1)
        return Err("Create failed");
    return Ok("port=" + std::to_string(kivtest::PortOf(state.engine->GetLocalAddr())));
}

KIV_NAT_PEER_COMMAND("rdv-serve", "ON: the engine answers registers") {
    if (!state.engine || args.size() != 1)
        return Err("usage: rdv-serve ON");
    KivP2pPolicy p{};
    GetKivP2pPolicy(state.engine, &p);
    p.rendezvousServer = ToInt(args[0]);
    return SetKivP2pPolicy(state.engine, &p) == 1 ? Ok() : Err("SetKivP2pPolicy refused");
}

KIV_NAT_PEER_COMMAND("rdv-server", "HOST PORT [MS]: SetNatServer, failure sinks, time-out") {
    if (!state.engine || args.size() < 2)
        return Err("usage: rdv-server HOST PORT [MS]");
    IKivP2pClient* c = state.engine->GetP2pClient();
    c->SetNatServer(args[0].c_str(), static_cast<unsigned short>(ToInt(args[1])));
    c->SetSink(&Fails());
    c->SetCB(&OnFailCb);
    if (args.size() > 2)
        c->SetTimeOut(static_cast<uint64_t>(ToInt(args[2])));
    return Ok();
}

KIV_NAT_PEER_COMMAND("rdv-connect", "OWN PEER CALLER [DESID]: ConnectServer") {
    if (!state.engine || args.size() < 3)
        return Err("usage: rdv-connect OWN PEER CALLER [DESID]");
    g_connectAt = std::chrono::steady_clock::now();
    const long r = state.engine->GetP2pClient()->ConnectServer(
        args[0].c_str(), args[1].c_str(), args.size() > 3 ? args[3].c_str() : "", 0, ToInt(args[2]), nullptr, nullptr);
    return r == 1 ? Ok() : Err("ConnectServer refused");
}

KIV_NAT_PEER_COMMAND("rdv-stream", "MS: wait for a connected stream -> id= path= timeout=") {
    if (!state.engine || args.size() != 1 || state.stream)
        return Err("usage: rdv-stream MS, once");
    uint16_t id = 0;
    if (!WaitFirstConnected(state, ToInt(args[0]), "connect", &id))
        return Err("no stream connected");
    const long long ms =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_connectAt).count();
    state.stream = state.engine->GetClientByStreamID(id);
    state.connector = false;  // holds the life GetClientByStreamID gave
    if (!state.stream)
        return Err("stream gone");
    CKivTcp* t = static_cast<CKivTcp*>(state.stream);
    const char* path = state.stream->GetKivLinkConnectInfo()->pathName;
    return Ok("id=" + std::to_string(id) + " path=" + (path[0] ? path : "-") +
              " timeout=" + std::to_string(t->Machine().m_nConnectTimeOut) + " us=" + std::to_string(ms));
}

KIV_NAT_PEER_COMMAND("rdv-wait-fail", "MS: wait for OnP2pChannelFail and the plain callback -> sink= cb= thread=") {
    if (args.size() != 1)
        return Err("usage: rdv-wait-fail MS");
    FailRecord& f = Fails();
    std::unique_lock<std::mutex> g(f.mu);
    if (!f.cv.wait_for(g, std::chrono::milliseconds(ToInt(args[0])), [&] { return f.sink > 0 && g_cb.load() > 0; }))
        return Err("no failure");
    return Ok("sink=" + std::to_string(f.sink) + " cb=" + std::to_string(g_cb.load()) + " thread=" + f.thread);
}

KIV_NAT_PEER_COMMAND("rdv-fails", "-> sink= cb=") {
    (void)args;
    (void)state;
    FailRecord& f = Fails();
    std::lock_guard<std::mutex> g(f.mu);
    return Ok("sink=" + std::to_string(f.sink) + " cb=" + std::to_string(g_cb.load()));
}

KIV_NAT_PEER_COMMAND("rdv-report", "MS: the attempt's report line -> state= tries= bytes= guess= span=") {
    if (args.size() != 1)
        return Err("usage: rdv-report MS");
    if (!state.log.WaitFor("P2P report ", ToInt(args[0])))
        return Err("no report");
    const std::string l = state.log.First("P2P report ");
    if (!l.empty())
        return Ok("state=" + Word(l, "state") + " tries=" + Word(l, "tries") + " bytes=" + Word(l, "bytes") +
                  " guess=" + Word(l, "guess") + " span=" + Word(l, "span"));
    return Err("no report");
}
