// P2P control packets as both sides of an engine read them: the input is one
// datagram given to the server side (registers, LAN queries) and to the
// client side (acks, connect-tos, tries, replies, LAN answers) of a paired
// attempt, from the server's address and from the partner's. Nothing may be
// read past the datagram, and a stored connect-to never keeps bytes the
// datagram did not carry.

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "support/P2pSim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size > 2048)
        return 0;
    static kivtest::P2pSim* sim = [] {
        auto* s = new kivtest::P2pSim();
        s->a.host.device = "devA";
        s->srvHost.device = "devB";
        s->a.Start("alice", "bob", 1, "devB");
        s->a.Loop();
        return s;
    }();
    const std::vector<unsigned char> d(data, data + size);
    // The key names the attempt: make it alice's so the client side reads on.
    std::vector<unsigned char> own = d;
    if (own.size() >= 76) {
        memset(own.data() + 25, 0, 51);
        memcpy(own.data() + 25, "alice@bob", 9);
    }
    sim->ToServer(d, kivtest::V4("1.2.3.4", 40000));
    sim->a.Deliver(own, sim->server);
    sim->a.Deliver(own, kivtest::V4("5.6.7.8", 50000), sim->a.SubLeg());
    sim->clock.Advance(60);
    sim->a.Loop();
    // Keep the tables small across inputs.
    if (sim->srv.JobCount() > 64)
        sim->srv.ClearJobs();
    if (!sim->a.Attempt() || sim->a.Attempt()->IsReported()) {
        sim->clock.Advance(20000);
        sim->a.Loop();
        sim->a.Start("alice", "bob", 1, "devB");
    }
    sim->a.host.sent.clear();
    sim->srvHost.sent.clear();
    return 0;
}
