// The connection manager: PET table, listeners, the PET handshake of
// accepted connections, binding to the session processor, the audit record
// of refused and silent peers, and the listings.
#include "server/conn_mgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "mechs/set/set_text_writer.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "net/plug_buff.h"
#include "net/tcp_plug.h"
#include "server/conn_mgr_internal.h"

namespace {

constexpr uint32_t kLocalHost = 0x7F000001;

bool peerAllowed(const ConnMgr *mgr, uint32_t address)
{
    if (address == kLocalHost) {
        return true;
    }
    for (uint32_t i = 0; i < mgr->allowedPeerCount; i++) {
        if (mgr->allowedPeers[i] == address) {
            return true;
        }
    }
    return false;
}
constexpr size_t kAuditTextMax = 49;
constexpr size_t kAuditRequestMax = 1023;
// Equals the largest request with its NUL (1023 + 1) plus the 128 bytes of headroom, so a change
// to one of the three constants has to be carried over to the others.
constexpr size_t kAuditBuffer = 1152;
constexpr size_t kAuditHeadroom = 128;
constexpr const char *kUndefinedLocation = "-undefined-";

void realSleep(uint32_t microseconds)
{
    usleep(microseconds);
}

// Insertion and lookup both build the table key here, so the two cannot disagree on the byte
// layout.
void petKey(uint32_t pet, uint8_t key[4])
{
    netPackInt(key, pet);
}

// Destructor handed to zoEhashDestruct. The statistics group is embedded in the entry, so it has
// to be detached from the tree before the memory goes.
void freeEntry(void *data)
{
    auto *entry = static_cast<PetEntry *>(data);
    if (zoStatisticEnabled(&entry->group) || entry->group.node.load() != nullptr) {
        zoStatisticDetach(&entry->group);
    }
    entry->magic = 0;
    bvFree(entry);
}

// Hangs a group named after the PET under the manager's "pet" node, with the three counters below
// it. Statistics are optional: if a parent node is missing the function just returns, and the
// entry works without them.
void attachEntryStats(ConnMgr *mgr, PetEntry *entry)
{
    ZoStatNode *parent = mgr->petStats.node.load();
    if (parent == nullptr) {
        return;
    }
    ZoStatNode *group =
        zoStatisticAttach(parent, zoStatParent, entry->statName, 0, 0, zoStatVoid, &entry->group);
    if (group == nullptr) {
        return;
    }
    zoStatisticAttach(group, zoStatParent, "connectsever", 0, 0, zoStatCounter,
                      &entry->connectsever);
    zoStatisticAttach(group, zoStatParent, "connectcount", 0, 0, zoStatCounter,
                      &entry->connectcount);
    zoStatisticAttach(group, zoStatParent, "connectrate", 0, 0, zoStatRate, &entry->connectrate);
}

// Creates an entry for a PET that is not yet in the table and returns NULL on a duplicate or on
// failed memory. Callers that want to change an existing entry look it up first, as
// connectionMgrConfigureProtocol does.
PetEntry *addEntry(ConnMgr *mgr, uint32_t pet, uint32_t flags, PetCallback callback, void *argument)
{
    uint8_t key[4];
    petKey(pet, key);
    if (zoEhashLookup(mgr->petTable, key, 4) != nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot add duplicate PET entry\n");
        return nullptr;
    }
    auto *entry = static_cast<PetEntry *>(bvCalloc(1, sizeof(PetEntry)));
    if (entry == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to allocate PET table entry\n");
        return nullptr;
    }
    entry->magic = PET_ENTRY_MAGIC;
    entry->pet = pet;
    memcpy(entry->key, key, 4);
    entry->flags.store(flags);
    entry->callback = callback;
    entry->argument = argument;
    // No zero padding, unlike the log lines: PET 0x02000001 gets the statistics name "2000001".
    snprintf(entry->statName, sizeof(entry->statName), "%x", pet);
    // The statistics are attached after the insert has succeeded, so a failed insert can free the
    // entry without detaching anything.
    if (zoEhashInsert(mgr->petTable, entry->key, 4, entry) == nullptr) {
        bvFree(entry);
        return nullptr;
    }
    attachEntryStats(mgr, entry);
    return entry;
}

// Counts a connection that got through the handshake. With bound set it also raises connectcount,
// the number of live connections, which connMgrDisconnectHandler lowers again. A transferred
// connection must pass false, because its record is freed and nothing here would count it down
// later.
void countBound(PetEntry *entry, bool bound)
{
    if (entry == nullptr) {
        return;
    }
    zoStatisticAdd(&entry->connectsever, 1);
    zoStatisticAdd(&entry->connectrate, 1);
    if (bound) {
        zoStatisticAdd(&entry->connectcount, 1);
    }
}

// ---- audit record ----

void auditDisconnected(void *, uint8_t)
{
    CM_LOG(ZO_PRINTER_WARN, "AuditLog cmd disconnected without returning result\n");
}

// The answer to an audit command is not evaluated. Reporting it as sent keeps the session side
// from seeing an error.
int auditDiscard(void *, PlugBuff *)
{
    return NETPLUG_SEND_OK;
}

// Reports a peer to the audit log manager: formats the record as a command text, makes a plug pair
// inside the process and gives its far end to the session processor as the command's client. It
// reads address and port from the record, so it has to run before the record is freed. A failure
// is logged or dropped and does not change what happens to the connection.
void sendAuditRecord(ConnMgrConnection *record, const char *what)
{
    ConnMgr *mgr = record->owner;
    if (mgr == nullptr || mgr->csp == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Connection in not configured state\n");
        return;
    }
    char text[kAuditTextMax + 1];
    snprintf(text, sizeof(text), "PET %s IP:%s, PORT:%d", what,
             connMgrAddressText(record->peerAddress).text, static_cast<int>(record->peerPort));
    char request[kAuditRequestMax + 1];
    const int length = snprintf(request, sizeof(request),
                                "(auditLogManager\n"
                                "  :command (saveRecord)\n"
                                "  :request (saveRecord\n"
                                "     :actionEnum (\"Port Scan Attack\")\n"
                                "     :misc (\"%s\")\n"
                                "  )\n"
                                ")\n",
                                text);
    // snprintf returns the length the full text would have had, so it is cut to what the buffer
    // really holds: a result of 2000 becomes 1023. The append below adds 1 to send the NUL as
    // well.
    const size_t used = length < 0 ? 0 : static_cast<size_t>(length) < sizeof(request)
                                              ? static_cast<size_t>(length)
                                              : sizeof(request) - 1;
    NetPlug *client = netPlugConstruct(mgr, 0, NETPLUG_ROLE_LOWER);
    if (client == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "netPlugConstruct() failed\n");
        return;
    }
    netPlugAttachCallbacks(client, mgr, auditDiscard, nullptr, auditDisconnected, nullptr, nullptr);
    PlugBuff buf{};
    if (!netPlugAllocBuff(&buf, kAuditHeadroom, kAuditBuffer) ||
        !netPlugAppendBuff(&buf, request, used + 1)) {
        netPlugReleaseBuff(&buf);
        netPlugDisconnect(client, 0);
        return;
    }
    const uint32_t route = cspRouteLocation(mgr->csp, "myGuiSvr");
    if (startCspCommand(mgr->csp, 1, CSP_BIND_PLAIN, client, route, "auditLogManager", &buf) == 0) {
        // No session took the pair: without this every refused or silent
        // peer would leave one behind.
        if (client->state != NETPLUG_STATE_FREED && client->peer != nullptr) {
            netPlugDisconnect(client, 0);
        }
    }
    netPlugReleaseBuff(&buf);
}

