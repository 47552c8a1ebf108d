// The punching attempt in virtual time: when its burst goes out (latch,
// missing RTTs), how it learns the server RTT, how often each leg
// registers, its port guesses, duplicate connect-tos, replies, the late
// try after a time-out, its one report and its deletion; and which sources
// and targets it accepts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/P2pSim.h"

namespace {

using kivtest::P2pSide;
using kivtest::P2pSim;
using kivtest::Sa;
using kivtest::SentDatagram;
using kivtest::V4;
using Bytes = std::vector<unsigned char>;

const sockaddr_in6 kBPub = V4("5.6.7.8", 50000);
const sockaddr_in6 kBSubPub = V4("5.6.7.8", 50001);
const sockaddr_in6 kBLocal = V4("192.168.2.20", 5002);

struct CtFields {
    uint8_t attempt = 1;
    bool master = true;
    bool sub = false;
    bool sameNet = false;
    uint16_t peerRtt = 0;
    sockaddr_in6 masterPub = kBPub;
    sockaddr_in6 masterLocal = kBLocal;
    sockaddr_in6 subPub = kBSubPub;
    sockaddr_in6 subLocal = V4("192.168.2.20", 6002);
};

Bytes ConnectTo(const std::string& key, const CtFields& s) {
    Bytes d(kP2pConnectToLen);
    KivP2pBuildHead(d.data(), kP2pConnectToLen, kP2pCodeConnectTo, key);
    uint8_t f = static_cast<uint8_t>(s.attempt << kP2pCtAttemptShift);
    if (s.master) {
        f |= kP2pCtHasMaster;
        KivP2pPutAddr(d.data() + kP2pCtMasterPubOff, Sa(s.masterPub));
        KivP2pPutAddr(d.data() + kP2pCtMasterLocalOff, Sa(s.masterLocal));
    }
    if (s.sub) {
        f |= kP2pCtHasSub;
        KivP2pPutAddr(d.data() + kP2pCtSubPubOff, Sa(s.subPub));
        KivP2pPutAddr(d.data() + kP2pCtSubLocalOff, Sa(s.subLocal));
    }
    if (s.sameNet)
        f |= kP2pCtSameNet;
    d[kP2pCtFlagsOff] = f;
    KivP2pPutRtt(d.data() + kP2pCtRttOff, s.peerRtt);
    return d;
}

Bytes Small(uint8_t code, const std::string& key, int len, uint8_t kind = 0) {
    Bytes d(static_cast<size_t>(len));
    KivP2pBuildHead(d.data(), len, code, key);
    if (len > kP2pTryKindOff)
        d[kP2pTryKindOff] = kind;
    return d;
}

// One attempt of side A ("alice@bob", the caller) in its own sim.
struct One : P2pSim {
    explicit One(long caller = 1) { EXPECT_TRUE(a.Start("alice", "bob", caller)); }
    CKivP2pChannel* At() { return a.Attempt(); }
    // Server RTT of rtt ms through one ack on the master leg.
    void LearnServerRtt(uint16_t rtt) {
        a.Loop();
        clock.Advance(rtt);
        a.Deliver(Small(kP2pCodeRegisterAck, a.key, kP2pAckLen), server);
        ASSERT_EQ(At()->GetServerRtt(), rtt);
    }
    // Runs the main loop every step ms for span ms; the offset (from now) at
    // which the first try left, or -1.
    int FirstTryWithin(int span, int step = 10) {
        size_t seen = a.host.Sent(kP2pCodeTry).size();
        for (int t = 0; t <= span; t += step) {
            a.Loop();
            if (a.host.Sent(kP2pCodeTry).size() > seen)
                return t;
            clock.Advance(static_cast<uint64_t>(step));
        }
        return -1;
    }
    size_t Tries() const { return a.host.Sent(kP2pCodeTry).size(); }
};

TEST(PunchChannel, TheBurstWaitsForTheLatchOrTheMissingRtt) {
    struct Case {
        const char* name;
        uint16_t srv;  // 0: unknown
        uint16_t peer;
        int burstAfter;
        int latchLines;
    } cases[] = {
        {"gap 120: latch of 3 steps", 30, 150, 150, 1},
        {"gap 300: latch capped at 4 steps", 30, 330, 200, 1},
        {"gap 49: no latch, at once", 30, 79, 0, 0},
        {"peer faster: at once", 80, 20, 0, 0},
        {"no server RTT: 600 ms after the first connect-to", 0, 100, 600, 0},
        {"no peer RTT: 600 ms after the first connect-to", 30, 0, 600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        One s;
        if (c.srv)
            s.LearnServerRtt(c.srv);
        CtFields fields;
        fields.peerRtt = c.peer;
        s.clock.Advance(5);
        s.a.Deliver(ConnectTo(s.a.key, fields), s.server);
        EXPECT_EQ(s.At()->GetState(), kP2pConnectToReceived);
        EXPECT_EQ(s.Tries(), 0u);  // the connect-to's own round waits for the burst
        EXPECT_EQ(s.FirstTryWithin(800), c.burstAfter);
        EXPECT_EQ(log.Count("P5 latch: d="), c.latchLines);
        EXPECT_EQ(log.Count("P5 task: burst=3"), 1);
        // The burst: 3 copies to each of the two addresses and the guess, from each leg.
        EXPECT_EQ(s.Tries(), 2u * 3u * 3u);
    }
}

TEST(PunchChannel, ServerRttSamplesOutsideOneTo1999MsAreIgnored) {
    One s;
    struct Step {
        uint64_t age;
        uint16_t want;
    } steps[] = {{0, 0}, {2000, 0}, {40, 40}, {80, 50}, {1999, 537}};
    for (const Step& st : steps) {
        s.clock.Advance(60);  // the leg is due again: a fresh register
        s.a.Loop();
        s.clock.Advance(st.age);
        s.a.Deliver(Small(kP2pCodeRegisterAck, s.a.key, kP2pAckLen), s.server);
        EXPECT_EQ(s.At()->GetServerRtt(), st.want) << st.age;
    }
    // An ack with nothing pending changes nothing.
    s.a.Deliver(Small(kP2pCodeRegisterAck, s.a.key, kP2pAckLen), s.server);
    EXPECT_EQ(s.At()->GetServerRtt(), 537);
}

TEST(PunchChannel, LegsRegisterEvery50MsThenEvery200MsWithTheRepeatFlag) {
    One s;
    // 1 s before any connect-to, then 1 s after the master leg heard one.
    std::vector<uint64_t> master, sub, masterAfter;
    std::vector<uint8_t> repeats;
    const uint64_t t0 = s.clock.Now();
    for (int t = 0; t < 1000; t += 10) {
        s.a.host.sent.clear();
        s.a.Loop();
        for (const SentDatagram& d : s.a.host.sent) {
            if (d.Code() == kP2pCodeRegister) {
                master.push_back(s.clock.Now() - t0);
                repeats.push_back(d.bytes[kP2pRegRepeatOff]);
            }
            if (d.Code() == kP2pCodeRegisterSub)
                sub.push_back(s.clock.Now() - t0);
        }
        s.clock.Advance(10);
    }
    ASSERT_EQ(master.size(), 20u);
    ASSERT_EQ(sub.size(), 20u);
    for (size_t i = 0; i < master.size(); ++i) {
        EXPECT_EQ(master[i], i * 50);
        EXPECT_EQ(sub[i], i * 50);
        // Only the first asks for an ack: the rest repeat it within 1500 ms.
        EXPECT_EQ(repeats[i], i == 0 ? 0 : 1) << i;
    }
    // Unanswered for 1500 ms: a fresh register again.
    s.clock.Advance(500);
    s.a.host.sent.clear();
    s.a.Loop();
    ASSERT_EQ(s.a.host.Sent(kP2pCodeRegister).size(), 1u);
    EXPECT_EQ(s.a.host.Sent(kP2pCodeRegister)[0].bytes[kP2pRegRepeatOff], 0);
    // A connect-to on the master leg slows that leg to 200 ms, not the sub leg.
    s.a.Deliver(ConnectTo(s.a.key, CtFields()), s.server);
    const uint64_t t1 = s.clock.Now();
    std::vector<uint64_t> subAfter;
    for (int t = 0; t < 1000; t += 10) {
        s.clock.Advance(10);
        s.a.host.sent.clear();
        s.a.Loop();
        for (const SentDatagram& d : s.a.host.sent) {
            if (d.Code() == kP2pCodeRegister)
                masterAfter.push_back(s.clock.Now() - t1);
            if (d.Code() == kP2pCodeRegisterSub)
                subAfter.push_back(s.clock.Now() - t1);
        }
    }
    EXPECT_EQ(masterAfter, (std::vector<uint64_t>{200, 400, 600, 800, 1000}));
    EXPECT_EQ(subAfter.size(), 20u);
}

// The guessed ports of a master-only connect-to with public port `port`,
// over the burst and `rounds` punch rounds: every try to the public IP that
// is not the first copy of its call.
std::vector<int> Guesses(uint16_t port, int rounds, std::vector<int>* offsetsAfterRound) {
    One s;
    CtFields fields;
    fields.masterPub = V4("5.6.7.8", port);
    s.a.Deliver(ConnectTo(s.a.key, fields), s.server);
    s.clock.Advance(600);
    s.a.Loop();  // the burst
    std::vector<int> ports;
    for (int r = 0; r < rounds; ++r) {
        s.a.host.sent.clear();
        s.clock.Advance(151);
        s.a.Loop();
        // Per leg: the public address, its guess when in range, the local one.
        for (const SentDatagram& d : s.a.host.Sent(kP2pCodeTry))
            if (KivP2pSameIP(Sa(d.to), Sa(fields.masterPub)))
                ports.push_back(KivP2pPort(Sa(d.to)));
        offsetsAfterRound->push_back(s.At()->GuessOffset(0));
    }
    return ports;
}

TEST(PunchChannel, PortGuessesCycleFromMinus2To20AndSkipPortsOutOfRange) {
    std::vector<int> offs;
    const std::vector<int> ports = Guesses(40000, 12, &offs);
    // Each round: two calls (master leg, sub leg), each the public port and one guess.
    ASSERT_EQ(ports.size(), 12u * 4u);
    std::vector<int> guessed;
    for (size_t i = 1; i < ports.size(); i += 2)
        guessed.push_back(ports[i] - 40000);
    std::vector<int> want;
    int o = 0;  // the burst used -2 and -1
    for (int i = 0; i < 24; ++i) {
        want.push_back(o);
        o = o < 20 ? o + 1 : -2;
    }
    EXPECT_EQ(guessed, want);
    // Port 65535: offsets above 0 send nothing, but the cycle goes on alike.
    std::vector<int> offsHigh;
    const std::vector<int> high = Guesses(65535, 12, &offsHigh);
    EXPECT_EQ(offsHigh, offs);
    for (int p : high)
        EXPECT_LE(p, 65535);
    EXPECT_EQ(high.size(), 24u + 4u);  // 24 direct copies, guesses at offsets 0, -2, -1 and 0
}

TEST(PunchChannel, SameNetworkSendsNoGuesses) {
    One s;
    CtFields fields;
    fields.sub = true;
    fields.sameNet = true;
    s.a.Deliver(ConnectTo(s.a.key, fields), s.server);
    s.clock.Advance(600);
    s.a.Loop();
    // Burst: 3 copies to the four addresses from each leg, nothing else.
    EXPECT_EQ(s.Tries(), 2u * 4u * 3u);
    EXPECT_EQ(s.At()->GuessOffset(0), kP2pGuessFirst);
    EXPECT_EQ(s.At()->GuessOffset(1), kP2pGuessFirst);
}

TEST(PunchChannel, ARepeatedAttemptNumberOnOneLegRunsNoRound) {
    One s;
    s.a.Deliver(ConnectTo(s.a.key, CtFields()), s.server);
    s.clock.Advance(600);
    s.a.Loop();  // the burst has run: every new connect-to runs a round
    struct Step {
        uint8_t attempt;
        bool sub;
        bool round;
    } steps[] = {{1, false, false}, {2, false, true}, {2, false, false}, {2, true, true},
                 {0, false, true},  {0, false, true}, {3, false, true}};
    for (const Step& st : steps) {
        CtFields fields;
        fields.attempt = st.attempt;
        const size_t before = s.Tries();
        s.a.Deliver(ConnectTo(s.a.key, fields), s.server, st.sub ? s.a.SubLeg() : s.a.host.master);
        EXPECT_EQ(s.Tries() > before, st.round) << int(st.attempt) << " sub " << st.sub;
    }
}

TEST(PunchChannel, RepliesConnectAndAreAnsweredUnlessFinal) {
    One s;
    s.a.Deliver(ConnectTo(s.a.key, CtFields()), s.server);
    struct Step {
        uint8_t kind;
        int answers;  // final replies sent back
    } steps[] = {{kP2pReplyFinal, 0}, {kP2pTryFirst, 1}, {kP2pReplyFinal, 0}};
    for (const Step& st : steps) {
        const size_t before = s.a.host.Sent(kP2pCodeReply).size();
        s.a.Deliver(Small(kP2pCodeReply, s.a.key, kP2pTryLen, st.kind), kBPub);
        const auto replies = s.a.host.Sent(kP2pCodeReply);
        EXPECT_EQ(replies.size() - before, static_cast<size_t>(st.answers));
        if (st.answers) {
            EXPECT_EQ(replies.back().bytes[kP2pTryKindOff], kP2pReplyFinal);
        }
        EXPECT_EQ(s.At()->GetState(), kP2pConnected);
    }
    // The first reply connected and reported: one stream on the master leg to its source.
    EXPECT_EQ(s.a.host.connectOK, 1);
    EXPECT_EQ(s.a.host.okSock, s.a.host.master);
    EXPECT_TRUE(KivP2pSameAddr(Sa(s.a.host.okRemote), Sa(kBPub)));
    EXPECT_EQ(s.a.host.failed, 0);
}

TEST(PunchChannel, ACalleeConnectsWithoutAStreamAndARefusedStreamIsAFailure) {
    {
        One callee(0);
        callee.a.Deliver(ConnectTo(callee.a.key, CtFields()), callee.server);
        callee.a.Deliver(Small(kP2pCodeReply, callee.a.key, kP2pTryLen, kP2pTryFirst), kBPub, callee.a.SubLeg());
        EXPECT_TRUE(callee.At()->IsReported());
        EXPECT_FALSE(callee.At()->OnMaster());
        EXPECT_EQ(callee.a.host.connectOK, 0);
        EXPECT_EQ(callee.a.host.failed, 0);
    }
    One refused;
    refused.a.host.refuseConnect = true;
    refused.a.Deliver(ConnectTo(refused.a.key, CtFields()), refused.server);
    LogCapture log;
    refused.a.Deliver(Small(kP2pCodeReply, refused.a.key, kP2pTryLen, kP2pTryFirst), kBPub, refused.a.SubLeg());
    EXPECT_EQ(refused.a.host.okSock, refused.a.SubLeg());
    EXPECT_EQ(refused.a.host.failed, 1);
    EXPECT_EQ(log.Count("p2p engine full, p2p link fail alice - bob"), 1);
}

TEST(PunchChannel, ALateTryTurnsATimeOutBackUntilTheNextTimerStep) {
    LogCapture log;
    One s;
    s.a.Deliver(ConnectTo(s.a.key, CtFields()), s.server);
    const uint64_t start = s.clock.Now();
    s.clock.Advance(5000);
    s.a.Loop();
    EXPECT_EQ(s.At()->GetState(), kP2pTimedOut);
    EXPECT_FALSE(s.At()->IsReported());
    s.a.Deliver(Small(kP2pCodeTry, s.a.key, kP2pTryLen, kP2pTryFirst), kBPub);
    EXPECT_EQ(s.At()->GetState(), kP2pTryReceived);
    EXPECT_EQ(s.a.host.Sent(kP2pCodeReply).size(), 1u);
    s.a.Loop();  // the check sees state 2, the timer sets 4 again
    EXPECT_EQ(s.At()->GetState(), kP2pTimedOut);
    EXPECT_EQ(s.a.host.failed, 0);
    s.a.Loop();
    EXPECT_TRUE(s.At()->IsReported());
    EXPECT_EQ(s.a.host.failed, 1);
    EXPECT_EQ(s.a.host.lastFailed, "alice/bob");
    EXPECT_EQ(log.Count("p2p timeout"), 1);
    // Reported once: a reply now connects it but reports nothing, makes no stream.
    s.a.Deliver(Small(kP2pCodeReply, s.a.key, kP2pTryLen, kP2pTryFirst), kBPub);
    EXPECT_EQ(s.At()->GetState(), kP2pConnected);
    s.a.Loop();
    EXPECT_EQ(s.a.host.failed, 1);
    EXPECT_EQ(s.a.host.connectOK, 0);
    // Deleted 10 s after its start, which the late reply moved.
    const uint64_t connected = s.clock.Now();
    s.clock.Set(connected + 10000);
    s.a.Loop();
    EXPECT_NE(s.At(), nullptr);
    s.clock.Set(connected + 10001);
    s.a.Loop();
    EXPECT_EQ(s.At(), nullptr);
    (void)start;
}

TEST(PunchChannel, WithoutAServerLegsRegisterUntilTheTimeOut) {
    One s;
    for (int t = 0; t < 5000; t += 10) {
        s.a.Loop();
        s.clock.Advance(10);
    }
    EXPECT_EQ(s.a.host.Sent(kP2pCodeRegister).size(), 100u);
    EXPECT_EQ(s.a.host.Sent(kP2pCodeRegisterSub).size(), 100u);
    s.a.Loop();  // 5000 ms: timed out, reported at the next check
    EXPECT_EQ(s.At()->GetState(), kP2pTimedOut);
    EXPECT_EQ(s.a.host.failed, 0);
    s.a.Loop();
    EXPECT_EQ(s.a.host.failed, 1);
    s.clock.Advance(10001);
    s.a.Loop();
    EXPECT_EQ(s.At(), nullptr);
    // The sub leg's socket went out of the socket set with the attempt.
    ASSERT_EQ(s.a.host.removed.size(), 1u);
    EXPECT_EQ(s.a.host.removed[0], "alice@bob0");
}

// ---- sources and targets ----

TEST(PunchChannel, AcksAndConnectTosComeOnlyFromTheServer) {
    struct Case {
        const char* name;
        bool strict;
        sockaddr_in6 from;
        bool taken;
    } cases[] = {
        {"the server", true, V4("10.9.9.9", 7000), true},
        {"the server's IP, another port", true, V4("10.9.9.9", 7001), false},
        {"anyone", true, V4("6.6.6.6", 7000), false},
        {"anyone, checks off", false, V4("6.6.6.6", 7000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        One s;
        s.a.host.strict = c.strict;
        s.a.Loop();
        s.clock.Advance(30);
        s.a.Deliver(Small(kP2pCodeRegisterAck, s.a.key, kP2pAckLen), c.from);
        EXPECT_EQ(s.At()->GetServerRtt(), c.taken ? 30 : 0);
        s.a.Deliver(ConnectTo(s.a.key, CtFields()), c.from);
        EXPECT_EQ(s.At()->GetState(), c.taken ? kP2pConnectToReceived : kP2pRegistering);
    }
    // The server in its IPv4-mapped form is the server.
    One mapped;
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    m.sin6_port = htons(7000);
    inet_pton(AF_INET6, "::ffff:10.9.9.9", &m.sin6_addr);
    mapped.a.Deliver(ConnectTo(mapped.a.key, CtFields()), m);
    EXPECT_EQ(mapped.At()->GetState(), kP2pConnectToReceived);
}

TEST(PunchChannel, TriesAndRepliesComeOnlyFromIpsTheConnectToNamed) {
    struct Case {
        const char* name;
        bool strict;
        bool connectTo;
        sockaddr_in6 from;
        bool taken;
    } cases[] = {
        {"partner's public IP, another port", true, true, V4("5.6.7.8", 1234), true},
        {"partner's local IP", true, true, V4("192.168.2.20", 9), true},
        {"a stranger", true, true, V4("6.6.6.6", 50000), false},
        {"before any connect-to", true, false, V4("5.6.7.8", 50000), false},
        {"a stranger, checks off", false, true, V4("6.6.6.6", 50000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        One s;
        s.a.host.strict = c.strict;
        if (c.connectTo)
            s.a.Deliver(ConnectTo(s.a.key, CtFields()), s.server);
        s.a.Deliver(Small(kP2pCodeTry, s.a.key, kP2pTryLen, kP2pTryFirst), c.from);
        EXPECT_EQ(s.a.host.Sent(kP2pCodeReply).size(), c.taken ? 1u : 0u);
        s.a.Deliver(Small(kP2pCodeReply, s.a.key, kP2pTryLen, kP2pTryFirst), c.from);
        EXPECT_EQ(s.a.host.connectOK, c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_TRUE(KivP2pSameAddr(Sa(s.a.host.okRemote), Sa(c.from)));
        }
    }
}

TEST(PunchChannel, TriesSkipAddressesNoPeerCanHave) {
    struct Case {
        const char* name;
        sockaddr_in6 target;
        bool loopbackServer;
        bool sent;
    } cases[] = {
        {"unicast", V4("5.6.7.9", 4000), false, true},
        {"unspecified", V4("0.0.0.0", 4000), false, false},
        {"broadcast", V4("255.255.255.255", 4000), false, false},
        {"multicast", V4("239.1.2.3", 4000), false, false},
        {"port 0", V4("5.6.7.9", 0), false, false},
        {"loopback from a leg that is not", V4("127.0.0.1", 4000), false, false},
        {"loopback with the server on this host", V4("127.0.0.1", 4000), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        One s;
        if (c.loopbackServer) {
            s.a.client.SetNatServer("127.0.0.1", 7000);
            s.server = V4("127.0.0.1", 7000);
        }
        CtFields fields;
        fields.masterLocal = c.target;
        fields.sameNet = true;
        s.a.Deliver(ConnectTo(s.a.key, fields), s.server);
        s.clock.Advance(600);
        s.a.Loop();
        size_t toTarget = 0;
        for (const SentDatagram& d : s.a.host.Sent(kP2pCodeTry))
            if (KivP2pSameAddr(Sa(d.to), Sa(c.target)) && d.to.sin6_family == c.target.sin6_family)
                ++toTarget;
        EXPECT_EQ(toTarget, c.sent ? 6u : 0u);
    }
}

TEST(PunchChannel, LanAnswersOnlyReachTheCallerThatAsked) {
    const Bytes answer = [] {
        Bytes d(kP2pLanAnswerLen);
        KivP2pBuildHead(d.data(), kP2pLanAnswerLen, kP2pCodeLanAnswer, "alice@bob");
        KivP2pPutAddr(d.data() + kP2pLaAddrOff, Sa(V4("10.1.1.1", 5002)));
        KivP2pStamp(d.data());
        return d;
    }();
    struct Case {
        const char* name;
        long caller;
        const char* device;  // empty: no query goes out
        sockaddr_in6 from;
        bool connected;
        sockaddr_in6 remote;
    } cases[] = {
        {"caller after its query", 1, "devA", V4("10.1.1.1", 8777), true, V4("10.1.1.1", 5002)},
        {"another source IP: its IP, the block's port", 1, "devA", V4("192.168.2.20", 8777), true,
         V4("192.168.2.20", 5002)},
        {"caller that sent no query", 1, "", V4("10.1.1.1", 8777), false, {}},
        {"callee", 0, "devA", V4("10.1.1.1", 8777), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        One s(c.caller);
        s.a.host.device = c.device;
        s.a.Loop();
        s.a.Deliver(answer, c.from);
        EXPECT_EQ(s.At()->GetState() == kP2pConnected, c.connected);
        if (c.connected) {
            EXPECT_TRUE(KivP2pSameAddr(s.At()->GetRemoteAddr(), Sa(c.remote)));
            s.a.Loop();
            EXPECT_EQ(s.a.host.okSock, s.a.host.master);
        }
    }
}

}  // namespace
