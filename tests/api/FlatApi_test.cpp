// The flat interface over two instances on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/KivApi.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/LogCapture.h"
#include "tembrix/IKivTools.h"
#include "tembrix/KivGlobalCfg.h"
#include "tembrix/kivapi.h"

namespace {

using Clock = std::chrono::steady_clock;

int PortOf(KivApi* api) {
    unsigned char a[128];
    KivGetLocalAddr(api, a);
    sockaddr_in s;
    memcpy(&s, a, sizeof(s));
    return ntohs(s.sin_port);
}

// Pulls (waiting on the instance's wake event) until done says so; every
// record goes to take, which frees it. The limit only guards against a hang.
bool PullUntil(KivApi* api, const std::function<void(KivEventCtx&)>& take, const std::function<bool()>& done,
               int limitMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    KivEventCtx evs[64];
    // The condition is tested between batches, so take can receive records beyond the one that
    // fulfils it. If it holds at the start, nothing is pulled and the result is true.
    while (!done()) {
        if (Clock::now() > end)
            return false;
        // Waits at most 200 ms per round, so the time limit is noticed soon after it passes even
        // when no record arrives.
        const int n = KivGetEvent(api, evs, 64, 200);
        for (int i = 0; i < n; ++i)
            take(evs[i]);
    }
    return true;
}

// Two connected instances with what each has received so far. The data and the broken counts add
// up over the whole life of the pair, and the destructor shuts both instances down even when an
// ASSERT leaves the test early.
struct Pair {
    KivApi* server = KivSocket("127.0.0.1", 0, 4, 2);
    KivApi* client = KivSocket("127.0.0.1", 0, 4, 2);
    unsigned short cid = 0;  // the client's stream
    unsigned short sid = 0;  // the server's stream
    std::string serverData, clientData;
    int serverBroken = 0, clientBroken = 0;

    bool Connect(int wait = 1) {
        if (!server || !client)
            return false;
        // A waiting connect returns 1 and fills cid itself; a connect without waiting returns 0,
        // and cid is then learned from the ConnectOK record.
        if (wait) {
            if (KivConnect(client, "127.0.0.1", PortOf(server), nullptr, 0, 0, 0, 0, 5, 1, &cid) != 1)
                return false;
        } else {
            if (KivConnect(client, "127.0.0.1", PortOf(server), nullptr, 0, 0, 0, 0, 5, 0, nullptr) != 0)
                return false;
        }
        bool cok = false, sok = false;
        auto onClient = [&](KivEventCtx& e) {
            if (e.event == KivEvent_ConnectOK) {
                cok = true;
                cid = e.streamId;
            }
            Collect(e, clientData, clientBroken);
        };
        auto onServer = [&](KivEventCtx& e) {
            if (e.event == KivEvent_ConnectOK) {
                sok = true;
                sid = e.streamId;
                EXPECT_EQ(+e.linkDirect, +0);
            }
            Collect(e, serverData, serverBroken);
        };
        // Both ConnectOK records are consumed here, also after a waiting connect; otherwise they
        // would turn up in the first pull of the test that follows.
        return PullUntil(client, onClient, [&] { return cok; }) && PullUntil(server, onServer, [&] { return sok; });
    }
    // Takes one record: appends the bytes of a read, counts a broken stream and frees the record,
    // so callers must not touch it afterwards.
    static void Collect(KivEventCtx& e, std::string& data, int& broken) {
        // The unary plus hands the gtest macro a copy of the value instead of a reference to the
        // record's field.
        EXPECT_EQ(+e.streamId, +e.streamId2);
        if (e.event == KivEvent_StreamRead) {
            std::string s(e.len, '\0');
            EXPECT_EQ(KivRecv(&e, reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(e.len)),
                      static_cast<int>(e.len));
            data += s;
        }
        if (e.event == KivEvent_StreamBroken)
            ++broken;
        EXPECT_EQ(KivEventFree(&e), 0);
    }
    // n is the total since serverData was last empty, not the amount still to come. If that much
    // is already there it returns true without pulling.
    bool ServerGets(size_t n) {
        return PullUntil(
            server, [&](KivEventCtx& e) { Collect(e, serverData, serverBroken); },
            [&] { return serverData.size() >= n; });
    }
    bool ClientGets(size_t n) {
        return PullUntil(
            client, [&](KivEventCtx& e) { Collect(e, clientData, clientBroken); },
            [&] { return clientData.size() >= n; });
    }
    ~Pair() {
        KivShutDown(client);
        KivShutDown(server);
    }
};

// The returned stream comes with a hold on its life: tests give it back with ReleaseLife once they
// are done with the pointer.
IKivTcp* StreamOf(KivApi* api, unsigned short id) { return api->m_pEngine->GetClientByStreamID(id); }

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(FlatApi, ConnectWaitingAndNotThenBytesBothWaysInEverySendMode) {
    for (int wait : {1, 0}) {
        // Each round gets its own pair because the send in mode 2 at the end closes the stream.
        Pair p;
        ASSERT_TRUE(p.Connect(wait)) << "wait " << wait;
        EXPECT_EQ(KivIsConnected(p.client, p.cid), 1);
        EXPECT_EQ(KivGetClientsCount(p.server), 1);
        std::string expectS, expectC;
        // Mode 2 is left out of this loop since it would end the stream before the remaining
        // sends.
        for (int mode : {0, 1, 3, 7}) {
            const std::string a = "to-server-" + std::to_string(mode) + ";";
            const std::string b = "to-client-" + std::to_string(mode) + ";";
            ASSERT_EQ(KivSend(p.client, p.cid, U(a.c_str()), static_cast<int>(a.size()), mode),
                      static_cast<int>(a.size()));
            ASSERT_EQ(KivSend(p.server, p.sid, U(b.c_str()), static_cast<int>(b.size()), mode),
                      static_cast<int>(b.size()));
            expectS += a;
            expectC += b;
            // Waits for running totals: each message to the server is 12 bytes, such as
            // "to-server-0;", so the four rounds wait for 12, 24, 36 and 48.
            ASSERT_TRUE(p.ServerGets(expectS.size()));
            ASSERT_TRUE(p.ClientGets(expectC.size()));
        }
        EXPECT_EQ(p.serverData, expectS);
        EXPECT_EQ(p.clientData, expectC);
        // A blocking send of more than one datagram.
        std::string big(200000, 'x');
        // A repeating alphabet makes lost or shifted pieces visible in the comparison, which a
        // string of equal bytes would hide.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(KivBlockSend(p.client, p.cid, U(big.c_str()), static_cast<int>(big.size())),
                  static_cast<int>(big.size()));
        ASSERT_TRUE(p.ServerGets(expectS.size() + big.size()));
        EXPECT_EQ(p.serverData.substr(expectS.size()), big);
        // Mode 2 sends, then closes: the peer sees the data, then broken.
        ASSERT_EQ(KivSend(p.client, p.cid, U("last"), 4, 2), 4);
        // The broken record is queued behind the data, so once it has been counted serverData
        // already ends with the last bytes sent.
        ASSERT_TRUE(PullUntil(
            p.server, [&](KivEventCtx& e) { Pair::Collect(e, p.serverData, p.serverBroken); },
            [&] { return p.serverBroken > 0; }));
        EXPECT_EQ(p.serverData.substr(p.serverData.size() - 4), "last");
    }
}

