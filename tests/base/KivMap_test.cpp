// The public maps: text and 64-bit keys, and both under concurrent use.

#include "base/KivMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/KivInit.h"
#include "tembrix/IKivMap.h"

namespace {
void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }

void CollectText(const char* key, void* value, uint64_t user) {
    (*reinterpret_cast<std::map<std::string, void*>*>(user))[key] = value;
}
void CollectLong(uint64_t key, void* value, uint64_t user) {
    (*reinterpret_cast<std::map<uint64_t, void*>*>(user))[key] = value;
}
}  // namespace

TEST(KivMap, TextKeys) {
    IKivMap* m = CreateKivMap(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<CKivMap*>(m)->BucketCount(), 64);

    char key[16];
    snprintf(key, sizeof key, "alpha");
    EXPECT_EQ(m->Put(key, V(1)), 1);
    snprintf(key, sizeof key, "beta");    // the map keeps its own copy of "alpha"
    EXPECT_EQ(m->Put("alpha", V(2)), 0);  // overwritten, one entry
    EXPECT_EQ(m->GetCount(), 1);
    EXPECT_EQ(m->PutIfAbsent("alpha", V(3)), 0);
    EXPECT_EQ(m->PutIfAbsent(key, V(4)), 1);

    void* out = V(99);
    EXPECT_EQ(m->Get("alpha", &out), 1);
    EXPECT_EQ(out, V(2));
    EXPECT_EQ(m->Get("gamma", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m->Get("alpha", nullptr), 0);
    EXPECT_EQ(m->Contains("beta"), 1);
    EXPECT_EQ(m->Contains(""), 0);

    // A null key is refused everywhere.
    EXPECT_EQ(m->Put(nullptr, V(1)), 0);
    EXPECT_EQ(m->PutIfAbsent(nullptr, V(1)), 0);
    EXPECT_EQ(m->Get(nullptr, &out), 0);
    EXPECT_EQ(m->Contains(nullptr), 0);
    EXPECT_EQ(m->Remove(nullptr), 0);

    std::map<std::string, void*> all;
    m->ForEach(&CollectText, reinterpret_cast<uint64_t>(&all));
    m->ForEach(nullptr, 0);
    EXPECT_EQ(all, (std::map<std::string, void*>{{"alpha", V(2)}, {"beta", V(4)}}));

    EXPECT_EQ(m->Remove("alpha"), 1);
    EXPECT_EQ(m->Remove("alpha"), 0);
    EXPECT_EQ(m->GetCount(), 1);
    m->Clear();
    EXPECT_EQ(m->GetCount(), 0);
    EXPECT_EQ(m->Contains("beta"), 0);
    EXPECT_EQ(m->Put("beta", V(5)), 1);
    m->Destroy();
}

TEST(KivMap, LongKeysAndBucketRounding) {
    for (auto [ask, want] : std::vector<std::pair<int, int>>{{-3, 64}, {0, 64}, {1, 1}, {2, 2}, {100, 128}}) {
        IKivLongMap* m = CreateKivLongMap(ask);
        EXPECT_EQ(static_cast<CKivLongMap*>(m)->BucketCount(), want) << ask;
        m->Destroy();
    }
    IKivLongMap* m = CreateKivLongMap(1);  // one bucket: every key collides
    const uint64_t keys[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
    for (uint64_t k : keys)
        EXPECT_EQ(m->Put(k, V(static_cast<uintptr_t>(k & 0xFFFF) + 1)), 1);
    EXPECT_EQ(m->GetCount(), 5);
    void* out = nullptr;
    EXPECT_EQ(m->Get(0x100000000ull, &out), 1);  // high bits tell it apart from 0
    EXPECT_EQ(out, V(1));
    EXPECT_EQ(m->PutIfAbsent(~0ull, V(7)), 0);
    EXPECT_EQ(m->Put(~0ull, V(8)), 0);
    EXPECT_EQ(m->Get(~0ull, &out), 1);
    EXPECT_EQ(out, V(8));
    EXPECT_EQ(m->Remove(1), 1);
    EXPECT_EQ(m->Contains(1), 0);
    std::map<uint64_t, void*> all;
    m->ForEach(&CollectLong, reinterpret_cast<uint64_t>(&all));
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0xFFFFFFFFull], V(0x10000));
    m->Destroy();
}

namespace {
constexpr int kMapWorkers = 4;
constexpr int kMapKeys = 16;
constexpr int kMapOps = 30000;
constexpr auto kMapMaxRun = std::chrono::milliseconds(2000);
}  // namespace

