#pragma once
// What a stream keeps of a multipath session: the queues in which its paths
// hand received and acknowledged packets to the master, the master's reorder
// windows and in-flight claims, the recover window and the coordinator of
// its sub paths. Every field is reset with the stream object. The stream's
// member and master flags, its master id and the expected sequences live
// with the stream itself.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/LockFreeHashMap.h"
#include "base/TempArray.h"
#include "stream/MpTcpSession.h"

// The recover window of a master lasts its link time-out, this by default.
constexpr int32_t kMpRecoverDefaultMs = 10000;
// A restored session has received a packet within this time.
constexpr int64_t kMpRestoredRecvMs = 2000;

struct CMpTcpState {
    CMpTcpState() : inflight{CLockFreeHashMap<uint32_t, int32_t>(64), CLockFreeHashMap<uint32_t, int32_t>(64)} {}
    CMpTcpState(const CMpTcpState&) = delete;
    CMpTcpState& operator=(const CMpTcpState&) = delete;

    // Elect mode: the key the session is registered under.
    std::string sessionKey;
    // The path name carried in 112 and 113.
    std::string pathName;
    // Elect mode: paths of one connect whose outcome is not known yet.
    // One reference, released once its outcome was counted.
    CMpConnectCount* connectCount = nullptr;
    // Filled by any path's thread, drained by the master's worker.
    CTempArray<CKivBuff> readQueue[2];
    CTempArray<CKivBuff> writeQueue[2];
    CTempArray<CKivBuff> resendQueue[2];
    // Marked packets that came before this end was bound.
    CTempArray<CKivBuff> held;
    std::atomic<uint8_t> heldNoted{0};
    // Master's algorithm thread only.
    std::map<int32_t, CKivBuff*> readWnd[2];
    std::map<int32_t, CKivBuff*> writeWnd[2];
    // Master's algorithm thread only: the time the window's lowest waiting
    // packet last moved, for the no-progress limit.
    int64_t readStall[2] = {0, 0};
    int64_t writeStall[2] = {0, 0};
    // Sequences taken from the master's queues for sending again.
    CLockFreeHashMap<uint32_t, int32_t> inflight[2];
    std::atomic<int64_t> recoverStart{0};
    std::atomic<uint8_t> recoverOpen{0};
    std::atomic<uint64_t> terminal{0};
    std::atomic<uint64_t> brokenReported{0};
    // A reconnected member that rejoins its master when it connects.
    std::atomic<uint8_t> rejoinPending{0};
    std::atomic<uint16_t> rejoinTarget{0};
    // The session id pair a bound path's far end named (master's id there,
    // master's id here), checked again when it fills.
    CMpEventCoord coord;
    // Plain copies of internal commands sent encrypted, in queue order: their
    // delivery step reads these, the completion carrying the cipher's bytes.
    std::mutex sentPlainLock;
    std::deque<std::vector<unsigned char>> sentPlain[2];
    // The master's announcement (event 100) was made.
    std::atomic<uint8_t> announced{0};
    // The master's own link went; later breaks are of its paths.
    std::atomic<uint8_t> masterLinkGone{0};
    // The reset found a master: its final release is reported.
    std::atomic<uint8_t> wasMaster{0};
    // The internal type the stream connected with (0xFF: not connected yet).
    std::atomic<uint8_t> connectedType{0xFF};
};
