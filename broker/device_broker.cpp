/*
 * Keeps the device sessions of a broker service and runs the loop that serves their connections.
 * One context holds the sessions in two indexes under hashMutex: the one by device and domain id
 * owns the records, the one by serial just points at them. initKvxAdapterDeviceBrokerService
 * builds the context and registers it as the handler's user pointer; the handler enters
 * bvDdServeCommands, which takes an event, turns the command's opaque into a session record and
 * passes both to the functions in BvDdLoopOps. To end, request the stop, wait until
 * deviceBrokerRunning is false, then call deviceBrokerShutdown.
 */
#include "broker/device_broker.h"

#include <atomic>
#include <cstring>

#include "foundation/base/hash32.h"
#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_state.h"
#include "broker/device_broker_internal.h"
#include "server/conn_mgr.h"
#include "session/bvp/bvp_server_utils.h"


namespace {

BvDdBvpServer *theBroker = nullptr;
// Used by enableDevicePets when the context has no connection manager of its own.
std::atomic<ConnMgr *> brokerConnMgr{nullptr};
// The loop tests this at the top of a turn and again after waiting for an event; a new start of
// the service clears it.
std::atomic<bool> brokerStopping{false};
// Set by the thread while it runs; tests wait for it to clear.
std::atomic<bool> brokerRunning{false};

uint32_t lookup2(const void *key, uint32_t keyLength)
{
    return zoHash32(key, keyLength);
}

// Builds the key of the id index: four bytes of device id, then four of domain id, in the
// machine's byte order. Device 17 in domain 2 gives 11 00 00 00 02 00 00 00 on a little-endian
// machine. Insert and lookup must both use this layout.
void idKey(uint8_t key[8], uint32_t deviceId, uint32_t domainId)
{
    memcpy(key, &deviceId, 4);
    memcpy(key + 4, &domainId, 4);
}

// The index keeps the serial with its NUL; the key length is one byte.
bool serialKey(const char *serial, uint32_t *length)
{
    const size_t n = strlen(serial);
    if (n > BV_DD_SERIAL_INDEX_MAX) {
        return false;
    }
    *length = static_cast<uint32_t>((n + 1) % 256);
    return true;
}

// Runs for each entry when the id index is destroyed. The stored value is the bytes of a record
// pointer, not the record, so the pointer is copied out first.
int devSessionHashFree(const void *, uint32_t, void *value, uint32_t, void *)
{
    BvDdSession *record = nullptr;
    memcpy(&record, value, sizeof(record));
    bvDdSessionDestruct(record);
    return 0;
}

void messageQItemFree(void *data, void *)
{
    bvFree(data);
}

} // namespace

BvDdSession *bvDdSessionConstruct(void)
{
    auto *record = static_cast<BvDdSession *>(bvCalloc(1, sizeof(BvDdSession)));
    if (record != nullptr) {
        // bvCalloc has zeroed the record, so just the fields that must not start at zero are set
        // here.
        record->rebootRequestId = -1;
        record->connected = 1;
    }
    return record;
}

void bvDdSessionDestruct(BvDdSession *record)
{
    if (record == nullptr) {
        return;
    }
    bvFree(record->serial);
    bvFree(record->osVersion);
    bvFree(record->platform);
    // channelTable is released for kind 2 alone; for another kind the field is left untouched.
    if (record->kind == 2) {
        bvFree(record->channelTable);
    }
    bvFree(record);
}

// Builds the broker's context, or returns NULL after undoing a partial build. Mode 2 gets the
// request counter and the response cache but no mutexes, indexes or queue, so the session
// functions below, which lock hashMutex, need a context made in another mode.
BvDdBvpServer *bvDdBvpServerConstruct(Csp *csp, uint32_t mode)
{
    auto *c = static_cast<BvDdBvpServer *>(bvCalloc(1, sizeof(BvDdBvpServer)));
    if (c == nullptr) {
        return nullptr;
    }
    c->csp = csp;
    c->requestIdCounter = BV_DD_REQUEST_ID_START;
    c->responseCache = bvBvpResponseCacheConstruct();
    if (c->responseCache == nullptr) {
        // The destructor tests each member before releasing it, and bvCalloc set them to NULL, so
        // it also serves for a context that is half built.
        bvDdBvpServerDestruct(c);
        return nullptr;
    }
    if (mode == 2) {
        return c;
    }
    c->hashMutex = zoMutexConstruct();
    c->messageQMutex = zoMutexConstruct();
    if (c->hashMutex == nullptr || c->messageQMutex == nullptr ||
        bbHashConstruct(&c->idHash, "id", 100) != 0 ||
        bbHashConstruct(&c->serialHash, "serial", 100) != 0 ||
        bbHashConstruct(&c->deviceCmdHash, "deviceCmd", 100) != 0) {
        bvDdBvpServerDestruct(c);
        return nullptr;
    }
    // The hash function has to be replaced while the indexes are empty: a key entered under one
    // function would be sought in the wrong bucket under another.
    bbHashOverrideHashFunc(c->idHash, lookup2);
    bbHashOverrideHashFunc(c->serialHash, lookup2);
    bbHashOverrideHashFunc(c->deviceCmdHash, lookup2);
    c->messageQ = zoListConstruct("messageQ");
    return c;
}

