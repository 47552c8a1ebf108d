// The nine P2P control sub-packets as this system builds them (registers,
// acks, connect-tos, tries, replies, heartbeats, LAN queries and answers),
// byte for byte; and datagrams cut short at every field boundary, which
// must be refused without reading past their end (the ASan build with the
// pool bypass gives each datagram a buffer of exactly its length).

#include "p2p/P2pPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/P2pSim.h"

namespace {

using kivtest::P2pSim;
using kivtest::SentDatagram;
using kivtest::V4;
using Bytes = std::vector<unsigned char>;

// The header every P2P control packet carries: zeros, type 15, flag 0x02,
// and the checksum of that (~0x0F02).
const unsigned char kHead[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0x02, 0xF0, 0xFD};

// 28-byte block of an IPv4 address: family 2 little-endian, port big-endian.
Bytes Block4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Bytes v(28, 0);
    v[0] = 2;
    v[2] = static_cast<uint8_t>(port >> 8);
    v[3] = static_cast<uint8_t>(port);
    v[4] = a;
    v[5] = b;
    v[6] = c;
    v[7] = d;
    return v;
}

Bytes KeyField(const std::string& k) {
    Bytes v(51, 0);
    memcpy(v.data(), k.data(), k.size());
    return v;
}

struct Field {
    int off;
    Bytes bytes;
};

// The packet is the header, byte 24, the fields, and zeros everywhere else.
Bytes Golden(int len, uint8_t code, const std::vector<Field>& fields) {
    Bytes v(static_cast<size_t>(len), 0);
    memcpy(v.data(), kHead, 24);
    v[24] = code;
    for (const Field& f : fields)
        memcpy(v.data() + f.off, f.bytes.data(), f.bytes.size());
    return v;
}

std::string Hex(const Bytes& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : v) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Public addresses the server sees; the legs' local ones come from P2pSim.
const sockaddr_in6 kAPub = V4("1.2.3.4", 40000);
const sockaddr_in6 kASubPub = V4("1.2.3.4", 40001);
const sockaddr_in6 kBPub = V4("5.6.7.8", 50000);
const sockaddr_in6 kBSubPub = V4("5.6.7.8", 50001);

