// The stream's internal commands, file-command hand-over, packets with the
// multipath mark, second timers, user events and the check-alive probe.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/PackHead.h"
#include "engine/StreamID.h"
#include "stream/InterCmd.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "support/MachinePair.h"
#include "support/StreamPair.h"
#include "support/StreamTestEngine.h"
#include "support/VirtualClock.h"

namespace {

using kivtest::TestEngine;
typedef std::vector<uint8_t> Bytes;

struct Baseline : kivtest::EngineBaseline {
    Baseline() : EngineBaseline(true) {}
};

Bytes Cmd(uint8_t main, uint8_t sub, const Bytes& payload, uint32_t seq = 0) {
    Bytes b(kInterCmdHeadSize);
    KivInterCmdWriteHead(b.data(), main, sub, static_cast<uint32_t>(payload.size()), seq);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes Internal(uint8_t sub, const Bytes& payload) { return Cmd(kInterCmdMainInternal, sub, payload); }
Bytes Be16(uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Be32(uint32_t v) {
    Bytes b(4);
    KivStoreBe32(b.data(), v);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}
Bytes Fill(size_t n, uint8_t v = 0x41) { return Bytes(n, v); }

int Parse(const Bytes& b, InterCmdBase* c) { return KivInterCmdParse(b.data(), static_cast<int>(b.size()), c); }

// ---- the head ----

TEST(InterCmdHead, ParseRefusesShortAndMismatchedLengths) {
    const Bytes ok = Internal(KIV_INTERNAL_CMD_WNDUPDATE, Be32(7));
    Bytes longer = ok;
    longer.push_back(0);  // one byte more than the head says
    Bytes shorter(ok.begin(), ok.end() - 1);
    Bytes claimsLess = ok;
    KivStoreBe32(claimsLess.data() + kInterCmdLengthOff, 14);
    Bytes headOnlyTooShort(ok.begin(), ok.begin() + 10);
    Bytes claimsTen(kInterCmdHeadSize, 0);
    KivStoreBe32(claimsTen.data() + kInterCmdLengthOff, 10);
    struct Case {
        const char* name;
        Bytes b;
        int status;
    } cases[] = {
        {"exact", ok, kInterCmdOk},
        {"head only", Internal(KIV_INTERNAL_CMD_LINK_POP, {}), kInterCmdOk},
        {"trailing byte", longer, kInterCmdLengthMismatch},
        {"cut short", shorter, kInterCmdLengthMismatch},
        {"head claims less", claimsLess, kInterCmdLengthMismatch},
        {"ten bytes", headOnlyTooShort, kInterCmdShort},
        {"head claims ten", claimsTen, kInterCmdLengthMismatch},
        {"empty", {}, kInterCmdShort},
    };
    for (const Case& c : cases) {
        InterCmdBase h;
        EXPECT_EQ(Parse(c.b, &h), c.status) << c.name;
        if (c.status == kInterCmdOk) {
            EXPECT_EQ(h.length, c.b.size()) << c.name;
            EXPECT_EQ(h.payloadLen, static_cast<int>(c.b.size()) - kInterCmdHeadSize) << c.name;
            EXPECT_EQ(h.payload, c.b.data() + kInterCmdHeadSize) << c.name;
        } else {
            EXPECT_EQ(h.payload, nullptr) << c.name;
        }
    }
    InterCmdBase h;
    EXPECT_EQ(KivInterCmdParse(nullptr, 20, &h), kInterCmdShort);
}

TEST(InterCmdHead, WrittenHeadReadsBackWithTheFileSequence) {
    const Bytes b = Cmd(kInterCmdMainFile, 33, Fill(5), 0x01020304);
    EXPECT_EQ(b[0], kInterCmdMainFile);
    EXPECT_EQ(b[1], 33);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(KivLoadBe32(b.data() + 3), 16u);
    EXPECT_EQ(KivLoadBe32(b.data() + 7), 0x01020304u);
    InterCmdBase h;
    ASSERT_EQ(Parse(b, &h), kInterCmdOk);
    EXPECT_EQ(h.cmdmain, kInterCmdMainFile);
    EXPECT_EQ(h.subcmd1, 33);
    EXPECT_EQ(h.seq, 0x01020304u);
}

// ---- the payload readers: every read stays inside the command ----

TEST(InterCmdPayload, ReadersRefuseFieldsPastTheData) {
    struct Case {
        const char* name;
        uint8_t code;
        Bytes payload;
        bool ok;
    } cases[] = {
        {"102 four bytes", KIV_INTERNAL_CMD_LINKCPY, Cat({Be16(5), Be16(6)}), true},
        {"102 three bytes", KIV_INTERNAL_CMD_LINKCPY, Fill(3), false},
        {"104 record", KIV_INTERNAL_CMD_P2P_REQUEST, Fill(131), true},
        {"104 short record", KIV_INTERNAL_CMD_P2P_REQUEST, Fill(130), false},
        {"106 record", KIV_INTERNAL_CMD_P2P_NOT_FINDUSER, Fill(131), true},
        {"106 short record", KIV_INTERNAL_CMD_P2P_NOT_FINDUSER, Fill(100), false},
        {"105 no text", KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(0)}), true},
        {"105 text", KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(2), Bytes{'{', '}'}}), true},
        {"105 text past the data", KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(3), Bytes{'{', '}'}}),
         false},
        {"105 huge text length", KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(0xFFFFFFFF)}), false},
        {"105 short fixed part", KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Fill(134), false},
        {"111 four bytes", KIV_INTERNAL_CMD_WNDUPDATE, Be32(1), true},
        {"111 three bytes", KIV_INTERNAL_CMD_WNDUPDATE, Fill(3), false},
        {"111 five bytes", KIV_INTERNAL_CMD_WNDUPDATE, Fill(5), false},
        {"112 no name", SET_MPMASTER, Cat({Be16(9), Bytes{1}}), true},
        {"112 name", SET_MPMASTER, Cat({Be16(9), Bytes{0}, Be16(3), Bytes{'e', 't', 'h'}}), true},
        {"112 name 255 not taken", SET_MPMASTER, Cat({Be16(9), Bytes{0}, Be16(255)}), true},
        {"112 name 254 taken", SET_MPMASTER, Cat({Be16(9), Bytes{0}, Be16(254), Fill(254)}), true},
        {"112 name past the data", SET_MPMASTER, Cat({Be16(9), Bytes{0}, Be16(10), Fill(9)}), false},
        {"112 two bytes", SET_MPMASTER, Fill(2), false},
        {"113 plain", SUBPATH_MASTER, Fill(6, 0), true},
        {"113 flag form", SUBPATH_MASTER, Fill(7, 0), true},
        {"113 plain name", SUBPATH_MASTER, Cat({Fill(6, 0), Be16(2), Bytes{'a', 'b'}}), true},
        {"113 flag name", SUBPATH_MASTER, Cat({Fill(6, 0), Bytes{1}, Be16(2), Bytes{'a', 'b'}}), true},
        {"113 plain name past the data", SUBPATH_MASTER, Cat({Fill(6, 0), Be16(9), Bytes{'a', 'b'}}), false},
        {"113 five bytes", SUBPATH_MASTER, Fill(5, 0), false},
    };
    for (const Case& c : cases) {
        const Bytes b = Internal(c.code, c.payload);
        InterCmdBase h;
        ASSERT_EQ(Parse(b, &h), kInterCmdOk) << c.name;
        const char* why = nullptr;
        switch (c.code) {
            case KIV_INTERNAL_CMD_LINKCPY: {
                KivLinkCpyCmd f;
                why = KivReadLinkCpy(h, &f);
                if (!why) {
                    EXPECT_EQ(f.takerId, 5);
                    EXPECT_EQ(f.ownId, 6);
                }
                break;
            }
            case KIV_INTERNAL_CMD_P2P_REQUEST:
            case KIV_INTERNAL_CMD_P2P_NOT_FINDUSER:
                why = KivReadP2pRecord(h);
                break;
            case KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P: {
                KivP2pConfigCmd f;
                why = KivReadP2pConfig(h, &f);
                if (!why && f.textLen) {
                    EXPECT_EQ(f.text + f.textLen, h.payload + h.payloadLen) << c.name;
                }
                break;
            }
            case KIV_INTERNAL_CMD_WNDUPDATE: {
                uint32_t w = 0;
                why = KivReadWndUpdate(h, &w);
                break;
            }
            case SET_MPMASTER: {
                KivSetMpMasterCmd f;
                why = KivReadSetMpMaster(h, &f);
                if (!why && f.nameLen) {
                    EXPECT_LE(f.name + f.nameLen, h.payload + h.payloadLen) << c.name;
                }
                if (!why && c.payload.size() == 5) {
                    EXPECT_EQ(f.nameLen, 0) << c.name;
                }
                break;
            }
            case SUBPATH_MASTER: {
                KivSubPathMasterCmd f;
                why = KivReadSubPathMaster(h, &f);
                if (!why && f.nameLen) {
                    EXPECT_LE(f.name + f.nameLen, h.payload + h.payloadLen) << c.name;
                }
                break;
            }
        }
        EXPECT_EQ(why == nullptr, c.ok) << c.name << ": " << (why ? why : "accepted");
    }
}

