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

// A dependency in a later folder cannot be called from an earlier one: it is
// named only (init and exit NULL) and found through the resolver that the
// executable's module list installs. Without a resolver (a program that
// links only the earlier folders) such a dependency is left out.
struct ZoModuleDependency {
    const char *name;
    int (*init)(char **argv);
    int (*exit)(void);
};

// The dependency of that name with its init and exit, or NULL.
using ZoModuleResolver = const ZoModuleDependency *(*)(const char *name);
void zoModuleLinkSetResolver(ZoModuleResolver resolver);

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

// One module on the template: <module>LinkSupport_version (empty),
// <module>LinkSupport_init and _exit over the dependency array `deps` (an
// array, or NULL with no dependency), running <module>Startup() and
// <module>Shutdown(), which the module defines. The level word is
// <module>LinkSupport_level.
#define ZO_MODULE_FRAME(module, deps, count)                                                       \
    const char module##LinkSupport_version[] = "";                                                 \
    namespace {                                                                                    \
    int module##FrameStart(char **)                                                                \
    {                                                                                              \
        return module##Startup();                                                                  \
    }                                                                                              \
    ZoModule module##Frame = {#module, &module##LinkSupport_level, deps, count,                   \
                              module##FrameStart, module##Shutdown, 0};                           \
    }                                                                                              \
    int module##LinkSupport_init(char **argv)                                                      \
    {                                                                                              \
        return zoModuleLinkInit(&module##Frame, argv);                                             \
    }                                                                                              \
    int module##LinkSupport_exit(void)                                                             \
    {                                                                                              \
        return zoModuleLinkExit(&module##Frame);                                                   \
    }

// <module>Startup() and <module>Shutdown() of a module with nothing to start
// or stop.
#define ZO_MODULE_NOTHING_TO_DO(module)                                                            \
    int module##Startup(void)                                                                      \
    {                                                                                              \
        return 0;                                                                                  \
    }                                                                                              \
    int module##Shutdown(void)                                                                     \
    {                                                                                              \
        return 0;                                                                                  \
    }

// The declarations of such a module.
#define ZO_MODULE_DECLARE(module)                                                                  \
    extern const char module##LinkSupport_version[];                                               \
    int module##LinkSupport_init(char **argv);                                                     \
    int module##LinkSupport_exit(void);                                                            \
    int module##Startup(void);                                                                     \
    int module##Shutdown(void);

// The same over a dependency array.
#define ZO_MODULE_FRAME_DEPS(module, deps) ZO_MODULE_FRAME(module, deps, sizeof(deps) / sizeof((deps)[0]))

// A dependency called directly, and one found by name (a later folder).
#define ZO_MODULE_DEP(module) {#module, module##LinkSupport_init, module##LinkSupport_exit}
#define ZO_MODULE_DEP_BY_NAME(module) {#module, nullptr, nullptr}
