// The FEC receive side: KivFecReadRepair, the group table
// (CKivFecDecRecvGroupMgr) and the decoder group (CKivFecDecGroup), fed
// through the receive check as a channel feeds them.
//
// Input, first byte even: crafted packets. u32 window base, u16 window size,
// then records: u8 control (bits 0-1: 0 file, 1 file and decode, 2 move the
// window base to the packet's sequence, 3 raise the delivered group to the
// packet's group; bits 2-7: copies under the following group ids), u16
// length, the packet's wire bytes (checksum made valid).
// Every stored packet must lie inside the window, and the repair bytes the
// table holds within what the window can need.
//
// First byte odd: a real group. u8 k, u8 n, u8 largest payload, u32 lost
// data mask, u32 lost repair mask, then payload bytes. What arrives is sent
// through the encoder, the wire and the table; when k packets of the group
// arrived, every lost data packet must come back byte for byte.

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "FuzzCommon.h"
#include "link/FecGroup.h"

namespace {
struct Tx : IFecSendChannel {
    uint16_t ctr = 0;
    uint16_t& FecGroupCounter() override { return ctr; }
};

// A receive channel that stores what the decoder rebuilds, once, inside its window.
struct Rx : IFecRecvChannel {
    uint32_t base = 0;
    uint32_t end = 0;
    CFecGroupInfoPool pool;
    CKivFecDecGroup dec;
    std::map<uint32_t, CKivBuff*> stored;
    int rebuilt = 0;
    // Every packet comes from one real group: a rebuilt copy of a packet
    // already held must equal it.
    bool sameSource = false;

