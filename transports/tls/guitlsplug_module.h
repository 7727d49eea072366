// The guitlsplug module on the module template. Its start-up gives the
// session layer its reader of GUI TLS plug configurations; the TLS services
// themselves are built on first use. The session module names it as a
// dependency, which closes the cycle session, guitlsplug, serverCore.
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(guitlsplug)
