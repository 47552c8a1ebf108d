// The NAT bed's peer program: one engine (and plain UDP sockets) inside the
// namespace it was started in, driven line by line over stdin/stdout. The
// library's log goes to stderr, so stdout carries replies only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/KivHash.h"
#include "natpeer/NatPeerCommands.h"
#include "support/EnginePair.h"
#include "tembrix/IKivTrans.h"
#include "tembrix/KivGlobalCfg.h"
#include "tembrix/KivP2pPolicy.h"

namespace {

int ToInt(const std::string& s) { return atoi(s.c_str()); }

std::string AddrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ParseAddr(const std::string& ip, const std::string& port, sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(ToInt(port)));
    return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

// key=value words into a map.
std::map<std::string, std::string> Options(const std::vector<std::string>& args) {
    std::map<std::string, std::string> m;
    for (const std::string& w : args) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

std::string Joined(const std::vector<std::string>& args, size_t from) {
    std::string s;
    for (size_t i = from; i < args.size(); ++i)
        s += (i > from ? " " : "") + args[i];
    return s;
}

struct Sending {
    kivtest::TrafficSender sender;
    uint64_t bytes = 0;
};

}  // namespace

KIV_NAT_PEER_COMMAND("ping", "-> ok") {
    (void)state;
    (void)args;
    return Ok();
}

KIV_NAT_PEER_COMMAND("help", "-> the command names") {
    (void)state;
    (void)args;
    std::string s;
    for (auto& c : NatPeerCommands())
        s += c.first + ",";
    return Ok("commands=" + s);
}

KIV_NAT_PEER_COMMAND("udp-open", "PORT: a plain UDP socket -> id= port=") {
    if (args.size() != 1)
        return Err("usage: udp-open PORT");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ToInt(args[0])));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Err("bind failed");
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    const int id = static_cast<int>(state.udp.size()) + 1;
    state.udp[id] = fd;
    return Ok("id=" + std::to_string(id) + " port=" + std::to_string(ntohs(a.sin_port)));
}

KIV_NAT_PEER_COMMAND("udp-send", "ID IP PORT TEXT: one datagram") {
    if (args.size() != 4 || !state.udp.count(ToInt(args[0])))
        return Err("usage: udp-send ID IP PORT TEXT");
    sockaddr_in to{};
    if (!ParseAddr(args[1], args[2], &to))
        return Err("bad address");
    const ssize_t n = sendto(state.udp[ToInt(args[0])], args[3].data(), args[3].size(), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(args[3].size()) ? Ok() : Err("sendto failed");
}

KIV_NAT_PEER_COMMAND("udp-recv", "ID MS: the next datagram -> from= text=") {
    if (args.size() != 2 || !state.udp.count(ToInt(args[0])))
        return Err("usage: udp-recv ID MS");
    const int fd = state.udp[ToInt(args[0])];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ToInt(args[1])) <= 0)
        return Err("timeout");
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0)
        return Err("recvfrom failed");
    return Ok("from=" + AddrText(from) + " text=" + std::string(buf, static_cast<size_t>(n)));
}

KIV_NAT_PEER_COMMAND("engine-create", "ADDR PORT [OWN]: an engine -> port=") {
    if (args.size() < 2 || state.engine)
        return Err("usage: engine-create ADDR PORT [OWN], once");
    if (args.size() > 2)
        GetKivGlobalCfg()->p2pOwnSockets = ToInt(args[2]);
    state.engine = CreateTembrix();
    state.engine->SetSink(&state.sink);
    if (state.engine->Create(args[0] == "-" ? nullptr : args[0].c_str(), static_cast<uint16_t>(ToInt(args[1]))) != 1)
        return Err("Create failed");
    return Ok("port=" + std::to_string(kivtest::PortOf(state.engine->GetLocalAddr())));
}

KIV_NAT_PEER_COMMAND("policy", "relay=N hold=MS: the engine's P2P policy") {
    if (!state.engine)
        return Err("no engine");
    KivP2pPolicy p{};
    GetKivP2pPolicy(state.engine, &p);
    auto o = Options(args);
    if (o.count("relay"))
        p.relayServer = ToInt(o["relay"]);
    if (o.count("hold"))
        p.relayEndHoldMs = ToInt(o["hold"]);
    return SetKivP2pPolicy(state.engine, &p) == 1 ? Ok() : Err("SetKivP2pPolicy refused");
}