TEST(InterCmdPayload, SubPathFormAndSilentFlag) {
    struct Case {
        const char* name;
        Bytes payload;
        bool flagForm, silent;
        std::string path;
    } cases[] = {
        {"plain, no name", Fill(6, 0), false, false, ""},
        {"flag, silent, no name", Cat({Fill(6, 0), Bytes{1}}), true, true, ""},
        {"flag, silent, name", Cat({Fill(6, 0), Bytes{1}, Be16(3), Bytes{'w', 'l', '0'}}), true, true, "wl0"},
        {"flag, loud, name", Cat({Fill(6, 0), Bytes{0}, Be16(1), Bytes{'x'}}), true, false, "x"},
        {"plain, name", Cat({Fill(6, 0), Be16(3), Bytes{'e', 't', 'h'}}), false, false, "eth"},
        {"plain, zero length", Cat({Fill(6, 0), Be16(0)}), false, false, ""},
    };
    for (const Case& c : cases) {
        const Bytes b = Internal(SUBPATH_MASTER, c.payload);
        InterCmdBase h;
        ASSERT_EQ(Parse(b, &h), kInterCmdOk);
        KivSubPathMasterCmd f;
        ASSERT_EQ(KivReadSubPathMaster(h, &f), nullptr) << c.name;
        EXPECT_EQ(f.flagForm, c.flagForm) << c.name;
        EXPECT_EQ(f.silent, c.silent) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.name ? f.name : h.payload), f.nameLen), c.path) << c.name;
    }
}