// Accepts NULL and half-built contexts. It takes no lock and destroys the mutexes, so no thread
// may still be using the context.
int bvDdBvpServerDestruct(BvDdBvpServer *c)
{
    if (c == nullptr) {
        return 0;
    }
    if (c->responseCache != nullptr) {
        bvBvpResponseCacheDestruct(c->responseCache);
    }
    if (c->serialHash != nullptr) {
        // No free function is passed here, because the id index holds the same records and frees
        // them just below; freeing in both would release a record twice.
        bbHashDestruct(c->serialHash, nullptr, nullptr);
    }
    if (c->idHash != nullptr) {
        bbHashDestruct(c->idHash, devSessionHashFree, nullptr);
    }
    if (c->deviceCmdHash != nullptr) {
        bbHashDestruct(c->deviceCmdHash, nullptr, nullptr);
    }
    if (c->hashMutex != nullptr) {
        zoMutexDestruct(c->hashMutex);
    }
    if (c->messageQMutex != nullptr) {
        zoMutexDestruct(c->messageQMutex);
    }
    if (c->messageQ != nullptr) {
        zoListDestruct(c->messageQ, messageQItemFree, nullptr);
    }
    // The statistics are fields of the context itself, so they must leave the statistics tree
    // before bvFree releases their memory. A NULL statsNode means they were not attached.
    if (c->statsNode != nullptr) {
        zoStatisticDetach(&c->totalDdhConnects);
        zoStatisticDetach(&c->eventRate);
        zoStatisticDetach(&c->eventRateDc);
        zoStatisticDetach(&c->eventRateDdh);
        zoStatisticDetach(&c->eventRateDevice);
    }
    bvFree(c);
    return 0;
}

BvDdBvpServer *bvKvxAdapterBvpServerConstruct(Csp *csp, uint32_t mode)
{
    return bvDdBvpServerConstruct(csp, mode);
}

int bvKvxAdapterBvpServerDestruct(BvDdBvpServer *c)
{
    return bvDdBvpServerDestruct(c);
}

BvDdSession *findDevSession(BvDdBvpServer *c, uint32_t deviceId, uint32_t domainId)
{
    uint8_t key[8];
    idKey(key, deviceId, domainId);
    void *value = nullptr;
    zoMutexLock(c->hashMutex);
    const int r = bbHashFind(c->idHash, key, 8, &value, nullptr);
    BvDdSession *record = nullptr;
    if (r == 0 && value != nullptr) {
        // The value points into the index, so the record pointer is copied out while the lock is
        // still held.
        memcpy(&record, value, sizeof(record));
    }
    zoMutexUnlock(c->hashMutex);
    if (record == nullptr) {
        DD_LOG(ZO_PRINTER_INFO, "bbHashFind\n");
    }
    return record;
}

BvDdSession *findDeviceSerialDevSn(BvDdBvpServer *c, const char *serial)
{
    uint32_t length = 0;
    if (serial == nullptr || !serialKey(serial, &length)) {
        return nullptr;
    }
    void *value = nullptr;
    zoMutexLock(c->hashMutex);
    const int r = bbHashFind(c->serialHash, serial, length, &value, nullptr);
    BvDdSession *record = nullptr;
    if (r == 0 && value != nullptr) {
        memcpy(&record, value, sizeof(record));
    }
    zoMutexUnlock(c->hashMutex);
    if (record == nullptr) {
        DD_LOG(ZO_PRINTER_INFO, "bbHashFind\n");
    }
    return record;
}

