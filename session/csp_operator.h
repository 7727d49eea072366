// What operators see of the session processor and steer in it: the debug
// console module "session", the statistics under io.session, per-service
// message tracing and the connection report. The server core sets these up
// once after cspConstruct, on the node that serves.
#pragma once

#include <cstdint>

#include "session/csp.h"

// Adds the debug-console module "session" and its entries. 0, or -1 when the
// module exists already.
int cspSetupDebugCommands(Csp *csp);

// Attaches io.session.links and, for every service, io.session.services.<name>.
// 0, or -1 when they cannot be attached (another processor holds them).
int cspDefineStatistics(Csp *csp);

// Replaces the message trace hook and its user word (NULL: the default hook,
// which logs each line). Returns csp.
Csp *cspSetPacketTraceHook(Csp *csp, CspTraceHook hook, void *user);

// Restricts message tracing to the transport whose link handle has these low
// 24 bits (0: every transport). Returns the previous value.
uint32_t cspSetPacketTraceLinkHandle(Csp *csp, uint32_t linkHandle);

// Logs one line per transport with its location name.
void cspConnectionReport(Csp *csp);