TEST(InterCmdSeq, FileCommandSequencesInSixteenBitSerialOrder) {
    struct Case {
        uint32_t seq, last;
        bool newer;
    } cases[] = {
        {6, 5, true}, {5, 5, false},           {4, 5, false},     {0x8005, 5, true}, {0x8006, 5, false},
        {0, 5, true}, {0x10000, 0xffff, true}, {1, 0xffff, true}, {0, 0, true},      {0x10005, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivFileCmdSeqIsNewer(c.seq, c.last), c.newer) << c.seq << " after " << c.last;
}

// ---- the stream ----

struct CmdSink : IKivTcpSink {
    struct Call {
        IKivTcp* tcp;
        int code;
        uint64_t value;
    };
    std::vector<Call> posted, timers;
    void OnPostEvent(IKivTcp* from, int code, uint64_t value) override { posted.push_back({from, code, value}); }
    void OnPostTimerDelayEvent(IKivTcp* tcp, int code, uint64_t value) override {
        timers.push_back({tcp, code, value});
    }
};

void Deliver(CKivTcp* t, const Bytes& cmd) {
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(cmd.size()) + 1);
    CKivBuffPTRAutoFree hold(b);
    ASSERT_TRUE(b->Bind(cmd.data(), static_cast<int>(cmd.size())));
    PACKHEAD head;
    KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), kPackFlagInternal, static_cast<uint32_t>(cmd.size()));
    t->OnInteralReadEventBuff(0, b, head);
}

void Completed(CKivTcp* t, const Bytes& cmd) {
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(cmd.size()) + 1);
    CKivBuffPTRAutoFree hold(b);
    ASSERT_TRUE(b->Bind(cmd.data(), static_cast<int>(cmd.size())));
    PACKHEAD head;
    KivPackHeadWrite(reinterpret_cast<unsigned char*>(&head), kPackFlagInternal, static_cast<uint32_t>(cmd.size()));
    t->OnInteralWriteEventBuff(0, b, head);
}

TEST(KivTcpCmdRecv, CommandsOfLaterWorkAreRefusedByNameAndChangeNothing) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 21);
    struct Case {
        uint8_t code;
        Bytes payload;
        const char* line;
    } cases[] = {
        {KIV_INTERNAL_CMD_LINKCPY, Cat({Be16(1), Be16(2)}), "KIV_INTERNAL_CMD_LINKCPY refused sid=21-0: route copy"},
        {KIV_INTERNAL_CMD_LINK_POP, {}, "KIV_INTERNAL_CMD_LINK_POP refused sid=21-0: P2P links"},
        // P2P by name belongs to register tunnels only.
        {KIV_INTERNAL_CMD_P2P_REQUEST, Fill(131),
         "KIV_INTERNAL_CMD_P2P_REQUEST sid=21-0 of 131 bytes dropped: not an accepted register tunnel with an SN"},
        {KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(0)}), "There is no p2p info"},
        {KIV_INTERNAL_CMD_P2P_NOT_FINDUSER, Fill(131), "There is no p2p info"},
        {KIV_INTERNAL_CMD_USERLIST,
         {},
         "KIV_INTERNAL_CMD_USERLIST sid=21-0 of 0 bytes dropped: not an accepted register tunnel with an SN"},
        // A plain stream does not become a master for a command naming itself.
        {SET_MPMASTER, Cat({Be16(21), Bytes{0}}), "[SET_MPM-R] sid=21-0 refused: it names stream 21, not the far end"},
        {107, {}, "[R-INT] unknown subcmd=107 sid=21-0"},
        {109, Fill(3), "[R-INT] unknown subcmd=109 sid=21-0"},
        {110, {}, "[R-INT] unknown subcmd=110 sid=21-0"},
        {101, {}, "[R-INT] unknown subcmd=101 sid=21-0"},
        {114, {}, "[R-INT] unknown subcmd=114 sid=21-0"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Deliver(t, Internal(c.code, c.payload));
        EXPECT_EQ(log.Count("[R-INT] cmd=2 subcmd=" + std::to_string(c.code) + " sid=21-0"), 1) << int(c.code);
        EXPECT_EQ(log.Count(c.line), 1) << int(c.code);
    }
    EXPECT_EQ(e.Pending(), 0u);
    EXPECT_EQ(e.workBits.load(), 0u);
    t->Release();
    base.Expect();
}

TEST(KivTcpCmdRecv, AClosingEngineRefusesRouteAndP2pCommandsWithTheirLines) {
    TestEngine e;
    e.closing = true;
    CKivTcp* t = kivtest::TakeStream(e, 22);
    struct Case {
        uint8_t code;
        Bytes payload;
        const char* line;
    } cases[] = {
        {KIV_INTERNAL_CMD_LINKCPY, Fill(4), "Kiv will be Close, no new KIV_INTERNAL_CMD_LINKCPY"},
        {KIV_INTERNAL_CMD_P2P_REQUEST, Fill(131), "Kiv will be Close ,no new KIV_INTERNAL_CMD_P2P_REQUEST"},
        {KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Fill(2), "Kiv will be Close ,no new KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P"},
        {KIV_INTERNAL_CMD_P2P_NOT_FINDUSER, Fill(131), "Kiv will be Close ,no new KIV_INTERNAL_CMD_P2P_NOT_FINDUSER"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Deliver(t, Internal(c.code, c.payload));
        EXPECT_EQ(log.Count(c.line), 1) << int(c.code);
        EXPECT_EQ(log.Count("refused"), 0) << int(c.code);
        EXPECT_EQ(log.Count("dropped"), 0) << int(c.code);
    }
    t->Release();
}

TEST(KivTcpCmdRecv, MalformedCommandsAreDroppedWithALine) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 23);
    Bytes mismatch = Internal(KIV_INTERNAL_CMD_WNDUPDATE, Be32(100));
    KivStoreBe32(mismatch.data() + kInterCmdLengthOff, 1000);
    struct Case {
        const char* name;
        Bytes b;
        const char* line;
    } cases[] = {
        {"head length above the data", mismatch, "command of 15 bytes dropped: head length differs"},
        {"shorter than the head", Bytes{2, 111, 0, 0, 0, 0, 9}, "command of 7 bytes dropped: shorter than its head"},
        {"102 short", Internal(KIV_INTERNAL_CMD_LINKCPY, Fill(2)),
         "KIV_INTERNAL_CMD_LINKCPY sid=23-0 of 2 bytes dropped"},
        {"104 short", Internal(KIV_INTERNAL_CMD_P2P_REQUEST, Fill(40)), "KIV_INTERNAL_CMD_P2P_REQUEST sid=23-0 of 40"},
        {"105 text past the data", Internal(KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(50), Fill(10)})),
         "configuration text runs past the data"},
        {"106 short", Internal(KIV_INTERNAL_CMD_P2P_NOT_FINDUSER, Fill(1)), "request record"},
        {"104 long", Internal(KIV_INTERNAL_CMD_P2P_REQUEST, Fill(132)), "longer than its 131-byte request record"},
        {"105 text shorter than the data",
         Internal(KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, Cat({Fill(131), Be32(1), Fill(2)})),
         "longer than its 135 bytes and the text they announce"},
        {"111 three bytes", Internal(KIV_INTERNAL_CMD_WNDUPDATE, Fill(3)), "window update is not 4 bytes"},
        {"112 name past the data", Internal(SET_MPMASTER, Cat({Be16(1), Bytes{0}, Be16(200), Fill(20)})),
         "SET_MPMASTER sid=23-0 of 25 bytes dropped: path name runs past the data"},
        {"113 name past the data", Internal(SUBPATH_MASTER, Cat({Fill(6, 0), Be16(100), Fill(3)})),
         "SUBPATH_MASTER sid=23-0 of 11 bytes dropped: path name runs past the data"},
        {"113 short", Internal(SUBPATH_MASTER, Fill(4)), "SUBPATH_MASTER sid=23-0 of 4 bytes dropped"},
    };
    const int32_t window = t->LinkState().GetRemoteRecvWindow();
    for (const Case& c : cases) {
        LogCapture log;
        Deliver(t, c.b);
        EXPECT_EQ(log.Count(c.line), 1) << c.name;
        EXPECT_EQ(log.Count("refused"), 0) << c.name;
    }
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), window);
    EXPECT_EQ(e.Pending(), 0u);
    t->Release();
    base.Expect();
}

