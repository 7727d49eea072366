// TPX devices in the device daemon's broker: the configuration answer that
// completes them, their profiler frames to the profiler manager and packet
// data to the log manager, and the requests of the PM and the log manager
// to the devices as KXP frames.
#include "broker/devicedaemon/dd_tpx_internal.h"

#include <cstdio>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "session/bvp/bvp_server_utils.h"

namespace devicedaemon {

namespace {

// A KXP frame starts with this many head bytes and its payload follows. The fourth head byte,
// f[3], is the one processMessageProfiler tests, and f[4] and f[5] are already payload.
constexpr uint32_t kKxpHeadBytes = 4;
// Request id, OID and the two ids of a BVP request lie before this offset;
// a request's byte array (argument 2) starts with its length word there.
constexpr uint32_t kIdsEnd = 47;
// Both ids are four-byte words lying back to back, device first: 39 to 42 and 43 to 46. They end
// at kIdsEnd, so one length check against 47 covers both reads.
constexpr uint32_t kDeviceIdAt = 39;
constexpr uint32_t kDomainIdAt = 43;
// This is kIdsEnd plus the four bytes of the array's length word, 47 + 4 = 51. It has to move
// together with kIdsEnd.
constexpr uint32_t kPmMessageIdAt = 51;
constexpr size_t kDevStateSize = BV_DD_DEV_STATE_SIZE;
// The complete frame that notifyProfilerDeviceDown passes on as if the device itself had sent it.
constexpr uint8_t kDeviceDown[16] = {0x02, 0x00, 0x00, 0x09, 0x00, 0x01, 0x40, 0x0C,
                                     0xC6, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// A read-only view that carries no length: check bufLength before indexing into it.
const uint8_t *bufData(const PlugBuff *buf)
{
    return static_cast<const uint8_t *>(buf->dataStart);
}

uint32_t bufLength(const PlugBuff *buf)
{
    return static_cast<uint32_t>(plugBuffDataLength(buf));
}

// Copies the text with its terminator into memory from bvMalloc, so the copy can replace a session
// string that is released with bvFree. Returns null when the allocation fails; text itself must
// not be null.
char *copyText(const char *text)
{
    const size_t n = strlen(text) + 1;
    auto *out = static_cast<char *>(bvMalloc(n));
    if (out != nullptr) {
        memcpy(out, text, n);
    }
    return out;
}

// Aborts a failed profiler or log-manager command after dropping every
// reference to it.
void abortPeer(BvDdBvpServer *c, SyncCmd *cmd)
{
    // The references go first, so that nothing in the broker still leads to the command once it is
    // aborted. Callers pass a local copy of the pointer, because the field it came from is among
    // those references.
    bvDdForgetCommand(c, cmd);
    syncCmdAbort(cmd, DD_PROFILER_ABORT_CAUSE);
}

// The completion of a TPX device whose configuration was stored: its
// serial and platform from the database, state 0, its indexes and every
// notice of a completed device.
int completeTpx(BvDdBvpServer *c, BvDdSession *r)
{
    const uint32_t dom = r->domainId;
    const uint32_t dev = r->deviceId;
    // A missing serial does not fail the completion: a placeholder takes its place and the device
    // goes on to connect.
    if (queryDeviceSerial(c, r) != 0) {
        // Every such device shares this serial: the index leads to the one
        // completed last.
        DD_LOG(ZO_PRINTER_ERROR, "TPX serial number not known for device!\n");
        char *placeholder = copyText(DD_TPX_UNKNOWN_SERIAL);
        if (placeholder == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessageConfig: processResponseOneBForTpx returned error for device[%u %u]\n",
                   dev, dom);
            return -1;
        }
        // The old serial is freed only once the copy exists, so a failed allocation leaves the
        // session with the serial it had.
        bvFree(r->serial);
        r->serial = placeholder;
    }
    // The database is asked only if the platform or the OS version is missing. This is the last
    // step that can fail, and it comes before the state changes, so a failure leaves no
    // half-announced device behind.
    if ((r->platform == nullptr || r->osVersion == nullptr) && queryDevicePlatform(c, r) != 0) {
        // The device stays pending with its command; its timer ends it.
        DD_LOG(ZO_PRINTER_ERROR, "Failed to query device table for prcessOnB\n");
        DD_LOG(ZO_PRINTER_ERROR, "processMessageConfig: processResponseOneBForTpx returned error for device[%u %u]\n",
               dev, dom);
        return -1;
    }
    // From here on processMessagePM accepts requests for the device, and processMessageConfig
    // relays further configuration frames instead of completing it again. The serial and platform
    // must be settled by now, since the notices and indexes below follow directly.
    r->state = BV_DD_STATE_CONNECTED;
    char devState[kDevStateSize] = "";
    // A failed lookup is not fatal. The text "Invalid!" then stands for the device state, both in
    // the status notice and in the connect event at the end.
    if (bvDevStateGetProxy(c->csp, dom, dev, devState, kDevStateSize) != 0) {
        snprintf(devState, sizeof(devState), "%s", "Invalid!");
        DD_LOG(ZO_PRINTER_ERROR, "bvDevStatebvDevStateGetProxy failed\n");
    }
    notifyStatusRedirector(c, r, devState);
    notifyProfilerMgr(c, dom, dev, true);
    addDeviceSerial(c, &r);
    addDevSession(c, &r);
    sendRootVsys(static_cast<int32_t>(dev), static_cast<int32_t>(dom), r->serial, r->cmd);
    sendConnectMessage(r->serial, dom, dev, c);
    DD_LOG(ZO_PRINTER_NOTICE, "NTHCONN TLS: domainId %u, deviceId %u, serial %s: ** Complete Nth Conn Success **\n",
           dom, dev, r->serial);
    bvDevStateEventProxy(c->csp, dom, dev, "7Q_Dev_Connect", devState, kDevStateSize);
    return 0;
}

// The frame of a group-42 request for a BVP or SSH device: the head
// {2, 0, 0, 9} and the request's byte array, at most 512 bytes.
int convertParvexiMsgToDevice(BvDdBvpServer *c, PlugBuff *message, PlugBuff *out)
{
    const char *bytes = nullptr;
    int32_t n = 0;
    BvBvpRequest *req = bvDdRequestBytes(c, message, "PM request without its byte array\n", &bytes, &n);
    if (req == nullptr) {
        return -1;
    }
    int rc = -1;
    // The cast turns a negative length into a very large one, so this single test refuses both. A
    // length of 512 still passes and gives a frame of 516 bytes with its head.
    if (static_cast<uint32_t>(n) > DD_PM_PAYLOAD_MAX) {
        DD_LOG(ZO_PRINTER_ERROR, " Error in message size %d > %d: QRM -> Parvexi\n", n,
               static_cast<int>(DD_PM_PAYLOAD_MAX));
    } else {
        const uint8_t head[kKxpHeadBytes] = {2, 0, 0, 9};
        // The frame is built while the request still exists; the request is released only
        // afterwards, on success and on failure alike.
        rc = bvDdMakeBuff(out, kKxpHeadBytes + DD_PM_PAYLOAD_MAX, head, kKxpHeadBytes, bytes,
                      static_cast<uint32_t>(n))
                 ? 0
                 : -1;
    }
    bvBvpRequestDestruct(req);
    return rc;
}

// The KXP frame a PM or log-manager request becomes for its device; 0 or -1
// with its trace.
int pmFrame(BvDdBvpServer *c, PlugBuff *message, const BvpOid &oid, const BvDdSession *r, PlugBuff *frame)
{
    const uint8_t *m = bufData(message);
    const uint32_t len = bufLength(message);
    // Log-manager requests are converted the same way for every device kind, with the fixed kind
    // 10; the checks on r->kind below apply to profiler requests alone.
    if (oid.group == DD_GROUP_LOG_MANAGER) {
        if (convertTPXMgsToDevice(c, message, frame, 10) != 0) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: convertTPXMgsToDevice for log packet data failed\n");
            return -1;
        }
        return 0;
    }
    if (oid.group != DD_GROUP_PROFILER) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: unknown BVP group %d\n", oid.group);
        return -1;
    }
    if (r->kind == 1) {
        // The message id is the byte array's first word: the array's
        // length word lies just before it.
        if (len < kPmMessageIdAt + 4 || ddGet32(m + kIdsEnd) < 4) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: request too short for its message id, dropped\n");
            return -1;
        }
        const uint32_t id = ddGet32(m + kPmMessageIdAt);
        DD_LOG(ZO_PRINTER_NOTICE, "KXP messageId = %x\n", id);
        // Message id 1 becomes kind 8 and id 3 becomes kind 11. Any other id is refused, so the
        // initial 0 never reaches the conversion.
        int8_t kind = 0;
        if (id == 1) {
            kind = 8;
        } else if (id == 3) {
            kind = 11;
            DD_LOG(ZO_PRINTER_DEBUG, "processMessagePM: Requesting avt data with opcode %x\n", 11);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: Wrong Opcode\n");
            return -1;
        }
        if (convertTPXMgsToDevice(c, message, frame, kind) != 0) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: convertTPXMgsToDevice for PM failed\n");
            return -1;
        }
        return 0;
    }
    // These kinds get the request's bytes unchanged behind a fixed head, with no look at a message
    // id.
    if (r->kind == 0 || r->kind == 2) {
        if (convertParvexiMsgToDevice(c, message, frame) != 0) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: call to convertParvexiMsgToDevice failed\n");
            return -1;
        }
        return 0;
    }
    DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: invalid device type = %d for device [%u %u]\n",
           static_cast<int>(r->kind), r->domainId, r->deviceId);
    return -1;
}

} // namespace

