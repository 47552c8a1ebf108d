// The public buffer list: its packed batch, byte for byte, hostile batches,
// the copying adds and the list's own operations.

#include "base/KivFifoList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivLock.h"
#include "base/SmartBuff.h"
#include "support/LogCapture.h"
#include "tembrix/IKivLock.h"

namespace {
using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct ListDeleter {
    void operator()(IKivFifoList* l) const { l->Destroy(); }
};
using ListPtr = std::unique_ptr<IKivFifoList, ListDeleter>;
ListPtr NewList() { return ListPtr(CreateKivList()); }

void Add(IKivFifoList* l, const std::string& s) {
    ASSERT_GE(l->AddBuff(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int32_t>(s.size())), 0);
}

// Removes every buffer and returns their contents.
std::vector<std::string> Drain(IKivFifoList* l) {
    std::vector<std::string> out;
    while (IKivBuff* b = l->GetBuff()) {
        out.emplace_back(reinterpret_cast<const char*>(b->GetBuff()), static_cast<size_t>(b->GetLen()));
        b->Destroy();
    }
    return out;
}

Bytes Contents(IKivBuff* b) { return Bytes(b->GetBuff(), b->GetBuff() + b->GetLen()); }

// Attach of exactly these bytes from a buffer of exactly their size, so
// ASan reports any read past the given length.
int32_t AttachExact(IKivFifoList* l, const Bytes& batch, size_t n) {
    Bytes exact(batch.begin(), batch.begin() + static_cast<long>(n));
    return l->Attach(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(n));
}

void Be16(Bytes& v, uint16_t x) {
    v.push_back(static_cast<unsigned char>(x >> 8));
    v.push_back(static_cast<unsigned char>(x));
}
void Be32(Bytes& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<unsigned char>(x >> s));
}
}  // namespace

// ---- packed batch ----

TEST(KivFifoListBatch, BuildIsByteExactAndDrains) {
    ListPtr l = NewList();
    Add(l.get(), "AB");
    Add(l.get(), "CDE");
    IKivBuff* batch = l->BuildOneBuff(7);
    ASSERT_NE(batch, nullptr);
    const Bytes want = {0x00, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x41,
                        0x42, 0x00, 0x00, 0x00, 0x03, 0x43, 0x44, 0x45};
    EXPECT_EQ(Contents(batch), want);
    EXPECT_EQ(l->GetBuffCount(), 0);
    EXPECT_EQ(l->GetBuffSize(), 0);

    // And back: appended after what is queued, the command stored.
    ListPtr r = NewList();
    Add(r.get(), "x");
    EXPECT_EQ(r->Attach(batch->GetBuff(), batch->GetLen()), 2);
    EXPECT_EQ(r->GetCMD(), 7);
    EXPECT_EQ(Drain(r.get()), (std::vector<std::string>{"x", "AB", "CDE"}));
    batch->Destroy();
}

TEST(KivFifoListBatch, EmptyListAndZeroCount) {
    ListPtr l = NewList();
    IKivBuff* batch = l->BuildOneBuff(0xABCD);
    EXPECT_EQ(Contents(batch), (Bytes{0xAB, 0xCD, 0x00, 0x00}));
    ListPtr r = NewList();
    EXPECT_EQ(r->Attach(batch->GetBuff(), batch->GetLen()), 0);
    EXPECT_EQ(r->GetCMD(), 0xABCD);  // a count-0 batch only stores the command
    EXPECT_EQ(r->GetBuffCount(), 0);
    batch->Destroy();
}

TEST(KivFifoListBatch, ZeroLengthItemAndTrailingBytes) {
    Bytes b;
    Be16(b, 3);
    Be16(b, 2);
    Be32(b, 0);  // an empty item is an item
    Be32(b, 1);
    b.push_back('z');
    b.push_back(0xEE);  // after the last item: ignored
    ListPtr l = NewList();
    EXPECT_EQ(AttachExact(l.get(), b, b.size()), 2);
    EXPECT_EQ(Drain(l.get()), (std::vector<std::string>{"", "z"}));
}

