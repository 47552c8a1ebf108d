#pragma once
// Paths of file transfer. A peer's names reach the disk only through these
// helpers: every component below the directory the application chose is
// checked and opened relative to its parent without following a symbolic
// link, and only regular files are opened.

#include <sys/types.h>

#include <cstdint>
#include <string>

// Longest component and path the receive accepts.
constexpr int kKivNameComponentMax = 255;

// Why a peer's relative name (components separated by '/') is refused, or
// null when it is acceptable: empty, absolute, an empty, "." or ".."
// component, a backslash, a control character, a component over 255 bytes.
const char* KivCheckPeerName(const char* name);
// The same for one component (command 49): no '/' either.
const char* KivCheckPeerComponent(const char* name);

// An open directory: fd of the directory, -1 when none.
class CKivDirFd {
public:
    CKivDirFd() = default;
    explicit CKivDirFd(int fd) : m_fd(fd) {}
    ~CKivDirFd() { Reset(); }
    CKivDirFd(const CKivDirFd&) = delete;
    CKivDirFd& operator=(const CKivDirFd&) = delete;
    CKivDirFd(CKivDirFd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    CKivDirFd& operator=(CKivDirFd&& o) noexcept {
        if (this != &o) {
            Reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens root (the application's directory, followed as given) and then each
// component of rel below it without following links; with create, missing
// directories are made (0700). The directory's fd, or -1 with errno set.
int KivOpenDirBelow(const std::string& root, const std::string& rel, bool create);

// The parent part and the last component of a relative name ("a/b/c" gives
// "a/b" and "c"; "c" gives "" and "c").
void KivSplitName(const std::string& name, std::string* dir, std::string* leaf);

// Status of an entry in a directory, links not followed. 0 none, 1 a
// regular file, 2 anything else; -1 when it cannot be examined.
int KivEntryKind(int dirfd, const char* leaf, struct stat* st);

// Opens a regular file in dirfd without following a link and without
// blocking on a FIFO; -1 (errno ELOOP, EISDIR or the open's) otherwise.
// flags: O_RDONLY or O_RDWR, optionally O_CREAT / O_TRUNC.
int KivOpenRegularAt(int dirfd, const char* leaf, int flags);

// The identity of a directory for the table of active receives.
std::string KivDirIdentity(int dirfd);

// Free bytes for an unprivileged writer on the file system of dirfd;
// UINT64_MAX when unknown.
uint64_t KivFreeBytes(int dirfd);

// The part after the last slash or backslash; the whole text without one.
const char* Kiv_GetPathName(const char* path);
