// Many connections at once: one pin carries one connection, so 64 pin
// pairs on one engine pair, each on a stream of its own, move data both
// ways at the same time; every hash matches, every pin thread ends and the
// stream and buffer counts return to their baseline.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pin/PinHarness.h"
#include "support/EngineBaseline.h"

using namespace pintest;

namespace {

constexpr int kPairs = 64;
// 16 MiB each way in total (a quarter of that under the sanitizers).
const size_t kPerPair = kivtest::Scaled<size_t>((16u << 20) / kPairs, (4u << 20) / kPairs);

uint16_t FreePort() {
    Listener l;
    return l.port;
}

// One side of a connection: writes its bytes and shuts its write side while
// reading the other side's to the end.
struct Side {
    std::vector<unsigned char> out;
    ReadOutcome in;
    bool wrote = false;
    void Run(int fd) {
        std::thread w([&] {
            wrote = WriteAll(fd, out.data(), out.size());
            shutdown(fd, SHUT_WR);
        });
        in = ReadToEnd(fd);
        w.join();
        close(fd);
    }
};

}  // namespace

TEST(PinMany, SixtyFourPinPairsBothWaysAtOnce) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    LogCapture log;
    {
        kivtest::EnginePair ep;
        std::string err;
        ASSERT_TRUE(ep.OpenEngines(kivtest::PairConfig{}, &err)) << err;
        // 64 streams: connects first, then each accepted stream is matched
        // to its connecting end by the stream ids.
        std::vector<IKivTcp*> as(kPairs), bs(kPairs, nullptr);
        for (int i = 0; i < kPairs; ++i) {
            as[i] = ep.engineA->Connect("127.0.0.1", ep.portB, 0, 0, 0, kivtest::kConnectCfgValue, nullptr, nullptr,
                                        nullptr, 0);
            ASSERT_NE(as[i], nullptr);
        }
        auto connected = [](kivtest::StreamSink& s) {
            int n = 0;
            for (auto& r : s.RecordsLocked())
                n += r->connects > 0;
            return n;
        };
        ASSERT_TRUE(ep.sinkA.Wait([&] { return connected(ep.sinkA) >= kPairs; }, kLimitMs, "connects"));
        std::vector<uint16_t> idsB;
        ASSERT_TRUE(ep.sinkB.Wait(
            [&] {
                idsB.clear();
                for (auto& r : ep.sinkB.RecordsLocked())
                    if (r->connects > 0)
                        idsB.push_back(r->id);
                return static_cast<int>(idsB.size()) >= kPairs;
            },
            kLimitMs, "accepts"));
        for (uint16_t id : idsB) {
            IKivTcp* b = ep.engineB->GetClientByStreamID(id);
            ASSERT_NE(b, nullptr);
            for (int i = 0; i < kPairs; ++i)
                if (as[i]->GetStreamID() == b->GetDesStreamID())
                    bs[i] = b;
        }
        for (int i = 0; i < kPairs; ++i)
            ASSERT_NE(bs[i], nullptr) << "pair " << i;

        std::vector<std::unique_ptr<Listener>> servers;
        std::vector<ITCPInOutPin*> pinsA(kPairs), pinsB(kPairs);
        std::vector<uint16_t> ports(kPairs);
        std::vector<Side> clients(kPairs), serverSides(kPairs);
        for (int i = 0; i < kPairs; ++i) {
            servers.emplace_back(new Listener);
            pinsA[i] = CreateTCPInOutPin();
            pinsB[i] = CreateTCPInOutPin();
            pinsA[i]->BindSink(as[i], nullptr, 0);
            pinsB[i]->BindSink(bs[i], nullptr, 0);
            clients[i].out = RandomBytes(kPerPair, 100 + static_cast<uint64_t>(i));
            serverSides[i].out = RandomBytes(kPerPair, 1000 + static_cast<uint64_t>(i));
        }
        std::vector<std::thread> th;
        for (int i = 0; i < kPairs; ++i) {
            th.emplace_back([&, i] {
                const int c = servers[i]->Accept();
                if (c >= 0)
                    serverSides[i].Run(c);
            });
            ASSERT_EQ(pinsB[i]->SetDesTarget("127.0.0.1", servers[i]->port), 1);
            ports[i] = FreePort();
            ASSERT_EQ(pinsA[i]->InitListen("127.0.0.1", ports[i]), 1);
        }
        for (int i = 0; i < kPairs; ++i)
            th.emplace_back([&, i] {
                const int c = Connect(ports[i]);
                if (c >= 0)
                    clients[i].Run(c);
            });
        for (std::thread& t : th)
            t.join();
        for (int i = 0; i < kPairs; ++i) {
            EXPECT_TRUE(clients[i].wrote && serverSides[i].wrote) << "pair " << i;
            EXPECT_EQ(clients[i].in.error, 0) << "pair " << i;
            EXPECT_EQ(serverSides[i].in.error, 0) << "pair " << i;
            EXPECT_EQ(clients[i].in.digest, Hash(serverSides[i].out)) << "pair " << i;
            EXPECT_EQ(serverSides[i].in.digest, Hash(clients[i].out)) << "pair " << i;
        }
        // Every pin thread ends by itself.
        EXPECT_TRUE(log.WaitLines(
            [](const std::vector<std::string>& lines) {
                int n = 0;
                for (const std::string& l : lines)
                    n += l.find("Thread Exit") != std::string::npos;
                return n >= 2 * kPairs;
            },
            kLimitMs));
        for (int i = 0; i < kPairs; ++i) {
            EXPECT_NE(pinsA[i]->IsFinished(), 0) << "pair " << i;
            EXPECT_NE(pinsB[i]->IsFinished(), 0) << "pair " << i;
            pinsA[i]->Destroy();
            pinsB[i]->Destroy();
        }
        EXPECT_EQ(log.Count("recv err"), 0);
        EXPECT_EQ(log.Count("send fail"), 0);
        for (int i = 0; i < kPairs; ++i) {
            as[i]->Destroy();
            bs[i]->ReleaseLife();
        }
        ep.DestroyEngines();
        if (::testing::Test::HasFailure())
            for (const std::string& l : log.Lines())
                if (l.find("[GATE]") == std::string::npos && l.find("SAFEFLOOR") == std::string::npos &&
                    l.find("[BEW]") == std::string::npos)
                    fprintf(stderr, "log: %s", l.c_str());
    }
    baseline.ExpectSettled();
}