// The count field was written from the queued count before packing (cut to
// 16 bits) and never corrected: 65540 queued items claimed 4.
TEST(KivFifoListBatch, CountIsWhatWasPackedAndCappedAt65535) {
    const int queued = kKivBatchMaxItems + 5;
    ListPtr l = NewList();
    for (int i = 0; i < queued; ++i) {
        unsigned char c = static_cast<unsigned char>(i);
        ASSERT_GE(l->AddBuff(&c, 1), 0);
    }
    IKivBuff* batch = l->BuildOneBuff(1);
    ASSERT_EQ(batch->GetLen(), kKivBatchHeadSize + kKivBatchMaxItems * (kKivBatchItemHeadSize + 1));
    EXPECT_EQ((batch->GetBuff()[2] << 8) | batch->GetBuff()[3], kKivBatchMaxItems);
    EXPECT_EQ(l->GetBuffCount(), 5);  // the rest waits for the next batch

    ListPtr r = NewList();
    EXPECT_EQ(r->Attach(batch->GetBuff(), batch->GetLen()), kKivBatchMaxItems);
    batch->Destroy();

    batch = l->BuildOneBuff(1);
    EXPECT_EQ((batch->GetBuff()[2] << 8) | batch->GetBuff()[3], 5);
    EXPECT_EQ(batch->GetLen(), kKivBatchHeadSize + 5 * (kKivBatchItemHeadSize + 1));
    EXPECT_EQ(r->Attach(batch->GetBuff(), batch->GetLen()), 5);
    EXPECT_EQ(l->GetBuffCount(), 0);
    // Order survives the split into two batches.
    for (int i = 0; i < queued; ++i) {
        IKivBuff* b = r->GetBuff();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->GetBuff()[0], static_cast<unsigned char>(i));
        b->Destroy();
    }
    batch->Destroy();
}

namespace {
struct HostileCase {
    const char* name;
    Bytes bytes;
    int32_t len;  // -1: the size of bytes
};

Bytes Head(uint16_t cmd, uint16_t n) {
    Bytes b;
    Be16(b, cmd);
    Be16(b, n);
    return b;
}
Bytes Item(Bytes b, uint32_t len, size_t actual) {
    Be32(b, len);
    for (size_t i = 0; i < actual; ++i)
        b.push_back('q');
    return b;
}
}  // namespace

