#include "base/KivInterEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

CKivInterEvent::CKivInterEvent() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CKivInterEvent::~CKivInterEvent() {
    if (m_fd >= 0)
        close(m_fd);
}

void CKivInterEvent::SetEvent() {
    if (m_fd < 0)
        return;
    uint64_t one = 1;
    ssize_t rc = write(m_fd, &one, sizeof(one));
    (void)rc;  // EAGAIN only when the counter is saturated: the event is set anyway
}

int CKivInterEvent::Wait() { return WaitFor(-1); }

int CKivInterEvent::Wait(unsigned long ms) {
    // poll takes an int; longer limits are clamped instead of wrapping to "forever".
    return WaitFor(ms > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
}

int CKivInterEvent::WaitFor(int timeout_ms) {
    if (m_fd < 0)
        return 0;
    struct pollfd pfd = {m_fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return 0;
    uint64_t value;
    while (read(m_fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
    }
    return 1;
}
