/*
 * Ties the set-up and tear-down of the syslog parser and converter to the module template. Init
 * and exit hand one static module record to the link functions, which reach start-up and shutdown
 * through it. The parser is set up before the converter, and a failure in either tears down both.
 */
#include "logrecorder/hvi_log_adaptor_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

const char hviLogAdaptorLinkSupport_version[] = "";

namespace {

int hviLogAdaptorStart(char **)
{
    return hviLogAdaptorStartup();
}

const ZoModuleDependency hviLogAdaptorDependencies[] = {
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"algs", algsLinkSupport_init, algsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 3 is the length of the dependency list and must change with it.
ZoModule hviLogAdaptorModule = {"hviLogAdaptor", &hviLogAdaptorLinkSupport_level,
                                hviLogAdaptorDependencies, 3, hviLogAdaptorStart,
                                hviLogAdaptorShutdown, 0};

} // namespace

int hviLogAdaptorLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&hviLogAdaptorModule, argv);
}

int hviLogAdaptorLinkSupport_exit(void)
{
    return zoModuleLinkExit(&hviLogAdaptorModule);
}

int hviLogAdaptorStartup(void)
{
    if (initHviSyslogParser() != 0) {
        ZO_TRACE(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR, "initHviSyslogParser() FAILED \n");
        // Shutdown runs here before the converter was set up, so both destruct calls must cope
        // with a part that was never built.
        hviLogAdaptorShutdown();
        return -1;
    }
    if (initializeSyslogConverter() != 0) {
        ZO_TRACE(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR,
                 "initializeSyslogConverter() FAILED\n");
        hviLogAdaptorShutdown();
        return -1;
    }
    return 0;
}

int hviLogAdaptorShutdown(void)
{
    destructHviSyslogParser();
    destructSyslogConvertor();
    return 0;
}
