#include "engine/Tembrix.h"

#include "base/DebugStr.h"

namespace {
// A count whose last release frees nothing: the object is a static.
class CKivInstanceRef : public CRef {
public:
    CKivInstanceRef() : CRef(1) {}
    long Release() override { return m_count.Decrease(); }
};
}  // namespace

CRef* GetKivRefInstance() {
    static CKivInstanceRef s_instance;
    return &s_instance;
}

ITembrix* CreateTembrix() {
    DebugStr("CreateTembrix: no engine in this build\n");
    return nullptr;
}