TEST(KivTcpCmdRecv, OtherMainKindsAreIgnored) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 24);
    LogCapture log;
    Deliver(t, Cmd(7, KIV_INTERNAL_CMD_WNDUPDATE, Be32(0)));
    EXPECT_EQ(log.Count("command of main kind 7 ignored"), 1);
    EXPECT_EQ(log.Count("[R-INT] cmd="), 0);
    EXPECT_GT(t->LinkState().GetRemoteRecvWindow(), 0);
    t->Release();
}

// ---- 111 ----

TEST(KivTcpCmdWindow, AWindowUpdateIsAppliedOnlyWithFourBytes) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 25);
    struct Case {
        Bytes payload;
        int32_t expect;
    } cases[] = {
        {Be32(70000), 70000},   {Cat({Be32(1), Bytes{0}}), 70000}, {Fill(3, 0), 70000}, {Be32(0), 0},
        {Be32(0x80000000u), 0},  // negative as signed, like an acknowledgement's figure: closed
        {Be32(123456), 123456},
    };
    for (const Case& c : cases) {
        Deliver(t, Internal(KIV_INTERNAL_CMD_WNDUPDATE, c.payload));
        EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), c.expect) << c.payload.size();
    }
    t->Release();
}

TEST(KivTcpCmdWindow, AnUpdateThatReopensAClosedWindowRestartsSending) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 26);
    const unsigned char data[100] = {1};
    ASSERT_EQ(t->Machine().m_SendFifo[1].BuildSendBuff(data, sizeof(data), 1, 0, 0), 1);
    Deliver(t, Internal(KIV_INTERNAL_CMD_WNDUPDATE, Be32(0)));
    EXPECT_TRUE(t->LinkState().IsRemoteWindowClosed());
    EXPECT_EQ(e.workBits.load(), 0u) << "closing starts nothing";
    Deliver(t, Internal(KIV_INTERNAL_CMD_WNDUPDATE, Be32(65536)));
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 65536);
    EXPECT_EQ(e.workBits.load(), static_cast<uint64_t>(kTcpSFillData)) << "only the queue that holds data";
    EXPECT_EQ(e.sendListAdds.load(), 1);
    EXPECT_EQ(t->Machine().m_bIdle.Get(), 0u);
    // A window that was open already changes only the figure.
    e.workBits = 0;
    Deliver(t, Internal(KIV_INTERNAL_CMD_WNDUPDATE, Be32(1 << 20)));
    EXPECT_EQ(e.workBits.load(), 0u);
    EXPECT_EQ(t->LinkState().GetRemoteRecvWindow(), 1 << 20);
    t->Release();
    base.Expect();
}

// ---- sending ----

TEST(KivTcpCmdSend, ACommandIsOneInternalMessageOnItsChannelAndWakesTheWorker) {
    Baseline base;
    TestEngine e;
    for (bool member : {false, true}) {
        CKivTcp* t = kivtest::TakeStream(e, 27);
        t->LinkState().m_bMultipathMember = member;
        e.workBits = 0;
        const int reads = e.readEvents.load();
        const Bytes cmd = Internal(KIV_INTERNAL_CMD_WNDUPDATE, Be32(4096));
        t->SendInternalKivCmd(0, cmd.data(), static_cast<int>(cmd.size()));
        EXPECT_EQ(e.workBits.load(), static_cast<uint64_t>(kTcpSFillMsg));
        EXPECT_EQ(e.readEvents.load(), reads + 1);
        EXPECT_EQ(t->Machine().m_bIdle.Get(), 0u);
        CFifoArray& q = t->Machine().m_SendFifo[0];
        EXPECT_EQ(q.GetMaxBuffSize(), 1300 - kUdpHeadSize) << "payload refreshed from the configuration";
        ASSERT_EQ(q.GetCount(), 1);
        CKivBuff* p = q.GetBuff();
        CKivBuffPTRAutoFree hold(p);
        EXPECT_EQ((p->GetSendHead()->bFlags & kUdpFlagChainNode) != 0, member) << "multipath mark";
        const unsigned char* d = p->GetBuff() + kUdpHeadSize;
        ASSERT_EQ(p->GetLen(), kUdpHeadSize + kPackHeadSize + static_cast<int>(cmd.size()));
        EXPECT_EQ(d[0], kPackFlagInternal);
        EXPECT_EQ(KivPackHeadLen(d), cmd.size());
        EXPECT_EQ(memcmp(d + kPackHeadSize, cmd.data(), cmd.size()), 0);
        EXPECT_EQ(t->Machine().m_SendFifo[1].GetCount(), 0);
        t->Release();
    }
    base.Expect();
}

