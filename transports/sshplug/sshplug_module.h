// The sshplug module on the module template; the SSH plug fills its
// start-up and shut-down when it arrives.
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(sshplug)
