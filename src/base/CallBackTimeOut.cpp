#include "base/CallBackTimeOut.h"

#include "base/DebugStr.h"
#include "base/FrameTimer.h"

CCallBackTimeOut::CCallBackTimeOut(const char* name, int limit_ms) : m_limit(limit_ms), m_name(name) {
    if (m_name)
        m_start = GetTimer()->GetTickCount();
}

CCallBackTimeOut::~CCallBackTimeOut() {
    if (!m_name)
        return;
    uint64_t elapsed = KivGetSpanTime(m_start);
    // Sign-extended and compared unsigned: a negative limit never warns, 0 always does.
    if (elapsed >= static_cast<uint64_t>(static_cast<int64_t>(m_limit)))
        DebugStr("warning! %s call back timeout %lu ms\n", m_name, static_cast<unsigned long>(elapsed));
}
