// Requests that arrive as sets: the redirector's own commands, the device
// daemon's status sets and the GUI-side managers' status requests.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/memory.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

// Dispatches a request set by its name to a redirector command, a device daemon update or a
// manager query, and writes the answer into the response buffer. Control enters at
// processSetRequest; the handlers find a BvStatusDevice by domain and device id and touch its
// changing fields under StatusDeviceLock. A handler can fail in two ways: it returns -1 and the
// exchange ends without a reply, or it writes a failure ack. Database queries, polls and pushes
// run after the device lock is released. Where both are needed, idHashMutex is taken before a
// device lock, and that order has to stay the same everywhere.
bool named(const char *name, const char *expected)
{
    return name != nullptr && strcmp(name, expected) == 0;
}

// Accepts 0 to 4294967295 and writes the result only on success. Parsing into 64 bits first lets
// "-1" and "4294967296" be refused instead of wrapping round to some other device's id.
bool readId(ZoSet *set, const char *key, uint32_t *out)
{
    int64_t v = 0;
    if (!srParseInt(zoSetGetName(set, key), &v) || v < 0 || v > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Answers from the serial index across all domains, because the request carries no domain. An
// unknown serial is a normal answer, isDuplicate false without ids; only a request without a
// serial returns -1.
int checkForDuplicateSerial(BvStatusRedirector *r, ZoSet *request, PlugBuff *response)
{
    SR_LOG(ZO_PRINTER_DEBUG, "checkForDuplicateSerial");
    ZoSet *req = zoSetGet(request, "request");
    if (req == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "NUll request\n");
        return -1;
    }
    const char *serial = zoSetGetName(req, "serial");
    if (serial == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Null serial\n");
        return -1;
    }
    BvStatusDevice *e = findSerialEntry(r, serial);
    ZoSet *reply = zoSetConstruct(nullptr, 0);
    // The appends are chained through ok, so the first one that fails stops the rest and no
    // half-built reply is written. The set is still destroyed below on either outcome.
    bool ok = reply != nullptr && srAppendLeaf(reply, "isDuplicate", e != nullptr ? "true" : "false") == 0;
    if (ok && e != nullptr) {
        ok = srAppendNumber(reply, "domainId", e->domainId) == 0 && srAppendNumber(reply, "deviceId", e->deviceId) == 0;
    }
    const int w = ok ? writeReplySet(reply, response) : -1;
    zoSetDestruct(reply);
    return w;
}

// A device that is not known, or has no version yet, is reported as not up rather than as an
// error. Only missing or malformed ids return -1.
int checkDeviceStatusUp(BvStatusRedirector *r, ZoSet *request, PlugBuff *response)
{
    SR_LOG(ZO_PRINTER_DEBUG, "checkDeviceStatusUp");
    ZoSet *req = zoSetGet(request, "request");
    if (req == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "NUll request\n");
        return -1;
    }
    uint32_t deviceId = 0;
    uint32_t domainId = 0;
    if (!readId(req, "deviceId", &deviceId) || !readId(req, "domainId", &domainId)) {
        SR_LOG(ZO_PRINTER_ERROR, "domainId and deviceId must be specified\n");
        return -1;
    }
    bool up = false;
    BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
    if (e != nullptr) {
        StatusDeviceLock hold(e);
        if (e->osVersion != nullptr) {
            // Older versions cannot report their state: they count as up.
            const auto first = static_cast<signed char>(e->osVersion[0]);
            up = first <= 0x34 || e->connstate == SR_CONN_UP;
        }
    }
    ZoSet *reply = zoSetConstruct(nullptr, 0);
    const bool ok = reply != nullptr && srAppendLeaf(reply, "isUp", up ? "true" : "false") == 0;
    const int w = ok ? writeReplySet(reply, response) : -1;
    zoSetDestruct(reply);
    return w;
}

// The order matters: configSync uses the value as an index into kTraces, so a new or moved
// enumerator needs the same change there.
enum class SyncField { DeviceDirtyBit, ConfigHash, AdminDirtyBit };

