#pragma once
// The library's one log function.

#include <atomic>
#include <cstdint>

#include "tembrix/KivDefs.h"

long DebugStr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets KivGlobalCfg::logCallback so that a line being logged on another
// thread at the same moment sees either the old or the new callback.
void KivSetLogCallback(KivLogCallback cb);

// The utilities object's file-logging switch (SetKivFileLogParam).
std::atomic<int64_t>& KivFileLogSwitch();

// Where finished lines go when file logging is on; installed by the log file.
typedef void (*KivFileLogWriter)(const char* line);
void KivSetFileLogWriter(KivFileLogWriter writer);

// Builds the time text "%d-%02d-%02d %.2d:%.2d:%.2d.%.3d" for the given wall time.
void KivFormatLogTime(char* out, unsigned long size, long sec, long usec);
