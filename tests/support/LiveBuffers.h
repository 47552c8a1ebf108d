#pragma once
// Counts packet buffers in use across a scope, with pooling off so a buffer
// given back is deleted rather than parked: a leak check that every build
// runs. The event loop's records (entries, commands, closures) live in such
// buffers. Nothing else may use buffers meanwhile.

#include <cstdint>

#include "base/KivBuff.h"
#include "base/RefPool.h"

class LiveBuffers {
public:
    LiveBuffers() : m_bypass(KivPoolBypass()) {
        KivPoolSetBypass(true);
        m_start = CKivBuff::m_buffcount.GetT();
    }
    ~LiveBuffers() { KivPoolSetBypass(m_bypass); }
    LiveBuffers(const LiveBuffers&) = delete;
    LiveBuffers& operator=(const LiveBuffers&) = delete;

    // Buffers made since the scope began and not given back.
    int64_t Added() const { return CKivBuff::m_buffcount.GetT() - m_start; }

private:
    bool m_bypass;
    int64_t m_start = 0;
};
