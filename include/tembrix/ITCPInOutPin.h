#pragma once
// Forwarding of local TCP connections over streams (port mapping).

#include "tembrix/KivDefs.h"

class ITCPInOutPin;

// A new TCP pin. This build has no port mapping yet: the result is always
// null until TCP pins exist.
KIV_API ITCPInOutPin* CreateTCPInOutPin();
