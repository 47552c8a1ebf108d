// P2P by name in the engine: registering a device at a message server.

#include <cstdint>
#include <cstring>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "engine/TembrixImp.h"
#include "p2p/P2pName.h"
#include "tembrix/KivP2pTsInfo.h"

namespace {
constexpr uint8_t kInternalRegister = 1;
}

void CTembrixImp::P2PMsgConnectRegister(const char* host, unsigned short port, Kiv_P2p_TS_Info* info,
                                        const char* pass) {
    if (!info) {
        DebugStr("pP2pInfo can not be NULL\n");
        return;
    }
    if (info->ownSN[0] == 0) {
        DebugStr("SN can not be NULL\n");
        return;
    }
    KivConnectInfo ci = info->connectInfo;
    ci.flags = static_cast<uint8_t>((ci.flags & ~kKivConnectInternalTypeMask) | kInternalRegister);
    char sn[kKivP2pSNSize];
    KivCopySN(sn, info->ownSN);
    const std::vector<unsigned char> data = KivBuildRegisterData(sn, pass);
    CKivBuff* init = GetEmptyKivBuff(static_cast<int>(data.size()));
    CKivBuff* rec = GetEmptyKivBuff(static_cast<int>(sizeof(Kiv_P2p_TS_Info)));
    if (!init || !rec) {
        DebugStr("P2PMsgConnectRegister %s: no buffer free\n", sn);
        if (init)
            init->Release();
        if (rec)
            rec->Release();
        return;
    }
    init->Bind(data.data(), static_cast<int>(data.size()));
    // The tunnel's copy of the record keeps pointing at the initial data:
    // it holds its own life on it, dropped with the record.
    if (info->initData)
        info->initData->AddLife();
    rec->Bind(reinterpret_cast<const unsigned char*>(info), static_cast<int>(sizeof(Kiv_P2p_TS_Info)));
    IKivTcp* t =
        Connect(host, port, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rec)), 0, 100, nullptr, &ci, init, 1);
    if (!t) {
        // The connect did not adopt the record.
        DebugStr("P2PMsgConnectRegister %s to %s:%u failed\n", sn, host ? host : "", static_cast<unsigned>(port));
        if (info->initData)
            info->initData->Destroy();
        rec->Release();
    }
    init->Release();
}
