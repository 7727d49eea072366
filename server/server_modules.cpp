/*
 * Binds each server module to the list of modules it depends on, and gives those without work of
 * their own empty hooks. The lists are constant arrays that ZO_MODULE_FRAME_DEPS attaches to a
 * module name; seven modules share sessionAndBelow and the others have their own. Lists also name
 * modules framed here, which forms chains: NthConn needs plugs, which needs serverCore, and
 * reportDbUtils needs reportDb, which needs preutils.
 */
#include "server/server_modules.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/session_module.h"

namespace {

// The dependency lists, each in its call order. logDb and logRecorder live
// in later folders and are found by name.
const ZoModuleDependency sessionAndBelow[] = {
    ZO_MODULE_DEP(session), ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(set),     ZO_MODULE_DEP(ds),    ZO_MODULE_DEP(sys),
};
// The shortest list: it names neither session nor mechs nor set.
const ZoModuleDependency syslogReceiverDeps[] = {
    ZO_MODULE_DEP(ds), ZO_MODULE_DEP(algs), ZO_MODULE_DEP(sys),
};
const ZoModuleDependency serverCoreDeps[] = {
    ZO_MODULE_DEP(set), ZO_MODULE_DEP(session), ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(ds),
    ZO_MODULE_DEP(sys),
};
// Session is not named here; it comes in through serverCore, whose own list has it.
const ZoModuleDependency plugsDeps[] = {
    ZO_MODULE_DEP(serverCore), ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(set), ZO_MODULE_DEP(sys),
};
// Three of these, serverCore, kvxAdapterCryptoDbPlugs and plugs, are framed in this file. Since
// position is call order, plugs stays behind sys.
const ZoModuleDependency nthConnDeps[] = {
    ZO_MODULE_DEP(bvpServerUtils), ZO_MODULE_DEP(session), ZO_MODULE_DEP(serverCore),
    ZO_MODULE_DEP(kvxAdapterCryptoDbPlugs), ZO_MODULE_DEP_BY_NAME(logRecorder),
    ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(algs), ZO_MODULE_DEP(set), ZO_MODULE_DEP(ds),
    ZO_MODULE_DEP(sys), ZO_MODULE_DEP(plugs),
};
// Names reportDb first and also repeats most of what reportDb itself depends on; preutils is
// reached only through reportDb.
const ZoModuleDependency reportDbUtilsDeps[] = {
    ZO_MODULE_DEP(reportDb), ZO_MODULE_DEP_BY_NAME(logDb), ZO_MODULE_DEP(session),
    ZO_MODULE_DEP(set),      ZO_MODULE_DEP(mechs),         ZO_MODULE_DEP(ds),
    ZO_MODULE_DEP(algs),     ZO_MODULE_DEP(sys),
};
const ZoModuleDependency reportDbDeps[] = {
    ZO_MODULE_DEP_BY_NAME(logDb), ZO_MODULE_DEP(preutils), ZO_MODULE_DEP(set),
    ZO_MODULE_DEP(mechs),         ZO_MODULE_DEP(algs),     ZO_MODULE_DEP(ds),
    ZO_MODULE_DEP(sys),
};
// Unlike reportDbUtils, this list names preutils directly as well as through ir.
const ZoModuleDependency irUtilsDeps[] = {
    ZO_MODULE_DEP(ir),      ZO_MODULE_DEP_BY_NAME(logDb), ZO_MODULE_DEP(preutils),
    ZO_MODULE_DEP(mechs),   ZO_MODULE_DEP(session),       ZO_MODULE_DEP(set),
    ZO_MODULE_DEP(ds),      ZO_MODULE_DEP(algs),          ZO_MODULE_DEP(sys),
};
const ZoModuleDependency irDeps[] = {
    ZO_MODULE_DEP_BY_NAME(logDb), ZO_MODULE_DEP(preutils), ZO_MODULE_DEP(mechs),
    ZO_MODULE_DEP(set),           ZO_MODULE_DEP(ds),       ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(sys),
};
const ZoModuleDependency preutilsDeps[] = {
    ZO_MODULE_DEP(set), ZO_MODULE_DEP(mechs), ZO_MODULE_DEP(ds), ZO_MODULE_DEP(algs),
    ZO_MODULE_DEP(sys),
};

} // namespace

// A new module needs an entry in KVX_SERVER_MODULES, a frame line here and, unless it defines its
// own start and stop, a line in the block below. NthConn is the one of the sixteen that is absent
// there.
ZO_MODULE_FRAME_DEPS(firmwareCacheMgr, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(syslogReceiver, syslogReceiverDeps)
ZO_MODULE_FRAME_DEPS(GuiClusterMgr, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(fileCacheMgr, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(devSvrHaMgr, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(tpxCompilerMgr, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(serverCore, serverCoreDeps)
ZO_MODULE_FRAME_DEPS(plugs, plugsDeps)
ZO_MODULE_FRAME_DEPS(NthConn, nthConnDeps)
ZO_MODULE_FRAME_DEPS(kvxAdapterCryptoDbPlugs, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(tlsPlugDb, sessionAndBelow)
ZO_MODULE_FRAME_DEPS(reportDbUtils, reportDbUtilsDeps)
ZO_MODULE_FRAME_DEPS(reportDb, reportDbDeps)
ZO_MODULE_FRAME_DEPS(irUtils, irUtilsDeps)
ZO_MODULE_FRAME_DEPS(ir, irDeps)
ZO_MODULE_FRAME_DEPS(preutils, preutilsDeps)

// Nothing to start or stop, except for NthConn, whose start-up registers the
// NthConn plug service (nthconn_plug.cpp).
ZO_MODULE_NOTHING_TO_DO(firmwareCacheMgr)
ZO_MODULE_NOTHING_TO_DO(syslogReceiver)
ZO_MODULE_NOTHING_TO_DO(GuiClusterMgr)
ZO_MODULE_NOTHING_TO_DO(fileCacheMgr)
ZO_MODULE_NOTHING_TO_DO(devSvrHaMgr)
ZO_MODULE_NOTHING_TO_DO(tpxCompilerMgr)
ZO_MODULE_NOTHING_TO_DO(serverCore)
ZO_MODULE_NOTHING_TO_DO(plugs)
ZO_MODULE_NOTHING_TO_DO(kvxAdapterCryptoDbPlugs)
ZO_MODULE_NOTHING_TO_DO(tlsPlugDb)
ZO_MODULE_NOTHING_TO_DO(reportDbUtils)
ZO_MODULE_NOTHING_TO_DO(reportDb)
ZO_MODULE_NOTHING_TO_DO(irUtils)
ZO_MODULE_NOTHING_TO_DO(ir)
ZO_MODULE_NOTHING_TO_DO(preutils)
