#include "io/kiv_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "base/KivBuff.h"
#include "io/kiv_poller_epoll.h"
#include "io/kiv_pool_obj.h"

namespace {

constexpr int kScratchSize = 15360;
constexpr int kAddrLen4 = static_cast<int>(sizeof(sockaddr_in));
constexpr int kAddrLen6 = static_cast<int>(sizeof(sockaddr_in6));
// Shortest dotted IPv4 text ("1.2.3.4").
constexpr size_t kMinDottedLen = 7;
constexpr size_t kMinV6TextLen = 2;
constexpr int kCloseSpinSleepUs = 1000;

// Receive scratch of one poller context: everything one batch needs.
struct RecvScratch {
    kiv_udp_buf slots[kKivUdpRecvBatch];
    unsigned char addrs[kKivUdpRecvBatch][kKivUdpAddrArea];
    int32_t lens[kKivUdpRecvBatch];
    int32_t addrlens[kKivUdpRecvBatch];
    mmsghdr msgs[kKivUdpRecvBatch];
    iovec iov[kKivUdpRecvBatch];
};
static_assert(sizeof(RecvScratch) == kScratchSize, "receive scratch fills its block");

struct UdpCtx {
    kiv_udp* owner;
    kiv_udp_buf spare;
    int32_t has_spare;
    int32_t batch;
    RecvScratch* scratch;
    void* scratch_handle;
};

// Wait states of a synchronous destroy: the sentinels and a destroy that gave
// up on its time-out race for who frees the object.
enum { kWaitPending = 0, kWaitDone = 1, kWaitAbandoned = 2 };

std::atomic<kiv_udp_recvmmsg_fn> g_recvmmsg{nullptr};
std::atomic<kiv_udp_sendmmsg_fn> g_sendmmsg{nullptr};

int SysRecvmmsg(int fd, mmsghdr* m, unsigned n, int flags, timespec* t) {
    // Relaxed: the hook is set by tests before the traffic it concerns.
    kiv_udp_recvmmsg_fn f = g_recvmmsg.load(std::memory_order_relaxed);
    return f ? f(fd, m, n, flags, t) : recvmmsg(fd, m, n, flags, t);
}
int SysSendmmsg(int fd, mmsghdr* m, unsigned n, int flags) {
    kiv_udp_sendmmsg_fn f = g_sendmmsg.load(std::memory_order_relaxed);
    return f ? f(fd, m, n, flags) : sendmmsg(fd, m, n, flags);
}

}  // namespace

struct kiv_udp {
    kiv_poller* first;
    kiv_poller** pollers;
    int32_t n;
    UdpCtx* ctxs;
    // The socket fields are written by bind/attach/destroy, which never run
    // concurrently with each other; senders read them. Relaxed: a sender that
    // races a close is refused by closing/in_flight, not by these.
    std::atomic<int32_t> sock;
    int32_t bound;
    int32_t reuse_addr;
    std::atomic<int32_t> family;
    int32_t max_send_batch;
    // Relaxed: once cleared they stay cleared; a racing reader tries the batch
    // call once more and meets ENOSYS again.
    std::atomic<int32_t> sendmmsg_on;
    std::atomic<int32_t> recvmmsg_on;
    kiv_udp_provider_fn provider;
    kiv_udp_release_fn release;
    kiv_udp_deliver_fn deliver;
    void* arg;
    std::atomic<int64_t> sentinel_count;
    std::atomic<int32_t> wait_state;
    std::atomic<int64_t> in_flight;
    std::atomic<int64_t> closing;
    // Relaxed: a statistic.
    std::atomic<int64_t> truncated;
    // Set when a destroy ran inside this socket's own read handler: the handler
    // frees the object when it unwinds.
    int32_t free_from_handler;
    int32_t event;
    void* handle;
};

