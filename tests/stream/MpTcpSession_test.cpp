// Multipath connect data, the binding commands' forms, the path list, the
// session registry with its election and the coordinator of a master.

#include "stream/MpTcpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/UdpHead.h"
#include "stream/InterCmd.h"
#include "support/LogCapture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- MpHeadInfo ----

TEST(MpHeadInfo, LayoutKeyAndRefusals) {
    struct Case {
        const char* name;
        MpHeadInfo head;
        int size;
        const char* key;
    };
    MpHeadInfo three;
    three.tick = 0x01020304;
    three.connId = 0x0A0B0C0D;
    three.mode = kMpModeElect;
    three.count = 3;
    three.ids[0] = 0x0101;
    three.ids[1] = 0x0202;
    three.ids[2] = 0xFFFE;
    MpHeadInfo join;
    join.tick = 7;
    join.connId = 0xFFFFFFFF;
    join.masterId = 0x1234;
    join.masterDesId = 0x5678;
    join.mode = kMpModeJoin;
    join.count = 1;
    join.ids[0] = 9;
    MpHeadInfo full = three;
    full.count = kMpMaxPaths;
    for (int i = 0; i < kMpMaxPaths; ++i)
        full.ids[i] = static_cast<uint16_t>(i + 1);
    const Case cases[] = {
        {"three paths", three, 24, "16909060_168496141"},
        {"join", join, 20, "7_4294967295"},
        {"128 paths", full, 18 + 256, "16909060_168496141"},
    };
    for (const Case& c : cases) {
        unsigned char w[512];
        memset(w, 0xEE, sizeof w);
        ASSERT_EQ(MpHeadWrite(c.head, w, sizeof w), c.size) << c.name;
        EXPECT_EQ(KivLoadBe32(w + 0), c.head.tick) << c.name;
        EXPECT_EQ(KivLoadBe32(w + 4), 0u) << c.name;
        EXPECT_EQ(KivLoadBe32(w + 8), c.head.connId) << c.name;
        EXPECT_EQ(KivLoadBe16(w + 12), c.head.masterId) << c.name;
        EXPECT_EQ(KivLoadBe16(w + 14), c.head.masterDesId) << c.name;
        EXPECT_EQ(w[16], c.head.mode) << c.name;
        EXPECT_EQ(w[17], c.head.count) << c.name;
        for (int i = 0; i < c.head.count; ++i)
            EXPECT_EQ(KivLoadBe16(w + 18 + 2 * i), c.head.ids[i]) << c.name << " id " << i;
        EXPECT_EQ(w[c.size], 0xEE) << c.name << ": nothing written past the ids";
        EXPECT_EQ(MpSessionKey(KivLoadBe32(w), KivLoadBe32(w + 8)), c.key) << c.name;
        MpHeadInfo r;
        const char* why = nullptr;
        ASSERT_TRUE(MpHeadRead(w, c.size, &r, &why)) << c.name << ": " << (why ? why : "");
        EXPECT_EQ(r.tick, c.head.tick);
        EXPECT_EQ(r.connId, c.head.connId);
        EXPECT_EQ(r.masterId, c.head.masterId);
        EXPECT_EQ(r.masterDesId, c.head.masterDesId);
        EXPECT_EQ(r.mode, c.head.mode);
        ASSERT_EQ(r.count, c.head.count);
        EXPECT_TRUE(std::equal(r.ids, r.ids + r.count, c.head.ids)) << c.name;
    }
    // The three-path head: ids at 18, 20 and 22, the key of bytes 0 and 8.
    unsigned char w[24];
    ASSERT_EQ(MpHeadWrite(three, w, sizeof w), 24);
    EXPECT_EQ(KivLoadBe16(w + 18), 0x0101);
    EXPECT_EQ(KivLoadBe16(w + 20), 0x0202);
    EXPECT_EQ(KivLoadBe16(w + 22), 0xFFFE);
    // Refusals: too small a buffer, counts outside 1..128, lengths that do
    // not match the count.
    EXPECT_EQ(MpHeadWrite(three, w, 23), 0);
    MpHeadInfo none = three;
    none.count = 0;
    EXPECT_EQ(MpHeadWrite(none, w, sizeof w), 0);
    struct Bad {
        int len;
        uint8_t count;
    } bad[] = {{17, 1}, {18, 0}, {20, 0}, {22, 1}, {24, 2}, {23, 3}, {18 + 2 * 129, 129}};
    for (const Bad& b : bad) {
        std::vector<unsigned char> d(static_cast<size_t>(std::max(b.len, 18)), 0);
        d[17] = b.count;
        MpHeadInfo r;
        const char* why = nullptr;
        EXPECT_FALSE(MpHeadRead(d.data(), b.len, &r, &why)) << b.len << "/" << int(b.count);
        EXPECT_NE(why, nullptr);
    }
    EXPECT_FALSE(MpHeadRead(nullptr, 24, nullptr, nullptr));
}

