// The server core: the process's one I/O scheduler tied to what serves
// peers. The qpipe scheduler through which other threads hand plug messages
// to the I/O thread, the session processor, the connection manager and the
// consoles; beside them the synchronous command API's 30 s watchdog and the
// statistics poll. Its event loop is the body of the process's main loop.
//
// Built once on the I/O thread; a serving core lives until the process
// ends. Messages use serverCoreLinkSupport_level.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/qpipe_sched.h"
#include "server/conn_mgr.h"
#include "session/csp.h"

struct ServerCore {
    BvIOSched *ioScheduler; // not owned
    QpipeSched *qpipeScheduler;
    Csp *csp;
    ConnMgr *connMgr;
    uint32_t qpipeQuitFlag; // raised when other threads queued plug messages
};

// Session-layer defaults given before the core is made.
struct ServerCoreDefaults {
    uint32_t maxConnections;
    uint32_t unused;
};

inline constexpr uint32_t SERVER_CORE_WATCHDOG_USECS = 30000000;

// Passes the maximum number of connections to the session layer; 0.
int serverCoreConfigure(const ServerCoreDefaults *defaults);
// The new core, or NULL (everything made so far is destroyed again).
ServerCore *serverCoreConstruct(BvIOSched *ioScheduler);
// Destroys a core (NULL is fine): the connection manager before the session
// processor, whose transports it deletes. The I/O scheduler stays.
void serverCoreDestruct(ServerCore *core);
// Serves until a quit bit other than the core's own qpipe bit is raised;
// returns that mask (never 0, never the qpipe bit alone). Messages queued
// by other threads are delivered on this thread along the way.
uint32_t zoServerCoreEventLoop(ServerCore *core);
