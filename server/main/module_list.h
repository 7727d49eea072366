// The server's 36 modules in the order the start-up and the shut-down walk
// them (also the order of "-V" and of the printer's module table). The list
// names modules of every folder, so it is part of the executable itself and
// of no library.
#pragma once

#include <cstddef>

#include "foundation/sys/module_link.h"

enum { KVX_MODULE_COUNT = 36 };

// name, init and exit of each module, in list order.
extern const ZoModuleDependency kvxModuleList[KVX_MODULE_COUNT];

// The module of that name, or NULL: the resolver of dependencies named in
// earlier folders.
const ZoModuleDependency *kvxModuleLookup(const char *name);

// Installs the resolver and calls every module's init in list order; the
// dependencies decide the order in which the start-ups really run. 0, or -1
// when an init reported a failed dependency.
int kvxModulesInit(char **argv);
// Every module's exit, in the same list order. 0, or -1 when one failed.
int kvxModulesExit(void);
