#pragma once
// Waits on an event a test cannot be told of directly: polls the condition
// until it holds or a generous limit passes (a loaded machine only makes the
// event come later, never the test fail).

#include <chrono>
#include <thread>

constexpr int kTestWaitLimitMs = 20000;

// True when pred held before the limit.
template <class P>
bool WaitFor(P pred, int limit_ms = kTestWaitLimitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