TEST(KivTcpCmdSend, NothingWakesAfterTheLocalCloseAndShortCommandsAreRefused) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 28);
    {
        LogCapture log;
        const unsigned char shortCmd[5] = {2, 111, 0, 0, 0};
        t->SendInternalKivCmd(0, shortCmd, 5);
        EXPECT_EQ(log.Count("refused a command of 5 bytes"), 1);
        EXPECT_EQ(t->Machine().m_SendFifo[0].GetCount(), 0);
    }
    t->NotifyLocalClose();
    const Bytes cmd = Internal(KIV_INTERNAL_CMD_LINK_POP, {});
    t->SendInternalKivCmd(0, cmd.data(), static_cast<int>(cmd.size()));
    EXPECT_EQ(e.workBits.load(), 0u);
    EXPECT_EQ(e.readEvents.load(), 0);
    t->Release();
    base.Expect();
}

// ---- delivery (the sending side's completion) ----

TEST(KivTcpCmdDelivery, CompletedCommandsAreRecognisedOrLoggedAsUnknown) {
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 29);
    struct Case {
        Bytes cmd;
        const char* line;
    } cases[] = {
        {Internal(KIV_INTERNAL_CMD_LINKCPY, Fill(4)), "[W-INT] KIV_INTERNAL_CMD_LINKCPY refused sid=29-0: route copy"},
        {Internal(SET_MPMASTER, Fill(3)), "[SET_MPM-W] sid=29 desid=0 path= role=SUB (no-op)"},
        {Internal(SUBPATH_MASTER, Fill(5)), "[W-INT] SUBPATH_MASTER sid=29-0 of 5 bytes dropped"},
        {Internal(KIV_INTERNAL_CMD_WNDUPDATE, Fill(4)), "unknown internal msg cmdmain=2 subcmd1=111 subcmd2=0"},
        {Internal(KIV_INTERNAL_CMD_LINK_POP, {}), "unknown internal msg cmdmain=2 subcmd1=103 subcmd2=0"},
        {Bytes{2, 102, 0}, "delivered command of 3 bytes dropped: shorter than its head"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Completed(t, c.cmd);
        EXPECT_EQ(log.Count(c.line), 1) << c.line;
    }
    // A delivered file command ends there.
    LogCapture log;
    Completed(t, Cmd(kInterCmdMainFile, 20, Fill(8), 3));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(e.Pending(), 0u);
    t->Release();
}

// ---- file commands ----

TEST(KivTcpFileCmd, APlainStreamRunsEachCopyThroughJob32Once) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 30);
    LogCapture log;
    for (uint32_t seq : {5u, 5u, 6u, 4u, 0u, 3u})
        Deliver(t, Cmd(kInterCmdMainFile, 21, Fill(16), seq));
    EXPECT_EQ(log.Count("[FileCmd] Sub(sid=30) received cmd=21 seq=5, forward to Master(sid=30)"), 2);
    EXPECT_EQ(e.PendingTypes(), std::vector<int>(6, DOPROCESSFILECMD));
    EXPECT_EQ(log.Count("ignored"), 0) << "nothing runs before the job";
    e.RunJobs();
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=5 > last=0, PROCESS cmd=21 (sid=30)"), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=5 <= last=5, DEDUP SKIP cmd=21 (sid=30)"), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=6 > last=5, PROCESS"), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=4 <= last=6, DEDUP SKIP"), 1);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=0 > last=6, PROCESS"), 1) << "sequence 0 always runs";
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=3 > last=0, PROCESS"), 1);
    EXPECT_EQ(log.Count("[FileCmd] sid=30 cmd=21 ignored"), 4) << "code 21 is not a file command";
    EXPECT_EQ(t->GetLastFileCmdSeq(), 3u);
    t->Release();
    base.Expect();
}

TEST(KivTcpFileCmd, NoJobAfterTheLocalCloseAndASubWithoutMasterHandlesItItself) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 31);
    t->NotifyLocalClose();
    Deliver(t, Cmd(kInterCmdMainFile, 22, Fill(4), 9));
    EXPECT_EQ(e.Pending(), 0u);
    t->Release();

    CKivTcp* sub = kivtest::TakeStream(e, 32);
    sub->LinkState().m_bMultipathMember = true;  // its master (id 0) is not in the engine
    LogCapture log;
    Deliver(sub, Cmd(kInterCmdMainFile, 22, Fill(4), 9));
    EXPECT_EQ(e.Pending(), 0u);
    EXPECT_EQ(log.Count("[FileCmd] sid=32 cmd=22 ignored"), 1);
    EXPECT_EQ(sub->GetLastFileCmdSeq(), 0u) << "a direct run does not touch the de-duplication";
    sub->Release();
    base.Expect();
}

