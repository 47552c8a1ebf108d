#pragma once
// Batched UDP socket: a non-blocking datagram socket registered for reading
// on one or more pollers. Each poller thread receives with recvmmsg straight
// into buffers lent by the owner and hands every datagram to the owner's
// delivery callback; sends take packet buffers, up to 16 per sendmmsg.
// A system without recvmmsg/sendmmsg (ENOSYS) switches that socket to single
// calls for good.

#include <sys/socket.h>

#include <cstdint>

struct kiv_poller;
struct kiv_udp;
class CKivBuff;

// One lent receive buffer.
struct kiv_udp_buf {
    void* buffer;         // the owner's buffer object, opaque here
    unsigned char* data;  // where the datagram lands
    int32_t capacity;     // bytes available at data
};

// Datagrams one recvmmsg takes at most; buffers one sendmmsg sends at most.
constexpr int kKivUdpRecvBatch = 64;
constexpr int kKivUdpSendBatch = 16;
// Room for each datagram's source address in the receive scratch.
constexpr int kKivUdpAddrArea = 128;
// Wait for room in the socket when a single send meets a full buffer.
constexpr int kKivUdpSendWaitMs = 25;

// Fills up to count slots; returns how many it filled (negative counts as 0).
typedef int (*kiv_udp_provider_fn)(kiv_udp* u, kiv_udp_buf* slots, int count, void* arg);
// Takes back a lent buffer that received nothing.
typedef void (*kiv_udp_release_fn)(kiv_udp* u, kiv_udp_buf* slot, void* arg);
// Takes over one received datagram and its buffer.
typedef void (*kiv_udp_deliver_fn)(kiv_udp* u, kiv_udp_buf* slot, int32_t len, const sockaddr* from, int32_t fromlen,
                                   void* arg);

// A socket object for the first n pollers; null when n < 1, the array or an
// entry is null, or memory or the wake-up eventfd cannot be had.
kiv_udp* kiv_udp_create_multi(kiv_poller** pollers, int n);
// Install before binding or attaching. 0, or -1 for a null object.
int kiv_udp_set_buf_provider_multi(kiv_udp* u, kiv_udp_provider_fn provider, kiv_udp_release_fn release,
                                   kiv_udp_deliver_fn deliver, void* arg);
// Null text: IPv4 any-address; text with ':' is IPv6 ("::"-like short text is
// the any-address); other text without '.' or shorter than 7 is the IPv4
// any-address. Creates, binds and registers; 0 or -1.
int kiv_udp_bind(kiv_udp* u, const char* addr, uint16_t port);
// SO_REUSEADDR on the socket the next bind makes: sockets of several engines
// of one host may then share a port (the LAN broadcast port).
void kiv_udp_set_reuse_addr(kiv_udp* u, int on);
// Adopts an open UDP descriptor; 0 or -1. On failure it stays the caller's.
int kiv_udp_attach(kiv_udp* u, int fd);
// The descriptor, -1 for a null object or when there is none.
int kiv_udp_fd(kiv_udp* u);
// AF_INET or AF_INET6; AF_INET for a null object.
int kiv_udp_family(kiv_udp* u);

// Sends up to 16 buffers to their destination addresses; how many went out
// (the caller sends the rest), or -1.
int kiv_udp_send_multi(kiv_udp* u, CKivBuff** bufs, const int32_t* lens, int count);
// Sends one buffer to its destination, waiting up to timeout_ms for room;
// stamp rebuilds the wire header first. Bytes sent or -1.
int kiv_udp_send_wait_buf(kiv_udp* u, CKivBuff* buf, int32_t len, int stamp, int timeout_ms);
// Raw bytes to an explicit address. Bytes sent or -1.
int kiv_udp_send_wait(kiv_udp* u, const void* data, int32_t len, const sockaddr* to, socklen_t tolen, int timeout_ms);

// Removes the socket from its pollers and waits until none of them can run
// its read handler any more, waits for senders inside, closes and frees.
// May run on one of the socket's poller threads. timeout_ms < 0: no limit;
// a finite limit that expires keeps the object alive for the late pollers.
void kiv_udp_destroy_sync(kiv_udp* u, int timeout_ms);
// The same without waiting for the pollers: only for a socket that failed
// during set-up, before any traffic.
void kiv_udp_destroy(kiv_udp* u);

// Test seam: replacements for the batch system calls (null restores the
// system's). A replacement that fails with ENOSYS exercises the fallback.
typedef int (*kiv_udp_recvmmsg_fn)(int fd, struct mmsghdr* msgs, unsigned int n, int flags, struct timespec* t);
typedef int (*kiv_udp_sendmmsg_fn)(int fd, struct mmsghdr* msgs, unsigned int n, int flags);
void kiv_udp_set_syscalls_for_test(kiv_udp_recvmmsg_fn r, kiv_udp_sendmmsg_fn s);

// Introspection for tests.
int kiv_udp_recvmmsg_enabled(kiv_udp* u);
int kiv_udp_sendmmsg_enabled(kiv_udp* u);
int64_t kiv_udp_in_flight(kiv_udp* u);
// Datagrams dropped because they did not fit their slot.
int64_t kiv_udp_truncated(kiv_udp* u);
