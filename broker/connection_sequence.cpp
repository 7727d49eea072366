// Roles and device records from the first messages, the hello, the end of
// a command, and the routing of everything read afterwards.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "foundation/base/zo_string.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_server_utils.h"

// While this is null, bvDdRelay drops each message with a debug line.
BvDdRelayHook bvDdRelayHook = nullptr;

namespace {

const uint8_t *bufData(const PlugBuff *buf)
{
    return static_cast<const uint8_t *>(buf->dataStart);
}

uint32_t bufLength(const PlugBuff *buf)
{
    return static_cast<uint32_t>(plugBuffDataLength(buf));
}

// Accepts int, byte and short items. On an absent item or another kind it leaves *value untouched,
// so a caller can preset a default, as bvDdPeerInitType does with -1.
bool argInt(const BvpArgList *list, int index, int32_t *value)
{
    const BvpArgItem *item = get_item_from_arg_list(list, index);
    if (item == nullptr || (item->kind != BVP_ARG_INT && item->kind != BVP_ARG_BYTE &&
                            item->kind != BVP_ARG_SHORT)) {
        return false;
    }
    *value = item->value;
    return true;
}

// The copy belongs to the caller and is released with bvFree. Null means either a null input or a
// failed allocation.
char *copyText(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = strlen(text);
    auto *copy = static_cast<char *>(bvMalloc(n + 1));
    if (copy != nullptr) {
        memcpy(copy, text, n + 1);
    }
    return copy;
}

struct LinkWalk {
    uint32_t link;
    SyncCmd *cmd;
    bool found;
};

// The hash value is the bytes of a record pointer, hence the memcpy. Links are compared by the low
// 24 bits of their handles, and the asking command is skipped so that it does not count itself.
int linkHasDevice(const void *, uint32_t, void *value, uint32_t, void *user)
{
    auto *w = static_cast<LinkWalk *>(user);
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    if (r != nullptr && r->cmd != nullptr && r->cmd != w->cmd &&
        (syncCmdGetLinkHandle(r->cmd) & 0xFFFFFF) == w->link) {
        w->found = true;
        return 0;
    }
    return 1;
}

// Whether another command on the same link holds a device record.
bool linkCarriesDevices(BvDdBvpServer *c, SyncCmd *cmd)
{
    LinkWalk w{syncCmdGetLinkHandle(cmd) & 0xFFFFFF, cmd, false};
    // The mutex is held for the whole walk, so the callback must not call anything that takes
    // hashMutex again.
    zoMutexLock(c->hashMutex);
    bbHashForEach(c->idHash, linkHasDevice, &w);
    zoMutexUnlock(c->hashMutex);
    return w.found;
}

// Visits all records instead of stopping at a match, so no record is left pointing at the command.
// The records themselves stay in the hash.
int clearCmd(const void *, uint32_t, void *value, uint32_t, void *user)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    if (r != nullptr && r->cmd == user) {
        r->cmd = nullptr;
    }
    return 1;
}

// Covers DDH, DC and the two proxies but not the log manager, which bvDdDeviceInit therefore tests
// separately. bvDdConnectionMessage also uses it after a peer init to learn whether a role was
// granted.
bool isPeerCommand(BvDdBvpServer *c, SyncCmd *cmd)
{
    return cmd == c->ddhConn || cmd == c->dcConn || cmd == c->proxy8859Conn ||
           cmd == c->proxyUTF8Conn;
}

// What a device command named in its first device init. The link handle
// guards against a command freed without passing here whose address a
// later command reuses.
struct DeviceCmdIds {
    uint32_t deviceId;
    uint32_t domainId;
    uint32_t linkHandle;
};

// The key is the command's address, not its contents. If the stored link handle differs from the
// command's present one, the entry belongs to an earlier command at that address; it is removed
// and the command counts as unmarked.
bool deviceCmdIds(BvDdBvpServer *c, SyncCmd *cmd, DeviceCmdIds *out)
{
    if (c->deviceCmdHash == nullptr) {
        return false;
    }
    void *value = nullptr;
    if (bbHashFind(c->deviceCmdHash, &cmd, sizeof(cmd), &value, nullptr) != 0 || value == nullptr) {
        return false;
    }
    memcpy(out, value, sizeof(*out));
    if (out->linkHandle != syncCmdGetLinkHandle(cmd)) {
        bbHashRemove(c->deviceCmdHash, &cmd, sizeof(cmd), nullptr, nullptr);
        return false;
    }
    return true;
}

// The first device named wins: a command that already has an entry keeps it. The lookup also
// clears a stale entry, so the insert below meets no leftover for this address. A failed insert is
// only logged and leaves the command unmarked.
void markDeviceCmd(BvDdBvpServer *c, SyncCmd *cmd, uint32_t deviceId, uint32_t domainId)
{
    DeviceCmdIds ids{};
    if (c->deviceCmdHash == nullptr || deviceCmdIds(c, cmd, &ids)) {
        return;
    }
    ids = DeviceCmdIds{deviceId, domainId, syncCmdGetLinkHandle(cmd)};
    if (bbHashInsert(c->deviceCmdHash, &cmd, sizeof(cmd), &ids, sizeof(ids)) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "bbHashInsert\n");
    }
}

