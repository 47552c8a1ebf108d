#pragma once
// Scope watchdog: logs when a callback or a locked scope ran past its limit.
// It only logs; nothing interrupts the scope.

#include <cstdint>

class CCallBackTimeOut {
public:
    // Limit used around every call into the application's callbacks.
    static constexpr int kCallBackWarnMs = 2000;

    // Without a name the watchdog is inert. The name is not copied.
    CCallBackTimeOut(const char* name, int limit_ms);
    virtual ~CCallBackTimeOut();

    CCallBackTimeOut(const CCallBackTimeOut&) = delete;
    CCallBackTimeOut& operator=(const CCallBackTimeOut&) = delete;

private:
    uint64_t m_start = 0;
    int32_t m_limit;
    const char* m_name;
};