// Whatever the batch claims, nothing is read or allocated beyond the given
// length, and a batch that does not fit is refused whole.
TEST(KivFifoListBatch, HostileBatchesAreRefusedWhole) {
    const Bytes good = Item(Item(Head(5, 2), 2, 2), 3, 3);
    const std::vector<HostileCase> cases = {
        {"empty", {}, 0},
        {"truncated head 1", {0x00}, -1},
        {"truncated head 3", {0x00, 0x05, 0x00}, -1},
        {"count 1, no item", Head(5, 1), -1},
        {"count 1, length field cut", {0x00, 0x05, 0x00, 0x01, 0x00, 0x00}, -1},
        {"length past the end", Item(Head(5, 1), 10, 5), -1},
        {"length 0xFFFFFFFF", Item(Head(5, 1), 0xFFFFFFFFu, 8), -1},
        {"length 0x7FFFFFFF", Item(Head(5, 1), 0x7FFFFFFFu, 8), -1},
        {"count larger than the items", Item(Head(5, 3), 1, 1), -1},
        {"count 65535, one item", Item(Head(5, 0xFFFF), 1, 1), -1},
        {"good batch cut in the last item", good, static_cast<int32_t>(good.size()) - 1},
        {"good batch cut before the last length", good, 4 + 4 + 2 + 2},
        {"negative length", good, -5},
    };
    LogCapture log;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr l = NewList();
        Bytes seed = Head(9, 0);
        ASSERT_EQ(l->Attach(seed.data(), static_cast<int32_t>(seed.size())), 0);
        Add(l.get(), "keep");
        log.Clear();
        int32_t n = c.len;
        int32_t got;
        if (n < 0 && c.len == -1) {
            got = AttachExact(l.get(), c.bytes, c.bytes.size());
        } else if (n < 0) {
            got = l->Attach(c.bytes.data(), n);
        } else {
            got = AttachExact(l.get(), c.bytes, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(l->GetCMD(), 9);  // the previous command stays
        EXPECT_EQ(Drain(l.get()), (std::vector<std::string>{"keep"}));
        EXPECT_EQ(log.Count("Attach refused"), 1);
    }
    // The uncut batch is fine.
    ListPtr l = NewList();
    EXPECT_EQ(AttachExact(l.get(), good, good.size()), 2);
    EXPECT_EQ(l->GetCMD(), 5);
    EXPECT_EQ(l->Attach(nullptr, 8), -1);
}

// ---- adding and taking ----

TEST(KivFifoList, CopyingAddsRefuseBadLengths) {
    ListPtr l = NewList();
    const unsigned char d[4] = {1, 2, 3, 4};
    LogCapture log;
    EXPECT_EQ(l->AddBuff(d, -1), -1);
    EXPECT_EQ(l->AddFrontBuff(d, -1), -1);
    EXPECT_EQ(l->AddBuff(d, INT32_MIN), -1);
    EXPECT_EQ(l->AddBuff(nullptr, 4), -1);
    EXPECT_EQ(l->AddFrontBuff(nullptr, 4), -1);
    EXPECT_EQ(l->GetBuffCount(), 0);
    EXPECT_EQ(log.Count("refused len"), 5);

    EXPECT_EQ(l->AddBuff(d, 4), 1);
    EXPECT_EQ(l->AddFrontBuff(d + 2, 2), 2);  // goes in front
    EXPECT_EQ(l->AddBuff(d, 0), 3);           // an empty buffer is allowed
    EXPECT_EQ(l->GetBuffSize(), 6);
    EXPECT_EQ(Drain(l.get()), (std::vector<std::string>{"\x03\x04", std::string("\x01\x02\x03\x04", 4), ""}));
}

TEST(KivFifoList, BufferReferencesAndCopies) {
    ListPtr l = NewList();
    IKivBuff* mine = CreateKivBuff(3);
    mine->Bind(reinterpret_cast<const unsigned char*>("xyz"), 3);
    EXPECT_EQ(l->AddBuff(mine), 1);
    EXPECT_EQ(static_cast<CKivBuff*>(mine)->GetRef(), 2);  // the list holds its own

    IKivBuff* peek = l->TryGetBuff();
    ASSERT_EQ(peek, mine);
    EXPECT_EQ(l->GetBuffCount(), 1);
    peek->Destroy();

    unsigned char* copy = reinterpret_cast<unsigned char*>(1);
    int32_t n = -1;
    l->GetBuff(&copy, n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(memcmp(copy, "xyz", 3), 0);
    l->FreeBuff(copy);
    l->FreeBuff(nullptr);
    // The list's reference went back with the copy.
    EXPECT_EQ(static_cast<CKivBuff*>(mine)->GetRef(), 1);
    l->GetBuff(&copy, n);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(n, 0);
    mine->Destroy();

    // A byte buffer that is not a packet buffer is refused; the caller keeps it.
    CSmartBuff* foreign = new CSmartBuff();
    foreign->AddRef();
    LogCapture log;
    EXPECT_EQ(l->AddBuff(foreign), 0);
    EXPECT_EQ(log.Count("not made by the library"), 1);
    foreign->Release();
}

TEST(KivFifoList, RemovingCountsAndBytes) {
    ListPtr l = NewList();
    for (const char* s : {"abc", "de", "f", "gh", "ij"})
        Add(l.get(), s);
    unsigned char dst[4];
    EXPECT_EQ(l->GetBuff(dst, 4), 4);  // splits "de"
    EXPECT_EQ(memcmp(dst, "abcd", 4), 0);
    l->DropFrontBuffBytes(-1);  // refused, nothing changes
    EXPECT_EQ(l->GetBuffSize(), 6);
    l->DropFrontBuffBytes(1);  // "e" was all of it
    EXPECT_EQ(l->GetBuffCount(), 3);
    EXPECT_EQ(l->PopFrontBuffCount(0), 0);
    EXPECT_EQ(l->PopFrontBuffCount(1), 1);
    EXPECT_EQ(l->PopFrontBuffCount(-1), 2);
    EXPECT_EQ(l->PopFrontBuffCount(-1), 0);
    EXPECT_EQ(l->BuildRawDataBuff(1), nullptr);

    for (int i = 0; i < kKivListMaxGetN + 6; ++i)
        Add(l.get(), "k");
    std::vector<IKivBuff*> out(kKivListMaxGetN + 10, nullptr);
    EXPECT_EQ(l->GetNbBuffs(out.data(), kKivListMaxGetN + 10), kKivListMaxGetN);
    for (int i = 0; i < kKivListMaxGetN; ++i)
        out[static_cast<size_t>(i)]->Destroy();
    EXPECT_EQ(l->GetBuffCount(), 6);
    IKivBuff* raw = l->BuildRawDataBuff(0);
    EXPECT_EQ(Contents(raw), B("kkkkkk"));
    raw->Destroy();
    EXPECT_EQ(l->GetBuffCount(), 6);
}

TEST(KivFifoList, ListToList) {
    ListPtr a = NewList(), b = NewList(), c = NewList();
    Add(a.get(), "1");
    Add(a.get(), "2");
    Add(b.get(), "3");
    Add(b.get(), "4");
    Add(b.get(), "5");
    EXPECT_EQ(a->ReplaceBy(b.get(), 1), 0);
    EXPECT_EQ(a->GetBuffCount(), 2);
    Add(c.get(), "6");
    Add(c.get(), "7");
    EXPECT_EQ(a->ReplaceBy(c.get(), 0), 1);
    EXPECT_EQ(a->GetBuffCount(), 4);
    EXPECT_EQ(c->GetBuffCount(), 2);

    a->CpyTo(b.get(), 1);  // shared: b now holds a's buffers too
    EXPECT_EQ(b->GetBuffCount(), 7);
    c->AppendList(b.get(), 0);
    EXPECT_EQ(Drain(c.get()), (std::vector<std::string>{"6", "7", "3", "4", "5", "1", "2", "6", "7"}));

    LogCapture log;
    a->CpyTo(a.get(), 1);
    a->AppendList(nullptr, 1);
    EXPECT_EQ(a->ReplaceBy(a.get(), 1), 0);
    EXPECT_EQ(a->GetBuffCount(), 4);
    EXPECT_EQ(log.Count("refused"), 3);

    a->FreshBuffIndex(1);
    IKivBuff* first = a->GetBuff();
    EXPECT_EQ(first->GetIndex(), 3);
    first->Destroy();
}

TEST(KivFifoList, OwnerMark) {
    ListPtr l = NewList();
    EXPECT_EQ(l->IsOwner(), 0);
    l->MarkOwner(-42);
    EXPECT_EQ(l->IsOwner(), -42);
}

// ---- wait event ----

TEST(KivFifoListEvent, OwnEventFollowsAdds) {
    ListPtr l = NewList();
    EXPECT_EQ(l->Wait(0), 0);  // no event stored
    l->EnableEvent(1);
    EXPECT_EQ(l->Wait(0), 0);
    Add(l.get(), "a");
    EXPECT_EQ(l->Wait(0), 1);
    l->EnableEvent(0);  // unbound: adds no longer signal, Wait still waits
    Add(l.get(), "b");
    EXPECT_EQ(l->Wait(0), 0);
    l->EnableEvent(1);  // the same event again
    l->Clear();         // signals a waiter
    EXPECT_EQ(l->Wait(-1), 1);
}

TEST(KivFifoListEvent, ApplicationEventOutlivesList) {
    IKivEvent* ev = CreateKivEvent();
    {
        ListPtr l = NewList();
        l->EnableEvent(1);  // an own event first: replacing it must not leak it (ASan)
        l->SetWaitEvent(ev);
        Add(l.get(), "a");
        EXPECT_EQ(ev->Wait(0), 1);
        Add(l.get(), "b");
        EXPECT_EQ(l->Wait(0), 1);
        l->SetWaitEvent(nullptr);
        Add(l.get(), "c");
        EXPECT_EQ(ev->Wait(0), 0);
        EXPECT_EQ(l->Wait(0), 0);
        l->SetWaitEvent(ev);
    }
    ev->SetEvent();
    EXPECT_EQ(ev->Wait(0), 1);
    ev->Destroy();
}
