#pragma once
// Two network namespaces joined by one veth pair, addressed and up, removed
// again by the destructor; code runs inside either namespace on a thread of
// its own (a socket belongs to the namespace of the thread that creates it,
// and the caller's thread stays where it is). nftables rules can be added on
// either side; this kernel has no netem, so loss comes from a `numgen
// random` rule. Make() explains why when namespaces, veth or nft cannot be
// used here, for the test to skip with that message.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace kivtest {

class VethPair {
public:
    enum Side { kA = 0, kB = 1 };

    // net: the first three octets of a /24 of the test's own ("10.234.7");
    // side A gets .1, side B .2. tag keeps namespace names apart.
    VethPair(const std::string& tag, const std::string& net) {
        const std::string pid = std::to_string(getpid());
        m_ns[kA] = "kiv" + tag + "A" + pid;
        m_ns[kB] = "kiv" + tag + "B" + pid;
        m_dev[kA] = "kva" + pid;
        m_dev[kB] = "kvb" + pid;
        m_addr[kA] = net + ".1";
        m_addr[kB] = net + ".2";
    }
    ~VethPair() {
        for (int s = 0; s < 2; ++s)
            if (m_made[s])
                Sh("ip netns del " + m_ns[s]);
    }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // False with the reason in why when the pair cannot be made here.
    bool Make(std::string* why) {
        if (geteuid() != 0) {
            *why = "network namespaces need root (CAP_SYS_ADMIN)";
            return false;
        }
        for (int s = 0; s < 2; ++s) {
            if (!Sh("ip netns add " + m_ns[s])) {
                *why = "`ip netns add` failed: no network namespaces here";
                return false;
            }
            m_made[s] = true;
        }
        if (!Sh("ip link add " + m_dev[kA] + " netns " + m_ns[kA] + " type veth peer name " + m_dev[kB] + " netns " +
                m_ns[kB])) {
            *why = "a veth pair cannot be made here";
            return false;
        }
        for (int s = 0; s < 2; ++s) {
            if (!Sh("ip -n " + m_ns[s] + " addr add " + m_addr[s] + "/24 dev " + m_dev[s]) ||
                !Sh("ip -n " + m_ns[s] + " link set " + m_dev[s] + " up") ||
                !Sh("ip -n " + m_ns[s] + " link set lo up")) {
                *why = "the veth ends cannot be addressed or brought up";
                return false;
            }
        }
        for (int s = 0; s < 2; ++s) {
            if (!CarrierUp(m_ns[s], m_dev[s])) {
                *why = "the veth end " + m_dev[s] + " never came up";
                return false;
            }
        }
        return true;
    }

    const std::string& Ns(Side s) const { return m_ns[s]; }
    const std::string& Addr(Side s) const { return m_addr[s]; }
    const std::string& Dev(Side s) const { return m_dev[s]; }

    // Runs f on a new thread inside side s's namespace and waits for it;
    // false when the namespace could not be entered (f did not run).
    bool RunIn(Side s, const std::function<void()>& f) const {
        bool entered = false;
        std::thread t([&] {
            entered = Enter(m_ns[s]);
            if (entered)
                f();
        });
        t.join();
        return entered;
    }

    // Whether nftables can filter in side s's namespace; why says what is missing.
    bool NftUsable(Side s, std::string* why) const {
        if (!Sh("command -v nft")) {
            *why = "nft is not installed (Debian package nftables)";
            return false;
        }
        if (!Nft(s, "add table inet kivprobe") || !Nft(s, "delete table inet kivprobe")) {
            *why = "nftables cannot filter in a namespace here (no nf_tables support)";
            return false;
        }
        return true;
    }
    // Drops percent of the UDP datagrams leaving and entering side s, each
    // on its own random draw.
    bool DropUdp(Side s, int percent) const {
        const std::string p = std::to_string(percent);
        return Nft(s, "add table inet kivloss") &&
               Nft(s, "add chain inet kivloss out '{ type filter hook output priority 0; }'") &&
               Nft(s, "add chain inet kivloss in '{ type filter hook input priority 0; }'") &&
               Nft(s, "add rule inet kivloss out meta l4proto udp numgen random mod 100 '<' " + p + " counter drop") &&
               Nft(s, "add rule inet kivloss in meta l4proto udp numgen random mod 100 '<' " + p + " counter drop");
    }
    // Datagrams the rules of DropUdp dropped on side s so far (-1 unknown).
    long Dropped(Side s) const {
        const std::string cmd = "ip netns exec " + m_ns[s] + " nft list table inet kivloss 2>/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        if (!f)
            return -1;
        long total = 0;
        char line[512];
        while (fgets(line, sizeof line, f))
            if (const char* c = strstr(line, "counter packets "))
                total += atol(c + strlen("counter packets "));
        pclose(f);
        return total;
    }
    bool Nft(Side s, const std::string& args) const { return Sh("ip netns exec " + m_ns[s] + " nft " + args); }

    // Shapes what leaves side s with a token bucket: rate in bits per
    // second, burst and limit (the queue in front of the bucket) in bytes.
    // Replaces any earlier root qdisc of that end, so one pair serves
    // several rates in turn.
    bool Tbf(Side s, uint64_t rateBits, uint32_t burstBytes, uint32_t limitBytes) const {
        return Sh("tc -n " + m_ns[s] + " qdisc replace dev " + m_dev[s] + " root tbf rate " + std::to_string(rateBits) +
                  "bit burst " + std::to_string(burstBytes) + " limit " + std::to_string(limitBytes));
    }

    static bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    static bool Enter(const std::string& ns) {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }

    // A veth end turns running (operational state up) only after the
    // kernel's link watch has seen its peer up, some time after "link set
    // up" returns. Woken by the kernel's link notifications, subscribed
    // before the first look so none is missed; runs on a thread of its own.
    static bool CarrierUp(const std::string& ns, const std::string& dev) {
        bool up = false;
        std::thread t([&] {
            if (!Enter(ns))
                return;
            int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
            int sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_nl sa{};
            sa.nl_family = AF_NETLINK;
            sa.nl_groups = RTMGRP_LINK;
            if (nl >= 0 && sk >= 0 && bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                for (;;) {
                    ifreq q{};
                    strncpy(q.ifr_name, dev.c_str(), IFNAMSIZ - 1);
                    if (ioctl(sk, SIOCGIFFLAGS, &q) == 0 && (q.ifr_flags & IFF_RUNNING)) {
                        up = true;
                        break;
                    }
                    // The limit only guards against a hang.
                    pollfd p{nl, POLLIN, 0};
                    if (poll(&p, 1, 20000) <= 0)
                        break;
                    char buf[8192];
                    while (recv(nl, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
                }
            }
            if (nl >= 0)
                close(nl);
            if (sk >= 0)
                close(sk);
        });
        t.join();
        return up;
    }

private:
    std::string m_ns[2], m_dev[2], m_addr[2];
    bool m_made[2] = {false, false};
};

}  // namespace kivtest
