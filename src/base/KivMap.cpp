/*
 * Adapts the untyped public map interface to the typed hash map underneath. Text calls turn away
 * null keys before strlen or std::string sees them, and iteration goes through small adapters that
 * carry the caller's callback. The factories return either a map with buckets or null.
 */
#include "base/KivMap.h"

#include <string.h>

#include <new>

#include "engine/KivInit.h"

namespace {
// Lookups borrow the caller's text; only insertions copy it.
KivBytes View(const char* key) { return KivBytes{key, strlen(key)}; }

// Carries the callback and its user value through the map's single void* argument; it lives on
// ForEach's stack, so it is valid only during that call.
struct TextVisit {
    KivMapForEachFn fn;
    uint64_t user;
};
void VisitText(const std::string& key, void* const& value, void* arg) {
    TextVisit* v = static_cast<TextVisit*>(arg);
    v->fn(key.c_str(), value, v->user);
}

struct LongVisit {
    KivLongMapForEachFn fn;
    uint64_t user;
};
void VisitLong(const unsigned long& key, void* const& value, void* arg) {
    LongVisit* v = static_cast<LongVisit*>(arg);
    v->fn(key, value, v->user);
}
}  // namespace

int32_t CKivMap::Put(const char* key, void* value) { return key ? m_map.Insert(std::string(key), value) : 0; }

int32_t CKivMap::PutIfAbsent(const char* key, void* value) {
    return key ? m_map.InsertIfAbsent(std::string(key), value) : 0;
}

// The output is cleared before the key is checked, so a null key yields 0 and a null value.
int32_t CKivMap::Get(const char* key, void** value) {
    if (!value)
        return 0;
    *value = nullptr;
    return key ? m_map.Get(View(key), value) : 0;
}

int32_t CKivMap::Contains(const char* key) { return key ? m_map.Contains(View(key)) : 0; }

int32_t CKivMap::Remove(const char* key) { return key ? m_map.Remove(View(key)) : 0; }

void CKivMap::ForEach(KivMapForEachFn fn, uint64_t user) {
    if (!fn)
        return;
    TextVisit v{fn, user};
    m_map.ForEach(&VisitText, &v);
}

int32_t CKivLongMap::Get(uint64_t key, void** value) {
    if (!value)
        return 0;
    *value = nullptr;
    return m_map.Get(static_cast<unsigned long>(key), value);
}

void CKivLongMap::ForEach(KivLongMapForEachFn fn, uint64_t user) {
    if (!fn)
        return;
    LongVisit v{fn, user};
    m_map.ForEach(&VisitLong, &v);
}

IKivMap* CreateKivMap(int32_t n) {
    KivStartLazyServices();
    CKivMap* m = new (std::nothrow) CKivMap(n);
    // Allocation of the object can succeed while the table has no buckets; such a map is deleted
    // and reported as null.
    if (m && m->BucketCount() == 0) {
        delete m;
        return nullptr;
    }
    return m;
}

IKivLongMap* CreateKivLongMap(int32_t n) {
    KivStartLazyServices();
    CKivLongMap* m = new (std::nothrow) CKivLongMap(n);
    if (m && m->BucketCount() == 0) {
        delete m;
        return nullptr;
    }
    return m;
}
