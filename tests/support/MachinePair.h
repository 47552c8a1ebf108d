#pragma once
// Two protocol machines back to back over a simulated link (A the client,
// B the server), and helpers that read and write wire bytes of the
// handshake and keepalive packets. Header-only so benchmarks can use it.

#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/NodeFreelist.h"
#include "base/ebr.h"
#include "link/ConnectPacket.h"
#include "support/MachineEndpoint.h"

namespace sim {

inline SimPathConfig MachinePath(int64_t mbit, int64_t rttMs) {
    SimPathConfig p;
    p.bandwidth = mbit * 1000 * 1000 / 8;
    p.queue_bytes = static_cast<size_t>(std::max<int64_t>(p.bandwidth * rttMs / 1000, 64 * 1024));
    p.overhead_bytes = 28;
    p.impair.delay = Ms(rttMs / 2);
    return p;
}

struct MachinePair {
    SimScheduler sched;
    std::unique_ptr<SimLink> link;
    std::unique_ptr<MachineEndpoint> a, b;
    MachineEndpointConfig ca, cb;

    explicit MachinePair(const SimPathConfig& path, uint64_t seed = 1) : m_path(path), m_seed(seed) {
        ca.active = true;
        ca.streamId = 0x0102;
        cb.streamId = 0x0304;
        ca.seed = cb.peerSeed = seed * 10 + 1;
        cb.seed = ca.peerSeed = seed * 10 + 2;
    }
    // Builds the link and both ends from ca and cb.
    void Make() {
        link = std::make_unique<SimLink>(sched, SimLinkConfig::Symmetric(m_path, m_seed));
        a = std::make_unique<MachineEndpoint>(sched, *link, SimSide::kA, ca);
        b = std::make_unique<MachineEndpoint>(sched, *link, SimSide::kB, cb);
        MachineEndpoint::Pair(*a, *b);
        ReclaimTick();
    }
    void Bulk(uint64_t aToB0, uint64_t aToB1, uint64_t bToA0, uint64_t bToA1) {
        ca.bytes[0] = cb.expect[0] = aToB0;
        ca.bytes[1] = cb.expect[1] = aToB1;
        cb.bytes[0] = ca.expect[0] = bToA0;
        cb.bytes[1] = ca.expect[1] = bToA1;
    }
    bool Connect(SimTime limit = Sec(5)) {
        a->StartConnect();
        return sched.RunUntil([&] { return a->Connected() && b->Connected(); }, sched.Now() + limit);
    }
    bool RunUntil(const std::function<bool()>& pred, SimTime limit) {
        return sched.RunUntil(pred, sched.Now() + limit);
    }
    double NowSec() const { return static_cast<double>(sched.Now()) / kNsPerSec; }

private:
    // The process's reclamation tick in virtual time, as the engine runs it:
    // node lists are reused, and retired objects freed, at the pace of the
    // traffic they serve.
    void ReclaimTick() {
        sched.AfterMs(kReclaimEpochMs, [this] {
            ebar_advance_epoch();
            EpochRingFreelistAdvance();
            if (++m_reclaimTicks % kReclaimPassTicks == 0)
                ebr_global_reclaim_nodes();
            ReclaimTick();
        });
    }
    static constexpr uint64_t kReclaimEpochMs = 100;
    static constexpr uint64_t kReclaimPassTicks = 20;

    SimPathConfig m_path;
    uint64_t m_seed;
    uint64_t m_reclaimTicks = 0;
};

// A datagram as it went on the wire, with the header decoded.
struct WirePacket {
    SimTime at = 0;
    std::vector<uint8_t> bytes;
    uint32_t Word(int i) const { return KivLoadBe32(bytes.data() + 4 * i); }
    uint16_t DesStreamID() const { return KivLoadBe16(bytes.data() + 16); }
    uint8_t Type() const { return bytes[20] & kUdpTypeMask; }
    uint8_t Flags() const { return bytes[21]; }
    bool ChecksumOk() const { return KivUdpHeadChecksumOk(bytes.data(), static_cast<int>(bytes.size())) != 0; }
};

// Records every datagram an endpoint transmits.
inline void RecordWire(SimScheduler& sched, MachineEndpoint& e, std::vector<WirePacket>* out) {
    e.m_onWire = [&sched, out](const uint8_t* d, size_t n) {
        WirePacket p;
        p.at = sched.Now();
        p.bytes.assign(d, d + n);
        out->push_back(std::move(p));
    };
}

inline std::vector<const WirePacket*> Select(const std::vector<WirePacket>& all, uint8_t type, int step = -1) {
    std::vector<const WirePacket*> r;
    for (const WirePacket& p : all)
        if (p.Type() == type && (step < 0 || p.Word(1) == static_cast<uint32_t>(step)))
            r.push_back(&p);
    return r;
}

// Wire bytes of a header (host-order fields given), checksum filled.
inline void WriteWireHead(uint8_t* d, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t des, uint8_t type,
                          uint8_t flags) {
    KivStoreBe32(d, w0);
    KivStoreBe32(d + 4, w1);
    KivStoreBe32(d + 8, w2);
    KivStoreBe32(d + 12, w3);
    KivStoreBe16(d + 16, des);
    KivStoreBe16(d + 18, 0);
    d[20] = type;
    d[21] = flags;
    KivUdpHeadSetChecksum(d);
}

// A connect packet of any step, optionally relayed (trailer value trail).
inline std::vector<uint8_t> MakeConnectWire(uint32_t step, uint16_t des, uint16_t sidLe, uint64_t clientTs,
                                            uint64_t serverTs, uint32_t trail = 0, uint8_t flags = 0,
                                            int len = kConnectPacketSize) {
    std::vector<uint8_t> v(static_cast<size_t>(len) + (trail ? 4 : 0), 0);
    uint8_t type = kUdpTypeConnect | (trail ? kUdpTypeTrailer : 0);
    if (len >= kConnectPacketSize) {
        KivStoreLe16(v.data() + kConnectStreamIdOff, sidLe);
        KivStoreBe64(v.data() + kConnectClientTsOff, clientTs);
        KivStoreBe64(v.data() + kConnectServerTsOff, serverTs);
        KivStoreBe64(v.data() + kConnectKeyOff, 0x5555);
    }
    WriteWireHead(v.data(), 1, step, 0, 0, des, type, flags);
    if (trail)
        KivStoreBe32(v.data() + len, trail);
    return v;
}

// An IPv4 address and port in the machine's address block.
inline sockaddr_in6 AddrV4(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    sockaddr_in6 r{};
    memcpy(&r, &a, sizeof(a));
    return r;
}

}  // namespace sim
