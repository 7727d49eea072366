/*
 * Frames the sshplug module with nothing to start or stop.
 */
#include "transports/sshplug/sshplug_module.h"

#include "foundation/base/module_levels.h"

ZO_MODULE_FRAME(sshplug, nullptr, 0)

ZO_MODULE_NOTHING_TO_DO(sshplug)
