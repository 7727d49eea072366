/*
 * Hooks the set module's start-up and shut-down into the shared module link code. Init and exit
 * both work on the one setModule record, which ties together the trace level, the modules set
 * depends on and the two hooks.
 */
#include "mechs/set/set_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/set_xml_writer.h"
#include "mechs/set/zo_set_mem.h"

const char setLinkSupport_version[] = "";

namespace {

int setStart(char **)
{
    return setStartup();
}

const ZoModuleDependency setDependencies[] = {
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 2 is the number of entries in setDependencies and must change with it.
ZoModule setModule = {"set", &setLinkSupport_level, setDependencies, 2, setStart, setShutdown, 0};

} // namespace

int setLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&setModule, argv);
}

int setLinkSupport_exit(void)
{
    return zoModuleLinkExit(&setModule);
}

int setStartup(void)
{
    zoSetMemInit();
    initQuoteCode();
    zoSetXmlNameKeyCreate();
    return 0;
}

int setShutdown(void)
{
    zoSetMemPrintNotice();
    zoSetXmlNameBufferRelease();
    return 0;
}
