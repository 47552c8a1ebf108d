#pragma once
// Address text and resolution: host text to socket address, lenient numeric
// parsers, and the NAT64 mapping (RFC 6052 well-known prefix 64:ff9b::/96).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Socket addresses travel in blocks large enough for an IPv6 address.
constexpr int kKivAddrBlockSize = 28;
static_assert(sizeof(struct sockaddr_in6) == kKivAddrBlockSize, "address block size");
static_assert(sizeof(struct sockaddr_in) == 16, "IPv4 address size");

// The IP of an IPv4 or IPv6 address as text; empty for null or another family.
std::string KivAddrIpText(const sockaddr* a);

// Result kinds of FillDesAddress.
enum KivResolveKind : int32_t {
    kKivResolveNone = 0,
    kKivResolveV4 = 1,
    kKivResolveV6 = 2,
    kKivResolveBoth = 3,
};

// Resolves host (null or empty: the own host name) and port into a
// destination suited to a local socket of the given family: an IPv6 socket
// reaching an IPv4-only host gets the NAT64 address. On failure the block
// holds the zero IPv4 address and kind is kKivResolveNone. The block must
// hold at least 16 bytes; an IPv6 result needs 28.
void FillDesAddress(int64_t ipv6, const char* host, int64_t port, struct sockaddr* block, int32_t length,
                    int32_t* kind);

// 1 and out written (4 bytes for AF_INET, 16 for AF_INET6) when text is an
// address of the family, accepting one form the platform refuses (leading
// zeros in dotted parts); 0 otherwise (out untouched); -1 for another family.
// IPv6 text follows the platform's grammar: groups of one to four hex digits,
// no colon at either end, and "::" standing for at least one group.
int kiv_inet_pton(int family, const char* text, void* out);

// The lenient parsers behind kiv_inet_pton: 1 and out written, or 0 and out
// untouched. They read exactly len characters.
int kiv_inet_pton4(const char* text, size_t len, uint8_t out[4]);
int kiv_inet_pton6(const char* text, size_t len, uint8_t out[16]);

// The NAT64 form of an IPv4 socket address with the same port; an IPv6
// address is copied unchanged. out receives 28 bytes.
void KivAddrIPV4ToV6(const struct sockaddr* in, struct sockaddr_in6* out);

// The IPv4 address (network order) a peer address stands for: that of an
// IPv4 address, or the embedded one of an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d), which a dual-stack socket reports for IPv4 peers. False
// for any other address.
bool KivAddrPeerIPv4(const struct sockaddr* a, uint32_t* ip);
