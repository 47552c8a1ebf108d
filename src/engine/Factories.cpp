// Factories of the pins (the path list's is beside it). The pins take the
// process services an engine takes: the loss table, the reclamation tick
// and the sender's threads.

#include "engine/KivInit.h"
#include "pin/TCPInOutPin.h"
#include "pin/UDPInOutPin.h"
#include "tembrix/ITCPInOutPin.h"
#include "tembrix/IUDPInOutPin.h"

ITCPInOutPin* CreateTCPInOutPin() {
    KivStartLazyServices(true);
    return new CTCPInOutPin();
}

IUDPInOutPin* CreateUDPInOutPin() {
    KivStartLazyServices(true);
    return new CUDPInOutPin();
}
