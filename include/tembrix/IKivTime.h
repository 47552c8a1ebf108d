#pragma once
// The library's millisecond clock (monotonic).

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivTime {
public:
    virtual uint64_t GetTickCount() = 0;
    virtual void Destroy() = 0;
    // Milliseconds as well: the clock has no finer resolution.
    virtual uint64_t GetUSTickCount() = 0;

protected:
    ~IKivTime() = default;
};

KIV_API IKivTime* CreateKivTime();