TEST(FlatApi, CloseGivesThePeerBrokenAndSendsAreRefusedAfter) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(KivClose(p.client, p.cid), 0);
    ASSERT_TRUE(PullUntil(
        p.server, [&](KivEventCtx& e) { Pair::Collect(e, p.serverData, p.serverBroken); },
        [&] { return p.serverBroken > 0; }));
    EXPECT_EQ(p.serverBroken, 1);
    int r = KivSend(p.client, p.cid, U("x"), 1, 0);
    // -2 is the result for an id without a stream. -1 is accepted too, because the test does not
    // fix how far the closing has got when the send is made.
    EXPECT_TRUE(r == -1 || r == -2) << r;
    r = KivSend(p.server, p.sid, U("x"), 1, 0);
    EXPECT_TRUE(r == -1 || r == -2) << r;
}

TEST(FlatApi, FramesOfEachKindReadWithRecvFrame) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    struct Case {
        int video, key, extra;
    } cases[] = {{1, 1, 5}, {1, 0, 2}, {0, 1, 0}, {0, 0, 7}};
    // The four cases cover both values of each flag, each with a different extra, so a value left
    // over from an earlier frame would be noticed.
    for (const Case& c : cases) {
        const std::string payload = "frame-" + std::to_string(c.video) + std::to_string(c.key);
        ASSERT_EQ(KivSendFrame(p.client, p.cid, c.video, c.key, U(payload.c_str()), static_cast<int>(payload.size()),
                               c.extra),
                  static_cast<int>(payload.size()));
        bool got = false;
        ASSERT_TRUE(PullUntil(
            p.server,
            [&](KivEventCtx& e) {
                if (e.event == KivEvent_StreamRead) {
                    // Without a buffer the call returns the size needed: the payload plus an
                    // 8-byte header, here 8 + 8 = 16 for "frame-11".
                    const int whole = KivRecvFrame(&e, nullptr, nullptr, nullptr, 1, nullptr);
                    EXPECT_EQ(whole, static_cast<int>(payload.size()) + 8);
                    unsigned char small[4];
                    // A buffer that is too small is refused without using up the record: the full
                    // read below still succeeds on the same event.
                    EXPECT_EQ(KivRecvFrame(&e, nullptr, nullptr, small, 4, nullptr), -1);
                    std::vector<unsigned char> buf(static_cast<size_t>(whole));
                    int video = -1, key = -1, extra = -1;
                    // Needs room for header and payload but returns the payload length alone, with
                    // the payload at the start of the buffer.
                    EXPECT_EQ(KivRecvFrame(&e, &video, &key, buf.data(), whole, &extra),
                              static_cast<int>(payload.size()));
                    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(payload.size())), payload);
                    EXPECT_EQ(video, c.video);
                    EXPECT_EQ(key, c.key);
                    EXPECT_EQ(extra, c.extra);
                    got = true;
                }
                KivEventFree(&e);
            },
            [&] { return got; }));
    }
}

// Records injected through the sink, as the engine's threads produce them.
void Inject(KivApi* api, IKivTcp* t, uint32_t seq) {
    // The payload is the counter in host byte order; the puller copies the four bytes back into a
    // uint32_t to check the order.
    api->OnStreamRead(t, reinterpret_cast<const unsigned char*>(&seq), 4);
}

TEST(FlatApi, PullLimitsInstanceRecordFirstAndAtMost1024PerStream) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    IKivTcp* t = StreamOf(p.server, p.sid);
    ASSERT_NE(t, nullptr);
    for (uint32_t i = 0; i < 5000; ++i)
        Inject(p.server, t, i);
    // Queued after 5000 stream records, yet the first pull must return it: records of the instance
    // go ahead of those of streams.
    p.server->OnP2pTsFaild(0, 7, "peer", 0, "NO USER");
    std::vector<KivEventCtx> out(4000);
    // max 1: the instance record alone.
    ASSERT_EQ(KivGetEvent(p.server, out.data(), 1, 0), 1);
    EXPECT_EQ(+out[0].event, +KivEvent_P2pFaild);
    EXPECT_EQ(+out[0].p2pIndex, +7);
    EXPECT_EQ(+out[0].noUser, +1);
    // The record belongs to no stream, so its stream id is 0.
    EXPECT_EQ(+out[0].streamId, +0);
    EXPECT_EQ(KivEventFree(&out[0]), 0);
    uint32_t next = 0;
    // next runs on across pulls, so this checks the order between batches as well as inside them:
    // the first full batch holds 0 to 1023, the second 1024 to 2047.
    auto check = [&](int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t v = 0;
            EXPECT_EQ(KivRecv(&out[static_cast<size_t>(i)], reinterpret_cast<unsigned char*>(&v), 4), 4);
            EXPECT_EQ(v, next++);
            KivEventFree(&out[static_cast<size_t>(i)]);
        }
    };
    // The array has room for 4000 and 5000 records are queued, so 1024 can come only from the
    // limit per stream.
    const int n = KivGetEvent(p.server, out.data(), 4000, 0);
    EXPECT_EQ(n, 1024);
    check(n);
    // Still registered: the next pull finds records without waiting.
    const auto t0 = Clock::now();
    // The allowed wait is 60 s and the bound below 30 s: a pull that slept until its time-out
    // although records were queued would fail.
    const int m = KivGetEvent(p.server, out.data(), 4000, 60000);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(m, 1024);
    check(m);
    // 5000 - 2048 = 2952 records are left, at least three more pulls at 1024 each. The ASSERT ends
    // the test if a pull comes back empty.
    while (next < 5000) {
        const int k = KivGetEvent(p.server, out.data(), 4000, 1000);
        ASSERT_GT(k, 0);
        check(k);
    }
    t->ReleaseLife();
}

