// The encryption link: the cipher pair as one unit, the active test, and
// the encrypt and decrypt steps around the application's cipher.

#include "stream/KivCryptLink.h"

#include <cstring>
#include <thread>
#include <vector>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/PacketRef.h"
#include "link/FifoArray.h"
#include "stream/KivTcp.h"
#include "tembrix/IKivCrypto.h"

// ---------------------------------------------------------------- the pair

void CKivCryptSlot::Store(IKivCrypto* cipher, void* user) {
    // The sequence is even when idle and odd while a writer is inside. Traced from 4: the claim
    // moves it to 5, both stores run, and the last store sets 6. A failed exchange puts the
    // current value in s, so the loop tests fresh state each time round.
    uint64_t s = m_nSeq.load(std::memory_order_relaxed);
    // Writers take turns: an even sequence claimed by moving it to odd.
    // Acquire keeps the two stores below after the claim.
    while ((s & 1) || !m_nSeq.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (s & 1) {
            std::this_thread::yield();
            s = m_nSeq.load(std::memory_order_relaxed);
        }
    }
    m_pCipher.store(cipher, std::memory_order_release);
    m_pUser.store(user, std::memory_order_release);
    // s is still the even value that was claimed, so s + 2 is even again and differs from what a
    // reader took before the claim. Storing s here would let that reader accept a mixed pair.
    m_nSeq.store(s + 2, std::memory_order_release);
}

KivCryptPair CKivCryptSlot::Load() const {
    for (;;) {
        const uint64_t s = m_nSeq.load(std::memory_order_acquire);
        if (s & 1) {
            std::this_thread::yield();
            continue;
        }
        // Acquire on the pair: a reader that sees a writer's store also sees
        // that writer's claim, so the second sequence read below differs.
        KivCryptPair p;
        p.cipher = m_pCipher.load(std::memory_order_acquire);
        p.user = m_pUser.load(std::memory_order_acquire);
        // The same even number before and after means no writer claimed the slot between the two
        // reads, so both values belong to one Store. Otherwise the pair is dropped and read again.
        if (m_nSeq.load(std::memory_order_relaxed) == s)
            return p;
    }
}

// ---------------------------------------------------------------- settings

void CKivCryptLink::SetCrypto(IKivCrypto* cipher, void* user) { m_Own.Store(cipher, cipher ? user : nullptr); }

// The own pair is loaded once and wins as a whole. Two separate loads could straddle a SetCrypto
// and join one cipher to another's user value. With neither an own cipher nor an owner, both
// fields come back null.
KivCryptPair CKivCryptLink::GetPair() {
    const KivCryptPair own = m_Own.Load();
    if (own.cipher)
        return own;
    return m_pOwner ? m_pOwner->GetInheritPair() : KivCryptPair{};
}

void CKivCryptLink::SetChannel(int channel, long on) {
    // The cast turns a negative channel into a huge number, -1 into 4294967295, so one comparison
    // guards both ends of the array.
    if (static_cast<unsigned>(channel) >= static_cast<unsigned>(kCryptChannels))
        return;
    m_bChannel[channel].store(on ? 1 : 0, std::memory_order_relaxed);
}

bool CKivCryptLink::IsChannelOn(int channel) const {
    if (static_cast<unsigned>(channel) >= static_cast<unsigned>(kCryptChannels))
        return false;
    return m_bChannel[channel].load(std::memory_order_relaxed) != 0;
}

// Takes the pair as an argument so that the test and the cipher call after it work on the same
// cipher, even when SetCrypto runs in between.
bool CKivCryptLink::IsActive(int channel, const KivCryptPair& use) const {
    return use.cipher != nullptr && IsChannelOn(channel);
}

// The exchange hands back the old value, so when several threads call at once just one of them
// gets 1, until Reset clears the flag.
long CKivCryptLink::SetPeerEncrypted() { return m_bPeerEncrypted.exchange(1, std::memory_order_relaxed) == 0 ? 1 : 0; }

