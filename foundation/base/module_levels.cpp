/*
 * Expands the one module list three times, into the level words, their names and their addresses,
 * so entry i of the two tables describes the same module. Slots past the built-in count start out
 * null.
 */
#include "foundation/base/module_levels.h"

#include "foundation/base/printer.h"

#define ZO_DEFINE_MODULE_LEVEL(name) ZoLevelWord name##LinkSupport_level{ZO_PRINTER_WARN};
ZO_MODULE_LEVELS(ZO_DEFINE_MODULE_LEVEL)
#undef ZO_DEFINE_MODULE_LEVEL

ZoLevelWord globalPrinterLevel{ZO_PRINTER_WARN};

#define ZO_MODULE_NAME(name) #name,
const char *zoPrinterSupport_names[ZO_PRINTER_MODULES_MAX] = {ZO_MODULE_LEVELS(ZO_MODULE_NAME)};
#undef ZO_MODULE_NAME

#define ZO_MODULE_WORD(name) &name##LinkSupport_level,
ZoLevelWord *zoPrinterSupport_levels[ZO_PRINTER_MODULES_MAX] = {ZO_MODULE_LEVELS(ZO_MODULE_WORD)};
#undef ZO_MODULE_WORD

unsigned zoPrinterSupport_num = ZO_PRINTER_MODULES_BUILTIN;
const unsigned zoPrinterSupport_max = ZO_PRINTER_MODULES_MAX;