// Peer init of the adapter flavour. The result of bvDdTakePeerRole decides what follows: negative
// is an unknown type and is logged here, 0 is a refusal already logged there, and 1 for the 8859-1
// proxy starts the notification walk.
void processJavaConnection(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, bool firstMessage)
{
    int32_t type = -1;
    if (!bvDdPeerInitType(c, cmd, buf, firstMessage, &type)) {
        return;
    }
    const int taken = bvDdTakePeerRole(c, cmd, type);
    if (taken < 0) {
        // 6, the device daemon's DC, included.
        DD_LOG(ZO_PRINTER_ERROR, "Session type not supported %d\n", type);
    } else if (taken == 1 && type == BV_DD_SESSION_PROXY_8859) {
        bvDdConnectNotificationWalkAll(c);
    }
}

// 'q' (33, 2) [deviceId, domainId, 0, "Reboot Success"] on the DDH command;
// true when it went out.
bool sendRebootSuccess(BvDdBvpServer *c, BvDdSession *r)
{
    if (c->ddhConn == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "No ddh connection\n");
        return false;
    }
    BvpOid oid{2, 0, 33};
    BvpApiType *api = get_bvp_api_type(&oid);
    if (api == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Null api type\n");
        return false;
    }
    BvpArgList *list = created_arg_list();
    if (list == nullptr) {
        destroy_bvp_api_type(api);
        DD_LOG(ZO_PRINTER_ERROR, "Null arglist\n");
        return false;
    }
    // The 14 is the length of "Reboot Success" without its terminator. A failed append stops the
    // chain, and the list and the API type still have to be destroyed here.
    const bool ok = set_int_arg_to_list(list, static_cast<int32_t>(r->deviceId)) &&
                    set_int_arg_to_list(list, static_cast<int32_t>(r->domainId)) &&
                    set_int_arg_to_list(list, 0) && set_string_arg_to_list(list, "Reboot Success", 14);
    if (!ok) {
        destroy_arg_list(list);
        destroy_bvp_api_type(api);
        DD_LOG(ZO_PRINTER_ERROR, "Null arglist\n");
        return false;
    }
    // Sent as a response under the stored request id, so that DDH can match it to its reboot
    // request. List and type are handed over to the build, so neither is destroyed here
    // afterwards, even when it returns null.
    BvBvpRequest *req = bvpRequestBuild(BVP_PDU_RESPONSE, list, false, &oid,
                                        static_cast<uint32_t>(r->rebootRequestId), api);
    if (req == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Null request\n");
        return false;
    }
    int status = 0;
    // Both the return value and the write status must be 0 to count as sent. The request is
    // destroyed in either case, and status 2 is reported as a lost connection.
    const int sent = sendRequest(req, c->ddhConn, &status);
    bvBvpRequestDestruct(req);
    if (sent == 0 && status == 0) {
        return true;
    }
    if (status == 2) {
        DD_LOG(ZO_PRINTER_ERROR, "DevBroker - DDH connection Lost \n");
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "Send setInitConnection message to DDH result %d \n", status);
    }
    return false;
}

// bvDdDeviceInit finds or creates the record and, for a returning device, ends the old command
// through processSessionDisconnect. Only a record of kind 1 that is not on its first connection
// goes on to have its configuration fetched through the relay.
void processOneA(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque, BvDdSession *held)
{
    BvDdSession *record = bvDdDeviceInit(c, cmd, buf, opaque, held, processSessionDisconnect, nullptr);
    if (record != nullptr && record->kind == 1) {
        DD_LOG(ZO_PRINTER_DEBUG, "processOneB for Tpx\n");
        if (record->isFirstConn == 0) {
            bvDdRelay(c, cmd, buf, BV_DD_RELAY_TPX_GET_CONFIG, record);
        }
    }
}

// The final false means that DDH requests which are not GETs are logged when dropped.
const BvDdConnectionOps kAdapterConnection = {processJavaConnection, processOneA, false};

} // namespace

// Compares only the low 24 bits of the two handles. A route of 0 means that the location has no
// link; without that test a command whose low bits are 0 would match it.
bool bvDdOnLink(BvDdBvpServer *c, SyncCmd *cmd, const char *location)
{
    const uint32_t route = cspRouteLocation(c->csp, location) & 0xFFFFFF;
    return route != 0 && (syncCmdGetLinkHandle(cmd) & 0xFFFFFF) == route;
}

bool bvDdOnDdhLink(BvDdBvpServer *c, SyncCmd *cmd)
{
    return bvDdOnLink(c, cmd, BV_DD_DDH_LOCATION);
}

namespace {

// DDH's command becomes the broker's. DDH honours each session's XOFF, and
// the broker's own requests to DDH are answered over the same link: were a
// deep queue of DDH's messages to turn the link's input off while the broker
// waits for such an answer, both would wait for the request's time-out.
void adoptDdhCommand(BvDdBvpServer *c, SyncCmd *cmd)
{
    // Requests from DDH can call this again for the same command, so input is kept on only when
    // the command changes. A failure there gives a warning and the command is adopted all the
    // same.
    if (c->ddhConn != cmd) {
        const uint32_t link = syncCmdGetLinkHandle(cmd);
        if (cspTransportKeepInput(c->csp, link) != 0) {
            DD_LOG(ZO_PRINTER_WARN, "DDH link %08x not found to keep its input on\n", link);
        }
    }
    c->ddhConn = cmd;
}

} // namespace