    Rx() { dec.SetOwner(this); }
    ~Rx() {
        for (auto& kv : stored)
            kv.second->Release();
    }
    int FecChannelIndex() override { return 1; }
    uint32_t FecWindowBase() override { return base; }
    uint32_t FecWindowEnd() override { return end; }
    ICreator* FecGroupInfoPool() override { return &pool; }
    int AddFecDecodePaireBuff(CKivBuff* b) override {
        const UdpHead* h = b->PeekSendHead();
        KIV_FUZZ_CHECK(h != nullptr);
        KIV_FUZZ_CHECK(b->GetLen() >= kUdpHeadSize);
        KIV_FUZZ_CHECK(memcmp(b->GetBuff(), h, kUdpHeadSize) == 0);
        const uint32_t s = h->nSeq;
        auto it = stored.find(s);
        if (it != stored.end() && sameSource) {
            KIV_FUZZ_CHECK(it->second->GetLen() == b->GetLen());
            KIV_FUZZ_CHECK(memcmp(it->second->GetBuff() + kUdpHeadSize, b->GetBuff() + kUdpHeadSize,
                                  static_cast<size_t>(b->GetLen() - kUdpHeadSize)) == 0);
        }
        if (static_cast<int32_t>(s - end) >= 0 || static_cast<int32_t>(base - s) > 0 || it != stored.end())
            return 0;
        b->AddRef();
        stored[s] = b;
        return 1;
    }
    void OnFecRebuilt(int n) override {
        KIV_FUZZ_CHECK(n > 0);
        rebuilt += n;
    }
    int ProcessFecBuffs2(CFecDecodeGropInfo* info) override { return dec.ProcessGroup(info); }
    void CheckResBuffs2() override {}
};

// The datagram as the receive check leaves it; null when refused.
CKivBuff* Receive(std::vector<uint8_t> wire) {
    if (wire.size() < static_cast<size_t>(kUdpHeadSize))
        return nullptr;
    KivUdpHeadSetChecksum(wire.data());
    CKivBuff* b = GetEmptyKivBuff(static_cast<int>(wire.size()));
    KIV_FUZZ_CHECK(b->Bind(wire.data(), static_cast<int>(wire.size())));
    if (!b->Attatch(0)) {
        b->Release();
        return nullptr;
    }
    return b;
}

// One received packet and what the channel does with it.
void Apply(Rx& rx, CKivFecDecRecvGroupMgr& mgr, uint8_t op, const std::vector<uint8_t>& wire) {
    CKivBuff* b = Receive(wire);
    if (!b)
        return;
    CKivBuffPTRAutoFree hold(b);
    KivFecRepairInfo ri;
    if (KivFecReadRepair(b->GetBuff(), b->GetLen(), &ri))
        KIV_FUZZ_CHECK(b->GetLen() >= kFecRepairHeadLen);
    const UdpHead* h = b->PeekSendHead();
    switch (op) {
        case 0:
        case 1:
            mgr.AddGroup(&rx, b);
            if (op == 1)
                mgr.DoFecProcess(&rx);
            break;
        case 2:
            if (static_cast<int32_t>(h->nSeq - rx.base) > 0 && static_cast<int32_t>(h->nSeq - rx.end) <= 0) {
                const uint32_t size = rx.end - rx.base;
                rx.base = h->nSeq;
                rx.end = rx.base + size;
                for (auto it = rx.stored.begin(); it != rx.stored.end();) {
                    if (static_cast<int32_t>(rx.base - it->first) > 0) {
                        it->second->Release();
                        it = rx.stored.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            mgr.RemoveLessGroupFromSegment(rx.base);
            break;
        default:
            mgr.RaiseDeliveredGroup(h->nFecGroup);
            break;
    }
    KIV_FUZZ_CHECK(mgr.GetCount() <= static_cast<size_t>(kFecMaxGroupRecords));
    // Repair bytes stay within the window's worth of groups.
    KIV_FUZZ_CHECK(mgr.GetRepairBytes() >= 0);
    KIV_FUZZ_CHECK(mgr.GetRepairBytes() <=
                   (static_cast<int64_t>(rx.end - rx.base) + kFecMaxSymbols) * kFecMaxRepairLen);
}

void Crafted(kivfuzz::Input& in) {
    Rx rx;
    rx.base = in.U32();
    rx.end = rx.base + 1 + in.U16();
    CKivFecDecRecvGroupMgr mgr;
    while (!in.Empty()) {
        const uint8_t ctl = in.U8();
        const int copies = 1 + (ctl >> 2);
        std::vector<uint8_t> wire = in.Bytes(in.U16() % 1600);
        // Copies go to the following group ids, so a short input can fill the table.
        for (int c = 0; c < copies; ++c) {
            if (c > 0 && wire.size() >= static_cast<size_t>(kUdpHeadSize))
                KivStoreBe16(wire.data() + 18, static_cast<uint16_t>(KivLoadBe16(wire.data() + 18) + 1));
            Apply(rx, mgr, ctl & 3, wire);
        }
    }
    mgr.DoFecProcess(&rx);
    for (auto& kv : rx.stored)
        KIV_FUZZ_CHECK(static_cast<int32_t>(kv.first - rx.base) >= 0 && static_cast<int32_t>(kv.first - rx.end) < 0);
}

void RealGroup(kivfuzz::Input& in) {
    const int k = 1 + in.U8() % (kFecMaxSymbols - 1);
    const int n = k + 1 + in.U8() % (kFecMaxSymbols - k);
    const int maxPayload = 1 + in.U8() % 200;
    const uint32_t lostData = in.U32();
    const uint32_t lostRepair = in.U32();
    const uint32_t first = in.U32();
    Tx tx;
    tx.ctr = in.U16();
    const uint16_t gid = tx.ctr;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    en.Init(k, n);
    KIV_FUZZ_CHECK(en.GetK() == k && en.GetN() == n);
    std::vector<CKivBuff*> data;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < k; ++i) {
        const int len = 1 + static_cast<int>(in.U8()) % maxPayload;
        std::vector<uint8_t> payload(static_cast<size_t>(len));
        for (uint8_t& c : payload)
            c = in.U8();
        UdpHead h{};
        h.nSendIndex = first + static_cast<uint32_t>(i);
        h.nSeq = first + static_cast<uint32_t>(i);
        h.nMsgIndex = static_cast<uint32_t>(i) * 7 + 1;
        h.nDesStreamID = 0x0304;
        h.bType = kUdpTypeData | kUdpTypeChannel;
        CKivBuff* b = GetEmptyKivBuff(len);
        unsigned char* d = b->ChangeDataPoint(len);
        memcpy(d, &h, kUdpHeadSize);
        memcpy(d + kUdpHeadSize, payload.data(), payload.size());
        b->CpyPtrHead();
        KIV_FUZZ_CHECK(en.Push(b) == (i == k - 1 ? 2 : 1));
        data.push_back(b);
    }
    std::vector<CKivBuff*> repairs;
    while (CKivBuff* r = data.back()->GetRepairBuff())
        repairs.push_back(r);
    KIV_FUZZ_CHECK(static_cast<int>(repairs.size()) == n - k);

    // Wire images of what arrives, in an order the input shuffles.
    std::vector<std::vector<uint8_t>> arrive;
    int dataArrived = 0, repairArrived = 0;
    for (int i = 0; i < k; ++i) {
        KIV_FUZZ_CHECK(data[i]->PatchTimeCode() == 1);
        const uint8_t* w = data[i]->GetBuff();
        sent.emplace_back(w, w + data[i]->GetLen());
        if (!(lostData >> i & 1)) {
            arrive.push_back(sent.back());
            ++dataArrived;
        }
    }
    for (int j = 0; j < n - k; ++j) {
        KIV_FUZZ_CHECK(repairs[j]->PatchTimeCode() == 1);
        if (!(lostRepair >> j & 1)) {
            arrive.emplace_back(repairs[j]->GetBuff(), repairs[j]->GetBuff() + repairs[j]->GetLen());
            ++repairArrived;
        }
    }
    for (size_t i = arrive.size(); i > 1; --i)
        std::swap(arrive[i - 1], arrive[in.U8() % i]);

    Rx rx;
    rx.base = first;
    rx.end = first + 4096;
    rx.sameSource = true;
    CKivFecDecRecvGroupMgr mgr;
    for (uint16_t d = mgr.GetDeliveredGroup(); d != static_cast<uint16_t>(gid - 1);) {
        const uint16_t step = std::min<uint16_t>(static_cast<uint16_t>(gid - 1 - d), 0x4000);
        d = static_cast<uint16_t>(d + step);
        mgr.RaiseDeliveredGroup(d);
    }
    for (const std::vector<uint8_t>& w : arrive) {
        CKivBuff* b = Receive(w);
        KIV_FUZZ_CHECK(b != nullptr);
        // The receive window holds what arrived, as the channel stores it.
        if ((b->PeekSendHead()->bType & kUdpTypeMask) == kUdpTypeData)
            KIV_FUZZ_CHECK(rx.AddFecDecodePaireBuff(b) == 1);
        mgr.AddGroup(&rx, b);
        b->Release();
    }
    mgr.DoFecProcess(&rx);

    const int missing = k - dataArrived;
    if (missing > 0 && repairArrived > 0 && dataArrived + repairArrived >= k) {
        KIV_FUZZ_CHECK(rx.rebuilt == missing);
        for (int i = 0; i < k; ++i) {
            if (!(lostData >> i & 1))
                continue;
            auto it = rx.stored.find(first + static_cast<uint32_t>(i));
            KIV_FUZZ_CHECK(it != rx.stored.end());
            CKivBuff* b = it->second;
            const UdpHead* h = b->PeekSendHead();
            const UdpHead* s = data[i]->PeekSendHead();
            KIV_FUZZ_CHECK(h->nSeq == s->nSeq && h->nMsgIndex == s->nMsgIndex && h->nFecGroup == gid);
            KIV_FUZZ_CHECK(b->GetLen() == static_cast<int>(sent[i].size()));
            KIV_FUZZ_CHECK(
                memcmp(b->GetBuff() + kUdpHeadSize, sent[i].data() + kUdpHeadSize, sent[i].size() - kUdpHeadSize) == 0);
        }
    } else {
        KIV_FUZZ_CHECK(rx.rebuilt == 0);
    }
    for (CKivBuff* b : data)
        b->Release();
    for (CKivBuff* r : repairs)
        r->Release();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    kivfuzz::StartServices();
    if (size > 1 << 18)
        return 0;
    kivfuzz::Input in(data, size);
    if (in.U8() & 1)
        RealGroup(in);
    else
        Crafted(in);
    return 0;
}
