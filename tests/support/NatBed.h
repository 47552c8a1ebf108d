#pragma once
// A small internet in network namespaces: a "wan" namespace whose bridge
// joins a server and two NAT routers (203.0.113.0/24), and behind each router
// a LAN bridge with its hosts (192.168.1.0/24 with two, 192.168.2.0/24 with
// one). Each router translates what leaves its WAN side by one of four NAT
// kinds made of nftables rules, and drops new inbound UDP flows addressed to
// itself: without that drop a peer's early punch packets would take the
// conntrack tuple and make the router remap the port of the inside host's
// own first datagram, and two cone NATs could never punch.
//
// Make a fresh bed per case: conntrack entries outlive rule changes. The
// destructor ends the peers and removes every namespace (names carry the
// process id and a tag). Engines run in peer processes (NatPeer.h) started
// inside a node's namespace; the test drives them over a pipe.

#include <unistd.h>

#include <string>
#include <vector>

#include "support/VethPair.h"

namespace kivtest {

enum class NatKind {
    kPortRestricted,       // masquerade: one mapping per inside port, inbound only from contacted address:port
    kFullCone,             // masquerade, and a dnat of the cone port range to the inside host: inbound from anyone
    kSymmetricRandom,      // masquerade fully-random: a random port per destination
    kSymmetricSequential,  // snat through a numgen map: the next port per destination
};

inline const char* NatKindName(NatKind k) {
    switch (k) {
        case NatKind::kPortRestricted:
            return "port-restricted";
        case NatKind::kFullCone:
            return "full-cone";
        case NatKind::kSymmetricRandom:
            return "symmetric-random";
        case NatKind::kSymmetricSequential:
            return "symmetric-sequential";
    }
    return "?";
}

enum class NatNode { kWan, kServer, kRouter1, kRouter2, kHost1a, kHost1b, kHost2a, kCount };

struct NatBedConfig {
    NatKind nat1 = NatKind::kPortRestricted;
    NatKind nat2 = NatKind::kPortRestricted;
    // Inside ports of the full-cone range (forwarded to the router's first host).
    int coneLo = 20000, coneHi = 20999;
    // First outside port and count of the sequential map.
    int seqBase = 30000, seqCount = 64;
};

class NatBed {
public:
    static constexpr const char* kServerAddr = "203.0.113.10";
    static constexpr const char* kRouter1Wan = "203.0.113.1";
    static constexpr const char* kRouter2Wan = "203.0.113.2";
    static constexpr const char* kBridge = "br0";  // the wan bridge, in the wan namespace

    explicit NatBed(const std::string& tag) {
        const std::string pid = std::to_string(getpid());
        static const char* kRole[] = {"wan", "srv", "r1", "r2", "h1a", "h1b", "h2a"};
        for (int i = 0; i < static_cast<int>(NatNode::kCount); ++i)
            m_ns[i] = "knb" + tag + pid + kRole[i];
    }
    ~NatBed() {
        for (int i = static_cast<int>(NatNode::kCount) - 1; i >= 0; --i)
            if (m_made[i])
                VethPair::Sh("ip netns del " + m_ns[i]);
    }
    NatBed(const NatBed&) = delete;
    NatBed& operator=(const NatBed&) = delete;

    // False with the reason in why when the bed cannot be built here.
    bool Make(const NatBedConfig& cfg, std::string* why) {
        m_cfg = cfg;
        if (geteuid() != 0) {
            *why = "network namespaces need root (CAP_SYS_ADMIN)";
            return false;
        }
        if (!VethPair::Sh("command -v nft")) {
            *why = "nft is not installed (Debian package nftables, scripts/install-deps.sh)";
            return false;
        }
        for (int i = 0; i < static_cast<int>(NatNode::kCount); ++i) {
            if (!VethPair::Sh("ip netns add " + m_ns[i])) {
                *why = "`ip netns add` failed: no network namespaces here";
                return false;
            }
            m_made[i] = true;
            if (!In(static_cast<NatNode>(i), "ip link set lo up")) {
                *why = "loopback cannot be brought up in " + m_ns[i];
                return false;
            }
        }
        const NatNode wan = NatNode::kWan;
        bool ok = In(wan, std::string("ip link add ") + kBridge + " type bridge") &&
                  In(wan, std::string("ip link set ") + kBridge + " up");
        // WAN side: server and both routers on the wan bridge.
        ok = ok && Link(NatNode::kServer, "wan0", kServerAddr, wan, "p-srv", kBridge);
        ok = ok && Link(NatNode::kRouter1, "wan0", kRouter1Wan, wan, "p-r1", kBridge);
        ok = ok && Link(NatNode::kRouter2, "wan0", kRouter2Wan, wan, "p-r2", kBridge);
        // LANs.
        ok = ok && Lan(NatNode::kRouter1, "192.168.1.1") && Lan(NatNode::kRouter2, "192.168.2.1");
        ok = ok && Link(NatNode::kHost1a, "eth0", "192.168.1.10", NatNode::kRouter1, "p-h1a", "lan0");
        ok = ok && Link(NatNode::kHost1b, "eth0", "192.168.1.11", NatNode::kRouter1, "p-h1b", "lan0");
        ok = ok && Link(NatNode::kHost2a, "eth0", "192.168.2.10", NatNode::kRouter2, "p-h2a", "lan0");
        if (!ok) {
            *why = "the bed's veth links or bridges cannot be made here";
            return false;
        }
        for (NatNode h : {NatNode::kHost1a, NatNode::kHost1b})
            ok = ok && In(h, "ip route add default via 192.168.1.1");
        ok = ok && In(NatNode::kHost2a, "ip route add default via 192.168.2.1");
        for (NatNode r : {NatNode::kRouter1, NatNode::kRouter2})
            ok = ok && In(r, "sysctl -qw net.ipv4.ip_forward=1");
        if (!ok) {
            *why = "routes or forwarding cannot be set in the bed";
            return false;
        }
        if (!Nat(NatNode::kRouter1, kRouter1Wan, "192.168.1.10", cfg.nat1) ||
            !Nat(NatNode::kRouter2, kRouter2Wan, "192.168.2.10", cfg.nat2)) {
            *why = "nftables cannot build the NAT rules here (no nf_tables/nat support)";
            return false;
        }
        for (NatNode n : {NatNode::kServer, NatNode::kRouter1, NatNode::kRouter2, NatNode::kHost1a, NatNode::kHost1b,
                          NatNode::kHost2a}) {
            if (!VethPair::CarrierUp(Ns(n), n == NatNode::kServer || n == NatNode::kRouter1 || n == NatNode::kRouter2
                                                ? "wan0"
                                                : "eth0")) {
                *why = "a link of the bed never came up in " + Ns(n);
                return false;
            }
        }
        return true;
    }

