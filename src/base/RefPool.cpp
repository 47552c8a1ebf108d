#include "base/RefPool.h"

#include <cinttypes>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/SmartBuff.h"
#include "base/UdpHead.h"

namespace {
#if defined(KIV_POOL_DEBUG) && KIV_POOL_DEBUG
constexpr bool kBypassDefault = true;
#else
constexpr bool kBypassDefault = false;
#endif
// Relaxed: a switch set before the pools are used (tests flip it at start).
std::atomic<bool> g_bypass{kBypassDefault};

// Activity rates (operations per second) and the limits they earn, highest first.
struct RateRow {
    int64_t above;
    KivPoolLimits limits;
};
constexpr RateRow kRateTable[] = {
    {2000, {150, 15 * kKivMiB}}, {1000, {100, 10 * kKivMiB}}, {500, {75, 7 * kKivMiB}},
    {100, {50, 5 * kKivMiB}},    {10, {25, 2 * kKivMiB}},     {1, {10, 1 * kKivMiB}},
};
constexpr int64_t kMinShrinkStep = 10;
// A pool below this rate with more than kIdleDrainAbove objects drains slowly.
constexpr int64_t kIdleRate = 10;
constexpr int64_t kIdleDrainAbove = 20;
constexpr int64_t kTrimCapFloor = 20;
}  // namespace

bool KivPoolBypass() { return g_bypass.load(std::memory_order_relaxed); }

void KivPoolSetBypass(bool on) { g_bypass.store(on, std::memory_order_relaxed); }

KivPoolLimits KivPoolTargetForRate(int64_t rate) {
    for (const RateRow& r : kRateTable)
        if (rate > r.above)
            return r.limits;
    return {0, 0};
}

KivPoolLimits KivPoolNextLimits(KivPoolLimits cur, int64_t rate) {
    KivPoolLimits target = KivPoolTargetForRate(rate);
    if (rate <= 1) {
        if (cur.maxCount > 0)
            return {0, 0};
        return cur;
    }
    if (target.maxCount > cur.maxCount)
        return target;
    if (target.maxCount == cur.maxCount)
        return cur;
    int64_t step = cur.maxCount / 3;
    if (step < kMinShrinkStep)
        step = kMinShrinkStep;
    int64_t count = cur.maxCount - step;
    if (count < target.maxCount)
        count = target.maxCount;
    int64_t bytes = cur.maxBytes * count / (count + step);
    return {count, bytes};
}

int64_t KivPoolTrimCount(KivPoolLimits lim, int64_t rate, int64_t c, int64_t b) {
    int64_t n = 0;
    if (lim.maxCount == 0 && c > 0) {
        n = c / 3 >= kTrimCapFloor ? c / 3 : c;
    } else if (c > lim.maxCount) {
        int64_t a = (c - lim.maxCount) / 3 + 1;
        int64_t d = c / 10 + 1;
        n = a > d ? a : d;
    } else if (b > lim.maxBytes && c > 0 && b / c > 0) {
        n = ((b - lim.maxBytes) / (b / c)) / 3 + 1;
    } else if (rate < kIdleRate && c > kIdleDrainAbove) {
        n = c / 10 + 1;
    } else if (c > lim.maxCount || b > lim.maxBytes) {
        n = 1;
    }
    int64_t cap = c / 3 >= kTrimCapFloor ? c / 3 : kTrimCapFloor;
    return n > cap ? cap : n;
}

CRefPool::CRefPool() = default;

CRefPool::~CRefPool() { Clean(); }

IRef* CRefPool::GetNewRef() {
    IRef* obj = nullptr;
    if (!KivPoolBypass() && m_List.Dequeue(obj, 1) && obj) {
        m_List.m_nActivity.fetch_add(1, std::memory_order_relaxed);
        obj->SetCreator(m_pCreator);
        return obj;  // the list's reference passes to the caller
    }
    obj = m_pCreator ? m_pCreator->CreateInstance() : new CRef();
    obj->SetCreator(m_pCreator);
    obj->Reset();
    obj->AddRef();
    return obj;
}

void CRefPool::ReleaseRef(IRef* obj) {
    if (!obj)
        return;
    // A later final release of this object destroys it instead of pooling it.
    obj->SetCreator(nullptr);
    m_List.m_nActivity.fetch_add(1, std::memory_order_relaxed);
    KivPoolLimits lim = GetLimits();
    if (KivPoolBypass() || m_List.GetCount() >= lim.maxCount ||
        (lim.maxBytes > 0 && m_List.GetTotalBytes() >= lim.maxBytes)) {
        obj->Delete();
        return;
    }
    // On failure the list drops the reference it took, which destroys the object.
    m_List.AddBuff(obj);
}

void CRefPool::Clear() {
    IRef* obj = nullptr;
    while (m_List.Dequeue(obj, 1))
        if (obj)
            obj->Release();
}

void CRefPool::Clean() { m_List.Clean(); }