void CKivCryptLink::Reset() {
    const uint64_t refused = m_nRefused.load(std::memory_order_relaxed);
    const uint64_t logged = m_nRefusedLogged.load(std::memory_order_relaxed);
    // Refusals counted since the last log line would be lost when the counters are zeroed below,
    // so they are reported first. With 5 refused and 1 logged the line says 4 more.
    if (refused > logged)
        DebugStr("stream refused %llu more unencrypted messages on encrypting channels before it ended\n",
                 static_cast<unsigned long long>(refused - logged));
    // From here GetPair falls back to the owner's inherited pair.
    m_Own.Clear();
    m_bChannel[kCryptChannelMsg].store(1, std::memory_order_relaxed);
    m_bChannel[kCryptChannelData].store(1, std::memory_order_relaxed);
    m_bChannel[kCryptChannelCmd].store(0, std::memory_order_relaxed);
    m_bPeerEncrypted.store(0, std::memory_order_relaxed);
    m_nRefused.store(0, std::memory_order_relaxed);
    m_nRefusedLogged.store(0, std::memory_order_relaxed);
    m_tRefusedLog.store(0, std::memory_order_relaxed);
    m_bClearTypeLogged.store(0, std::memory_order_relaxed);
    m_bClearDatagramLogged.store(0, std::memory_order_relaxed);
    m_bEncryptedDeliveryLogged.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- encrypting

int CKivCryptLink::ExtraOf(IKivCrypto* cipher) {
    const int extra = cipher->ExtraSize();
    // 65536 is kept as asked, while 65537 and above become 256. A negative answer passes through
    // for EncryptData to reject.
    return extra >= kCryptExtraLimit ? kCryptExtraCapped : extra;
}

int CKivCryptLink::EncryptData(IKivTcp* stream, int channel, const unsigned char* data, int len, CKivBuff** out,
                               const KivCryptPair& use) {
    *out = nullptr;
    // The plain length comes back with out null, so a caller tells plain from encrypted by out and
    // not by the result alone.
    if (!IsActive(channel, use) || len <= 0)
        return len;
    const int extra = ExtraOf(use.cipher);
    if (extra < 0) {
        DebugStr("cipher asked for an extra size of %d\n", extra);
        return kCryptFailed;
    }
    // Added in 64 bits, because a len near 2147483647 plus the extra size would overflow an int.
    // The largest sum let through is 2147418111, which makes the cast back to int exact.
    const int64_t cap64 = static_cast<int64_t>(len) + extra;
    if (cap64 > kCryptCapacityLimit) {
        DebugStr("message of %d bytes too long to encrypt (capacity %lld)\n", len, static_cast<long long>(cap64));
        return kCryptRefused;
    }
    const int capacity = static_cast<int>(cap64);
    CKivBuff* b = GetEmptyKivBuff(capacity);
    unsigned char* dst = b ? b->ChangePoint(capacity, 0) : nullptr;
    if (!dst) {
        if (b)
            b->Release();
        return kCryptFailed;
    }
    const int r = use.cipher->Encrypt(stream, use.user, channel, data, len, dst, capacity);
    // Zero counts as failure, and a result above capacity cannot describe bytes in this buffer.
    // For len 100 and extra 16, results 1 to 116 are accepted. out is still null on this path.
    if (r <= 0 || r > capacity) {
        b->Release();
        return kCryptFailed;
    }
    // The buffer was sized for the worst case. If the cipher used 112 of 116 bytes, the length is
    // cut to 112 so that the spare tail is not taken as message data.
    if (r < capacity)
        b->ChangePoint(r, 0);
    *out = b;
    return r;
}

int CKivCryptLink::EncryptArray(IKivTcp* stream, int channel, CFifoArray* queue, CKivBuff** out,
                                const KivCryptPair& use) {
    *out = nullptr;
    if (!queue || !IsActive(channel, use))
        return 0;
    const int64_t n = queue->GetCount();
    if (n < 1 || queue->GetTotalBuffLength() <= 0)
        return 0;
    // The packets the queue held when called, and their bytes as they are:
    // a producer that adds meanwhile keeps its packets for a later send.
    std::vector<CKivBuff*> got;
    // got owns a reference to each packet taken from the queue. Every way out below must either
    // release them all or hand them back.
    got.reserve(static_cast<size_t>(n));
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        CKivBuff* b = queue->GetBuff();
        if (!b)
            break;
        // Empty packets are kept in the list too, although they add nothing to total, so that they
        // are released or put back with the rest.
        got.push_back(b);
        if (b->GetLen() > 0)
            total += b->GetLen();
    }
    if (total >= kCryptArrayLimit) {
        DebugStr("message of %lld bytes too long to encrypt\n", static_cast<long long>(total));
        // The references go back with the packets, so nothing is released on this path.
        queue->AddFrontWithBuffList(got.data(), static_cast<int>(got.size()));
        return kCryptRefused;
    }
    auto releaseAll = [&] {
        for (CKivBuff* b : got)
            b->Release();
    };
    if (total <= 0) {
        releaseAll();
        return kCryptFailed;
    }
    // total is now between 1 and 1073741823, so the int casts are exact. Even with the largest
    // extra size of 65536 the sum stays under the capacity limit in EncryptData.
    CKivBuff* g = GetEmptyKivBuff(static_cast<int>(total));
    unsigned char* d = g ? g->ChangePoint(static_cast<int>(total), 0) : nullptr;
    if (!d) {
        if (g)
            g->Release();
        releaseAll();
        return kCryptFailed;
    }
    int64_t at = 0;
    for (CKivBuff* b : got) {
        const int len = b->GetLen();
        if (len > 0) {
            memcpy(d + at, b->GetBuff(), static_cast<size_t>(len));
            at += len;
        }
    }
    // The bytes are copied, so the packets can go before the cipher runs. A cipher failure after
    // this point cannot put them back in the queue.
    releaseAll();
    const int r = EncryptData(stream, channel, d, static_cast<int>(total), out, use);
    g->Release();
    return r;
}

