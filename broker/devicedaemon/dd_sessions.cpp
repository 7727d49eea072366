// The device daemon broker's sessions: the roles and device records its
// first messages make, a BVP device's hello, the end of a command with the
// notices a lost device sends, and the DC's device management.
#include <cstdio>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
#include "broker/devicedaemon/dd_event_log.h"
#include "broker/devicedaemon/dd_recorder.h"
#include "broker/devicedaemon/dd_sessions_internal.h"
#include "foundation/base/memory.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_server_utils.h"

namespace devicedaemon {
namespace {

// The device id takes bytes 39 to 42 and the domain id bytes 43 to 46, so a message needs at least
// 47 bytes for both.
constexpr uint32_t kIdsEnd = 47;
constexpr uint32_t kDeviceIdAt = 39;
constexpr uint32_t kDomainIdAt = 43;
// Takes the place of a device state that could not be fetched, so that the redirector's notice
// still goes out.
constexpr const char *kInvalidState = "Invalid!";

// Reads big-endian whatever the host's order: the bytes 00 00 00 0A give 10. The caller must have
// checked that four bytes are there.
uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The text must not be null. The copy includes the terminator, belongs to the caller and is
// released with bvFree; without memory the result is null.
char *copyText(const char *text)
{
    const size_t n = strlen(text);
    auto *copy = static_cast<char *>(bvMalloc(n + 1));
    if (copy != nullptr) {
        memcpy(copy, text, n + 1);
    }
    return copy;
}

// The records of the id index that pass a test, taken under the index's
// mutex and used after it (only this thread changes records).
struct Picked {
    // Allocated by pickRecords and freed by its caller with bvFree; null when the index was empty
    // or memory ran out.
    BvDdSession **records;
    uint32_t count;
    // The slots allocated; it stays 0 when there is no array, so pick stores nothing.
    uint32_t room;
    bool (*wanted)(const BvDdSession *r);
};

int pick(const void *, uint32_t, void *value, uint32_t, void *user)
{
    auto *p = static_cast<Picked *>(user);
    BvDdSession *r = nullptr;
    // The index stores the record's pointer as its value, so the pointer is copied out of the
    // value's bytes.
    memcpy(&r, value, sizeof(r));
    if (r != nullptr && p->count < p->room && p->wanted(r)) {
        p->records[p->count++] = r;
    }
    // A record that fails the test gets the same 1 as one that was taken, so it does not cut the
    // walk short.
    return 1;
}

// Collects first so that the callers can send their messages after the mutex is released. When
// there are no records or no memory, count is 0 and the callers' loops do nothing.
Picked pickRecords(BvDdBvpServer *c, bool (*wanted)(const BvDdSession *r))
{
    Picked p{nullptr, 0, 0, wanted};
    zoMutexLock(c->hashMutex);
    // Counted under the same lock as the walk, so the array has room for each record the walk
    // meets.
    const uint32_t n = bbHashNumElements(c->idHash);
    if (n > 0) {
        p.records = static_cast<BvDdSession **>(bvCalloc(n, sizeof(BvDdSession *)));
        if (p.records != nullptr) {
            p.room = n;
            bbHashForEach(c->idHash, pick, &p);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "no memory to walk the devices\n");
        }
    }
    zoMutexUnlock(c->hashMutex);
    return p;
}

bool completed(const BvDdSession *r)
{
    return r->state == BV_DD_STATE_CONNECTED;
}

// The channel table is what tells an SSH device apart here: deviceInit makes one for kind 2 only.
bool completedWithChannels(const BvDdSession *r)
{
    return r->state == BV_DD_STATE_CONNECTED && r->channelTable != nullptr;
}

// A DC that (re)connects learns every device that is connected.
void announceConnectedDevices(BvDdBvpServer *c)
{
    Picked p = pickRecords(c, completed);
    for (uint32_t i = 0; i < p.count; i++) {
        BvDdSession *r = p.records[i];
        r->connected = 1;
        // The message reaches DDH as well, so when a DC returns DDH hears of each connected device
        // again.
        sendConnectMessage(r->serial, r->domainId, r->deviceId, c);
    }
    bvFree(p.records);
}

// A new 8859-1 proxy learns every SSH device that is connected.
void announceSshDevices(BvDdBvpServer *c)
{
    // The notices go to whatever c->proxy8859Conn names, so the new proxy must hold the role
    // before this runs.
    Picked p = pickRecords(c, completedWithChannels);
    for (uint32_t i = 0; i < p.count; i++) {
        BvDdSession *r = p.records[i];
        sendDeviceConnectionStatus(c->proxy8859Conn, r->domainId, r->deviceId, r->ipAddress, r->cmd, true);
    }
    bvFree(p.records);
}

// Gives a peer's session its role. The DC is handled here because it is tied to its link and must
// be told of the connected devices; the other types go to bvDdTakePeerRole.
void peerInit(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, bool firstMessage)
{
    int32_t type = -1;
    if (!bvDdPeerInitType(c, cmd, buf, firstMessage, &type)) {
        return;
    }
    if (type == BV_DD_SESSION_DC) {
        // A refusal comes before any change, so the present DC keeps its role.
        if (!bvDdOnLink(c, cmd, kDcLocation)) {
            DD_LOG(ZO_PRINTER_ERROR, "DC session init refused: not on the DC link\n");
            return;
        }
        DD_LOG(ZO_PRINTER_DEBUG, "DC session initiated\n");
        int status = 0;
        // The answer goes out before the role is set and the devices are announced, so the DC
        // reads its init answer ahead of any connect notice.
        sendSetInitConnection(cmd, nullptr, &status);
        c->dcConn = cmd;
        syncCmdSetTimeout(cmd, BV_DD_PEER_TIMEOUT_MS);
        announceConnectedDevices(c);
        return;
    }
    const int taken = bvDdTakePeerRole(c, cmd, type);
    // A negative result is a type no role exists for. Only a result of 1 for the 8859-1 proxy
    // leads to the announcements.
    if (taken < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "Session type not supported %d\n", type);
    } else if (taken == 1 && type == BV_DD_SESSION_PROXY_8859) {
        announceSshDevices(c);
    }
}

