#pragma once
// The engine's copy of its P2P policy. Poller threads read single fields per
// datagram while the application may replace the whole record, so each field
// is its own atomic; a reader needs no consistent snapshot of all of them.

#include <atomic>
#include <cstdint>

#include "tembrix/KivP2pPolicy.h"

class CKivP2pPolicyStore {
public:
    CKivP2pPolicyStore();
    void Store(const KivP2pPolicy& policy);
    KivP2pPolicy Load() const;

    bool RelayServer() const { return m_relayServer.load(std::memory_order_relaxed) != 0; }
    int32_t RelayEndHoldMs() const { return m_relayEndHoldMs.load(std::memory_order_relaxed); }
    bool RendezvousServer() const { return m_rendezvousServer.load(std::memory_order_relaxed) != 0; }
    int32_t RendezvousLegHoldMs() const { return m_rendezvousLegHoldMs.load(std::memory_order_relaxed); }
    bool PunchStrictSource() const { return m_punchStrictSource.load(std::memory_order_relaxed) != 0; }
    bool MessageServer() const { return m_messageServer.load(std::memory_order_relaxed) != 0; }
    bool MessageServerUserList() const { return m_messageServerUserList.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<int32_t> m_relayServer{0};
    std::atomic<int32_t> m_relayEndHoldMs{0};
    std::atomic<int32_t> m_rendezvousServer{0};
    std::atomic<int32_t> m_rendezvousLegHoldMs{0};
    std::atomic<int32_t> m_punchStrictSource{0};
    std::atomic<int32_t> m_messageServer{0};
    std::atomic<int32_t> m_messageServerUserList{0};
};