// Wraps a device frame as a request for one of the two peers. The group names the receiver:
// DD_GROUP_PROFILER for the profiler manager, DD_GROUP_LOG_MANAGER for the log manager.
int convertTPXPalvoxaMgsFromDevice(PlugBuff *frame, BvDdSession *record, PlugBuff *out, uint16_t group)
{
    return bvDdKxpToRequest(frame, record, out, group, 0);
}

// Handles a configuration frame according to how far the device has come: a connected one has it
// relayed, a pending TPX device is completed by it. Returns 0 when the frame was relayed or
// accepted and -1 otherwise.
int processMessageConfig(BvDdBvpServer *c, PlugBuff *frame, BvDdSession *r)
{
    if (r == nullptr) {
        return -1;
    }
    // This test precedes the one on the kind, so a connected device of any kind has its
    // configuration frames relayed.
    if (r->state == BV_DD_STATE_CONNECTED) {
        bvDdKxpToPeer(c, frame, r, 40);
        return 0;
    }
    if (r->kind != 1) {
        // Only a TPX device completes through its configuration; any other
        // would skip its hello and the checks that refused it.
        DD_LOG(ZO_PRINTER_ERROR, "processMessageConfig: device [%u %u] of kind %u is no TPX device, answer dropped\n",
               r->domainId, r->deviceId, r->kind);
        return -1;
    }
    // The result has three outcomes: above 0 the call ends well with the device still pending,
    // below 0 the configuration has failed and the session's disconnect routine is handed over,
    // and exactly 0 leads on to completion.
    const int answer = bvDdTpxConfigAnswer(c, frame, r);
    if (answer > 0) {
        return 0;
    }
    if (answer < 0) {
        bvDdTpxConfigFailed(c, r, devicedaemon::processSessionDisconnect);
        return -1;
    }
    // Checked before completeTpx, so that without this connection the device is neither marked
    // connected nor entered in the indexes.
    if (c->dcConn == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "DC not connected to device broker, pulling down device connection\n");
        devicedaemon::processSessionDisconnect(c, r->cmd, r);
        DD_LOG(ZO_PRINTER_ERROR, "processMessageConfig: processResponseOneBForTpx returned error for device[%u %u]\n",
               r->deviceId, r->domainId);
        return -1;
    }
    return completeTpx(c, r);
}

