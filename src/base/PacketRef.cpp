#include "base/PacketRef.h"

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/PackHead.h"

// Both records live in the storage of a pooled buffer sized for them, so
// steady reassembly does not touch the heap.
struct CPacketRef {
    CKivBuff* own;
    std::atomic<int64_t> ref;
    uint8_t state;  // 0 collecting the head, 1 collecting the payload
    unsigned char head[kPackHeadSize];
    int32_t headGot;
    int32_t missing;
    CKivBuff** frags;
    CKivBuff* fragsBuf;
    int32_t fragCount;
    int32_t fragCap;
    int32_t payloadLen;
    uint8_t isFrame;
    uint8_t isInternal;
    uint8_t isEncrypted;
    uint8_t viewReady;
    CKivBuff* view;
};

struct CPacketReassembler {
    CKivBuff* own;
    CPacketRef* cur;
    CPacketRef** ready;
    CKivBuff* readyBuf;
    int32_t readyCount;
    int32_t readyCap;
    int32_t maxPayload;
    int32_t error;
};

namespace {
constexpr int kFragInitialCap = 4;
constexpr int kReadyInitialCap = 16;

// A zeroed block of n bytes inside a pooled buffer; *holder keeps the buffer.
void* PooledBlock(int n, CKivBuff** holder) {
    CKivBuff* b = GetEmptyKivBuff(n);
    unsigned char* p = b->ChangePoint(n, 1);
    memset(p, 0, n);
    *holder = b;
    return p;
}

CPacketRef* NewRef() {
    CKivBuff* own = nullptr;
    void* p = PooledBlock(sizeof(CPacketRef), &own);
    CPacketRef* m = new (p) CPacketRef();
    m->own = own;
    m->ref.store(1, std::memory_order_relaxed);
    return m;
}

void ReleaseContent(CPacketRef* m) {
    for (int i = 0; i < m->fragCount; ++i)
        m->frags[i]->Release();
    if (m->fragsBuf)
        m->fragsBuf->Release();
    if (m->view)
        m->view->Release();
    m->frags = nullptr;
    m->fragsBuf = nullptr;
    m->view = nullptr;
    m->fragCount = m->fragCap = 0;
}

void ClearFields(CPacketRef* m) {
    m->state = 0;
    memset(m->head, 0, sizeof(m->head));
    m->headGot = 0;
    m->missing = 0;
    m->payloadLen = 0;
    m->isFrame = m->isInternal = m->isEncrypted = 0;
    m->viewReady = 0;
}

void FragPush(CPacketRef* m, CKivBuff* b) {
    if (m->fragCount == m->fragCap) {
        int cap = m->fragCap ? m->fragCap * 2 : kFragInitialCap;
        CKivBuff* holder = nullptr;
        CKivBuff** arr = static_cast<CKivBuff**>(PooledBlock(cap * static_cast<int>(sizeof(CKivBuff*)), &holder));
        if (m->fragCount)
            memcpy(arr, m->frags, m->fragCount * sizeof(CKivBuff*));
        if (m->fragsBuf)
            m->fragsBuf->Release();
        m->frags = arr;
        m->fragsBuf = holder;
        m->fragCap = cap;
    }
    m->frags[m->fragCount++] = b;
}

void ReadyPush(CPacketReassembler* r, CPacketRef* m) {
    if (r->readyCount == r->readyCap) {
        int cap = r->readyCap ? r->readyCap * 2 : kReadyInitialCap;
        CKivBuff* holder = nullptr;
        CPacketRef** arr = static_cast<CPacketRef**>(PooledBlock(cap * static_cast<int>(sizeof(CPacketRef*)), &holder));
        if (r->readyCount)
            memcpy(arr, r->ready, r->readyCount * sizeof(CPacketRef*));
        if (r->readyBuf)
            r->readyBuf->Release();
        r->ready = arr;
        r->readyBuf = holder;
        r->readyCap = cap;
    }
    r->ready[r->readyCount++] = m;
}

// A new pooled buffer holding n bytes of b's data.
CKivBuff* CopyFront(CKivBuff* b, int n) {
    CKivBuff* c = GetEmptyKivBuff(n);
    c->Bind(b->GetBuff(), n);
    return c;
}

// Consumes bytes of b for message m. Returns b when bytes for the next
// message are left in it (its start moved past what was taken), else null.
// *err is set when the head carries a length the stream cannot hold.
CKivBuff* Eat(CPacketRef* m, CKivBuff* b, long keep, int32_t maxPayload, int* err) {
    int len = b->GetLen();
    if (len <= 0)
        return nullptr;
    if (m->state == 0) {
        int n = kPackHeadSize - m->headGot;
        if (n > len)
            n = len;
        memcpy(m->head + m->headGot, b->GetBuff(), n);
        m->headGot += n;
        if (m->headGot < kPackHeadSize)
            return nullptr;
        uint32_t plen = KivPackHeadLen(m->head);
        if (plen >= kPackHeadLenLimit || plen > static_cast<uint32_t>(maxPayload)) {
            DebugStr("packet reassembly: message length %u refused\n", plen);
            *err = 1;
            return nullptr;
        }
        m->state = 1;
        m->payloadLen = m->missing = static_cast<int32_t>(plen);
        m->isFrame = (m->head[0] & kPackFlagFrame) ? 1 : 0;
        m->isInternal = (m->head[0] & kPackFlagInternal) ? 1 : 0;
        m->isEncrypted = (m->head[0] & kPackFlagEncrypted) ? 1 : 0;
        if (len > n) {
            b->Offsize(n);
            return b;
        }
        return nullptr;
    }
    if (m->missing <= 0)
        return b;
    if (!keep && !m->isInternal) {
        if (len > m->missing) {
            b->Offsize(m->missing);
            m->missing = 0;
            return b;
        }
        m->missing -= len;
        return nullptr;
    }
    if (!keep && m->missing == m->payloadLen && len >= m->missing) {
        // An internal message wholly inside this buffer: one copy, no fragments.
        m->view = CopyFront(b, m->missing);
        m->viewReady = 1;
        m->missing = 0;
        if (len > m->payloadLen) {
            b->Offsize(m->payloadLen);
            return b;
        }
        return nullptr;
    }
    if (len > m->missing) {
        FragPush(m, CopyFront(b, m->missing));
        b->Offsize(m->missing);
        m->missing = 0;
        return b;
    }
    b->AddRef();
    FragPush(m, b);
    m->missing -= len;
    return nullptr;
}

void DropReady(CPacketReassembler* r) {
    for (int i = 0; i < r->readyCount; ++i)
        kiv_packetref_release(r->ready[i]);
    r->readyCount = 0;
}
}  // namespace

