// The module template. Every module has <module>LinkSupport_init(argv) and
// <module>LinkSupport_exit(), which count the module's dependents: the first
// init initialises the module's dependencies and then starts the module,
// the last exit shuts it down and then exits the same dependencies, in the
// same order. So a module starts once, after everything it needs, and stops
// once, before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/zo_types.h"

struct ZoModuleDependency {
    const char *name;
    int (*init)(char **argv);
    int (*exit)(void);
};

struct ZoModule {
    const char *name;
    ZoLevelWord *level; // the module's own trace level word
    const ZoModuleDependency *dependencies;
    size_t dependencyCount;
    int (*startup)(char **argv);
    int (*shutdown)(void);
    int32_t dependents;
};

// The template's init: 0, or -1 when a dependency failed. A failing start-up
// is fatal: the process ends abnormally, with a core image.
int zoModuleLinkInit(ZoModule *module, char **argv);
// The template's exit: 0, or -1 when the shut-down or an exit failed.
int zoModuleLinkExit(ZoModule *module);
