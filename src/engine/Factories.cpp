// Factories of objects this build does not have yet. They build nothing and
// start nothing: the process services a pin needs (the sender's threads)
// would run for no object.

#include "tembrix/ITCPInOutPin.h"
#include "tembrix/IUDPInOutPin.h"

ITCPInOutPin* CreateTCPInOutPin() { return nullptr; }

IUDPInOutPin* CreateUDPInOutPin() { return nullptr; }
