#pragma once
// The file object: one stdio stream with 64-bit offsets that remembers the
// path it last opened or created.

#include <cstdint>
#include <cwchar>

#include "tembrix/KivDefs.h"

class IKivFifoList;

class IKivFile {
public:
    // 0 for a null or empty path; opens an existing file for reading, or for
    // update when writable is non-zero; 1 on success.
    virtual int64_t OpenFile(const char* path, int64_t writable) = 0;
    // Wide paths are not opened on this platform; always 1.
    virtual int64_t OpenFileW(const wchar_t* path, int64_t writable) = 0;
    // Creates or truncates the file for writing; 1 on success.
    virtual int64_t CreateFile(const char* path) = 0;
    // Close result (0 on success); 0 when nothing is open.
    virtual int32_t Close() = 0;
    virtual int32_t IsOpen() = 0;
    // File size; the position is at the start afterwards. 0 when closed.
    virtual uint64_t GetFileLength() = 0;
    // Bytes written; -1 when closed or n is negative.
    virtual int32_t Write(const void* data, int32_t n) = 0;
    // Bytes read, 0 at the end of the file; -1 when closed or n is negative.
    virtual int32_t Read(void* data, int32_t n) = 0;
    // whence 1: to the end, else to the start. 0 on success, -1 on failure,
    // 0 when closed.
    virtual int32_t Seek(int32_t whence) = 0;
    // As Seek, offset counted from the end (whence 1; a negative offset in
    // two's complement) or from the start.
    virtual int32_t SeekTo(int32_t whence, uint64_t offset) = 0;
    // Deletes the object.
    virtual void Destroy() = 0;
    // 1 when the path cannot be opened for update, else 0.
    virtual int32_t IsOpenByOther(const char* path) = 0;
    // 1 when the path exists.
    virtual int32_t IsExistFile(const char* path) = 0;
    // Reads the whole file at path into a new list (buffers of at most
    // 1000 bytes), owned by the caller; null when the file cannot be opened.
    virtual IKivFifoList* ReadToListFromFile(const char* path) = 0;
    // Appends the whole file at path to list, a list made by CreateKivList,
    // in buffers of at most 1000 bytes; 1 done, 0 when the file cannot be
    // opened or list is not such a list.
    virtual int32_t ReadToList(const char* path, IKivFifoList* list) = 0;

protected:
    // Objects are released with Destroy, never deleted through this interface.
    ~IKivFile() = default;
};

// A new, closed file object; release it with Destroy.
KIV_API IKivFile* CreateKivFile();
