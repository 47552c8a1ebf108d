/*
 * Holds node allocation and the stub's life. Init must succeed before the first push, because
 * PushNode links through the old tail.
 */
#include "io/MpscQueue.h"

#include "io/KivLoopAlloc.h"

CMpscQueue::Node* CMpscQueue::AllocNode() {
    Node* n = static_cast<Node*>(kiv_loop_malloc(sizeof(Node)));
    if (n)
        m_node_count.fetch_add(1, std::memory_order_relaxed);
    return n;
}

void CMpscQueue::FreeNode(Node* n) { kiv_loop_free(n); }

bool CMpscQueue::Init() {
    Node* stub = AllocNode();
    if (!stub)
        return false;
    stub->value = nullptr;
    stub->next.store(nullptr, std::memory_order_relaxed);
    m_head.store(stub, std::memory_order_relaxed);
    m_tail.store(stub, std::memory_order_release);
    return true;
}

void CMpscQueue::Destroy(void (*drop)(void* ctx, void* value), void* ctx) {
    Node* head = m_head.load(std::memory_order_relaxed);
    if (!head)
        return;
    TakeBatch([&](void* v) {
        if (drop)
            drop(ctx, v);
    });
    // TakeBatch frees the nodes it passes but keeps the last as the new stub, so one node is left
    // here.
    FreeNode(m_head.load(std::memory_order_relaxed));
    m_head.store(nullptr, std::memory_order_relaxed);
    m_tail.store(nullptr, std::memory_order_relaxed);
}
