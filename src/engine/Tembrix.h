#pragma once
// The process-wide count of engines and the engine factory.

#include "base/Ref.h"
#include "tembrix/ITembrix.h"

// GetKivRefInstance (declared with the engine factory): starts at 1; each
// engine holds one count from CreateTembrix to its Destroy, so a count of 1
// left after a release means no engine remains. Never freed by a release: it
// lives until the process ends.
