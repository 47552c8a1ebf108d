// A stream through a relay in the NAT bed: A and B behind symmetric NATs
// (they could never punch) both announce one channel to the relay engine on
// the server; A connects through it, B accepts. The wan bridge capture shows
// what crosses: registrations, and relayed datagrams in and out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "base/KivHash.h"
#include "base/UdpHead.h"
#include "support/NatBed.h"
#include "support/NatBedCapture.h"
#include "support/NatPeer.h"
#include "support/StreamSink.h"
#include "support/WaitFor.h"

using namespace kivtest;

namespace {

constexpr int kRelayPort = 7000;
constexpr int kStepMs = 20000;  // only guards against a hang

std::string RelayAt() { return std::string(NatBed::kServerAddr) + " " + std::to_string(kRelayPort); }

std::string LogPath(const char* who) { return "/tmp/kiv-relay-netns-" + std::to_string(getpid()) + "-" + who + ".log"; }

struct Bed {
    NatBed bed{"r"};
    NatBedCapture cap;
    NatPeer srv, a, b;
    std::string why;

    bool Make(bool ownSockets) {
        NatBedConfig cfg;
        cfg.nat1 = cfg.nat2 = NatKind::kSymmetricRandom;
        if (!bed.Make(cfg, &why))
            return false;
        if (!cap.Start(bed, &why))
            return false;
        if (!srv.Start(bed.Ns(NatNode::kServer), LogPath("srv"), &why) ||
            !a.Start(bed.Ns(NatNode::kHost1a), LogPath("a"), &why) ||
            !b.Start(bed.Ns(NatNode::kHost2a), LogPath("b"), &why))
            return false;
        const std::string own = ownSockets ? " 1" : "";
        return srv.Cmd(std::string("engine-create ") + RelayAt()).ok && a.Cmd("engine-create - 0" + own).ok &&
               b.Cmd("engine-create - 0" + own).ok;
    }
    ~Bed() {
        for (const char* w : {"srv", "a", "b", "a2", "b2"})
            if (!getenv("KIV_KEEP_LOGS"))
                unlink(LogPath(w).c_str());
    }
};

#define EXPECT_OK(peer, cmd)                            \
    do {                                                \
        const PeerReply r_ = (peer).Cmd(cmd);           \
        EXPECT_TRUE(r_.ok) << (cmd) << ": " << r_.line; \
    } while (0)
#define ASSERT_OK(peer, cmd)                            \
    do {                                                \
        const PeerReply r_ = (peer).Cmd(cmd);           \
        ASSERT_TRUE(r_.ok) << (cmd) << ": " << r_.line; \
    } while (0)

bool IsReg(const CapturedDatagram& d) { return d.len == 28 && (d.head[20] & 0x1f) == 8; }

TEST(RelayNetns, SymmetricNatsTalkThroughTheRelay) {
    Bed t;
    if (!t.Make(false))
        GTEST_SKIP() << "NAT bed unavailable: " << t.why;
    const std::string name = "sn-a@sn-b#7";
    const uint32_t id = HashBits(name.data(), static_cast<int32_t>(name.size()));
    const uint64_t bytes = Scaled<uint64_t>(64ull << 20, 4ull << 20);

    // Role off: the relay drops what reaches it, and nothing passes.
    ASSERT_OK(t.srv, "policy relay=0");
    ASSERT_OK(t.a, "channel-open " + RelayAt() + " " + name);
    ASSERT_OK(t.b, "channel-open " + RelayAt() + " " + name);
    ASSERT_OK(t.a, "stream-connect " + RelayAt() + " " + name + " 0");
    ASSERT_OK(t.srv, "log-wait 10000 relay datagram dropped: this engine does not relay");
    EXPECT_EQ(t.srv.Cmd("relay-stats").Num("pairs"), 0);
    EXPECT_FALSE(t.b.Cmd("stream-accept 0").ok);
    // Role on: the pending connect completes through the relay.
    ASSERT_OK(t.srv, "policy relay=1");
    ASSERT_OK(t.a, "stream-wait-connected " + std::to_string(kStepMs));
    ASSERT_OK(t.b, "stream-accept " + std::to_string(kStepMs));
    EXPECT_EQ(t.srv.Cmd("relay-stats").Num("pairs"), 1);

    const std::string n = std::to_string(bytes);
    ASSERT_OK(t.a, "stream-send " + n + " 11");
    ASSERT_OK(t.b, "stream-send " + n + " 12");
    const PeerReply sa = t.a.Cmd("stream-sent"), sb = t.b.Cmd("stream-sent");
    ASSERT_TRUE(sa.ok && sb.ok) << sa.line << " / " << sb.line;
    const PeerReply ra = t.a.Cmd("stream-recv " + n + " 600000"), rb = t.b.Cmd("stream-recv " + n + " 600000");
    ASSERT_TRUE(ra.ok && rb.ok) << ra.line << " / " << rb.line;
    EXPECT_EQ(rb.Get("sha"), sa.Get("sha")) << "A to B";
    EXPECT_EQ(ra.Get("sha"), sb.Get("sha")) << "B to A";
    ASSERT_OK(t.a, "stream-close");
    EXPECT_OK(t.b, "stream-wait-closed " + std::to_string(kStepMs));
    EXPECT_EQ(t.a.Stop(), 0);
    EXPECT_EQ(t.b.Stop(), 0);
    EXPECT_EQ(t.srv.Stop(), 0);
    t.cap.Stop();

    // What crossed the wan bridge.
    const uint32_t srvIp = CapturedDatagram::Ip(NatBed::kServerAddr);
    std::map<uint32_t, std::vector<int64_t>> regs;  // by public address: times
    std::map<uint32_t, int64_t> firstRelayedConnect;
    std::multiset<std::string> in;
    std::vector<std::string> out;
    int badIn = 0, badOut = 0, regOut = 0, stray = 0;
    for (const CapturedDatagram& d : t.cap.Datagrams()) {
        const bool toSrv = d.dstIp == srvIp && d.dstPort == kRelayPort;
        const bool fromSrv = d.srcIp == srvIp && d.srcPort == kRelayPort;
        if (!toSrv && !fromSrv)
            continue;
        const uint32_t trailer = KivLoadBe32(d.tail);
        const std::string key = std::string(reinterpret_cast<const char*>(d.head), 21) + std::to_string(d.len) +
                                std::string(reinterpret_cast<const char*>(d.tail), 4);
        if (toSrv && IsReg(d)) {
            EXPECT_EQ(d.head[20], 0x28);
            EXPECT_EQ(d.head[21], 0x04);
            EXPECT_EQ(trailer, id);
            regs[d.srcIp].push_back(d.ns);
        } else if (toSrv && !(d.head[20] & 0x20)) {
            // Without a trailer: the closing stream's last acknowledgements,
            // addressed to the relay once the link left it; never forwarded.
            EXPECT_EQ(d.head[20] & 0x1f, 4) << "only acknowledgements reach the relay untrailered";
            ++stray;
        } else if (toSrv) {
            badIn += !(d.head[21] & 0x04) || (d.head[21] & 0x08) || trailer != id;
            in.insert(key);
        } else {
            regOut += IsReg(d);
            badOut += (d.head[21] & 0x04) || !(d.head[21] & 0x08) || trailer != id;
            out.push_back(key);
            if ((d.head[20] & 0x1f) == 3 && !firstRelayedConnect.count(d.dstIp))
                firstRelayedConnect[d.dstIp] = d.ns;
        }
    }
    EXPECT_EQ(regOut, 0) << "registrations are never forwarded";
    EXPECT_LE(stray, 8);
    EXPECT_EQ(badIn, 0) << "relayed datagrams reach the relay with 0x04 and the channel's trailer";
    EXPECT_EQ(badOut, 0) << "and leave it with 0x04 cleared, 0x08 set, the trailer unchanged";
    ASSERT_EQ(regs.size(), 2u) << "both NATs' public addresses registered";
    for (auto& r : regs) {
        std::vector<int64_t>& ts = r.second;
        std::sort(ts.begin(), ts.end());
        for (size_t i = 1; i < ts.size(); ++i)
            // One pass per 50 ms or more; the send queue may shift a copy by a few ms.
            EXPECT_GE(ts[i] - ts[i - 1], 40 * 1000000) << "registrations " << i - 1 << " and " << i;
        EXPECT_LT(ts.back() - ts.front(), 15000ll * 1000000) << "a channel announces for at most 15 s";
        ASSERT_TRUE(firstRelayedConnect.count(r.first));
        // The relayed handshake closed the channel: at most a pass in flight after it.
        EXPECT_LT(ts.back(), firstRelayedConnect[r.first] + 200ll * 1000000);
    }
    // Every forwarded copy is a datagram that came in: same transmit counter,
    // header fields, length and trailer.
    size_t unmatched = 0;
    for (const std::string& k : out) {
        auto it = in.find(k);
        if (it == in.end())
            ++unmatched;
        else
            in.erase(it);
    }
    EXPECT_LE(unmatched, t.cap.Drops()) << out.size() << " forwarded copies";
    EXPECT_GT(out.size(), bytes / 1500);
}

// With own sockets the channel announces from its socket. A stream sending
// from another socket is a second end of the same device: without a hold the
// relay keeps re-pairing. Bound to the channel's socket it is one end.
TEST(RelayNetns, OwnSocketsStreamFromTheChannelsSocket) {
    Bed t;
    if (!t.Make(true))
        GTEST_SKIP() << "NAT bed unavailable: " << t.why;
    ASSERT_OK(t.srv, "policy relay=1 hold=0");
    const std::string split = "split-socket";
    ASSERT_OK(t.a, "channel-open " + RelayAt() + " " + split);
    ASSERT_OK(t.b, "channel-open " + RelayAt() + " " + split);
    // Both channels paired first; then the stream speaks from the master socket.
    ASSERT_OK(t.srv, "log-wait " + std::to_string(kStepMs) + " Find brother node");
    ASSERT_OK(t.a, "stream-connect " + RelayAt() + " " + split + " 0 __master_kiv_socket__");
    // Paired once, then reset by the device's second address and paired again.
    EXPECT_TRUE(WaitFor([&] { return t.srv.Cmd("log-count Find brother node").Num("n") >= 2; }, kStepMs))
        << "the pair was never reset: " << t.srv.Cmd("log-count Find brother node").line;
    EXPECT_EQ(t.a.Stop(), 0);
    EXPECT_EQ(t.b.Stop(), 0);

    NatPeer a2, b2;
    ASSERT_TRUE(a2.Start(t.bed.Ns(NatNode::kHost1a), LogPath("a2"), &t.why)) << t.why;
    ASSERT_TRUE(b2.Start(t.bed.Ns(NatNode::kHost2a), LogPath("b2"), &t.why)) << t.why;
    ASSERT_OK(a2, "engine-create - 0 1");
    ASSERT_OK(b2, "engine-create - 0 1");
    const std::string joint = "joint-socket";
    const long long before = t.srv.Cmd("log-count Find brother node").Num("n");
    ASSERT_OK(a2, "channel-open " + RelayAt() + " " + joint);
    ASSERT_OK(b2, "channel-open " + RelayAt() + " " + joint);
    ASSERT_OK(a2, "stream-connect " + RelayAt() + " " + joint + " " + std::to_string(kStepMs));
    ASSERT_OK(b2, "stream-accept " + std::to_string(kStepMs));
    ASSERT_OK(a2, "stream-send 1048576 5");
    const PeerReply s = a2.Cmd("stream-sent");
    const PeerReply r = b2.Cmd("stream-recv 1048576 60000");
    ASSERT_TRUE(s.ok && r.ok) << s.line << " / " << r.line;
    EXPECT_EQ(r.Get("sha"), s.Get("sha"));
    ASSERT_OK(a2, "stream-close");
    EXPECT_OK(b2, "stream-wait-closed " + std::to_string(kStepMs));
    EXPECT_EQ(t.srv.Cmd("log-count Find brother node").Num("n"), before + 1) << "paired once, never reset";
    EXPECT_EQ(a2.Stop(), 0);
    EXPECT_EQ(b2.Stop(), 0);
}

}  // namespace
