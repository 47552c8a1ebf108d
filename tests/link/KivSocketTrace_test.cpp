// The protocol machine's behaviour, pinned: seeded transfers in virtual time
// under 0, 1 and 5 % loss with FEC off and on, both ends' datagrams (every
// byte and the virtual time it left) folded into one digest per case. The
// simulator replays exactly, so a digest changes only when something the
// protocol decides or sends changes. A change of behaviour that is meant
// re-records the table from the code before the change; a change of how the
// state is kept must leave it as it is.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "support/MachinePair.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using sim::MachinePair;

struct QuietLog {
    QuietLog() { GetKivGlobalCfg()->logOff = std::getenv("KIV_TEST_LOG") ? 0 : 1; }
    ~QuietLog() { GetKivGlobalCfg()->logOff = 0; }
};

// FNV-1a, 64 bits: enough to tell traces apart, and the same on every build.
class TraceDigest {
public:
    void Add(const void* p, size_t n) {
        const uint8_t* d = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            m_h ^= d[i];
            m_h *= 0x100000001b3ull;
        }
    }
    void Add64(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        Add(b, 8);
    }
    uint64_t Value() const { return m_h; }

private:
    uint64_t m_h = 0xcbf29ce484222325ull;
};

struct TraceCase {
    const char* name;
    double loss;
    bool fec;
    uint64_t digest;  // expected
};

struct TraceRun {
    uint64_t digest = 0;
    uint64_t datagrams = 0;
    bool finished = false;
};

TraceRun RunTrace(const TraceCase& c) {
    QuietLog quiet;
    sim::SimPathConfig p = sim::MachinePath(400, 20);
    p.impair.loss = c.loss;
    MachinePair s(p, 7);
    // Both ways, both channels: the byte stream carries most of it.
    s.Bulk(256 << 10, 6 << 20, 128 << 10, 1 << 20);
    s.ca.fec = s.cb.fec = c.fec;
    // A byte-channel ring smaller than the path's window: it fills and wraps.
    s.ca.window[1] = s.cb.window[1] = 1024;
    s.Make();
    TraceDigest d;
    TraceRun r;
    auto record = [&](sim::MachineEndpoint& e, uint8_t side) {
        e.m_onWire = [&d, &r, &s, side](const uint8_t* bytes, size_t n) {
            d.Add(&side, 1);
            d.Add64(static_cast<uint64_t>(s.sched.Now()));
            d.Add64(n);
            d.Add(bytes, n);
            ++r.datagrams;
        };
    };
    record(*s.a, 'A');
    record(*s.b, 'B');
    if (!s.Connect(sim::Sec(10)))
        return r;
    if (!s.RunUntil([&] { return s.a->ReceivedAll() && s.b->ReceivedAll(); }, sim::Sec(300)))
        return r;
    if (!s.RunUntil([&] { return s.a->SentAll() && s.b->SentAll(); }, sim::Sec(30)))
        return r;
    s.a->CloseStream(5000);
    if (!s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(30)))
        return r;
    r.finished = s.a->ReceivedIntact(0) && s.a->ReceivedIntact(1) && s.b->ReceivedIntact(0) && s.b->ReceivedIntact(1);
    r.digest = d.Value();
    return r;
}

class KivSocketTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(KivSocketTrace, SameDatagramsAtTheSameVirtualTimes) {
    const TraceCase& c = GetParam();
    const TraceRun r = RunTrace(c);
    ASSERT_TRUE(r.finished) << c.name;
    // The table's line for this case, ready to paste when it is re-recorded.
    std::printf("TraceCase{\"%s\", %.2f, %s, 0x%016" PRIx64 "ull},  // %" PRIu64 " datagrams\n", c.name, c.loss,
                c.fec ? "true" : "false", r.digest, r.datagrams);
    EXPECT_EQ(r.digest, c.digest) << c.name << ": the datagram trace changed";
}

// Recorded from the code before the per-packet cost work; clean_fec
// re-recorded after the machine began refreshing the cached tick itself.
INSTANTIATE_TEST_SUITE_P(Seeded, KivSocketTrace,
                         ::testing::Values(TraceCase{"clean", 0.00, false, 0x496141ae210c71c4ull},
                                           TraceCase{"clean_fec", 0.00, true, 0x5ab1c4cdc6f06f5cull},
                                           TraceCase{"loss1", 0.01, false, 0xa2db8a70ad0167edull},
                                           TraceCase{"loss1_fec", 0.01, true, 0x89b52988bb5d2eabull},
                                           TraceCase{"loss5", 0.05, false, 0x7ef4f511b4355124ull},
                                           TraceCase{"loss5_fec", 0.05, true, 0xf1b0b274c16f9eb1ull}),
                         [](const ::testing::TestParamInfo<TraceCase>& i) { return std::string(i.param.name); });

}  // namespace