// Sends a device frame to the profiler manager over one shared command, which is started on
// demand. The frame stays the caller's. The result is -1 for a null session, a failed conversion
// or a failed start; a write that fails without a new start still gives 0.
int processMessageProfiler(BvDdBvpServer *c, PlugBuff *frame, BvDdSession *r)
{
    if (r == nullptr) {
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "TPX device to PM request: %d deviceId: %d domainId:\n", r->deviceId, r->domainId);
    const uint8_t *f = bufData(frame);
    const uint32_t len = bufLength(frame);
    // Used for the trace only. Six bytes are required before f[3] to f[5] are read, and the number
    // is big-endian: bytes 1 and 2 give 1 * 256 + 2 = 258.
    if (len >= kKxpHeadBytes + 2 && f[3] == 9) {
        DD_LOG(ZO_PRINTER_DEBUG, "processMessageProfiler: threat-flow chunk  sequence number = %d\n",
               static_cast<int>(f[4]) << 8 | f[5]);
    }
    PlugBuff message;
    zeroPlugBuff(&message);
    if (convertTPXPalvoxaMgsFromDevice(frame, r, &message, DD_GROUP_PROFILER) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageProfiler: call to convertTPXPalvoxaMgsFromDevice failed\n");
        return -1;
    }
    int rc = 0;
    // With no command yet, the write is skipped and the message goes out with a new one.
    bool sendAgain = c->profilerCmd == nullptr;
    if (c->profilerCmd != nullptr) {
        SyncCmd *cmd = c->profilerCmd;
        const uint32_t w = syncCmdWrite(cmd, &message);
        if (w == 1) {
            DD_LOG(ZO_PRINTER_ERROR, "Timed out while trying to send response\n");
        } else if (w == 2) {
            // The session broke: once more, on a new one.
            DD_LOG(ZO_PRINTER_NOTICE, "Sync command disconnect: response incomplete\n");
            sendAgain = true;
        } else if (w != 0) {
            DD_LOG(ZO_PRINTER_WARN, "Sync command syncCmdQueued: response incomplete\n");
        }
        // Any failed write ends the command, and this must happen before a replacement is stored
        // in c->profilerCmd. After a result other than 2 no new one is started here; the next
        // frame does that.
        if (w != 0) {
            abortPeer(c, cmd);
        }
    }
    if (sendAgain) {
        DD_LOG(ZO_PRINTER_NOTICE, "processMessageProfiler: Creating profilerCmdObj ...\n");
        // The message travels with the start itself, so no separate write follows. A null result
        // leaves the field empty and the next frame tries again.
        c->profilerCmd = syncCmdStart(c->csp, DD_PROFILER_LOCATION, 1, DD_PROFILER_SERVICE, &message);
        if (c->profilerCmd == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "processProfilerSyncCmdSart: failed to create profiler cmd object\n");
            rc = -1;
        }
    }
    netPlugReleaseBuff(&message);
    return rc;
}

