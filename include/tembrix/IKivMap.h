#pragma once
// Lock-free maps from texts or 64-bit numbers to untyped pointers. Values
// are never dereferenced or freed by the map.
//
// Every operation may run concurrently with any other, except Clear and
// Destroy, which must not overlap with insertions into the same map.
// ForEach calls back inside a reclamation section: keep the callback short
// and never call Clear or Destroy of the same map from it.

#include <cstdint>

#include "tembrix/KivDefs.h"

typedef void (*KivMapForEachFn)(const char* key, void* value, uint64_t user);
typedef void (*KivLongMapForEachFn)(uint64_t key, void* value, uint64_t user);

// Keys are NUL-terminated texts; the map keeps its own copy. A null key
// makes every operation return 0.
class IKivMap {
public:
    // 1 added, 0 the existing entry's value was replaced (or no memory).
    virtual int32_t Put(const char* key, void* value) = 0;
    // 1 added, 0 already present (value unchanged) or no memory.
    virtual int32_t PutIfAbsent(const char* key, void* value) = 0;
    // 1 and *value set when found; 0 and *value null otherwise. A null
    // output returns 0.
    virtual int32_t Get(const char* key, void** value) = 0;
    virtual int32_t Contains(const char* key) = 0;
    // 1 when an entry was removed.
    virtual int32_t Remove(const char* key) = 0;
    virtual int64_t GetCount() = 0;
    virtual void Clear() = 0;
    // fn(key, value, user) for every live entry; the key text is valid
    // during the call. A null fn does nothing.
    virtual void ForEach(KivMapForEachFn fn, uint64_t user) = 0;
    virtual void Destroy() = 0;

protected:
    ~IKivMap() = default;
};

class IKivLongMap {
public:
    virtual int32_t Put(uint64_t key, void* value) = 0;
    virtual int32_t PutIfAbsent(uint64_t key, void* value) = 0;
    virtual int32_t Get(uint64_t key, void** value) = 0;
    virtual int32_t Contains(uint64_t key) = 0;
    virtual int32_t Remove(uint64_t key) = 0;
    virtual int64_t GetCount() = 0;
    virtual void Clear() = 0;
    virtual void ForEach(KivLongMapForEachFn fn, uint64_t user) = 0;
    virtual void Destroy() = 0;

protected:
    ~IKivLongMap() = default;
};

// New empty maps with buckets for n entries (0 or less: 64; 1: 1; else the
// next power of two). Null when out of memory.
KIV_API IKivMap* CreateKivMap(int32_t n);
KIV_API IKivLongMap* CreateKivLongMap(int32_t n);