// The buffer stays with the caller. processMessageRouted releases it as soon as this returns, so a
// hook that needs the data later has to copy it.
void bvDdRelay(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, BvDdRelayKind kind, BvDdSession *record)
{
    if (bvDdRelayHook != nullptr) {
        bvDdRelayHook(c, cmd, buf, kind, record);
    } else {
        DD_LOG(ZO_PRINTER_DEBUG, "no relay for message kind %d, dropped\n", static_cast<int>(kind));
    }
}

// Null means absent or not text, while "" means a text item without data. The pointer leads into
// the argument list, so it is valid only until the request is destroyed.
const char *bvDdArgText(const BvpArgList *list, int index)
{
    const BvpArgItem *item = get_item_from_arg_list(list, index);
    if (item == nullptr || (item->kind != BVP_ARG_STRING && item->kind != BVP_ARG_DEV_SN)) {
        return nullptr;
    }
    return item->data != nullptr ? item->data : "";
}

// True means that the init could be read, not that its type is known. *type is written only once
// the message has passed the checks and been parsed.
bool bvDdPeerInitType(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, bool firstMessage, int32_t *type)
{
    DeviceCmdIds ids{};
    // A peer has to introduce itself with its first message, on a link where no other command
    // holds a device record. A command that has ever named a device is refused as well, even if it
    // has no record now.
    if (!firstMessage || linkCarriesDevices(c, cmd) || c->idHash == nullptr || deviceCmdIds(c, cmd, &ids)) {
        DD_LOG(ZO_PRINTER_ERROR, "peer init refused: not the first message of a peer link\n");
        return false;
    }
    BvBvpRequest *req = buffToRequest(buf, c->responseCache);
    if (req == nullptr) {
        return false;
    }
    *type = -1;
    // The type is the fifth argument. If it is missing or not a number, -1 stays in place and
    // bvDdTakePeerRole reports the type as unknown.
    argInt(req->argList, 4, type);
    bvBvpRequestDestruct(req);
    DD_LOG(ZO_PRINTER_NOTICE, "processJavaConnection: received conn init of type = %d\n", *type);
    return true;
}

// Returns 1 when the role was taken, 0 when a DDH init came over another link, and -1 for a type
// not handled here, which is left for the caller to deal with. A newly accepted command replaces
// the one that held the role before.
int bvDdTakePeerRole(BvDdBvpServer *c, SyncCmd *cmd, int32_t type)
{
    int status = 0;
    switch (type) {
    case BV_DD_SESSION_DDH:
        if (!bvDdOnDdhLink(c, cmd)) {
            DD_LOG(ZO_PRINTER_ERROR, "DDH session init refused: not on the DDH link\n");
            return 0;
        }
        DD_LOG(ZO_PRINTER_DEBUG, "DDH session initiated\n");
        // The init reply goes out before the command is stored as ddhConn, so nothing that looks
        // for that pointer can use the session ahead of its reply.
        sendSetInitConnection(cmd, nullptr, &status);
        syncCmdSetTimeout(cmd, BV_DD_PEER_TIMEOUT_MS);
        adoptDdhCommand(c, cmd);
        if (zoStatisticEnabled(&c->totalDdhConnects)) {
            zoStatisticAdd(&c->totalDdhConnects, 1);
        }
        return 1;
    case BV_DD_SESSION_PROXY_8859:
        DD_LOG(ZO_PRINTER_NOTICE, "DB_PROXY_SESSION session with encoding 8859-1 initiated\n");
        sendSetInitConnection(cmd, nullptr, &status);
        syncCmdSetTimeout(cmd, BV_DD_PEER_TIMEOUT_MS);
        c->proxy8859Conn = cmd;
        return 1;
    case BV_DD_SESSION_PROXY_UTF8:
        DD_LOG(ZO_PRINTER_NOTICE, "DB_PROXY_SESSION session with encoding UTF-8 initiated\n");
        sendSetInitConnection(cmd, nullptr, &status);
        syncCmdSetTimeout(cmd, BV_DD_PEER_TIMEOUT_MS);
        c->proxyUTF8Conn = cmd;
        return 1;
    default:
        return -1;
    }
}

