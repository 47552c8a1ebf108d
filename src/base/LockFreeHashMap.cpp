#include "base/LockFreeHashMap.h"

std::atomic<int64_t> g_kiv_mapnode_release_count{0};
std::atomic<int64_t> g_kiv_mapnode_bad_release_count{0};
std::atomic<int64_t> g_kiv_mapnode_retire_refused{0};

int KivMapBucketCount(int n) {
    if (n <= 0)
        return kKivMapDefaultBuckets;
    if (n == 1)
        return 1;
    if (n > kKivMapMaxBuckets) {
        DebugStr("CLockFreeHashMap: %d buckets asked, %d used\n", n, kKivMapMaxBuckets);
        return kKivMapMaxBuckets;
    }
    int c = 2;
    while (c < n)
        c <<= 1;
    return c;
}
