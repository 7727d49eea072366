#include "transports/tls/guitlsplug_module.h"

#include "foundation/base/module_levels.h"
#include "foundation/sys/foundation_modules.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "server/server_modules.h"

namespace {

const ZoModuleDependency guitlsplugDeps[] = {
    ZO_MODULE_DEP(serverCore),
    ZO_MODULE_DEP(mechs),
    ZO_MODULE_DEP(set),
    ZO_MODULE_DEP(sys),
};

} // namespace

ZO_MODULE_FRAME_DEPS(guitlsplug, guitlsplugDeps)

ZO_MODULE_NOTHING_TO_DO(guitlsplug)