namespace {

// The socket whose read handler the calling poller thread is running, if any.
thread_local kiv_udp* t_in_handler = nullptr;

int AddrLenFor(const sockaddr* sa) { return sa && sa->sa_family == AF_INET6 ? kAddrLen6 : kAddrLen4; }

void FreeObject(kiv_udp* u) {
    for (int i = 0; i < u->n; ++i) {
        UdpCtx* c = &u->ctxs[i];
        if (c->has_spare) {
            if (u->release)
                u->release(u, &c->spare, u->arg);
            c->has_spare = 0;
        }
        kiv_pool_free_obj(c->scratch_handle);
        c->scratch_handle = nullptr;
    }
    if (u->event >= 0)
        close(u->event);
    void* h = u->handle;
    u->~kiv_udp();
    kiv_pool_free_obj(h);
}

// Refuses new senders, waits for those inside, closes the descriptor.
void CloseSocket(kiv_udp* u) {
    u->closing.store(1, std::memory_order_seq_cst);
    while (u->in_flight.load(std::memory_order_seq_cst) > 0)
        usleep(kCloseSpinSleepUs);
    int fd = u->sock.load(std::memory_order_relaxed);
    if (fd >= 0)
        close(fd);
    u->sock.store(-1, std::memory_order_relaxed);
}

// After the pollers let go: finish closing, then free now or when the read
// handler running on this thread unwinds.
void FinishDestroy(kiv_udp* u) {
    if (u->sock.load(std::memory_order_relaxed) >= 0)
        CloseSocket(u);
    if (t_in_handler == u) {
        u->free_from_handler = 1;
        return;
    }
    FreeObject(u);
}

void SignalDone(kiv_udp* u) {
    int32_t expected = kWaitPending;
    if (u->wait_state.compare_exchange_strong(expected, kWaitDone, std::memory_order_acq_rel)) {
        uint64_t one = 1;
        // The destroying thread may free the object as soon as this lands.
        int fd = u->event;
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;
        return;
    }
    // The destroyer gave up waiting: the last poller finishes the job.
    FinishDestroy(u);
}

void SentinelStep(kiv_udp* u) {
    if (u->sentinel_count.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0)
        SignalDone(u);
}

void SentinelClosure(void* arg) { SentinelStep(static_cast<kiv_udp*>(arg)); }

// Waits for the last sentinel; 1 when it ran, 0 when the time-out expired and
// the object now belongs to the sentinels.
int WaitSentinels(kiv_udp* u, int timeout_ms) {
    pollfd pfd;
    pfd.fd = u->event;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int r;
    do {
        r = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        int32_t expected = kWaitPending;
        if (u->wait_state.compare_exchange_strong(expected, kWaitAbandoned, std::memory_order_acq_rel))
            return 0;
        // The last sentinel is about to write; its write must land before the
        // event is closed.
        do {
            r = poll(&pfd, 1, -1);
        } while (r < 0 && errno == EINTR);
    }
    uint64_t v;
    while (read(u->event, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    return 1;
}

void GiveBack(kiv_udp* u, UdpCtx* c, kiv_udp_buf* slot) {
    if (!c->has_spare) {
        c->spare = *slot;
        c->has_spare = 1;
    } else if (u->release) {
        u->release(u, slot, u->arg);
    }
}

int RecvBatch(kiv_udp* u, int fd, RecvScratch* s, int n) {
    for (int i = 0; i < n; ++i) {
        s->iov[i].iov_base = s->slots[i].data;
        s->iov[i].iov_len = static_cast<size_t>(s->slots[i].capacity > 0 ? s->slots[i].capacity : 0);
        msghdr& h = s->msgs[i].msg_hdr;
        memset(&h, 0, sizeof h);
        h.msg_name = s->addrs[i];
        h.msg_namelen = kKivUdpAddrArea;
        h.msg_iov = &s->iov[i];
        h.msg_iovlen = 1;
        s->msgs[i].msg_len = 0;
    }
    int k = SysRecvmmsg(fd, s->msgs, static_cast<unsigned>(n), 0, nullptr);
    if (k < 0) {
        if (errno == ENOSYS) {
            u->recvmmsg_on.store(0, std::memory_order_relaxed);
            return -1;
        }
        return 0;
    }
    for (int i = 0; i < k; ++i) {
        int32_t cap = s->slots[i].capacity;
        int32_t len = static_cast<int32_t>(s->msgs[i].msg_len);
        // A datagram cut to its slot could still pass the header checksum.
        s->lens[i] = (s->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? -1 : (len < cap ? len : cap);
        s->addrlens[i] = static_cast<int32_t>(s->msgs[i].msg_hdr.msg_namelen);
    }
    return k;
}

int RecvSingles(kiv_udp* u, int fd, RecvScratch* s, int n) {
    int i = 0;
    while (i < n) {
        socklen_t alen = kKivUdpAddrArea;
        int32_t cap = s->slots[i].capacity > 0 ? s->slots[i].capacity : 0;
        // MSG_TRUNC makes recvfrom report the datagram's real length.
        ssize_t r = recvfrom(fd, s->slots[i].data, static_cast<size_t>(cap), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(s->addrs[i]), &alen);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (r > cap) {
            u->truncated.fetch_add(1, std::memory_order_relaxed);
            continue;  // the slot stays free for the next datagram
        }
        s->lens[i] = static_cast<int32_t>(r);
        s->addrlens[i] = static_cast<int32_t>(alen);
        ++i;
    }
    return i;
}

void ReadHandler(int fd, int events, void* arg) {
    if (!(events & 1))
        return;
    UdpCtx* c = static_cast<UdpCtx*>(arg);
    kiv_udp* u = c->owner;
    RecvScratch* s = c->scratch;
    kiv_udp* outer = t_in_handler;
    t_in_handler = u;
    int want = c->batch < 1 ? 1 : (c->batch > kKivUdpRecvBatch ? kKivUdpRecvBatch : c->batch);
    int received = 0;
    for (;;) {
        int spare = 0;
        if (c->has_spare) {
            s->slots[0] = c->spare;
            c->has_spare = 0;
            spare = 1;
        }
        int ask = want > spare ? want - spare : 0;
        int got = (ask > 0 && u->provider) ? u->provider(u, s->slots + spare, ask, u->arg) : 0;
        if (got < 0)
            got = 0;
        if (got > ask)
            got = ask;
        int available = got + spare;
        if (available == 0)
            break;
        int n = available < kKivUdpRecvBatch ? available : kKivUdpRecvBatch;
        int k = -1;
        if (u->recvmmsg_on.load(std::memory_order_relaxed))
            k = RecvBatch(u, fd, s, n);
        if (k < 0)
            k = RecvSingles(u, fd, s, n);
        if (k == 0) {
            GiveBack(u, c, &s->slots[0]);
            for (int i = 1; i < available; ++i)
                if (u->release)
                    u->release(u, &s->slots[i], u->arg);
            break;
        }
        received = received + k < kKivUdpRecvBatch ? received + k : kKivUdpRecvBatch;
        c->batch = received;
        for (int i = 0; i < k; ++i) {
            // A deliver that destroyed the socket ends the callbacks here.
            if (s->lens[i] < 0 || u->free_from_handler) {
                if (!u->free_from_handler)
                    u->truncated.fetch_add(1, std::memory_order_relaxed);
                if (u->release)
                    u->release(u, &s->slots[i], u->arg);
                continue;
            }
            if (!u->deliver) {
                if (u->release)
                    u->release(u, &s->slots[i], u->arg);
                continue;
            }
            u->deliver(u, &s->slots[i], s->lens[i], reinterpret_cast<sockaddr*>(s->addrs[i]), s->addrlens[i], u->arg);
        }
        if (u->free_from_handler || u->closing.load(std::memory_order_relaxed)) {
            for (int i = k; i < available; ++i)
                if (u->release)
                    u->release(u, &s->slots[i], u->arg);
            break;
        }
        if (k < available) {
            GiveBack(u, c, &s->slots[k]);
            for (int i = k + 1; i < available; ++i)
                if (u->release)
                    u->release(u, &s->slots[i], u->arg);
            break;
        }
        want = want == 1 ? (received == 1 ? 1 : kKivUdpRecvBatch) : 1;
    }
    t_in_handler = outer;
    if (u->free_from_handler)
        FreeObject(u);
}

int SetNonBlock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0)
        return -1;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Registers on every poller; on failure undoes the earlier ones.
int Register(kiv_udp* u, int fd) {
    for (int i = 0; i < u->n; ++i) {
        if (kiv_poller_add(u->pollers[i], fd, KIV_POLL_READ, ReadHandler, &u->ctxs[i]) != 0) {
            for (int j = 0; j < i; ++j)
                kiv_poller_del(u->pollers[j], fd);
            return -1;
        }
    }
    return 0;
}

bool Refused(kiv_udp* u) {
    u->in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (u->closing.load(std::memory_order_seq_cst)) {
        u->in_flight.fetch_sub(1, std::memory_order_seq_cst);
        return true;
    }
    return false;
}

void Leave(kiv_udp* u) { u->in_flight.fetch_sub(1, std::memory_order_seq_cst); }

int SendToWait(kiv_udp* u, int fd, const void* data, int32_t len, const sockaddr* to, socklen_t tolen,
               CKivBuff* stampBuf, int timeout_ms) {
    ssize_t r = sendto(fd, data, static_cast<size_t>(len), 0, to, tolen);
    if (r >= 0)
        return static_cast<int>(r);
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return -1;
    pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int pr;
    do {
        pr = poll(&pfd, 1, timeout_ms);
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0 || !(pfd.revents & POLLOUT))
        return -1;
    if (stampBuf)
        stampBuf->PatchTimeCode();
    (void)u;
    r = sendto(fd, data, static_cast<size_t>(len), 0, to, tolen);
    return r >= 0 ? static_cast<int>(r) : -1;
}

}  // namespace

kiv_udp* kiv_udp_create_multi(kiv_poller** pollers, int n) {
    if (n < 1 || !pollers)
        return nullptr;
    for (int i = 0; i < n; ++i)
        if (!pollers[i])
            return nullptr;
    size_t head = (sizeof(kiv_udp) + 15) & ~static_cast<size_t>(15);
    size_t parr = (static_cast<size_t>(n) * sizeof(kiv_poller*) + 15) & ~static_cast<size_t>(15);
    size_t total = head + parr + static_cast<size_t>(n) * sizeof(UdpCtx);
    void* h = nullptr;
    unsigned char* mem = static_cast<unsigned char*>(kiv_pool_alloc_obj(total, &h));
    if (!mem)
        return nullptr;
    kiv_udp* u = new (mem) kiv_udp();
    u->handle = h;
    u->pollers = reinterpret_cast<kiv_poller**>(mem + head);
    u->ctxs = reinterpret_cast<UdpCtx*>(mem + head + parr);
    u->n = n;
    u->first = pollers[0];
    u->event = -1;
    u->sock.store(-1, std::memory_order_relaxed);
    u->family.store(AF_INET, std::memory_order_relaxed);
    u->max_send_batch = kKivUdpSendBatch;
    u->sendmmsg_on.store(1, std::memory_order_relaxed);
    u->recvmmsg_on.store(1, std::memory_order_relaxed);
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        u->pollers[i] = pollers[i];
        UdpCtx* c = &u->ctxs[i];
        c->owner = u;
        c->scratch = static_cast<RecvScratch*>(kiv_pool_alloc_obj(kScratchSize, &c->scratch_handle));
        if (!c->scratch)
            ok = false;
    }
    if (ok)
        u->event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!ok || u->event < 0) {
        FreeObject(u);
        return nullptr;
    }
    return u;
}

