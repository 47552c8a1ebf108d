#include "file/KivFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "base/DebugStr.h"
#include "base/KivFifoList.h"

int KivSeekFile64(FILE* fp, uint64_t offset, int32_t whence) {
    fflush(fp);
    // Two's complement offsets from the end arrive as large unsigned values.
    return fseeko(fp, static_cast<off_t>(static_cast<int64_t>(offset)), whence);
}

int64_t KivTellFile64(FILE* fp) {
    clearerr(fp);
    fflush(fp);
    return static_cast<int64_t>(ftello(fp));
}

uint64_t GetFileSize(FILE* fp) {
    fflush(fp);
    fseeko(fp, 0, SEEK_END);
    clearerr(fp);
    fflush(fp);
    off_t pos = ftello(fp);
    fflush(fp);
    fseeko(fp, 0, SEEK_SET);
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

CKivFile::~CKivFile() { Close(); }

int64_t CKivFile::OpenWithMode(const char* path, const char* mode) {
    // A still-open stream is closed rather than leaked.
    Close();
    FILE* fp = fopen(path, mode);
    if (fp == nullptr)
        return 0;
    m_fp = fp;
    m_path = path;
    return 1;
}

int64_t CKivFile::OpenFile(const char* path, int64_t writable) {
    if (path == nullptr || path[0] == '\0')
        return 0;
    return OpenWithMode(path, writable ? "r+b" : "rb");
}

int64_t CKivFile::OpenFileW(const wchar_t* path, int64_t writable) { return 1; }

int64_t CKivFile::CreateFile(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return 0;
    return OpenWithMode(path, "wb");
}

int32_t CKivFile::Close() {
    if (!IsOpen())
        return 0;
    FILE* fp = m_fp;
    m_fp = nullptr;
    return fclose(fp);
}

int32_t CKivFile::IsOpen() { return m_fp != nullptr ? 1 : 0; }

uint64_t CKivFile::GetFileLength() {
    if (!IsOpen())
        return 0;
    return GetFileSize(m_fp);
}

int32_t CKivFile::Write(const void* data, int32_t n) {
    if (!IsOpen() || n < 0 || (data == nullptr && n > 0))
        return -1;
    size_t w = fwrite(data, 1, static_cast<size_t>(n), m_fp);
    if (w == 0)
        DebugStr("kiv file write erro code:%d\n", errno);
    return static_cast<int32_t>(w);
}

int32_t CKivFile::Read(void* data, int32_t n) {
    if (!IsOpen() || n < 0 || (data == nullptr && n > 0))
        return -1;
    return static_cast<int32_t>(fread(data, 1, static_cast<size_t>(n), m_fp));
}

int32_t CKivFile::Seek(int32_t whence) {
    if (!IsOpen())
        return 0;
    return KivSeekFile64(m_fp, 0, whence == 1 ? SEEK_END : SEEK_SET);
}

int32_t CKivFile::SeekTo(int32_t whence, uint64_t offset) {
    if (!IsOpen())
        return 0;
    return KivSeekFile64(m_fp, offset, whence == 1 ? SEEK_END : SEEK_SET);
}

void CKivFile::Destroy() { delete this; }

int32_t CKivFile::IsOpenByOther(const char* path) {
    if (!OpenFile(path, 1))
        return 1;
    Close();
    return 0;
}

int32_t CKivFile::IsExistFile(const char* path) {
    if (path != nullptr && access(path, F_OK) == 0)
        return 1;
    DebugStr("KIV access %d - %s faild \n", errno, path ? path : "(null)");
    return 0;
}

int32_t CKivFile::ReadOpenFileTo(CFifoArray* fifo) {
    std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kReadToListChunk]);
    if (!chunk) {
        DebugStr("kiv file read to list: no memory for the read buffer\n");
        Close();
        return 0;
    }
    for (;;) {
        int32_t got = Read(chunk.get(), kReadToListChunk);
        if (got <= 0)
            break;
        fifo->AddBuffSplit(chunk.get(), got, kReadToListPiece);
    }
    Close();
    return 1;
}

IKivFifoList* CKivFile::ReadToListFromFile(const char* path) {
    if (!OpenFile(path, 0))
        return nullptr;
    CKivFifoList* list = static_cast<CKivFifoList*>(CreateKivList());
    if (!list) {
        Close();
        return nullptr;
    }
    if (!ReadOpenFileTo(list->GetFifo())) {
        list->Destroy();
        return nullptr;
    }
    return list;
}

int32_t CKivFile::ReadToList(const char* path, IKivFifoList* list) {
    CKivFifoList* l = dynamic_cast<CKivFifoList*>(list);
    if (!l) {
        DebugStr("kiv file read to list: %s list refused\n", list ? "a foreign" : "no");
        return 0;
    }
    if (!OpenFile(path, 0))
        return 0;
    return ReadOpenFileTo(l->GetFifo());
}

void CKivFile::Flush() {
    if (IsOpen())
        fflush(m_fp);
}

int32_t CKivFile::Truncate(uint64_t length) {
    if (!IsOpen())
        return 0;
    fflush(m_fp);
    return ftruncate(fileno(m_fp), static_cast<off_t>(length)) == 0 ? 1 : 0;
}

int64_t CKivFile::GetModifyTime() {
    if (!IsOpen())
        return 0;
    struct stat st;
    if (fstat(fileno(m_fp), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtime) * 1000;
}

int32_t CKivFile::ReOpenLastFile() {
    if (m_path.empty())
        return 0;
    std::string path = m_path;
    if (!OpenFile(path.c_str(), 1))
        return 0;
    Seek(1);
    return 1;
}

void CKivFile::Adopt(FILE* fp, const char* path) {
    Close();
    m_fp = fp;
    if (path != nullptr)
        m_path = path;
}

IKivFile* CreateKivFile() { return new CKivFile(); }