TEST(FlatApi, FourPullersGetEachRecordOnceAndEachStreamInOrder) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    // Starts with the stream Pair has already connected; seven more make eight.
    std::vector<unsigned short> ids{p.sid};
    for (int i = 0; i < 7; ++i) {
        unsigned short id = 0;
        ASSERT_EQ(KivConnect(p.client, "127.0.0.1", PortOf(p.server), nullptr, 0, 0, 0, 0, 5, 1, &id), 1);
    }
    // The server's streams come with their connect records.
    size_t connects = 1;
    // connects starts at 1 because Pair consumed the first stream's record. The ids gathered here
    // are the server's own, which the client's connect calls do not return.
    ASSERT_TRUE(PullUntil(
        p.server,
        [&](KivEventCtx& e) {
            if (e.event == KivEvent_ConnectOK) {
                ids.push_back(e.streamId);
                ++connects;
            }
            KivEventFree(&e);
        },
        [&] { return connects == 8; }));
    std::vector<IKivTcp*> streams;
    for (unsigned short id : ids)
        streams.push_back(StreamOf(p.server, id));
    // 3000 records on each of 8 streams make 24000, the total at which the pullers stop.
    constexpr uint32_t kPer = 3000;
    std::atomic<bool> producing{true};
    std::atomic<uint64_t> total{0};
    std::mutex m;
    std::map<uint16_t, std::vector<uint32_t>> seen;  // per stream, in delivery order per puller batch
    std::atomic<int> orderErrors{0};
    std::vector<std::thread> pullers;
    for (int k = 0; k < 4; ++k)
        pullers.emplace_back([&] {
            KivEventCtx evs[256];
            while (total.load() < kPer * streams.size()) {
                // The short wait lets a puller that finds nothing look at total again, so it ends
                // once the others have taken the last records.
                const int n = KivGetEvent(p.server, evs, 256, 50);
                // Starts empty for each pull: two pullers can hold batches of the same stream and
                // reach the mutex in either order, so the order can be judged only within one
                // pull.
                std::map<uint16_t, uint32_t> lastInPull;
                // Locked after the pull, so the four threads do compete inside KivGetEvent; the
                // mutex protects the shared map.
                std::lock_guard<std::mutex> g(m);
                for (int i = 0; i < n; ++i) {
                    uint32_t v = 0;
                    KivRecv(&evs[i], reinterpret_cast<unsigned char*>(&v), 4);
                    auto it = lastInPull.find(evs[i].streamId);
                    // Requires the direct successor, not just a larger number: a gap would mean
                    // that another puller got records out of the middle of this batch.
                    if (it != lastInPull.end() && it->second + 1 != v)
                        orderErrors++;
                    lastInPull[evs[i].streamId] = v;
                    seen[evs[i].streamId].push_back(v);
                    KivEventFree(&evs[i]);
                    total++;
                }
            }
        });
    std::vector<std::thread> producers;
    for (IKivTcp* t : streams)
        producers.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPer; ++i)
                Inject(p.server, t, i);
        });
    for (auto& th : producers)
        th.join();
    producing = false;
    for (auto& th : pullers)
        th.join();
    EXPECT_EQ(orderErrors.load(), 0);
    for (unsigned short id : ids) {
        std::vector<uint32_t>& s = seen[id];
        // Batches were added in whatever order the pullers got the mutex. Sorted, they must be
        // exactly 0 to 2999, which rules out lost and doubled records.
        std::sort(s.begin(), s.end());
        ASSERT_EQ(s.size(), kPer) << id;
        for (uint32_t i = 0; i < kPer; ++i)
            ASSERT_EQ(s[i], i) << id;
    }
    for (IKivTcp* t : streams)
        t->ReleaseLife();
}

TEST(FlatApi, RecordsHoldTheirStreamAndShutdownWithQueuedRecordsLeavesNothing) {
    kivtest::WarmEngines warm;
    // Taken before the pair exists and checked after the inner block has destroyed it, so it
    // covers everything the two instances create.
    kivtest::EngineBaseline base;
    {
        Pair p;
        ASSERT_TRUE(p.Connect());
        IKivTcp* t = StreamOf(p.server, p.sid);
        ASSERT_NE(t, nullptr);
        for (uint32_t i = 0; i < 10; ++i)
            Inject(p.server, t, i);
        KivEventCtx ev[2];
        // Two of the ten records are pulled and kept unfreed; the other eight stay queued for the
        // moment.
        ASSERT_EQ(KivGetEvent(p.server, ev, 2, 0), 2);
        // Gives up the test's own hold, so that from here on it is the records that keep the
        // stream.
        t->ReleaseLife();
        // The peer closes: the held records keep the stream from its final release.
        KivClose(p.client, p.cid);
        bool broken = false;
        ASSERT_TRUE(PullUntil(
            p.server,
            [&](KivEventCtx& e) {
                broken = broken || e.event == KivEvent_StreamBroken;
                KivEventFree(&e);
            },
            [&] { return broken; }));
        // Reaches the stream through the held record's buffer, although the peer has closed and
        // the test has released its pointer. The slot must still hold the stream's queue.
        uint64_t* track = static_cast<CKivTcp*>(ev[0].buff->GetPoint(0))->GetKivTrackData();
        EXPECT_NE(track[kApiSlotQueue], 0u);
        EXPECT_EQ(KivEventFree(&ev[0]), 0);
        EXPECT_EQ(KivEventFree(&ev[1]), 0);
        // A null record is an error, while a zeroed record without a buffer is accepted and
        // returns 0.
        EXPECT_EQ(KivEventFree(nullptr), -1);
        KivEventCtx empty{};
        EXPECT_EQ(KivEventFree(&empty), 0);
        // Now records queued and streams connected at shutdown.
        unsigned short id = 0;
        // A second stream is needed because the first one was closed above. From here on nobody
        // pulls, so the shutdown has to drop whatever is queued.
        ASSERT_EQ(KivConnect(p.client, "127.0.0.1", PortOf(p.server), nullptr, 0, 0, 0, 0, 5, 1, &id), 1);
        ASSERT_EQ(KivSend(p.client, id, U("pending"), 7, 0), 7);
        IKivTcp* c = StreamOf(p.client, id);
        for (uint32_t i = 0; i < 100; ++i)
            Inject(p.client, c, i);
        c->ReleaseLife();
    }
    base.ExpectSettled();
}

