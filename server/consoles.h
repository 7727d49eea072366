// The operator's command consoles: a command plug over a transport, on the
// debug table ("debug>") or the utility table ("util>").
//
// - TCP consoles by PET at the application port, from 127.0.0.1 only;
// - the session-layer service "debugCmdService", over transports whose peer
//   is 127.0.0.1 and which do not relay remote peers;
// - standard input and output with "--console" (the server never asks).
//
// The consoles keep no login of their own: only local peers reach them.
// Everything runs on the I/O thread; a command blocks the server while it
// runs. Messages use serverCoreLinkSupport_level.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "server/conn_mgr.h"
#include "session/csp.h"

enum : uint32_t {
    PET_DEBUG_CONSOLE = 0x84000e00,
    PET_UTIL_CONSOLE = 0x84000f00,
    DEBUG_CONSOLE_STACK_MAGIC = 0x20040121,
    CONSOLE_VARIANT_DEBUG = 1,
    CONSOLE_VARIANT_UTIL = 2,
};

// The accepted end of the server's own loopback link: it relays peers of
// other hosts, so it never carries a console.
inline constexpr const char *CONSOLE_RELAY_LOCATION = "loopback-dd-in";

// Register the console PETs (enabled, local peers only); 0 or -1.
int configureDebugConnection(ConnMgr *connMgr);
int configureUtilConsoleConnection(ConnMgr *connMgr);
// The PET callback of both; the variant is the registration's argument.
// 1: the console owns the connection; 0: refused.
int incomingConsoleConnection(PetConnectRequest *request, void *variant);

// Adds "debugCmdService" to the processor unless it is there; 0, or -1.
int configureDebugCmdService(Csp *csp);
// The service's constructor: 1 accepts the session, 0 refuses it.
int debugConsoleServiceConstructor(NetPlug *endpoint, void *user, void *value, void *table,
                                   PlugBuff *firstBuffer);

// A console on standard input and output; 0, or -1.
int debugConsoleSuperConstruct(BvIOSched *ioScheduler);
// Builds one such console for every "--console" argument. *built (when
// given) becomes 1 when the last one was built, else 0; the last call's
// result, 0 when there is no such argument.
int zoDebugConsoleOption(int *built, BvIOSched *ioScheduler, int argc, char **argv);