// ---------------------------------------------------------------- decrypting

int CKivCryptLink::DecryptData(IKivTcp* stream, int channel, CPacketRef* msg, const KivCryptPair& use) {
    if (!IsActive(channel, use))
        return 0;
    if (!msg)
        return -1;
    // This reference must be released on every path below, separately from the message's own.
    CKivBuff* in = kiv_packetref_trygetcontiguousbuff(msg);
    if (!in)
        return -1;
    const int len = in->GetLen();
    // The output gets as much room as the input, so a cipher must not produce more plain bytes
    // than it was given. An empty message leaves o null and ends as -1 through the dst check.
    CKivBuff* o = len > 0 ? GetEmptyKivBuff(len) : nullptr;
    unsigned char* dst = o ? o->ChangePoint(len, 0) : nullptr;
    if (!dst) {
        if (o)
            o->Release();
        in->Release();
        return -1;
    }
    const int r = use.cipher->Decrypt(stream, use.user, channel, in->GetBuff(), len, dst, len);
    // The cipher has finished reading, so the input goes before the result is judged and neither
    // outcome has to release it.
    in->Release();
    if (r <= 0 || r > len) {
        o->Release();
        return -1;
    }
    if (r < len)
        o->ChangePoint(r, 0);
    // The message is changed only after decryption succeeded and the length was trimmed, so the
    // failures above leave its buffer as received.
    if (!kiv_packetref_replacebuff(msg, o)) {
        o->Release();
        return -1;
    }
    // The message holds its own reference now.
    o->Release();
    return r;
}

// ---------------------------------------------------------------- refusals

void CKivCryptLink::NoteRefused(uint16_t streamId, int channel, uint64_t nowMs) {
    // fetch_add returns the count before this refusal, so n is this refusal's own number, starting
    // at 1.
    const uint64_t n = m_nRefused.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1) {
        DebugStr("stream %u refused unencrypted message on encrypting channel %d\n", static_cast<unsigned>(streamId),
                 channel);
        m_nRefusedLogged.store(1, std::memory_order_relaxed);
        m_tRefusedLog.store(nowMs, std::memory_order_relaxed);
        return;
    }
    // Within the interval a refusal is just counted. If number 1 is logged at 1000 ms and 2 to 4
    // arrive before 2000, number 5 at 2000 logs 4 more, 5 in all. No timer runs here: a remainder
    // waits for the next refusal or for Reset.
    if (nowMs - m_tRefusedLog.load(std::memory_order_relaxed) < kRefusedLogMs)
        return;
    const uint64_t logged = m_nRefusedLogged.load(std::memory_order_relaxed);
    DebugStr("stream %u refused %llu more unencrypted messages on encrypting channels (%llu in all)\n",
             static_cast<unsigned>(streamId), static_cast<unsigned long long>(n - logged),
             static_cast<unsigned long long>(n));
    m_nRefusedLogged.store(n, std::memory_order_relaxed);
    m_tRefusedLog.store(nowMs, std::memory_order_relaxed);
}
