// An application built against the installed library only.

#include <cstdio>
#include <cstring>

#include "tembrix/tembrix.h"

int main() {
    KivGlobalCfg* cfg = GetKivGlobalCfg();
    if (!cfg || cfg->verMajor != 3) {
        std::puts("configuration record missing or of another major version");
        return 1;
    }
    IKivBuff* b = CreateKivBuff(64);
    const unsigned char text[] = "over the installed library";
    // A return of 0 from Bind means failure. The size includes the closing zero, so 27 bytes go
    // into the buffer created with 64.
    if (!b || b->Bind(text, sizeof text) == 0 || b->GetLen() != static_cast<int32_t>(sizeof text) ||
        std::memcmp(b->GetBuff(), text, sizeof text) != 0) {
        std::puts("buffer round trip failed");
        return 1;
    }
    b->Destroy();
    // The minor version is padded to three digits, so a 7 prints as 007.
    std::printf("consumer ok: tembrix %d.%03d\n", cfg->verMajor, cfg->verMinor);
    return 0;
}
