#include "server/main/pending_modules.h"

#include "broker/statusredirector/status_redirector.h"
#include "server/main/device_intake.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "logrecorder/log_modules.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "server/server_modules.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/session_module.h"

namespace {

const ZoModuleDependency bvpDeviceServerDeps[] = {
    ZO_MODULE_DEP(devMiscMgr), ZO_MODULE_DEP(logRecorder), ZO_MODULE_DEP(bvpServerUtils),
    ZO_MODULE_DEP(mechs),      ZO_MODULE_DEP(serverCore),  ZO_MODULE_DEP(session),
    ZO_MODULE_DEP(set),        ZO_MODULE_DEP(ds),          ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(sys),
};
const ZoModuleDependency devMiscMgrDeps[] = {
    ZO_MODULE_DEP(session), ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(set),     ZO_MODULE_DEP(ds),    ZO_MODULE_DEP(sys),
};

} // namespace

ZO_MODULE_FRAME_DEPS(bvpDeviceServer, bvpDeviceServerDeps)
ZO_MODULE_FRAME_DEPS(devMiscMgr, devMiscMgrDeps)

// The device intake's start-up builds the device-protocol dictionary and
// installs the construction's device steps. The status redirector is
// started by its own entry point only; its monitor and service go with this
// module (nothing when it never started).
int bvpDeviceServerStartup(void)
{
    return deviceIntakeStartup();
}

int bvpDeviceServerShutdown(void)
{
    cleanupConnectionMonitorData();
    return 0;
}

// Their real start-ups and shut-downs come with their folders.
ZO_MODULE_NOTHING_TO_DO(devMiscMgr)
