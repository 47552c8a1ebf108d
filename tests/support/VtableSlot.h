#pragma once
// The virtual-table slot a pointer to a virtual member function names, under
// the Itanium C++ ABI (g++ and clang on Linux): its pointer word holds
// 1 + the slot's byte offset. -1 for a non-virtual function.

#include <cstddef>
#include <cstdint>
#include <cstring>

template <class F>
long VtableSlotOf(F pmf) {
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof(F) == sizeof(rep), "Itanium member function pointer");
    memcpy(&rep, &pmf, sizeof(rep));
    if ((rep.ptr & 1) == 0)
        return -1;
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

struct VtableSlotCase {
    const char* name;
    long slot;
};
