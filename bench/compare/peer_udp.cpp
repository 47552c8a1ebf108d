// Plain UDP as the ceiling: datagrams of this library's data packet size
// (a 24-byte header with the stream offset, then 1276 payload bytes) sent
// with sendmmsg as fast as the socket takes them, received with recvmmsg.
// Not reliable: the receiver counts and checks what arrives; goodput is the
// payload that arrived over the time from the first to the last datagram.
//
// Start: the sender says hello until the receiver answers. End: the sender
// sends end marks with the count it sent; the receiver also stops after
// 1 s without datagrams.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "compare/PeerCommon.h"

namespace {

// Measures how much payload gets through when datagrams are sent without pacing or resending. Send
// greets until it is answered, then joins a header and a slice of the current block into each
// datagram. Recv reads batches into fixed-size slots of the sink's block, closes the gaps left by
// control datagrams and passes on whole slots. The sink's callback compares each slot with the
// seeded stream, and the atomics good and bad carry its verdict back to Recv. Loss lowers
// arrived_share without failing the run; a malformed or mismatching datagram fails it.
constexpr uint32_t kHello = 1, kGo = 2, kData = 3, kEnd = 4;
constexpr int kHead = peer::kDatagram - peer::kPayload;  // 24
constexpr int kBatch = 32;
constexpr size_t kPerBlock = 800;  // datagrams per block of the data makers

// Goes on the wire as raw memory, so both ends must share byte order and layout. The fields add up
// to 4 + 4 + 8 + 8 = 24 bytes with no padding. Data datagrams use len and offset; count is filled
// in only for the end mark.
struct Head {
    uint32_t type;
    uint32_t len;
    uint64_t offset;
    uint64_t count;
};
static_assert(sizeof(Head) == kHead, "header size");

void Buffers(int fd) {
    int sz = 32 << 20;
    // The FORCE variants pass the system's buffer limit but need a privilege; without it the plain
    // option is used, which the kernel caps.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

int Recv(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return 2;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Buffers(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        printf("result=FAILED reason=bind:%s\n", strerror(errno));
        return 1;
    }
    const BulkSource src(a.seed);
    std::atomic<uint64_t> bad{0}, good{0};
    // Each block holds whole datagrams; a worker checks each against the
    // seeded stream at the offset it claims.
    peer::BlockSink sink(kPerBlock * peer::kDatagram, 6, [&](uint64_t, const uint8_t* d, size_t n) {
        uint64_t ok = 0, ko = 0;
        for (size_t at = 0; at + kHead <= n; at += peer::kDatagram) {
            Head h;
            memcpy(&h, d + at, sizeof h);
            if (h.type != kData)
                continue;
            // Length and range are tested first, so a damaged header can't make the comparison run
            // past its slot. A return value equal to h.len means no byte differed.
            if (h.len > peer::kPayload || h.offset + h.len > a.bytes ||
                src.FirstMismatch(h.offset, d + at + kHead, h.len) != h.len)
                ++ko;
            else
                ok += h.len;
        }
        good.fetch_add(ok);
        bad.fetch_add(ko);
    });
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    double first = 0, last = 0;
    uint64_t arrived = 0, claimed = 0;
    bool greeted = false;
    for (;;) {
        size_t room = 0;
        uint8_t* p = sink.Space(&room);
        // Never asks for more datagrams than whole slots remain: with 6500 bytes of room and
        // 1300-byte slots, n is 5 instead of 32.
        const int n = static_cast<int>(room / peer::kDatagram < kBatch ? room / peer::kDatagram : kBatch);
        for (int i = 0; i < n; ++i) {
            iov[i] = {p + static_cast<size_t>(i) * peer::kDatagram, static_cast<size_t>(peer::kDatagram)};
            // recvmmsg writes lengths and flags back into these headers, so they are set up again
            // for each batch.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        pollfd pf{fd, POLLIN, 0};
        // Waits up to 30 s for a sender to appear; once greeted, 1 s of silence ends the run even
        // if all end marks were lost.
        if (poll(&pf, 1, greeted ? 1000 : 30000) <= 0)
            break;  // quiet for too long: the rest was lost
        const int got = recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (got <= 0)
            continue;
        bool end = false;
        int keep = 0;
        for (int i = 0; i < got; ++i) {
            uint8_t* d = p + static_cast<size_t>(i) * peer::kDatagram;
            // Zeroed so that a datagram shorter than a header keeps type 0, matches no known type
            // and is counted as bad.
            Head h{};
            if (msgs[i].msg_len >= sizeof h)
                memcpy(&h, d, sizeof h);
            // Every hello is answered, because an earlier answer may have been lost and the sender
            // repeats its hello until one arrives.
            if (h.type == kHello) {
                Head g{kGo, 0, 0, 0};
                sendto(fd, &g, sizeof g, 0, reinterpret_cast<sockaddr*>(&from[i]), sizeof from[i]);
                greeted = true;
            } else if (h.type == kEnd) {
                claimed = h.count;
                end = true;
            } else if (h.type == kData && msgs[i].msg_len == static_cast<unsigned>(kHead) + h.len) {
                if (first == 0)
                    first = peer::Now();
                last = peer::Now();
                arrived += h.len;
                peer::g_progress.store(arrived, std::memory_order_relaxed);
                // Data slots are moved down over control datagrams. For data, hello, data the
                // third slot moves to the second, keep ends at 2 and 2600 bytes are passed on. A
                // short last datagram still takes a full slot, which keeps the callback's stride
                // valid.
                if (keep != i)
                    memmove(p + static_cast<size_t>(keep) * peer::kDatagram, d, peer::kDatagram);
                ++keep;
            } else {
                bad.fetch_add(1);
            }
        }
        sink.Wrote(static_cast<size_t>(keep) * peer::kDatagram);
        if (end)
            break;
    }
    // Must come before good and bad are read: good can equal arrived only once the last block has
    // been checked.
    sink.Flush();
    close(fd);
    // A single datagram gives no time span; s is then 0 and the goodput prints as 0 instead of
    // being divided by zero.
    const double s = last > first ? last - first : 0;
    const bool ok = bad.load() == 0 && good.load() == arrived && arrived > 0;
    printf(
        "bytes=%llu expected=%llu sha256=na arrived_share=%.4f datagrams_sent=%llu seconds=%.6f goodput_mbps=%.3f "
        "aux_cpu=%.6f result=%s%s\n",
        static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(a.bytes),
        static_cast<double>(arrived) / static_cast<double>(a.bytes), static_cast<unsigned long long>(claimed), s,
        ok && s > 0 ? static_cast<double>(arrived) / s / 1e6 : 0.0, sink.Cpu(), ok ? "ok" : "FAILED",
        ok ? "" : " reason=corrupt-datagrams");
    return ok ? 0 : 1;
}

int Send(const peer::Args& a) {
    sockaddr_in sa{};
    if (!peer::Addr(a.addr, a.port, &sa))
        return 2;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Buffers(fd);
    // Fixes the peer address for send and recv, and lets the kernel report an unreachable port as
    // ECONNREFUSED.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return peer::ReportSend(0, -1, 0, "connect");
    // Hello until the receiver answers (it may still be starting).
    const double until = peer::Now() + 10;
    for (bool go = false; !go;) {
        Head h{kHello, 0, 0, 0};
        send(fd, &h, sizeof h, 0);
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10) > 0) {
            Head g{};
            go = recv(fd, &g, sizeof g, 0) == sizeof g && g.type == kGo;
        }
        if (!go && peer::Now() > until)
            return peer::ReportSend(0, -1, 0, "no-receiver");
    }
    peer::Filler f(a.seed, a.bytes, kPerBlock * peer::kPayload, 3);
    Head heads[kBatch];
    iovec iov[kBatch][2];
    mmsghdr msgs[kBatch];
    uint64_t sent = 0, count = 0;
    size_t len = 0;
    for (const uint8_t* b; (b = f.Next(&len)) != nullptr; f.Done()) {
        for (size_t off = 0; off < len;) {
            int n = 0;
            for (; n < kBatch && off < len; ++n) {
                const size_t l = len - off < peer::kPayload ? len - off : peer::kPayload;
                // sent grows only after a whole block, so sent + off is the position in the
                // stream. After a first block of 1020800 bytes, the second datagram of the next
                // one carries 1022076.
                heads[n] = {kData, static_cast<uint32_t>(l), sent + off, 0};
                iov[n][0] = {&heads[n], sizeof heads[n]};
                iov[n][1] = {const_cast<uint8_t*>(b + off), l};
                msgs[n] = {};
                msgs[n].msg_hdr.msg_iov = iov[n];
                msgs[n].msg_hdr.msg_iovlen = 2;
                off += l;
            }
            for (int done = 0; done < n;) {
                const int r = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
                // These errors pass: full queues drain, and ECONNREFUSED belongs to an earlier
                // datagram. The batch goes on from done, as sendmmsg may take only part of it.
                if (r < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED))
                    continue;
                if (r < 0)
                    return peer::ReportSend(sent, 0, f.Cpu(), "sendmmsg");
                done += r;
            }
            count += static_cast<uint64_t>(n);
        }
        sent += len;
    }
    // The mark is repeated since any copy may be lost; the receiver stops at the first it sees,
    // and errors on later copies are ignored.
    for (int i = 0; i < 20; ++i) {
        Head e{kEnd, 0, 0, count};
        send(fd, &e, sizeof e, 0);
        usleep(1000);
    }
    close(fd);
    // Resent is a true 0 here, not the -1 for unknown, as this sender never repeats data.
    return peer::ReportSend(sent, 0, f.Cpu(), nullptr);
}

}  // namespace

int main(int argc, char** argv) { return peer::Run(argc, argv, nullptr, Recv, Send); }