// Finishes a device's init once bvDdDeviceInit has found or made its record. It hands over
// processSessionDisconnect so that the old command of a returning device ends with its loss
// notices before the new one is recorded.
void deviceInit(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque, BvDdSession *held)
{
    bool created = false;
    BvDdSession *r = bvDdDeviceInit(c, cmd, buf, opaque, held, devicedaemon::processSessionDisconnect, &created);
    if (r == nullptr) {
        return;
    }
    // Only a record that existed before logs a return. For a device with two virtual systems that
    // reconnects, three loss events are followed by three return events.
    if (!created) {
        logVsysConnectionEvents(r, c->csp, true);
    }
    if (r->kind == 1) {
        DD_LOG(ZO_PRINTER_DEBUG, "processOneB for Tpx\n");
        if (r->isFirstConn == 0) {
            bvDdRelay(c, cmd, buf, BV_DD_RELAY_TPX_GET_CONFIG, r);
        }
    } else if (r->kind == 2) {
        DD_LOG(ZO_PRINTER_NOTICE, "processOneA: informing deviceMgr about hvi device [%d %d] connection cmd = %p\n",
               r->domainId, r->deviceId, static_cast<void *>(cmd));
        // The new table is made before the old one is freed, so a failure leaves the record with
        // the table it had. A fresh table also frees the channel numbers that were still taken.
        void *table = sshNewChannelTable();
        if (table == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "devBrkCreateDevice: Failed bvDdSessionConstruct\n");
            return;
        }
        bvFree(r->channelTable);
        r->channelTable = table;
        // An earlier channel opened in UTF-8 may have cleared this, so the next init sets it
        // again.
        r->use8859Proxy = 1;
        // Comes after the table is stored, because completedWithChannels passes over a connected
        // record without one.
        dbNotifyHviDeviceConnection(c, &r);
    }
}

const BvDdConnectionOps kDaemonConnection = {peerInit, deviceInit, true};

