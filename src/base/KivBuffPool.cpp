#include "base/KivBuff.h"

CKivBuff* GetEmptyKivBuff(int n) {
    CKivBuff* b = new CKivBuff();
    b->AddRef();
    b->ResetCreateTickCount();
    return b;
}
