#pragma once
// Relay punch channels: each open channel announces its relay channel id
// (HashBits of its name) to a relay server with a 28-byte registration
// datagram, once per announce pass of at least 50 ms, for up to 15 seconds,
// from one of the engine's sockets. The engine's P2P worker runs the passes;
// streams close their channel by id once the relay carries them.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "base/LockBase.h"
#include "tembrix/IKivTrans.h"

class CTembrixImp;
class CUdp;
class CSubUdp;

constexpr int kTransNameMax = 149;
constexpr int64_t kTransPassMs = 49;     // a pass runs when more than this passed since the last
constexpr int64_t kTransLifeMs = 14999;  // a channel older than this ends in the pass
constexpr int kTransRegisterBuffSize = 1024;

class CKivTransSessionM : public IKivTrans, public CLockBase {
public:
    struct Channel {
        uint32_t id = 0;
        sockaddr_in6 target{};
        char name[kTransNameMax + 1] = {};
        int64_t opened = 0;
        CSubUdp* sock = nullptr;  // one reference; one open count when not persistent
    };

    CKivTransSessionM();
    virtual ~CKivTransSessionM();

    // IKivTrans.
    void OpenChannel(const char* host, unsigned short port, const char* name, const char* socketName) override;
    int CloseChannel(const char* host, unsigned short port, const char* name) override;
    void CloseAllChannels() override;

    void SetEngine(CTembrixImp* e) { m_pEngine = e; }
    void SetUdp(CUdp* udp) { m_pUdp = udp; }
    // The clock the manager reads (tests drive it); default the engine's tick.
    void SetClock(std::function<int64_t()> now);

    int CloseChannel(uint32_t id);
    static uint32_t GetChannel(const char* name);
    int GetChannelAddr(sockaddr_in6* out, const char* name);
    // The socket the channel of that name announces from, with a reference
    // for the caller; null when there is none.
    CSubUdp* GetChannelSocket(const char* name);
    void DickChannels();
    void Start() {}
    void Stop() {}

    int Count();
    // Registration datagrams queued so far.
    int64_t Sent() const { return m_nSent; }

private:
    int64_t Now() const;
    // Ends a channel that left the list: closes a socket made for it.
    void EndSocket(CSubUdp* s);

    CTembrixImp* m_pEngine = nullptr;
    CUdp* m_pUdp = nullptr;
    int64_t m_tLastPass = 0;
    std::list<Channel> m_Channels;
    std::function<int64_t()> m_Now;
    int64_t m_nSent = 0;
};
