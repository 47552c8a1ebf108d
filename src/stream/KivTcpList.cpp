#include "stream/KivTcpList.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>

namespace {
struct Head16 {
    KivLFNode* head;
    uint64_t version;
};
static_assert(sizeof(Head16) == 16, "16-byte head");

// lock cmpxchg16b: the library is built with -mcx16, so the builtin is the
// inline instruction. A compare-and-swap of equal values is the atomic read.
inline unsigned __int128 Cas16(CLFVersionedFreeList* list, unsigned __int128 expected, unsigned __int128 desired) {
    return __sync_val_compare_and_swap(reinterpret_cast<unsigned __int128*>(list), expected, desired);
}
inline unsigned __int128 Pack(KivLFNode* n, uint64_t v) {
    return static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(n)) | (static_cast<unsigned __int128>(v) << 64);
}
inline KivLFNode* HeadOf(unsigned __int128 w) {
    return reinterpret_cast<KivLFNode*>(static_cast<uintptr_t>(static_cast<uint64_t>(w)));
}
inline uint64_t VersionOf(unsigned __int128 w) { return static_cast<uint64_t>(w >> 64); }

bool ProbeCas16() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_CMPXCHG16B) != 0;
}

// The registry's read table cannot work without the instruction, and code
// built with -mcx16 may use it anywhere: refuse to run at load time, loudly.
struct Cas16LoadCheck {
    Cas16LoadCheck() {
        if (!KivCpuHasCas16()) {
            fputs("tembrix: this processor lacks the 16-byte compare-and-swap (cmpxchg16b); cannot run\n", stderr);
            abort();
        }
    }
} s_cas16LoadCheck;
}  // namespace

bool KivCpuHasCas16() {
    static const bool s_has = ProbeCas16();
    return s_has;
}

void CLFVersionedFreeList::Reset() {
    unsigned __int128 cur = Cas16(this, 0, 0);
    for (;;) {
        unsigned __int128 seen = Cas16(this, cur, 0);
        if (seen == cur)
            return;
        cur = seen;
    }
}

void CLFVersionedFreeList::Push(KivLFNode* n) {
    unsigned __int128 cur = Cas16(this, 0, 0);
    for (;;) {
        n->next.store(HeadOf(cur), std::memory_order_relaxed);
        unsigned __int128 seen = Cas16(this, cur, Pack(n, VersionOf(cur) + 1));
        if (seen == cur)
            return;
        cur = seen;
    }
}

KivLFNode* CLFVersionedFreeList::Pop() {
    unsigned __int128 cur = Cas16(this, 0, 0);
    for (;;) {
        KivLFNode* h = HeadOf(cur);
        if (!h)
            return nullptr;
        // Nodes live in a slab that outlives the list, so a stale head can
        // still be read; the version makes its swap fail.
        KivLFNode* next = h->next.load(std::memory_order_relaxed);
        unsigned __int128 seen = Cas16(this, cur, Pack(next, VersionOf(cur) + 1));
        if (seen == cur)
            return h;
        cur = seen;
    }
}

uint64_t CLFVersionedFreeList::Version() { return VersionOf(Cas16(this, 0, 0)); }

int32_t KivTcpListCoprimeSize(int32_t n) {
    if (n < 1)
        n = 1;
    int32_t m = 0x10000 / n + 1;
    for (;; ++m) {
        int32_t a = m, b = n;
        while (b) {
            const int32_t t = a % b;
            a = b;
            b = t;
        }
        if (a == 1)
            return m;
    }
}

int32_t KivTcpListPow2Floor(int32_t v) {
    int32_t p = 1;
    while (p <= v / 2)
        p *= 2;
    return p;
}