// ---- handshake ----

// Ends a connection that is still the manager's: the record goes, and the
// stack with it. A stack the callback built on the endpoint is disconnected
// from its top so that every layer hears of it; the TCP plug learns from the
// "disconnected" result.
int closeConnection(ConnMgrConnection *record, NetPlug *accepted)
{
    // The endpoint is taken out of the record first, because the record no longer exists when the
    // stack is looked at. If the callback built nothing, top equals accepted and no disconnect is
    // made here; the returned result alone ends the connection.
    NetPlug *top = record->endpoint;
    record->endpoint = nullptr;
    connMgrRecordFree(record);
    if (top != nullptr && top != accepted && top->state != NETPLUG_STATE_FREED &&
        top->peer != nullptr) {
        netPlugDisconnect(top, 0);
    }
    return NETPLUG_SEND_DISCONNECTED;
}

// The PET frame is exactly 4 bytes. A peer whose first header announces
// anything else is turned away at the header, before the plug below waits
// for (and holds memory for) a frame of up to 100 MB.
int petFrameCheck(void *, uint32_t length)
{
    if (length == 4) {
        return 0;
    }
    CM_LOG(ZO_PRINTER_ERROR, "Incoming PET data wrong length %d\n", static_cast<int>(length));
    return NETPLUG_CAUSE_ENCODING_ERROR;
}

// Accept callback of the TCP listeners made by connectionMgrSetupTcpICA, which pass themselves as
// user. The magic is checked before owner and name are used; with a wrong one the new connection
// is dropped.
int acceptIncoming(NetPlug *endpoint, void *user, uint32_t peerAddress, uint16_t port)
{
    auto *listener = static_cast<ConnMgrListener *>(user);
    if (listener == nullptr || listener->magic != CONN_MGR_LISTENER_MAGIC) {
        netPlugDisconnect(endpoint, 0);
        return 0;
    }
    connMgrIncomingConnection(listener->owner, listener->name, endpoint, peerAddress, port);
    return 0;
}

} // namespace

// ---- shared with the links ----

