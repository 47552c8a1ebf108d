// Shows what the library's layers do so far: the global configuration and
// the log line routed through an application callback.

#include <stdio.h>

#include <atomic>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "tembrix/KivGlobalCfg.h"

namespace {
std::atomic<int> s_lines{0};
void OnLog(const char* line) {
    s_lines.fetch_add(1);
    printf("[app log callback] %s", line);
}
}  // namespace

int main() {
    KivGlobalCfg* cfg = GetKivGlobalCfg();
    printf("library version %d.%03d, datagram size %d\n", cfg->verMajor, cfg->verMinor, cfg->datagramSize);
    cfg->logCallback = &OnLog;
    uint64_t t0 = GetTimer()->GetTickCount();
    DebugStr("demo started at tick %llu\n", static_cast<unsigned long long>(t0));
    cfg->logCallback = nullptr;
    printf("%d line(s) went to the callback\n", s_lines.load());
    return 0;
}