// Applies one field to each device in request.deviceList, in list order. A member with bad ids or
// an unknown device stops the walk with -1, but members handled before it keep their new values,
// in memory and in the store; nothing is rolled back.
int configSync(BvStatusRedirector *r, ZoSet *request, PlugBuff *response, SyncField which)
{
    static constexpr const char *kTraces[] = {"configSyncSetDeviceDirtyBit\n", "configSyncSetDeviceConfigHash\n",
                                              "configSyncSetAdmDirtyBit\n"};
    SR_LOG(ZO_PRINTER_DEBUG, "%s", kTraces[static_cast<int>(which)]);
    ZoSet *list = srPath(request, "request.deviceList");
    ZoSetIter *it = list != nullptr ? zoSetIterConstruct(list, nullptr) : nullptr;
    if (it == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "ConfigSync: Failed to construct iterator\n");
        return -1;
    }
    const char *valueKey = which == SyncField::ConfigHash ? "configHash" : "dirtyBit";
    const char *field = which == SyncField::ConfigHash       ? "devcfghash"
                        : which == SyncField::DeviceDirtyBit ? "devdirtybit"
                                                             : "admdirtybit";
    // Longest accepted text without its terminator. The dirty bit buffers have SR_DIRTY_BIT_SIZE
    // bytes including the terminator, hence the minus one.
    const size_t limit = which == SyncField::ConfigHash ? size_t{SR_CONFIG_HASH_MAX} : size_t{SR_DIRTY_BIT_SIZE} - 1;
    int result = 0;
    ZoSet *member = nullptr;
    while (zoSetIterNext(it, nullptr, &member) == 0) {
        uint32_t domainId = 0;
        uint32_t deviceId = 0;
        if (!readId(member, "domainId", &domainId) || !readId(member, "deviceId", &deviceId)) {
            SR_LOG(ZO_PRINTER_ERROR, "Null statusDevice keys\n");
            result = -1;
            break;
        }
        BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
        if (e == nullptr) {
            result = -1;
            break;
        }
        const char *value = zoSetGetName(member, valueKey);
        // A missing or overlong value skips this member only, and the request can still end in a
        // success ack. Checking before the copy means a value is stored whole or not at all, never
        // cut short.
        if (value == nullptr || strlen(value) > limit) {
            continue;
        }
        {
            StatusDeviceLock hold(e);
            // The slot points into the entry, so it may be used only while hold is alive. The
            // block ends before saveConfigSyncField, which keeps the store write outside the
            // device lock.
            char *slot = which == SyncField::ConfigHash       ? e->configHash
                         : which == SyncField::DeviceDirtyBit ? e->devDirtyBit
                                                              : e->admDirtyBit;
            // The size is chosen by hand because slot is a plain pointer, and sizeof(slot) would
            // give the pointer's size instead of the buffer's.
            const size_t size = which == SyncField::ConfigHash ? sizeof(e->configHash) : size_t{SR_DIRTY_BIT_SIZE};
            srCopyField(slot, size, value);
        }
        (void)saveConfigSyncField(r, e, field, value);
    }
    zoSetIterDestruct(it);
    if (result != 0) {
        return -1;
    }
    return writeSuccessAck(response);
}

// Commands that cannot be recognised get a failure ack, whereas a known command with unusable
// arguments returns -1. Callers can tell the two apart, so a new command should keep to this
// split.
int redirectorCommand(BvStatusRedirector *r, ZoSet *request, PlugBuff *response)
{
    const char *command = zoSetGetName(request, "command");
    if (command == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "NULL StatusRedirector command\n");
        return writeFailureAck(response);
    }
    if (named(command, "configureStateChange")) {
        if (processDevMiscMessage(r, request) != 0) {
            return -1;
        }
        return writeSuccessAck(response);
    }
    if (named(command, "checkForDuplicateSerial")) {
        return checkForDuplicateSerial(r, request, response);
    }
    if (named(command, "checkDeviceStatusUp")) {
        return checkDeviceStatusUp(r, request, response);
    }
    if (named(command, "setDeviceDirtyBit")) {
        return configSync(r, request, response, SyncField::DeviceDirtyBit);
    }
    if (named(command, "setDeviceConfigHash")) {
        return configSync(r, request, response, SyncField::ConfigHash);
    }
    if (named(command, "setAdmDirtyBit")) {
        return configSync(r, request, response, SyncField::AdminDirtyBit);
    }
    SR_LOG(ZO_PRINTER_ERROR, "Invalid StatusRedirector command: %s\n", command);
    return writeFailureAck(response);
}

