// The log recorder's two modules on the module template: logRecorder and
// logDbUtils. Their start-ups and shut-downs arrive with the log recorder
// and the log manager; until then they have nothing to do.
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(logRecorder)
ZO_MODULE_DECLARE(logDbUtils)
