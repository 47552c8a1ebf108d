#pragma once
// Common definitions of the public interface.

#include <cstdint>

#if defined(KIV_BUILDING_LIBRARY)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

// Receives every finished log line when set in KivGlobalCfg::logCallback.
typedef void (*KivLogCallback)(const char* line);

// Log sink object: its first virtual operation receives every finished log line.
class IKivLogSink {
public:
    virtual void OnKivLog(const char* line) = 0;
};