// Binds a command to the device its init names. A null result means that the init was refused or
// failed; otherwise the record is returned with cmd, opaque and time-out set. *created is true
// only for a record made here, and endPrevious closes the command that a returning device has left
// behind.
BvDdSession *bvDdDeviceInit(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                            BvDdSession *held, BvDdEndFn endPrevious, bool *created)
{
    DD_LOG(ZO_PRINTER_DEBUG, "processOneA\n");
    if (created != nullptr) {
        *created = false;
    }
    if (isPeerCommand(c, cmd) || cmd == c->logMgrConn || bvDdOnDdhLink(c, cmd)) {
        DD_LOG(ZO_PRINTER_ERROR, "device init refused on a peer's session\n");
        return nullptr;
    }
    BvBvpRequest *req = buffToRequest(buf, c->responseCache);
    if (req == nullptr) {
        return nullptr;
    }
    // Reading stops at the first argument that is absent or not a number, and a message with fewer
    // than nine is dropped before any record is touched. Domain is argument 2, device 3,
    // authentication 4, connect time 5, first-connection flag 6, kind 7 and address 8; argument 1
    // is only checked for presence.
    int32_t a[9] = {};
    bool ok = true;
    for (int i = 0; i < 9; i++) {
        ok = ok && argInt(req->argList, i, &a[i]);
    }
    bvBvpRequestDestruct(req);
    if (!ok) {
        DD_LOG(ZO_PRINTER_ERROR, "device init without its nine arguments, dropped\n");
        return nullptr;
    }
    const uint32_t domainId = static_cast<uint32_t>(a[2]);
    const uint32_t deviceId = static_cast<uint32_t>(a[3]);
    const int8_t auth = static_cast<int8_t>(a[4]);
    const int8_t first = static_cast<int8_t>(a[6]);
    // A command speaks for the device its first init named, adopted or not
    // (a reboot answer that could not go leaves it without record).
    const bool adopted = held != nullptr && held->cmd == cmd;
    DeviceCmdIds named{};
    const bool marked = deviceCmdIds(c, cmd, &named);
    // This happens when there is no command hash or the insert failed. The adopted record then
    // supplies the ids, so the comparison below still works.
    if (!marked && adopted) {
        named = DeviceCmdIds{held->deviceId, held->domainId, 0};
    }
    // If a command first named device 101, an init on it for device 102 is refused. An adopted
    // record goes back into *opaque, so the session of 101 carries on.
    if ((marked || adopted) && (named.deviceId != deviceId || named.domainId != domainId)) {
        DD_LOG(ZO_PRINTER_ERROR, "device init for %u, %u refused on the session of %u, %u\n",
               domainId, deviceId, named.domainId, named.deviceId);
        *opaque = adopted ? held : nullptr;
        return nullptr;
    }
    // Done before the record is looked up, so the command stays tied to this device even if a
    // later step fails.
    markDeviceCmd(c, cmd, deviceId, domainId);
    if (auth != 0) {
        // The device daemon reports it one level lower than this server.
        DD_LOG(c->flavour == BV_DD_FLAVOUR_ADAPTER ? ZO_PRINTER_NOTICE : ZO_PRINTER_INFO,
               "Bad authentication! Crypto plug should teardown the connection!!\n");
    }
    BvDdSession *record = findDevSession(c, deviceId, domainId);
    *opaque = record;
    if (record != nullptr) {
        DD_LOG(ZO_PRINTER_DEBUG, "existing device session, %d, %d\n", domainId, deviceId);
        DD_LOG(ZO_PRINTER_DEBUG, "old device session, %d, %d\n", domainId, deviceId);
        // Kind and state are not taken from the new init; an existing record keeps both until a
        // hello or a disconnect changes the state.
        record->initArg0 = a[0];
        record->isFirstConn = first;
        record->connectTime = a[5];
        record->ipAddress = static_cast<uint32_t>(a[8]);
        // What the previous command still keeps unsent never reached the
        // device: a reboot among it did not bring the device back.
        if (record->cmd != nullptr && record->cmd != cmd) {
            bvDdAnswerUnsent(c, record->cmd);
        }
        // A value of 0 or more is a reboot request still waiting for its answer, and -1 means
        // none. It is reset only after the answer has gone out, so after a failed send the next
        // init of this device tries again.
        if (record->rebootRequestId >= 0) {
            if (!sendRebootSuccess(c, record)) {
                DD_LOG(ZO_PRINTER_ERROR, "Failed to send to DDH the reboot success message\n");
                // Not adopted: the command carries no record, and its next
                // messages are no longer a new session's first ones.
                *opaque = nullptr;
                syncCmdSetOpaque(cmd, nullptr);
                return nullptr;
            }
            record->rebootRequestId = -1;
        }
        // Reached only once no reboot answer is outstanding; when that answer fails, the old
        // command keeps the record.
        if (record->cmd != nullptr && record->cmd != cmd) {
            endPrevious(c, record->cmd, record);
        }
    } else {
        DD_LOG(ZO_PRINTER_DEBUG, "New device session, %d, %d\n", domainId, deviceId);
        record = bvDdSessionConstruct();
        if (record == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "Failed bvDdSessionConstruct\n");
            *opaque = nullptr;
            return nullptr;
        }
        record->deviceId = deviceId;
        record->domainId = domainId;
        record->isFirstConn = first;
        record->connectTime = a[5];
        record->initArg0 = a[0];
        record->state = auth;
        record->kind = static_cast<uint32_t>(a[7]);
        record->ipAddress = static_cast<uint32_t>(a[8]);
        addDevSession(c, &record);
        *opaque = record;
        // Kind 1 starts in its own pending state, which replaces the authentication value stored
        // above.
        if (record->kind == 1) {
            record->state = BV_DD_STATE_TPX_PENDING;
        }
        if (created != nullptr) {
            *created = true;
        }
    }
    // Must come after endPrevious: processSessionDisconnect treats the record as held only while
    // its cmd is the old command, and sets it to null at the end.
    record->cmd = cmd;
    syncCmdSetOpaque(cmd, record);
    syncCmdSetTimeout(cmd, BV_DD_DEVICE_TIMEOUT_MS);
    return record;
}

