#pragma once
// Template bodies of the stream registry; included by KivTcpList.h only.

// ---- sizing and clear ----

template <class T>
void CKivTcpListT<T>::InitPtSize(int32_t slots, int64_t readStack, int32_t buckets, int32_t kind) {
    Clear();
    if (buckets > 0) {
        m_ppBuckets = new std::atomic<UnitChainNode*>[buckets];
        for (int32_t i = 0; i < buckets; ++i)
            m_ppBuckets[i].store(nullptr, std::memory_order_relaxed);
        m_nBuckets = buckets;
        m_nBucketMask = buckets - 1;
        m_nSlotCount = 0;
        m_pChainHead.store(nullptr, std::memory_order_seq_cst);
        m_nChainKind = kind;
        m_bChained = 1;
        return;
    }
    if (slots <= 0)
        return;
    m_ppSlots = new std::atomic<T*>[slots];
    for (int32_t i = 0; i < slots; ++i)
        m_ppSlots[i].store(nullptr, std::memory_order_relaxed);
    m_nSlotCount = slots;
    m_nChainKind = kKivChainNone;
    m_bChained = 0;
    if (readStack)
        InitReadStack();
}

template <class T>
void CKivTcpListT<T>::InitReadStack() {
    if (!m_FreeList.IsAligned() || !KivCpuHasCas16()) {
        DebugStr("WARN InitReadStack: 16-byte head or CPU CAS16 unsupported; lock-free read path disabled\n");
        m_nReadNodes = 0;
        return;
    }
    m_pReadSlab = new TcpReadNode[m_nSlotCount];
    m_nReadNodes = m_nSlotCount;
    m_pReadHead.store(nullptr, std::memory_order_seq_cst);
    m_FreeList.Reset();
    for (int32_t i = 0; i < m_nReadNodes; ++i)
        m_FreeList.Push(&m_pReadSlab[i]);
}

template <class T>
void CKivTcpListT<T>::FreeReadNode(TcpReadNode* n) {
    n->pTcp.store(nullptr, std::memory_order_relaxed);
    m_FreeList.Push(n);
}

template <class T>
bool CKivTcpListT<T>::IsSlabNode(const KivLFNode* n) const {
    if (!m_pReadSlab || !n)
        return false;
    const TcpReadNode* r = static_cast<const TcpReadNode*>(n);
    return r >= m_pReadSlab && r < m_pReadSlab + m_nReadNodes;
}

template <class T>
void CKivTcpListT<T>::Clear() {
    if (m_bChained) {
        ChainClearAll();
        return;
    }
    if (m_ppSlots) {
        std::vector<T*> closed;
        for (int32_t i = 0; i < m_nSlotCount; ++i) {
            T* t = m_ppSlots[i].load(std::memory_order_seq_cst);
            if (t && m_ppSlots[i].compare_exchange_strong(t, nullptr, std::memory_order_seq_cst))
                closed.push_back(t);
        }
        for (T* t : closed) {
            t->Close(0);
            t->Release();
        }
        delete[] m_ppSlots;
        m_ppSlots = nullptr;
    }
    m_nCount.store(0, std::memory_order_seq_cst);
    m_nSlotCount = 0;
    if (m_pReadSlab) {
        m_pReadHead.store(nullptr, std::memory_order_seq_cst);
        m_FreeList.Reset();
        delete[] m_pReadSlab;
        m_pReadSlab = nullptr;
    }
    m_nReadNodes = 0;
    m_nChainKind = kKivChainNone;
}