// Enters the record in the id index. A key that is already there keeps its present record and the
// call still returns 0, so replacing a session means removing the old entry first.
int addDevSession(BvDdBvpServer *c, BvDdSession **record)
{
    BvDdSession *r = *record;
    if (findDevSession(c, r->deviceId, r->domainId) != nullptr) {
        return 0;
    }
    uint8_t key[8];
    idKey(key, r->deviceId, r->domainId);
    zoMutexLock(c->hashMutex);
    if (bbHashInsert(c->idHash, key, 8, &r, sizeof(r)) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "bbHashInsert\n");
    }
    zoMutexUnlock(c->hashMutex);
    return 0;
}

// Enters the record in the serial index, where the latest record wins: an entry with the same
// serial is replaced. A record without a serial gives -1, while one whose serial is too long for
// the index gives 0 and stays reachable by id only.
int addDeviceSerial(BvDdBvpServer *c, BvDdSession **record)
{
    BvDdSession *r = *record;
    uint32_t length = 0;
    if (r->serial == nullptr) {
        return -1;
    }
    if (!serialKey(r->serial, &length)) {
        // Longer than the index's one-byte key length can name.
        DD_LOG(ZO_PRINTER_WARN, "serial of %zu characters not indexed\n", strlen(r->serial));
        return 0;
    }
    // The lookup locks hashMutex itself, so it runs before this function takes the lock.
    const bool found = findDeviceSerialDevSn(c, r->serial) != nullptr;
    zoMutexLock(c->hashMutex);
    if (found) {
        bbHashRemove(c->serialHash, r->serial, length, nullptr, nullptr);
    }
    if (bbHashInsert(c->serialHash, r->serial, length, &r, sizeof(r)) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "bbHashInsert\n");
    }
    zoMutexUnlock(c->hashMutex);
    return 0;
}

// Removes the serial's entry if it still points at this record. Suppose session A held a serial
// and session B was then added with the same one: dropping it for A finds B as the holder and
// leaves the entry alone. Lookup and removal share one lock, so the holder cannot change between
// them.
void bvDdDropSerial(BvDdBvpServer *c, const char *serial, const BvDdSession *record)
{
    uint32_t length = 0;
    if (serial == nullptr || !serialKey(serial, &length)) {
        return;
    }
    // Another record that took this serial since keeps it.
    zoMutexLock(c->hashMutex);
    void *value = nullptr;
    BvDdSession *holder = nullptr;
    if (bbHashFind(c->serialHash, serial, length, &value, nullptr) == 0 && value != nullptr) {
        memcpy(&holder, value, sizeof(holder));
    }
    if (holder == record) {
        bbHashRemove(c->serialHash, serial, length, nullptr, nullptr);
    }
    zoMutexUnlock(c->hashMutex);
}

SyncCmd *getProxySession(BvDdBvpServer *c, int flag)
{
    return flag != 0 ? c->proxy8859Conn : c->proxyUTF8Conn;
}

// ---- service ----

void deviceBrokerSetConnMgr(ConnMgr *mgr)
{
    brokerConnMgr.store(mgr);
}

BvDdBvpServer *deviceBrokerContext(void)
{
    return theBroker;
}

// The 1 is a mark, not an address. The loop reads an opaque of 1 as a command whose first message
// is still to come, and asRecord turns it into NULL so that it is not used as a record.
void *bvKvxAdapterBvpCmdConstructor(void *, PlugBuff *)
{
    return reinterpret_cast<void *>(1);
}

// Starts the service: 1 on success, 0 on failure, with the earlier steps undone. theBroker is set
// last, so deviceBrokerContext does not hand out a context whose registration failed.
int initKvxAdapterDeviceBrokerService(Csp *csp)
{
    BvDdBvpServer *c = bvDdBvpServerConstruct(csp, 1);
    if (c == nullptr ||
        syncCmdHandlerRegister(csp, 1, BV_DD_SERVICE_NAME, c, bvKvxAdapterBvpCmdConstructor,
                               bvKvxAdapterBvpServerProcessRequest) != 1) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to register DeviceBroker\n");
        bvDdBvpServerDestruct(c);
        return 0;
    }
    if (syncCmdHandlerSetSingleton(1, BV_DD_SERVICE_NAME) != 1) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make DeviceBroker a singleton\n");
        // The registration holds the context as its user pointer, so it is withdrawn before the
        // context is freed.
        syncCmdHandlerUnregister(BV_DD_SERVICE_NAME);
        bvDdBvpServerDestruct(c);
        return 0;
    }
    // A stop requested in an earlier run would otherwise end the new loop at once.
    brokerStopping.store(false);
    bvDdRelayInstall();
    theBroker = c;
    DD_LOG(ZO_PRINTER_DEBUG, "########## DeviceBroker registered!\n");
    return 1;
}