// Handles the messages that decide what a command is. The flavours share this routing and differ
// only in ops. *opaque comes in as the record held so far and goes out as the one the command
// should carry from now on.
void bvDdConnectionMessage(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                           bool firstMessage, const BvDdConnectionOps *ops)
{
    // The record is taken out first, so a path that returns early leaves the command without one
    // unless it puts held back itself.
    BvDdSession *held = static_cast<BvDdSession *>(*opaque);
    *opaque = nullptr;
    const uint8_t *m = bufData(buf);
    const uint32_t len = bufLength(buf);
    BvpOid oid{};
    if (getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "message too short for its OID, dropped\n");
        return;
    }
    const uint8_t pdu = getRequestType(m, len);
    if (oid.group == 33) {
        // Device requests are accepted only on the DDH link and only from a command that holds no
        // record.
        if (!bvDdOnDdhLink(c, cmd) || held != nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "device request refused: not from the DDH link\n");
            return;
        }
        // A GET from DDH is enough to make its command the broker's, without a peer init. This
        // restores ddhConn when the first thing seen from DDH is a request.
        if (pdu == BVP_PDU_GET) {
            adoptDdhCommand(c, cmd);
            bvDdRelay(c, cmd, buf, BV_DD_RELAY_FROM_DDH, nullptr);
        } else if (!ops->quietDrop) {
            DD_LOG(ZO_PRINTER_NOTICE, "JJJ Dropping message to DDB since it is down\n");
        }
    } else if (oid.group == 22 && oid.index == 5) {
        if (pdu != BVP_PDU_GET) {
            return;
        }
        // A peer init on a live device session is refused, but the device keeps its record.
        if (held != nullptr && held->cmd == cmd) {
            DD_LOG(ZO_PRINTER_ERROR, "peer init refused on a device's session\n");
            *opaque = held;
            return;
        }
        ops->peerInit(c, cmd, buf, firstMessage);
        // peerInit returns nothing, so the granted role is read from the stored commands. Without
        // one, the time-out and opaque of the command stay as they were.
        if (!isPeerCommand(c, cmd)) {
            return;
        }
    } else if (oid.group == 22 && oid.index == 10) {
        // Returns at once because a successful device init has set its own time-out and opaque,
        // which the peer values at the end would overwrite.
        ops->deviceInit(c, cmd, buf, opaque, held);
        return;
    } else {
        if (oid.group == 22) {
            DD_LOG(ZO_PRINTER_ERROR, "First message is not an init message\n");
        }
        // A later message of another sort changes nothing and the record is kept. As a first
        // message it falls through and the command gets the peer time-out.
        if (!firstMessage) {
            *opaque = held;
            return;
        }
    }
    syncCmdSetTimeout(cmd, BV_DD_PEER_TIMEOUT_MS);
    // *opaque is still null on each path that gets here, so the command ends up without a device
    // record.
    syncCmdSetOpaque(cmd, *opaque);
}

void processConnectionMessageFirst(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                                   bool firstMessage)
{
    bvDdConnectionMessage(c, cmd, buf, opaque, firstMessage, &kAdapterConnection);
}

// For callers that know the message to be the first one, which is what allows a peer init to
// succeed.
void processConnectionMessage(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque)
{
    processConnectionMessageFirst(c, cmd, buf, opaque, true);
}

// The platform is a fixed text, and any earlier value is freed first. It returns 0 even when the
// copy fails, leaving platform null.
int getPlatformType(BvDdSession *r)
{
    bvFree(r->platform);
    r->platform = copyText("bv7qa");
    DD_LOG(ZO_PRINTER_NOTICE, "Get platform type from TELMA\n");
    return 0;
}

// Handles a hello on a command that has a record: bvNthConnConnect carries out the connection
// stages, then the serial is registered and the device announced. It returns -1 after ending the
// command, and 0 otherwise, including when the hello names no serial.
int processOneB(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r)
{
    BvBvpRequest *req = buffToRequest(buf, c->responseCache);
    if (req == nullptr) {
        return -1;
    }
    char devState[BV_DD_DEV_STATE_SIZE];
    const int mode = c->flavour == BV_DD_FLAVOUR_ADAPTER ? 1 : 0;
    // Copied beforehand because the connect step may replace r->serial, and the comparison below
    // needs the old text.
    char *previousSerial = r->serial != nullptr ? copyText(r->serial) : nullptr;
    if (bvNthConnConnect(c, req, r, devState, sizeof(devState), mode) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "BVRD: Failed to get config state\n");
        bvFree(previousSerial);
        bvBvpRequestDestruct(req);
        // This clears r->cmd and ends the command, so after a failed hello the caller must not use
        // the session any further.
        processSessionDisconnect(c, r->cmd, r);
        return -1;
    }
    // If a device known as "SNA" now reports "SNB", or has no serial any more, the entry under
    // "SNA" is dropped so that it no longer leads to this record.
    if (previousSerial != nullptr && (r->serial == nullptr || strcmp(previousSerial, r->serial) != 0)) {
        bvDdDropSerial(c, previousSerial, r);
    }
    bvFree(previousSerial);
    DD_LOG(ZO_PRINTER_DEBUG, "processOneB\n");
    if (r->platform == nullptr || r->osVersion == nullptr) {
        getPlatformType(r);
    }
    const char *serial = bvDdArgText(req->argList, 1);
    // Without a serial the record is neither marked connected nor announced, but its command stays
    // open.
    if (serial == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to get serial \n");
        DD_LOG(ZO_PRINTER_ERROR, "Failed  process oneb\n");
        bvBvpRequestDestruct(req);
        return 0;
    }
    if (r->serial == nullptr) {
        r->serial = copyText(serial);
    }
    r->state = BV_DD_STATE_CONNECTED;
    // r->serial is filled in before this call, and the state is set before the messages go out.
    // The local serial points into the request, which is therefore destroyed only after the last
    // send.
    addDeviceSerial(c, &r);
    sendRootVsys(static_cast<int32_t>(r->deviceId), static_cast<int32_t>(r->domainId), serial, r->cmd);
    if (sendConnectMessageToDDH(serial, r->domainId, r->deviceId, c) == 0) {
        // Set only when the notice went out. processSessionDisconnect reads it to decide whether a
        // disconnect has to be reported.
        r->announced = 1;
    }
    bvBvpRequestDestruct(req);
    return 0;
}

