// Rendezvous and punching through the NAT bed: a rendezvous server engine
// in the server namespace, one peer engine behind each router (or both
// behind one), each side pointing at the server and starting its attempt
// with swapped names, the caller's flag on one. Every row that connects
// moves 16 MiB both ways and compares digests; the rows that cannot connect
// fail once per side on the P2P thread. The P2P control datagrams that
// crossed the wan bridge are checked against their layouts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/NatBed.h"
#include "support/NatPeer.h"
#include "support/StreamSink.h"
#include "support/WanCapture.h"

namespace {

using kivtest::NatBed;
using kivtest::NatBedConfig;
using kivtest::NatKind;
using kivtest::NatNode;
using kivtest::NatPeer;
using kivtest::PeerReply;
using kivtest::WanDatagram;

constexpr int kServerPort = 7000;
constexpr int kStepMs = 30000;  // only guards against a hang
const uint64_t kBytes = kivtest::Scaled<uint64_t>(16u << 20, 4u << 20);

enum class Outcome { kStream, kLan, kTimeOut };

struct Row {
    const char* name;
    NatKind nat1, nat2;
    NatNode caller, callee;
    // Bind addresses ("-": any) and ports of the two engines.
    const char* callerAddr;
    int callerPort;
    const char* calleeAddr;
    bool serverUp;
    Outcome outcome;
    bool sameNet;      // connect-tos carry the same-network bit
    bool guessNeeded;  // one side connects by a port guess
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The layout of every P2P control datagram: header, key, and the fields
// that must be zero.
void CheckLayout(const WanDatagram& d) {
    static const unsigned char head[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0x02, 0xF0, 0xFD};
    const std::vector<unsigned char>& p = d.payload;
    SCOPED_TRACE(d.src + ":" + std::to_string(d.sport) + " -> " + d.dst + ":" + std::to_string(d.dport));
    ASSERT_GE(p.size(), 76u);
    EXPECT_EQ(memcmp(p.data(), head, 24), 0);
    size_t want = 0;
    switch (p[24]) {
        case 0x08:
        case 0x0C:
            want = 157;
            break;
        case 0x09:
        case 0x28:
            want = 76;
            break;
        case 0x11:
            want = 191;
            break;
        case 0x1A:
        case 0x22:
            want = 77;
            break;
        default:
            ADD_FAILURE() << "unexpected byte 24 " << int(p[24]);
            return;
    }
    ASSERT_EQ(p.size(), want);
    const unsigned char* nul = static_cast<const unsigned char*>(memchr(p.data() + 25, 0, 51));
    ASSERT_NE(nul, nullptr);
    EXPECT_GT(nul - (p.data() + 25), 0);
    for (const unsigned char* c = nul; c < p.data() + 76; ++c)
        EXPECT_EQ(*c, 0);
    auto block = [&](int off) {
        const uint16_t fam = static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
        EXPECT_TRUE(fam == 0 || fam == AF_INET) << off;
        for (int i = 8; i < 28; ++i)
            EXPECT_EQ(p[off + i], 0) << off;
    };
    if (want == 157) {
        for (int i = 76; i < 126; ++i)
            EXPECT_EQ(p[i], 0);
        block(126);
        EXPECT_LE(p[156], 1);
    } else if (want == 191) {
        EXPECT_EQ(p[76] & 0x38, 0);
        EXPECT_NE(p[76] >> 6, 0);
        for (int off : {77, 105, 133, 161})
            block(off);
    } else if (want == 77) {
        EXPECT_TRUE(p[76] == 1 || (p[24] == 0x22 && p[76] == 2));
    }
}

class RendezvousNetns : public ::testing::TestWithParam<Row> {};

TEST_P(RendezvousNetns, PunchesOrFailsAsItsNatsAllow) {
    const Row r = GetParam();
    NatBed bed("r");
    NatBedConfig cfg;
    cfg.nat1 = r.nat1;
    cfg.nat2 = r.nat2;
    std::string why;
    if (!bed.Make(cfg, &why))
        GTEST_SKIP() << "NAT bed unavailable: " << why;
    kivtest::WanCapture cap;
    ASSERT_TRUE(cap.Start(bed.Ns(NatNode::kWan), &why)) << why;
    NatPeer server, caller, callee;
    if (r.serverUp) {
        ASSERT_TRUE(server.Start(bed.Ns(NatNode::kServer), "", &why)) << why;
        ASSERT_TRUE(
            server.Cmd(std::string("rdv-engine ") + NatBed::kServerAddr + " " + std::to_string(kServerPort)).ok);
        ASSERT_TRUE(server.Cmd("rdv-serve 1").ok);
    }
    const bool lan = r.outcome == Outcome::kLan;
    ASSERT_TRUE(caller.Start(bed.Ns(r.caller), "", &why)) << why;
    ASSERT_TRUE(callee.Start(bed.Ns(r.callee), "", &why)) << why;
    const std::string lanOpts = lan ? " brocast=1 device=" : "";
    PeerReply c = caller.Cmd(std::string("rdv-engine ") + r.callerAddr + " " + std::to_string(r.callerPort) +
                             (lan ? lanOpts + "devA" : ""));
    ASSERT_TRUE(c.ok) << c.line;
    c = callee.Cmd(std::string("rdv-engine ") + r.calleeAddr + " 0" + (lan ? lanOpts + "devB" : ""));
    ASSERT_TRUE(c.ok) << c.line;
    const std::string srv = std::string("rdv-server ") + NatBed::kServerAddr + " " + std::to_string(kServerPort);
    ASSERT_TRUE(caller.Cmd(srv).ok);
    ASSERT_TRUE(callee.Cmd(srv).ok);
    ASSERT_TRUE(callee.Cmd("rdv-connect bob alice 0").ok);
    ASSERT_TRUE(caller.Cmd(std::string("rdv-connect alice bob 1") + (lan ? " devB" : "")).ok);

    if (r.outcome == Outcome::kTimeOut) {
        for (NatPeer* p : {&caller, &callee}) {
            const PeerReply f = p->Cmd("rdv-wait-fail " + std::to_string(kStepMs));
            ASSERT_TRUE(f.ok) << f.line;
            EXPECT_EQ(f.Get("thread").rfind("kiv-p2p-", 0), 0u) << f.line;
            EXPECT_EQ(p->Cmd("log-wait 2000 p2p timeout").ok, true);
            const PeerReply rep = p->Cmd("rdv-report 1000");
            EXPECT_EQ(rep.Get("state"), "4") << rep.line;
        }
        // Once each: nothing more comes while the attempts wait to be deleted.
        for (NatPeer* p : {&caller, &callee}) {
            const PeerReply f = p->Cmd("rdv-fails");
            EXPECT_EQ(f.Get("sink"), "1") << f.line;
            EXPECT_EQ(f.Get("cb"), "1") << f.line;
        }
        EXPECT_FALSE(caller.Cmd("rdv-stream 10").ok);
    } else {
        const PeerReply sa = caller.Cmd("rdv-stream " + std::to_string(kStepMs));
        ASSERT_TRUE(sa.ok) << sa.line;
        const PeerReply sb = callee.Cmd("rdv-stream " + std::to_string(kStepMs));
        ASSERT_TRUE(sb.ok) << sb.line;
        EXPECT_EQ(sa.Get("timeout"), "10000");
        EXPECT_NE(sa.Get("path"), "-");
        if (lan) {
            EXPECT_EQ(sa.Get("path"), "__master_kiv_socket__");
            EXPECT_TRUE(caller.Cmd("log-wait 2000 udpbrocast p2p OK").ok);
        }
        ASSERT_TRUE(caller.Cmd("stream-send " + std::to_string(kBytes) + " 1").ok);
        ASSERT_TRUE(callee.Cmd("stream-send " + std::to_string(kBytes) + " 2").ok);
        const PeerReply ra = callee.Cmd("stream-recv " + std::to_string(kBytes) + " 300000");
        const PeerReply rb = caller.Cmd("stream-recv " + std::to_string(kBytes) + " 300000");
        const PeerReply ta = caller.Cmd("stream-sent");
        const PeerReply tb = callee.Cmd("stream-sent");
        ASSERT_TRUE(ra.ok && rb.ok && ta.ok && tb.ok)
            << ra.line << " | " << rb.line << " | " << ta.line << " | " << tb.line;
        EXPECT_EQ(ra.Get("sha"), ta.Get("sha"));
        EXPECT_EQ(rb.Get("sha"), tb.Get("sha"));
        EXPECT_EQ(ra.Num("bytes"), static_cast<long long>(kBytes));
        const PeerReply repA = caller.Cmd("rdv-report 1000");
        const PeerReply repB = callee.Cmd("rdv-report 5000");
        EXPECT_EQ(repA.Get("state"), "3") << repA.line;
        EXPECT_EQ(repB.Get("state"), "3") << repB.line;
        const bool guessed = repA.Num("guess") != 0 || repB.Num("guess") != 0;
        EXPECT_EQ(guessed, r.guessNeeded) << repA.line << " | " << repB.line;
        if (guessed)
            std::printf("[ guess    ] %s: caller offset %lld, callee offset %lld\n", r.name, repA.Num("guess"),
                        repB.Num("guess"));
        // No failure on either side, the callee's attempt included.
        EXPECT_EQ(caller.Cmd("rdv-fails").Get("sink"), "0");
        EXPECT_EQ(callee.Cmd("rdv-fails").Get("sink"), "0");
        ASSERT_TRUE(caller.Cmd("stream-close").ok);
        EXPECT_TRUE(callee.Cmd("stream-wait-closed " + std::to_string(kStepMs)).ok);
    }
    caller.Stop();
    callee.Stop();
    server.Stop();
    cap.Stop();

    const std::vector<WanDatagram> seen = cap.Datagrams();
    size_t registers = 0, connectTos = 0, sameNet = 0;
    for (const WanDatagram& d : seen) {
        CheckLayout(d);
        if (d.Code() == 0x08 || d.Code() == 0x0C)
            ++registers;
        if (d.Code() == 0x11) {
            ++connectTos;
            sameNet += d.payload[76] & 0x01;
        }
    }
    if (!lan) {
        EXPECT_GT(registers, 0u);
    }
    if (!r.serverUp) {
        // Nothing answers: each side keeps registering both legs every 50 ms
        // for its 5 s (the bound leaves room for a loaded machine).
        EXPECT_EQ(connectTos, 0u);
        if (!lan) {
            EXPECT_GT(registers, 2u * 2u * 40u);
        }
    } else {
        EXPECT_GT(connectTos, 0u);
        EXPECT_EQ(sameNet == connectTos, r.sameNet) << sameNet << " of " << connectTos;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RendezvousNetns,
    ::testing::Values(
        Row{"port-restricted with port-restricted", NatKind::kPortRestricted, NatKind::kPortRestricted,
            NatNode::kHost1a, NatNode::kHost2a, "-", 0, "-", true, Outcome::kStream, false, false},
        Row{"full cone with symmetric random", NatKind::kFullCone, NatKind::kSymmetricRandom, NatNode::kHost1a,
            NatNode::kHost2a, "-", 20005, "-", true, Outcome::kStream, false, false},
        Row{"sequential symmetric with port-restricted", NatKind::kSymmetricSequential, NatKind::kPortRestricted,
            NatNode::kHost1a, NatNode::kHost2a, "-", 0, "-", true, Outcome::kStream, false, true},
        Row{"two hosts behind one NAT", NatKind::kPortRestricted, NatKind::kPortRestricted, NatNode::kHost1a,
            NatNode::kHost1b, "192.168.1.10", 0, "192.168.1.11", true, Outcome::kStream, true, false},
        Row{"one LAN by broadcast, server unreachable", NatKind::kPortRestricted, NatKind::kPortRestricted,
            NatNode::kHost1a, NatNode::kHost1b, "-", 0, "-", false, Outcome::kLan, false, false},
        Row{"symmetric random with symmetric random", NatKind::kSymmetricRandom, NatKind::kSymmetricRandom,
            NatNode::kHost1a, NatNode::kHost2a, "-", 0, "-", true, Outcome::kTimeOut, false, false},
        Row{"server unreachable", NatKind::kPortRestricted, NatKind::kPortRestricted, NatNode::kHost1a,
            NatNode::kHost2a, "-", 0, "-", false, Outcome::kTimeOut, false, false}),
    [](const ::testing::TestParamInfo<Row>& i) { return "Row" + std::to_string(i.index); });

}  // namespace
