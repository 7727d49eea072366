#include "foundation/sys/module_link.h"

#include "foundation/base/printer.h"

int zoModuleLinkInit(ZoModule *module, char **argv)
{
    ZoLevelWord &level = *module->level;
    if (module->dependents != 0) {
        module->dependents++;
        ZO_TRACE(level, ZO_PRINTER_INFO,
                 "library %s has already been initialized (%u dependents so far...)\n",
                 module->name, static_cast<unsigned>(module->dependents));
        return 0;
    }
    module->dependents = 1;
    int result = 0;
    for (size_t i = 0; i < module->dependencyCount; i++) {
        const ZoModuleDependency &dependency = module->dependencies[i];
        if (dependency.init(argv) != 0) {
            ZO_TRACE(level, ZO_PRINTER_ERROR, "%sLinkSupport_init(argv) failed\n",
                     dependency.name);
            result = -1;
        }
    }
    ZO_TRACE(level, ZO_PRINTER_INFO, "initializing library...%s\n", module->name);
    if (module->startup(argv) != 0) {
        ZO_TRACE_CORE("%sStartup() failed\n", module->name);
    }
    return result;
}

int zoModuleLinkExit(ZoModule *module)
{
    ZoLevelWord &level = *module->level;
    const int32_t before = module->dependents--;
    if (before != 1) {
        ZO_TRACE(level, ZO_PRINTER_INFO,
                 "library %s not ready to be uninitialized (%u dependents left...)\n",
                 module->name, static_cast<unsigned>(module->dependents));
        return 0;
    }
    ZO_TRACE(level, ZO_PRINTER_INFO, "uninitializing library...%s\n", module->name);
    int result = 0;
    if (module->shutdown() != 0) {
        ZO_TRACE(level, ZO_PRINTER_ERROR, "%sShutdown() failed\n", module->name);
        result = -1;
    }
    for (size_t i = 0; i < module->dependencyCount; i++) {
        const ZoModuleDependency &dependency = module->dependencies[i];
        if (dependency.exit() != 0) {
            ZO_TRACE(level, ZO_PRINTER_ERROR, "%sLinkSupport_exit() failed\n", dependency.name);
            result = -1;
        }
    }
    return result;
}