// Builds the notice without sending it; the caller destroys the result. Its arguments are serial,
// domain, device, 0 and 1, in that order, and null means that there was no serial or that a build
// step failed.
BvBvpRequest *bvDdConnectNotice(BvDdBvpServer *c, const char *serial, uint32_t domainId, uint32_t deviceId)
{
    if (serial == nullptr) {
        DD_LOG(ZO_PRINTER_DEBUG, "Null devSn\n");
        return nullptr;
    }
    BvpOid oid{5, 0, 22};
    BvpApiType *api = get_bvp_api_type(&oid);
    if (api == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "get_bvp_api_type\n");
        return nullptr;
    }
    BvpArgList *list = created_arg_list();
    const bool ok = list != nullptr &&
                    set_string_arg_to_list(list, serial, static_cast<int32_t>(strlen(serial))) &&
                    set_int_arg_to_list(list, static_cast<int32_t>(domainId)) &&
                    set_int_arg_to_list(list, static_cast<int32_t>(deviceId)) &&
                    set_int_arg_to_list(list, 0) && set_int_arg_to_list(list, 1);
    if (!ok) {
        destroy_arg_list(list);
        destroy_bvp_api_type(api);
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make request arg list\n");
        return nullptr;
    }
    // Each notice gets its own request id. The counter moves on even if the build then fails, so
    // ids can have gaps.
    c->requestIdCounter++;
    BvBvpRequest *req = bvpRequestBuild(BVP_PDU_GET, list, false, &oid, c->requestIdCounter, api);
    if (req == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed  getInitConnection message\n");
    }
    return req;
}

// Returns 0 only if both the send and its write status report success. The peer name only selects
// the log wording, "DC" or otherwise DDH, and the request remains the caller's.
int bvDdSendConnectNotice(BvBvpRequest *req, SyncCmd *cmd, const char *peer, const char *serial)
{
    // A peer without a command fails in the send itself ("Null cmdobj"),
    // with the write's status untouched.
    int status = 0;
    if (sendRequest(req, cmd, &status) == 0 && status == 0) {
        return 0;
    }
    const bool dc = strcmp(peer, "DC") == 0;
    if (status == 2) {
        DD_LOG(ZO_PRINTER_ERROR, dc ? "Lost DC connection\n" : "Lost DDH connection\n");
    } else {
        DD_LOG(ZO_PRINTER_ERROR,
               dc ? "send connect message to dc for device %s result %d\n"
                  : "send connect message to ddh for device %s result %d\n",
               serial, status);
    }
    return -1;
}

// Builds, sends and destroys the notice in one go. With no DDH command the send fails and the
// result is -1, which leaves the device unannounced.
int sendConnectMessageToDDH(const char *serial, uint32_t domainId, uint32_t deviceId,
                            BvDdBvpServer *c)
{
    BvBvpRequest *req = bvDdConnectNotice(c, serial, domainId, deviceId);
    if (req == nullptr) {
        return -1;
    }
    const int r = bvDdSendConnectNotice(req, c->ddhConn, "DDH", serial);
    bvBvpRequestDestruct(req);
    return r;
}

// Finds out what the command was, undoes that role and then ends the command in every case, even
// when the record has already moved to another one. Only a null command does nothing.
void processSessionDisconnect(BvDdBvpServer *c, SyncCmd *cmd, BvDdSession *r)
{
    if (cmd == nullptr) {
        return;
    }
    if (cmd == c->ddhConn) {
        c->ddhConn = nullptr;
        DD_LOG(ZO_PRINTER_WARN, "ddh disconnect\n");
    } else if (cmd == c->proxy8859Conn || cmd == c->proxyUTF8Conn) {
        // Tested one by one, since the same command could hold both proxy roles.
        if (cmd == c->proxy8859Conn) {
            c->proxy8859Conn = nullptr;
        }
        if (cmd == c->proxyUTF8Conn) {
            c->proxyUTF8Conn = nullptr;
        }
        DD_LOG(ZO_PRINTER_WARN, "devBroker Proxy disconnect\n");
    } else if (r == nullptr || r->cmd == nullptr || r->cmd != cmd) {
        DD_LOG(ZO_PRINTER_INFO, "Null device session?!\n");
    } else {
        // A device whose first hello failed was never announced, so nothing is reported for it.
        // The announced flag covers a device that was reported earlier but has since left the
        // connected state.
        if (r->state == BV_DD_STATE_CONNECTED || r->announced != 0) {
            // Other states are kept, so a failure code such as 17 can still be read after the
            // disconnect.
            if (r->state == BV_DD_STATE_CONNECTED) {
                r->state = BV_DD_STATE_DISCONNECTED;
            }
            // State and flag change before the notice is sent, so a repeated call for this record
            // does not report the disconnect twice.
            r->announced = 0;
            DD_LOG(ZO_PRINTER_NOTICE, "Notify TELMA of device disconnect\n");
            sendDeviceDisconnectMessageToApp(c, r);
            if (r->kind == 1) {
                DD_LOG(ZO_PRINTER_NOTICE,
                       "notifyProfilerMgr(ddns, dds->domainId, dds->deviceId, ZO_FALSE) NOT IMPLEMENTED\n");
            }
            r->connected = 0;
            DD_LOG(ZO_PRINTER_NOTICE, "NTHCONN: domainId %u, deviceId %u: ** device disconnect **\n",
                   r->domainId, r->deviceId);
        }
        // The record outlives its command, and the next init of the same device finds it again.
        r->cmd = nullptr;
    }
    bvDdEndCommand(c, cmd);
}

