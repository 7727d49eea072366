/*
 * Ties the clean-up of the CPU statistics to the start and stop of linked modules. Both link
 * functions hand one static ZoModule record to the generic link code, which finds the dependency
 * table and the two callbacks in it. Start-up does no work. Shut-down calls cleanCpuStats and so
 * has to run before the modules in the table are exited.
 */
#include "session/cpu_stats_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "mechs/cpu_stats.h"
#include "mechs/mechs_module.h"
#include "mechs/zo_state.h"
#include "session/session_module.h"

const char sysCpuStatsLinkSupport_version[] = "";

namespace {

int sysCpuStatsStart(char **)
{
    return sysCpuStatsStartup();
}

const ZoModuleDependency sysCpuStatsDependencies[] = {
    {"sysmon", sysmonLinkSupport_init, sysmonLinkSupport_exit},
    {"session", sessionLinkSupport_init, sessionLinkSupport_exit},
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"mechs", mechsLinkSupport_init, mechsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 5 is the length of sysCpuStatsDependencies and has to change together with the table.
ZoModule sysCpuStatsModule = {"sysCpuStats", &sysCpuStatsLinkSupport_level,
                              sysCpuStatsDependencies, 5, sysCpuStatsStart,
                              sysCpuStatsShutdown, 0};

} // namespace

int sysCpuStatsLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&sysCpuStatsModule, argv);
}

int sysCpuStatsLinkSupport_exit(void)
{
    return zoModuleLinkExit(&sysCpuStatsModule);
}

int sysCpuStatsStartup(void)
{
    return 0;
}

int sysCpuStatsShutdown(void)
{
    cleanCpuStats();
    return 0;
}