TEST(KivTcpFileCmd, AJob32WithoutACommandIsDropped) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 33);
    LogCapture log;
    const unsigned char junk[6] = {1, 20, 0, 0, 0, 6};
    CKivBuff* b = GetEmptyKivBuff(6);
    b->Bind(junk, 6);
    ASSERT_EQ(e.PostRunEvent(t, DOPROCESSFILECMD, b, 0), 0);
    b->Release();
    ASSERT_EQ(e.PostRunEvent(t, DOPROCESSFILECMD, nullptr, 0), 0);
    EXPECT_EQ(e.RunJobs(), 2);
    EXPECT_EQ(log.Count("DOPROCESSFILECMD: command of 6 bytes dropped (sid=33)"), 1);
    EXPECT_EQ(log.Count("PROCESS cmd"), 0);
    t->Release();
    base.Expect();
}

// ---- the multipath mark ----

// A data packet of channel 1 as it comes off the wire to stream `des`.
CKivBuff* MarkedData(uint16_t des, uint32_t seq, uint8_t flags) {
    Bytes w(kUdpHeadSize + 8, 0);
    sim::WriteWireHead(w.data(), 1, seq, 0, 0, des, static_cast<uint8_t>(kUdpTypeData | kUdpTypeChannel), flags);
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(w.size()));
    b->Bind(w.data(), static_cast<int>(w.size()));
    EXPECT_EQ(b->Attatch(0), 1);
    return b;
}

TEST(KivTcpMpMark, APlainStreamZeroDropsAMarkedPacketInsteadOfForwardingToItself) {
    Baseline base;
    TestEngine e;
    CStreamID ids(0);
    const int32_t id = ids.GetNewStreamID();
    ASSERT_EQ(id, 0) << "the allocator hands out 0 like any other id";
    CKivTcp* t = kivtest::TakeStream(e, static_cast<uint16_t>(id));
    e.AddClient(t);  // master id 0 would find the stream itself
    kivtest::SizeChannels(t);
    kivtest::MarkConnected(t);
    CChannel& rc = t->Machine().m_RecvChannel[1];
    const uint32_t base0 = rc.m_nWndBase;
    {
        LogCapture log;
        CKivBuff* p = MarkedData(0, base0, kUdpFlagChainNode);
        t->Machine()._OnRead(p);
        p->Release();
        EXPECT_EQ(log.Count("[MpRead] sid=0-0 is no multipath member yet: marked packets held until it binds"), 1);
    }
    EXPECT_EQ(rc.m_nWndBase, base0 + 1) << "taken in order, then held (acknowledged: never dropped)";
    // Its completions likewise.
    {
        LogCapture log;
        CKivBuff* p = MarkedData(0, base0, kUdpFlagChainNode);
        t->Machine().InternalSendedKivBuff(p);
        p->Release();
        EXPECT_EQ(log.Count("[MpWrite] sid=0-0 is no multipath member: marked completion dropped"), 1);
    }
    e.RemoveClient(0);
    kivtest::MarkClosed(t);
    t->Release();
    ids.RemoveID(0);
    base.Expect();
}

TEST(KivTcpMpMark, AMemberForwardsOnlyToAMasterThatIsNotItself) {
    Baseline base;
    TestEngine e;
    CKivTcp* sub = kivtest::TakeStream(e, 0);
    CKivTcp* other = kivtest::TakeStream(e, 40);
    sub->LinkState().m_bMultipathMember = true;
    struct Case {
        const char* name;
        CKivTcp* client0;  // what id 0, the sub's master id, names
    } cases[] = {{"missing", nullptr}, {"itself", sub}, {"a plain stream", other}};
    for (const Case& c : cases) {
        e.RemoveClient(0);
        if (c.client0) {
            std::lock_guard<std::mutex> g(e.mu);
            e.clients[0] = c.client0;
        }
        LogCapture log;
        CKivBuff* p = MarkedData(0, 1, kUdpFlagChainNode);
        sub->OnMpReadPacket(p);
        sub->OnMpWritePacket(p);
        p->Release();
        EXPECT_EQ(log.Count("[MpRead] master 0 of sub 0-0 not found: packet dropped"), 1) << c.name;
        EXPECT_EQ(log.Count("[MpWrite] master 0 of sub 0-0 not found: completion dropped"), 1) << c.name;
        EXPECT_EQ(log.Count("no multipath member"), 0) << c.name;
    }
    e.RemoveClient(0);
    EXPECT_EQ(sub->GetRef(), 1) << "every lookup gave its reference back";
    EXPECT_EQ(other->GetRef(), 1);
    sub->Release();
    other->Release();
    base.Expect();
}

// ---- second timers ----

TEST(KivTcpSecondTimer, ZeroSecondsFiresAtTheNextStepAPeriodicOneReArms) {
    Baseline base;
    VirtualClock clock(5000000);
    TestEngine e;
    CmdSink sink;
    e.sink = &sink;
    CKivTcp* t = kivtest::TakeStream(e, 50);
    EXPECT_EQ(t->GetNextSecondTimerDue(), 0);
    EXPECT_EQ(t->PostSecondTimerEvent(7, 0, 1, 99), 1);
    EXPECT_EQ(t->PostSecondTimerEvent(8, 2, 0, 5), 1);
    EXPECT_EQ(t->GetNextSecondTimerDue(), 5000000);
    {
        LogCapture log;
        t->OnArray1000MSLoopEvent();
        EXPECT_EQ(log.Count("to call back 7 - 99"), 1);
    }
    ASSERT_EQ(sink.timers.size(), 1u);
    EXPECT_EQ(sink.timers[0].tcp, t);
    EXPECT_EQ(sink.timers[0].code, 7);
    EXPECT_EQ(sink.timers[0].value, 99u);
    EXPECT_EQ(t->GetNextSecondTimerDue(), 5002000) << "the one-shot is gone";
    clock.Advance(1999);
    t->OnArray1000MSLoopEvent();
    EXPECT_EQ(sink.timers.size(), 1u);
    clock.Advance(1);
    t->OnArray1000MSLoopEvent();
    ASSERT_EQ(sink.timers.size(), 2u);
    EXPECT_EQ(sink.timers[1].code, 8);
    EXPECT_EQ(t->GetNextSecondTimerDue(), 5004000) << "due again at the firing time plus its interval";
    clock.Advance(500);
    t->OnArray1000MSLoopEvent();
    EXPECT_EQ(sink.timers.size(), 2u);
    clock.Advance(1600);  // late: it fires once and is due 2 s after this step
    t->OnArray1000MSLoopEvent();
    ASSERT_EQ(sink.timers.size(), 3u);
    EXPECT_EQ(t->GetNextSecondTimerDue(), 5006100);
    t->Release();
    base.Expect();
}