// Tells the profiler manager that a device is gone by sending a fixed frame down the path of real
// device frames. The session must still exist, because its ids go into the request. Always returns
// 0: a notice that cannot be sent does not hold up the caller.
int notifyProfilerDeviceDown(BvDdBvpServer *c, BvDdSession *r)
{
    PlugBuff frame;
    if (!bvDdMakeBuff(&frame, DD_DEVICE_DOWN_BUFF_SIZE - static_cast<uint32_t>(BV_DD_HEADROOM), kDeviceDown, sizeof(kDeviceDown), nullptr,
                  0)) {
        DD_LOG(ZO_PRINTER_ERROR, "notifyProfilerDeviceDown: no buffer for the device-down frame\n");
        return 0;
    }
    processMessageProfiler(c, &frame, r);
    netPlugReleaseBuff(&frame);
    return 0;
}

// Sends packet data to the log manager. Unlike the profiler path it never starts a command:
// without a connection the data is dropped, and only a write result of 0 returns 0.
int processMessagePacketData(BvDdBvpServer *c, PlugBuff *frame, BvDdSession *r)
{
    if (r == nullptr) {
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "TPX device to log manager packet data: %d deviceId: %d domainId:\n", r->deviceId,
           r->domainId);
    PlugBuff message;
    zeroPlugBuff(&message);
    if (convertTPXPalvoxaMgsFromDevice(frame, r, &message, DD_GROUP_LOG_MANAGER) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessagePacketData: call to convertTPXPalvoxaMgsFromDevice failed\n");
        return -1;
    }
    int rc = -1;
    if (c->logMgrConn == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessagePacketData: logMgrConn is NULL, packet data dropped\n");
    } else {
        SyncCmd *cmd = c->logMgrConn;
        const uint32_t w = syncCmdWrite(cmd, &message);
        if (w == 0) {
            rc = 0;
        } else {
            if (w == 1) {
                DD_LOG(ZO_PRINTER_ERROR, "Timed out while trying to send response\n");
            } else if (w == 2) {
                // No new command: the next group-43 sender becomes the log manager.
                DD_LOG(ZO_PRINTER_NOTICE, "Sync command disconnect: response incomplete\n");
            } else {
                DD_LOG(ZO_PRINTER_WARN, "Sync command syncCmdQueued: response incomplete\n");
            }
            abortPeer(c, cmd);
        }
    }
    netPlugReleaseBuff(&message);
    return rc;
}