// ---- the binding commands ----

Bytes Cmd(uint8_t sub, const Bytes& payload) {
    Bytes b(kInterCmdHeadSize);
    KivInterCmdWriteHead(b.data(), kInterCmdMainInternal, sub, static_cast<uint32_t>(payload.size()), 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Be16(uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST(MpCommandForms, SetMpMasterNamesAndUpgrade) {
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
        bool upgrade;
        int nameLen;
    } cases[] = {
        {"plain, no name", Cat({Be16(5), Bytes{0}}), true, false, 0},
        {"upgrade flag", Cat({Be16(5), Bytes{1}}), true, true, 0},
        {"other flag bits", Cat({Be16(5), Bytes{0xFE}}), true, false, 0},
        {"name 3", Cat({Be16(5), Bytes{0}, Be16(3), Bytes{'a', 'b', 'c'}}), true, false, 3},
        {"name 254", Cat({Be16(5), Bytes{1}, Be16(254), Bytes(254, 'n')}), true, true, 254},
        {"name 255 is none", Cat({Be16(5), Bytes{0}, Be16(255), Bytes(255, 'n')}), true, false, 0},
        {"name 0 is none", Cat({Be16(5), Bytes{0}, Be16(0)}), true, false, 0},
        {"name past the data", Cat({Be16(5), Bytes{0}, Be16(4), Bytes{'a'}}), false, false, 0},
        {"short", Cat({Be16(5)}), false, false, 0},
    };
    for (const Case& c : cases) {
        const Bytes b = Cmd(SET_MPMASTER, c.payload);
        InterCmdBase h;
        ASSERT_EQ(KivInterCmdParse(b.data(), static_cast<int>(b.size()), &h), kInterCmdOk) << c.name;
        KivSetMpMasterCmd f;
        const char* bad = KivReadSetMpMaster(h, &f);
        EXPECT_EQ(bad == nullptr, c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(f.masterId, 5) << c.name;
        EXPECT_EQ(f.upgrade, c.upgrade) << c.name;
        EXPECT_EQ(f.nameLen, c.nameLen) << c.name;
    }
}

TEST(MpCommandForms, SubPathMasterPlainFlagAndSilent) {
    const Bytes ids = Cat({Be16(1), Be16(2), Be16(3)});
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
        bool flagForm;
        bool silent;
        int nameLen;
    } cases[] = {
        {"plain, no name", ids, true, false, false, 0},
        {"plain name 4", Cat({ids, Be16(4), Bytes{'p', 'a', 't', 'h'}}), true, false, false, 4},
        {"plain name 255", Cat({ids, Be16(255), Bytes(255, 'x')}), true, false, false, 255},
        {"flag, no name", Cat({ids, Bytes{1}}), true, true, true, 0},
        {"flag, not silent", Cat({ids, Bytes{0}}), true, true, false, 0},
        {"flag name 1 silent", Cat({ids, Bytes{1}, Be16(1), Bytes{'z'}}), true, true, true, 1},
        {"flag name 255", Cat({ids, Bytes{1}, Be16(255), Bytes(255, 'y')}), true, true, true, 255},
        {"plain name past the data", Cat({ids, Be16(9), Bytes{'a'}}), false, false, false, 0},
        {"short", Cat({Be16(1), Be16(2)}), false, false, false, 0},
    };
    for (const Case& c : cases) {
        const Bytes b = Cmd(SUBPATH_MASTER, c.payload);
        InterCmdBase h;
        ASSERT_EQ(KivInterCmdParse(b.data(), static_cast<int>(b.size()), &h), kInterCmdOk) << c.name;
        KivSubPathMasterCmd f;
        const char* bad = KivReadSubPathMaster(h, &f);
        EXPECT_EQ(bad == nullptr, c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(f.masterId, 1) << c.name;
        EXPECT_EQ(f.masterDesId, 2) << c.name;
        EXPECT_EQ(f.subDesId, 3) << c.name;
        EXPECT_EQ(f.flagForm, c.flagForm) << c.name;
        EXPECT_EQ(f.silent, c.silent) << c.name;
        EXPECT_EQ(f.nameLen, c.nameLen) << c.name;
    }
}

// ---- the path list ----

TEST(MpPathList, AddPathCutsLongAddressesAndNumbersPaths) {
    IKivConnectSession* s = CreateConnectSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetSessionCount(), 0);
    const std::string longAddr(70, 'a');
    KivConnectInfo opt;
    opt.flags = 0x40;
    strcpy(opt.pathName, "eth1");
    const uint32_t i1 = s->AddPath(longAddr.c_str(), 5000, "127.0.0.1", 6000, &opt);
    const uint32_t i2 = s->AddPath(nullptr, 0, nullptr, 7, nullptr);
    EXPECT_EQ(i2, i1 + 1) << "the process-wide counter";
    ASSERT_EQ(s->GetSessionCount(), 2);
    const Mp_Info* p = s->GetPath(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->localAddr), std::string(63, 'a'));
    EXPECT_STREQ(p->remoteAddr, "127.0.0.1");
    EXPECT_EQ(p->localPort, 5000);
    EXPECT_EQ(p->remotePort, 6000);
    EXPECT_EQ(p->hasOptions, 1);
    EXPECT_EQ(p->options.flags, 0x40);
    EXPECT_STREQ(p->options.pathName, "eth1");
    const Mp_Info* q = s->GetPath(1);
    EXPECT_EQ(q->localAddr[0], 0);
    EXPECT_EQ(q->hasOptions, 0);
    EXPECT_EQ(s->GetPath(2), nullptr);
    EXPECT_EQ(s->GetPath(-1), nullptr);
    s->ClearPaths();
    EXPECT_EQ(s->GetSessionCount(), 0);
    s->Destroy();
}

// ---- the registry ----

MpHeadInfo Head(uint32_t tick, uint32_t conn) {
    MpHeadInfo h;
    h.tick = tick;
    h.connId = conn;
    h.mode = kMpModeElect;
    return h;
}

TEST(MpSessionManager, RegisterFindElectRemove) {
    CMpSessionManager reg;
    const uint16_t ids[] = {11, 12, 13};
    LogCapture log;
    const std::string key = reg.RegisterSession(Head(100, 7), ids, 3);
    EXPECT_EQ(key, "100_7");
    EXPECT_EQ(log.Count("[RegSession] key=100_7 sids_count=3"), 1);
    // A second registration of the key keeps the first entry.
    EXPECT_EQ(reg.RegisterSession(Head(100, 7), ids, 1), "");
    MpSessionInfo s;
    ASSERT_EQ(reg.FindSession(key, &s), 1);
    EXPECT_EQ(s.ids, (std::vector<uint16_t>{11, 12, 13}));
    EXPECT_EQ(s.masterTag, 0u);
    uint16_t m = 99;
    EXPECT_EQ(reg.TryElectMaster("never", 11, &m), 0);
    EXPECT_EQ(m, 0) << "a key never registered";
    EXPECT_EQ(reg.TryElectMaster(key, 12, &m), 1);
    EXPECT_EQ(reg.TryElectMaster(key, 11, &m), 0);
    EXPECT_EQ(m, 12);
    ASSERT_EQ(reg.FindSession(key, &s), 1);
    EXPECT_EQ(s.masterTag, 0x80000000ull | 12);
    EXPECT_EQ(s.masterId, 12);
    EXPECT_EQ(s.electCount, 1);
    EXPECT_EQ(reg.Size(), 1);
    EXPECT_EQ(reg.RemoveSession(key), 1);
    EXPECT_EQ(reg.RemoveSession(key), 0);
    EXPECT_EQ(reg.FindSession(key, &s), 0);
    EXPECT_EQ(reg.Size(), 0);
}

TEST(MpSessionManager, EightThreadsElectOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    CMpSessionManager reg;
    for (int round = 0; round < kRounds; ++round) {
        uint16_t ids[kThreads];
        for (int i = 0; i < kThreads; ++i)
            ids[i] = static_cast<uint16_t>(i + 1);
        const std::string key = reg.RegisterSession(Head(static_cast<uint32_t>(round), 1), ids, kThreads);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        int won[kThreads] = {};
        uint16_t seen[kThreads] = {};
        std::vector<std::thread> ts;
        for (int i = 0; i < kThreads; ++i) {
            ts.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                won[i] = reg.TryElectMaster(key, ids[i], &seen[i]);
            });
        }
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go.store(true);
        for (std::thread& t : ts)
            t.join();
        int winners = 0;
        uint16_t winner = 0;
        for (int i = 0; i < kThreads; ++i) {
            if (won[i]) {
                ++winners;
                winner = ids[i];
            }
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        for (int i = 0; i < kThreads; ++i)
            if (!won[i])
                EXPECT_EQ(seen[i], winner) << "round " << round;
        MpSessionInfo s;
        ASSERT_EQ(reg.FindSession(key, &s), 1);
        EXPECT_EQ(s.electCount, 1);
        EXPECT_EQ(s.masterId, winner);
        reg.RemoveSession(key);
    }
    EXPECT_EQ(reg.Size(), 0);
}

