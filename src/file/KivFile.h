#pragma once
// The library's file object behind IKivFile.

#include <stdio.h>

#include <cstdint>
#include <string>

#include "tembrix/IKivFile.h"

class CFifoArray;

class CKivFile : public IKivFile {
public:
    CKivFile() = default;
    virtual ~CKivFile();
    CKivFile(const CKivFile&) = delete;
    CKivFile& operator=(const CKivFile&) = delete;

    int64_t OpenFile(const char* path, int64_t writable) override;
    int64_t OpenFileW(const wchar_t* path, int64_t writable) override;
    int64_t CreateFile(const char* path) override;
    int32_t Close() override;
    int32_t IsOpen() override;
    uint64_t GetFileLength() override;
    int32_t Write(const void* data, int32_t n) override;
    int32_t Read(void* data, int32_t n) override;
    int32_t Seek(int32_t whence) override;
    int32_t SeekTo(int32_t whence, uint64_t offset) override;
    void Destroy() override;
    int32_t IsOpenByOther(const char* path) override;
    int32_t IsExistFile(const char* path) override;
    IKivFifoList* ReadToListFromFile(const char* path) override;
    int32_t ReadToList(const char* path, IKivFifoList* list) override;

    // Whole-file reads go through a read buffer of this size and are queued
    // in pieces of kReadToListPiece bytes.
    static constexpr int32_t kReadToListChunk = 0x200000;
    static constexpr int32_t kReadToListPiece = 1000;

    void Flush();
    // Truncates the open file to length; 1 on success.
    int32_t Truncate(uint64_t length);
    // Last modification time in ms (whole seconds * 1000); 0 when closed.
    int64_t GetModifyTime();
    // Reopens the remembered path for update, positioned at its end; 1 on success.
    int32_t ReOpenLastFile();

    // The log file keeps its current stream in one of these objects.
    FILE* Stream() const { return m_fp; }
    const std::string& Path() const { return m_path; }
    // Takes over an already opened stream (closing any held one).
    void Adopt(FILE* fp, const char* path);

private:
    int64_t OpenWithMode(const char* path, const char* mode);
    // Appends the rest of the open file to fifo and closes it; 0 (file
    // closed) when no read buffer can be had.
    int32_t ReadOpenFileTo(CFifoArray* fifo);

    FILE* m_fp = nullptr;
    std::string m_path;
};

// Raw-stream helpers with 64-bit offsets.
int KivSeekFile64(FILE* fp, uint64_t offset, int32_t whence);
int64_t KivTellFile64(FILE* fp);
// Flush, seek to the end, read the position, seek back to the start; -1 gives 0.
uint64_t GetFileSize(FILE* fp);