void connMgrIncomingConnection(ConnMgr *mgr, const char *appName, NetPlug *endpoint,
                               uint32_t peerAddress, uint16_t port)
{
    // The listener's name selects the path: exactly "PET" gets the handshake, and another name
    // goes to the foreignAccept hook or is dropped.
    const bool pet = strcmp(appName, "PET") == 0;
    if (pet) {
        CM_VERBOSE(mgr, "Accepting Incoming TCP connection from %s, addr:%08x\n", appName,
                   peerAddress);
    }
    if (netPlugConnect(endpoint) != 1) {
        CM_LOG(ZO_PRINTER_WARN, "Connection manager failed to accept tcpPlug connection\n");
        return;
    }
    // From here the record is in the manager's connection list, so connMgrDestruct finds the
    // connection even if the handshake never finishes.
    ConnMgrConnection *record = connMgrRecordConstruct(mgr, CONN_LINK_ICA, appName);
    if (record == nullptr) {
        // The record does not exist, so connMgrRecordAbandon cannot be used and the endpoint is
        // disconnected directly.
        netPlugDisconnect(endpoint, 0);
        return;
    }
    record->endpoint = endpoint;
    record->peerAddress = peerAddress;
    record->peerPort = port;
    if (!pet) {
        CM_LOG(ZO_PRINTER_ERROR, "BUG: OBSOLETE INSECURE CONNECTION from %s, addr:%08x\n", appName,
               peerAddress);
        // The hook takes over the record together with its endpoint. Without a hook both are given
        // up.
        if (mgr->foreignAccept != nullptr) {
            mgr->foreignAccept(mgr, record);
            return;
        }
        connMgrRecordAbandon(record);
        return;
    }
    // The record is the opaque pointer of both handlers, so it has to live as long as the endpoint
    // can call them.
    netPlugAttachCallbacks(endpoint, record, connMgrDataHandler, nullptr, connMgrDisconnectHandler,
                           nullptr, nullptr);
    // Below anything but a TCP plug the length is checked on the whole frame.
    tcpPlugConfigSetFirstFrameCheck(endpoint, petFrameCheck, nullptr);
    // connMgrDataHandler accepts data in this state alone, and connMgrTimerHandler uses it to tell
    // a silent peer from a link that is due for a reconnect.
    record->state = CONN_STATE_WAIT_PET;
    record->timer = bvEventTimerStart(mgr->timerGroup, CONN_MGR_PET_TIMEOUT, connMgrTimerHandler,
                                      record, 0, 0);
    if (record->timer == nullptr) {
        // Without the timer a silent peer would hold its record for ever.
        connMgrRecordAbandon(record);
    }
}


ConnMgrAddressText connMgrAddressText(uint32_t address)
{
    ConnMgrAddressText t{};
    const in_addr a{htonl(address)};
    inet_ntop(AF_INET, &a, t.text, sizeof(t.text));
    return t;
}

// Stores a location name in the record, cut to CONN_MGR_LOCATION_MAX characters; NULL stores the
// empty name.
void connMgrCopyLocation(ConnMgrConnection *record, const char *location)
{
    if (location == nullptr) {
        record->location[0] = '\0';
        return;
    }
    // A caller may pass the record's own buffer back. strncpy must not be given overlapping
    // memory, and there is nothing to copy anyway.
    if (location == record->location) {
        return;
    }
    strncpy(record->location, location, CONN_MGR_LOCATION_MAX);
    // strncpy writes no NUL when the source fills the whole length, so the terminator is set by
    // hand.
    record->location[CONN_MGR_LOCATION_MAX] = '\0';
}

// Makes a zeroed record and puts it in the manager's connection list. The zeros matter: pet 0
// means that no PET has arrived, and linkHandle 0 that the session layer holds no transport for
// it. NULL if memory runs out.
ConnMgrConnection *connMgrRecordConstruct(ConnMgr *mgr, uint32_t linkType, const char *location)
{
    auto *record = static_cast<ConnMgrConnection *>(bvCalloc(1, sizeof(ConnMgrConnection)));
    if (record == nullptr) {
        return nullptr;
    }
    record->linkType = linkType;
    record->owner = mgr;
    record->id = ++mgr->counter;
    // Id 0 is skipped: when the counter wraps around to 0 it is advanced once more and the record
    // gets 1.
    if (record->id == 0) {
        record->id = ++mgr->counter;
    }
    connMgrCopyLocation(record, location);
    // The chain link carries the record as its payload, which is how the listings and
    // connMgrDestruct get from a link back to its record.
    zoChainZero(&record->chain, record);
    zoChainInsert(&mgr->connections, &record->chain);
    return record;
}

// Releases the record and what it owns: list link, timer and configuration set. It does not touch
// the endpoint or the session transport, so the caller has to have handed over or ended those, and
// must not use the record afterwards.
void connMgrRecordFree(ConnMgrConnection *record)
{
    zoChainIsolate(&record->chain);
    bvEventTimerDestruct(record->timer);
    record->timer = nullptr;
    if (record->config != nullptr) {
        zoSetDestruct(record->config);
        record->config = nullptr;
    }
    record->owner = nullptr;
    bvFree(record);
}

// Gives up a connection that the session layer has not taken: frees the record, then disconnects
// its endpoint. The pointer is saved first because the record is gone by then. For a bound record
// use connMgrRecordDropStack, which also tells the session layer.
void connMgrRecordAbandon(ConnMgrConnection *record)
{
    NetPlug *endpoint = record->endpoint;
    record->endpoint = nullptr;
    connMgrRecordFree(record);
    if (endpoint != nullptr) {
        netPlugDisconnect(endpoint, 0);
    }
}

// Takes the stack away from a record but leaves the record itself in the list, so the caller can
// free it, as connMgrDestruct does.
void connMgrRecordDropStack(ConnMgrConnection *record)
{
    ConnMgr *mgr = record->owner;
    NetPlug *endpoint = record->endpoint;
    record->endpoint = nullptr;
    if (record->linkHandle != 0) {
        // The session layer forgets the endpoint without closing it.
        cspDeleteTransport(mgr->csp, record->linkHandle);
        record->linkHandle = 0;
    }
    // The endpoint may already have ended on its own or while the transport was deleted, so its
    // state and peer are checked before the disconnect.
    if (endpoint != nullptr && endpoint->state != NETPLUG_STATE_FREED && endpoint->peer != nullptr) {
        netPlugDisconnect(endpoint, 0);
    }
}