// Asks the device daemon to poll one device and does not wait for the outcome. The ids are read
// from "domainID" and "deviceID", spelled differently from the "domainId" and "deviceId" of the
// redirector commands.
int getDetailedStatus(BvStatusRedirector *r, ZoSet *request, PlugBuff *response)
{
    ZoSet *req = zoSetGet(request, "request");
    if (req == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "NULL request set\n");
        return -1;
    }
    uint32_t domainId = 0;
    uint32_t deviceId = 0;
    if (!readId(req, "domainID", &domainId) || !readId(req, "deviceID", &deviceId)) {
        SR_LOG(ZO_PRINTER_ERROR, "Empty domain or device strings\n");
        return -1;
    }
    BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
    char *serial = nullptr;
    bool tpx = false;
    if (e != nullptr) {
        StatusDeviceLock hold(e);
        // The serial is duplicated under the lock because it is used after the lock is gone, when
        // another thread could replace the entry's text. A missing entry, an entry without a
        // serial and a failed copy all end in the null check below. From there on each exit has to
        // free the copy.
        serial = srStrdup(e->serial);
        tpx = e->notTpx == 0;
    }
    if (serial == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "This device not in cache!\n");
        return -1;
    }
    // The mutex covers both the null check and the send, so dcCmd cannot be cleared between them
    // by code that takes the same mutex. The device lock has already been released here.
    zoMutexLock(r->dcMutex);
    if (r->dcCmd == nullptr) {
        zoMutexUnlock(r->dcMutex);
        bvFree(serial);
        SR_LOG(ZO_PRINTER_ERROR, "Dc not connected to status redirector\n");
        return -1;
    }
    // TPX devices are polled by their two ids, others by serial.
    const int s = tpx ? sendTPXPollBvpMessage(r->dcCmd, static_cast<int32_t>(deviceId),
                                              static_cast<int32_t>(domainId))
                      : sendPollBvpMessage(r->dcCmd, serial);
    zoMutexUnlock(r->dcMutex);
    if (s != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to poll this device %s\n", serial);
    }
    bvFree(serial);
    // The status itself reaches the managers as a push.
    return writeFailureAck(response);
}

// One member of the getBasicStatus reply, under the id-hash mutex.
struct BasicWalk {
    uint32_t domainId;
    ZoSet *response;
};

// Called once per hash entry, which can belong to any domain, so the filter on domain and deleted
// flag happens here. It returns 1 on every path: a device that is skipped or could not be added
// does not look different to the walk.
int basicMember(const void *, uint32_t, void *value, uint32_t, void *user)
{
    auto *w = static_cast<BasicWalk *>(user);
    BvStatusDevice *e = nullptr;
    // The hash stores the pointer itself as its value, so the bytes are copied into e; value is
    // not the device.
    memcpy(&e, value, sizeof(e));
    StatusDeviceLock hold(e);
    if (e->domainId != w->domainId || e->deleted != 0) {
        return 1;
    }
    // Sixteen bytes hold the longest id, the ten digits of 4294967295, and the terminator.
    char id[16];
    snprintf(id, sizeof(id), "%u", e->deviceId);
    ZoSet *member = zoSetConstruct(e->serial != nullptr ? e->serial : "", 0);
    ZoSet *basic = member != nullptr ? basicStatusSet(e) : nullptr;
    // Ownership moves on a successful append. Until then both sets are destroyed here; afterwards
    // basic belongs to member, so the later failure path destroys member alone.
    if (basic == nullptr || zoSetAppendSet(member, "basic", basic) != 0) {
        zoSetDestruct(basic);
        zoSetDestruct(member);
        SR_LOG(ZO_PRINTER_ERROR, "Failed to construct response set, error: %s\n", "out of memory");
        return 1;
    }
    if (zoSetAppendSet(w->response, id, member) != 0) {
        zoSetDestruct(member);
        SR_LOG(ZO_PRINTER_ERROR, "Failed to construct response set, error: %s\n", "out of memory");
    }
    return 1;
}

