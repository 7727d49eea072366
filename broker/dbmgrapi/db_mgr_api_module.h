// The database-manager query API as a module of the server: it starts
// nothing; its queries run on their callers' threads.
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(dbMgrApi)