// Called when the stack under a record ends. There are three outcomes: during a bind the end is
// just noted, an accepted connection loses its record, and for other link types the record
// survives and goes to connMgrLinkTransportEnded.
void connMgrDisconnectHandler(void *opaque, uint8_t)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    if (record == nullptr || record->owner == nullptr) {
        return;
    }
    ConnMgr *mgr = record->owner;
    record->linkHandle = 0;
    record->state = CONN_STATE_ENDED;
    record->endpoint = nullptr;
    // Freeing the record here would pull it away from bindProtocolStacktoCSP, which still uses it.
    // That function sees endedWhileBinding, returns 0, and its caller frees the record.
    if (record->binding) {
        // cspAddTransport has not returned yet: the binder finishes.
        record->endedWhileBinding = 1;
        return;
    }
    if (record->linkType == CONN_LINK_ICA) {
        // A peer that leaves before sending its PET still has pet 0 and was never counted, so
        // there is nothing to take back. The lookup is repeated because the record keeps the
        // number of the PET, not its entry.
        if (record->pet != 0) {
            if (PetEntry *entry = petTableLookup(mgr, record->pet)) {
                zoStatisticAdd(&entry->connectcount, -1);
            }
        }
        CM_VERBOSE(mgr, "Incoming connection terminated, %s\n", record->location);
        connMgrRecordFree(record);
        return;
    }
    connMgrLinkTransportEnded(record);
}

// One timer per record serves several purposes, and the state at expiry selects the action: a
// missing PET or banner ends the connection, and a state not named here leads to a reconnect
// attempt.
void connMgrTimerHandler(void *opaque, uint32_t)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    switch (record->state) {
    case CONN_STATE_WAIT_PET: {
        CM_LOG(ZO_PRINTER_ERROR,
               "Incoming connection has failed to send PET (Protocol Edition Tag), Disconnecting\n");
        // The audit record takes the peer's address from the connection record, so it must be sent
        // before the record is abandoned.
        sendAuditRecord(record, "timeout");
        connMgrRecordAbandon(record);
        break;
    }
    case CONN_STATE_BOUND:
        CM_LOG(ZO_PRINTER_ERROR, "Sombody forgot to stop the reconnect timer\n");
        bvEventTimerStop(record->timer);
        break;
    case CONN_STATE_WAIT_BANNER: {
        CM_LOG(ZO_PRINTER_ERROR, "Incoming connection has failed to send Banner, Disconnecting\n");
        connMgrRecordAbandon(record);
        break;
    }
    default:
        connMgrLinkReconnect(record);
        break;
    }
}

// ---- manager ----

ConnMgr *connMgrConstruct(BvIOSched *ioScheduler, Csp *csp, QPlugScheduler *qplugScheduler)
{
    if (ioScheduler == nullptr) {
        return nullptr;
    }
    auto *mgr = static_cast<ConnMgr *>(bvCalloc(1, sizeof(ConnMgr)));
    if (mgr == nullptr) {
        return nullptr;
    }
    mgr->csp = csp;
    mgr->ioScheduler = ioScheduler;
    mgr->qplugScheduler = qplugScheduler;
    mgr->selectObj = bvIOSchedSelectObj(ioScheduler);
    mgr->timerGroup = bvIOSchedTimerObj(ioScheduler);
    mgr->listenerRegistry = zoIcaConstruct(mgr->selectObj, CONN_MGR_LISTENER_SLOTS);
    zoIcaSetTimerGroup(mgr->listenerRegistry, mgr->timerGroup);
    mgr->petTable = zoEhashConstruct(0);
    // The listings pause through this pointer, so the pause can be replaced without changing them.
    mgr->sleep = realSleep;
    zoChainZero(&mgr->connections, nullptr);
    zoChainZero(&mgr->listeners, nullptr);
    if (mgr->listenerRegistry == nullptr || mgr->petTable == nullptr) {
        zoIcaDestruct(mgr->listenerRegistry);
        zoEhashDestruct(mgr->petTable, nullptr);
        bvFree(mgr);
        return nullptr;
    }
    // If the "io.conn" path cannot be made, petStats keeps no node and attachEntryStats skips the
    // entries; the manager is still usable.
    if (ZoStatNode *io = zoStatisticMkPath(nullptr, "io.conn")) {
        zoStatisticAttach(io, zoStatParent, "pet", 0, 0, zoStatVoid, &mgr->petStats);
    }
    return mgr;
}

// The order matters. Listeners go first so that no new connection arrives while the existing ones
// are taken down, then the connections, then the PET table. The table is freed before petStats is
// detached because the entries' statistics groups hang below that node.
void connMgrDestruct(ConnMgr *mgr)
{
    if (mgr == nullptr) {
        return;
    }
    while (!zoChainEmpty(&mgr->listeners)) {
        auto *l = static_cast<ConnMgrListener *>(mgr->listeners.next->payload);
        zoChainIsolate(&l->chain);
        // A listener from another transport brings its own unlisten function; the ones from
        // connectionMgrSetupTcpICA leave it NULL and are closed through the TCP plug.
        if (l->unlisten != nullptr) {
            l->unlisten(l->transportListener);
        } else {
            tcpPlugUnlisten(l->listener);
        }
        l->magic = 0;
        bvFree(l->name);
        bvFree(l);
    }
    while (!zoChainEmpty(&mgr->connections)) {
        auto *record = static_cast<ConnMgrConnection *>(mgr->connections.next->payload);
        connMgrRecordDropStack(record);
        connMgrRecordFree(record);
    }
    zoEhashDestruct(mgr->petTable, freeEntry);
    if (mgr->petStats.node.load() != nullptr) {
        zoStatisticDetach(&mgr->petStats);
    }
    zoIcaDestruct(mgr->listenerRegistry);
    bvFree(mgr);
}