KIV_NAT_PEER_COMMAND("channel-open", "HOST PORT NAME [SOCK]: a relay punch channel -> id=") {
    if (!state.engine || args.size() < 3)
        return Err("usage: channel-open HOST PORT NAME [SOCK]");
    IKivTrans* t = state.engine->GetKivTrans();
    if (!t)
        return Err("no IKivTrans");
    t->OpenChannel(args[0].c_str(), static_cast<uint16_t>(ToInt(args[1])), args[2].c_str(),
                   args.size() > 3 ? args[3].c_str() : nullptr);
    return Ok("id=" + std::to_string(HashBits(args[2].data(), static_cast<int32_t>(args[2].size()))));
}

KIV_NAT_PEER_COMMAND("channel-close", "NAME: CloseChannel by name -> closed=") {
    if (!state.engine || args.size() != 1)
        return Err("usage: channel-close NAME");
    return Ok("closed=" + std::to_string(state.engine->GetKivTrans()->CloseChannel(nullptr, 0, args[0].c_str())));
}

namespace {
std::string AwaitConnected(NatPeerState& state, int ms) {
    IKivTcp* t = state.stream;
    std::string why;
    if (!state.sink.Wait(
            [&] {
                kivtest::StreamRecord* r = state.sink.FindLocked(t);
                return r && r->connects > 0;
            },
            ms, "OnStreamConnect", &why) ||
        !t->IsConnected())
        return Err("not connected");
    return Ok("id=" + std::to_string(t->GetStreamID()));
}
}  // namespace

KIV_NAT_PEER_COMMAND("stream-connect", "HOST PORT CHAN MS [PATH]: Connect (MS 0: do not wait) -> id=") {
    if (!state.engine || args.size() < 4 || state.stream)
        return Err("usage: stream-connect HOST PORT CHAN MS [PATH], once");
    const char* chan = args[2] == "-" ? nullptr : args[2].c_str();
    KivConnectInfo info{};
    if (args.size() > 4)
        snprintf(info.pathName, sizeof info.pathName, "%s", args[4].c_str());
    IKivTcp* t = state.engine->Connect(args[0].c_str(), static_cast<uint16_t>(ToInt(args[1])), 0, 0, 0,
                                       kivtest::kConnectCfgValue, chan, args.size() > 4 ? &info : nullptr, nullptr, 0);
    if (!t)
        return Err("Connect returned null");
    state.stream = t;
    state.connector = true;
    if (ToInt(args[3]) == 0)
        return Ok("id=" + std::to_string(t->GetStreamID()));
    return AwaitConnected(state, ToInt(args[3]));
}

KIV_NAT_PEER_COMMAND("stream-wait-connected", "MS: wait for the connect's outcome -> id=") {
    if (!state.stream || args.size() != 1)
        return Err("usage: stream-wait-connected MS (after stream-connect)");
    return AwaitConnected(state, ToInt(args[0]));
}

KIV_NAT_PEER_COMMAND("stream-accept", "MS: wait for an accepted stream -> id=") {
    if (!state.engine || args.size() != 1 || state.stream)
        return Err("usage: stream-accept MS, once");
    uint16_t id = 0;
    if (!WaitFirstConnected(state, ToInt(args[0]), "accept", &id))
        return Err("no stream accepted");
    state.stream = state.engine->GetClientByStreamID(id);
    state.connector = false;
    return state.stream ? Ok("id=" + std::to_string(id)) : Err("accepted stream gone");
}

KIV_NAT_PEER_COMMAND("stream-send", "BYTES SEED: start sending on channel 1") {
    if (!state.stream || args.size() != 2)
        return Err("usage: stream-send BYTES SEED (after a connect or accept)");
    auto s = std::make_shared<Sending>();
    kivtest::Traffic tr;
    tr.bytes = strtoull(args[0].c_str(), nullptr, 10);
    tr.seed = strtoull(args[1].c_str(), nullptr, 10);
    s->bytes = tr.bytes;
    s->sender.Start(state.stream, &state.sink, tr);
    state.extra["sending"] = s;
    return Ok();
}

