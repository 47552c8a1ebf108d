/*
 * Defines the single stall hook that CTempArray instantiations share.
 */
#include "base/TempArray.h"

// Null means readers skip the call.
std::atomic<KivQueueStallHook> g_kiv_queue_stall_hook{nullptr};
