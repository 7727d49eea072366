/*
 * Connects the start-up and shut-down of the mechs mechanisms to the module-link scheme. The init
 * and exit entry points pass one static module record to the link functions, and that record names
 * the dependencies and the two functions that do the work.
 */
#include "mechs/mechs_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "mechs/debug_console.h"
#include "mechs/handle_police.h"
#include "mechs/property_file.h"
#include "mechs/set/set_module.h"

const char mechsLinkSupport_version[] = "";

namespace {

// Adapts mechsStartup, which takes no arguments, to the start signature in the module record.
int mechsStart(char **)
{
    return mechsStartup();
}

const ZoModuleDependency mechsDependencies[] = {
    {"set", setLinkSupport_init, setLinkSupport_exit},
    {"algs", algsLinkSupport_init, algsLinkSupport_exit},
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 4 is the number of rows in mechsDependencies and has to change with them.
ZoModule mechsModule = {"mechs", &mechsLinkSupport_level, mechsDependencies, 4, mechsStart,
                        mechsShutdown, 0};

} // namespace

int mechsLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&mechsModule, argv);
}

int mechsLinkSupport_exit(void)
{
    return zoModuleLinkExit(&mechsModule);
}

int mechsStartup(void)
{
    // The console is there before any module registers with it or any
    // console line arrives.
    zoDebugConsoleConstruct();
    return zoPropertyFileStart();
}

int mechsShutdown(void)
{
    zoPropertyFileStop();
    zoHandlePoliceShutdown();
    return 0;
}