// ---- the coordinator ----

TEST(MpEventCoord, Transitions) {
    struct Step {
        const char* op;
        uint16_t id;
        int result;  // -1: none
        int broken;  // OnSubDisconnected's second value
        int64_t state;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"master ready, subs join and go",
         {{"master", 0, -1, 0, 1},
          {"connecting", 5, 1, 0, 1},
          {"connecting", 3, 1, 0, 1},
          {"disconnected", 5, 1, 0, 1},
          {"count", 0, 1, 0, 1}}},
        {"master lost with subs waits, the last sub ends it once",
         {{"master", 0, -1, 0, 1},
          {"connecting", 2, 1, 0, 1},
          {"connecting", 4, 1, 0, 1},
          {"master-lost", 0, 1, 0, 3},
          {"disconnected", 2, 1, 0, 3},
          {"disconnected", 4, 1, 1, 0},
          {"disconnected", 4, 1, 0, 0}}},
        {"master lost without subs goes idle", {{"master", 0, -1, 0, 1}, {"master-lost", 0, 0, 0, 0}}},
        {"idle allows with a warning", {{"connecting", 9, 1, 0, 0}, {"count", 0, 1, 0, 0}}},
        {"waiting for the master defers until it is ready",
         {{"wait", 0, -1, 0, 2},
          {"connecting", 7, 0, 0, 2},
          {"connecting", 6, 0, 0, 2},
          {"master", 0, -1, 0, 1},
          {"flush", 0, 2, 0, 1},
          {"flush", 0, 0, 0, 1},
          {"count", 0, 2, 0, 1}}},
        {"reset empties everything",
         {{"connecting", 1, 1, 0, 0}, {"master", 0, -1, 0, 1}, {"reset", 0, -1, 0, 0}, {"count", 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        CMpEventCoord co;
        std::vector<uint16_t> flushed;
        for (const Step& s : c.steps) {
            const std::string op = s.op;
            int r = -1, b = 0;
            if (op == "master") {
                co.OnMasterConnected();
            } else if (op == "master-lost") {
                r = co.OnMasterDisconnected();
            } else if (op == "connecting") {
                r = co.OnSubConnecting(s.id);
            } else if (op == "disconnected") {
                const std::pair<int, int> p = co.OnSubDisconnected(s.id);
                r = p.first;
                b = p.second;
            } else if (op == "flush") {
                flushed.clear();
                r = co.FlushPendingConnects(&flushed);
            } else if (op == "wait") {
                co.EnterWaitMaster();
            } else if (op == "reset") {
                co.Reset();
            } else if (op == "count") {
                r = co.GetSubCount();
            }
            EXPECT_EQ(r, s.result) << c.name << ": " << op << " " << s.id;
            EXPECT_EQ(b, s.broken) << c.name << ": " << op << " " << s.id;
            EXPECT_EQ(co.GetState(), s.state) << c.name << ": " << op << " " << s.id;
            if (op == "flush" && r == 2)
                EXPECT_EQ(flushed, (std::vector<uint16_t>{6, 7})) << "ascending";
        }
    }
}

TEST(MpEventCoord, IdsAscendingAndLogLines) {
    CMpEventCoord co;
    for (uint16_t id : {40, 3, 17, 65535, 0})
        co.AddSubStream(id);
    co.AddSubStream(17);
    std::vector<uint16_t> ids;
    co.GetAllSubIds(&ids);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 3, 17, 40, 65535}));
    EXPECT_TRUE(co.HasSub(40));
    co.RemoveSubStream(40);
    EXPECT_FALSE(co.HasSub(40));
    LogCapture log;
    co.OnMasterConnected();
    EXPECT_EQ(log.Count("[MpCoord] Master connected, state=MASTER_READY, pending=0"), 1);
    EXPECT_EQ(co.OnMasterDisconnected(), 1);
    EXPECT_EQ(log.Count("[MpCoord] Master disconnected, waiting for 4 subs"), 1);
    EXPECT_TRUE(co.IsWaiting());
    co.ClearAllSubStreams();
    EXPECT_EQ(co.GetSubCount(), 0);
    EXPECT_TRUE(co.IsWaiting()) << "the state stays";
}

// Paths binding while the master becomes ready: each is reported exactly
// once, by itself or by the flush.
TEST(MpEventCoord, DeferredPathsAreReportedOnceUnderARace) {
    for (int round = 0; round < 200; ++round) {
        CMpEventCoord co;
        co.EnterWaitMaster();
        constexpr int kSubs = 6;
        std::atomic<int> reported[kSubs] = {};
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int i = 0; i < kSubs; ++i) {
            ts.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                if (co.OnSubConnecting(static_cast<uint16_t>(i)))
                    reported[i].fetch_add(1);
            });
        }
        go.store(true);
        co.OnMasterConnected();
        std::vector<uint16_t> flushed;
        co.FlushPendingConnects(&flushed);
        for (std::thread& t : ts)
            t.join();
        for (uint16_t id : flushed)
            reported[id].fetch_add(1);
        // Nobody is left waiting once the master is ready.
        flushed.clear();
        EXPECT_EQ(co.FlushPendingConnects(&flushed), 0) << "round " << round;
        for (int i = 0; i < kSubs; ++i)
            EXPECT_EQ(reported[i].load(), 1) << "round " << round << " sub " << i;
        EXPECT_EQ(co.GetSubCount(), kSubs) << "round " << round;
    }
}

}  // namespace
