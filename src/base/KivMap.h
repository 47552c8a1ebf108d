/*
 * Declares two map shells that forward to a lock-free hash map and differ in key type: owned
 * strings or 64-bit integers. Values are bare pointers that the shells never delete, so whoever
 * stores them keeps charge of what they point to.
 */
#pragma once
// The public lock-free maps: shells over CLockFreeHashMap with text and
// 64-bit keys and untyped pointer values.

#include <cstdint>
#include <string>

#include "base/LockFreeHashMap.h"
#include "tembrix/IKivMap.h"

class CKivMap : public IKivMap {
public:
    explicit CKivMap(int32_t n) : m_map(n) {}
    virtual ~CKivMap() = default;

    int32_t Put(const char* key, void* value) override;
    int32_t PutIfAbsent(const char* key, void* value) override;
    int32_t Get(const char* key, void** value) override;
    int32_t Contains(const char* key) override;
    int32_t Remove(const char* key) override;
    int64_t GetCount() override { return m_map.Size(); }
    void Clear() override { m_map.Clear(); }
    void ForEach(KivMapForEachFn fn, uint64_t user) override;
    // Deletes the object itself, so it must come from new and must not be touched afterwards.
    void Destroy() override { delete this; }

    // Zero tells the factory that the table could not be set up.
    int BucketCount() const { return m_map.BucketCount(); }

private:
    CLockFreeHashMap<std::string, void*> m_map;
};

class CKivLongMap : public IKivLongMap {
public:
    explicit CKivLongMap(int32_t n) : m_map(n) {}
    virtual ~CKivLongMap() = default;

    int32_t Put(uint64_t key, void* value) override { return m_map.Insert(key, value); }
    int32_t PutIfAbsent(uint64_t key, void* value) override { return m_map.InsertIfAbsent(key, value); }
    // Defined out of line because, unlike its neighbours, it must check and clear the output
    // pointer first.
    int32_t Get(uint64_t key, void** value) override;
    int32_t Contains(uint64_t key) override { return m_map.Contains(key); }
    int32_t Remove(uint64_t key) override { return m_map.Remove(key); }
    int64_t GetCount() override { return m_map.Size(); }
    void Clear() override { m_map.Clear(); }
    void ForEach(KivLongMapForEachFn fn, uint64_t user) override;
    void Destroy() override { delete this; }

    int BucketCount() const { return m_map.BucketCount(); }

private:
    // unsigned long: the key type whose policy mixes all 64 bits.
    CLockFreeHashMap<unsigned long, void*> m_map;
};
// A narrower unsigned long would cut keys, making 1 and 0x100000001 the same entry.
static_assert(sizeof(unsigned long) == sizeof(uint64_t), "long-map keys are 64-bit");
