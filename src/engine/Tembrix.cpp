#include "engine/Tembrix.h"

#include "base/DebugStr.h"
#include "engine/KivInit.h"
#include "engine/TembrixImp.h"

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
    // The loss table, the reclamation tick and the sender's threads.
    KivStartLazyServices(true);
    GetKivRefInstance()->AddRef();
    return new CTembrixImp();
}
