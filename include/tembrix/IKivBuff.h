#pragma once
// The public byte buffer: a reference-counted run of bytes with spare room
// behind it, an extern header block, pointer slots, an index and a creation
// tick. Calls with a negative length or index are refused and change nothing.

#include <cstdint>

#include "tembrix/KivDefs.h"

struct sockaddr;

class IKivBuff {
public:
    // Sets the data length; returns the data, or null when len is negative or too large.
    virtual unsigned char* ChangePoint(int len, int zeroFill) = 0;
    virtual unsigned char* GetBuff() = 0;
    virtual int32_t GetLen() = 0;
    virtual int32_t GetMaxLen() = 0;
    virtual void Zero() = 0;
    virtual void FreeMem() = 0;
    virtual void Reset() = 0;
    // Replaces the data with n bytes from p; 0 when refused.
    virtual int32_t Bind(const unsigned char* p, int n) = 0;
    // Moves the first n bytes to dst; 0 when fewer are held or n is negative.
    virtual int32_t Pop(unsigned char* dst, int n) = 0;
    virtual void AppendBuff(const unsigned char* p, int n) = 0;
    virtual long Destroy() = 0;
    virtual long AddLife() = 0;
    // Removes n bytes from the front or the back; 0 when fewer are held or n is negative.
    virtual int32_t Drop(int fromFront, int n) = 0;
    virtual void ExternDataPoint(const unsigned char* p, int n) = 0;
    // Copies n bytes of the extern block to dst (bytes beyond the stored ones
    // come back zero); returns the stored bytes copied, -1 when refused.
    virtual int32_t GetExternDataPoint(unsigned char* dst, int n) = 0;
    // A fresh table of n null slots; 0 when n is negative.
    virtual int32_t InitPtSize(int n) = 0;
    // 0 when i is outside the table.
    virtual int32_t SetPoint(int i, void* p) = 0;
    // Null when i is outside the table.
    virtual void* GetPoint(int i) = 0;
    virtual sockaddr* GetFrom() = 0;
    virtual void ZeroLastByte() = 0;
    virtual void ZeroBufferLastByte() = 0;
    virtual unsigned char* GetExternPtHead() = 0;
    virtual void AppendBuff(IKivBuff* other) = 0;
    virtual int32_t GetIndex() = 0;
    virtual void SetIndex(int i) = 0;
    virtual IKivBuff* CloneNewOne() = 0;
    virtual int64_t GetCreateTickCount() = 0;
    virtual void ResetCreateTickCount() = 0;
    virtual unsigned char* GetOrgBuff() = 0;
    virtual int32_t GetOrgLen() = 0;
};

extern "C++" {
// A pooled buffer holding one reference for the caller (release it with Destroy).
KIV_API IKivBuff* CreateKivBuff(int32_t n);
}
