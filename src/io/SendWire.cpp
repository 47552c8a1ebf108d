#include "io/SendEngine.h"

IKivSendWire* KivDefaultSendWire() { return nullptr; }
