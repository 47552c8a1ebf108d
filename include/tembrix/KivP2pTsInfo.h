#pragma once
// The record of one P2P request between two devices: given to
// P2PMsgConnectRegister, kept by the register tunnel and handed on to the
// engine's attempts. Packed and copied whole as 387 bytes; the initial data
// pointer is copied with it and each copy that keeps it holds its own life.

#include <cstddef>
#include <cstdint>

#include "tembrix/KivConnectInfo.h"

class IKivBuff;

constexpr int kKivP2pSNSize = 64;  // NUL included: at most 63 characters

#pragma pack(push, 1)
struct Kiv_P2p_TS_Info {
    uint32_t role = 0;  // 1 caller, 0 callee
    uint16_t p2pIndex = 0;
    KivConnectInfo connectInfo;  // flags bits 4-5: 0x10 rendezvous only, 0x20 relay only, 0 both
    char ownSN[kKivP2pSNSize] = {};
    char peerSN[kKivP2pSNSize] = {};
    char desId[kKivP2pSNSize] = {};  // the peer's device id for LAN discovery
    char natServer[kKivP2pSNSize] = {};
    char relayServer[kKivP2pSNSize] = {};
    uint16_t natPort = 0;
    uint16_t relayPort = 0;
    uint64_t user = 0;
    IKivBuff* initData = nullptr;
};
#pragma pack(pop)

static_assert(offsetof(Kiv_P2p_TS_Info, connectInfo) == 6, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, ownSN) == 47, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, peerSN) == 111, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, desId) == 175, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, natServer) == 239, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, relayServer) == 303, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, natPort) == 367, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, relayPort) == 369, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, user) == 371, "Kiv_P2p_TS_Info layout");
static_assert(offsetof(Kiv_P2p_TS_Info, initData) == 379, "Kiv_P2p_TS_Info layout");
static_assert(sizeof(Kiv_P2p_TS_Info) == 387, "Kiv_P2p_TS_Info is 387 bytes");
