/*
 * Starts and stops modules by counting their users: only the first init and the last exit do real
 * work, and calls in between just move the count. Dependencies are reached through their own init
 * and exit functions, so the same counting applies at every level. The count is a plain integer
 * without a lock here.
 */
#include "foundation/sys/module_link.h"

#include "foundation/base/printer.h"

namespace {

ZoModuleResolver resolver = nullptr;

// The dependency with its functions; NULL to leave it out (no resolver);
// a failing one (unknown name) as a dependency without functions.
const ZoModuleDependency *resolve(const ZoModuleDependency &dependency)
{
    // Both functions must be present; an entry with just one goes to the resolver like a bare
    // name.
    if (dependency.init != nullptr && dependency.exit != nullptr) {
        return &dependency;
    }
    if (resolver == nullptr) {
        return nullptr;
    }
    const ZoModuleDependency *found = resolver(dependency.name);
    // Static, so the returned pointer outlives the call; its null functions make callers report a
    // failure.
    static const ZoModuleDependency unknown = {nullptr, nullptr, nullptr};
    return found != nullptr && found->init != nullptr && found->exit != nullptr ? found : &unknown;
}

} // namespace

void zoModuleLinkSetResolver(ZoModuleResolver next)
{
    resolver = next;
}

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
    // Set before the dependencies run, so an init that comes back to this module takes the early
    // return instead of recursing.
    module->dependents = 1;
    int result = 0;
    for (size_t i = 0; i < module->dependencyCount; i++) {
        const ZoModuleDependency &dependency = module->dependencies[i];
        const ZoModuleDependency *found = resolve(dependency);
        if (found == nullptr) {
            continue;
        }
        // A failed dependency makes the result -1, but the loop and the module's own start-up
        // still run.
        if (found->init == nullptr || found->init(argv) != 0) {
            ZO_TRACE(level, ZO_PRINTER_ERROR, "%sLinkSupport_init(argv) failed\n",
                     dependency.name);
            result = -1;
        }
    }
    ZO_TRACE(level, ZO_PRINTER_INFO, "initializing library...%s\n", module->name);
    // No start-up (or shut-down): nothing to do.
    if (module->startup != nullptr && module->startup(argv) != 0) {
        ZO_TRACE_CORE("%sStartup() failed\n", module->name);
    }
    return result;
}

int zoModuleLinkExit(ZoModule *module)
{
    ZoLevelWord &level = *module->level;
    // Holds the count before the decrement: 1 means the last user left, while 2 leaves one
    // dependent and returns 0 without shutting down.
    const int32_t before = module->dependents--;
    if (before != 1) {
        ZO_TRACE(level, ZO_PRINTER_INFO,
                 "library %s not ready to be uninitialized (%u dependents left...)\n",
                 module->name, static_cast<unsigned>(module->dependents));
        return 0;
    }
    ZO_TRACE(level, ZO_PRINTER_INFO, "uninitializing library...%s\n", module->name);
    int result = 0;
    if (module->shutdown != nullptr && module->shutdown() != 0) {
        ZO_TRACE(level, ZO_PRINTER_ERROR, "%sShutdown() failed\n", module->name);
        result = -1;
    }
    // Released in table order, not reversed, once the module itself has stopped using them. For ds
    // alone, algs goes first and drops sys from 2 to 1, then the direct entry drops it to 0.
    for (size_t i = 0; i < module->dependencyCount; i++) {
        const ZoModuleDependency &dependency = module->dependencies[i];
        const ZoModuleDependency *found = resolve(dependency);
        if (found == nullptr) {
            continue;
        }
        if (found->exit == nullptr || found->exit() != 0) {
            ZO_TRACE(level, ZO_PRINTER_ERROR, "%sLinkSupport_exit() failed\n", dependency.name);
            result = -1;
        }
    }
    return result;
}
