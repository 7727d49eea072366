// The device daemon's "DeviceBroker": its registration, its thread (the
// wait for the peers, then the serving loop the server's broker runs) and
// the routing of every message the thread reads.
#include <atomic>

#include "broker/device_broker_internal.h"
#include "session/bvp/bvp_server_utils.h"
#include "broker/devicedaemon/dd_broker.h"
#include "broker/devicedaemon/dd_service.h"
#include "broker/devicedaemon/dd_sessions_internal.h"

namespace {

// Set only once registration and the singleton step have both succeeded, and cleared before the
// context is destructed, so bvDdServiceContext returns null outside that span.
BvDdBvpServer *theService = nullptr;
// Kept apart from the context so that a manager set before initDeviceBrokerService runs is not
// lost; that function copies it into the new context.
std::atomic<ConnMgr *> serviceConnMgr{nullptr};
std::atomic<bool> serviceStopping{false};
std::atomic<bool> serviceRunning{false};

const uint8_t *bufData(const PlugBuff *buf)
{
    return static_cast<const uint8_t *>(buf->dataStart);
}

uint32_t bufLength(const PlugBuff *buf)
{
    return static_cast<uint32_t>(plugBuffDataLength(buf));
}

// The readiness counters of the thread.
struct ThreadState {
    BvDdReadiness readiness;
};

// Drives the start-up in two independent halves, each repeated until its own flag in the context
// turns nonzero. One pass may run both, and once both flags are set a pass does nothing.
void daemonStep(BvDdBvpServer *c, void *state)
{
    auto *t = static_cast<ThreadState *>(state);
    if (c->redirectorNotified == 0) {
        bvDdReadinessStep(c, &t->readiness);
    }
    if (c->started == 0) {
        bvDdStartStep(c);
    }
}

void daemonFirst(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *first, void **opaque)
{
    devicedaemon::processConnectionMessage(c, cmd, first, opaque);
}

// A KXP frame by its kind; every kind needs the command's device record.
void routeKxp(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, BvDdSession *record)
{
    // The kind is the fourth byte, so a frame of 3 bytes has none to read.
    if (bufLength(buf) < 4) {
        DD_LOG(ZO_PRINTER_ERROR, "KXP frame shorter than its head, dropped\n");
        return;
    }
    // Read as signed: a byte of 0xFF becomes -1 and fails the lower bound below, so values from
    // 0x80 up are refused as unknown too.
    const auto kind = static_cast<int8_t>(bufData(buf)[3]);
    if (kind < 6 || kind > 11) {
        DD_LOG(ZO_PRINTER_ERROR, "Unknown/unhandled FrameSwitch message %d for KXP\n", kind);
        return;
    }
    // Checked after the kind, so an unknown kind is reported as such even on a session without
    // device. From here on the handlers may rely on a record.
    if (record == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "KXP frame %d on a session without device, dropped\n", kind);
        return;
    }
    switch (kind) {
    case 6:
        devicedaemon::processMessageConfig(c, buf, record);
        break;
    case 7:
        // Without a DC the frame is dropped, not queued; the device's session stays as it is.
        if (c->dcConn == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "DC Not connected\n");
            break;
        }
        bvDdRelay(c, cmd, buf, BV_DD_RELAY_KXP_DC, record);
        break;
    case 10:
        devicedaemon::processMessagePacketData(c, buf, record);
        break;
    default:  // 8, 9, 11
        devicedaemon::processMessageProfiler(c, buf, record);
        break;
    }
}

// A device's BVP message that no connection rule took, by its group.
void routeDevice(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, const BvpOid &oid, BvDdSession *record)
{
    switch (oid.group) {
    // Reached only while ddhConn is set: with no DDH connected, processMessageFirst hands group 33
    // to the connection handler instead.
    case 33:
        bvDdRelay(c, cmd, buf, BV_DD_RELAY_TO_DDH, record);
        break;
    case 35:
        if (record != nullptr) {
            devicedaemon::processOneB(c, buf, record);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "hello on a session without device record, dropped\n");
        }
        break;
    case 43:
        // Only a session that is no device's may become the log manager's.
        if (c->logMgrConn == nullptr && record == nullptr) {
            c->logMgrConn = cmd;
        }
        // Runs whether or not the role was just taken. A second session sending group 43 is still
        // served, but logMgrConn keeps the first one.
        devicedaemon::processMessagePM(c, buf);
        break;
    case 42:
        devicedaemon::processMessagePM(c, buf);
        break;
    default:
        // A record alone is not enough, as the relay to the DC needs the serial; a device whose
        // serial is still unknown has its message logged and dropped.
        if (record != nullptr && record->serial != nullptr) {
            devicedaemon::relayDeviceToDc(c, buf, record);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "device message without session, group %d: int %d\n", oid.group,
                   oid.index);
        }
        break;
    }
}

void routeBvp(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, const BvpOid &oid, BvDdSession *record)
{
    // Tested before the peers, so the rule holds for the DC and DDH commands as well. Indexes 5
    // and 10 were already taken by processMessageFirst; index 6, for example, ends here without a
    // log line.
    if (oid.group == 22) {
        // Nothing else of the connection group is served.
    } else if (cmd == c->dcConn) {
        if (oid.group == 34) {
            devicedaemon::processDeviceManagement(c, buf);
        } else {
            // The command is the DC's own and not a device's, hence no record to pass.
            bvDdRelay(c, cmd, buf, BV_DD_RELAY_FROM_DC, nullptr);
        }
    } else if (cmd == c->ddhConn) {
        // Group 34 included: deletes come from the DC only.
        processMessageDDH(c, buf);
    } else {
        routeDevice(c, cmd, buf, oid, record);
    }
}

} // namespace