int kiv_udp_set_buf_provider_multi(kiv_udp* u, kiv_udp_provider_fn provider, kiv_udp_release_fn release,
                                   kiv_udp_deliver_fn deliver, void* arg) {
    if (!u)
        return -1;
    u->provider = provider;
    u->release = release;
    u->deliver = deliver;
    u->arg = arg;
    return 0;
}

void kiv_udp_set_reuse_addr(kiv_udp* u, int on) {
    if (u)
        u->reuse_addr = on ? 1 : 0;
}

int kiv_udp_bind(kiv_udp* u, const char* addr, uint16_t port) {
    if (!u || u->bound)
        return -1;
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    int family = AF_INET;
    socklen_t salen = kAddrLen4;
    if (addr && strchr(addr, ':')) {
        family = AF_INET6;
        salen = kAddrLen6;
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        if (strlen(addr) >= kMinV6TextLen && inet_pton(AF_INET6, addr, &sa.sin6_addr) != 1)
            return -1;
    } else {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr.s_addr = htonl(INADDR_ANY);
        if (addr && strchr(addr, '.') && strlen(addr) >= kMinDottedLen && inet_pton(AF_INET, addr, &s4->sin_addr) != 1)
            return -1;
    }
    int fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (u->reuse_addr)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (SetNonBlock(fd) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    u->sock.store(fd, std::memory_order_relaxed);
    u->bound = 1;
    u->family.store(family, std::memory_order_relaxed);
    if (Register(u, fd) != 0) {
        close(fd);
        u->sock.store(-1, std::memory_order_relaxed);
        u->bound = 0;
        return -1;
    }
    return 0;
}

int kiv_udp_attach(kiv_udp* u, int fd) {
    if (!u || fd < 0 || u->bound)
        return -1;
    unsigned char area[kKivUdpAddrArea];
    socklen_t alen = sizeof area;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(area), &alen) != 0 || SetNonBlock(fd) != 0)
        return -1;
    sa_family_t fam;
    memcpy(&fam, area, sizeof fam);
    u->sock.store(fd, std::memory_order_relaxed);
    u->bound = 1;
    u->family.store(fam == AF_INET6 ? AF_INET6 : AF_INET, std::memory_order_relaxed);
    if (Register(u, fd) != 0) {
        u->sock.store(-1, std::memory_order_relaxed);
        u->bound = 0;
        u->family.store(AF_INET, std::memory_order_relaxed);
        return -1;
    }
    return 0;
}