void deviceBrokerRequestStop(void)
{
    brokerStopping.store(true);
}

bool deviceBrokerRunning(void)
{
    return brokerRunning.load();
}

// Frees the context that the serving loop works on, so the loop must have ended first: call
// deviceBrokerRequestStop, then wait until deviceBrokerRunning returns false.
int deviceBrokerShutdown(void)
{
    syncCmdHandlerUnregister(BV_DD_SERVICE_NAME);
    BvDdBvpServer *c = theBroker;
    theBroker = nullptr;
    return bvDdBvpServerDestruct(c);
}

namespace {

void attachStats(BvDdBvpServer *c)
{
    // statsNode doubles as the mark that the work is done, so entering the loop again with the
    // same context attaches nothing twice.
    if (c->statsNode != nullptr) {
        return;
    }
    c->statsNode = zoStatisticMkPath(nullptr, "devbroker");
    if (c->statsNode == nullptr) {
        return;
    }
    struct {
        ZoStatistic *stat;
        const char *name;
        uint32_t kind;
        const char *help;
    } const stats[] = {
        {&c->totalDdhConnects, "totalddhconnects", zoStatCounter, "Total number of (re)connect from DDH"},
        {&c->eventRate, "devBrokerEventRate", zoStatRate, "Device Broker event rate total"},
        {&c->eventRateDc, "devBrokerEventRate_DC", zoStatRate, "Device Broker event rate for DC"},
        {&c->eventRateDdh, "devBrokerEventRate_DDH", zoStatRate, "Device Broker event rate for DDH"},
        {&c->eventRateDevice, "devBrokerEventRate_Device", zoStatRate,
         "Device Broker event rate for Device"},
    };
    for (const auto &s : stats) {
        if (zoStatisticAttach(c->statsNode, zoStatParent, s.name, 0, 0, s.kind, s.stat) != nullptr) {
            zoStatisticDefineHelp(s.stat, s.help);
        }
    }
}

void count(ZoStatistic *stat)
{
    if (zoStatisticEnabled(stat)) {
        zoStatisticAdd(stat, 1);
    }
}

// Runs on each turn of the loop until ddhConn is set. From then on started is 1 and adapterStep no
// longer calls it, so the device protocols are enabled once, and not before that connection
// exists.
void enableDevicePets(BvDdBvpServer *c)
{
    if (c->ddhConn == nullptr) {
        DD_LOG(ZO_PRINTER_DEBUG, "Device broker sessions:ddhConn = %p, proxy8859Conn = %p, proxyUTF8Conn = %p\n",
               static_cast<void *>(c->ddhConn), static_cast<void *>(c->proxy8859Conn),
               static_cast<void *>(c->proxyUTF8Conn));
        return;
    }
    c->started = 1;
    ConnMgr *mgr = c->connMgr != nullptr ? c->connMgr : brokerConnMgr.load();
    if (mgr != nullptr) {
        connectionMgrEnableProtocol(mgr, BV_DD_DEVICE_PET_1);
        connectionMgrEnableProtocol(mgr, BV_DD_DEVICE_PET_2);
    }
    DD_LOG(ZO_PRINTER_NOTICE, "kvx Adapter started successfully\n");
}

// Turns a command's opaque into its session record. The mark 1 set by
// bvKvxAdapterBvpCmdConstructor gives NULL, since it must not be dereferenced.
BvDdSession *asRecord(void *opaque)
{
    if (opaque == reinterpret_cast<void *>(1)) {
        DD_LOG(ZO_PRINTER_DEBUG, "netPlugDestruct: Connect failed: strange 0x01 dds\n");
        return nullptr;
    }
    return static_cast<BvDdSession *>(opaque);
}

} // namespace

namespace {

void adapterFirst(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *first, void **opaque)
{
    processConnectionMessageFirst(c, cmd, first, opaque, true);
}

void adapterStep(BvDdBvpServer *c, void *)
{
    if (c->started == 0) {
        enableDevicePets(c);
    }
}

} // namespace