PetEntry *petTableLookup(ConnMgr *mgr, uint32_t pet)
{
    uint8_t key[4];
    petKey(pet, key);
    return static_cast<PetEntry *>(zoEhashLookup(mgr->petTable, key, 4));
}

// Adds a PET or reconfigures a known one; returns 0 on success and -1 otherwise.
int connectionMgrConfigureProtocol(ConnMgr *mgr, const PetConfig *config)
{
    if (mgr == nullptr || config == nullptr) {
        return -1;
    }
    // PET 0 is kept free because a record with pet 0 counts as one that has not received its PET.
    if (config->pet == 0) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot configure PET 0, not allowed\n");
        return -1;
    }
    if (PetEntry *entry = petTableLookup(mgr, config->pet)) {
        CM_LOG(ZO_PRINTER_WARN,
               "connectionManagerConfigureProtocol: Duplicate configuration of PET %08x\n",
               config->pet);
        // The flags are replaced as a whole. A PET enabled earlier through
        // connectionMgrEnableProtocol stays enabled only if config->flags contains
        // PET_FLAG_ENABLED. The entry itself stays, and its statistics with it.
        entry->flags.store(config->flags);
        entry->callback = config->callback;
        entry->argument = config->argument;
        return 0;
    }
    if (addEntry(mgr, config->pet, config->flags, config->callback, config->argument) == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to add PET table entry %08x\n", config->pet);
        return -1;
    }
    CM_LOG(ZO_PRINTER_DEBUG, "Added incoming protocol %08x\n", config->pet);
    return 0;
}

// Sets the enabled bit and leaves the other flags alone. An unknown PET is added without a
// callback, which means its connections are bound straight to the session processor by
// connMgrBindUncalled.
int connectionMgrEnableProtocol(ConnMgr *mgr, uint32_t pet)
{
    PetEntry *entry = petTableLookup(mgr, pet);
    if (entry == nullptr) {
        entry = addEntry(mgr, pet, 0, nullptr, nullptr);
        if (entry == nullptr) {
            return -1;
        }
    }
    entry->flags.fetch_or(PET_FLAG_ENABLED);
    return 0;
}

// Clears the enabled bit but keeps the entry with its callback, so enabling it again restores the
// old setup. The bit is tested when a PET arrives; connections already bound are left running.
int connectionMgrDisableProtocol(ConnMgr *mgr, uint32_t pet)
{
    PetEntry *entry = petTableLookup(mgr, pet);
    if (entry == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Protocol not previously defined, cannot disable %x\n", pet);
        return -1;
    }
    entry->flags.fetch_and(~PET_FLAG_ENABLED);
    return 0;
}

int connectionMgrConfigureTimeout(ConnMgr *mgr, uint32_t microseconds)
{
    return cspConfigureXportTimeout(mgr->csp, microseconds);
}

void connectionMgrRegisterCryptoDbFuncs(ConnMgr *mgr, BvCryptoMTMPlugDbFn get,
                                        BvCryptoMTMPlugDbFn save)
{
    mgr->clientKeyGet = get;
    mgr->clientKeySave = save;
}

int connectionMgrRegisterTLSDbFuncs(ConnMgr *mgr, void *fn1, void *fn2, void *fn3)
{
    mgr->tlsDbFns[0] = fn1;
    mgr->tlsDbFns[1] = fn2;
    mgr->tlsDbFns[2] = fn3;
    return 0;
}

// Adds an address, in host byte order, to those that may use local-only PETs. Duplicates are not
// detected and each takes a slot; when all CONN_MGR_MAX_ALLOWED_PEERS slots are used the result is
// -1.
int connectionMgrAllowPeer(ConnMgr *mgr, uint32_t address)
{
    if (mgr == nullptr || mgr->allowedPeerCount >= CONN_MGR_MAX_ALLOWED_PEERS) {
        return -1;
    }
    mgr->allowedPeers[mgr->allowedPeerCount++] = address;
    return 0;
}

