#pragma once
// Lock-free multi-producer, single-consumer queue with a stub node: producers
// exchange the tail, the one consumer takes whole batches from the head.

#include <sched.h>

#include <atomic>
#include <cstdint>

class CMpscQueue {
public:
    struct Node {
        void* value;
        std::atomic<Node*> next;
    };

    // Sets up the stub node; false when no node can be had.
    bool Init();
    // Frees every node, stub included; the values still queued go to drop (may be null).
    void Destroy(void (*drop)(void* ctx, void* value), void* ctx);

    // A fresh node, counted; null when memory is exhausted.
    Node* AllocNode();
    static void FreeNode(Node* n);

    // Any thread. False (nothing queued) when no node can be had.
    bool Push(void* value) {
        Node* n = AllocNode();
        if (!n)
            return false;
        PushNode(n, value);
        return true;
    }
    void PushNode(Node* n, void* value) {
        n->value = value;
        n->next.store(nullptr, std::memory_order_relaxed);
        // seq_cst (free on x86): besides publishing the value, it keeps this push
        // ordered before a wake-up latch the producer tests next (see the pools).
        Node* prev = m_tail.exchange(n, std::memory_order_seq_cst);
        prev->next.store(n, std::memory_order_release);
    }

    // Consumer only. True when nothing is queued right now.
    bool Empty() const {
        // seq_cst: pairs with the producers' exchange and the consumer's latch clear.
        return m_head.load(std::memory_order_relaxed) == m_tail.load(std::memory_order_seq_cst);
    }

    // Consumer only: takes every node queued up to the tail seen at the start and
    // calls fn(value) on each in queue order. Returns the number of values taken.
    template <class F>
    int64_t TakeBatch(F&& fn) {
        Node* old = m_head.load(std::memory_order_relaxed);
        Node* last = m_tail.load(std::memory_order_seq_cst);
        if (old == last)
            return 0;
        // The batch is ours from here; last becomes the stub, so a nested consumer
        // (a callback that consumes again) starts behind it.
        m_head.store(last, std::memory_order_relaxed);
        int64_t count = 0;
        Node* cur = WaitNext(old);
        FreeNode(old);
        for (;;) {
            fn(cur->value);
            ++count;
            if (cur == last)
                break;
            Node* nx = WaitNext(cur);
            FreeNode(cur);
            cur = nx;
        }
        return count;
    }

    int64_t NodeCount() const { return m_node_count.load(std::memory_order_relaxed); }

private:
    // A producer between its exchange and its link leaves a gap that closes
    // within a few instructions.
    static Node* WaitNext(Node* n) {
        Node* nx = n->next.load(std::memory_order_acquire);
        while (!nx) {
            sched_yield();
            nx = n->next.load(std::memory_order_acquire);
        }
        return nx;
    }

    alignas(64) std::atomic<Node*> m_head{nullptr};
    alignas(64) std::atomic<Node*> m_tail{nullptr};
    // Relaxed: a statistic.
    alignas(64) std::atomic<int64_t> m_node_count{0};
};