// Builds a reply holding the basic status of one domain's devices, keyed by device id. Unlike
// getDetailedStatus, bad input is answered with a failure ack rather than -1.
int getBasicStatus(BvStatusRedirector *r, ZoSet *request, PlugBuff *response)
{
    SR_LOG(ZO_PRINTER_DEBUG, "pushAllBasic\n");
    ZoSet *req = zoSetGet(request, "request");
    if (req == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Invalid request\n");
        return writeFailureAck(response);
    }
    uint32_t domainId = 0;
    if (!readId(req, "domainID", &domainId)) {
        SR_LOG(ZO_PRINTER_ERROR, "Invalid request, null domainId\n");
        return writeFailureAck(response);
    }
    // Has to come before the walk, which sees only devices already in the id hash.
    if (initStatusDomain(r, domainId) != 0) {
        return writeFailureAck(response);
    }
    ZoSet *reply = zoSetConstruct(SR_STATUS_MANAGER, 0);
    ZoSet *list = zoSetConstruct(nullptr, 0);
    // The append of list is tested last on purpose: if any part of this condition fails, reply
    // does not own list yet and both must be destroyed. Once it passes, destroying reply is
    // enough.
    if (reply == nullptr || list == nullptr || srAppendLeaf(reply, "status", "success") != 0 ||
        zoSetAppendSet(reply, "response", list) != 0) {
        zoSetDestruct(list);
        zoSetDestruct(reply);
        return writeFailureAck(response);
    }
    // The walk borrows list, which reply now owns, so reply must outlive it.
    BasicWalk walk{domainId, list};
    zoMutexLock(r->idHashMutex);
    const int s = bbHashForEach(r->idHash, basicMember, &walk);
    zoMutexUnlock(r->idHashMutex);
    if (s != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to populate basic information\n");
    }
    const int w = writeReplySet(reply, response);
    zoSetDestruct(reply);
    return w;
}

// The manager name serves only the trace; the three managers share the same commands. A set that
// carries "response" is refused even when its command is valid.
int managerRequest(BvStatusRedirector *r, const char *manager, ZoSet *request, PlugBuff *response)
{
    const char *command = zoSetGetName(request, "command");
    SR_LOG(ZO_PRINTER_DEBUG, "mgr=%s, cmd=%s\n", manager, command != nullptr ? command : "");
    if (command == nullptr || zoSetGet(request, "response") != nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "This set is neither a push set or a poll request\n");
        return writeFailureAck(response);
    }
    if (named(command, "getDetailedStatus")) {
        return getDetailedStatus(r, request, response);
    }
    if (named(command, "getBasicStatus")) {
        return getBasicStatus(r, request, response);
    }
    SR_LOG(ZO_PRINTER_ERROR, "This set is not a valid request\n");
    return writeFailureAck(response);
}

} // namespace

// The set's own name selects the handler. A deviceBroker set is answered with a failure ack
// whether or not it was applied, so its sender cannot read success from the reply.
int processSetRequest(BvStatusRedirector *r, ZoSet *request, PlugBuff *response)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processSetRequest\n");
    const char *name = zoSetName(request);
    if (named(name, SR_SERVICE_NAME)) {
        return redirectorCommand(r, request, response);
    }
    if (named(name, "deviceBroker")) {
        (void)processBrokerSet(r, request);
        return writeFailureAck(response);
    }
    if (named(name, SR_STATUS_MANAGER) || named(name, "profilerManager") || named(name, SR_CLUSTER_MANAGER)) {
        return managerRequest(r, name, request, response);
    }
    SR_LOG(ZO_PRINTER_ERROR, "Invalide manager type: %s\n", name != nullptr ? name : "");
    return writeFailureAck(response);
}

// Stores a new deployment state, fetches the TPX mode if it has become relevant, then pushes the
// result. A failed mode query is only logged, and the push still goes out.
int processDevMiscMessage(BvStatusRedirector *r, ZoSet *request)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processDevMiscMessage\n");
    ZoSet *req = zoSetGet(request, "request");
    if (req == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "NUll request\n");
        SR_LOG(ZO_PRINTER_ERROR, "Faild process dev misc message\n");
        return -1;
    }
    uint32_t deviceId = 0;
    uint32_t domainId = 0;
    const char *state = zoSetGetName(req, "deploymentstate");
    if (!readId(req, "deviceId", &deviceId) || !readId(req, "domainId", &domainId) || state == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Null values\n");
        SR_LOG(ZO_PRINTER_ERROR, "Faild process dev misc message\n");
        return -1;
    }
    BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
    // The null test must stay first. An overlong state is refused as a whole, before the entry is
    // touched.
    if (e == nullptr || strlen(state) > SR_CFGSTATE_SIZE - 1) {
        SR_LOG(ZO_PRINTER_ERROR, "Faild process dev misc message\n");
        return -1;
    }
    bool askMode = false;
    {
        StatusDeviceLock hold(e);
        srCopyField(e->cfgstate, sizeof(e->cfgstate), state);
        // The mode is queried only for a TPX device that has none and is now in Sync_OK. The
        // decision is taken under the lock and kept in askMode, so that queryDb can run without
        // holding the device.
        askMode = e->notTpx == 0 && e->mode == nullptr && strcmp(e->cfgstate, "Sync_OK") == 0;
    }
    if (askMode) {
        ZoSet *select = srTpxModeSelect(domainId, deviceId);
        ZoSet *reply = nullptr;
        if (queryDb(r, select, &reply) != 0) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed query device obj\n");
        } else {
            char key[16];
            snprintf(key, sizeof(key), "%u", deviceId);
            // The answer is nested by device id: for device 8 the text is found at response, "8",
            // tpxobj.mode. A missing level ends in a null mode, and the entry then stays as it is.
            const char *mode = srLeaf(zoSetGet(zoSetGet(reply, "response"), key), "tpxobj.mode");
            if (mode != nullptr) {
                StatusDeviceLock hold(e);
                statusDeviceSetText(&e->mode, mode);
                SR_LOG(ZO_PRINTER_INFO, "TPXMode = %s\n", mode);
            }
        }
        zoSetDestruct(select);
        zoSetDestruct(reply);
    }
    return pushBasicMessageToTpxClusterManager(r, e);
}

