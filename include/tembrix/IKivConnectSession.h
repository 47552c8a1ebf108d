#pragma once
// The path list of a multipath session, handed to ITembrix::PostMPConnects.

#include "tembrix/KivDefs.h"

class IKivConnectSession;

// A new, empty path list. This build has no multipath path lists yet: the
// result is always null until they exist.
KIV_API IKivConnectSession* CreateConnectSession();