// Opens a TCP listener whose connections arrive in acceptIncoming. appName is copied, so the
// caller need not keep it, and it also decides how the connections are treated: "PET" gets the
// handshake.
int connectionMgrSetupTcpICA(ConnMgr *mgr, const char *appName, uint16_t port)
{
    if (mgr == nullptr || appName == nullptr) {
        return -1;
    }
    auto *l = static_cast<ConnMgrListener *>(bvCalloc(1, sizeof(ConnMgrListener)));
    if (l == nullptr) {
        return -1;
    }
    // Magic, owner and name are filled in before the listen call, because acceptIncoming relies on
    // them.
    l->magic = CONN_MGR_LISTENER_MAGIC;
    l->owner = mgr;
    const size_t n = strlen(appName) + 1;
    l->name = static_cast<char *>(bvMalloc(n));
    if (l->name != nullptr) {
        memcpy(l->name, appName, n);
        l->listener = tcpPlugListen(mgr->listenerRegistry, "csp-tcp", port, mgr->ioScheduler,
                                    acceptIncoming, l);
    }
    // Covers two failures at once: if the name could not be allocated no listen was tried, and
    // listener is still NULL from the zeroed allocation.
    if (l->listener == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to construct TCP listener for port %d, app '%s'\n",
               static_cast<int>(port), appName);
        bvFree(l->name);
        bvFree(l);
        return -1;
    }
    zoChainZero(&l->chain, l);
    zoChainInsert(&mgr->listeners, &l->chain);
    return 0;
}

// Returns the peer address of the first record in chain order whose callback accepted it without
// naming a location. address may be NULL to ask only whether there is one; -1 means there is none.
int connMgrGetLatestUndefinedIP(ConnMgr *mgr, uint32_t *address)
{
    for (ZoChain *c = mgr->connections.next; c != &mgr->connections; c = c->next) {
        auto *record = static_cast<ConnMgrConnection *>(c->payload);
        if (strcmp(record->location, kUndefinedLocation) == 0) {
            if (address != nullptr) {
                *address = record->peerAddress;
            }
            return 0;
        }
    }
    return -1;
}

// Hands a finished stack to the session processor and returns the transport handle, or 0 on
// failure. After a 0 the endpoint has ended or been disconnected, but the record still exists and
// the caller has to free it. With location NULL the transport is added without one and the name in
// the record stays as it is.
uint32_t bindProtocolStacktoCSP(ConnMgrConnection *record, NetPlug *endpoint, const char *location,
                                uint32_t heartbeat, uint32_t mask)
{
    ConnMgr *mgr = record->owner;
    if (location != nullptr) {
        connMgrCopyLocation(record, location);
    }
    // The data handler is removed because the handshake is over; from now on the manager wants to
    // hear only of the end of the stack.
    netPlugAttachCallbacks(endpoint, record, nullptr, nullptr, connMgrDisconnectHandler, nullptr,
                           nullptr);
    CspLocation *loc = nullptr;
    if (location != nullptr) {
        loc = cspLookupLocation(mgr->csp, location);
        if (loc == nullptr) {
            loc = cspAddLocation(mgr->csp, location);
        } else {
            CM_LOG(ZO_PRINTER_NOTICE, "Possibly a reconnect from '%s'\n", location);
        }
    }
    record->endpoint = endpoint;
    // The stack can end inside cspAddTransport. While binding is set, connMgrDisconnectHandler
    // leaves the record alive and sets endedWhileBinding instead.
    record->binding = 1;
    record->endedWhileBinding = 0;
    const uint32_t handle = cspAddTransport(mgr->csp, loc, heartbeat, endpoint);
    record->binding = 0;
    // A handle alone does not prove success: if the stack ended during the call, the handle
    // belongs to a dead connection. In that case the condition below stops at its first test and
    // the endpoint is not touched again.
    if (handle == 0 || record->endedWhileBinding) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to bind transport connection to session manager\n");
        if (!record->endedWhileBinding && endpoint->state != NETPLUG_STATE_FREED &&
            endpoint->peer != nullptr) {
            // The session layer never took the endpoint over.
            record->endpoint = nullptr;
            netPlugDisconnect(endpoint, 0);
        }
        record->endpoint = nullptr;
        record->linkHandle = 0;
        return 0;
    }
    CM_LOG(ZO_PRINTER_DEBUG, "connectionMgr connected to %s\n",
           location != nullptr ? location : "-noname-");
    if (mask != 0) {
        CM_LOG(ZO_PRINTER_NOTICE, "Setting transport mask %02x\n", mask);
        cspSetTransportMask(mgr->csp, handle, mask);
    }
    record->linkHandle = handle;
    record->state = CONN_STATE_BOUND;
    return handle;
}

