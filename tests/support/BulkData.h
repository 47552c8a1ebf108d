#pragma once
// Bulk-transfer data without storing it: BulkSource makes a pseudo-random
// byte stream where every byte is a function of (seed, offset), so a
// receiver can check any range it gets; BulkSink checks what arrives against
// it, tells in-order data from duplicates and gaps, and hashes the stream.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/Sha256.h"
#include "support/SimRng.h"

class BulkSource {
public:
    explicit BulkSource(uint64_t seed) : m_seed(seed) {}

    uint64_t Seed() const { return m_seed; }

    uint8_t ByteAt(uint64_t offset) const {
        return static_cast<uint8_t>(sim::MixSeed(m_seed, offset / 8) >> (8 * (offset % 8)));
    }

    void Fill(uint64_t offset, uint8_t* out, size_t len) const {
        size_t i = 0;
        while (i < len) {
            const uint64_t off = offset + i;
            uint64_t word = sim::MixSeed(m_seed, off / 8) >> (8 * (off % 8));
            for (unsigned k = static_cast<unsigned>(off % 8); k < 8 && i < len; ++k, ++i, word >>= 8)
                out[i] = static_cast<uint8_t>(word);
        }
    }

    // Index of the first byte of data that differs from the stream at
    // offset; len when all match.
    size_t FirstMismatch(uint64_t offset, const uint8_t* data, size_t len) const {
        uint8_t chunk[kChunk];
        for (size_t done = 0; done < len;) {
            const size_t n = len - done < kChunk ? len - done : kChunk;
            Fill(offset + done, chunk, n);
            if (std::memcmp(chunk, data + done, n) != 0) {
                for (size_t i = 0; i < n; ++i)
                    if (chunk[i] != data[done + i])
                        return done + i;
            }
            done += n;
        }
        return len;
    }

    Sha256::Digest Hash(uint64_t offset, uint64_t len) const {
        Sha256 h;
        uint8_t chunk[kChunk];
        for (uint64_t done = 0; done < len;) {
            const size_t n = len - done < kChunk ? static_cast<size_t>(len - done) : kChunk;
            Fill(offset + done, chunk, n);
            h.Update(chunk, n);
            done += n;
        }
        return h.Final();
    }

private:
    static constexpr size_t kChunk = 4096;
    uint64_t m_seed;
};

class BulkSink {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    explicit BulkSink(uint64_t seed) : m_source(seed) {}

    // The next bytes of an ordered stream.
    void Append(const uint8_t* data, size_t len) { AcceptAt(m_next, data, len); }

    // A chunk that claims to start at offset. Bytes already received count
    // as duplicates (and are still checked); a chunk starting past the next
    // expected byte is a gap and is not taken.
    void AcceptAt(uint64_t offset, const uint8_t* data, size_t len) {
        if (len == 0)
            return;
        if (offset > m_next) {
            ++m_gaps;
            if (m_first_gap == kNone)
                m_first_gap = m_next;
            return;
        }
        Check(offset, data, len);
        const uint64_t old = m_next - offset;  // bytes of this chunk already held
        if (old > 0) {
            ++m_dup_chunks;
            const uint64_t dup = old < len ? old : len;
            m_dup_bytes += dup;
            if (dup == len)
                return;
        }
        const size_t skip = static_cast<size_t>(old);
        m_hash.Update(data + skip, len - skip);
        m_next += len - skip;
    }

    // Takes the next len bytes unchecked and unhashed (benchmarks of the
    // protocol alone).
    void CountOnly(size_t len) { m_next += len; }

    uint64_t Received() const { return m_next; }  // in-order bytes
    uint64_t DuplicateChunks() const { return m_dup_chunks; }
    uint64_t DuplicateBytes() const { return m_dup_bytes; }
    uint64_t Gaps() const { return m_gaps; }
    uint64_t FirstGap() const { return m_first_gap; }      // kNone without gaps
    uint64_t FirstCorrupt() const { return m_first_bad; }  // kNone when all bytes matched
    bool Intact() const { return m_first_bad == kNone && m_gaps == 0; }
    // All of [0, total) arrived intact and nothing more.
    bool Complete(uint64_t total) const { return Intact() && m_next == total; }

    // Hash of the in-order bytes so far; compare with BulkSource::Hash(0, n).
    Sha256::Digest Digest() const {
        Sha256 copy = m_hash;
        return copy.Final();
    }

private:
    void Check(uint64_t offset, const uint8_t* data, size_t len) {
        if (m_first_bad != kNone)
            return;
        const size_t at = m_source.FirstMismatch(offset, data, len);
        if (at < len)
            m_first_bad = offset + at;
    }

    BulkSource m_source;
    Sha256 m_hash;
    uint64_t m_next = 0;
    uint64_t m_dup_chunks = 0;
    uint64_t m_dup_bytes = 0;
    uint64_t m_gaps = 0;
    uint64_t m_first_gap = kNone;
    uint64_t m_first_bad = kNone;
};