template <class T>
void CKivTcpListT<T>::ChainClearAll() {
    // Registrations still completing stay on the chain; the rest is dropped.
    UnitChainNode* n = ChainTake();
    while (n) {
        UnitChainNode* next = n->chainNext.load(std::memory_order_seq_cst);
        n->chainNext.store(nullptr, std::memory_order_seq_cst);
        if (n->state.load(std::memory_order_seq_cst) == kChainRegistering)
            ChainPush(n);
        n = next;
    }
    std::vector<T*> collected;
    {
        CEbrSection s;
        for (int32_t b = 0; b < m_nBuckets; ++b) {
            UnitChainNode* c = m_ppBuckets[b].load(std::memory_order_seq_cst);
            while (c) {
                UnitChainNode* next = c->bucketNext.load(std::memory_order_seq_cst);
                uint64_t st = kChainRegistered;
                if (c->state.compare_exchange_strong(st, kChainLeaving, std::memory_order_seq_cst)) {
                    T* t = c->pTcp.load(std::memory_order_seq_cst);
                    m_nCount.fetch_sub(1, std::memory_order_seq_cst);
                    ChainBucketUnlink(c, t->GetStreamID());
                    c->state.store(kChainFree, std::memory_order_seq_cst);
                    collected.push_back(t);
                }
                c = next;
            }
        }
    }
    delete[] m_ppBuckets;
    m_ppBuckets = nullptr;
    m_pChainHead.store(nullptr, std::memory_order_seq_cst);
    m_nBuckets = 0;
    m_nBucketMask = 0;
    m_nSlotCount = 0;
    m_ppSlots = nullptr;
    m_nCount.store(0, std::memory_order_seq_cst);
    m_bChained = 0;
    m_nChainKind = kKivChainNone;
    for (T* t : collected) {
        t->Close(0);
        t->Release();
    }
}

// ---- direct mode ----

template <class T>
int CKivTcpListT<T>::AddKivTcp(T* tcp) {
    if (m_bChained)
        return ChainRegister(tcp);
    if (!tcp || !m_ppSlots)
        return 0;
    T* empty = nullptr;
    // The reference is taken before the slot is published: a walk may take
    // the stream out (and release) the moment it is visible.
    tcp->AddRef();
    if (!SlotOf(tcp->GetStreamID()).compare_exchange_strong(empty, tcp, std::memory_order_seq_cst)) {
        tcp->Release();
        return 0;
    }
    m_nCount.fetch_add(1, std::memory_order_seq_cst);
    return 1;
}

template <class T>
int CKivTcpListT<T>::AddKivTcp(T* tcp, Tcp_S bits) {
    if (!tcp || !m_ppSlots)
        return 0;
    // Merged first, so bits given while the stream is registered are kept.
    tcp->ListFields().pendingBits.fetch_or(bits, std::memory_order_seq_cst);
    tcp->AddRef();
    T* empty = nullptr;
    std::atomic<T*>& slot = SlotOf(tcp->GetStreamID());
    if (!slot.compare_exchange_strong(empty, tcp, std::memory_order_seq_cst)) {
        tcp->Release();
        return 0;
    }
    if (m_nReadNodes > 0) {
        TcpReadNode* n = AllocReadNode();
        if (!n) {
            // Cannot happen while the node count equals the slot count; the
            // slot is given back rather than left where no walk finds it.
            DebugStr("RSTACK: no free read node for stream %u\n", static_cast<unsigned>(tcp->GetStreamID()));
            T* mine = tcp;
            slot.compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst);
            tcp->Release();
            return 0;
        }
        n->pTcp.store(tcp, std::memory_order_relaxed);
        TcpReadNode* head = m_pReadHead.load(std::memory_order_seq_cst);
        do {
            n->next.store(head, std::memory_order_relaxed);
        } while (!m_pReadHead.compare_exchange_weak(head, n, std::memory_order_seq_cst));
    }
    m_nCount.fetch_add(1, std::memory_order_seq_cst);
    return 1;
}

template <class T>
T* CKivTcpListT<T>::TakeIfInSlot(std::atomic<T*>& slot, T* tcp) {
    if (!tcp->TryAddRef())
        return nullptr;
    if (slot.load(std::memory_order_seq_cst) != tcp) {
        tcp->Release();
        return nullptr;
    }
    return tcp;
}

template <class T>
T* CKivTcpListT<T>::GetKivTcp(uint16_t id) {
    if (m_bChained)
        return ChainFindById(id);
    if (!m_ppSlots)
        return nullptr;
    CEbrSection s;
    std::atomic<T*>& slot = SlotOf(id);
    T* t = slot.load(std::memory_order_seq_cst);
    return t ? TakeIfInSlot(slot, t) : nullptr;
}

