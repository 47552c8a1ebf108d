#pragma once
// CKivCryptLink: a stream's encryption link. It holds the stream's own
// cipher with its user value, the crypto channel switches (0 messages, 1
// data, 2 internal commands) and the peer-encrypted flag, and runs the
// application's cipher over one buffer, a whole packet queue or a received
// message. CKivCryptSlot is the cipher and user value published as one unit,
// for the stream and for the engine whose cipher streams inherit.

#include <atomic>
#include <cstdint>

class CFifoArray;
class CKivBuff;
class CKivTcp;
class IKivCrypto;
class IKivTcp;
struct CPacketRef;

// A cipher with the user value handed to it; both null when none.
struct KivCryptPair {
    IKivCrypto* cipher = nullptr;
    void* user = nullptr;
};

// The pair as one unit: a reader never sees one writer's cipher with
// another's user value. Readers retry while a writer is between its two
// stores (sequence odd) or finished one meanwhile; writers take turns on the
// sequence word.
class CKivCryptSlot {
public:
    void Store(IKivCrypto* cipher, void* user);
    KivCryptPair Load() const;
    void Clear() { Store(nullptr, nullptr); }

private:
    std::atomic<uint64_t> m_nSeq{0};
    std::atomic<IKivCrypto*> m_pCipher{nullptr};
    std::atomic<void*> m_pUser{nullptr};
};

// Results of the encrypt steps besides an encrypted length.
constexpr int kCryptFailed = -1;   // the cipher failed: event 2, the stream breaks
constexpr int kCryptRefused = -2;  // too long to encrypt: the send is refused, the stream stays
// Crypto channels.
constexpr int kCryptChannelMsg = 0;
constexpr int kCryptChannelData = 1;
constexpr int kCryptChannelCmd = 2;
constexpr int kCryptChannels = 3;
// An extra size this large is taken as this one.
constexpr int kCryptExtraLimit = 65537;
constexpr int kCryptExtraCapped = 256;
// A gathered packet queue of this many bytes or more is refused.
constexpr int64_t kCryptArrayLimit = 1073741824;
// The largest destination capacity handed to a cipher: the largest message
// a buffer holds, less room for its own bookkeeping.
constexpr int64_t kCryptCapacityLimit = 0x7fffffffLL - 65536;

class CKivCryptLink {
public:
    explicit CKivCryptLink(CKivTcp* owner) : m_pOwner(owner) {}

    // The stream's own cipher; a null cipher also clears the user value.
    void SetCrypto(IKivCrypto* cipher, void* user);
    // The cipher and user value in use: the own pair, else the owner's
    // inherited one. Each reads once; use GetPair where both are needed.
    IKivCrypto* GetCrypto() { return GetPair().cipher; }
    void* GetUserData() { return GetPair().user; }
    KivCryptPair GetPair();
    bool HasOwnCrypto() const { return m_Own.Load().cipher != nullptr; }

    // Channels 0 to 2; others are ignored.
    void SetChannel(int channel, long on);
    bool IsChannelOn(int channel) const;
    // Active: the channel is on and a cipher is in use, for a pair read once.
    bool IsActive(int channel) { return IsActive(channel, GetPair()); }
    bool IsActive(int channel, const KivCryptPair& use) const;

    // 1 when this call set the flag.
    long SetPeerEncrypted();
    long IsPeerEncrypted() const { return static_cast<long>(m_bPeerEncrypted.load(std::memory_order_relaxed)); }

    // No own cipher, channels 0 and 1 on, 2 off, peer flag 0; the owner stays.
    void Reset();

    // Encrypts one buffer with the pair use. Nothing to do (channel not
    // active, len <= 0): len, out null. Else the encrypted length with the
    // buffer in out (the caller releases it), kCryptFailed or kCryptRefused.
    int EncryptData(IKivTcp* stream, int channel, const unsigned char* data, int len, CKivBuff** out,
                    const KivCryptPair& use);
    // Takes the packets queue held when called and encrypts their bytes as
    // one message: its length with out set; 0 with out null when there was
    // nothing to do; kCryptFailed (the packets are released) or
    // kCryptRefused (a gathered message of 1 GiB or more: the packets go back
    // to the front of the queue).
    int EncryptArray(IKivTcp* stream, int channel, CFifoArray* queue, CKivBuff** out, const KivCryptPair& use);
    // Decrypts a received message in place: the plain length, 0 when the
    // channel is not active for use, -1 on failure.
    int DecryptData(IKivTcp* stream, int channel, CPacketRef* msg, const KivCryptPair& use);

    // An unencrypted message refused on an encrypting channel: the first is
    // logged, later ones as a count at most once a second.
    void NoteRefused(uint16_t streamId, int channel, uint64_t nowMs);
    uint64_t RefusedCount() const { return m_nRefused.load(std::memory_order_relaxed); }
    // True the first time per stream use (for the once-per-stream logs).
    bool FirstClearTypeNote() { return m_bClearTypeLogged.exchange(1, std::memory_order_relaxed) == 0; }
    bool FirstClearDatagramNote() { return m_bClearDatagramLogged.exchange(1, std::memory_order_relaxed) == 0; }
    bool FirstEncryptedDeliveryNote() { return m_bEncryptedDeliveryLogged.exchange(1, std::memory_order_relaxed) == 0; }

    static constexpr uint64_t kRefusedLogMs = 1000;

private:
    // The extra size a cipher asks for, capped; negative is a failure.
    static int ExtraOf(IKivCrypto* cipher);

    CKivTcp* const m_pOwner;
    CKivCryptSlot m_Own;
    // Set by the application, read by senders and the algorithm thread:
    // relaxed, each switch is a word on its own.
    std::atomic<uint8_t> m_bChannel[kCryptChannels] = {{1}, {1}, {0}};
    std::atomic<uint64_t> m_bPeerEncrypted{0};
    // Refusals: total, how many of them were logged, when the last line went.
    // Only the stream's algorithm thread counts them; relaxed for readers.
    std::atomic<uint64_t> m_nRefused{0};
    std::atomic<uint64_t> m_nRefusedLogged{0};
    std::atomic<uint64_t> m_tRefusedLog{0};
    std::atomic<uint8_t> m_bClearTypeLogged{0};
    std::atomic<uint8_t> m_bClearDatagramLogged{0};
    std::atomic<uint8_t> m_bEncryptedDeliveryLogged{0};
};
