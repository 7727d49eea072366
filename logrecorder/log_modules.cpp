#include "logrecorder/log_modules.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "server/server_modules.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/session_module.h"

namespace {

// logDb is found by name: its frame lives with the log database.
const ZoModuleDependency logRecorderDeps[] = {
    ZO_MODULE_DEP(serverCore), ZO_MODULE_DEP(logDbUtils), ZO_MODULE_DEP(NthConn),
    ZO_MODULE_DEP_BY_NAME(logDb), ZO_MODULE_DEP(preutils), ZO_MODULE_DEP(session),
    ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(set), ZO_MODULE_DEP(ds), ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(sys),
};
const ZoModuleDependency logDbUtilsDeps[] = {
    ZO_MODULE_DEP_BY_NAME(logDb), ZO_MODULE_DEP(bvpServerUtils), ZO_MODULE_DEP(session),
    ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(set), ZO_MODULE_DEP(ds), ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(sys),
};

} // namespace

ZO_MODULE_FRAME_DEPS(logRecorder, logRecorderDeps)
ZO_MODULE_FRAME_DEPS(logDbUtils, logDbUtilsDeps)

// logRecorderStartup and logRecorderShutdown are the log recorder's (log_recorder.cpp).
