/*
 * Hands out zeroed memory from a pooled packet buffer, whose reference serves as the handle; the
 * memory is valid until that handle is freed.
 */
#include "io/kiv_pool_obj.h"

#include <climits>

#include "base/KivBuff.h"

void* kiv_pool_alloc_obj(size_t size, void** handle) {
    // The upper bound keeps the casts to int below from altering the size.
    if (size == 0 || handle == nullptr || size > static_cast<size_t>(INT_MAX))
        return nullptr;
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(size));
    b->ResetCreateTickCount();
    if (b->ChangePoint(static_cast<int>(size), 1) == nullptr) {
        b->Release();
        return nullptr;
    }
    b->Zero();
    *handle = b;
    return b->GetBuff();
}

void kiv_pool_free_obj(void* handle) {
    if (handle)
        static_cast<CKivBuff*>(handle)->Release();
}
