/*
 * Ties the SSH methods to the module template: init and exit pass one static descriptor, which
 * carries the start and shutdown functions, to the module link layer.
 */
#include "transports/ssh/sshapi_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/module_link.h"
#include "transports/ssh/ssh_methods.h"

const char sshapiLinkSupport_version[] = "";

namespace {

// Adapts sshapiStartup to the descriptor's start signature; the arguments are ignored.
int sshapiStart(char **)
{
    return sshapiStartup();
}

ZoModule sshapiModule = {"sshapi", &sshapiLinkSupport_level, nullptr, 0,
                         sshapiStart, sshapiShutdown, 0};

} // namespace

int sshapiLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&sshapiModule, argv);
}

int sshapiLinkSupport_exit(void)
{
    return zoModuleLinkExit(&sshapiModule);
}

int sshapiStartup(void)
{
    sshapiMethodsInit();
    return 0;
}

int sshapiShutdown(void)
{
    return 0;
}
