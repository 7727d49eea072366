/*
 * Builds, runs and tears down one core around an I/O scheduler that stays the caller's.
 * Construction goes bottom up, from plug services and watchdog through the qpipe scheduler,
 * session processor and connection manager to consoles and statistics; a failure in a mandatory
 * step is undone by the same destructor a normal shutdown uses. The event loop then alternates
 * between I/O and the plug queue. The watchdog pointer is shared by the process rather than held
 * per core.
 */
#include "server/server_core.h"

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/ha_status.h"
#include "mechs/zo_stat.h"
#include "net/queued_plug.h"
#include "net/stat_poll_timer.h"
#include "server/consoles.h"
#include "session/csp_operator.h"
#include "session/sync_api.h"

#define CORE_LOG(level, ...) ZO_TRACE(serverCoreLinkSupport_level, level, __VA_ARGS__)

namespace {

// One per process, like the command API's watchdog it drives.
BvEventTimer *serverCoreWatchdog = nullptr;

void watchdogTick(void *ioScheduler, uint32_t)
{
    syncApiWatchdogTimeout(ioScheduler);
}

} // namespace

int serverCoreConfigure(const ServerCoreDefaults *defaults)
{
    // NULL leaves the session defaults untouched and counts as success.
    if (defaults == nullptr) {
        return 0;
    }
    const uint32_t words[2] = {defaults->maxConnections, defaults->unused};
    return cspConfigureDefaults(words);
}

ServerCore *serverCoreConstruct(BvIOSched *ioScheduler)
{
    // The zero fill lets the failure path run from any step: members not yet made are NULL, and
    // the destructor skips them.
    auto *core = static_cast<ServerCore *>(bvCalloc(1, sizeof(ServerCore)));
    if (core == nullptr) {
        CORE_LOG(ZO_PRINTER_ERROR, "Failed to construct devServer\n");
        return nullptr;
    }
    core->ioScheduler = ioScheduler;
    if (ioScheduler == nullptr) {
        goto failed;
    }
    initQPlugService();
    initSyncNetApiPlugService();
    if (serverCoreWatchdog == nullptr) {
        serverCoreWatchdog =
            bvEventTimerStart(bvIOSchedTimerObj(ioScheduler), SERVER_CORE_WATCHDOG_USECS,
                              watchdogTick, ioScheduler, 0, 1);
        if (serverCoreWatchdog == nullptr) {
            goto failed;
        }
    }
    // The scheduler gets the address of qpipeQuitFlag; the event loop tests its mask against that
    // field.
    core->qpipeScheduler = qPipeSchedConstruct(ioScheduler, &core->qpipeQuitFlag);
    if (core->qpipeScheduler == nullptr) {
        goto failed;
    }
    core->csp = cspConstruct(ioScheduler, qPipePlugScheduler(core->qpipeScheduler));
    if (core->csp == nullptr) {
        goto failed;
    }
    // A standby node leaves the session layer's console and statistics to
    // the active one.
    if (!isHaConfigured() || isHaActive()) {
        cspSetupDebugCommands(core->csp);
        cspDefineStatistics(core->csp);
    }
    // Processor and manager share one plug scheduler, the one whose queue the event loop drains.
    core->connMgr =
        connMgrConstruct(ioScheduler, core->csp, qPipePlugScheduler(core->qpipeScheduler));
    if (core->connMgr == nullptr) {
        goto failed;
    }
    // The consoles are optional: a failure here or in the next two steps is logged, and the core
    // is still returned.
    if (configureDebugConnection(core->connMgr) != 0) {
        CORE_LOG(ZO_PRINTER_ERROR, "Failed to construct incoming TCP/debug console handler\n");
    }
    if (configureUtilConsoleConnection(core->connMgr) != 0) {
        CORE_LOG(ZO_PRINTER_ERROR, "Failed to construct incoming TCP/ utility console handler\n");
    }
    if (configureDebugCmdService(core->csp) != 0) {
        CORE_LOG(ZO_PRINTER_ERROR, "Failed to consituce Debug command service\n");
    }
    {
        const ZoStatTimerGroup view = bvStatTimerGroupView(bvIOSchedTimerObj(ioScheduler));
        zoStatisticsStartTimer(&view);
    }
    return core;

failed:
    CORE_LOG(ZO_PRINTER_ERROR, "Failed to construct devServer\n");
    serverCoreDestruct(core);
    return nullptr;
}

void serverCoreDestruct(ServerCore *core)
{
    if (core == nullptr) {
        return;
    }
    // The members are copied out first because the struct is freed before the parts are destroyed.
    QpipeSched *qpipe = core->qpipeScheduler;
    Csp *csp = core->csp;
    ConnMgr *connMgr = core->connMgr;
    CORE_LOG(ZO_PRINTER_NOTICE, "Free servercore only......\n");
    bvFree(core);
    // The manager first: it deletes its transports from the processor.
    if (connMgr != nullptr) {
        CORE_LOG(ZO_PRINTER_NOTICE, "Destruct connectMgr ......\n");
        connMgrDestruct(connMgr);
    }
    if (csp != nullptr) {
        CORE_LOG(ZO_PRINTER_NOTICE, "Destruct csp ......\n");
        cspDestruct(csp);
    }
    // Last of the three, since processor and manager were both built on its plug scheduler.
    if (qpipe != nullptr) {
        CORE_LOG(ZO_PRINTER_NOTICE, "Destruct qpipesched ......\n");
        qpipeSchedDestruct(qpipe);
    }
    if (serverCoreWatchdog != nullptr) {
        CORE_LOG(ZO_PRINTER_NOTICE, "Destruct servercore timer ......\n");
        bvEventTimerDestruct(serverCoreWatchdog);
        // Back to NULL, so that the next core constructed starts a fresh timer.
        serverCoreWatchdog = nullptr;
    }
}

uint32_t zoServerCoreEventLoop(ServerCore *core)
{
    for (;;) {
        uint32_t mask = bvIOSchedEventLoop(core->ioScheduler);
        if (mask == 0) {
            continue;
        }
        if ((mask & core->qpipeQuitFlag) != 0) {
            // Clear first: a message queued while the queue drains raises
            // the bit again and is served by the next pass.
            bvIOSchedClearQuit(core->ioScheduler, core->qpipeQuitFlag);
            processPlugQueue(qPipePlugScheduler(core->qpipeScheduler));
            mask &= ~core->qpipeQuitFlag;
        }
        // With a qpipe bit of 0x1, a mask of 0x5 drains the queue and returns 0x4, while 0x1 alone
        // drains it and waits again.
        if (mask != 0) {
            return mask;
        }
    }
}