// Carries a request from a peer to the device it names: the ids are read from fixed offsets, the
// session is looked up, the request is converted and the frame is written to the session's
// command. The message is not released here.
int processMessagePM(BvDdBvpServer *c, PlugBuff *message)
{
    const uint8_t *m = bufData(message);
    const uint32_t len = bufLength(message);
    BvpOid oid{};
    // The length is tested first, so the id reads below stay within the buffer.
    if (len < kIdsEnd || getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: request too short for its device ids, dropped\n");
        return -1;
    }
    const uint32_t deviceId = ddGet32(m + kDeviceIdAt);
    const uint32_t domainId = ddGet32(m + kDomainIdAt);
    DD_LOG(ZO_PRINTER_DEBUG, "PM to TPX device request: deviceId: %d domainId: %d\n", deviceId, domainId);
    BvDdSession *r = findDevSession(c, deviceId, domainId);
    DD_LOG(ZO_PRINTER_DEBUG, "processMessagePM: dds=%p, reason=%d\n", static_cast<void *>(r),
           r != nullptr ? r->state : -1);
    // A session that is still pending is refused like an unknown one, since requests may go only
    // to a device whose completion has run.
    if (r == nullptr || r->state != BV_DD_STATE_CONNECTED) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessagePM: Device not connected for domainId %u, deviceId %u\n", domainId,
               deviceId);
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "devbroker: PM->TPX raw payload");
    PlugBuff frame;
    // Needed because pmFrame can fail before it touches the frame, for example on an unknown
    // group, and the release that follows would otherwise work on uninitialised fields.
    zeroPlugBuff(&frame);
    if (pmFrame(c, message, oid, r, &frame) != 0) {
        netPlugReleaseBuff(&frame);
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "devbroker: PM->TPX converted payload");
    int rc = -1;
    if (r->kind == 2 && sshChannelCommand(r, DD_PROFILER_CHANNEL) == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "processMessagePM: command object for device [%u %u], type = %d is null\n",
               domainId, deviceId, static_cast<int>(r->kind));
    } else if (r->cmd == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "processMessagePM: session to device [%u %u] does not exist\n", domainId, deviceId);
    } else {
        // Unlike a failed write to the profiler or log manager, a failed one here does not abort
        // the command; the caller just gets -1.
        const uint32_t w = syncCmdWrite(r->cmd, &frame);
        if (w == 0) {
            DD_LOG(ZO_PRINTER_DEBUG, "PM to device: deviceId: %d domainId %d\n", deviceId, domainId);
            rc = 0;
        } else if (w == 1) {
            DD_LOG(ZO_PRINTER_NOTICE, "PM Message Queued to Device %u %u\n", deviceId, domainId);
            rc = 0;
        }
    }
    netPlugReleaseBuff(&frame);
    return rc;
}

}  // namespace devicedaemon
