// UDT4 (libudt) as a comparison peer: a stream socket with UDT_MSS set so a
// data packet carries this library's payload (1276 + 16 UDT + 28 UDP/IP =
// 1320); other settings are UDT's defaults. UDT's statistics count resent
// packets (perfmon pktRetransTotal); resent bytes are that times the
// payload, every bulk packet but the last being full.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <udt/udt.h>

#include "compare/PeerCommon.h"

namespace {

// Carries one seeded stream over a UDT connection and reports what each end saw. Recv accepts a
// single socket and reads until the checker is full; Send retries the connect, sends the blocks,
// waits for the send buffer to drain and then converts UDT's resent-packet count to bytes.
// Configure must be called before bind or connect, because UDT refuses a new packet size on an
// opened socket.
void Configure(UDTSOCKET s) {
    int mss = peer::kPayload + 16 + 28;
    UDT::setsockopt(s, 0, UDT_MSS, &mss, sizeof mss);
}

int Recv(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return 2;
    UDTSOCKET ls = UDT::socket(AF_INET, SOCK_STREAM, 0);
    Configure(ls);
    if (UDT::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == UDT::ERROR || UDT::listen(ls, 1) == UDT::ERROR) {
        printf("result=FAILED reason=bind:%s\n", UDT::getlasterror().getErrorMessage());
        return 1;
    }
    sockaddr_in from{};
    int fl = sizeof from;
    // The new socket takes over the listener's settings, so the packet size set on ls holds for s
    // as well.
    UDTSOCKET s = UDT::accept(ls, reinterpret_cast<sockaddr*>(&from), &fl);
    if (s == UDT::INVALID_SOCK) {
        printf("result=FAILED reason=accept:%s\n", UDT::getlasterror().getErrorMessage());
        return 1;
    }
    peer::StreamCheck c(a.seed, a.bytes);
    const char* why = nullptr;
    while (!c.Full()) {
        size_t room = 0;
        uint8_t* p = c.Space(&room);
        const int n = UDT::recv(s, reinterpret_cast<char*>(p), static_cast<int>(room), 0);
        // The loop runs only while bytes are missing, so an end of the connection here always
        // means a short stream.
        if (n <= 0) {
            why = "connection-ended";
            break;
        }
        c.Wrote(static_cast<size_t>(n));
    }
    const int rc = peer::ReportRecv(c, a.bytes, why);
    UDT::close(s);
    UDT::close(ls);
    UDT::cleanup();
    return rc;
}

int Send(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return 2;
    peer::Filler f(a.seed, a.bytes, 1 << 20, 3);
    UDTSOCKET s = UDT::INVALID_SOCK;
    const double until = peer::Now() + 10;
    for (;;) {
        // A failed socket is closed and replaced for each attempt; the 10 s limit is looked at
        // only between attempts.
        s = UDT::socket(AF_INET, SOCK_STREAM, 0);
        Configure(s);
        if (UDT::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != UDT::ERROR)
            break;
        UDT::close(s);
        if (peer::Now() > until)
            return peer::ReportSend(0, -1, f.Cpu(), "connect");
        usleep(5000);
    }
    uint64_t sent = 0;
    const char* why = nullptr;
    size_t len = 0;
    for (const uint8_t* b; !why && (b = f.Next(&len)) != nullptr; f.Done()) {
        for (size_t off = 0; off < len;) {
            const int n = UDT::send(s, reinterpret_cast<const char*>(b + off), static_cast<int>(len - off), 0);
            if (n <= 0) {
                why = "send";
                break;
            }
            // A send may take only part of what it is offered, so the offset moves by n and the
            // rest is offered again.
            off += static_cast<size_t>(n);
            sent += static_cast<uint64_t>(n);
        }
    }
    // Done when the send buffer is empty: everything was acknowledged.
    for (;;) {
        int pending = 0, pl = sizeof pending;
        // A drained buffer is accepted before the state is looked at, since the receiver may
        // already have closed after its last byte.
        if (why || UDT::getsockopt(s, 0, UDT_SNDDATA, &pending, &pl) == UDT::ERROR || pending == 0)
            break;
        if (UDT::getsockstate(s) != CONNECTED) {
            why = "connection-ended";
            break;
        }
        usleep(2000);
    }
    UDT::TRACEINFO perf{};
    int64_t resent = -1;
    // Has to run before UDT::close, while the socket can still be queried. Three resent packets
    // are reported as 3 * 1276 = 3828 bytes; -1 remains if the query fails.
    if (UDT::perfmon(s, &perf, false) == 0)
        resent = static_cast<int64_t>(perf.pktRetransTotal) * peer::kPayload;
    const int rc = peer::ReportSend(sent, resent, f.Cpu(), why);
    UDT::close(s);
    UDT::cleanup();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // The library must be started before Recv or Send creates a socket; both call UDT::cleanup
    // when they reach their end.
    return peer::Run(
        argc, argv, [] { UDT::startup(); }, Recv, Send);
}
