#pragma once
// Per-engine switches for the roles that serve other devices (relay,
// rendezvous, message server) and the hold times that guard them. Every role
// is off until the application switches it on. Plain C so that C callers can
// fill it in.

#include <stdint.h>

#include "tembrix/KivDefs.h"

typedef struct KivP2pPolicy {
    int32_t relayServer;            // 1: pair and forward relay channels for others
    int32_t relayEndHoldMs;         // a silent end may be replaced after this; 0: at once
    int32_t rendezvousServer;       // 1: answer rendezvous registrations
    int32_t rendezvousLegHoldMs;    // a silent leg's source may be replaced after this
    int32_t punchStrictSource;      // 1: punch answers only from the addresses named to us
    int32_t messageServer;          // 1: serve register tunnels and P2P requests
    int32_t messageServerUserList;  // 1: the message server answers user-list requests
} KivP2pPolicy;

// Fixed caps of the serving roles.
enum KivP2pPolicyCaps {
    relayMaxPairs = 4096,            // relay pairs held at once
    relayNewPairsPerSecond = 8,      // new relay pairs per second per source IP
    rendezvousPairIntervalMs = 100,  // least time between two pairings of one job pair
    rendezvousMaxJobs = 4096,        // rendezvous jobs held at once
};

#define KIV_P2P_POLICY_DEFAULT_RELAY_END_HOLD_MS 5000
#define KIV_P2P_POLICY_DEFAULT_RENDEZVOUS_LEG_HOLD_MS 1000

#ifdef __cplusplus
class ITembrix;
extern "C++" {
// Replaces the engine's policy; 1, or 0 when either pointer is null or a hold
// time is negative. Takes effect for the next datagram each role handles.
KIV_API long SetKivP2pPolicy(ITembrix* engine, const KivP2pPolicy* policy);
// Copies the engine's policy out; 1, or 0 when either pointer is null.
KIV_API long GetKivP2pPolicy(ITembrix* engine, KivP2pPolicy* policy);
}
#endif