// Receives the one PET frame of a new connection and decides its fate: refused, bound directly, or
// offered to the callback of its PET. The record may be freed before this returns, so nothing may
// use it after one of the final calls. NETPLUG_SEND_DISCONNECTED tells the plug below that the
// connection is over.
int connMgrDataHandler(void *opaque, PlugBuff *buf)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    if (record == nullptr || record->owner == nullptr || record->state != CONN_STATE_WAIT_PET) {
        return NETPLUG_SEND_NONE;
    }
    ConnMgr *mgr = record->owner;
    NetPlug *accepted = record->endpoint;
    // The peer has answered, so the PET timeout must not fire any more, neither during the
    // callback nor on the bound connection.
    bvEventTimerStop(record->timer);
    CM_LOG(ZO_PRINTER_INFO, "Enter connMgrDataHandler\n");
    TcpPlugConfig cfg{};
    // If the TCP plug can supply its configuration, that address is used for the local-only check
    // and the logs; otherwise the values from the accept stay.
    if (tcpPlugConfigGet(accepted, &cfg) == 0) {
        record->peerAddress = cfg.address;
        record->peerPort = static_cast<uint16_t>(cfg.port);
    }
    const size_t length = plugBuffDataLength(buf);
    if (length != 4) {
        CM_LOG(ZO_PRINTER_ERROR, "Incoming PET data wrong length %d\n", static_cast<int>(length));
        return closeConnection(record, accepted);
    }
    uint32_t pet = 0;
    netUnpackInt(buf->dataStart, &pet);
    record->pet = pet;
    if (pet == PET_KEY_SSH || pet == PET_KEY_TLS || pet == PET_KEY_GUI_TLS) {
        // Their callbacks trust the transport below to have checked the
        // peer; a plain connection has none.
        CM_LOG(ZO_PRINTER_WARN, "PET %x is reserved for its transport's listener, from %08x\n", pet,
               record->peerAddress);
        return closeConnection(record, accepted);
    }
    PetEntry *entry = petTableLookup(mgr, pet);
    if (entry == nullptr) {
        CM_LOG(ZO_PRINTER_WARN, "Protocol not available %x\n", pet);
        return closeConnection(record, accepted);
    }
    // The flags are read once, so the checks here and the one in connMgrOfferToCallback work on
    // the same value even if the PET is reconfigured in between.
    const uint32_t flags = entry->flags.load();
    if ((flags & PET_FLAG_ENABLED) == 0) {
        CM_LOG(ZO_PRINTER_DEBUG, "Protocol not enabled %x\n", pet);
        return closeConnection(record, accepted);
    }
    if ((flags & PET_FLAG_LOCAL_ONLY) != 0 && !peerAllowed(mgr, record->peerAddress)) {
        CM_LOG(ZO_PRINTER_WARN, "Connection rejected, local connections only for PET:%08x\n", pet);
        return closeConnection(record, accepted);
    }
    if (entry->callback == nullptr) {
        CM_VERBOSE(mgr, "Accepting simple tcp connection PET:%08x, addr:%08x\n", pet,
                   record->peerAddress);
        return connMgrBindUncalled(record, entry, nullptr);
    }
    CM_LOG(ZO_PRINTER_DEBUG, "Incoming PET %08x, from %08x\n", pet, record->peerAddress);
    return connMgrOfferToCallback(record, entry, pet, flags);
}

// ---- shared with the listener variants ----

int connMgrBindUncalled(ConnMgrConnection *record, PetEntry *entry, const char *failureText)
{
    if (bindProtocolStacktoCSP(record, record->endpoint, nullptr, 1, 0) == 0) {
        if (failureText != nullptr) {
            CM_LOG(ZO_PRINTER_ERROR, "%s", failureText);
        }
        connMgrRecordFree(record);
        return NETPLUG_SEND_DISCONNECTED;
    }
    countBound(entry, true);
    return NETPLUG_SEND_OK;
}

// Lets the callback of the PET judge the connection. It may stack further plugs on the endpoint
// (newTop), name a location, and change the heartbeat and mask; its result then means transferred,
// accepted or, for other values, rejected. The record is freed on all paths except a successful
// bind.
int connMgrOfferToCallback(ConnMgrConnection *record, PetEntry *entry, uint32_t pet,
                           uint32_t flags)
{
    ConnMgr *mgr = record->owner;
    NetPlug *accepted = record->endpoint;
    PetConnectRequest request{};
    request.endpoint = accepted;
    request.pet = pet;
    request.peerAddress = record->peerAddress;
    request.peerPort = record->peerPort;
    // Default heartbeat for callbacks that do not set one, the same 1 that connMgrBindUncalled
    // uses.
    request.transportTimeout = 1;
    const int result = entry->callback(&request, entry->argument);
    // Recorded before the result is looked at, so that a rejection also takes down the layers the
    // callback has added. closeConnection compares this new top with accepted to find out whether
    // there are such layers.
    if (request.newTop != nullptr) {
        record->endpoint = request.newTop;
    }
    if (result == PET_RESULT_TRANSFERRED) {
        // The stack is the callback's now: the manager never touches it again.
        if (request.location != nullptr) {
            connMgrCopyLocation(record, request.location);
        }
        CM_LOG(ZO_PRINTER_DEBUG, "Connection transferred PET:%08x %s\n", pet, record->location);
        record->endpoint = nullptr;
        countBound(entry, false);
        connMgrRecordFree(record);
        return NETPLUG_SEND_OK;
    }
    if (request.location != nullptr) {
        connMgrCopyLocation(record, request.location);
        // This test comes before the result is examined: a PET marked single is refused when the
        // session processor already knows the location, even if the callback accepted it.
        if ((flags & PET_FLAG_SINGLE) != 0 && cspLookupLocation(mgr->csp, request.location)) {
            CM_LOG(ZO_PRINTER_WARN,
                   "Duplicate PET:%08x connection to %s not allowed, disconnecting\n", pet,
                   record->location);
            return closeConnection(record, accepted);
        }
    } else {
        connMgrCopyLocation(record, kUndefinedLocation);
    }
    if (result != PET_RESULT_ACCEPT) {
        // The audit record goes out before closeConnection frees the connection record it reads
        // from.
        sendAuditRecord(record, "rejected");
        CM_LOG(ZO_PRINTER_WARN, "Connection rejected PET:%08x %s\n", pet, record->location);
        return closeConnection(record, accepted);
    }
    CM_VERBOSE(mgr, "Connection accepted PET:%08x location:%s\n", pet, record->location);
    NetPlug *top = record->endpoint;
    // Passes request.location and not the name in the record, so the placeholder "-undefined-"
    // never becomes a location of the session processor.
    if (bindProtocolStacktoCSP(record, top, request.location, request.transportTimeout,
                               request.transportMask) == 0) {
        CM_LOG(ZO_PRINTER_WARN, "Connection dropped by sessionPlug\n");
        connMgrRecordFree(record);
        return NETPLUG_SEND_DISCONNECTED;
    }
    countBound(entry, true);
    return NETPLUG_SEND_OK;
}

