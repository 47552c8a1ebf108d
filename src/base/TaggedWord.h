#pragma once
// Tagged word: a 64-bit word holding a 16-byte
// aligned node address in bits 4..63 and a 4-bit tag in bits 0..3. Every
// successful compare-and-swap on a head, tail, stack top or slot head writes
// the new address with the tag of the old value plus one, modulo 16. Links
// stored inside nodes are plain addresses (tag 0).

#include <cstdint>

namespace kiv_tag {

constexpr uint64_t kTagMask = 0xFull;

// The address part: the word with its low four bits cleared.
inline uint64_t Addr(uint64_t w) { return w & ~kTagMask; }
inline uint64_t Tag(uint64_t w) { return w & kTagMask; }
inline bool Empty(uint64_t w) { return Addr(w) == 0; }

template <typename N>
inline N* Ptr(uint64_t w) {
    return reinterpret_cast<N*>(static_cast<uintptr_t>(Addr(w)));
}

// The word a successful CAS from `old` installs for node address `addr`.
inline uint64_t Next(uint64_t old, const void* addr) {
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)) & ~kTagMask) | ((old + 1) & kTagMask);
}
inline uint64_t NextAddr(uint64_t old, uint64_t addr) { return (addr & ~kTagMask) | ((old + 1) & kTagMask); }

inline uint64_t Plain(const void* addr) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)); }

}  // namespace kiv_tag
