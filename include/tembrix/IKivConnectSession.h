#pragma once
// The path list of a multipath session, handed to ITembrix::PostMPConnects
// or to a connected stream's IKivTcp::AddMultPath. The application fills it
// before handing it over and does not change it during the connect; it is
// not thread-safe.

#include <cstdint>

#include "tembrix/KivConnectInfo.h"
#include "tembrix/KivDefs.h"

// Longest address text a path keeps, without its terminator.
constexpr int kKivMpAddrMax = 63;

#pragma pack(push, 1)
// One path description.
struct Mp_Info {
    // Process-wide number given when the path was added (the first is 1).
    uint32_t pathIndex = 0;
    char localAddr[kKivMpAddrMax + 1] = {};
    char remoteAddr[kKivMpAddrMax + 1] = {};
    uint16_t localPort = 0;  // 0: any
    uint16_t remotePort = 0;
    uint8_t hasOptions = 0;
    KivConnectInfo options{};
};
#pragma pack(pop)

class IKivConnectSession {
public:
    virtual int GetSessionCount() = 0;
    // Appends one description (either address and the options may be null)
    // and returns its path index. Longer addresses keep their first 63
    // characters.
    virtual uint32_t AddPath(const char* localAddr, uint16_t localPort, const char* remoteAddr, uint16_t remotePort,
                             KivConnectInfo* options) = 0;
    virtual void ClearPaths() = 0;
    virtual void Destroy() = 0;
    // The description at i (0-based), null outside the list.
    virtual const Mp_Info* GetPath(int i) = 0;
};

// A new, empty path list.
KIV_API IKivConnectSession* CreateConnectSession();
