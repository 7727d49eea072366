/*
 * Holds the table of the server's modules and drives their start-up and shut-down from it.
 * kvxModulesInit() first installs kvxModuleLookup() as the resolver, so that dependencies known
 * only by name can be found, then calls each init from top to bottom. An init brings up its
 * dependencies first, which is why sys, the last entry, is the first to start. kvxModulesExit()
 * walks the same way, so users of a module mostly let go of it before its own turn comes.
 */
#include "server/main/module_list.h"

#include <cstring>

#include "broker/dbmgrapi/db_mgr_api_module.h"
#include "foundation/sys/foundation_modules.h"
#include "logdb/log_db_module.h"
#include "logrecorder/hvi_log_adaptor_module.h"
#include "logrecorder/log_modules.h"
#include "mechs/ha_status.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "mechs/zo_state.h"
#include "server/main/pending_modules.h"
#include "server/server_modules.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/cpu_stats_module.h"
#include "session/session_module.h"
#include "transports/ssh/sshapi_module.h"
#include "transports/sshplug/sshplug_module.h"
#include "transports/tls/guitlsplug_module.h"

// Entries and KVX_MODULE_COUNT must change together: a surplus entry does not compile, while a
// missing one leaves a null name and null functions at the end.
const ZoModuleDependency kvxModuleList[KVX_MODULE_COUNT] = {
    ZO_MODULE_DEP(firmwareCacheMgr),
    ZO_MODULE_DEP(syslogReceiver),
    ZO_MODULE_DEP(GuiClusterMgr),
    ZO_MODULE_DEP(fileCacheMgr),
    ZO_MODULE_DEP(devSvrHaMgr),
    ZO_MODULE_DEP(tpxCompilerMgr),
    ZO_MODULE_DEP(serverCore),
    ZO_MODULE_DEP(guitlsplug),
    ZO_MODULE_DEP(sshplug),
    ZO_MODULE_DEP(sshapi),
    ZO_MODULE_DEP(plugs),
    ZO_MODULE_DEP(NthConn),
    ZO_MODULE_DEP(logRecorder),
    ZO_MODULE_DEP(hviLogAdaptor),
    ZO_MODULE_DEP(kvxAdapterCryptoDbPlugs),
    ZO_MODULE_DEP(tlsPlugDb),
    ZO_MODULE_DEP(logDbUtils),
    ZO_MODULE_DEP(logDb),
    ZO_MODULE_DEP(reportDbUtils),
    ZO_MODULE_DEP(reportDb),
    ZO_MODULE_DEP(irUtils),
    ZO_MODULE_DEP(ir),
    ZO_MODULE_DEP(bvpDeviceServer),
    ZO_MODULE_DEP(dbMgrApi),
    ZO_MODULE_DEP(devMiscMgr),
    ZO_MODULE_DEP(bvpServerUtils),
    ZO_MODULE_DEP(preutils),
    ZO_MODULE_DEP(haStatus),
    ZO_MODULE_DEP(sysCpuStats),
    ZO_MODULE_DEP(sysmon),
    ZO_MODULE_DEP(session),
    ZO_MODULE_DEP(mechs),
    ZO_MODULE_DEP(set),
    ZO_MODULE_DEP(ds),
    ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(sys),
};

const ZoModuleDependency *kvxModuleLookup(const char *name)
{
    for (const ZoModuleDependency &module : kvxModuleList) {
        if (name != nullptr && strcmp(module.name, name) == 0) {
            return &module;
        }
    }
    return nullptr;
}

int kvxModulesInit(char **argv)
{
    zoModuleLinkSetResolver(kvxModuleLookup);
    int result = 0;
    for (const ZoModuleDependency &module : kvxModuleList) {
        // A failure is only remembered and the walk goes on, so the later modules are still
        // initialized when the result is -1.
        if (module.init(argv) != 0) {
            result = -1;
        }
    }
    return result;
}

int kvxModulesExit(void)
{
    int result = 0;
    for (const ZoModuleDependency &module : kvxModuleList) {
        if (module.exit() != 0) {
            result = -1;
        }
    }
    return result;
}