template <class T>
T* CKivTcpListT<T>::GetKivTcp(const char* sn) {
    if (m_bChained)
        return ChainFindSn(sn);
    if (!sn || !m_ppSlots || GetCount() == 0)
        return nullptr;
    CEbrSection s;
    for (int32_t i = 0; i < m_nSlotCount; ++i) {
        T* t = m_ppSlots[i].load(std::memory_order_seq_cst);
        if (!t)
            continue;
        const char* own = t->GetRegisterSN();
        if (own && strcmp(own, sn) == 0)
            return TakeIfInSlot(m_ppSlots[i], t);
    }
    return nullptr;
}

template <class T>
int CKivTcpListT<T>::DetachKivTcpIfIdle(T* tcp, uint64_t* bits) {
    if (m_bChained || !tcp || !m_ppSlots)
        return -1;
    CEbrSection s;
    T* mine = tcp;
    if (!SlotOf(tcp->GetStreamID()).compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst))
        return -1;
    m_nCount.fetch_sub(1, std::memory_order_seq_cst);
    const uint64_t b = tcp->ListFields().apiBits.exchange(0, std::memory_order_seq_cst);
    if (b == 0) {
        tcp->Release();
        return 0;
    }
    if (bits)
        *bits = b;
    return 1;
}

template <class T>
size_t CKivTcpListT<T>::CpyReadClientsToList(std::vector<T*>& out) {
    TcpReadNode* n = m_pReadHead.exchange(nullptr, std::memory_order_seq_cst);
    if (!n)
        return 0;
    while (n) {
        TcpReadNode* next = static_cast<TcpReadNode*>(n->next.load(std::memory_order_relaxed));
        T* t = n->pTcp.load(std::memory_order_relaxed);
        if (!t) {
            DebugStr("RSTACK ANOMALY: NULL pTcp node on read chain, skipped\n");
        } else {
            T* mine = t;
            if (SlotOf(t->GetStreamID()).compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst)) {
                m_nCount.fetch_sub(1, std::memory_order_seq_cst);
                const uint64_t bits = t->ListFields().pendingBits.exchange(0, std::memory_order_seq_cst);
                if (bits == 0) {
                    t->Release();
                } else {
                    t->ListFields().takenBits.store(bits, std::memory_order_seq_cst);
                    out.push_back(t);
                }
            }
        }
        FreeReadNode(n);
        n = next;
    }
    return out.size();
}

template <class T>
template <class F>
void CKivTcpListT<T>::ForEachSlot(F f) {
    if (!m_ppSlots)
        return;
    for (int32_t i = 0; i < m_nSlotCount; ++i)
        if (T* t = m_ppSlots[i].load(std::memory_order_seq_cst))
            f(m_ppSlots[i], t);
}

template <class T>
size_t CKivTcpListT<T>::CpyMSEventsClientToList(std::vector<T*>& out) {
    if (m_bChained)
        return CpyMSChain(out, false, nullptr);
    std::vector<T*> removed;
    {
        CEbrSection s;
        ForEachSlot([&](std::atomic<T*>& slot, T* t) {
            if (t->IsValued()) {
                if (T* held = TakeIfInSlot(slot, t))
                    out.push_back(held);
                return;
            }
            T* mine = t;
            if (slot.compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst)) {
                m_nCount.fetch_sub(1, std::memory_order_seq_cst);
                removed.push_back(t);
            }
        });
    }
    for (T* t : removed)
        t->Release();
    return out.size();
}

template <class T>
size_t CKivTcpListT<T>::Cpy1MSEventsClientToList(std::vector<T*>& out) {
    int64_t live = 0;
    if (m_bChained) {
        CpyMSChain(out, true, &live);
        return static_cast<size_t>(live);
    }
    std::vector<T*> removed;
    {
        CEbrSection s;
        ForEachSlot([&](std::atomic<T*>& slot, T* t) {
            if (!t->IsSendIdle() && t->IsNetStateConnected()) {
                ++live;
                if (t->IsSendTickDue())
                    out.push_back(t);
                return;
            }
            T* mine = t;
            if (slot.compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst)) {
                m_nCount.fetch_sub(1, std::memory_order_seq_cst);
                t->ListFields().inSendList.store(0, std::memory_order_seq_cst);
                removed.push_back(t);
            }
        });
    }
    for (T* t : removed)
        t->Release();
    return static_cast<size_t>(live);
}