// 'r' (6, 4) with a one-row table of the serial, on the DC command.
void sendDcDeleteNotice(BvDdBvpServer *c, const BvDdSession *r)
{
    // A missing DC is not an error for the caller: the notice is dropped and the other notices
    // still go out.
    if (c->dcConn == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "DC connection down, discard disconnect message\n");
        return;
    }
    // The serial is all the message carries, so without one there is nothing to send.
    if (r->serial == nullptr) {
        DD_LOG(ZO_PRINTER_DEBUG, "Null devSn\n");
        return;
    }
    // The index comes first and the group last: this is (6, 4).
    const BvpOid oid{4, 0, 6};
    BvpApiType *api = get_bvp_api_type(&oid);
    if (api == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "get_bvp_api_type\n");
        return;
    }
    BvpArgList *table = created_arg_list();
    BvpArgList *row = table != nullptr ? created_arg_list() : nullptr;
    const bool ok = row != nullptr &&
                    set_string_arg_to_list(row, r->serial, static_cast<int32_t>(strlen(r->serial))) &&
                    set_list_arg_to_list_of_lists(table, row);
    if (!ok) {
        // When ok is false the row never got into the table, so it has to be destroyed apart from
        // it.
        if (row != nullptr) {
            destroy_arg_list(row);
        }
        destroy_arg_list_of_lists(table);
        destroy_bvp_api_type(api);
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make request arg list\n");
        return;
    }
    c->requestIdCounter++;
    BvBvpRequest *req = bvpRequestBuild(BVP_PDU_SET, table, true, &oid, c->requestIdCounter, api);
    if (req == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed  to make close device message\n");
        return;
    }
    int status = 0;
    const int sent = sendRequest(req, c->dcConn, &status);
    bvBvpRequestDestruct(req);
    // Both the result and the status must be 0 for a successful send.
    if (sent == 0 && status == 0) {
        return;
    }
    // A failure is only logged; c->dcConn is cleared when the DC's own command ends.
    if (status == 2) {
        DD_LOG(ZO_PRINTER_ERROR, "DevBroker - DC disconnect \n");
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "send connect message to dc for device %s result %d\n", r->serial, status);
    }
}

// Every notice of a completed device that is gone.
void reportLostDevice(BvDdBvpServer *c, BvDdSession *r)
{
    // Changed first, so a second disconnect of this record would not send the notices again.
    r->state = BV_DD_STATE_DISCONNECTED;
    sendDcDeleteNotice(c, r);
    char devState[BV_DD_DEV_STATE_SIZE] = "";
    // A failed fetch does not stop the notices: the redirector gets "Invalid!" as the state.
    if (bvDevStateGetProxy(c->csp, r->domainId, r->deviceId, devState, sizeof(devState)) != 0) {
        snprintf(devState, sizeof(devState), "%s", kInvalidState);
        DD_LOG(ZO_PRINTER_ERROR, "bvDevStatebvDevStateGetProxy failed\n");
    }
    // An SSH device (kind 2) is reported to the 8859-1 proxy instead of the redirector and the
    // profiler.
    if (r->kind != 2) {
        notifyStatusRedirector(c, r, devState);
    }
    if (r->kind == 1) {
        notifyProfilerMgr(c, r->domainId, r->deviceId, false);
    } else if (r->kind == 2) {
        // The notice carries r->cmd, which is why processSessionDisconnect clears it only after
        // this function returns.
        sendDeviceConnectionStatus(c->proxy8859Conn, r->domainId, r->deviceId, r->ipAddress, r->cmd, false);
    } else {
        notifyProfilerDeviceDown(c, r);
    }
    r->connected = 0;
    DD_LOG(ZO_PRINTER_NOTICE, "NTHCONN: domainId %u, deviceId %u: ** device disconnect **\n", r->domainId,
           r->deviceId);
    // Logs one loss for the device and one for each of its virtual systems: device 10 with 20 and
    // 21 gives three.
    logVsysConnectionEvents(r, c->csp, false);
}