int32_t CRefPool::CheckPool() {
    int64_t activity = m_List.m_nActivity.load(std::memory_order_relaxed);
    int64_t now = static_cast<int64_t>(GetTimer()->GetTickCount());
    int64_t dt = now - m_List.m_nLastCheck.load(std::memory_order_relaxed);
    int64_t rate = m_List.m_nRate.load(std::memory_order_relaxed);
    if (dt > 0)
        rate = activity * 1000 / dt;
    KivPoolLimits lim = KivPoolNextLimits(GetLimits(), rate);
    SetLimits(lim);
    int64_t n = KivPoolTrimCount(lim, rate, m_List.GetCount(), m_List.GetTotalBytes());
    int32_t removed = 0;
    IRef* batch[kPoolTrimBatch];
    while (n > 0) {
        int want = n > kPoolTrimBatch ? kPoolTrimBatch : static_cast<int>(n);
        int got = m_List.GetNBuff(batch, want);
        if (got <= 0)
            break;
        // Their creator is null: each release destroys the object.
        for (int i = 0; i < got; ++i)
            batch[i]->Release();
        removed += got;
        n -= got;
    }
    m_List.m_nLastCheck.store(now, std::memory_order_relaxed);
    m_List.m_nActivity.store(0, std::memory_order_relaxed);
    m_List.m_nRate.store(rate, std::memory_order_relaxed);
    return removed;
}

// Histogram of packet-buffer requests.

thread_local uint64_t t_kiv_buff_req_hist[kKivBuffHistBuckets];
thread_local uint64_t t_kiv_buff_req_hist_total;
std::atomic<int64_t> g_kiv_buff_req_hist[kKivBuffHistBuckets];
std::atomic<int64_t> g_kiv_buff_req_hist_total;

namespace {
// Upper bounds (exclusive) of buckets 0-9; bucket 10 takes the rest.
constexpr int kHistBounds[kKivBuffHistBuckets - 1] = {64, 128, 512, 1024, 2048, 3072, 5120, 10240, 51200, 102400};
}  // namespace

int KivBuffReqHistBucket(int n) {
    for (int i = 0; i < kKivBuffHistBuckets - 1; ++i)
        if (n < kHistBounds[i])
            return i;
    return kKivBuffHistBuckets - 1;
}

void KivBuffReqHistCount(int n) { KivBuffReqHistCountBucket(KivBuffReqHistBucket(n)); }

void KivBuffReqHistCountBucket(int bucket) {
    ++t_kiv_buff_req_hist[bucket];
    if (++t_kiv_buff_req_hist_total % kKivBuffHistFlushEvery == 0)
        KivBuffReqHistFlush();
}

void KivBuffReqHistFlush() {
    if (t_kiv_buff_req_hist_total == 0)
        return;
    for (int i = 0; i < kKivBuffHistBuckets; ++i) {
        if (t_kiv_buff_req_hist[i]) {
            // Relaxed: statistics, read only by the dump.
            g_kiv_buff_req_hist[i].fetch_add(static_cast<int64_t>(t_kiv_buff_req_hist[i]), std::memory_order_relaxed);
            t_kiv_buff_req_hist[i] = 0;
        }
    }
    g_kiv_buff_req_hist_total.fetch_add(static_cast<int64_t>(t_kiv_buff_req_hist_total), std::memory_order_relaxed);
    t_kiv_buff_req_hist_total = 0;
}

// The hash map's count of carved node blocks; the map installs it.
std::atomic<const std::atomic<int64_t>*> g_kiv_mapnode_carve_source{nullptr};

void KivBuffReqHistDump(const char* tag) {
    KivBuffReqHistFlush();
    int64_t h[kKivBuffHistBuckets];
    for (int i = 0; i < kKivBuffHistBuckets; ++i)
        h[i] = g_kiv_buff_req_hist[i].load(std::memory_order_relaxed);
    int64_t total = g_kiv_buff_req_hist_total.load(std::memory_order_relaxed);
    double pct = total > 0 ? h[0] * 100.0 / total : 0.0;
    const std::atomic<int64_t>* carve = g_kiv_mapnode_carve_source.load(std::memory_order_acquire);
    long carved = carve ? static_cast<long>(carve->load(std::memory_order_relaxed)) : 0;
    DebugStr(
        "*** KIV BUFF REQ HIST[%s] total=%ld | <64=%ld(%.1f%%) 64+=%ld 128+=%ld 512+=%ld 1K+=%ld 2K+=%ld 3K+=%ld "
        "5K+=%ld 10K+=%ld 50K+=%ld 100K+=%ld | MAPNODE_CARVE=%ld ***\n",
        tag ? tag : "", static_cast<long>(total), static_cast<long>(h[0]), pct, static_cast<long>(h[1]),
        static_cast<long>(h[2]), static_cast<long>(h[3]), static_cast<long>(h[4]), static_cast<long>(h[5]),
        static_cast<long>(h[6]), static_cast<long>(h[7]), static_cast<long>(h[8]), static_cast<long>(h[9]),
        static_cast<long>(h[10]), carved);
    DebugStr("*** KIV SIZEOF KivBuff=%d SmartBuff=%d CRef=%d UdpHead=%d UdpHeadAck=%d UdpTail=%d BitState=%d ***\n",
             static_cast<int>(sizeof(CKivBuff)), static_cast<int>(sizeof(CSmartBuff)), static_cast<int>(sizeof(CRef)),
             kUdpHeadSize, kUdpHeadAckSize, kUdpTailSize, 1);
}