template <class T>
void CKivTcpListT<T>::DropBrokenClients() {
    if (!m_ppSlots || m_nSlotCount == 0 || GetCount() == 0)
        return;
    std::vector<T*> removed;
    {
        CEbrSection s;
        ForEachSlot([&](std::atomic<T*>& slot, T* t) {
            if (!t->IsDroped())
                return;
            T* mine = t;
            if (slot.compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst)) {
                m_nCount.fetch_sub(1, std::memory_order_seq_cst);
                removed.push_back(t);
            }
        });
    }
    for (T* t : removed)
        t->Release();
}

template <class T>
size_t CKivTcpListT<T>::CpyAllClientsToList(std::vector<T*>& out) {
    CEbrSection s;
    ForEachSlot([&](std::atomic<T*>& slot, T* t) {
        if (!t->IsDroped())
            if (T* held = TakeIfInSlot(slot, t))
                out.push_back(held);
    });
    return out.size();
}

template <class T>
size_t CKivTcpListT<T>::CpySNClientToList(std::vector<std::string>& out) {
    CEbrSection s;
    ForEachSlot([&](std::atomic<T*>&, T* t) {
        if (t->IsConnected() && t->GetLinkInternalType() == 1) {
            const char* sn = t->GetRegisterSN();
            out.push_back(sn ? sn : "");
        }
    });
    return out.size();
}

template <class T>
int CKivTcpListT<T>::RemoveReconnectTargetTcp(const char* host, uint16_t port) {
    std::vector<T*> live;
    CopyLiveList(live);
    int found = 0;
    for (T* t : live) {
        if (!found && t->SameReconnectTarget(host, port)) {
            KivConnectInfo* ci = t->GetKivLinkConnectInfo();
            ci->flags = static_cast<uint8_t>(ci->flags & ~kKivConnectAutoReconnect);
            t->Close(1);
            found = 1;
        }
        t->Release();
    }
    return found;
}

template <class T>
template <class F>
void CKivTcpListT<T>::ForEachLive(F f) {
    std::vector<T*> live;
    CopyLiveList(live);
    for (T* t : live) {
        f(t);
        t->Release();
    }
}

template <class T>
void CKivTcpListT<T>::CopyLiveList(std::vector<T*>& out) {
    CEbrSection s;
    if (m_bChained) {
        for (int32_t b = 0; b < m_nBuckets; ++b)
            for (UnitChainNode* c = m_ppBuckets[b].load(std::memory_order_seq_cst); c;
                 c = c->bucketNext.load(std::memory_order_seq_cst)) {
                if (c->state.load(std::memory_order_seq_cst) != kChainRegistered)
                    continue;
                T* t = c->pTcp.load(std::memory_order_seq_cst);
                if (!t->TryAddRef())
                    continue;
                if (c->state.load(std::memory_order_seq_cst) != kChainRegistered) {
                    t->Release();
                    continue;
                }
                out.push_back(t);
            }
        return;
    }
    ForEachSlot([&](std::atomic<T*>& slot, T* t) {
        if (T* held = TakeIfInSlot(slot, t))
            out.push_back(held);
    });
}

template <class T>
void CKivTcpListT<T>::Close() {
    ForEachLive([&](T* t) { t->Close(0); });
}

template <class T>
int CKivTcpListT<T>::CloseTcpByPeerIP(unsigned long ip) {
    if (!m_bChained && (!m_ppSlots || GetCount() == 0))
        return 0;
    std::vector<T*> live;
    CopyLiveList(live);
    int closed = 0;
    for (T* t : live) {
        if (t->IsRemoteIP(ip)) {
            t->Close(0);
            ++closed;
        }
        t->Release();
    }
    return closed;
}

template <class T>
void CKivTcpListT<T>::CheckPool() {
    if (GetCount() == 0)
        return;
    ForEachLive([&](T* t) { t->CheckPool(); });
}

template <class T>
void CKivTcpListT<T>::NotifyLocalClose() {
    ForEachLive([&](T* t) { t->NotifyLocalClose(); });
}

