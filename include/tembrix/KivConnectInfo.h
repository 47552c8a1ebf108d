#pragma once
// The connect options of a stream: given to Connect, kept by the stream
// (GetKivLinkConnectInfo) and handed to the sink's pre-connect callbacks.
// Bytes 0 to 6 travel in the connect request; the record is copied whole.

#include <cstddef>
#include <cstdint>

#include "tembrix/KivDefs.h"

// Bits of KivConnectInfo::flags.
constexpr uint8_t kKivConnectInternalTypeMask = 0x0F;  // 0 plain, 1 register tunnel, 2 P2P link, 3 multipath path
constexpr uint8_t kKivInternalMultipath = 3;
constexpr uint8_t kKivConnectDirectOnly = 0x10;        // P2P: punched path only
constexpr uint8_t kKivConnectRelayOnly = 0x20;         // P2P: relayed path only
constexpr uint8_t kKivConnectAutoReconnect = 0x40;
constexpr uint8_t kKivConnectFec = 0x80;  // ask the accepting side for forward error correction

// Longest socket or path name, without its terminator.
constexpr int kKivConnectPathNameMax = 31;

#pragma pack(push, 1)
struct KivConnectInfo {
    uint16_t linkType = 0;
    uint16_t linkIndex = 0;
    uint8_t subType = 0;
    uint8_t flags = 0;
    // Data-channel window from the window table; 0 takes the engine's value.
    uint8_t wndIndex = 0;
    // Seconds; 0 keeps the engine's connect time-out.
    uint8_t connectTimeOut = 0;
    uint8_t reserved = 0;
    // NUL-terminated; empty means the engine's master socket.
    char pathName[kKivConnectPathNameMax + 1] = {};
};
#pragma pack(pop)

static_assert(offsetof(KivConnectInfo, linkIndex) == 2, "KivConnectInfo layout");
static_assert(offsetof(KivConnectInfo, subType) == 4, "KivConnectInfo layout");
static_assert(offsetof(KivConnectInfo, flags) == 5, "KivConnectInfo layout");
static_assert(offsetof(KivConnectInfo, wndIndex) == 6, "KivConnectInfo layout");
static_assert(offsetof(KivConnectInfo, connectTimeOut) == 7, "KivConnectInfo layout");
static_assert(offsetof(KivConnectInfo, pathName) == 9, "KivConnectInfo layout");
static_assert(sizeof(KivConnectInfo) == 41, "KivConnectInfo layout");