// The device's command goes; the notices of a delete or RMA (never to the
// status redirector, the DC or the log recorder).
void endForManagement(BvDdBvpServer *c, BvDdSession *r, bool rma)
{
    if (r->state == BV_DD_STATE_CONNECTED) {
        if (r->kind == 2) {
            if (rma) {
                sshCleanChannleCmds(r);
                sendDeviceConnectionStatus(c->proxy8859Conn, r->domainId, r->deviceId, r->ipAddress, r->cmd,
                                           false);
            } else {
                sendDeviceConnectionStatus(c->proxy8859Conn, r->domainId, r->deviceId, r->ipAddress, r->cmd,
                                           false);
                sshCleanChannleCmds(r);
            }
        } else if (!rma && r->kind == 1) {
            notifyProfilerMgr(c, r->domainId, r->deviceId, false);
        } else if (!rma) {
            notifyProfilerDeviceDown(c, r);
        }
    }
    // The record lets go of the command before it ends. processSessionDisconnect matches on
    // r->cmd, so it can no longer take this end for a lost device and notify the DC.
    SyncCmd *cmd = r->cmd;
    r->cmd = nullptr;
    bvDdEndCommand(c, cmd);
}

} // namespace

void processConnectionMessageFirst(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                                   bool firstMessage)
{
    DD_LOG(ZO_PRINTER_DEBUG, "processConnectionMessage\n");
    bvDdConnectionMessage(c, cmd, buf, opaque, firstMessage, &kDaemonConnection);
}

// For callers that do not know whether the command was read before: the message counts as its
// first, the only one in which a peer may announce a role.
void processConnectionMessage(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque)
{
    devicedaemon::processConnectionMessageFirst(c, cmd, buf, opaque, true);
}

// Handles a device's hello and returns 0 once the device is connected, otherwise -1. The state is
// set to connected only after the configuration, the DC, the platform and the serial have all been
// checked. The request belongs to this function, so each exit after the parse must destroy it.
int processOneB(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r)
{
    BvBvpRequest *req = buffToRequest(buf, c->responseCache);
    if (req == nullptr) {
        return -1;
    }
    char devState[BV_DD_DEV_STATE_SIZE] = "";
    if (bvNthConnConnect(c, req, r, devState, sizeof(devState), 0) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "BVRD: Failed to get config state\n");
        bvBvpRequestDestruct(req);
        // This clears r->cmd and ends the command, so the caller must not go on using it after the
        // -1.
        devicedaemon::processSessionDisconnect(c, r->cmd, r);
        return -1;
    }
    // Completing a device includes telling the DC, so without a DC the device is disconnected
    // instead.
    if (c->dcConn == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "DC not connected to device broker, pulling down device connection\n");
        bvBvpRequestDestruct(req);
        devicedaemon::processSessionDisconnect(c, r->cmd, r);
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "processOneB\n");
    if ((r->platform == nullptr || r->osVersion == nullptr) && queryDevicePlatform(c, r) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to query device table\n");
        DD_LOG(ZO_PRINTER_ERROR, "Failed  process oneb\n");
        bvBvpRequestDestruct(req);
        return -1;
    }
    // Arguments count from 0: the hello holds a byte, then the serial, then the OS version.
    const char *serial = bvDdArgText(req->argList, 1);
    if (serial == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to get serial \n");
        DD_LOG(ZO_PRINTER_ERROR, "Failed  process oneb\n");
        bvBvpRequestDestruct(req);
        return -1;
    }
    // A serial already in the record stays, whatever the hello says. An RMA clears it, so the next
    // hello can set a new one. The copy is needed because the request is destroyed below.
    if (r->serial == nullptr) {
        r->serial = copyText(serial);
    }
    // The record of a returning device says disconnected up to here; now a new DC will be told of
    // it again.
    r->state = BV_DD_STATE_CONNECTED;
    if (r->kind != 2) {
        notifyStatusRedirector(c, r, devState);
    }
    addDeviceSerial(c, &r);
    sendRootVsys(static_cast<int32_t>(r->deviceId), static_cast<int32_t>(r->domainId), r->serial, r->cmd);
    sendConnectMessage(r->serial, r->domainId, r->deviceId, c);
    bvBvpRequestDestruct(req);
    return 0;
}

