/*
 * Checks that the record allocator refuses a zero size or a missing handle slot, and that records
 * arrive zeroed whatever their previous user left. The caller works on the returned pointer but
 * frees through the separate handle.
 */
#include "io/kiv_pool_obj.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/KivBuff.h"

TEST(PoolObj, RefusesEmptyRequests) {
    void* h = nullptr;
    EXPECT_EQ(kiv_pool_alloc_obj(0, &h), nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(kiv_pool_alloc_obj(40, nullptr), nullptr);
    kiv_pool_free_obj(nullptr);
}

TEST(PoolObj, RecordsAreZeroFilledEvenWhenTheBufferIsReused) {
    for (size_t size : {size_t{40}, size_t{1300}, size_t{6000}}) {
        void* h1 = nullptr;
        auto* p = static_cast<unsigned char*>(kiv_pool_alloc_obj(size, &h1));
        ASSERT_NE(p, nullptr);
        ASSERT_NE(h1, nullptr);
        EXPECT_EQ(static_cast<CKivBuff*>(h1)->GetLen(), static_cast<int>(size));
        // Dirties the whole record, so if the second request gets the same buffer back uncleared,
        // the byte check fails.
        memset(p, 0xAB, size);
        kiv_pool_free_obj(h1);

        void* h2 = nullptr;
        auto* q = static_cast<unsigned char*>(kiv_pool_alloc_obj(size, &h2));
        ASSERT_NE(q, nullptr);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(q[i], 0) << "size " << size << " byte " << i;
        kiv_pool_free_obj(h2);
    }
}
