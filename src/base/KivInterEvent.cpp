#include "base/KivInterEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <mutex>

namespace {
constexpr int kNotMade = -2;
// Making an eventfd and taking over a pending signal is serialised with the
// signals that find none yet; striped by address, held only around that.
std::mutex& StripeOf(const void* p) {
    static std::mutex s_stripes[64];
    return s_stripes[(reinterpret_cast<uintptr_t>(p) >> 6) & 63];
}
void Signal(int fd) {
    uint64_t one = 1;
    ssize_t rc = write(fd, &one, sizeof(one));
    (void)rc;  // EAGAIN only when the counter is saturated: the event is set anyway
}
}  // namespace

CKivInterEvent::~CKivInterEvent() {
    const int fd = m_fd.load();
    if (fd >= 0)
        close(fd);
}

int CKivInterEvent::GetFd() const {
    int fd = m_fd.load();
    if (fd != kNotMade)
        return fd;
    std::lock_guard<std::mutex> g(StripeOf(this));
    fd = m_fd.load();
    if (fd != kNotMade)
        return fd;
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        fd = -1;
    else if (m_bPending.load())
        Signal(fd);
    m_bPending.store(false);
    m_fd.store(fd);
    return fd;
}

void CKivInterEvent::SetEvent() {
    int fd = m_fd.load();
    if (fd == kNotMade) {
        // Signals before the first wait merge, as counts of the eventfd would.
        if (m_bPending.load())
            return;
        std::lock_guard<std::mutex> g(StripeOf(this));
        fd = m_fd.load();
        if (fd == kNotMade) {
            m_bPending.store(true);
            return;
        }
    }
    if (fd >= 0)
        Signal(fd);
}

int CKivInterEvent::TakeSignal() {
    if (m_fd.load() == kNotMade) {
        std::lock_guard<std::mutex> g(StripeOf(this));
        if (m_fd.load() == kNotMade)
            return m_bPending.exchange(false) ? 1 : 0;
    }
    return WaitFor(0);
}

int CKivInterEvent::Wait() { return WaitFor(-1); }

int CKivInterEvent::Wait(unsigned long ms) {
    // poll takes an int; longer limits are clamped instead of wrapping to "forever".
    return WaitFor(ms > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
}

int CKivInterEvent::WaitFor(int timeout_ms) {
    const int fd = GetFd();
    if (fd < 0)
        return 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return 0;
    // One read takes the whole count (not a semaphore eventfd).
    uint64_t value;
    ssize_t n = read(fd, &value, sizeof(value));
    (void)n;
    return 1;
}