// Works before and after registration: the stored value serves a later init, and a context that
// already exists is updated at once.
void bvDdServiceSetConnMgr(ConnMgr *mgr)
{
    serviceConnMgr.store(mgr);
    if (theService != nullptr) {
        theService->connMgr = mgr;
    }
}

BvDdBvpServer *bvDdServiceContext(void)
{
    return theService;
}

// Only raises the flag that the serving loop was given through ops.stopping; it does not wait.
// bvDdServiceRunning reports the loop's state.
void bvDdServiceRequestStop(void)
{
    serviceStopping.store(true);
}

bool bvDdServiceRunning(void)
{
    return serviceRunning.load();
}

int bvDdServiceShutdown(void)
{
    // The registration holds the context pointer, so it goes first, then the global, and the
    // context itself last.
    syncCmdHandlerUnregister(BV_DD_SERVICE_NAME);
    BvDdBvpServer *c = theService;
    theService = nullptr;
    return bvDdBvpServerDestruct(c);
}

namespace devicedaemon {

int initDeviceBrokerService(Csp *csp)
{
    BvDdBvpServer *c = bvDdBvpServerConstruct(csp, 1);
    if (c == nullptr ||
        syncCmdHandlerRegister(csp, 1, BV_DD_SERVICE_NAME, c, bvDdBvpCmdConstructor,
                               bvDdBvpServerProcessRequest) != 1) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to register DeviceBroker\n");
        // Also reached with a null context, when the construction itself failed.
        bvDdBvpServerDestruct(c);
        return 0;
    }
    if (syncCmdHandlerSetSingleton(1, BV_DD_SERVICE_NAME) != 1) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make DeviceBroker a singleton\n");
        DD_LOG(ZO_PRINTER_ERROR, "Failed to register DeviceBroker\n");
        // The handler is registered with c by now, so it must be withdrawn before c is destructed.
        syncCmdHandlerUnregister(BV_DD_SERVICE_NAME);
        bvDdBvpServerDestruct(c);
        return 0;
    }
    c->flavour = BV_DD_FLAVOUR_DEVICE_DAEMON;
    c->connMgr = serviceConnMgr.load();
    // Clears a stop request left from an earlier run; otherwise a newly registered service would
    // start with the flag already raised.
    serviceStopping.store(false);
    bvDdRelayInstall();
    theService = c;
    DD_LOG(ZO_PRINTER_DEBUG, "########## DeviceBroker registered!\n");
    return 1;
}

void *bvDdBvpCmdConstructor(void *, PlugBuff *)
{
    // A mark and not an address: it must never be dereferenced. processMessage compares against it
    // to recognise a command's first message.
    return reinterpret_cast<void *>(1);
}

int bvDdBvpServerProcessRequest(SyncCmd *cmd, void *context, PlugBuff *first, PlugBuff *)
{
    ThreadState state;
    BvDdLoopOps ops{};
    ops.first = daemonFirst;
    ops.step = daemonStep;
    // Points at this function's stack, so the state lives exactly as long as the call that serves
    // the commands.
    ops.state = &state;
    ops.input = devicedaemon::processMessageFirst;
    ops.disconnect = devicedaemon::processSessionDisconnect;
    ops.stopping = &serviceStopping;
    ops.running = &serviceRunning;
    return bvDdServeCommands(static_cast<BvDdBvpServer *>(context), cmd, first, &ops);
}

void processMessage(BvDdBvpServer *c, SyncCmd *cmd, void **opaque)
{
    // The constructor's mark: the command has not been read before.
    const bool first = *opaque == reinterpret_cast<void *>(1);
    // The mark must go before the read, because bvDdReadMessage receives *opaque and would
    // otherwise be handed 1 as a pointer.
    if (first) {
        *opaque = nullptr;
    }
    devicedaemon::processMessageFirst(c, cmd, opaque, first);
}

// Routes by the first rule that fits, so the order matters. The leading byte decides first (2 for
// KXP, 3 for processMessageFromDevice), then the proxy commands, and only what is left is parsed
// for an OID. A proxy's message is therefore never routed by group.
void processMessageFirst(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, bool firstMessage)
{
    PlugBuff buf;
    BvDdSession *record = nullptr;
    if (!bvDdReadMessage(cmd, *opaque, &buf, &record)) {
        return;
    }
    const uint32_t len = bufLength(&buf);
    const uint8_t *m = bufData(&buf);
    BvpOid oid{};
    if (m[0] == 2) {
        routeKxp(c, cmd, &buf, record);
    } else if (m[0] == 3) {
        processMessageFromDevice(c, cmd, &buf, opaque);
    } else if (cmd == c->proxy8859Conn || cmd == c->proxyUTF8Conn) {
        processDevBrokerProxyMessageFrom(c, cmd, &buf);
    } else if (getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "message too short for its OID, dropped\n");
    } else if ((oid.group == 22 && (oid.index == 5 || oid.index == 10)) ||
               (oid.group == 33 && c->ddhConn == nullptr)) {
        *opaque = record;
        // Besides the two group-22 inits this takes group 33 while no DDH is connected. Once
        // ddhConn is set, the same group goes through routeBvp instead.
        devicedaemon::processConnectionMessageFirst(c, cmd, &buf, opaque, firstMessage);
    } else {
        if (firstMessage) {
            // Read once: no later message may announce a role on it.
            syncCmdSetOpaque(cmd, record);
        }
        routeBvp(c, cmd, &buf, oid, record);
    }
    // The one release for all the branches above: handlers only borrow buf, and a branch that
    // returned early would leak it.
    netPlugReleaseBuff(&buf);
}


} // namespace devicedaemon