int kiv_udp_fd(kiv_udp* u) { return u ? u->sock.load(std::memory_order_relaxed) : -1; }

int kiv_udp_family(kiv_udp* u) { return u ? u->family.load(std::memory_order_relaxed) : AF_INET; }

int kiv_udp_send_wait_buf(kiv_udp* u, CKivBuff* buf, int32_t len, int stamp, int timeout_ms) {
    if (!u || !buf || len < 0 || u->sock.load(std::memory_order_relaxed) < 0)
        return -1;
    if (Refused(u))
        return -1;
    int r = -1;
    int fd = u->sock.load(std::memory_order_relaxed);
    if (len <= buf->GetLen() && fd >= 0) {
        if (stamp) {
            buf->IncSendIndex();
            buf->PatchTimeCode();
        }
        const sockaddr* to = reinterpret_cast<const sockaddr*>(buf->GetToAddr());
        r = SendToWait(u, fd, buf->GetBuff(), len, to, static_cast<socklen_t>(AddrLenFor(to)), stamp ? buf : nullptr,
                       timeout_ms);
    }
    Leave(u);
    return r;
}

int kiv_udp_send_wait(kiv_udp* u, const void* data, int32_t len, const sockaddr* to, socklen_t tolen, int timeout_ms) {
    if (!u || !data || len < 0 || !to || u->sock.load(std::memory_order_relaxed) < 0)
        return -1;
    if (Refused(u))
        return -1;
    int fd = u->sock.load(std::memory_order_relaxed);
    int r = fd >= 0 ? SendToWait(u, fd, data, len, to, tolen, nullptr, timeout_ms) : -1;
    Leave(u);
    return r;
}

