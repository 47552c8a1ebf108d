// The stream's side of its encryption link: the cipher it inherits from its
// engine, the decryption the protocol machine asks for, and the crypto
// events.

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "stream/KivTcp.h"

namespace {
// Internal types that never take the engine's cipher: register tunnels and
// multipath paths.
constexpr uint8_t kInternalRegister = 1;
constexpr uint8_t kInternalMultipath = 3;
}  // namespace

void CKivTcp::SetCrypto(IKivCrypto* cipher, void* user) { m_CryptLink.SetCrypto(cipher, user); }

KivCryptPair CKivTcp::GetInheritPair() {
    if (!m_pTembrix)
        return KivCryptPair{};
    // The type the stream connected with decides: a stream that joins a
    // multipath session later keeps the cipher both its ends started with.
    const uint8_t connected = m_Mp.connectedType.load(std::memory_order_relaxed);
    const uint8_t type = connected != 0xFF ? connected : GetLinkInternalType();
    if (type == kInternalRegister || type == kInternalMultipath) {
        // Peers expect these links in the clear; say so once where the
        // engine has a cipher the application may think covers them.
        if (m_pTembrix->GetEngineCrypto().cipher && m_CryptLink.FirstClearTypeNote())
            DebugStr("stream %u of internal type %d sends in the clear: it does not take the engine's cipher\n",
                     static_cast<unsigned>(GetStreamID()), static_cast<int>(type));
        return KivCryptPair{};
    }
    return m_pTembrix->GetEngineCrypto();
}

int CKivTcp::CryptDecryptPacket(int channel, CPacketRef* msg) {
    // Nothing more is decrypted once the stream failed: it is breaking.
    if (m_bCryptFailed.load(std::memory_order_relaxed))
        return -1;
    // One read of the pair for the test and the decryption; a cipher taken
    // away since the machine's test leaves an encrypted message nobody can
    // read.
    const KivCryptPair use = m_CryptLink.GetPair();
    if (!m_CryptLink.IsActive(channel, use)) {
        NotifyCryptFail(5);
        return -1;
    }
    const int r = m_CryptLink.DecryptData(this, channel, msg, use);
    if (r < 0) {
        NotifyCryptFail(3);
        return -1;
    }
    return r;
}

void CKivTcp::NotifyPeerEncrypted() {
    if (!m_CryptLink.SetPeerEncrypted() || IsLocalClose())
        return;
    if (IKivTcpSink* sink = GetTcpSink())
        sink->OnCryptEvent(this, 4, 0);
}

void CKivTcp::NotifyCryptFail(int code) {
    // The first failure of a use is reported; the stream is breaking then,
    // and a message that fails after it adds nothing.
    if (m_bCryptFailed.exchange(1, std::memory_order_relaxed) == 0 && !IsLocalClose()) {
        DebugStr("stream %u crypto failure %d\n", static_cast<unsigned>(GetStreamID()), code);
        if (IKivTcpSink* sink = GetTcpSink())
            sink->OnCryptEvent(this, code, 0);
    }
    TrigBroken(1);
}

void CKivTcp::NotifyCryptRefused(int channel) {
    m_CryptLink.NoteRefused(GetStreamID(), channel, static_cast<uint64_t>(GetTimer()->GetCachedTickCount()));
}