// Applies the daemon's report to a known device; it never creates one. Absent optional fields
// leave the entry's values alone, but serial, both ids and state are required.
int processBrokerSet(BvStatusRedirector *r, ZoSet *request)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processBrokerSet\n");
    const char *serial = zoSetGetName(request, "serial");
    uint32_t domainId = 0;
    uint32_t deviceId = 0;
    if (serial == nullptr || !readId(request, "domainID", &domainId) || !readId(request, "deviceID", &deviceId)) {
        SR_LOG(ZO_PRINTER_ERROR, "Null statusDevice keys\n");
        return -1;
    }
    BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
    if (e == nullptr) {
        return -1;
    }
    // Runs when the serial index lacks this serial. A serial already held by the entry is kept,
    // and addSerialEntry is called after the lock is released. This step comes before the state
    // check, so it takes effect even if the set is then refused for lack of a state.
    if (findSerialEntry(r, serial) == nullptr) {
        {
            StatusDeviceLock hold(e);
            if (e->serial == nullptr) {
                statusDeviceSetText(&e->serial, serial);
            }
        }
        addSerialEntry(r, e);
    }
    const char *stateText = zoSetGetName(request, "state");
    if (stateText == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Null state in set\n");
        return -1;
    }
    int64_t state = 0;
    (void)srParseInt(stateText, &state);
    {
        StatusDeviceLock hold(e);
        // On the wire 0 means connected and any other number means down. These are not the SR_CONN
        // values, so the number must be translated rather than stored.
        e->connstate = state != 0 ? SR_CONN_DOWN : SR_CONN_UP;
        const char *cfg = zoSetGetName(request, "cfgState");
        if (cfg != nullptr && strlen(cfg) <= SR_CFGSTATE_SIZE - 1) {
            srCopyField(e->cfgstate, sizeof(e->cfgstate), cfg);
        }
        const char *os = zoSetGetName(request, "os");
        if (os != nullptr) {
            statusDeviceSetText(&e->osVersion, os);
        }
        int32_t v = 0;
        // Must precede the isFirstConn step, which copies latestConnectTime.
        if (srParseInt32(zoSetGetName(request, "lastConn"), &v)) {
            e->latestConnectTime = v;
        }
        const char *firstText = zoSetGetName(request, "isFirstConn");
        if (firstText != nullptr) {
            int64_t first = 0;
            (void)srParseInt(firstText, &first);
            // With lastConn 1700000000 and isFirstConn 1, both times become 1700000000. A later
            // set with lastConn 1700000100 and isFirstConn 0 moves only the latest time, because
            // the first one is already positive. If isFirstConn is absent, the first time is not
            // touched, even when it is zero.
            if (first > 0 || e->firstConnectTime <= 0) {
                e->firstConnectTime = e->latestConnectTime;
            }
        }
        if (e->connstate == SR_CONN_DOWN) {
            // Taken from the local clock, since the set's lastConn describes the connect and not
            // the disconnect. Each further report of a down state moves it forward.
            e->latestDisconnectTime = static_cast<int32_t>(time(nullptr));
        }
    }
    return pushBasicMessageToTpxClusterManager(r, e);
}