CPacketReassembler* kiv_packetreasm_construct() {
    CKivBuff* own = nullptr;
    void* p = PooledBlock(sizeof(CPacketReassembler), &own);
    CPacketReassembler* r = new (p) CPacketReassembler();
    r->own = own;
    r->cur = NewRef();
    r->maxPayload = kKivReasmDefaultMaxPayload;
    return r;
}

int kiv_packetreasm_feed(CPacketReassembler* r, CKivBuff* b, long keep) {
    if (!r || !b)
        return 0;
    if (r->error)
        return kKivReasmProtocolError;
    for (;;) {
        int err = 0;
        CKivBuff* rest = Eat(r->cur, b, keep, r->maxPayload, &err);
        if (err) {
            r->error = 1;
            return kKivReasmProtocolError;
        }
        CPacketRef* m = r->cur;
        if (m->state == 1 && m->missing <= 0) {
            if (keep || m->isInternal) {
                ReadyPush(r, m);
                r->cur = NewRef();
            } else {
                kiv_packetref_reset(m);
            }
        }
        if (!rest)
            return r->readyCount;
        b = rest;
    }
}

int kiv_packetreasm_getreadycount(CPacketReassembler* r) { return r ? r->readyCount : 0; }

int kiv_packetreasm_iserror(CPacketReassembler* r) { return r ? r->error : 0; }

void kiv_packetreasm_setmaxpayload(CPacketReassembler* r, int32_t max) {
    if (r)
        r->maxPayload = max < 0 ? 0 : max;
}

CPacketRef* kiv_packetreasm_getready(CPacketReassembler* r, int i) {
    if (!r || i < 0 || i >= r->readyCount)
        return nullptr;
    return r->ready[i];
}

void kiv_packetreasm_clearready(CPacketReassembler* r) {
    if (r)
        DropReady(r);
}

