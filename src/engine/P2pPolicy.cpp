/*
 * Keeps an engine's P2P policy as separate atomics and copies whole records in and out of them.
 * The constructor fills the store with defaults, and the two free functions check their arguments,
 * then replace or read the record through the engine's Policy(). A Load that runs during a Store
 * can return some old fields and some new.
 */
#include "engine/P2pPolicy.h"

#include "engine/TembrixImp.h"

CKivP2pPolicyStore::CKivP2pPolicyStore() {
    // Zeroed first, so each field not set below, the server switches among them, starts at 0.
    KivP2pPolicy p{};
    p.relayEndHoldMs = KIV_P2P_POLICY_DEFAULT_RELAY_END_HOLD_MS;
    p.rendezvousLegHoldMs = KIV_P2P_POLICY_DEFAULT_RENDEZVOUS_LEG_HOLD_MS;
    p.punchStrictSource = 1;
    Store(p);
}

void CKivP2pPolicyStore::Store(const KivP2pPolicy& p) {
    m_relayServer.store(p.relayServer, std::memory_order_relaxed);
    m_relayEndHoldMs.store(p.relayEndHoldMs, std::memory_order_relaxed);
    m_rendezvousServer.store(p.rendezvousServer, std::memory_order_relaxed);
    m_rendezvousLegHoldMs.store(p.rendezvousLegHoldMs, std::memory_order_relaxed);
    m_punchStrictSource.store(p.punchStrictSource, std::memory_order_relaxed);
    m_messageServer.store(p.messageServer, std::memory_order_relaxed);
    m_messageServerUserList.store(p.messageServerUserList, std::memory_order_relaxed);
}

KivP2pPolicy CKivP2pPolicyStore::Load() const {
    KivP2pPolicy p{};
    p.relayServer = m_relayServer.load(std::memory_order_relaxed);
    p.relayEndHoldMs = m_relayEndHoldMs.load(std::memory_order_relaxed);
    p.rendezvousServer = m_rendezvousServer.load(std::memory_order_relaxed);
    p.rendezvousLegHoldMs = m_rendezvousLegHoldMs.load(std::memory_order_relaxed);
    p.punchStrictSource = m_punchStrictSource.load(std::memory_order_relaxed);
    p.messageServer = m_messageServer.load(std::memory_order_relaxed);
    p.messageServerUserList = m_messageServerUserList.load(std::memory_order_relaxed);
    return p;
}

long SetKivP2pPolicy(ITembrix* engine, const KivP2pPolicy* policy) {
    // Refused as a whole before anything is stored: a hold of -1 leaves the old policy in force,
    // while 0 is accepted.
    if (!engine || !policy || policy->relayEndHoldMs < 0 || policy->rendezvousLegHoldMs < 0)
        return 0;
    static_cast<CTembrixImp*>(engine)->Policy().Store(*policy);
    return 1;
}

long GetKivP2pPolicy(ITembrix* engine, KivP2pPolicy* policy) {
    if (!engine || !policy)
        return 0;
    *policy = static_cast<CTembrixImp*>(engine)->Policy().Load();
    return 1;
}