template <class T>
void CKivTcpListT<T>::CleanTcpBuffs() {
    ForEachLive([&](T* t) { t->CloseAllBuffs(); });
}

// ---- chained mode ----

template <class T>
typename CKivTcpListT<T>::UnitChainNode* CKivTcpListT<T>::NodeOf(T* tcp, bool create) {
    std::atomic<UnitChainNode*>& slot =
        m_nChainKind == kKivChainSend ? tcp->ListFields().sendNode : tcp->ListFields().timerNode;
    UnitChainNode* n = slot.load(std::memory_order_seq_cst);
    if (n || !create)
        return n;
    UnitChainNode* fresh = new UnitChainNode();
    fresh->pTcp.store(tcp, std::memory_order_relaxed);
    if (slot.compare_exchange_strong(n, fresh, std::memory_order_seq_cst))
        return fresh;
    delete fresh;
    return n;
}

template <class T>
int CKivTcpListT<T>::ChainRegister(T* tcp) {
    if (!tcp || m_nChainKind < 0 || !m_ppBuckets)
        return 0;
    if (m_nChainKind != kKivChainSend && m_nChainKind != kKivChainTimer)
        return 0;
    UnitChainNode* n = NodeOf(tcp, true);
    uint64_t st = kChainFree;
    if (!n->state.compare_exchange_strong(st, kChainRegistering, std::memory_order_seq_cst))
        return 0;
    tcp->AddRef();
    m_nCount.fetch_add(1, std::memory_order_seq_cst);
    std::atomic<UnitChainNode*>& bucket = m_ppBuckets[BucketOf(tcp->GetStreamID())];
    UnitChainNode* head = bucket.load(std::memory_order_seq_cst);
    do {
        n->bucketNext.store(head, std::memory_order_seq_cst);
    } while (!bucket.compare_exchange_weak(head, n, std::memory_order_seq_cst));
    ChainPush(n);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    n->state.store(kChainRegistered, std::memory_order_seq_cst);
    return 1;
}

template <class T>
void CKivTcpListT<T>::ChainPush(UnitChainNode* n) {
    UnitChainNode* head = m_pChainHead.load(std::memory_order_seq_cst);
    do {
        n->chainNext.store(head, std::memory_order_seq_cst);
    } while (!m_pChainHead.compare_exchange_weak(head, n, std::memory_order_seq_cst));
}

template <class T>
void CKivTcpListT<T>::ChainBucketUnlink(UnitChainNode* node, uint16_t id) {
    std::atomic<UnitChainNode*>& bucket = m_ppBuckets[BucketOf(id)];
    for (;;) {
        UnitChainNode* next = node->bucketNext.load(std::memory_order_seq_cst);
        UnitChainNode* head = bucket.load(std::memory_order_seq_cst);
        if (head == node) {
            if (bucket.compare_exchange_strong(head, next, std::memory_order_seq_cst))
                return;
            continue;
        }
        // Producers only change the head, and only this thread unlinks.
        for (UnitChainNode* p = head; p; p = p->bucketNext.load(std::memory_order_seq_cst)) {
            if (p->bucketNext.load(std::memory_order_seq_cst) == node) {
                p->bucketNext.store(next, std::memory_order_seq_cst);
                return;
            }
        }
        return;
    }
}

template <class T>
T* CKivTcpListT<T>::ChainFindById(uint16_t id) {
    if (!m_ppBuckets)
        return nullptr;
    CEbrSection s;
    for (UnitChainNode* c = m_ppBuckets[BucketOf(id)].load(std::memory_order_seq_cst); c;
         c = c->bucketNext.load(std::memory_order_seq_cst)) {
        if (c->state.load(std::memory_order_seq_cst) != kChainRegistered)
            continue;
        T* t = c->pTcp.load(std::memory_order_seq_cst);
        if (t->GetStreamID() != id)
            continue;
        if (!t->TryAddRef())
            return nullptr;
        if (c->state.load(std::memory_order_seq_cst) == kChainRegistered)
            return t;
        t->Release();
        return nullptr;
    }
    return nullptr;
}

