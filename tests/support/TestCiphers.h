#pragma once
// Ciphers for the tests and benchmarks; the library ships none.
//
// CounterCipher authenticates: per stream use, crypto channel and direction
// a message counter is the implicit nonce, the bytes are XORed with a keyed
// stream of (channel, counter, position) and an 8-byte keyed tag over
// channel, counter and ciphertext follows them. A reordered, replayed,
// spliced or altered message fails its Decrypt. Not a real cipher: only the
// properties the stream relies on.
// ScriptedCipher returns what the test sets (results, extra size, bytes
// stripped on Decrypt) and records what it was asked.
// CopyCipher copies: the cost of the stream's cipher steps alone.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "tembrix/IKivCrypto.h"
#include "tembrix/IKivTcp.h"

namespace kivtest {

inline uint64_t CipherMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

class CounterCipher : public IKivCrypto {
public:
    static constexpr int kTag = 8;

    explicit CounterCipher(uint64_t key) : m_key(key) {}

    int Encrypt(IKivTcp* tcp, void*, int channel, const unsigned char* src, int len, unsigned char* dst,
                int capacity) override {
        if (len <= 0 || capacity < len + kTag)
            return -1;
        const uint64_t n = Next(m_enc, tcp, channel);
        Xor(channel, n, src, dst, len);
        const uint64_t tag = Tag(channel, n, dst, len);
        memcpy(dst + len, &tag, kTag);
        if (m_corruptNext.exchange(0, std::memory_order_relaxed))
            dst[len / 2] ^= 0x01;
        m_encrypts.fetch_add(1, std::memory_order_relaxed);
        return len + kTag;
    }
    int Decrypt(IKivTcp* tcp, void*, int channel, const unsigned char* src, int len, unsigned char* dst,
                int capacity) override {
        const int plain = len - kTag;
        if (plain <= 0 || capacity < plain) {
            m_failures.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        const Key k = KeyOf(tcp, channel);
        std::lock_guard<std::mutex> g(m_mu);
        const uint64_t n = m_dec[k];
        uint64_t tag;
        memcpy(&tag, src + plain, kTag);
        if (tag != Tag(channel, n, src, plain)) {
            m_failures.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        Xor(channel, n, src, dst, plain);
        m_dec[k] = n + 1;
        m_decrypts.fetch_add(1, std::memory_order_relaxed);
        return plain;
    }
    int ExtraSize() override { return kTag; }

    // The next message this cipher encrypts leaves with one bit flipped.
    void CorruptNext() { m_corruptNext.store(1, std::memory_order_relaxed); }
    uint64_t Encrypts() const { return m_encrypts.load(std::memory_order_relaxed); }
    uint64_t Decrypts() const { return m_decrypts.load(std::memory_order_relaxed); }
    uint64_t Failures() const { return m_failures.load(std::memory_order_relaxed); }

private:
    // A stream object is pooled: its ids tell one use from the next.
    typedef std::tuple<IKivTcp*, uint16_t, uint16_t, int> Key;
    static Key KeyOf(IKivTcp* t, int channel) {
        return Key(t, t ? t->GetStreamID() : 0, t ? t->GetDesStreamID() : 0, channel);
    }
    uint64_t Next(std::map<Key, uint64_t>& m, IKivTcp* t, int channel) {
        std::lock_guard<std::mutex> g(m_mu);
        return m[KeyOf(t, channel)]++;
    }
    uint64_t Seed(int channel, uint64_t n) const {
        return CipherMix(m_key ^ CipherMix(n * 4 + static_cast<uint64_t>(channel & 3)));
    }
    void Xor(int channel, uint64_t n, const unsigned char* src, unsigned char* dst, int len) const {
        const uint64_t s = Seed(channel, n);
        int i = 0;
        for (uint64_t w = 0; i + 8 <= len; i += 8, ++w) {
            uint64_t x;
            memcpy(&x, src + i, 8);
            x ^= CipherMix(s + w);
            memcpy(dst + i, &x, 8);
        }
        const uint64_t last = CipherMix(s + static_cast<uint64_t>(len / 8));
        for (int k = 0; i < len; ++i, ++k)
            dst[i] = static_cast<unsigned char>(src[i] ^ (last >> (8 * k)));
    }
    uint64_t Tag(int channel, uint64_t n, const unsigned char* c, int len) const {
        uint64_t h = Seed(channel, n) ^ static_cast<uint64_t>(len) * 0xff51afd7ed558ccdull;
        int i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t x;
            memcpy(&x, c + i, 8);
            h = CipherMix(h ^ x);
        }
        uint64_t tail = 0;
        for (int k = 0; i < len; ++i, ++k)
            tail |= static_cast<uint64_t>(c[i]) << (8 * k);
        return CipherMix(h ^ tail ^ m_key);
    }

    const uint64_t m_key;
    std::mutex m_mu;
    std::map<Key, uint64_t> m_enc, m_dec;
    std::atomic<int> m_corruptNext{0};
    std::atomic<uint64_t> m_encrypts{0}, m_decrypts{0}, m_failures{0};
};

class ScriptedCipher : public IKivCrypto {
public:
    enum Result { kNormal, kMinusOne, kZero, kCapacityPlusOne, kExactCapacity };

    // Encrypt: the bytes XORed with 0x5a; kNormal returns the length,
    // kExactCapacity pads to the capacity; the others return what they say.
    std::atomic<int> encResult{kNormal};
    std::atomic<int> extra{0};
    // Decrypt: the bytes XORed back, less this many at the end; -1 fails.
    std::atomic<int> strip{0};
    std::atomic<int> decFail{0};
    // What the last Encrypt was given.
    std::atomic<int> lastCapacity{0}, lastLen{0}, lastChannel{-1};
    std::atomic<void*> lastUser{nullptr};
    std::atomic<uint64_t> encrypts{0}, decrypts{0};

    int Encrypt(IKivTcp*, void* user, int channel, const unsigned char* src, int len, unsigned char* dst,
                int capacity) override {
        lastCapacity = capacity;
        lastLen = len;
        lastChannel = channel;
        lastUser = user;
        encrypts.fetch_add(1);
        const int r = encResult.load();
        if (r == kMinusOne)
            return -1;
        if (r == kZero)
            return 0;
        if (r == kCapacityPlusOne)
            return capacity + 1;
        const int n = len < capacity ? len : capacity;
        for (int i = 0; i < n; ++i)
            dst[i] = static_cast<unsigned char>(src[i] ^ 0x5a);
        if (r == kExactCapacity) {
            memset(dst + n, 0xee, static_cast<size_t>(capacity - n));
            return capacity;
        }
        return n;
    }
    int Decrypt(IKivTcp*, void*, int, const unsigned char* src, int len, unsigned char* dst, int) override {
        decrypts.fetch_add(1);
        const int n = len - strip.load();
        if (decFail.load() || n <= 0)
            return -1;
        for (int i = 0; i < n; ++i)
            dst[i] = static_cast<unsigned char>(src[i] ^ 0x5a);
        return n;
    }
    int ExtraSize() override { return extra.load(); }
};

class CopyCipher : public IKivCrypto {
public:
    int Encrypt(IKivTcp*, void*, int, const unsigned char* src, int len, unsigned char* dst, int capacity) override {
        if (len > capacity)
            return -1;
        memcpy(dst, src, static_cast<size_t>(len));
        return len;
    }
    int Decrypt(IKivTcp*, void*, int, const unsigned char* src, int len, unsigned char* dst, int) override {
        memcpy(dst, src, static_cast<size_t>(len));
        return len;
    }
    int ExtraSize() override { return 0; }
};

}  // namespace kivtest
