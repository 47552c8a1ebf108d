// Factories of objects this build does not have yet. They build nothing and
// start nothing: the process services a pin needs (the sender's threads)
// would run for no object.

#include "tembrix/IKivConnectSession.h"
#include "tembrix/ITCPInOutPin.h"
#include "tembrix/IUDPInOutPin.h"

IKivConnectSession* CreateConnectSession() { return nullptr; }

ITCPInOutPin* CreateTCPInOutPin() { return nullptr; }

IUDPInOutPin* CreateUDPInOutPin() { return nullptr; }
