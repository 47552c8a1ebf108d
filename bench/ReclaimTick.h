// The process's reclamation tick for benchmarks: a background thread that
// advances the epoch and the free-list rings on a timer. Without it queue
// and map nodes never come back from their rest period and every append
// allocates, so a benchmark would measure carving fresh carriers.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/NodeFreelist.h"
#include "base/ebr.h"

class ReclaimTick {
public:
    // Ticks every `period`; with `reclaimEvery` > 0 every that many ticks
    // also runs a global release pass.
    explicit ReclaimTick(std::chrono::milliseconds period = std::chrono::milliseconds(100), int reclaimEvery = 0)
        : m_thread([this, period, reclaimEvery] {
              int i = 0;
              while (!m_stop.load(std::memory_order_relaxed)) {
                  ebar_advance_epoch();
                  EpochRingFreelistAdvance();
                  if (reclaimEvery > 0 && ++i % reclaimEvery == 0)
                      ebr_global_reclaim_nodes();
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~ReclaimTick() {
        m_stop.store(true, std::memory_order_relaxed);
        m_thread.join();
    }
    ReclaimTick(const ReclaimTick&) = delete;
    ReclaimTick& operator=(const ReclaimTick&) = delete;

private:
    // Declared before the thread so it is initialised before the thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
