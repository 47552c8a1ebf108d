// Kernel TCP as a comparison peer: one connection, the segment size set to
// this library's data payload (TCP_MAXSEG on both ends), resent bytes from
// TCP_INFO (tcpi_total_retrans segments times the sending MSS).

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "compare/PeerCommon.h"

namespace {

// Sends one seeded stream over a kernel TCP connection and takes the receiver's close as the sign
// of delivery. Send writes the blocks, shuts down its writing side and waits in read; Recv reads
// to the end of the stream and then closes, which releases Send. Only then does Send fetch the
// retransmission count, when no more data is outstanding. SetMss runs before listen and connect so
// that the handshake already announces the size.
void SetMss(int fd) {
    int mss = peer::kPayload;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

int Recv(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return peer::ReportSend(0, -1, 0, "bad-address");
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SetMss(ls);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) {
        printf("result=FAILED reason=bind:%s\n", strerror(errno));
        return 1;
    }
    int fd = accept(ls, nullptr, nullptr);
    // One connection is all a run needs, so the listener goes at once, whether accept worked or
    // not.
    close(ls);
    if (fd < 0) {
        printf("result=FAILED reason=accept:%s\n", strerror(errno));
        return 1;
    }
    peer::StreamCheck c(a.seed, a.bytes);
    const char* why = nullptr;
    for (;;) {
        size_t room = 0;
        uint8_t* p = c.Space(&room);
        // No room means the expected count is stored; surplus bytes go to a scratch buffer and are
        // only counted through Over.
        if (room == 0) {
            // Everything expected is here: the next read must be the end.
            uint8_t extra[4096];
            ssize_t n;
            while ((n = read(fd, extra, sizeof extra)) > 0)
                c.Over(static_cast<uint64_t>(n));
            break;
        }
        ssize_t n = read(fd, p, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "read-error";
            break;
        }
        // An end of stream before the buffer is full sets no reason here; ReportRecv gets both c
        // and a.bytes to compare.
        if (n == 0)
            break;
        c.Wrote(static_cast<size_t>(n));
    }
    // Closing comes before the report because the sender sits in its read loop until this end
    // closes.
    close(fd);
    return peer::ReportRecv(c, a.bytes, why);
}

int Send(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return peer::ReportSend(0, -1, 0, "bad-address");
    peer::Filler f(a.seed, a.bytes, 1 << 20, 3);
    int fd = -1;
    // The receiver may still be starting: refused connects are tried again.
    const double until = peer::Now() + 10;
    for (;;) {
        // Each attempt gets a new socket, since the state of one whose connect failed is
        // unspecified.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SetMss(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            break;
        close(fd);
        fd = -1;
        if (peer::Now() > until)
            return peer::ReportSend(0, -1, f.Cpu(), "connect");
        usleep(5000);
    }
    uint64_t sent = 0;
    const char* why = nullptr;
    size_t len = 0;
    for (const uint8_t* b; !why && (b = f.Next(&len)) != nullptr; f.Done()) {
        for (size_t off = 0; off < len;) {
            ssize_t n = write(fd, b + off, len - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                why = "write-error";
                break;
            }
            off += static_cast<size_t>(n);
            sent += static_cast<uint64_t>(n);
        }
    }
    // Delivered when the receiver closes after the end of the stream.
    shutdown(fd, SHUT_WR);
    uint8_t tmp[256];
    while (read(fd, tmp, sizeof tmp) > 0) {
    }
    tcp_info ti{};
    socklen_t tl = sizeof ti;
    int64_t resent = -1;
    // The kernel counts segments, so the bytes are an estimate at the current MSS: 10 resent
    // segments at 1276 give 12760.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0)
        resent = static_cast<int64_t>(ti.tcpi_total_retrans) * ti.tcpi_snd_mss;
    close(fd);
    return peer::ReportSend(sent, resent, f.Cpu(), why);
}

}  // namespace

int main(int argc, char** argv) { return peer::Run(argc, argv, nullptr, Recv, Send); }
