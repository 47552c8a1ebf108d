#pragma once
// An application-side reference counter that deletes itself at its last
// release.

#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivRef {
public:
    // Results are the new count.
    virtual int64_t AddRef() = 0;
    // A new count of 0 or less deletes the object (the result is still returned).
    virtual int64_t Release() = 0;
    // count + n, never deleting.
    virtual int64_t Add(int64_t n) = 0;

protected:
    ~IKivRef() = default;
};

// A new counter at 0: one Release deletes it. Null when out of memory.
KIV_API IKivRef* CreateKivRef();
