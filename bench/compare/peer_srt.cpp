// SRT (libsrt) as a comparison peer, in file mode (SRTO_TRANSTYPE =
// SRTT_FILE, stream API: SRTO_MESSAGEAPI off), with SRTO_MSS set so a data
// packet carries this library's payload (1276 + 16 SRT + 28 UDP/IP = 1320);
// other settings are the library's file-mode defaults. Resent bytes from
// srt_bstats (byteRetransTotal).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/srt.h>

#include "compare/PeerCommon.h"

namespace {

// Moves one seeded byte stream over a single SRT connection and reports the result at each end.
// Recv listens, accepts one socket and fills the checker until it holds the expected bytes. Send
// retries the connect, pushes the blocks, then polls the send buffer until nothing is left
// unacknowledged before it reads the statistics. Configure has to run before bind or connect,
// because SRT does not take a new packet size on a bound socket.
void Configure(SRTSOCKET s) {
    // The transport type resets a group of other options to that mode's defaults, so it is set
    // ahead of the options chosen by hand.
    int tt = SRTT_FILE;
    srt_setsockflag(s, SRTO_TRANSTYPE, &tt, sizeof tt);
    bool msg = false;
    srt_setsockflag(s, SRTO_MESSAGEAPI, &msg, sizeof msg);
    int mss = peer::kPayload + 16 + 28;
    srt_setsockflag(s, SRTO_MSS, &mss, sizeof mss);
}

int Recv(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return 2;
    SRTSOCKET ls = srt_create_socket();
    Configure(ls);
    if (srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SRT_ERROR || srt_listen(ls, 1) == SRT_ERROR) {
        printf("result=FAILED reason=bind:%s\n", srt_getlasterror_str());
        return 1;
    }
    // The accepted socket inherits the listener's options, which is why Configure is called on ls
    // and not on s.
    SRTSOCKET s = srt_accept(ls, nullptr, nullptr);
    if (s == SRT_INVALID_SOCK) {
        printf("result=FAILED reason=accept:%s\n", srt_getlasterror_str());
        return 1;
    }
    peer::StreamCheck c(a.seed, a.bytes);
    const char* why = nullptr;
    while (!c.Full()) {
        size_t room = 0;
        uint8_t* p = c.Space(&room);
        const int n = srt_recv(s, reinterpret_cast<char*>(p), static_cast<int>(room));
        // Zero means the sender closed; inside this loop bytes are still missing, so that is a
        // failure just like an error.
        if (n <= 0) {
            why = "connection-ended";
            break;
        }
        c.Wrote(static_cast<size_t>(n));
    }
    const int rc = peer::ReportRecv(c, a.bytes, why);
    srt_close(s);
    srt_close(ls);
    srt_cleanup();
    return rc;
}

int Send(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return 2;
    peer::Filler f(a.seed, a.bytes, 1 << 20, 3);
    SRTSOCKET s = SRT_INVALID_SOCK;
    const double until = peer::Now() + 10;
    for (;;) {
        s = srt_create_socket();
        Configure(s);
        if (srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != SRT_ERROR)
            break;
        srt_close(s);
        // The deadline is tested only after a failed attempt, so at least one attempt runs and a
        // slow one may end past the 10 s.
        if (peer::Now() > until)
            return peer::ReportSend(0, -1, f.Cpu(), "connect");
        usleep(5000);
    }
    uint64_t sent = 0;
    const char* why = nullptr;
    size_t len = 0;
    for (const uint8_t* b; !why && (b = f.Next(&len)) != nullptr; f.Done()) {
        for (size_t off = 0; off < len;) {
            const int n = srt_send(s, reinterpret_cast<const char*>(b + off), static_cast<int>(len - off));
            if (n <= 0) {
                why = "send";
                break;
            }
            off += static_cast<size_t>(n);
            sent += static_cast<uint64_t>(n);
        }
    }
    // Done when the send buffer is empty: everything was acknowledged.
    for (;;) {
        size_t blocks = 0, bytes = 0;
        if (why || srt_getsndbuffer(s, &blocks, &bytes) == SRT_ERROR || blocks == 0)
            break;
        // Tested after the empty-buffer check: a receiver that has all its bytes may close at
        // once, and that must not count as a lost connection.
        if (srt_getsockstate(s) != SRTS_CONNECTED) {
            why = "connection-ended";
            break;
        }
        usleep(2000);
    }
    SRT_TRACEBSTATS st{};
    int64_t resent = -1;
    // Read before srt_close, while the socket still has statistics; resent stays -1 if the call
    // fails, which keeps "unknown" apart from zero.
    if (srt_bstats(s, &st, 0) == 0)
        resent = static_cast<int64_t>(st.byteRetransTotal);
    const int rc = peer::ReportSend(sent, resent, f.Cpu(), why);
    srt_close(s);
    srt_cleanup();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    return peer::Run(
        argc, argv,
        [] {
            srt_startup();
            srt_setloglevel(LOG_ERR);
        },
        Recv, Send);
}
