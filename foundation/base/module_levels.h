// Trace level words of every module of the server. They are all defined in
// one place so that the printer's module table, and any test, links without
// the modules themselves.
#pragma once

#include "foundation/base/zo_types.h"

// The single list behind the level words, the name table and the address table; the macro passed
// as X is applied to each entry. An entry is used both as a token, sys giving
// sysLinkSupport_level, and as the string that a setting such as sys=debug must match exactly,
// case included. Its position is its table index. The 37 entries must agree with
// ZO_PRINTER_MODULES_BUILTIN: with a higher count the table loops would meet null pointers, and
// with a lower one the last module would be out of reach of settings and its slot overwritten by
// zoPrinterAddModule.
#define ZO_MODULE_LEVELS(X)                                                                        \
    X(firmwareCacheMgr)                                                                            \
    X(syslogReceiver)                                                                              \
    X(GuiClusterMgr)                                                                               \
    X(fileCacheMgr)                                                                                \
    X(devSvrHaMgr)                                                                                 \
    X(tpxCompilerMgr)                                                                              \
    X(serverCore)                                                                                  \
    X(guitlsplug)                                                                                  \
    X(sshplug)                                                                                     \
    X(sshapi)                                                                                      \
    X(plugs)                                                                                       \
    X(NthConn)                                                                                     \
    X(logRecorder)                                                                                 \
    X(hviLogAdaptor)                                                                               \
    X(kvxAdapterCryptoDbPlugs)                                                                     \
    X(tlsPlugDb)                                                                                   \
    X(logDbUtils)                                                                                  \
    X(logDb)                                                                                       \
    X(reportDbUtils)                                                                               \
    X(reportDb)                                                                                    \
    X(irUtils)                                                                                     \
    X(ir)                                                                                          \
    X(bvpDeviceServer)                                                                             \
    X(dbMgrApi)                                                                                    \
    X(devMiscMgr)                                                                                  \
    X(bvpServerUtils)                                                                              \
    X(preutils)                                                                                    \
    X(haStatus)                                                                                    \
    X(sysCpuStats)                                                                                 \
    X(sysmon)                                                                                      \
    X(session)                                                                                     \
    X(mechs)                                                                                       \
    X(set)                                                                                         \
    X(ds)                                                                                          \
    X(algs)                                                                                        \
    X(sys)                                                                                         \
    X(kvxAdapaterServer)

// Declares only: for sys it gives extern ZoLevelWord sysLinkSupport_level. The definition, with
// its starting level of ZO_PRINTER_WARN, comes from the same list in module_levels.cpp, so a name
// added to the list is declared and defined together and neither can be forgotten.
#define ZO_DECLARE_MODULE_LEVEL(name) extern ZoLevelWord name##LinkSupport_level;
// The semicolon belongs to the macro above, since the list puts nothing between its entries; a
// macro that builds an array needs a comma there instead, as in module_levels.cpp. The helper is
// undefined right after, so including files see the words but not the macro.
ZO_MODULE_LEVELS(ZO_DECLARE_MODULE_LEVEL)
#undef ZO_DECLARE_MODULE_LEVEL