// The order matters: first all references to the command go, then its unsent messages are
// answered, and only then is the disconnect sent.
void bvDdEndCommand(BvDdBvpServer *c, SyncCmd *cmd)
{
    bvDdForgetCommand(c, cmd);
    bvDdAnswerUnsent(c, cmd);
    syncCmdSendDisconnect(cmd);
}

void bvDdForgetCommand(BvDdBvpServer *c, SyncCmd *cmd)
{
    // Nothing may keep the command once the sync layer frees it.
    if (cmd == c->ddhConn) {
        c->ddhConn = nullptr;
    }
    if (cmd == c->proxy8859Conn) {
        c->proxy8859Conn = nullptr;
    }
    if (cmd == c->proxyUTF8Conn) {
        c->proxyUTF8Conn = nullptr;
    }
    if (cmd == c->dcConn) {
        c->dcConn = nullptr;
    }
    if (cmd == c->logMgrConn) {
        c->logMgrConn = nullptr;
    }
    if (cmd == c->profilerCmd) {
        c->profilerCmd = nullptr;
    }
    // Done under the mutex, and over all records, because a record other than the one being
    // disconnected may still name the command.
    if (c->idHash != nullptr) {
        zoMutexLock(c->hashMutex);
        bbHashForEach(c->idHash, clearCmd, cmd);
        zoMutexUnlock(c->hashMutex);
    }
    // Removing the mark lets a later command at the same address start without a device.
    if (c->deviceCmdHash != nullptr) {
        bbHashRemove(c->deviceCmdHash, &cmd, sizeof(cmd), nullptr, nullptr);
    }
}

// Tells DDH about the disconnect by a set request and waits for the answer. Its result is not used
// by processSessionDisconnect, so a DDH that does not answer does not keep the session from
// ending.
int sendDeviceDisconnectMessageToApp(BvDdBvpServer *c, BvDdSession *r)
{
    DD_LOG(ZO_PRINTER_NOTICE, "Send Message to App Callled\n");
    char text[BV_DD_REQUEST_TEXT_SIZE];
    snprintf(text, sizeof(text),
             "(deviceDirectiveManager\n    :command (%s)\n    :request (\n\t\t:deviceId (%u)\n\t\t:domainId (%u)\n    )\n)\n",
             "deviceDisconnect", r->deviceId, r->domainId);
    text[sizeof(text) - 1] = '\0';
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    ZoSet *set = bvDdRequestSet(text, nullptr, error);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", error);
        return -1;
    }
    ZoSet *answer = nullptr;
    const uint32_t result = syncCmdExecuteSet(c->csp, BV_DD_DDH_LOCATION, 1,
                                              BV_DD_DDH_DISCONNECT_SERVICE, set, &answer, 0);
    // The request set is finished with once the call returns. The answer is owned here and
    // destroyed on both paths.
    zoSetDestruct(set);
    if (result != 0 || answer == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "deviceDisconnect notice for %u, %u got no answer (%u)\n",
               r->domainId, r->deviceId, result);
        zoSetDestruct(answer);
        return -1;
    }
    DD_LOG(ZO_PRINTER_NOTICE, "GOT back from response\n");
    char *shown = bvDdSetText(answer);
    DD_LOG(ZO_PRINTER_NOTICE, "%s", shown != nullptr ? shown : "");
    bvFree(shown);
    zoSetDestruct(answer);
    return 0;
}

// ---- routing ----

bool bvDdReadMessage(SyncCmd *cmd, void *opaque, PlugBuff *buf, BvDdSession **record)
{
    // On true the caller has to release the buffer; on false there is nothing left to release.
    zeroPlugBuff(buf);
    *record = nullptr;
    DD_LOG(ZO_PRINTER_DEBUG, "processMessage\n");
    if (syncCmdRead(cmd, buf) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "read message failed\n");
        return false;
    }
    // An empty message is released here, so callers can rely on at least one byte.
    if (bufLength(buf) == 0) {
        netPlugReleaseBuff(buf);
        return false;
    }
    auto *found = static_cast<BvDdSession *>(opaque);
    // The opaque pointer may lag behind the record. If a device has come back on command B,
    // messages still arriving on its old command A get no record, because the record now names B.
    if (found != nullptr && found->cmd == cmd) {
        *record = found;
    }
    return true;
}

