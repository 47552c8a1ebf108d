/*
 * Checks relative names and turns them into descriptors, so that later work names an entry by its
 * directory's fd and a single leaf. The name checks come first; KivOpenDirBelow then walks the
 * checked directories one component at a time, and the leaf is examined or opened relative to the
 * fd it returns. Failing opens give -1 and leave errno for the caller.
 */
#include "file/FilePath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0666;

const char* CheckComponent(const char* s, size_t n) {
    if (n == 0)
        return "empty component";
    if (n > static_cast<size_t>(kKivNameComponentMax))
        return "component over 255 bytes";
    // Just the two exact names are refused; "..." or ".cache" pass.
    if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
        return "\".\" or \"..\" component";
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because bytes from 0x80 up, as in UTF-8 names, would otherwise compare as
        // negative where char is signed and be refused as control characters.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\')
            return "backslash";
        if (c < 0x20 || c == 0x7f)
            return "control character";
    }
    return nullptr;
}
}  // namespace

const char* KivCheckPeerName(const char* name) {
    if (!name || !*name)
        return "empty name";
    if (name[0] == '/')
        return "absolute name";
    const char* p = name;
    // A trailing slash is refused as well: after "a/" the walk stands on an empty rest, which is
    // an empty component.
    for (;;) {
        const char* slash = strchr(p, '/');
        const size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
        if (const char* bad = CheckComponent(p, n))
            return bad;
        if (!slash)
            return nullptr;
        p = slash + 1;
    }
}

const char* KivCheckPeerComponent(const char* name) {
    if (!name || !*name)
        return "empty name";
    if (strchr(name, '/'))
        return "more than one component";
    return CheckComponent(name, strlen(name));
}

void CKivDirFd::Reset(int fd) {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
}

int KivOpenDirBelow(const std::string& root, const std::string& rel, bool create) {
    const char* r = root.empty() ? "." : root.c_str();
    // One level only: the parents of root must exist already.
    if (create && mkdir(r, kDirMode) != 0 && errno != EEXIST)
        return -1;
    int fd = open(r, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos)
            slash = rel.size();
        const std::string comp = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (comp.empty())
            continue;
        int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure, since another creator may have come first; the open that
            // follows decides whether the entry is a directory.
            if (mkdirat(fd, comp.c_str(), kDirMode) != 0 && errno != EEXIST) {
                const int e = errno;
                close(fd);
                errno = e;
                return -1;
            }
            next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // close may change errno, so the open's value is kept for the caller.
        const int e = errno;
        close(fd);
        if (next < 0) {
            errno = e;
            return -1;
        }
        fd = next;
    }
    return fd;
}

void KivSplitName(const std::string& name, std::string* dir, std::string* leaf) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        dir->clear();
        *leaf = name;
        return;
    }
    *dir = name.substr(0, slash);
    *leaf = name.substr(slash + 1);
}

int KivEntryKind(int dirfd, const char* leaf, struct stat* st) {
    struct stat local;
    struct stat* s = st ? st : &local;
    if (fstatat(dirfd, leaf, s, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    return S_ISREG(s->st_mode) ? 1 : 2;
}

int KivOpenRegularAt(int dirfd, const char* leaf, int flags) {
    // O_NONBLOCK keeps the open from waiting on a FIFO until the type is checked. The mode matters
    // only with O_CREAT and is reduced by the umask.
    const int fd = openat(dirfd, leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    // Reads and writes of a regular file block as usual.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

std::string KivDirIdentity(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) != 0)
        return std::string();
    char buf[64];
    // The slash ends the inode digits, so a name appended to the identity cannot run into them.
    snprintf(buf, sizeof buf, "%llx:%llx/", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return buf;
}

uint64_t KivFreeBytes(int dirfd) {
    struct statvfs v;
    // The largest value lets a comparison against needed bytes pass when the free space is
    // unknown.
    if (fstatvfs(dirfd, &v) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

const char* Kiv_GetPathName(const char* path) {
    if (!path)
        return "";
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    return last;
}
