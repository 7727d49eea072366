// Printer settings from configuration files and from the debug console's
// module "printer" (variables "levels" and "properties").
#pragma once

#include "mechs/cmd_types.h"

// Applies the key "BV_PRINTER_LEVEL" of a configuration file.
int zoPrinterParseFileVars(const char *path);
// Applies "<name>.printLevel" and "<name>.printProperties" (each falling back
// to "default." when absent) from the file; a NULL name is the process's
// name. -1 for a NULL path, else 0.
int zoPrinterParseCfg(const char *path, const char *name);

// Console handlers; the properties handlers take the ZoErrPrinter as user.
int zoPrinterParseLevelsCmd(void *user, int argc, char **argv, ZoDebugResponse *response);
int zoPrinterDisplayLevelsCmd(void *user, int argc, char **argv, ZoDebugResponse *response);
int zoPrinterParsePropertiesCmd(void *user, int argc, char **argv, ZoDebugResponse *response);
int zoPrinterDisplayPropertiesCmd(void *user, int argc, char **argv, ZoDebugResponse *response);
