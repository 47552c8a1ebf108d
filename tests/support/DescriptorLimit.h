#pragma once
// Descriptor exhaustion while in scope: the soft limit of open descriptors
// drops to just above the highest one open and every free number below it is
// taken, so the next descriptor any thread asks for (socket, eventfd, epoll)
// is refused with EMFILE. The destructor gives everything back. Nothing in
// scope may need a new descriptor except the calls under test.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivtest {

// Open descriptors of this process (the listing's own one not counted).
inline std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

// Threads of this process.
inline int ThreadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// Why exhaustion cannot be used in this build, or null. The undefined-
// behaviour checks of the address-sanitizer build probe memory through a
// pipe: with no descriptor left they report faults that are none.
inline const char* ExhaustionUnsupported() {
#if defined(KIV_ASAN)
    return "the sanitizer's type checks need descriptors of their own";
#else
    return nullptr;
#endif
}

class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        m_src = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (m_src < 0)
            return;
        int highest = 2;
        for (int fd : OpenDescriptors())
            highest = fd > highest ? fd : highest;
        if (getrlimit(RLIMIT_NOFILE, &m_old) != 0)
            return;
        rlimit low = m_old;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1;
        if (low.rlim_cur > m_old.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        m_lowered = true;
        for (;;) {
            const int fd = fcntl(m_src, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                break;
            m_taken.push_back(fd);
        }
        // Proof that the next request is refused.
        const int probe = fcntl(m_src, F_DUPFD_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
            return;
        }
        m_ok = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : m_taken)
            close(fd);
        if (m_lowered)
            setrlimit(RLIMIT_NOFILE, &m_old);
        if (m_src >= 0)
            close(m_src);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    // False when the limit could not be lowered or a descriptor stayed free.
    bool Ok() const { return m_ok; }

private:
    int m_src = -1;
    rlimit m_old{};
    bool m_lowered = false;
    bool m_ok = false;
    std::vector<int> m_taken;
};

}  // namespace kivtest