TEST(FlatApi, ReconnectKeepsTheQueuedRecords) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    IKivTcp* t = StreamOf(p.server, p.sid);
    Inject(p.server, t, 1);
    // The list is compared by pointer: the second connect event must reuse the stream's queue, as
    // a new one would lose the record injected before.
    IKivFifoList* q = GetTcpList(t);
    p.server->OnStreamConnect(t, 0);  // a reconnect's second connect event
    EXPECT_EQ(GetTcpList(t), q);
    KivEventCtx ev[4];
    ASSERT_EQ(KivGetEvent(p.server, ev, 4, 0), 2);
    // The read was queued first and so comes before the second ConnectOK.
    EXPECT_EQ(+ev[0].event, +KivEvent_StreamRead);
    EXPECT_EQ(+ev[1].event, +KivEvent_ConnectOK);
    KivEventFree(&ev[0]);
    KivEventFree(&ev[1]);
    t->ReleaseLife();
}

TEST(FlatApi, MissingStreamAndNoEngineResultsAndLogLines) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    LogCapture log;
    const unsigned short none = 0xfff0;
    unsigned char out[128];
    // Each row is called once with a null instance and once with a valid instance and an unused
    // id; the two results are checked separately because some functions tell the cases apart, such
    // as KivSend with -1 and -2.
    struct Case {
        const char* name;
        std::function<long(KivApi*, unsigned short)> call;
        long noEngine, noStream;
        bool logs;
    } cases[] = {
        {"KivSend", [](KivApi* a, unsigned short i) { return KivSend(a, i, U("x"), 1, 0); }, -1, -2, false},
        {"KivBlockSend", [](KivApi* a, unsigned short i) { return KivBlockSend(a, i, U("x"), 1); }, -1, -2, false},
        {"KivGetRemainNumber", [](KivApi* a, unsigned short i) { return (long)KivGetRemainNumber(a, i); }, -1, -2,
         false},
        {"KivSendFrame", [](KivApi* a, unsigned short i) { return KivSendFrame(a, i, 1, 1, U("x"), 1, 0); }, -1, -1,
         true},
        {"KivSendFile", [](KivApi* a, unsigned short i) { return KivSendFile(a, i, "/nonexistent"); }, -1, -1, true},
        {"KivClose", [](KivApi* a, unsigned short i) { return KivClose(a, i); }, -1, -1, true},
        {"KivIsConnected", [](KivApi* a, unsigned short i) { return KivIsConnected(a, i); }, 0, 0, true},
        {"KivIsableToSend", [](KivApi* a, unsigned short i) { return KivIsableToSend(a, i); }, -1, -1, true},
        {"KivWaitForSend", [](KivApi* a, unsigned short i) { return KivWaitForSend(a, i, 1); }, -1, -1, true},
        {"KivRecvWindow", [](KivApi* a, unsigned short i) { return KivRecvWindow(a, i, 0); }, -1, -1, true},
        {"KivGetRemoteAddr", [&](KivApi* a, unsigned short i) { return KivGetRemoteAddr(a, i, out); }, -1, -1, true},
        {"KivGet3WAddr", [&](KivApi* a, unsigned short i) { return KivGet3WAddr(a, i, out); }, -1, -1, true},
        {"KivGetLinkType", [](KivApi* a, unsigned short i) { return KivGetLinkType(a, i); }, -1, -1, true},
        {"KivGetUserData", [](KivApi* a, unsigned short i) { return (long)KivGetUserData(a, i); }, 0, 0, true},
        {"KivGetRemoteInitData", [&](KivApi* a, unsigned short i) { return KivGetRemoteInitData(a, i, out); }, -1, -1,
         true},
        {"KivGetOption", [&](KivApi* a, unsigned short i) { return KivGetOption(a, i, 0, out, 4); }, -1, -1, true},
        {"KivP2pConnect", [](KivApi* a, unsigned short i) { return KivP2pConnect(a, i, "peer", 0, 0, 0, 0, 0); }, -1,
         -1, false},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(c.call(nullptr, p.sid), c.noEngine) << c.name;
        EXPECT_EQ(c.call(p.server, none), c.noStream) << c.name;
        // The count covers both calls of the row, so a function that logs must write this line
        // once in total, not once per call.
        EXPECT_EQ(log.Count("Warning ,s is NULL"), c.logs ? 1 : 0) << c.name;
    }
    EXPECT_EQ(KivGetClientsCount(nullptr), -1);
    EXPECT_EQ(KivGetTransFormLinksCount(nullptr), -1);
    // One line for each of the two calls with a null instance just above.
    EXPECT_EQ(log.Count("Warning ,sListen is NULL"), 2);
    EXPECT_EQ(KivGetTransFormLinksCount(p.server), 0);
    EXPECT_EQ(KivGetEvent(nullptr, nullptr, 1, 0), -1);
    KivEventCtx ev{};
    EXPECT_EQ(KivRecv(&ev, out, 1), -1);
    EXPECT_EQ(KivGetFileInfo(nullptr, &ev, nullptr, nullptr, nullptr, nullptr), -1);
    // With a stream id set but still no buffer, the call gets as far as the check that logs a
    // wrong event.
    ev.streamId = p.sid;
    log.Clear();
    EXPECT_EQ(KivGetFileInfo(p.server, &ev, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(log.Count("Warning ,pEvent is wrong"), 1);
    KivSetUserData(p.server, p.sid, 77);
    EXPECT_EQ(KivGetUserData(p.server, p.sid), 77u);
    EXPECT_EQ(KivGetRemoteAddr(p.server, p.sid, out), 0);
    sockaddr_in s;
    memcpy(&s, out, sizeof(s));
    EXPECT_EQ(s.sin_family, AF_INET);
    // The call fills 128 bytes, with zeros after the address, so callers must pass a buffer of at
    // least that size.
    for (int i = 28; i < 128; ++i)
        EXPECT_EQ(out[i], 0);
}

TEST(FlatApi, OptionCodes) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    LogCapture log;
    unsigned char v[64];
    // These codes need 4 bytes, so a length of 3 is refused.
    EXPECT_EQ(KivGetOption(p.client, p.cid, 0, v, 3), -1);
    for (int code : {0, 5, 13})
        EXPECT_EQ(KivGetOption(p.client, p.cid, code, v, 4), 0) << code;
    // These codes yield 8-byte values: 7 is refused and 8 accepted.
    for (int code : {1, 2, 3, 4, 6, 9}) {
        EXPECT_EQ(KivGetOption(p.client, p.cid, code, v, 7), -1) << code;
        EXPECT_EQ(KivGetOption(p.client, p.cid, code, v, 8), 0) << code;
    }
    uint64_t u = 0;
    ASSERT_EQ(KivGetOption(p.client, p.cid, 6, &u, 8), 0);
    EXPECT_EQ(u, 0u);
    IKivTcp* t = StreamOf(p.client, p.cid);
    // The first rate needs 33 bits. The config slot keeps the low 32, so 0x100000123 is stored as
    // 0x123, which is 291.
    const uint64_t rates[3] = {0x100000123ull, 5000000, 1000};
    const int slots[3] = {12, 6, 7};
    for (int i = 0; i < 3; ++i) {
        u = rates[i];
        // Despite its name the call sets a value for these codes: 10, 11 and 12 read u and write
        // config slots 12, 6 and 7.
        EXPECT_EQ(KivGetOption(p.client, p.cid, 10 + i, &u, 8), 0);
        EXPECT_EQ(t->GetKivCfg()[slots[i]], static_cast<int32_t>(rates[i] & 0xffffffffu));
    }
    int32_t to = 30;
    EXPECT_EQ(KivGetOption(p.client, p.cid, 14, &to, 4), 0);
    // No SN, no password on a plain stream: success without copying.
    EXPECT_EQ(KivGetOption(p.client, p.cid, 7, v, 0), 0);
    EXPECT_EQ(KivGetOption(p.client, p.cid, 8, v, 0), 0);
    const int32_t before = t->GetKivCfg()[3];
    // With a length of 0 this code succeeds but leaves config slot 3 as it was.
    EXPECT_EQ(KivGetOption(p.client, p.cid, 15, v, 0), 0);
    EXPECT_EQ(t->GetKivCfg()[3], before);
    KivSetGameMode(p.client, p.cid);
    EXPECT_EQ(t->GetKivCfg()[8], 1);
    // A size of 0 asks for the window in force instead of setting one.
    EXPECT_EQ(KivRecvWindow(p.client, p.cid, 0), t->GetFlowControlWindow());
    EXPECT_EQ(KivIsableToSend(p.client, p.cid), 1);
    t->ReleaseLife();
}