TEST(KivTcpSecondTimer, TheTimerPassTakesOneTurnUntilTheJobEnds) {
    VirtualClock clock(7000000);
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 51);
    EXPECT_FALSE(t->TakeSecondTimerTurn(7000000)) << "no timers";
    t->PostSecondTimerEvent(1, 3, 1, 0);
    EXPECT_FALSE(t->TakeSecondTimerTurn(7002999));
    EXPECT_TRUE(t->TakeSecondTimerTurn(7003000));
    EXPECT_FALSE(t->TakeSecondTimerTurn(7004000)) << "one job 29 at a time";
    t->EndSecondTimerTurn();
    EXPECT_TRUE(t->TakeSecondTimerTurn(7004000));
    t->EndSecondTimerTurn();
    t->Release();
}

TEST(KivTcpSecondTimer, OutOfRangeSecondsAreRefusedAndNoSinkOnlyLogs) {
    VirtualClock clock(9000000);
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 52);
    {
        LogCapture log;
        EXPECT_EQ(t->PostSecondTimerEvent(1, -1, 1, 0), 0);
        EXPECT_EQ(t->PostSecondTimerEvent(2, 65536, 0, 0), 0);
        EXPECT_EQ(log.Count("seconds outside 0..65535"), 2);
        EXPECT_EQ(t->GetNextSecondTimerDue(), 0);
    }
    EXPECT_EQ(t->PostSecondTimerEvent(3, 65535, 0, 0), 1);
    EXPECT_EQ(t->PostSecondTimerEvent(4, 0, 0, 77), 1);
    LogCapture log;
    t->OnArray1000MSLoopEvent();
    EXPECT_EQ(log.Count("no sink to call back 4 - 77"), 1);
    EXPECT_EQ(log.Count("call back 3"), 0);
    EXPECT_EQ(t->GetNextSecondTimerDue(), 9000000) << "a periodic 0 s timer stays, due at every step";
    t->Release();
}

// ---- user events and check-alive ----

TEST(KivTcpPostEvent, ReachesOnPostEventOfAConnectedTargetWithThePoster) {
    Baseline base;
    TestEngine e;
    CmdSink sink;
    e.sink = &sink;
    CKivTcp* a = kivtest::TakeStream(e, 60);
    CKivTcp* b = kivtest::TakeStream(e, 61);
    EXPECT_EQ(a->PostEvent(b, 42, 0x1122334455667788ull), 1);
    EXPECT_EQ(e.PendingTypes(), std::vector<int>{DOPOSTEVENT});
    EXPECT_EQ(a->GetRef(), 2) << "the job holds the poster";
    EXPECT_EQ(b->GetRef(), 2) << "and the target";
    e.RunJobs();
    EXPECT_TRUE(sink.posted.empty()) << "the target is not connected";
    kivtest::MarkConnected(b);
    EXPECT_EQ(a->PostEvent(b, 43, 9), 1);
    e.RunJobs();
    ASSERT_EQ(sink.posted.size(), 1u);
    EXPECT_EQ(sink.posted[0].tcp, a);
    EXPECT_EQ(sink.posted[0].code, 43);
    EXPECT_EQ(sink.posted[0].value, 9u);
    EXPECT_EQ(a->GetRef(), 1);
    EXPECT_EQ(b->GetRef(), 1);
    // Refused: no target, a refusing engine, the poster's local close.
    {
        LogCapture log;
        EXPECT_EQ(a->PostEvent(nullptr, 1, 1), 0);
        EXPECT_EQ(log.Count("without a target stream refused"), 1);
    }
    e.refuse = true;
    EXPECT_EQ(a->PostEvent(b, 1, 1), 0);
    e.refuse = false;
    EXPECT_EQ(a->GetRef(), 1) << "a refused job gives its references back";
    a->NotifyLocalClose();
    EXPECT_EQ(a->PostEvent(b, 1, 1), 0);
    EXPECT_EQ(e.Pending(), 0u);
    kivtest::MarkClosed(b);
    a->Release();
    b->Release();
    base.Expect();
}

TEST(KivTcpCheckAlive, NotConnectedAnswersMinusOneElseTheMachineAnswers) {
    Baseline base;
    VirtualClock clock(3000000);
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 62);
    EXPECT_EQ(t->CheckAlive(5), -1);
    EXPECT_EQ(e.Pending(), 0u);
    kivtest::MarkConnected(t);
    t->Machine().m_tLastAlive = 3000000;
    EXPECT_EQ(t->CheckAlive(5), 1) << "heard from recently";
    clock.Advance(CKivSocket::kAliveFreshMs + 1);
    EXPECT_EQ(t->CheckAlive(6), 0) << "the answer comes later";
    EXPECT_EQ(e.PendingTypes(), std::vector<int>{kJobCheckAlive});
    e.DropJobs();
    kivtest::MarkClosed(t);
    t->Release();
    base.Expect();
}

// ---- two streams over the wire, in virtual time ----

void ConnectPair(kivtest::StreamPair& p) {
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
}