bool connMgrPeerAllowed(const ConnMgr *mgr, uint32_t address)
{
    return peerAllowed(mgr, address);
}

void connMgrCountConnection(PetEntry *entry, bool bound)
{
    countBound(entry, bound);
}

void connMgrSendAuditRecord(ConnMgrConnection *record, const char *what)
{
    sendAuditRecord(record, what);
}

// ---- listings ----

namespace {

// Collects text in the sink's buffer and flushes when the next text would not fit with its NUL.
// With size 16 and used 10, a text of 8 needs 19 bytes, so the 10 are flushed first. The caller
// keeps used between calls and has to flush the rest at the end.
void sinkPut(ConnMgrTextSink *sink, size_t &used, const char *text)
{
    size_t n = strlen(text);
    if (used + n + 1 > sink->size && used > 0) {
        sink->flush(sink->user, sink->buffer, used);
        used = 0;
    }
    // A text longer than the buffer goes out in pieces.
    while (n > 0 && sink->size > 1) {
        const size_t room = sink->size - used - 1;
        const size_t take = n < room ? n : room;
        memcpy(sink->buffer + used, text, take);
        used += take;
        sink->buffer[used] = '\0';
        text += take;
        n -= take;
        if (n > 0) {
            sink->flush(sink->user, sink->buffer, used);
            used = 0;
        }
    }
}

// Shared by the two connection listings: shows either the records that have a configuration set or
// those that have none.
void listConnections(ConnMgr *mgr, ConnMgrTextSink *sink, bool configured)
{
    if (mgr == nullptr || sink == nullptr || sink->buffer == nullptr || sink->size == 0) {
        return;
    }
    size_t used = 0;
    sink->buffer[0] = '\0';
    for (ZoChain *c = mgr->connections.next; c != &mgr->connections; c = c->next) {
        auto *record = static_cast<ConnMgrConnection *>(c->payload);
        if ((record->config != nullptr) != configured) {
            continue;
        }
        char *setText = nullptr;
        if (record->config != nullptr) {
            zoSetToStr(record->config, &setText);
        }
        char head[256];
        snprintf(head, sizeof(head), " %s handl:%08x PET:%08x \n ", record->location,
                 record->linkHandle, record->pet);
        sinkPut(sink, used, head);
        sinkPut(sink, used, setText != nullptr ? setText : "-unconfigured-");
        sinkPut(sink, used, "\n\n");
        // The text was allocated by zoSetToStr for this record and is released before the next
        // one.
        bvFree(setText);
        // Waits 10 ms after each listed record, so a listing of 100 connections takes at least a
        // second.
        mgr->sleep(10000);
    }
    if (used > 0) {
        sink->flush(sink->user, sink->buffer, used);
    }
}

} // namespace

// The family is the top byte of the PET: 0x02345678 is looked up as 0x02.
const char *petFamilyName(uint32_t pet)
{
    switch (pet >> 24) {
    case PET_FAMILY_DEVICE:
        return "Device";
    case PET_FAMILY_GUI:
        return "GUI ";
    case PET_FAMILY_SERVER:
        return "Server";
    default:
        return "-nofamily-";
    }
}

void connMgrListConfiguredConnections(ConnMgr *mgr, ConnMgrTextSink *sink)
{
    listConnections(mgr, sink, true);
}

void connMgrListUnconfiguredConnections(ConnMgr *mgr, ConnMgrTextSink *sink)
{
    listConnections(mgr, sink, false);
}

// Writes one line for each entry of the PET table. An entry with none of the three flags set reads
// "Inactive multuple remote".
void connMgrListProtocols(ConnMgr *mgr, ConnMgrTextSink *sink)
{
    if (mgr == nullptr || sink == nullptr || sink->buffer == nullptr || sink->size == 0) {
        return;
    }
    size_t used = 0;
    sink->buffer[0] = '\0';
    // The iterator is part of the table, so a second walk started during this one would disturb
    // it.
    zoEhashResetIterator(mgr->petTable);
    const void *key = nullptr;
    int32_t keyLength = 0;
    while (void *data = zoEhashNext(mgr->petTable, &key, &keyLength)) {
        auto *entry = static_cast<PetEntry *>(data);
        const uint32_t flags = entry->flags.load();
        char line[160];
        snprintf(line, sizeof(line), " PET:%08x %s properties:%08x == %s %s %s\n", entry->pet,
                 petFamilyName(entry->pet), flags, (flags & PET_FLAG_ENABLED) ? "Active" : "Inactive",
                 (flags & PET_FLAG_SINGLE) ? "single" : "multuple",
                 (flags & PET_FLAG_LOCAL_ONLY) ? "local" : "remote");
        sinkPut(sink, used, line);
        // 20 ms per entry: a table of 50 PETs takes at least a second to list.
        mgr->sleep(20000);
    }
    if (used > 0) {
        sink->flush(sink->user, sink->buffer, used);
    }
}
