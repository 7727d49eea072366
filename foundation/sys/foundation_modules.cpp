/*
 * Binds three modules to the reference-counted link code: the init and exit functions hand a
 * module record to zoModuleLinkInit or zoModuleLinkExit, which brings dependencies up before the
 * module's own start-up and releases them after its shut-down. The counts live in these records,
 * so each init needs a matching exit.
 */
#include "foundation/sys/foundation_modules.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/module_link.h"
#include "foundation/sys/process_frame.h"

const char sysLinkSupport_version[] = "";
const char algsLinkSupport_version[] = "";
const char dsLinkSupport_version[] = "";

namespace {

int sysStart(char **argv)
{
    return sysStartup(argv);
}

// Drops argv so that a start-up without parameters fits the record's startup slot.
int algsStart(char **)
{
    return algsStartup();
}

int dsStart(char **)
{
    return dsStartup();
}

const ZoModuleDependency sysDependency = {"sys", sysLinkSupport_init, sysLinkSupport_exit};
const ZoModuleDependency algsDependency = {"algs", algsLinkSupport_init, algsLinkSupport_exit};
const ZoModuleDependency algsDependencies[] = {sysDependency};
// From a cold start, ds init runs algs init, which takes sys to 1; the direct entry then takes sys
// to 2.
const ZoModuleDependency dsDependencies[] = {algsDependency, sysDependency};

ZoModule sysModule = {"sys", &sysLinkSupport_level, nullptr, 0, sysStart, sysShutdown, 0};
ZoModule algsModule = {"algs", &algsLinkSupport_level, algsDependencies, 1, algsStart,
                       algsShutdown, 0};
ZoModule dsModule = {"ds", &dsLinkSupport_level, dsDependencies, 2, dsStart, dsShutdown, 0};

} // namespace

int sysLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&sysModule, argv);
}

int sysLinkSupport_exit(void)
{
    return zoModuleLinkExit(&sysModule);
}

int algsLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&algsModule, argv);
}

int algsLinkSupport_exit(void)
{
    return zoModuleLinkExit(&algsModule);
}

int algsStartup(void)
{
    return 0;
}

int algsShutdown(void)
{
    return 0;
}

int dsLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&dsModule, argv);
}

int dsLinkSupport_exit(void)
{
    return zoModuleLinkExit(&dsModule);
}

int dsStartup(void)
{
    return 0;
}

int dsShutdown(void)
{
    return 0;
}
