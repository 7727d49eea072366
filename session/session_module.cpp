/*
 * Puts the queued-plug service under counted module start and stop. The two link entry points hand
 * sessionModule to the module template, which works through the dependency table and calls
 * sessionStart or sessionShutdown. The start and stop functions turn the service's own results
 * into 0 or -1.
 */
#include "session/session_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "net/queued_plug.h"
#include "session/sync_api.h"

const char sessionLinkSupport_version[] = "";

namespace {

int sessionStart(char **)
{
    return sessionStartup();
}

const ZoModuleDependency sessionDependencies[] = {
    {"mechs", mechsLinkSupport_init, mechsLinkSupport_exit},
    {"set", setLinkSupport_init, setLinkSupport_exit},
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"algs", algsLinkSupport_init, algsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
    // In a later folder: found by name in the executable's module list.
    {"guitlsplug", nullptr, nullptr},
};

// The 6 is the row count of sessionDependencies and must change with it.
ZoModule sessionModule = {"session", &sessionLinkSupport_level, sessionDependencies, 6,
                          sessionStart, sessionShutdown, 0};

} // namespace

int sessionLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&sessionModule, argv);
}

int sessionLinkSupport_exit(void)
{
    return zoModuleLinkExit(&sessionModule);
}

int sessionStartup(void)
{
    // initQPlugService reports success as nonzero, while shutdownQPlugService below reports it as
    // 0.
    return initQPlugService() != 0 ? 0 : -1;
}

int sessionShutdown(void)
{
    ZO_TRACE(sessionLinkSupport_level, ZO_PRINTER_NOTICE, "Clean up session module.\n");
    cleanupSyncNetApiPlugService();
    return shutdownQPlugService() == 0 ? 0 : -1;
}
