// The log recorder's two modules on the module template: logRecorder and
// logDbUtils. Their start-ups and shut-downs are the log recorder's
// (log_recorder.cpp) and the log manager's (log_db_utils.cpp).
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(logRecorder)
ZO_MODULE_DECLARE(logDbUtils)