int kiv_udp_send_multi(kiv_udp* u, CKivBuff** bufs, const int32_t* lens, int count) {
    if (!u || !bufs || !lens || count <= 0 || u->sock.load(std::memory_order_relaxed) < 0)
        return -1;
    int n = count < u->max_send_batch ? count : u->max_send_batch;
    for (int i = 0; i < n; ++i)
        if (!bufs[i] || lens[i] < 0 || lens[i] > bufs[i]->GetLen())
            return -1;
    if (Refused(u))
        return -1;
    int result = -1;
    bool batched = false;
    int fd = u->sock.load(std::memory_order_relaxed);
    if (fd >= 0 && u->sendmmsg_on.load(std::memory_order_relaxed)) {
        // Sixteen headers fit the stack; no pooled block is needed.
        mmsghdr msgs[kKivUdpSendBatch];
        iovec iov[kKivUdpSendBatch];
        for (int i = 0; i < n; ++i) {
            sockaddr* to = reinterpret_cast<sockaddr*>(bufs[i]->GetToAddr());
            iov[i].iov_base = bufs[i]->GetBuff();
            iov[i].iov_len = static_cast<size_t>(lens[i]);
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_name = to;
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(AddrLenFor(to));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r = SysSendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
        if (r >= 0) {
            result = r;
            batched = true;
        } else if (errno == ENOSYS) {
            u->sendmmsg_on.store(0, std::memory_order_relaxed);
        }
    }
    if (!batched && fd >= 0) {
        int sent = 0;
        for (int i = 0; i < n; ++i) {
            const sockaddr* to = reinterpret_cast<const sockaddr*>(bufs[i]->GetToAddr());
            if (SendToWait(u, fd, bufs[i]->GetBuff(), lens[i], to, static_cast<socklen_t>(AddrLenFor(to)), nullptr,
                           kKivUdpSendWaitMs) < 0)
                break;
            ++sent;
        }
        result = sent > 0 ? sent : -1;
    }
    // Every exit passes here: a destroy waits for this count to reach 0.
    Leave(u);
    return result;
}

void kiv_udp_destroy_sync(kiv_udp* u, int timeout_ms) {
    if (!u)
        return;
    int fd = u->sock.load(std::memory_order_relaxed);
    if (fd >= 0) {
        if (u->n == 1 && kiv_poller_epoll_is_self(u->first)) {
            kiv_poller_del(u->first, fd);
        } else if (u->n >= 2 && kiv_poller_epoll_is_self(u->first)) {
            u->sentinel_count.store(u->n - 1, std::memory_order_relaxed);
            u->wait_state.store(kWaitPending, std::memory_order_release);
            kiv_poller_del(u->first, fd);
            for (int i = 1; i < u->n; ++i) {
                kiv_poller_del(u->pollers[i], fd);
                kiv_poller_async(u->pollers[i], SentinelClosure, u);
            }
            if (!WaitSentinels(u, timeout_ms))
                return;
        } else {
            u->sentinel_count.store(u->n, std::memory_order_relaxed);
            u->wait_state.store(kWaitPending, std::memory_order_release);
            for (int i = 0; i < u->n; ++i) {
                kiv_poller_del(u->pollers[i], fd);
                if (kiv_poller_epoll_is_self(u->pollers[i]))
                    SentinelStep(u);
                else
                    kiv_poller_async(u->pollers[i], SentinelClosure, u);
            }
            if (!WaitSentinels(u, timeout_ms))
                return;
        }
    }
    FinishDestroy(u);
}

void kiv_udp_destroy(kiv_udp* u) {
    if (!u)
        return;
    int fd = u->sock.load(std::memory_order_relaxed);
    if (fd >= 0)
        for (int i = 0; i < u->n; ++i)
            kiv_poller_del(u->pollers[i], fd);
    FinishDestroy(u);
}

void kiv_udp_set_syscalls_for_test(kiv_udp_recvmmsg_fn r, kiv_udp_sendmmsg_fn s) {
    g_recvmmsg.store(r, std::memory_order_relaxed);
    g_sendmmsg.store(s, std::memory_order_relaxed);
}

int kiv_udp_recvmmsg_enabled(kiv_udp* u) { return u ? u->recvmmsg_on.load(std::memory_order_relaxed) : 0; }
int kiv_udp_sendmmsg_enabled(kiv_udp* u) { return u ? u->sendmmsg_on.load(std::memory_order_relaxed) : 0; }
int64_t kiv_udp_in_flight(kiv_udp* u) { return u ? u->in_flight.load(std::memory_order_relaxed) : 0; }
int64_t kiv_udp_truncated(kiv_udp* u) { return u ? u->truncated.load(std::memory_order_relaxed) : 0; }