template <class T>
T* CKivTcpListT<T>::ChainFindSn(const char* sn) {
    if (!sn || !m_ppBuckets || GetCount() == 0)
        return nullptr;
    CEbrSection s;
    for (int32_t b = 0; b < m_nBuckets; ++b) {
        for (UnitChainNode* c = m_ppBuckets[b].load(std::memory_order_seq_cst); c;
             c = c->bucketNext.load(std::memory_order_seq_cst)) {
            if (c->state.load(std::memory_order_seq_cst) != kChainRegistered)
                continue;
            T* t = c->pTcp.load(std::memory_order_seq_cst);
            const char* own = t->GetRegisterSN();
            if (!own || strcmp(own, sn) != 0)
                continue;
            if (!t->TryAddRef())
                break;
            if (c->state.load(std::memory_order_seq_cst) == kChainRegistered)
                return t;
            // Stopped being registered: go on with the next bucket.
            t->Release();
            break;
        }
    }
    return nullptr;
}

template <class T>
void CKivTcpListT<T>::Unregister(UnitChainNode* n, T* tcp, bool sendKind) {
    m_nCount.fetch_sub(1, std::memory_order_seq_cst);
    if (sendKind)
        tcp->ListFields().inSendList.store(0, std::memory_order_seq_cst);
    ChainBucketUnlink(n, tcp->GetStreamID());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    n->state.store(kChainFree, std::memory_order_seq_cst);
}

template <class T>
void CKivTcpListT<T>::WalkChain(UnitChainNode* chain, std::vector<T*>& out, bool sendKind, ChainWalk& w) {
    UnitChainNode* headKept = nullptr;
    UnitChainNode* tailKept = nullptr;
    for (UnitChainNode* n = chain; n;) {
        UnitChainNode* next = n->chainNext.load(std::memory_order_seq_cst);
        n->chainNext.store(nullptr, std::memory_order_seq_cst);
        const uint64_t st = n->state.load(std::memory_order_seq_cst);
        bool keep = false;
        if (st == kChainRegistered) {
            T* t = n->pTcp.load(std::memory_order_seq_cst);
            const bool stays = sendKind ? (!t->IsSendIdle() && t->IsNetStateConnected()) : t->IsValued();
            if (stays) {
                keep = true;
                if (sendKind) {
                    ++w.live;
                    if (t->IsSendTickDue())
                        out.push_back(t);
                } else {
                    t->AddRef();
                    out.push_back(t);
                }
            } else {
                uint64_t reg = kChainRegistered;
                if (n->state.compare_exchange_strong(reg, kChainLeaving, std::memory_order_seq_cst)) {
                    Unregister(n, t, sendKind);
                    w.leaving.push_back(t);
                }
            }
        } else if (st == kChainRegistering) {
            keep = true;
        }
        if (keep) {
            if (tailKept)
                tailKept->chainNext.store(n, std::memory_order_seq_cst);
            else
                headKept = n;
            tailKept = n;
        }
        n = next;
    }
    // New kept nodes go in front of the ones kept by earlier rounds.
    if (headKept) {
        tailKept->chainNext.store(w.keptHead, std::memory_order_seq_cst);
        if (!w.keptHead)
            w.keptTail = tailKept;
        w.keptHead = headKept;
    }
}

template <class T>
size_t CKivTcpListT<T>::CpyMSChain(std::vector<T*>& out, bool sendKind, int64_t* live) {
    if (GetCount() == 0)
        return 0;
    ChainWalk w;
    {
        CEbrSection s;
        WalkChain(ChainTake(), out, sendKind, w);
        // Put the kept nodes back; nodes registered meanwhile are walked once
        // and joined in front.
        while (w.keptHead) {
            UnitChainNode* expected = nullptr;
            if (m_pChainHead.compare_exchange_strong(expected, w.keptHead, std::memory_order_seq_cst))
                break;
            WalkChain(ChainTake(), out, sendKind, w);
        }
    }
    for (T* t : w.leaving)
        t->Release();
    if (live)
        *live = w.live;
    return out.size();
}

// ---- the table ----

template <class T>
CMultMapKivTcpListT<T>::~CMultMapKivTcpListT() {
    Clear();
    for (int32_t i = 0; i < m_nLists; ++i)
        delete m_ppLists[i];
    delete[] m_ppLists;
    m_ppLists = nullptr;
    m_nLists = 0;
}