uint64_t ReceivedBytes(CKivTcp* t) { return t->Machine().m_Info.m_nRecvBytes.Get(); }

std::string WindowLine(CKivTcp* t) {
    return "[R-INT] cmd=2 subcmd=111 sid=" + std::to_string(t->GetStreamID()) + "-" +
           std::to_string(t->GetDesStreamID());
}

TEST(KivTcpCmdPair, WindowUpdatesOverTheWireStopAndRestartThePeersData) {
    Baseline base;
    {
        kivtest::StreamPair p;
        ConnectPair(p);
        CKivTcp* a = p.Tcp(0);
        CKivTcp* b = p.Tcp(1);
        LogCapture log;
        // The receiver is full, and says so with a window update of 0.
        const int32_t flow = b->GetFlowControlWindow();
        b->UpdateRecvPendingSize(flow, 0);
        b->Machine().SendKivInternalMsg(Be32(0).data(), 4, KIV_INTERNAL_CMD_WNDUPDATE);
        ASSERT_TRUE(p.RunUntil([&] { return log.Count(WindowLine(a)) == 1; }, 200));
        EXPECT_EQ(a->GetRemoteRecvWindow(), 0);
        std::vector<unsigned char> d(1000, 0x5c);
        constexpr int kPieces = 20;
        for (int i = 0; i < kPieces; ++i)
            ASSERT_EQ(a->SendBuffEx(d.data(), 1000), 1);
        const uint64_t before = ReceivedBytes(b);
        p.Run(200);
        EXPECT_EQ(ReceivedBytes(b), before) << "sent into a closed window";
        // Room again, announced by command before any keepalive could.
        b->UpdateRecvPendingSize(-flow, 0);
        b->Machine().SendKivInternalMsg(Be32(static_cast<uint32_t>(flow)).data(), 4, KIV_INTERNAL_CMD_WNDUPDATE);
        ASSERT_TRUE(p.RunUntil([&] { return a->GetRemoteRecvWindow() > 0; }, 100));
        EXPECT_EQ(log.Count(WindowLine(a)), 2);
        EXPECT_EQ(a->GetRemoteRecvWindow(), flow);
        EXPECT_TRUE(p.RunUntil([&] { return ReceivedBytes(b) >= before + kPieces * 1000; }, 2000))
            << "the reopened window restarted the queued data";
        // Both updates were acknowledged; their sender's completion has nothing to do.
        EXPECT_TRUE(
            p.RunUntil([&] { return log.Count("unknown internal msg cmdmain=2 subcmd1=111 subcmd2=0") == 2; }, 2000));
    }
    base.Expect();
}

TEST(KivTcpCmdPair, FileCommandsCrossTheWireAndRunOncePerSequence) {
    Baseline base;
    {
        kivtest::StreamPair p;
        ConnectPair(p);
        CKivTcp* a = p.Tcp(0);
        CKivTcp* b = p.Tcp(1);
        LogCapture log;
        for (uint32_t seq : {7u, 7u, 8u}) {
            const Bytes c = Cmd(kInterCmdMainFile, 24, Fill(300), seq);
            a->SendInternalKivCmd(0, c.data(), static_cast<int>(c.size()));
        }
        const std::string sid = "(sid=" + std::to_string(b->GetStreamID()) + ")";
        ASSERT_TRUE(
            p.RunUntil([&] { return log.Count("DOPROCESSFILECMD: seq=8 > last=7, PROCESS cmd=24 " + sid); }, 500));
        EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=7 > last=0, PROCESS cmd=24 " + sid), 1);
        EXPECT_EQ(log.Count("DOPROCESSFILECMD: seq=7 <= last=7, DEDUP SKIP cmd=24 " + sid), 1);
        EXPECT_EQ(b->GetLastFileCmdSeq(), 8u);
        // A delivered file command ends at its sender.
        p.Run(200);
        EXPECT_EQ(log.Count("unknown internal msg"), 0);
        EXPECT_EQ(log.Count("[W-INT]"), 0);
    }
    base.Expect();
}

TEST(KivTcpCmdPair, AMarkedCommandReachingAPlainStreamZeroIsDroppedAndTheLinkGoesOn) {
    Baseline base;
    {
        // The receiving end has id 0, the master id every plain stream carries.
        kivtest::StreamPair p(5, 0);
        CKivTcp* a = p.Tcp(0);
        CKivTcp* b = p.Tcp(1);
        p.Engine(1).AddClient(b);
        ConnectPair(p);
        ASSERT_EQ(b->GetStreamID(), 0);
        LogCapture log;
        const int32_t window = b->GetRemoteRecvWindow();
        // Queued while the sender was a member: its packets carry the mark.
        a->LinkState().m_bMultipathMember = true;
        a->Machine().SendKivInternalMsg(Be32(4096).data(), 4, KIV_INTERNAL_CMD_WNDUPDATE);
        a->LinkState().m_bMultipathMember = false;
        ASSERT_TRUE(p.RunUntil([&] { return log.Count("[MpRead] sid=0-5 is no multipath member"); }, 500));
        EXPECT_EQ(log.Count("[R-INT] cmd=2 subcmd=111 sid=0-5"), 0) << "dropped before it was read";
        EXPECT_EQ(b->GetRemoteRecvWindow(), window);
        // The next, unmarked command is taken as usual.
        a->Machine().SendKivInternalMsg(Be32(8192).data(), 4, KIV_INTERNAL_CMD_WNDUPDATE);
        ASSERT_TRUE(p.RunUntil([&] { return b->GetRemoteRecvWindow() == 8192; }, 500));
        EXPECT_EQ(log.Count("[MpRead]"), 1);
        p.Engine(1).RemoveClient(0);
    }
    base.Expect();
}

}  // namespace