KIV_NAT_PEER_COMMAND("stream-sent", "wait until sent and acknowledged -> bytes= sha=") {
    (void)args;
    auto s = std::static_pointer_cast<Sending>(state.extra["sending"]);
    if (!s)
        return Err("nothing sent");
    kivtest::SendOutcome o = s->sender.Join();
    if (!o.ok)
        return Err(o.error);
    IKivTcp* t = state.stream;
    WaitFor([&] { return !t->IsConnected() || t->IsAllSendDone(1); }, kivtest::kStallMs);
    return Ok("bytes=" + std::to_string(o.bytes) + " sha=" + o.byteDigest.Hex());
}

KIV_NAT_PEER_COMMAND("stream-recv", "BYTES MS: wait until BYTES arrived -> bytes= sha=") {
    if (!state.stream || args.size() != 2)
        return Err("usage: stream-recv BYTES MS");
    const uint64_t want = strtoull(args[0].c_str(), nullptr, 10);
    IKivTcp* t = state.stream;
    std::string why;
    kivtest::StreamRecord* r = nullptr;
    if (!state.sink.WaitProgress(
            [&] {
                r = state.sink.FindLocked(t);
                return r && r->bytes >= want;
            },
            [&]() -> uint64_t {
                r = state.sink.FindLocked(t);
                return r ? r->bytes : 0;
            },
            kivtest::kStallMs, ToInt(args[1]), "receive", &why))
        return Err(why.empty() ? "stalled" : why);
    uint64_t got = 0;
    Sha256::Digest d{};
    state.sink.With(t, [&](kivtest::StreamRecord* rec) {
        got = rec->bytes;
        d = rec->byteHash.Final();
        return true;
    });
    return Ok("bytes=" + std::to_string(got) + " sha=" + d.Hex());
}

KIV_NAT_PEER_COMMAND("stream-close", "orderly close of the stream") {
    (void)args;
    if (!state.stream)
        return Err("no stream");
    IKivTcp* t = state.stream;
    WaitFor([&] { return !t->IsConnected() || (t->IsAllSendDone(0) && t->IsAllSendDone(1)); }, kivtest::kStepLimitMs);
    t->Close(0);
    return Ok();
}

KIV_NAT_PEER_COMMAND("stream-wait-closed", "MS: wait until the stream is no longer connected") {
    if (!state.stream || args.size() != 1)
        return Err("usage: stream-wait-closed MS");
    IKivTcp* t = state.stream;
    return WaitFor([&] { return t->IsConnected() == 0; }, ToInt(args[0])) ? Ok() : Err("still connected");
}

KIV_NAT_PEER_COMMAND("relay-stats", "-> pairs= in= out=") {
    (void)args;
    if (!state.engine)
        return Err("no engine");
    long long in = 0, out = 0;
    state.engine->GetTransFromLinkInputAndOutLastSecond(in, out);
    return Ok("pairs=" + std::to_string(state.engine->GetTransFromLinkCount()) + " in=" + std::to_string(in) +
              " out=" + std::to_string(out));
}

KIV_NAT_PEER_COMMAND("log-count", "TEXT: lines logged so far containing TEXT -> n=") {
    return Ok("n=" + std::to_string(state.log.Count(Joined(args, 0))));
}

KIV_NAT_PEER_COMMAND("log-wait", "MS TEXT: wait for a line containing TEXT") {
    if (args.size() < 2)
        return Err("usage: log-wait MS TEXT");
    return state.log.WaitFor(Joined(args, 1), ToInt(args[0])) ? Ok() : Err("not logged");
}

int main() {
    // Replies on the original stdout; everything else printed goes to stderr.
    FILE* replies = fdopen(dup(1), "w");
    dup2(2, 1);
    auto* state = new NatPeerState;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string w;
        while (in >> w)
            words.push_back(w);
        if (words.empty())
            continue;
        if (words[0] == "quit")
            break;
        std::string reply;
        auto it = NatPeerCommands().find(words[0]);
        if (it == NatPeerCommands().end())
            reply = Err("unknown command " + words[0]);
        else
            reply = it->second.fn(*state, std::vector<std::string>(words.begin() + 1, words.end()));
        fprintf(replies, "%s\n", reply.c_str());
        fflush(replies);
    }
    state->extra.clear();
    if (state->stream) {
        if (state->connector)
            state->stream->Destroy();
        else
            state->stream->ReleaseLife();
    }
    if (state->engine)
        state->engine->Destroy();
    for (auto& u : state->udp)
        close(u.second);
    delete state;
    return 0;
}