void kiv_packetreasm_clear(CPacketReassembler* r) {
    if (!r)
        return;
    DropReady(r);
    kiv_packetref_release(r->cur);
    r->cur = NewRef();
    if (r->readyBuf)
        r->readyBuf->Release();
    r->readyBuf = nullptr;
    r->ready = nullptr;
    r->readyCap = 0;
    r->error = 0;
}

void kiv_packetreasm_destroy(CPacketReassembler* r) {
    if (!r)
        return;
    DropReady(r);
    kiv_packetref_release(r->cur);
    if (r->readyBuf)
        r->readyBuf->Release();
    CKivBuff* own = r->own;
    r->~CPacketReassembler();
    own->Release();
}

long kiv_packetref_addref(CPacketRef* m) {
    if (!m)
        return 0;
    return m->ref.fetch_add(1, std::memory_order_relaxed) + 1;
}

void kiv_packetref_release(CPacketRef* m) {
    if (!m)
        return;
    // acq_rel: the thread that frees must see every holder's last use.
    if (m->ref.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0)
        return;
    ReleaseContent(m);
    ClearFields(m);
    CKivBuff* own = m->own;
    m->own = nullptr;
    m->~CPacketRef();
    own->Release();
}

void kiv_packetref_reset(CPacketRef* m) {
    if (!m)
        return;
    ReleaseContent(m);
    ClearFields(m);
}

int kiv_packetref_isframe(CPacketRef* m) { return m ? m->isFrame : 0; }
int kiv_packetref_isinternal(CPacketRef* m) { return m ? m->isInternal : 0; }
int kiv_packetref_isencrypted(CPacketRef* m) { return m ? m->isEncrypted : 0; }
int kiv_packetref_getpayloadlen(CPacketRef* m) { return m ? m->payloadLen : 0; }
int kiv_packetref_getfragcount(CPacketRef* m) { return m ? m->fragCount : 0; }

CKivBuff* kiv_packetref_getfrag(CPacketRef* m, int i) {
    if (!m || i < 0 || i >= m->fragCount)
        return nullptr;
    return m->frags[i];
}

int kiv_packetref_ispayloadviewready(CPacketRef* m) { return m ? m->viewReady : 0; }

CKivBuff* kiv_packetref_getpayloadview(CPacketRef* m) { return m && m->viewReady ? m->view : nullptr; }

CKivBuff* kiv_packetref_trygetcontiguousbuff(CPacketRef* m) {
    if (!m || m->payloadLen < 1)
        return nullptr;
    if (m->viewReady && m->view) {
        m->view->AddRef();
        return m->view;
    }
    if (m->fragCount == 1) {
        m->frags[0]->AddRef();
        return m->frags[0];
    }
    return kiv_packetref_tokivbuff(m);
}

CKivBuff* kiv_packetref_tokivbuff(CPacketRef* m) {
    if (!m || m->payloadLen <= 0)
        return nullptr;
    CKivBuff* out = GetEmptyKivBuff(m->payloadLen);
    unsigned char* d = out->ChangePoint(m->payloadLen, 1);
    memset(d, 0, m->payloadLen);
    if (m->viewReady && m->view) {
        int n = m->view->GetLen() < m->payloadLen ? m->view->GetLen() : m->payloadLen;
        memcpy(d, m->view->GetBuff(), n);
        return out;
    }
    int off = 0;
    for (int i = 0; i < m->fragCount && off < m->payloadLen; ++i) {
        int n = m->frags[i]->GetLen();
        if (n > m->payloadLen - off)
            n = m->payloadLen - off;
        if (n > 0)
            memcpy(d + off, m->frags[i]->GetBuff(), n);
        off += n;
    }
    return out;
}

int kiv_packetref_replacebuff(CPacketRef* m, CKivBuff* b) {
    if (!m || !b)
        return 0;
    // b may already be one of the fragments: take its reference first.
    b->AddRef();
    for (int i = 0; i < m->fragCount; ++i)
        m->frags[i]->Release();
    m->fragCount = 0;
    if (m->view)
        m->view->Release();
    m->view = nullptr;
    m->viewReady = 0;
    m->missing = 0;
    FragPush(m, b);
    m->payloadLen = b->GetLen();
    return 1;
}
