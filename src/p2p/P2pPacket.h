#pragma once
// P2P control packets (type 15, flag 0x02): registers, acks and connect-tos
// between the rendezvous client and server, tries, replies and heartbeats
// between peers, LAN queries and answers on port 8777. This file is the one
// place that knows their layout. Builders write the whole wire image,
// header and checksum included (the datagram goes out as built); readers
// take (pointer, length) and refuse fields the datagram does not hold.
//
// Byte order: the header is big-endian; address blocks are the operating
// system's socket address (family in host order, port and address in
// network order); round-trip times are little-endian.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/UdpHead.h"

// Byte 24: sub-command in bits 3-7, route and detail bits in 0-2.
constexpr int kP2pSubOff = 24;
constexpr int kP2pSubShift = 3;
constexpr uint8_t kP2pRouteClient = 0x03;  // either bit: to the client side
constexpr uint8_t kP2pSubLegBit = 0x04;    // a register sent on the sub leg
constexpr int kP2pSubMax = 7;

constexpr uint8_t kP2pCodeRegister = 0x08;
constexpr uint8_t kP2pCodeRegisterSub = 0x0C;
constexpr uint8_t kP2pCodeRegisterAck = 0x09;
constexpr uint8_t kP2pCodeConnectTo = 0x11;
constexpr uint8_t kP2pCodeTry = 0x1A;
constexpr uint8_t kP2pCodeReply = 0x22;
constexpr uint8_t kP2pCodeHeartbeat = 0x28;
constexpr uint8_t kP2pCodeLanQuery = 0x30;
constexpr uint8_t kP2pCodeLanAnswer = 0x39;

enum KivP2pSub : int {
    kP2pSubRegister = 1,
    kP2pSubConnectTo = 2,
    kP2pSubTry = 3,
    kP2pSubReply = 4,
    kP2pSubHeartbeat = 5,
    kP2pSubLanQuery = 6,
    kP2pSubLanAnswer = 7,
};

// Key: NUL-terminated text of at most 50 characters in bytes 25-75.
constexpr int kP2pKeyOff = 25;
constexpr int kP2pKeyField = 51;
constexpr int kP2pKeyMax = 50;
constexpr char kP2pKeySeparator = 0x40;
constexpr int kP2pKeyEnd = kP2pKeyOff + kP2pKeyField;  // 76: shortest datagram with a key field

constexpr int kP2pAddrSize = 28;
constexpr int kP2pNameMax = 24;  // rendezvous names and the register's name field

// Register, 157 bytes.
constexpr int kP2pRegisterLen = 157;
constexpr int kP2pRegNameOff = 76;
constexpr int kP2pRegNameField = 25;
constexpr int kP2pRegLocalOff = 126;
constexpr int kP2pRegRttOff = 154;
constexpr int kP2pRegRepeatOff = 156;
// A register shorter than this lacks its local address: ignored.
constexpr int kP2pRegisterMinLen = kP2pRegLocalOff + kP2pAddrSize;  // 154

// Register ack and heartbeat, 76 bytes.
constexpr int kP2pAckLen = 76;
constexpr int kP2pHeartbeatLen = 76;

// Connect-to, 191 bytes.
constexpr int kP2pConnectToLen = 191;
constexpr int kP2pCtFlagsOff = 76;
constexpr int kP2pCtMasterPubOff = 77;
constexpr int kP2pCtMasterLocalOff = 105;
constexpr int kP2pCtSubLocalOff = 133;
constexpr int kP2pCtSubPubOff = 161;
constexpr int kP2pCtRttOff = 189;
constexpr int kP2pConnectToMinLen = kP2pCtFlagsOff + 1;  // 77: the flags byte
constexpr uint8_t kP2pCtSameNet = 0x01;
constexpr uint8_t kP2pCtHasSub = 0x02;
constexpr uint8_t kP2pCtHasMaster = 0x04;
constexpr int kP2pCtAttemptShift = 6;