TEST(FlatApi, UnsafeInputIsRefused) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    // A frame shorter than its header.
    IKivTcp* t = StreamOf(p.server, p.sid);
    // Injected directly because KivSendFrame puts its 8-byte header in front of the payload and so
    // could not produce a frame of 3 bytes.
    p.server->OnStreamRead(t, U("abc"), 3);
    KivEventCtx ev;
    ASSERT_EQ(KivGetEvent(p.server, &ev, 1, 0), 1);
    unsigned char dst[64];
    int video = 9, key = 9, extra = 9;
    EXPECT_EQ(KivRecvFrame(&ev, &video, &key, dst, sizeof(dst), &extra), -1);
    // A capacity of 0 has its own result, -2. Neither refusal uses up bytes, as the partial reads
    // below still begin at the "a".
    EXPECT_EQ(KivRecvFrame(&ev, &video, &key, dst, 0, &extra), -2);
    // Read in parts.
    EXPECT_EQ(KivRecv(&ev, dst, 2), 2);
    // Without a target the call reports the bytes left, here the "c", and does not advance; the
    // next read still gets it.
    EXPECT_EQ(KivRecv(&ev, nullptr, 5), 1);
    EXPECT_EQ(KivRecv(&ev, dst, 5), 1);
    EXPECT_EQ(dst[0], 'c');
    EXPECT_EQ(KivRecv(&ev, dst, 5), 0);
    KivEventFree(&ev);
    // Peer connect data above what a conforming peer sends.
    std::vector<unsigned char> big(2000, 0xab);
    CKivTcp* c = static_cast<CKivTcp*>(t);
    // 1024 bytes is the largest amount handed out and 2000 is refused. The buffer has 64 bytes to
    // spare beyond that limit.
    c->Machine().Stream()->SetRemoteConnectData(big.data(), 1024);
    std::vector<unsigned char> out(1024 + 64, 0);
    EXPECT_EQ(KivGetRemoteInitData(p.server, p.sid, out.data()), 1024);
    c->Machine().Stream()->SetRemoteConnectData(big.data(), 2000);
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(KivGetRemoteInitData(p.server, p.sid, out.data()), -1);
    // A refused call must leave the caller's buffer untouched, hence the refill with zeros before
    // it.
    EXPECT_EQ(out[0], 0);
    t->ReleaseLife();
    // One-byte time-out: 256 s is the longest, not the default.
    unsigned short id = 0;
    ASSERT_EQ(KivConnect(p.client, "127.0.0.1", PortOf(p.server), U("hello"), 5, 0, 0, 0, 256, 1, &id), 1);
    IKivTcp* c2 = StreamOf(p.client, id);
    // 256 does not fit into one byte and would wrap to 0, so the value is held at 255.
    EXPECT_EQ(c2->GetKivLinkConnectInfo()->connectTimeOut, 255);
    c2->ReleaseLife();
    EXPECT_EQ(KivSocket("127.0.0.1", 0, 0, 2), nullptr);
    unsigned char* data = nullptr;
    EXPECT_EQ(KivNew(-1, &data), nullptr);
    // The three registrations differ in one argument, which is empty, null and 64 characters long
    // in turn; each is refused before any server is needed.
    EXPECT_EQ(KivP2pRegister(p.client, "127.0.0.1", 1, "127.0.0.1", 1, "127.0.0.1", 1, "", nullptr, 0, 0, 0, ""), -1);
    EXPECT_EQ(KivP2pRegister(p.client, "127.0.0.1", 1, "127.0.0.1", 1, "127.0.0.1", 1, nullptr, nullptr, 0, 0, 0, ""),
              -1);
    EXPECT_EQ(KivP2pRegister(p.client, "127.0.0.1", 1, "127.0.0.1", 1, "127.0.0.1", 1, std::string(64, 'a').c_str(),
                             nullptr, 0, 0, 0, ""),
              -1);
}

