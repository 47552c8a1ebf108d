#pragma once
// What every harness shares: a bounded reader over the fuzz input, a check
// that aborts with a message (libFuzzer and the corpus driver both report an
// abort as a crash), and quiet logging (set KIV_FUZZ_LOG=1 to see the lines).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/KivInit.h"
#include "tembrix/KivGlobalCfg.h"

#define KIV_FUZZ_CHECK(cond)                                                         \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

namespace kivfuzz {

inline void QuietLog(const char*) {}

// Silences the library's log lines once per process.
inline void QuietLogs() {
    static const bool done = [] {
        const char* v = getenv("KIV_FUZZ_LOG");
        if (!v || !*v || *v == '0')
            GetKivGlobalCfg()->logCallback = &QuietLog;
        return true;
    }();
    (void)done;
}

// Starts the library's background services once, as its factories do: the
// reclaimer frees retired queue nodes, without it they pile up.
inline void StartServices() {
    static const bool done = [] {
        KivStartLazyServices();
        return true;
    }();
    (void)done;
}

// Reads fields off the front of the input; past the end every read yields zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}

    size_t Left() const { return m_left; }
    bool Empty() const { return m_left == 0; }
    uint8_t U8() {
        if (m_left == 0)
            return 0;
        --m_left;
        return *m_p++;
    }
    uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
    uint32_t U32() {
        const uint32_t hi = U16();
        return (hi << 16) | U16();
    }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n) {
        if (n > m_left)
            n = m_left;
        std::vector<uint8_t> v(m_p, m_p + n);
        m_p += n;
        m_left -= n;
        return v;
    }
    std::vector<uint8_t> Rest() { return Bytes(m_left); }

private:
    const uint8_t* m_p;
    size_t m_left;
};

}  // namespace kivfuzz