// Try and reply, 77 bytes.
constexpr int kP2pTryLen = 77;
constexpr int kP2pTryKindOff = 76;
constexpr uint8_t kP2pTryFirst = 1;  // a try, or a reply that answers one
constexpr uint8_t kP2pReplyFinal = 2;

// LAN query, 179 bytes.
constexpr int kP2pLanQueryLen = 179;
constexpr int kP2pLqTagOff = 76;
constexpr int kP2pLqDevOff = 77;
constexpr int kP2pLqWantOff = 128;
constexpr int kP2pDevField = 51;
constexpr int kP2pDevMax = 50;

// LAN answer, 104 bytes.
constexpr int kP2pLanAnswerLen = 104;
constexpr int kP2pLaAddrOff = 76;

struct KivP2pRegisterWire {
    unsigned char head[kUdpHeadSize];
    uint8_t sub;
    char key[kP2pKeyField];
    char name[kP2pRegNameField];
    unsigned char zero[25];
    unsigned char local[kP2pAddrSize];
    unsigned char rtt[2];
    uint8_t repeat;
};
static_assert(sizeof(KivP2pRegisterWire) == kP2pRegisterLen, "register is 157 bytes");
static_assert(offsetof(KivP2pRegisterWire, sub) == kP2pSubOff, "register layout");
static_assert(offsetof(KivP2pRegisterWire, key) == kP2pKeyOff, "register layout");
static_assert(offsetof(KivP2pRegisterWire, name) == kP2pRegNameOff, "register layout");
static_assert(offsetof(KivP2pRegisterWire, local) == kP2pRegLocalOff, "register layout");
static_assert(offsetof(KivP2pRegisterWire, rtt) == kP2pRegRttOff, "register layout");
static_assert(offsetof(KivP2pRegisterWire, repeat) == kP2pRegRepeatOff, "register layout");

struct KivP2pConnectToWire {
    unsigned char head[kUdpHeadSize];
    uint8_t sub;
    char key[kP2pKeyField];
    uint8_t flags;
    unsigned char masterPub[kP2pAddrSize];
    unsigned char masterLocal[kP2pAddrSize];
    unsigned char subLocal[kP2pAddrSize];
    unsigned char subPub[kP2pAddrSize];
    unsigned char rtt[2];
};
static_assert(sizeof(KivP2pConnectToWire) == kP2pConnectToLen, "connect-to is 191 bytes");
static_assert(offsetof(KivP2pConnectToWire, flags) == kP2pCtFlagsOff, "connect-to layout");
static_assert(offsetof(KivP2pConnectToWire, masterPub) == kP2pCtMasterPubOff, "connect-to layout");
static_assert(offsetof(KivP2pConnectToWire, masterLocal) == kP2pCtMasterLocalOff, "connect-to layout");
static_assert(offsetof(KivP2pConnectToWire, subLocal) == kP2pCtSubLocalOff, "connect-to layout");
static_assert(offsetof(KivP2pConnectToWire, subPub) == kP2pCtSubPubOff, "connect-to layout");
static_assert(offsetof(KivP2pConnectToWire, rtt) == kP2pCtRttOff, "connect-to layout");

struct KivP2pTryWire {
    unsigned char head[kUdpHeadSize];
    uint8_t sub;
    char key[kP2pKeyField];
    uint8_t kind;
};
static_assert(sizeof(KivP2pTryWire) == kP2pTryLen, "try is 77 bytes");
static_assert(offsetof(KivP2pTryWire, kind) == kP2pTryKindOff, "try layout");

struct KivP2pLanQueryWire {
    unsigned char head[kUdpHeadSize];
    uint8_t sub;
    char key[kP2pKeyField];
    uint8_t tag;
    char dev[kP2pDevField];
    char want[kP2pDevField];
};
static_assert(sizeof(KivP2pLanQueryWire) == kP2pLanQueryLen, "LAN query is 179 bytes");
static_assert(offsetof(KivP2pLanQueryWire, tag) == kP2pLqTagOff, "LAN query layout");
static_assert(offsetof(KivP2pLanQueryWire, dev) == kP2pLqDevOff, "LAN query layout");
static_assert(offsetof(KivP2pLanQueryWire, want) == kP2pLqWantOff, "LAN query layout");

