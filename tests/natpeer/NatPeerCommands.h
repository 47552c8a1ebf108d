#pragma once
// The command set of the NAT bed's peer program. A command is one line of
// words; the reply is one line, "ok key=value ..." or "err text". Commands
// are registered by name from any source file of tests/natpeer/ with
// KIV_NAT_PEER_COMMAND, so further commands need no change here:
//
//   KIV_NAT_PEER_COMMAND("my-cmd", "ARG: what it does") {
//       // state: NatPeerState&, args: the words after the name
//       return Ok("key=" + args[0]);
//   }
//
// Core commands (NatPeer.cpp):
//   ping                               -> ok
//   quit                               ends the program (engine destroyed)
//   help                               -> ok, the command names
//   udp-open PORT                      plain UDP socket on PORT (0: any) -> ok id= port=
//   udp-send ID IP PORT TEXT           one datagram -> ok
//   udp-recv ID MS                     next datagram within MS -> ok from=IP:PORT text=
//   engine-create ADDR PORT [OWN]      CreateTembrix + Create (OWN 1: p2pOwnSockets) -> ok port=
//   policy relay=N hold=MS             SetKivP2pPolicy on the engine -> ok
//   channel-open HOST PORT NAME [SOCK] OpenChannel on the engine's IKivTrans -> ok id=
//   channel-close NAME                 CloseChannel by name -> ok closed=
//   stream-connect HOST PORT CHAN MS [PATH]  Connect (CHAN "-": direct; PATH: socket name), wait MS
//                                      for OnStreamConnect (0: do not wait) -> ok id=
//   stream-wait-connected MS           wait for the connect's outcome -> ok id=
//   stream-accept MS                   wait for an accepted stream, keep it -> ok id=
//   stream-send BYTES SEED             start sending BYTES on channel 1 -> ok
//   stream-sent                        wait until sent and acknowledged -> ok bytes= sha=
//   stream-recv BYTES MS               wait until BYTES arrived -> ok bytes= sha=
//   stream-close                       orderly close of the stream, wait for the peer's side to end -> ok
//   stream-wait-closed MS              wait until the stream is no longer connected -> ok
//   relay-stats                        pairs= in= out=
//   udp-delay PORT TO_IP TO_PORT MS    a forwarder on PORT to TO_IP:TO_PORT holding each datagram
//                                      MS in both directions (NatPeerDelay.cpp) -> ok port=
//   log-count TEXT                     lines logged so far containing TEXT (may contain spaces) -> ok n=
//   log-wait MS TEXT                   wait until such a line was logged -> ok

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/DebugStr.h"
#include "support/StreamSink.h"
#include "tembrix/ITembrix.h"

// Every log line of the process: kept for log-count and log-wait, and
// written to stderr (the peer's log file).
class NatPeerLog {
public:
    NatPeerLog() { KivSetLogCallback(&OnLine); }
    ~NatPeerLog() { KivSetLogCallback(nullptr); }
    int Count(const std::string& needle) {
        std::lock_guard<std::mutex> g(Mu());
        int n = 0;
        for (const std::string& l : Lines())
            n += l.find(needle) != std::string::npos;
        return n;
    }
    bool WaitFor(const std::string& needle, int ms) {
        std::unique_lock<std::mutex> g(Mu());
        return Cv().wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const std::string& l : Lines())
                if (l.find(needle) != std::string::npos)
                    return true;
            return false;
        });
    }
    // The first line containing needle, or "".
    std::string First(const std::string& needle) {
        std::lock_guard<std::mutex> g(Mu());
        for (const std::string& l : Lines())
            if (l.find(needle) != std::string::npos)
                return l;
        return std::string();
    }

private:
    static void OnLine(const char* line) {
        fputs(line, stderr);
        std::lock_guard<std::mutex> g(Mu());
        Lines().emplace_back(line);
        Cv().notify_all();
    }
    static std::mutex& Mu() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& Cv() {
        static std::condition_variable c;
        return c;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> v;
        return v;
    }
};

struct NatPeerState {
    ITembrix* engine = nullptr;
    kivtest::StreamSink sink;
    IKivTcp* stream = nullptr;  // the one stream of this peer
    bool connector = false;     // stream came from Connect (else from an accept)
    std::map<int, int> udp;     // udp-open id -> descriptor
    NatPeerLog log;
    // State of commands added elsewhere, by a name of their own.
    std::map<std::string, std::shared_ptr<void>> extra;
};

using NatPeerFn = std::function<std::string(NatPeerState&, const std::vector<std::string>&)>;

struct NatPeerCommand {
    NatPeerFn fn;
    std::string help;
};

inline std::map<std::string, NatPeerCommand>& NatPeerCommands() {
    static std::map<std::string, NatPeerCommand> m;
    return m;
}

struct NatPeerRegistrar {
    NatPeerRegistrar(const char* name, const char* help, NatPeerFn fn) { NatPeerCommands()[name] = {fn, help}; }
};

inline std::string Ok(const std::string& rest = "") { return rest.empty() ? "ok" : "ok " + rest; }
inline std::string Err(const std::string& why) { return "err " + why; }

// Waits up to ms for the peer's first connected stream; its id in *id.
inline bool WaitFirstConnected(NatPeerState& state, int ms, const char* what, uint16_t* id) {
    std::string why;
    return state.sink.Wait(
        [&] {
            kivtest::StreamRecord* r = state.sink.FirstConnectedLocked();
            if (r)
                *id = r->id;
            return r != nullptr;
        },
        ms, what, &why);
}

#define KIV_NAT_PEER_CAT2(a, b) a##b
#define KIV_NAT_PEER_CAT(a, b) KIV_NAT_PEER_CAT2(a, b)
#define KIV_NAT_PEER_COMMAND(name, help)                                                                       \
    static std::string KIV_NAT_PEER_CAT(NatPeerCmd_, __LINE__)(NatPeerState & state,                           \
                                                               const std::vector<std::string>& args);          \
    static NatPeerRegistrar KIV_NAT_PEER_CAT(NatPeerReg_, __LINE__)(name, help,                                \
                                                                    &KIV_NAT_PEER_CAT(NatPeerCmd_, __LINE__)); \
    static std::string KIV_NAT_PEER_CAT(NatPeerCmd_, __LINE__)(NatPeerState & state,                           \
                                                               const std::vector<std::string>& args)
