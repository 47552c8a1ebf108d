#pragma once
// Wire forms of P2P by name: the register init data a device gives its
// register tunnel, the 131-byte P2P request of subcommands 104 and 106, the
// 135-byte head of 105, and the names both devices derive from a request
// (index text, relay key, rendezvous names). Every reader stays inside the
// bytes it is given.

#include <cstdint>
#include <string>
#include <vector>

#include "tembrix/KivP2pTsInfo.h"

constexpr unsigned char kKivRegisterMagic[4] = {0x0B, 0x16, 0x21, 0x2C};
constexpr int kKivRegisterDataMax = 1499;  // longer register data closes the tunnel
constexpr int kKivRegisterPassMax = 255;
constexpr int kKivSNMax = kKivP2pSNSize - 1;  // 63 characters on the wire

constexpr int kKivP2pRequestLen = 131;
constexpr int kKivP2pReqFlagsOff = 0;
constexpr int kKivP2pReqIndexOff = 1;
constexpr int kKivP2pReqFromOff = 3;
constexpr int kKivP2pReqToOff = 67;
constexpr int kKivP2pConfigFixed = 135;  // request, then the u32 text length
constexpr uint8_t kKivP2pReqCaller = 0x01;
constexpr uint8_t kKivP2pReqPathMask = 0x06;  // connect flags bits 4-5 shifted right by 3

// Register init data: magic, count (1 or 2), SN length, [password length],
// SN, [password]. A password longer than 255 bytes is cut to 255.
std::vector<unsigned char> KivBuildRegisterData(const char* sn, const char* pass);

enum KivRegisterParse {
    kKivRegisterOk = 0,
    kKivRegisterEmpty,     // no data: no SN
    kKivRegisterTooLong,   // more than 1499 bytes: close the tunnel
    kKivRegisterBadCount,  // magic with a count above 2: close the tunnel
};
struct KivRegisterData {
    std::string sn;
    std::string pass;
};
// Lengths that point past the data take what the data holds; texts end at
// their first NUL.
KivRegisterParse KivParseRegisterData(const unsigned char* data, int len, KivRegisterData* out);

// Copies text into a 64-byte SN field: at most 63 characters, NUL-filled.
// Returns true when the text was longer and got cut.
bool KivCopySN(char (&dst)[kKivP2pSNSize], const char* text);
// An SN field of the wire read as text: at most 63 characters whatever its NUL.
std::string KivReadSN(const unsigned char* field);

struct KivP2pRequest {
    uint8_t flags = 0;
    uint16_t index = 0;
    std::string from;  // the requester's SN
    std::string to;    // the SN asked for
};
void KivBuildP2pRequest(const KivP2pRequest& r, unsigned char out[kKivP2pRequestLen]);
// Reads the request at the front of data; false when fewer than 131 bytes.
bool KivParseP2pRequest(const unsigned char* data, int len, KivP2pRequest* out);

// 105: the request, the text length (u32 big-endian), the text.
std::vector<unsigned char> KivBuildP2pConfig(const unsigned char request[kKivP2pRequestLen], const char* text,
                                             uint32_t textLen);
// False unless len is exactly 135 plus the text length the data names.
bool KivParseP2pConfig(const unsigned char* data, int len, KivP2pRequest* req, std::string* text);

// "%03u" of the index: "007", "1234".
std::string KivP2pIndexText(uint16_t index);
// Caller SN, index text, 0x40, callee SN, index text: the same on both
// devices. role 1: own SN is the caller's.
std::string KivP2pRelayKey(uint32_t role, const char* ownSN, const char* peerSN, uint16_t index);
// "%016X" of GetHashLong(SN + index text): 16 digits, the first 8 zero.
std::string KivP2pRendezvousName(const char* sn, uint16_t index);
