#pragma once
// Forwarding of local UDP flows over streams (port mapping).

#include "tembrix/KivDefs.h"

class IUDPInOutPin;

// A new UDP pin. This build has no port mapping yet: the result is always
// null until UDP pins exist.
KIV_API IUDPInOutPin* CreateUDPInOutPin();
