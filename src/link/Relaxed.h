#pragma once
// A plain value that several threads read while one thread at a time writes it.

#include <atomic>

// Relaxed is enough for figures and counters: nothing else is published
// through them, and readers accept a value of a slightly earlier moment.
template <class T>
class KivRelaxed {
public:
    constexpr KivRelaxed(T v = T()) : m_v(v) {}
    KivRelaxed(const KivRelaxed&) = delete;
    KivRelaxed& operator=(const KivRelaxed&) = delete;

    operator T() const { return m_v.load(std::memory_order_relaxed); }
    T Get() const { return m_v.load(std::memory_order_relaxed); }
    KivRelaxed& operator=(T v) {
        m_v.store(v, std::memory_order_relaxed);
        return *this;
    }
    KivRelaxed& operator+=(T d) {
        m_v.fetch_add(d, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> m_v;
};