// Works out what the ended command was, and the first match decides: a peer's role, one of an SSH
// device's channels, or the device's main command. Whatever it was, even unknown, the command is
// ended at the bottom.
void processSessionDisconnect(BvDdBvpServer *c, SyncCmd *cmd, BvDdSession *r)
{
    if (cmd == nullptr) {
        return;
    }
    // The role is cleared at once, so later messages see that the DC is gone instead of using its
    // ended command.
    if (cmd == c->dcConn) {
        c->dcConn = nullptr;
        DD_LOG(ZO_PRINTER_WARN, "dc disconnect\n");
    } else if (cmd == c->ddhConn) {
        c->ddhConn = nullptr;
        DD_LOG(ZO_PRINTER_WARN, "ddh disconnect\n");
    } else if (cmd == c->logMgrConn) {
        c->logMgrConn = nullptr;
        DD_LOG(ZO_PRINTER_WARN, "log manager disconnect\n");
    } else if (cmd == c->proxy8859Conn || cmd == c->proxyUTF8Conn) {
        DD_LOG(ZO_PRINTER_WARN, "devBroker Proxy disconnect\n");
    } else if (r != nullptr && r->cmd != cmd && sshForgetChannelCmd(r, cmd) == 1) {
        // One of an SSH device's netconf channels ended on its own: its
        // number is free again and the device stays.
    } else if (r == nullptr || r->cmd == nullptr || r->cmd != cmd) {
        DD_LOG(ZO_PRINTER_INFO, "Null device session?!\n");
    } else {
        // The notices come before the channels are cleaned and r->cmd is cleared, since they still
        // read the command from the record.
        if (r->state == BV_DD_STATE_CONNECTED) {
            reportLostDevice(c, r);
        }
        if (r->kind == 2) {
            sshCleanChannleCmds(r);
        }
        r->cmd = nullptr;
    }
    // Every other role and record that still names the command lets go too.
    bvDdEndCommand(c, cmd);
}

// Handles the DC's delete (index 2) and RMA (index 11). A delete ends the command and frees the
// record; an RMA keeps the record but clears its serial, ready for the next hello.
void processDeviceManagement(BvDdBvpServer *c, PlugBuff *buf)
{
    const auto *m = static_cast<const uint8_t *>(buf->dataStart);
    const auto len = static_cast<uint32_t>(plugBuffDataLength(buf));
    BvpOid oid{};
    // Must come before the ids are read: a message of 46 bytes lacks the last byte of the domain
    // id and is dropped.
    if (len < kIdsEnd || getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "device management message too short for its ids, dropped\n");
        return;
    }
    const uint32_t deviceId = get32(m + kDeviceIdAt);
    const uint32_t domainId = get32(m + kDomainIdAt);
    if (oid.index == 2) {
        // Done before the lookup, so the parser is dropped even when the daemon has no record of
        // the device.
        bvDdDeleteHviDevParser(domainId, deviceId);
        BvDdSession *r = findDevSession(c, deviceId, domainId);
        if (r == nullptr) {
            return;
        }
        // A record that still holds a command is not freed under it.
        if (r->cmd != nullptr) {
            endForManagement(c, r, false);
        }
        // A record without a serial is kept after its command ended, and the device's next init
        // finds it again.
        if (r->serial == nullptr) {
            DD_LOG(ZO_PRINTER_WARN, "Incomplete dds state when delete\n");
            return;
        }
        if (r->kind == 2) {
            // No channel session may outlive the record it names.
            sshCleanChannleCmds(r);
        }
        // The record is freed here, so r must not be used afterwards.
        bvDdForgetDevice(c, r);
    } else if (oid.index == 11) {
        BvDdSession *r = findDevSession(c, deviceId, domainId);
        if (r == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "No dds for device id/domainId : %d/%d\n", deviceId, domainId);
            return;
        }
        // processOneB stores a hello's serial only when the record has none, so this is what lets
        // the next hello bring a new one.
        bvFree(r->serial);
        r->serial = nullptr;
        // In any other state only the serial goes, and a command the record holds stays.
        if (r->state == BV_DD_STATE_CONNECTED && r->cmd != nullptr) {
            endForManagement(c, r, true);
        }
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "interface not supported\n");
    }
}

}  // namespace devicedaemon
