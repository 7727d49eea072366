#include "transports/tls/guitlsplug_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "server/server_modules.h"
#include "net/crypto/bv_openssl_providers.h"
#include "server/nthconn_plug.h"
#include "session/gui_tls_config.h"
#include "transports/tls/bv_tls_plug.h"
#include "transports/tls/gui_tls_plug.h"

namespace {

const ZoModuleDependency guitlsplugDeps[] = {
    ZO_MODULE_DEP(serverCore),
    ZO_MODULE_DEP(mechs),
    ZO_MODULE_DEP(set),
    ZO_MODULE_DEP(sys),
};

} // namespace

ZO_MODULE_FRAME_DEPS(guitlsplug, guitlsplugDeps)

// The session layer reads a GUI transport's peer through the plug's
// configure operation; it cannot call this layer itself.
int guitlsplugStartup(void)
{
    // The providers are loaded before the process's threads start: while
    // the load runs, other threads' OpenSSL calls find no algorithms.
    bvOpensslLoadProviders();
    sessionGuiTlsConfigHookSet(guiTlsPlugConfigGet);
    // The NthConn plug of kind 1 asks the device TLS plug below it for the
    // device and its address.
    static const NthConnIdentityHooks deviceTls = {bvTLSPlugNthConnGetDevice,
                                                   bvTLSPlugNthConnGetRemoteAddress};
    bvNthConnSetIdentityHooks(NTHCONN_KIND_TLS, &deviceTls);
    return 0;
}

int guitlsplugShutdown(void)
{
    sessionGuiTlsConfigHookSet(nullptr);
    bvNthConnSetIdentityHooks(NTHCONN_KIND_TLS, nullptr);
    return 0;
}
