// The modules of the server's own folder on the module template. All but
// NthConn (which registers its plug service) have nothing to start or stop
// here: the server core is built when the server is constructed, and the
// consoles belong to "plugs".
#pragma once

#include "foundation/sys/module_link.h"

#define KVX_SERVER_MODULES(X)                                                                      \
    X(firmwareCacheMgr)                                                                            \
    X(syslogReceiver)                                                                              \
    X(GuiClusterMgr)                                                                               \
    X(fileCacheMgr)                                                                                \
    X(devSvrHaMgr)                                                                                 \
    X(tpxCompilerMgr)                                                                              \
    X(serverCore)                                                                                  \
    X(plugs)                                                                                       \
    X(NthConn)                                                                                     \
    X(kvxAdapterCryptoDbPlugs)                                                                     \
    X(tlsPlugDb)                                                                                   \
    X(reportDbUtils)                                                                               \
    X(reportDb)                                                                                    \
    X(irUtils)                                                                                     \
    X(ir)                                                                                          \
    X(preutils)

KVX_SERVER_MODULES(ZO_MODULE_DECLARE)