// Workers own disjoint key ranges of a shared pool of a few buckets and
// track their keys' state; readers and ForEach run over everything at once.
// Afterwards each map holds exactly what the owners say is live.
TEST(KivMapStress, ConcurrentOwnersAndReaders) {
    IKivMap* tm = CreateKivMap(4);
    IKivLongMap* lm = CreateKivLongMap(4);
    const auto deadline = std::chrono::steady_clock::now() + kMapMaxRun;
    std::atomic<bool> stop{false};
    std::atomic<long> badValues{0};
    std::vector<std::vector<int>> live(kMapWorkers, std::vector<int>(kMapKeys, 0));

    std::vector<std::thread> ts;
    for (int w = 0; w < kMapWorkers; ++w)
        ts.emplace_back([&, w] {
            uint32_t rng = 12345u + static_cast<uint32_t>(w);
            for (int i = 0; i < kMapOps && std::chrono::steady_clock::now() < deadline; ++i) {
                rng = rng * 1103515245u + 12345u;
                int k = static_cast<int>((rng >> 8) % kMapKeys);
                uint64_t lk = (static_cast<uint64_t>(w) << 32) | static_cast<uint64_t>(k);
                std::string tk = "w" + std::to_string(w) + "k" + std::to_string(k);
                void* val = V(static_cast<uintptr_t>(lk) + 1);
                int& st = live[static_cast<size_t>(w)][static_cast<size_t>(k)];
                switch ((rng >> 20) % 3) {
                    case 0:
                        EXPECT_EQ(tm->Put(tk.c_str(), val), st ? 0 : 1);
                        EXPECT_EQ(lm->Put(lk, val), st ? 0 : 1);
                        st = 1;
                        break;
                    case 1:
                        EXPECT_EQ(tm->PutIfAbsent(tk.c_str(), val), st ? 0 : 1);
                        EXPECT_EQ(lm->PutIfAbsent(lk, val), st ? 0 : 1);
                        st = 1;
                        break;
                    default:
                        EXPECT_EQ(tm->Remove(tk.c_str()), st);
                        EXPECT_EQ(lm->Remove(lk), st);
                        st = 0;
                        break;
                }
            }
        });
    // Readers: any value found must be the one its key always maps to.
    ts.emplace_back([&] {
        while (!stop.load()) {
            for (int w = 0; w < kMapWorkers; ++w)
                for (int k = 0; k < kMapKeys; ++k) {
                    uint64_t lk = (static_cast<uint64_t>(w) << 32) | static_cast<uint64_t>(k);
                    void* out = nullptr;
                    if (lm->Get(lk, &out) && out != V(static_cast<uintptr_t>(lk) + 1))
                        badValues.fetch_add(1);
                }
        }
    });
    ts.emplace_back([&] {
        while (!stop.load()) {
            std::map<std::string, void*> all;
            tm->ForEach(&CollectText, reinterpret_cast<uint64_t>(&all));
            if (all.size() > static_cast<size_t>(kMapWorkers * kMapKeys))
                badValues.fetch_add(1);
        }
    });
    for (int w = 0; w < kMapWorkers; ++w)
        ts[static_cast<size_t>(w)].join();
    stop.store(true);
    for (size_t i = kMapWorkers; i < ts.size(); ++i)
        ts[i].join();

    EXPECT_EQ(badValues.load(), 0);
    long want = 0;
    for (int w = 0; w < kMapWorkers; ++w)
        for (int k = 0; k < kMapKeys; ++k) {
            int st = live[static_cast<size_t>(w)][static_cast<size_t>(k)];
            want += st;
            std::string tk = "w" + std::to_string(w) + "k" + std::to_string(k);
            EXPECT_EQ(tm->Contains(tk.c_str()), st);
            EXPECT_EQ(lm->Contains((static_cast<uint64_t>(w) << 32) | static_cast<uint64_t>(k)), st);
        }
    EXPECT_EQ(tm->GetCount(), want);
    EXPECT_EQ(lm->GetCount(), want);
    tm->Destroy();
    lm->Destroy();
}

// The list and map factories start the process services: the reclamation
// tick runs on the memory role from then on.
TEST(KivToolFactories, StartTheLazyServices) {
    IKivMap* m = CreateKivMap(8);
    EXPECT_EQ(GetKivInitInstance()->LazyServicesStarted(), 1);
    EXPECT_EQ(GetKivInitInstance()->ReclaimShardRegistered(), 1);
    m->Destroy();
}