    const std::string& Ns(NatNode n) const { return m_ns[static_cast<int>(n)]; }
    const NatBedConfig& Config() const { return m_cfg; }
    static const char* Addr(NatNode n) {
        switch (n) {
            case NatNode::kServer:
                return kServerAddr;
            case NatNode::kRouter1:
                return kRouter1Wan;
            case NatNode::kRouter2:
                return kRouter2Wan;
            case NatNode::kHost1a:
                return "192.168.1.10";
            case NatNode::kHost1b:
                return "192.168.1.11";
            case NatNode::kHost2a:
                return "192.168.2.10";
            default:
                return "";
        }
    }
    // The WAN address a host's datagrams leave its router with.
    static const char* PublicAddr(NatNode host) {
        return host == NatNode::kHost2a ? kRouter2Wan : host == NatNode::kServer ? kServerAddr : kRouter1Wan;
    }

    // Runs a command inside a node's namespace; true when it exited 0.
    bool In(NatNode n, const std::string& cmd) const { return VethPair::Sh("ip netns exec " + Ns(n) + " " + cmd); }
    bool Nft(NatNode n, const std::string& args) const { return In(n, "nft " + args); }
    // Runs f on a new thread inside the node's namespace and waits for it.
    bool RunIn(NatNode n, const std::function<void()>& f) const {
        bool entered = false;
        std::thread t([&] {
            entered = VethPair::Enter(Ns(n));
            if (entered)
                f();
        });
        t.join();
        return entered;
    }

private:
    // A veth pair from node a (device da, address addr/24) to node b, whose
    // end db joins b's bridge.
    bool Link(NatNode a, const std::string& da, const std::string& addr, NatNode b, const std::string& db,
              const std::string& bridge) {
        return VethPair::Sh("ip link add " + da + " netns " + Ns(a) + " type veth peer name " + db + " netns " +
                            Ns(b)) &&
               In(a, "ip addr add " + addr + "/24 dev " + da) && In(a, "ip link set " + da + " up") &&
               In(b, "ip link set " + db + " master " + bridge) && In(b, "ip link set " + db + " up");
    }
    bool Lan(NatNode r, const std::string& addr) {
        return In(r, "ip link add lan0 type bridge") && In(r, "ip addr add " + addr + "/24 dev lan0") &&
               In(r, "ip link set lan0 up");
    }
    bool Nat(NatNode r, const std::string& wanAddr, const std::string& firstHost, NatKind kind) {
        // New inbound UDP flows to the router itself never enter conntrack.
        bool ok = Nft(r, "add table inet kivfilt") &&
                  Nft(r, "add chain inet kivfilt in '{ type filter hook input priority 0; }'") &&
                  Nft(r, "add rule inet kivfilt in iifname wan0 ct state new meta l4proto udp drop");
        ok = ok && Nft(r, "add table ip kivnat") &&
             Nft(r, "add chain ip kivnat post '{ type nat hook postrouting priority 100; }'") &&
             Nft(r, "add chain ip kivnat pre '{ type nat hook prerouting priority -100; }'");
        if (!ok)
            return false;
        const std::string out = "add rule ip kivnat post oifname wan0 ";
        switch (kind) {
            case NatKind::kPortRestricted:
                return Nft(r, out + "masquerade");
            case NatKind::kFullCone:
                return Nft(r, out + "masquerade") &&
                       Nft(r, "add rule ip kivnat pre iifname wan0 udp dport " + std::to_string(m_cfg.coneLo) + "-" +
                                  std::to_string(m_cfg.coneHi) + " dnat to " + firstHost);
            case NatKind::kSymmetricRandom:
                return Nft(r, out + "masquerade fully-random");
            case NatKind::kSymmetricSequential: {
                // `numgen inc offset P` would step by 256 here: map each
                // counter value to its port instead.
                std::string map;
                for (int i = 0; i < m_cfg.seqCount; ++i)
                    map += (i ? ", " : "") + std::to_string(i) + " : " + std::to_string(m_cfg.seqBase + i);
                return Nft(r, out + "meta l4proto udp snat to " + wanAddr + " : numgen inc mod " +
                                  std::to_string(m_cfg.seqCount) + " map '{ " + map + " }'") &&
                       Nft(r, out + "masquerade");
            }
        }
        return false;
    }

    std::string m_ns[static_cast<int>(NatNode::kCount)];
    bool m_made[static_cast<int>(NatNode::kCount)] = {};
    NatBedConfig m_cfg;
};

}  // namespace kivtest