TEST(FlatApi, ConnectDataReachesThePeer) {
    Pair p;
    // Pair::Connect is not used here, so the first ConnectOK on the server belongs to the connect
    // that carries the data.
    ASSERT_TRUE(p.server && p.client);
    unsigned short id = 0;
    ASSERT_EQ(KivConnect(p.client, "127.0.0.1", PortOf(p.server), U("hello"), 5, 3, 4, 0, 5, 1, &id), 1);
    unsigned short sid = 0;
    bool ok = false;
    ASSERT_TRUE(PullUntil(
        p.server,
        [&](KivEventCtx& e) {
            if (e.event == KivEvent_ConnectOK) {
                ok = true;
                sid = e.streamId;
                // The 3 and 4 given to KivConnect arrive as link type and link index, and
                // desStreamId names the client's stream as seen from the server.
                EXPECT_EQ(+e.linkType, +3);
                EXPECT_EQ(+e.linkIndex, +4);
                EXPECT_EQ(+e.desStreamId, +id);
            }
            KivEventFree(&e);
        },
        [&] { return ok; }));
    // Sized for the largest connect data the call copies, since it takes no length argument.
    unsigned char out[1024];
    ASSERT_EQ(KivGetRemoteInitData(p.server, sid, out), 5);
    EXPECT_EQ(memcmp(out, "hello", 5), 0);
}

TEST(FlatApi, UtilityFunctions) {
    EXPECT_EQ(KivGetVer(), 100);
    unsigned char* data = nullptr;
    IKivBuff* b = KivNew(16, &data);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(data, nullptr);
    KivDelete(b);
    KivDelete(nullptr);
    IKivFifoList* l = KivListCreate();
    KivListAddBuff(l, U("abc"), 3);
    KivListAddBuff(l, U("de"), 2);
    EXPECT_EQ(KivListGetSize(l), 5);
    EXPECT_EQ(KivListGetCount(l), 2);
    KivBuffItem a, c;
    // Trying leaves the entry in the list, so two tries yield the same buffer; each item holds it
    // separately and has to be destroyed by itself.
    EXPECT_EQ(KivListTryGetBuff(l, &a), 0);
    EXPECT_EQ(KivListTryGetBuff(l, &c), 0);
    EXPECT_TRUE(a.buff == c.buff);
    EXPECT_EQ(+a.len, 3);
    KivBuffDestroy(&a);
    KivBuffDestroy(&c);
    // Getting, unlike trying, takes the entry out: "abc" goes here and KivListPopFront then drops
    // "de", which leaves the list empty.
    EXPECT_EQ(KivListGetBuff(l, &a), 0);
    EXPECT_EQ(memcmp(a.data, "abc", 3), 0);
    KivBuffDestroy(&a);
    KivListPopFront(l);
    EXPECT_EQ(KivListGetBuff(l, &a), -1);
    // A get on an empty list resets the item, so the pointer of the buffer destroyed before does
    // not stay in it.
    EXPECT_EQ(+a.len, -1);
    EXPECT_TRUE(a.buff == nullptr);
    EXPECT_EQ(KivListGetBuff(nullptr, &a), -1);
    EXPECT_EQ(KivListGetSize(nullptr), 0);
    KivListDestroy(l);
    IKivLock* lk = KivLockCreate();
    KivLock(lk);
    // The same thread locks twice without blocking, so the lock is recursive and needs one unlock
    // for each lock.
    KivLock(lk);
    KivUnLock(lk);
    KivUnLock(lk);
    KivLockDestroy(lk);
    // The thread function's result comes back from the call, 41 + 1 = 42, so with these arguments
    // the call waits for the thread to end.
    EXPECT_EQ(KivThreadCreate(
                  1, 0, "flat", [](uint64_t v) { return static_cast<int32_t>(v + 1); }, 41),
              42);
    const uint64_t t0 = KivGetTick();
    KivApiSleep(20);
    // 15 instead of 20 leaves room for a coarse clock.
    EXPECT_GE(KivGetTick() - t0, 15u);
    LogCapture log;
    // The percent signs are in an argument, not in the format, and must reach the log as they are;
    // formatting the finished text a second time would interpret them.
    KivLog("value %d %s", 5, "%n%s");
    EXPECT_EQ(log.Count("value 5 %n%s"), 1);
    KivLogEnable(0);
    // The flag has the opposite sense of the argument: enabling with 0 sets logOff to 1. It is
    // switched on again below because other tests count log lines.
    EXPECT_EQ(+GetKivGlobalCfg()->logOff, 1);
    KivLogEnable(1);
    EXPECT_EQ(+GetKivGlobalCfg()->logOff, 0);
}

// ---------------------------------------------------------------- channel

struct ChannelLog {
    // Guards the fields below, which the channel's callbacks change while the test thread waits on
    // cv.
    std::mutex m;
    std::condition_variable cv;
    int connected = 0, broken = 0;
    std::string data;
};
// The callbacks capture nothing and reach the log through this pointer. It must be set before
// KivChannelInit and kept until KivChannelUninit has returned.
ChannelLog* g_ch = nullptr;

KivChannelCallbacks Callbacks() {
    KivChannelCallbacks cb{};
    cb.onConnected = [](KivChannel*) {
        std::lock_guard<std::mutex> g(g_ch->m);
        g_ch->connected++;
        g_ch->cv.notify_all();
    };
    cb.onBroken = [](KivChannel*) {
        std::lock_guard<std::mutex> g(g_ch->m);
        g_ch->broken++;
        g_ch->cv.notify_all();
    };
    cb.onData = [](KivChannel*, const unsigned char* d, uint64_t n) {
        std::lock_guard<std::mutex> g(g_ch->m);
        g_ch->data.append(reinterpret_cast<const char*>(d), n);
        g_ch->cv.notify_all();
    };
    return cb;
}

template <class P>
bool WaitCh(P pred) {
    // pred runs with the mutex held, so it can read the log's fields directly and must not lock
    // the mutex itself.
    std::unique_lock<std::mutex> g(g_ch->m);
    return g_ch->cv.wait_for(g, std::chrono::seconds(20), pred);
}

