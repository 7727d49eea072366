// Trace line of code shared by a container family and its base-library twin:
// the family traces under the ds module's level word with its own text, the
// twin under globalPrinterLevel with the twin's text. isDs is a constant
// expression, so only one branch is compiled in, each with a checked format.
#pragma once

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define ZO_FAMILY_TRACE(isDs, level, dsFormat, bvFormat, ...)                                     \
    do {                                                                                           \
        if constexpr (isDs) {                                                                      \
            ZO_TRACE(dsLinkSupport_level, level, dsFormat __VA_OPT__(, ) __VA_ARGS__);             \
        } else {                                                                                   \
            ZO_TRACE(globalPrinterLevel, level, bvFormat __VA_OPT__(, ) __VA_ARGS__);              \
        }                                                                                          \
    } while (0)