TEST(P2pPacket, TheNineSubPacketsMatchTheirGoldenBytes) {
    P2pSim sim;
    sim.a.host.device = "devA";
    ASSERT_TRUE(sim.a.Start("alice", "bob", 1, "devB"));
    ASSERT_TRUE(sim.b.Start("bob", "alice", 0));
    sim.a.Loop();
    sim.b.Loop();
    const auto aReg = sim.a.host.Sent(kP2pCodeRegister);
    const auto aSub = sim.a.host.Sent(kP2pCodeRegisterSub);
    const auto bReg = sim.b.host.Sent(kP2pCodeRegister);
    const auto bSub = sim.b.host.Sent(kP2pCodeRegisterSub);
    ASSERT_EQ(aReg.size(), 1u);
    ASSERT_EQ(aSub.size(), 1u);
    ASSERT_EQ(sim.a.host.broadcasts.size(), 1u);
    // The server hears both legs of both sides: acks, a first pairing when
    // B's master leg arrives, a second one 100 ms later with B's sub leg.
    sim.ToServer(aReg[0].bytes, kAPub);
    sim.ToServer(aSub[0].bytes, kASubPub);
    sim.ToServer(bReg[0].bytes, kBPub);
    sim.clock.Advance(100);
    sim.ToServer(bSub[0].bytes, kBSubPub);
    const auto acks = sim.srvHost.Sent(kP2pCodeRegisterAck);
    const auto cts = sim.srvHost.Sent(kP2pCodeConnectTo);
    ASSERT_EQ(acks.size(), 4u);
    ASSERT_FALSE(cts.empty());
    // The last connect-to addressed to each side.
    const SentDatagram* toA = nullptr;
    const SentDatagram* toB = nullptr;
    for (const auto& d : cts) {
        if (KivP2pSameAddr(kivtest::Sa(d.to), kivtest::Sa(kASubPub)))
            toA = &d;
        if (KivP2pSameAddr(kivtest::Sa(d.to), kivtest::Sa(kBPub)))
            toB = &d;
    }
    ASSERT_NE(toA, nullptr);
    ASSERT_NE(toB, nullptr);
    sim.a.Deliver(toA->bytes, sim.server);
    sim.b.Deliver(toB->bytes, sim.server);
    sim.clock.Advance(700);  // no RTTs: the burst comes 600 ms after the first connect-to
    sim.a.Loop();
    const auto tries = sim.a.host.Sent(kP2pCodeTry);
    ASSERT_FALSE(tries.empty());
    // B answers A's try with a reply, A answers that with a final reply.
    sim.b.Deliver(tries[0].bytes, kAPub);
    const auto replies = sim.b.host.Sent(kP2pCodeReply);
    ASSERT_EQ(replies.size(), 1u);
    sim.a.Deliver(replies[0].bytes, kBPub);
    const auto finals = sim.a.host.Sent(kP2pCodeReply);
    ASSERT_EQ(finals.size(), 1u);
    // The LAN answer of a responder with a local address.
    P2pSim lan;
    lan.srvHost.device = "devB";
    lan.srvHost.localAddr = V4("192.168.2.20", 5002);
    lan.ToServer(sim.a.host.broadcasts[0], V4("192.168.1.10", 8777));
    const auto answers = lan.srvHost.Sent(kP2pCodeLanAnswer);
    ASSERT_EQ(answers.size(), 1u);
    unsigned char heartbeat[kP2pHeartbeatLen];
    KivP2pBuildHead(heartbeat, kP2pHeartbeatLen, kP2pCodeHeartbeat, "bob@alice");

    const Bytes rtt0 = {0, 0};
    struct Case {
        const char* name;
        Bytes got;
        Bytes want;
    } cases[] = {
        {"register, master leg", aReg[0].bytes,
         Golden(157, 0x08, {{25, KeyField("alice@bob")}, {126, Block4(192, 168, 1, 10, 5001)}})},
        {"register, sub leg", aSub[0].bytes,
         Golden(157, 0x0C, {{25, KeyField("alice@bob")}, {126, Block4(192, 168, 1, 10, 6001)}})},
        {"register ack", acks[0].bytes, Golden(76, 0x09, {{25, KeyField("alice@bob")}})},
        {"connect-to", toA->bytes,
         Golden(191, 0x11,
                {{25, KeyField("alice@bob")},
                 {76, {0x80 | 0x04 | 0x02}},
                 {77, Block4(5, 6, 7, 8, 50000)},
                 {105, Block4(192, 168, 2, 20, 5002)},
                 {133, Block4(192, 168, 2, 20, 6002)},
                 {161, Block4(5, 6, 7, 8, 50001)},
                 {189, rtt0}})},
        {"try", tries[0].bytes, Golden(77, 0x1A, {{25, KeyField("bob@alice")}, {76, {1}}})},
        {"reply", replies[0].bytes, Golden(77, 0x22, {{25, KeyField("alice@bob")}, {76, {1}}})},
        {"final reply", finals[0].bytes, Golden(77, 0x22, {{25, KeyField("bob@alice")}, {76, {2}}})},
        {"heartbeat", Bytes(heartbeat, heartbeat + sizeof heartbeat), Golden(76, 0x28, {{25, KeyField("bob@alice")}})},
        {"LAN query", sim.a.host.broadcasts[0],
         Golden(179, 0x30, {{25, KeyField("alice@bob")}, {76, {7}}, {77, KeyField("devA")}, {128, KeyField("devB")}})},
        {"LAN answer", answers[0].bytes,
         Golden(104, 0x39, {{25, KeyField("alice@bob")}, {76, Block4(192, 168, 2, 20, 5002)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(c.got), Hex(c.want));
        EXPECT_EQ(KivUdpHeadChecksumOk(c.got.data(), static_cast<int>(c.got.size())), 1);
    }
}

TEST(P2pPacket, RttsTravelLittleEndian) {
    P2pSim sim;
    ASSERT_TRUE(sim.a.Start("alice", "bob", 1));
    ASSERT_TRUE(sim.b.Start("bob", "alice", 0));
    sim.a.Loop();
    Bytes reg = sim.a.host.Sent(kP2pCodeRegister)[0].bytes;
    // 0x0123 ms reported by A: the server passes it on to B at 189-190.
    reg[154] = 0x23;
    reg[155] = 0x01;
    reg[156] = 1;  // a repeat: no ack
    sim.ToServer(reg, kAPub);
    sim.b.Loop();
    sim.ToServer(sim.b.host.Sent(kP2pCodeRegister)[0].bytes, kBPub);
    const auto cts = sim.srvHost.Sent(kP2pCodeConnectTo);
    ASSERT_FALSE(cts.empty());
    bool toB = false;
    for (const auto& d : cts) {
        if (!KivP2pSameAddr(kivtest::Sa(d.to), kivtest::Sa(kBPub)))
            continue;
        toB = true;
        EXPECT_EQ(d.bytes[189], 0x23);
        EXPECT_EQ(d.bytes[190], 0x01);
        EXPECT_EQ(d.bytes[76], 0x40 | 0x04);  // attempt 1, master leg only
    }
    EXPECT_TRUE(toB);
    EXPECT_EQ(sim.srvHost.Sent(kP2pCodeRegisterAck).size(), 1u);
}

TEST(P2pPacket, KeysSwapAroundTheFirstSeparator) {
    struct Case {
        const char* key;
        const char* swapped;
    } cases[] = {{"A007@B007", "B007@A007"}, {"a@b@c", "b@c@a"}, {"nosep", ""}, {"@x", "x@"}};
    for (const Case& c : cases)
        EXPECT_EQ(KivP2pSwapKey(c.key), c.swapped) << c.key;
    Bytes d(76, 0);
    std::string k;
    memcpy(d.data() + 25, std::string(50, 'k').data(), 50);
    EXPECT_TRUE(KivP2pReadKey(d.data(), 76, &k));
    EXPECT_EQ(k.size(), 50u);
    memset(d.data() + 25, 'k', 51);  // no NUL within the field
    EXPECT_FALSE(KivP2pReadKey(d.data(), 76, &k));
    memset(d.data() + 25, 0, 51);  // empty key
    EXPECT_FALSE(KivP2pReadKey(d.data(), 76, &k));
}

// ---- short datagrams ----

// A copy of pkt cut to len bytes (zero-padded when longer).
Bytes Cut(const Bytes& pkt, int len) {
    Bytes v(pkt.begin(), pkt.begin() + std::min<size_t>(pkt.size(), static_cast<size_t>(len)));
    v.resize(static_cast<size_t>(len), 0);
    return v;
}

TEST(P2pPacket, ShortDatagramsAreRefusedWithoutReadingPastTheirEnd) {
    const int lengths[] = {24, 75, 76, 77, 103, 153, 156, 157, 178, 190};
    for (int len : lengths) {
        SCOPED_TRACE(len);
        P2pSim sim;
        sim.a.host.device = "devA";
        ASSERT_TRUE(sim.a.Start("alice", "bob", 1, "devB"));
        sim.a.Loop();
        const Bytes reg = sim.a.host.Sent(kP2pCodeRegister)[0].bytes;
        // Server side: a register of len bytes.
        sim.ToServer(Cut(reg, len), kAPub);
        EXPECT_EQ(sim.srv.JobCount(), len >= 154 ? 1u : 0u);
        EXPECT_EQ(sim.srvHost.Sent(kP2pCodeRegisterAck).size(), len >= 157 ? 1u : 0u);
        // Server side: a LAN query of len bytes for a device this side has.
        sim.srvHost.device = "devB";
        Bytes q = Golden(179, 0x30,
                         {{25, KeyField("alice@bob")}, {76, {9}}, {77, KeyField("devA")}, {128, KeyField("devB")}});
        KivUdpHeadSetChecksum(q.data());
        sim.ToServer(Cut(q, len), V4("192.168.1.10", 8777));
        EXPECT_EQ(sim.srvHost.Sent(kP2pCodeLanAnswer).size(), len >= 179 ? 1u : 0u);

        // Client side: a register ack, connect-to, try and LAN answer of len bytes.
        sim.a.Deliver(Cut(Golden(76, 0x09, {{25, KeyField("alice@bob")}}), len), sim.server);
        EXPECT_EQ(sim.a.Attempt()->GetServerRtt(), 0);  // the ack's register is 0 ms old: no sample
        Bytes ct = Golden(
            191, 0x11,
            {{25, KeyField("alice@bob")}, {76, {0x40 | 0x04}}, {77, Block4(5, 6, 7, 8, 50000)}, {189, {0x20, 0}}});
        sim.a.Deliver(Cut(ct, len), sim.server);
        EXPECT_EQ(sim.a.Attempt()->GetState(), len >= 77 ? kP2pConnectToReceived : kP2pRegistering);
        EXPECT_EQ(sim.a.Attempt()->GetPeerRtt(), 0);  // the RTT lies at 189-190
        // A try is taken from an IP the stored connect-to names: it must hold the block.
        sim.a.Deliver(Cut(Golden(77, 0x1A, {{25, KeyField("alice@bob")}, {76, {1}}}), len), kBPub);
        EXPECT_EQ(sim.a.host.Sent(kP2pCodeReply).size(), len >= 105 ? 1u : 0u);
        sim.a.Deliver(Cut(Golden(104, 0x39, {{25, KeyField("alice@bob")}, {76, Block4(5, 6, 7, 8, 9)}}), len),
                      V4("5.6.7.8", 8777));
        EXPECT_EQ(sim.a.Attempt()->GetState() == kP2pConnected, len >= 104);
    }
}

TEST(P2pPacket, AShortConnectToLeavesNoStaleTail) {
    P2pSim sim;
    ASSERT_TRUE(sim.a.Start("alice", "bob", 1));
    sim.a.Loop();
    const Bytes full = Golden(191, 0x11,
                              {{25, KeyField("alice@bob")},
                               {76, {0x40 | 0x04 | 0x02}},
                               {77, Block4(5, 6, 7, 8, 50000)},
                               {105, Block4(192, 168, 2, 20, 5002)},
                               {133, Block4(192, 168, 2, 20, 6002)},
                               {161, Block4(5, 6, 7, 8, 50001)}});
    sim.a.Deliver(full, sim.server);
    // Attempt 2 cut after the master leg's blocks: its sub-leg bytes are zero,
    // so no try goes to the sub-leg addresses the first one named.
    Bytes shorter = Cut(full, 133);
    shorter[76] = 0x80 | 0x04 | 0x02;
    sim.a.Deliver(shorter, sim.server);
    sim.clock.Advance(700);
    sim.a.host.sent.clear();
    sim.a.Loop();
    const auto tries = sim.a.host.Sent(kP2pCodeTry);
    ASSERT_FALSE(tries.empty());
    for (const auto& t : tries) {
        EXPECT_FALSE(KivP2pSameIP(kivtest::Sa(t.to), kivtest::Sa(V4("192.168.2.20", 0))) &&
                     KivP2pPort(kivtest::Sa(t.to)) == 6002);
        EXPECT_NE(KivP2pPort(kivtest::Sa(t.to)), 50001);
    }
}

}  // namespace