TEST(FlatApiChannel, ServerAdoptsTheNewestPeerAndRefusesSendsAfterBroken) {
    ChannelLog log;
    g_ch = &log;
    KivChannel* srv = KivChannelInit(1, "127.0.0.1", 0, nullptr, 0, Callbacks());
    ASSERT_NE(srv, nullptr);
    // Without a connected peer the result is -2, and without a channel it is -1.
    EXPECT_EQ(KivChannelSendData(srv, U("x"), 1, 0), -2);
    EXPECT_EQ(KivChannelSendData(nullptr, U("x"), 1, 0), -1);
    // Two plain peers connect one after the other.
    KivApi* peers[2] = {KivSocket("127.0.0.1", 0, 2, 2), KivSocket("127.0.0.1", 0, 2, 2)};
    unsigned short ids[2] = {0, 0};
    KivApi* chApi = KivChannelInstance(srv);
    const int port = PortOf(chApi);
    ASSERT_EQ(KivConnect(peers[0], "127.0.0.1", port, nullptr, 0, 0, 0, 0, 5, 1, &ids[0]), 1);
    // Waiting before the second connect fixes the order, so that peers[1] is certain to be the
    // newest.
    ASSERT_TRUE(WaitCh([&] { return log.connected == 1; }));
    ASSERT_EQ(KivConnect(peers[1], "127.0.0.1", port, nullptr, 0, 0, 0, 0, 5, 1, &ids[1]), 1);
    ASSERT_TRUE(WaitCh([&] { return log.connected == 2; }));
    // The first stream was closed on replacement; the first peer hears broken.
    bool broken0 = false;
    ASSERT_TRUE(PullUntil(
        peers[0],
        [&](KivEventCtx& e) {
            broken0 = broken0 || e.event == KivEvent_StreamBroken;
            KivEventFree(&e);
        },
        [&] { return broken0; }));
    // The old stream's broken record did not clear the current stream.
    ASSERT_EQ(KivChannelSendData(srv, U("to-second"), 9, 0), 9);
    std::string got;
    ASSERT_TRUE(PullUntil(
        peers[1],
        [&](KivEventCtx& e) {
            if (e.event == KivEvent_StreamRead) {
                std::string s(e.len, '\0');
                KivRecv(&e, reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(e.len));
                got += s;
            }
            KivEventFree(&e);
        },
        [&] { return got.size() >= 9; }));
    EXPECT_EQ(got, "to-second");
    // Data to the channel arrives whole, also above one datagram.
    std::string big(5000, 'q');
    ASSERT_EQ(KivSend(peers[1], ids[1], U(big.c_str()), static_cast<int>(big.size()), 0), 5000);
    ASSERT_TRUE(WaitCh([&] { return log.data.size() >= 5000; }));
    EXPECT_EQ(log.data, big);
    // The current peer closes: broken, then sends are refused.
    KivClose(peers[1], ids[1]);
    ASSERT_TRUE(WaitCh([&] { return log.broken == 1; }));
    EXPECT_EQ(KivChannelSendData(srv, U("x"), 1, 0), -2);
    // Shut down before g_ch is cleared, since a callback would otherwise use a null pointer.
    KivChannelUninit(srv);
    KivShutDown(peers[0]);
    KivShutDown(peers[1]);
    g_ch = nullptr;
}

TEST(FlatApiChannel, ClientConnectsAndLongHostIsCut) {
    ChannelLog log;
    g_ch = &log;
    KivApi* peer = KivSocket("127.0.0.1", 0, 2, 2);
    // The peer is a plain instance that is not pulled at all: the connect completes without its
    // application taking any record.
    KivChannel* cli = KivChannelInit(0, "127.0.0.1", 0, "127.0.0.1", PortOf(peer), Callbacks());
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(WaitCh([&] { return log.connected == 1; }));
    EXPECT_EQ(KivChannelSendData(cli, U("hi"), 2, 0), 2);
    KivChannelUninit(cli);
    const std::string host(200, 'h');
    KivChannel* longHost = KivChannelInit(0, "127.0.0.1", 0, host.c_str(), 1, Callbacks());
    // The channel is created although its host cannot be reached: creation does not depend on the
    // connect succeeding.
    ASSERT_NE(longHost, nullptr);
    // The stored host name is limited to 127 characters, so the last 73 of the 200 are cut off.
    EXPECT_EQ(std::string(KivChannelPeerHost(longHost)), host.substr(0, 127));
    KivChannelUninit(longHost);
    KivShutDown(peer);
    KivChannelUninit(nullptr);
    g_ch = nullptr;
}

}  // namespace

