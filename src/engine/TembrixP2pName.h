#pragma once
// The engine's side of P2P by name as its streams see it.

#include "stream/KivTcpP2p.h"

class CTembrixImp;

class CTembrixP2pNameHost : public CKivP2pNameHost {
public:
    explicit CTembrixP2pNameHost(CTembrixImp* e) : m_e(e) {}
    bool MessageServerOn() override;
    bool UserListOn() override;
    CKivTcp* FindRegisterTunnel(const std::string& sn) override;
    void CopyRegisteredSNs(std::vector<std::string>& out) override;
    KivP2pFailCB FailCallback() override;
    void OnP2pRequest(Kiv_P2p_TS_Info* info, uint32_t role, uint16_t index, const char* sn, const char* text) override;

private:
    CTembrixImp* m_e;
};

// Hands the link buffer of the relayed attempt being started on this thread
// to the stream the engine's Connect makes for it.
void KivAdoptPendingP2pLink(CKivTcp* t);
