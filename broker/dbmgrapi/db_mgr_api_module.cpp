/*
 * Lists the session, set, ds and sys modules as dependencies of a module that has no start work of
 * its own.
 */
#include "broker/dbmgrapi/db_mgr_api_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "mechs/set/set_module.h"
#include "session/session_module.h"

namespace {

const ZoModuleDependency dbMgrApiDeps[] = {
    ZO_MODULE_DEP(session), ZO_MODULE_DEP(set), ZO_MODULE_DEP(ds), ZO_MODULE_DEP(sys),
};

} // namespace

ZO_MODULE_FRAME_DEPS(dbMgrApi, dbMgrApiDeps)
ZO_MODULE_NOTHING_TO_DO(dbMgrApi)