namespace {

// What one end of a file transfer saw. The directions start at -1 because both 0 and 1 are real
// values, so a record that did not come shows up in the checks.
struct FileSide {
    std::map<int, int> events;
    std::string beginPath, donePath;
    int beginDir = -1, doneDir = -1;
    uint64_t counted = 0;
    int info = 0;
    char infoPath[256] = {};
    int infoDir = -1;
    float infoPercent = -1;
    uint64_t infoTotal = 0;
};

// Counts the record by event, keeps the path of a begin or done record, asks for the transfer's
// info on done and frees the record at the end.
void TakeFile(KivApi* api, FileSide& s, KivEventCtx& e) {
    s.events[+e.event]++;
    if (e.event == KivEvent_FileBegin || e.event == KivEvent_FileDone) {
        std::string path(e.len, '\0');
        EXPECT_EQ(KivRecv(&e, reinterpret_cast<unsigned char*>(&path[0]), static_cast<int>(e.len)),
                  static_cast<int>(e.len));
        if (e.event == KivEvent_FileBegin) {
            s.beginPath = path;
            s.beginDir = e.fileDirect;
        } else {
            s.donePath = path;
            s.doneDir = e.fileDirect;
        }
    }
    if (e.event == KivEvent_FileDone) {
        // The buffer was read out above: a fresh copy of the record's text
        // is not needed, the info comes from the stream.
        KivEventCtx copy = e;
        unsigned char* d = nullptr;
        // The copy gets a small buffer of its own, because a record without a buffer is refused as
        // wrong. It is deleted here while e keeps its buffer for KivEventFree.
        IKivBuff* b = KivNew(1, &d);
        copy.buff = b;
        s.info = KivGetFileInfo(api, &copy, s.infoPath, &s.infoDir, &s.infoPercent, &s.infoTotal);
        KivDelete(b);
    }
    if (e.event == KivEvent_FileRead || e.event == KivEvent_FileWrite) {
        // Direction 1 marks the sending end, which gets FileWrite records, and 0 the receiving
        // end, which gets FileRead records.
        EXPECT_EQ(+e.fileDirect, e.event == KivEvent_FileWrite ? 1 : 0);
        s.counted += e.len;
    }
    KivEventFree(&e);
}

TEST(FlatApiFile, FileSentToAnInstanceWithASaveDirectory) {
    char dirIn[] = "/tmp/kivflatXXXXXX";
    char dirOut[] = "/tmp/kivflatXXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why the names are writable arrays and not
    // string literals.
    ASSERT_NE(mkdtemp(dirIn), nullptr);
    ASSERT_NE(mkdtemp(dirOut), nullptr);
    const std::string src = std::string(dirOut) + "/payload.bin";
    std::string content(300000, '\0');
    // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, 256 neighbouring
    // bytes are all different.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    FILE* f = fopen(src.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    Pair p;
    ASSERT_TRUE(p.server && p.client);
    EXPECT_EQ(KivSetSaveFileDir(nullptr, dirIn), -1);
    // Set before the connect, so the directory is in place when the stream that receives the file
    // is created.
    EXPECT_EQ(KivSetSaveFileDir(p.server, dirIn), 0);
    ASSERT_TRUE(p.Connect());
    ASSERT_EQ(KivSendFile(p.client, p.cid, src.c_str()), 0);
    FileSide snd, rcv;
    // The sender is followed to its done record before the server is pulled; the server's records
    // wait in its queue meanwhile.
    ASSERT_TRUE(PullUntil(
        p.client, [&](KivEventCtx& e) { TakeFile(p.client, snd, e); },
        [&] { return snd.events[KivEvent_FileDone] > 0; }));
    ASSERT_TRUE(PullUntil(
        p.server, [&](KivEventCtx& e) { TakeFile(p.server, rcv, e); },
        [&] { return rcv.events[KivEvent_FileDone] > 0; }));
    EXPECT_EQ(snd.beginDir, 1);
    EXPECT_EQ(snd.doneDir, 1);
    EXPECT_EQ(rcv.beginDir, 0);
    EXPECT_EQ(rcv.doneDir, 0);
    EXPECT_NE(snd.beginPath.find("payload.bin"), std::string::npos);
    EXPECT_NE(rcv.donePath.find("payload.bin"), std::string::npos);
    EXPECT_GT(snd.events[KivEvent_FileWrite], 0);
    EXPECT_GT(rcv.events[KivEvent_FileRead], 0);
    // Writes belong to the sender and reads to the receiver; neither end may see the other's kind.
    EXPECT_EQ(snd.events[KivEvent_FileRead] + rcv.events[KivEvent_FileWrite], 0);
    EXPECT_EQ(snd.info, 1);
    EXPECT_EQ(snd.infoDir, 1);
    EXPECT_EQ(snd.infoTotal, content.size());
    EXPECT_NE(std::string(snd.infoPath).find("payload.bin"), std::string::npos);
    EXPECT_EQ(rcv.info, 1);
    EXPECT_EQ(rcv.infoDir, 0);
    EXPECT_EQ(rcv.infoTotal, content.size());
    // The value is a fraction, so a complete file gives 1.0 and not 100.
    EXPECT_FLOAT_EQ(rcv.infoPercent, 1.0f);
    // The file arrived whole.
    f = fopen((std::string(dirIn) + "/payload.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Ten bytes longer than the content, so a file with extra bytes at its end would not compare
    // equal.
    std::string got(content.size() + 10, '\0');
    got.resize(fread(&got[0], 1, got.size(), f));
    fclose(f);
    EXPECT_EQ(got, content);
    std::string rm = std::string("rm -rf ") + dirIn + " " + dirOut;
    EXPECT_EQ(system(rm.c_str()), 0);
}

TEST(FlatApiFile, WithoutASaveDirectoryTheOfferIsDeclined) {
    char dirOut[] = "/tmp/kivflatXXXXXX";
    ASSERT_NE(mkdtemp(dirOut), nullptr);
    const std::string src = std::string(dirOut) + "/x.bin";
    FILE* f = fopen(src.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    fclose(f);
    Pair p;
    ASSERT_TRUE(p.Connect());
    LogCapture log;
    // 0 means that the offer went out; it says nothing about the receiver accepting it.
    ASSERT_EQ(KivSendFile(p.client, p.cid, src.c_str()), 0);
    FileSide rcv;
    // Nothing begins on the receiving side; the sender hears no done.
    KivEventCtx evs[16];
    // One pull with a wait of up to 500 ms gives the offer time to arrive. The test looks for a
    // begin record and allows others.
    const int n = KivGetEvent(p.server, evs, 16, 500);
    for (int i = 0; i < n; ++i)
        TakeFile(p.server, rcv, evs[i]);
    EXPECT_EQ(rcv.events[KivEvent_FileBegin], 0);
    std::string rm = std::string("rm -rf ") + dirOut;
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace

namespace {

TEST(FlatApiWindow, UnpulledRecordsCloseTheReceiveWindow) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    constexpr int kWindow = 256 * 1024;
    // With a nonzero size the call sets the window and returns the value now in force.
    EXPECT_EQ(KivRecvWindow(p.server, p.sid, kWindow), kWindow);
    IKivTcp* t = StreamOf(p.server, p.sid);
    ASSERT_NE(t, nullptr);
    // The server stops pulling; the client offers far more than the window.
    constexpr int64_t kOffer = 16 << 20;
    std::vector<unsigned char> chunk(16 * 1024, 0x33);
    int64_t taken = 0;
    const auto end = Clock::now() + std::chrono::seconds(3);
    // Ends when the whole offer is taken or after 3 s, as a closed window can hold up the sender
    // for good while nobody pulls.
    while (taken < kOffer && Clock::now() < end) {
        // A result of 0 or less means that nothing was queued; the loop then waits up to 50 ms for
        // room and tries again.
        const int r = KivSend(p.client, p.cid, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (r > 0)
            taken += r;
        else
            KivWaitForSend(p.client, p.cid, 50);
    }
    // Whatever the sender managed to queue, the receiver holds little more
    // than its window: the rest waits at the sender.
    const int64_t held = GetTcpList(t)->GetBuffSize();
    // Twice the window, 524288 bytes, leaves an allowance for data already under way when the
    // window closes.
    EXPECT_LE(held, 2 * kWindow) << "taken " << taken;
    // Pulling everything reopens the window and the rest arrives.
    p.serverData.clear();
    // Waits for taken, not kOffer, because the loop may have stopped early; serverData was
    // cleared, so the total starts from 0.
    ASSERT_TRUE(p.ServerGets(static_cast<size_t>(taken)));
    EXPECT_EQ(static_cast<int64_t>(p.serverData.size()), taken);
    t->ReleaseLife();
}

}  // namespace
