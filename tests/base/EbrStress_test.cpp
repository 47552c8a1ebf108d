// Reclamation under fire: readers hold objects found through shared slots
// inside sections for varying times, writers replace and retire them, and a
// driver advances the epoch fast (with bursts of 16 and 26) and runs the
// releasing passes. Deleters poison; readers check the poison before leaving.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/NodeFreelist.h"
#include "base/ebr.h"
#include "engine/KivInit.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
constexpr uint64_t kLive = 0x11FE11FE11FE11FEull;
constexpr uint64_t kPoison = 0xDEADDEADDEADDEADull;
constexpr int kSlots = 32;
constexpr auto kRunFor = std::chrono::milliseconds(2500);
// However slowly the threads get to run, the run lasts until readers read and
// something was released, up to this.
constexpr auto kHardCap = std::chrono::seconds(60);

struct Obj {
    // Plain on purpose: a deleter that runs while a reader still holds the
    // object is then also a data race ThreadSanitizer reports.
    uint64_t magic = kLive;
    std::atomic<int> deletions{0};
};

void PoisonDelete(void* p) {
    Obj* o = static_cast<Obj*>(p);
    o->magic = kPoison;
    o->deletions.fetch_add(1, std::memory_order_relaxed);
    // The memory stays (freed at the end) so a late reader sees the poison
    // rather than reused memory.
}

inline uint64_t ReadMagic(Obj* o) { return *static_cast<volatile uint64_t*>(&o->magic); }

std::vector<std::string> g_lines;
std::mutex g_linesMu;
void Capture(const char* line) {
    std::lock_guard<std::mutex> lk(g_linesMu);
    g_lines.push_back(line);
}
}  // namespace

TEST(EbrStress, NoEarlyNoLostNoDoubleRelease) {
    std::atomic<Obj*> slots[kSlots];
    std::mutex allMu;
    std::vector<Obj*> all;
    for (auto& s : slots) {
        Obj* o = new Obj;
        all.push_back(o);
        s.store(o, std::memory_order_release);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> badReads{0}, reads{0}, retired{0};
    const auto deadline = std::chrono::steady_clock::now() + kRunFor;

    std::vector<std::thread> th;
    // Readers: kinds 0-1 hold briefly, 2-3 hold for milliseconds and
    // sometimes stall for tens of ms, 4-5 enter rarely (their local epoch
    // lags far behind).
    for (int k = 0; k < 6; ++k)
        th.emplace_back([&, k] {
            std::mt19937 rng(1234 + k);
            long n = 0;
            while (!stop.load(std::memory_order_relaxed) && n < 2000000) {
                ++n;
                ebar_enter();
                Obj* o = slots[rng() % kSlots].load(std::memory_order_acquire);
                bool nested = rng() % 8 == 0;
                if (nested)
                    ebar_enter();
                if (ReadMagic(o) != kLive)
                    badReads.fetch_add(1);
                if (k >= 2 && k <= 3) {
                    int r = rng() % 100;
                    std::this_thread::sleep_for(std::chrono::microseconds(r < 3 ? 30000 : r * 20));
                } else {
                    for (int i = 0; i < static_cast<int>(rng() % 200); ++i)
                        asm volatile("" ::: "memory");
                }
                if (ReadMagic(o) != kLive)
                    badReads.fetch_add(1);
                if (nested)
                    ebar_leave();
                ebar_leave();
                reads.fetch_add(1, std::memory_order_relaxed);
                if (k >= 4)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
            }
        });
    // Writers: replace and retire.
    for (int w = 0; w < 3; ++w)
        th.emplace_back([&, w] {
            std::mt19937 rng(99 + w);
            std::vector<Obj*> mine;
            long n = 0;
            while (!stop.load(std::memory_order_relaxed) && n < 300000) {
                ++n;
                Obj* o = new Obj;
                mine.push_back(o);
                Obj* old = slots[rng() % kSlots].exchange(o, std::memory_order_acq_rel);
                ebr_retire(old, &PoisonDelete);
                retired.fetch_add(1, std::memory_order_relaxed);
                if (n % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::lock_guard<std::mutex> lk(allMu);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    // Driver: epoch every ~0.5 ms, bursts of 16 and 26, passes, idle passes
    // that mark records dead while their threads are still working.
    th.emplace_back([&] {
        long i = 0;
        const auto cap = std::chrono::steady_clock::now() + kHardCap;
        auto running = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= cap)
                return false;
            return now < deadline || reads.load(std::memory_order_relaxed) == 0 || ebr_stats().released == 0;
        };
        while (running()) {
            ++i;
            ebar_advance_epoch();
            EpochRingFreelistAdvance();
            if (i % 4 == 0)
                ebr_global_reclaim_nodes();
            if (i % 97 == 0) {
                for (int b = 0; b < (i % 2 ? 16 : 26); ++b)
                    ebar_advance_epoch();
                ebr_global_reclaim_nodes();
            }
            if (i % 211 == 0)
                ebr_reclaim_dead_threads(0);
            if (i % 500 == 0) {
                TNodeFreelistShrink();
                RetiredNodeFreelistShrink();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        stop = true;
    });
    for (auto& t : th)
        t.join();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(ebr_stats().released, 0u);
    // The objects still in the slots are retired too, then the teardown.
    for (auto& s : slots)
        ebr_retire(s.exchange(nullptr), &PoisonDelete);
    GetKivGlobalCfg()->logCallback = &Capture;
    CKivInit::EbrTeardown();
    GetKivGlobalCfg()->logCallback = nullptr;

    long twice = 0, never = 0;
    for (Obj* o : all) {
        int d = o->deletions.load();
        if (d == 0)
            ++never;
        if (d > 1)
            ++twice;
        EXPECT_EQ(o->magic, kPoison);
    }
    EXPECT_EQ(never, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(static_cast<long>(all.size()), retired.load() + kSlots);
    std::string status;  // the teardown's last reclamation status line
    for (const std::string& l : g_lines)
        if (l.find("[EBR Nodes]") != std::string::npos)
            status = l;
    EXPECT_NE(status.find("-> CLEAN(all EBR node memory released)"), std::string::npos) << status;
    for (Obj* o : all)
        delete o;
    ebr_set_cleanup_mode(0);
}
