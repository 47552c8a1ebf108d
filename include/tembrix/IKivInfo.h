#pragma once
// Statistics of one stream, handed out by the stream (GetKivInfo).

#include <cstdint>

#include "tembrix/KivDefs.h"

// GetSpeedStr never writes more than this many bytes, the terminator included.
#define KIV_SPEED_STR_MAX 32

class IKivInfo {
public:
    // Writes the speed as text ("1023B", "1.00KB", "1.50MB", "2.00GB") into buf,
    // which holds at least KIV_SPEED_STR_MAX bytes; returns the character count.
    // index: non-zero for the send direction, 0 for receive. current: non-zero
    // for the speed over the last refresh interval, 0 for the average since Reset.
    virtual int GetSpeedStr(char* buf, int index, int current) = 0;
    // Bytes per second over the last refresh interval (send: acknowledged bytes).
    virtual uint64_t GetCurrentSpeed(int index) = 0;
    // Bytes per second since the last Reset.
    virtual uint64_t GetSpeed(int index) = 0;
    // Always 0.
    virtual int GetInfo() = 0;
    virtual void Reset() = 0;
    // Recomputes the current speeds when more than 100 ms have passed since the last time.
    virtual void UpDateCurrentSpeed() = 0;
    // Share of sent bytes that were resent, 0 to 1, since Reset.
    virtual float GetLostRate() = 0;
    // The same over the current period.
    virtual float GetLostRate2() = 0;
    // The link's average delivery rate in bytes per second.
    virtual int64_t GetLastAvgSendSpeed() = 0;
};
