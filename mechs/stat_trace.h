// Trace lines of the statistics tree, its console and its sets: all under
// the mechanisms module's level word.
#pragma once

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define STAT_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

// A caller error that the statistics code refuses.
#define STAT_VALIDATE_FAILED(expression)                                                           \
    STAT_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",     \
               expression, __FILE__, static_cast<unsigned>(__LINE__))