template <class T>
void CMultMapKivTcpListT<T>::InitListCount(int32_t n) {
    Clear();
    for (int32_t i = 0; i < m_nLists; ++i)
        delete m_ppLists[i];
    delete[] m_ppLists;
    m_ppLists = nullptr;
    m_nLists = 0;
    if (n <= 0)
        return;
    m_ppLists = new List*[n];
    for (int32_t i = 0; i < n; ++i)
        m_ppLists[i] = new List();
    m_nLists = n;
}

template <class T>
int64_t CMultMapKivTcpListT<T>::GetCount() const {
    int64_t c = 0;
    for (int32_t i = 0; i < m_nLists; ++i)
        c += m_ppLists[i]->GetCount();
    return c;
}

template <class T>
int CMultMapKivTcpListT<T>::AddKivTcp(T* tcp) {
    if (!tcp || m_nLists == 0)
        return 0;
    return ListOf(tcp->GetStreamID())->AddKivTcp(tcp);
}

template <class T>
int CMultMapKivTcpListT<T>::AddKivTcp(T* tcp, Tcp_S bits) {
    if (!tcp || m_nLists == 0)
        return 0;
    return ListOf(tcp->GetStreamID())->AddKivTcp(tcp, bits);
}

template <class T>
T* CMultMapKivTcpListT<T>::GetKivTcp(uint16_t id) {
    List* l = ListOf(id);
    return l ? l->GetKivTcp(id) : nullptr;
}

template <class T>
void CMultMapKivTcpListT<T>::ApiEvPush(T* tcp) {
    T* head = m_pApiHead.load(std::memory_order_seq_cst);
    do {
        tcp->ListFields().apiLink.store(head, std::memory_order_seq_cst);
    } while (!m_pApiHead.compare_exchange_weak(head, tcp, std::memory_order_seq_cst));
}

template <class T>
int CMultMapKivTcpListT<T>::AddKivTcp(T* tcp, TcpApi_S bits) {
    if (!tcp || m_nLists == 0)
        return 0;
    tcp->ListFields().apiBits.fetch_or(bits, std::memory_order_seq_cst);
    uint64_t idle = 0;
    if (tcp->ListFields().apiQueued.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) {
        tcp->AddRef();
        ApiEvPush(tcp);
    }
    return ListOf(tcp->GetStreamID())->AddKivTcp(tcp, bits);
}

template <class T>
size_t CMultMapKivTcpListT<T>::CpyAPIEventClientsToList(std::vector<T*>& out) {
    T* t = ApiEvTakeAll();
    while (t) {
        T* next = t->ListFields().apiLink.load(std::memory_order_seq_cst);
        t->AddRef();
        uint64_t queued = 1;
        if (t->ListFields().apiQueued.compare_exchange_strong(queued, 0, std::memory_order_seq_cst))
            t->Release();
        out.push_back(t);
        t = next;
    }
    return out.size();
}

template <class T>
int CMultMapKivTcpListT<T>::RemoveKivTcpIfIdle(T* tcp) {
    if (!tcp || m_nLists == 0)
        return 0;
    uint64_t bits = 0;
    const int r = ListOf(tcp->GetStreamID())->DetachKivTcpIfIdle(tcp, &bits);
    if (r == 0)
        return 1;
    if (r < 0)
        return 0;
    const uint64_t again = (bits | kTcpApiRequeued) & ~static_cast<uint64_t>(kTcpApiTaken);
    AddKivTcp(tcp, static_cast<TcpApi_S>(again));
    tcp->Release();
    return 0;
}

template <class T>
void CMultMapKivTcpListT<T>::Clear() {
    for (int32_t i = 0; i < m_nLists; ++i)
        m_ppLists[i]->Clear();
    T* t = ApiEvTakeAll();
    while (t) {
        T* next = t->ListFields().apiLink.load(std::memory_order_seq_cst);
        uint64_t queued = 1;
        if (t->ListFields().apiQueued.compare_exchange_strong(queued, 0, std::memory_order_seq_cst))
            t->Release();
        t = next;
    }
}