// The service loop, with its message handling supplied by ops so that other callers can reuse the
// scheduling. It runs until the process ends or ops->stopping is set, and returns -1 on both of
// its exits. ops and the flags it points to must outlive the call.
int bvDdServeCommands(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *first, const BvDdLoopOps *ops)
{
    ops->running->store(true);
    attachStats(c);
    void *opaque = nullptr;
    // The first message is handled before the command joins the group, because the handler may set
    // the opaque under which the command is then entered.
    ops->first(c, cmd, first, &opaque);
    SyncCmdGroup *group = syncCmdGetGroup(cmd);
    if (group == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to get cmd group\n");
        ops->running->store(false);
        return -1;
    }
    syncCmdGroupInsertMember(cmd, cmd, opaque);
    uint32_t n = 0;
    uint32_t p = 0;
    while (zoProcessIsAlive() && !ops->stopping->load()) {
        ops->step(c, ops->state);
        count(&c->eventRate);
        uint32_t event = 0;
        SyncCmd *who = nullptr;
        void *raw = nullptr;
        // Shares the turns between dcConn, ddhConn and the whole group. Only a dcConn turn or a
        // wait raises n, and p alternates the two connections. With both always readable, the
        // start runs wait (n 0 to 1), dc (2), ddh, dc (3), ddh, dc (4), wait: dcConn is served
        // three times between waits, and the group still gets its turn.
        if (n % 4 != 0) {
            const uint32_t take = p++;
            SyncCmd *polled = nullptr;
            if (take % 2 == 0) {
                polled = c->dcConn;
                n++;
            } else {
                polled = c->ddhConn;
            }
            // A result of 0 means that a message can be read. If the connection is missing or has
            // nothing to read, the turn falls through to the wait on the group.
            if (polled != nullptr && syncCmdCanRead(polled) == 0) {
                count(polled == c->dcConn ? &c->eventRateDc : &c->eventRateDdh);
                who = polled;
                raw = syncCmdGetOpaque(polled);
                event = SYNC_CMD_READ_EVENT;
            }
        }
        if (who == nullptr) {
            n++;
            event = syncApiWaitEvent(group, &who, &raw);
            // Counts a readable command that came through the wait, whichever it is, so dcConn and
            // ddhConn can be counted here too.
            if (who != nullptr && syncCmdCanRead(who) == 0) {
                count(&c->eventRateDevice);
            }
        }
        // The stop may have been requested during the wait; the event just received is then left
        // unhandled.
        if (ops->stopping->load()) {
            break;
        }
        // A wait can end without a command. The loop goes round again, which also gives ops->step
        // another run.
        if (who == nullptr) {
            continue;
        }
        // Has to be taken from raw, because asRecord below turns the mark 1 into NULL.
        const bool firstMessage = raw == reinterpret_cast<void *>(1);
        BvDdSession *record = raw != nullptr ? asRecord(raw) : nullptr;
        // The opaque is fetched afresh on each turn, so a value the handler stores in opq lasts
        // for this one call.
        void *opq = record;
        switch (event) {
        case SYNC_CMD_TIMER_EVENT:
            // A timer ends a session only if the record still belongs to this command, its state
            // is not 0 and its kind is 1; other timer events are ignored.
            if (record != nullptr && record->cmd == who && record->state != 0 && record->kind == 1) {
                DD_LOG(ZO_PRINTER_NOTICE, "syncCmdTimeout for cmdObj = %p deviceId = %d domainId = %d\n",
                       static_cast<void *>(who), record->deviceId, record->domainId);
                ops->disconnect(c, record->cmd, record);
            }
            break;
        case SYNC_CMD_DISCONNECT_EVENT:
            DD_LOG(ZO_PRINTER_NOTICE, "bvDdBvpServerProcessRequest: syncCmdDisconnect %p\n",
                   static_cast<void *>(who));
            // The record is NULL when the command goes away before a session was set up, so the
            // handler has to accept that.
            ops->disconnect(c, who, record);
            break;
        case SYNC_CMD_READ_EVENT:
            ops->input(c, who, &opq, firstMessage);
            break;
        default:
            break;
        }
    }
    // Cleared after the last use of the context, since this flag tells others that the loop is
    // over.
    ops->running->store(false);
    return -1;
}

int bvKvxAdapterBvpServerProcessRequest(SyncCmd *cmd, void *user, PlugBuff *first, PlugBuff *)
{
    // A local table is enough, because bvDdServeCommands returns before this function does. state
    // stays NULL, and adapterStep does not use it.
    BvDdLoopOps ops{};
    ops.first = adapterFirst;
    ops.step = adapterStep;
    ops.input = processMessageRouted;
    ops.disconnect = processSessionDisconnect;
    ops.stopping = &brokerStopping;
    ops.running = &brokerRunning;
    return bvDdServeCommands(static_cast<BvDdBvpServer *>(user), cmd, first, &ops);
}

// For a command that is past its first message, hence the false.
void processMessage(BvDdBvpServer *c, SyncCmd *cmd, void **opaque)
{
    processMessageRouted(c, cmd, opaque, false);
}