// Reads one message and routes it, testing in a fixed order: KXP frames, proxy sessions, init
// messages, then DC, DDH and finally devices. An earlier test hides the later ones, so moving one
// changes who receives a message.
void processMessageRouted(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, bool firstMessage)
{
    PlugBuff buf;
    BvDdSession *record = nullptr;
    if (!bvDdReadMessage(cmd, *opaque, &buf, &record)) {
        return;
    }
    const uint32_t len = bufLength(&buf);
    const uint8_t *m = bufData(&buf);
    // A first byte of 2 marks a KXP frame, which has no OID. Its kind is the byte at offset 3,
    // hence the minimum of four bytes.
    if (m[0] == 2) {
        if (len < 4) {
            DD_LOG(ZO_PRINTER_ERROR, "KXP frame shorter than its head, dropped\n");
        } else {
            const int8_t kind = static_cast<int8_t>(m[3]);
            switch (kind) {
            case 6:
            case 7:
                // Kinds 6 and 7 are relayed only for a device with a record, and 7 also needs a DC
                // command to go to.
                if (record == nullptr) {
                    break;
                }
                if (kind == 7 && c->dcConn == nullptr) {
                    DD_LOG(ZO_PRINTER_ERROR, "DC Not connected\n");
                    break;
                }
                bvDdRelay(c, cmd, &buf, kind == 6 ? BV_DD_RELAY_KXP_CONFIG : BV_DD_RELAY_KXP_DC, record);
                break;
            case 8:
            case 11:
                DD_LOG(ZO_PRINTER_NOTICE, "processMessageProfiler(ddns, &pb, *ddsP) NOT Implemented\n");
                break;
            case 9:
                DD_LOG(ZO_PRINTER_NOTICE, "Profile message dropped\n");
                break;
            case 10:
                DD_LOG(ZO_PRINTER_NOTICE, "processMessagePacketData(ddns, &pb, *ddsP) Not IMPLEMENTED\n");
                break;
            default:
                DD_LOG(ZO_PRINTER_ERROR, "Unknown/unhandled FrameSwitch message %d for KXP\n", kind);
                break;
            }
        }
        netPlugReleaseBuff(&buf);
        return;
    }
    // Proxy messages end here before the OID is read, so a proxy session cannot take another role
    // through a later init.
    if (cmd == c->proxy8859Conn) {
        netPlugReleaseBuff(&buf);
        return;
    }
    if (cmd == c->proxyUTF8Conn) {
        DD_LOG(ZO_PRINTER_NOTICE, "processDevBrokerProxyMessage NOT IMPLEMNETED\n");
        netPlugReleaseBuff(&buf);
        return;
    }
    BvpOid oid{};
    if (getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "message too short for its OID, dropped\n");
        netPlugReleaseBuff(&buf);
        return;
    }
    // Inits go through the connection sequence whoever sends them. Group 33 joins them only while
    // there is no DDH command, which lets a request on the DDH link adopt its command, whereas the
    // same group from a device is refused there.
    if ((oid.group == 22 && (oid.index == 5 || oid.index == 10)) ||
        (oid.group == 33 && c->ddhConn == nullptr)) {
        *opaque = record;
        processConnectionMessageFirst(c, cmd, &buf, opaque, firstMessage);
    } else if (oid.group == 22) {
        // dropped
    } else if (cmd == c->dcConn) {
        // Group 34 is management traffic from either DC or DDH. Anything else from DC takes the DC
        // route, just as DDH's other messages take the DDH route.
        bvDdRelay(c, cmd, &buf, oid.group == 34 ? BV_DD_RELAY_MGMT : BV_DD_RELAY_FROM_DC, nullptr);
    } else if (cmd == c->ddhConn) {
        if (oid.group == 34) {
            bvDdRelay(c, cmd, &buf, BV_DD_RELAY_MGMT, nullptr);
        } else {
            DD_LOG(ZO_PRINTER_NOTICE, "GOT MESSAGE TO DEVICE\n");
            bvDdRelay(c, cmd, &buf, BV_DD_RELAY_FROM_DDH, nullptr);
        }
    } else {
        switch (oid.group) {
        case 33:
            // The record may be null here, so the relay hook must be ready for a device message
            // without one.
            bvDdRelay(c, cmd, &buf, BV_DD_RELAY_TO_DDH, record);
            break;
        case 35:
            if (record != nullptr) {
                // A failed hello has already ended the command, so its result is not needed and
                // only the buffer is touched afterwards.
                processOneB(c, &buf, record);
            } else {
                DD_LOG(ZO_PRINTER_ERROR, "hello on a session without device record, dropped\n");
            }
            break;
        case 42:
            DD_LOG(ZO_PRINTER_NOTICE, "processMessagePM(ddns, &pb) NOT IMPLEMENTED\n");
            break;
        case 43:
            // The first command to send group 43 becomes the log manager until it is forgotten,
            // and from then on bvDdDeviceInit refuses device inits on it.
            if (c->logMgrConn == nullptr) {
                c->logMgrConn = cmd;
            }
            DD_LOG(ZO_PRINTER_NOTICE, "processMessagePM(ddns, &pb) NOT IMPLEMENTED\n");
            break;
        default:
            if (record != nullptr && record->serial != nullptr) {
                DD_LOG(ZO_PRINTER_NOTICE, "processMessageDeviceDc(ddns, &pb, dds) not IMPLEMENTED\n ");
            } else {
                DD_LOG(ZO_PRINTER_ERROR, "device message without session, group %d: int %d\n",
                       oid.group, oid.index);
            }
            break;
        }
    }
    // Releases the buffer for all routes from the OID switch on; the branches that return earlier
    // release it themselves.
    netPlugReleaseBuff(&buf);
}
