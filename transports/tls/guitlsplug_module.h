// The guitlsplug module on the module template; the GUI TLS plug fills its
// start-up and shut-down when it arrives. The session module names it as a
// dependency, which closes the cycle session, guitlsplug, serverCore.
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(guitlsplug)