struct KivP2pLanAnswerWire {
    unsigned char head[kUdpHeadSize];
    uint8_t sub;
    char key[kP2pKeyField];
    unsigned char addr[kP2pAddrSize];
};
static_assert(sizeof(KivP2pLanAnswerWire) == kP2pLanAnswerLen, "LAN answer is 104 bytes");
static_assert(offsetof(KivP2pLanAnswerWire, addr) == kP2pLaAddrOff, "LAN answer layout");

// ---- reading ----

// 1 when the datagram is a P2P control packet by its header flag.
inline bool KivP2pIsControl(const unsigned char* d, int len) {
    return d && len >= kUdpHeadSize && (d[21] & kUdpFlagP2p) != 0;
}
// Sub-command (byte 24 >> 3), or -1 when the datagram has no byte 24.
int KivP2pSub(const unsigned char* d, int len);
// True when byte 24 routes the datagram to the client side.
bool KivP2pToClient(const unsigned char* d, int len);
// The key at byte 25 when the datagram holds the whole key field and the key
// ends within it (1 to 50 characters); false otherwise.
bool KivP2pReadKey(const unsigned char* d, int len, std::string* key);
// Bounded NUL-terminated text at off of at most max characters; the part
// that lies inside the datagram only.
std::string KivP2pReadText(const unsigned char* d, int len, int off, int max);
// The key's two names exchanged around the first separator; "" without one.
std::string KivP2pSwapKey(const std::string& key);
// 28-byte address block at off into out (zeroed first); false when the
// datagram does not hold the block.
bool KivP2pReadAddr(const unsigned char* d, int len, int off, sockaddr_in6* out);
// Little-endian u16 at off, 0 when the datagram does not hold it.
uint16_t KivP2pReadRtt(const unsigned char* d, int len, int off);

// ---- writing ----

// Zeroes len bytes, writes the header values, byte 24 and the key (at most
// 50 characters, terminated), and stamps the checksum.
void KivP2pBuildHead(unsigned char* d, int len, uint8_t code, const std::string& key);
// Restamps bytes 22-23 after byte changes in the header (none today) or the
// body; the checksum covers the header only, so only the header matters.
inline void KivP2pStamp(unsigned char* d) { KivUdpHeadSetChecksum(d); }
// Writes a socket address as a 28-byte block (IPv4: 16 bytes and 12 zero);
// null writes zeros.
void KivP2pPutAddr(unsigned char* at, const sockaddr* a);
inline void KivP2pPutRtt(unsigned char* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v & 0xff);
    at[1] = static_cast<uint8_t>(v >> 8);
}
// Copies at most max characters of text to at and terminates (at holds max+1).
void KivP2pPutText(unsigned char* at, const char* text, int max);

// ---- addresses ----

// The IPv4 address (network order) an address stands for: IPv4, or the
// IPv4-mapped (::ffff:a.b.c.d) or NAT64 (64:ff9b::a.b.c.d) form of one.
bool KivP2pAddrIPv4(const sockaddr* a, uint32_t* ip);
// Same host: equal IPv4 addresses in any of the forms above, or equal IPv6.
bool KivP2pSameIP(const sockaddr* a, const sockaddr* b);
// Same IP and port, forms normalised as above.
bool KivP2pSameAddr(const sockaddr* a, const sockaddr* b);
uint16_t KivP2pPort(const sockaddr* a);
// A target a try may go to: a unicast IPv4 or IPv6 address with a port.
// Loopback targets only when allowLoopback.
bool KivP2pUsableTarget(const sockaddr* a, bool allowLoopback);
bool KivP2pIsLoopback(const sockaddr* a);
