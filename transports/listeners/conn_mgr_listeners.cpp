// The SSH, TPX and GUI-TLS listeners of the connection manager and the
// handshake steps their connections take before the PET table decides.
#include "transports/listeners/conn_mgr_listeners.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "net/tcp_listener.h"
#include "net/tcp_plug.h"
#include "server/conn_mgr_internal.h"
#include "transports/sshplug/ssh_plug.h"
#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/tls_service.h"

namespace {

constexpr const char *kUndefinedLocation = "-undefined-";
constexpr const char *kRegistryName = "csp-tcp";
constexpr const char *kNotEnabledText =
    "SSH Protocol is not enabled -- DeviceBroker is not ready for incoming device connection.\n";
constexpr size_t kBannerAnswerBuffer = 1024;
constexpr size_t kBannerAnswerHeadroom = 128;
// Configure operation 10 of the GUI TLS plug fills up to 32 bytes: the
// peer's address word, then its port's 16 bits.
constexpr size_t kGuiTlsConfigArea = 32;
constexpr ConnMgrTlsPlugCalls kTlsPlugCalls = {bvTLSPlugConstruct, bvTLSPlugConfigSet,
                                               bvTLSPlugSetDatabase, bvTLSPlugTopPlugConnect};
ConnMgrTlsPlugCalls tlsPlug = kTlsPlugCalls;
constexpr char kFirstBanner[] = "QXTOF\r\n";
constexpr char kLaterBanner[] = "QXTON\r\n";
constexpr size_t kBannerLength = sizeof(kFirstBanner) - 1;

bool endpointAlive(const NetPlug *endpoint)
{
    return endpoint != nullptr && endpoint->state != NETPLUG_STATE_FREED && endpoint->peer != nullptr;
}

ConnMgrListener *listenerOf(void *user)
{
    auto *l = static_cast<ConnMgrListener *>(user);
    return l != nullptr && l->magic == CONN_MGR_LISTENER_MAGIC && l->owner != nullptr ? l : nullptr;
}

// ---- listener records ----

ConnMgrListener *listenerRecord(ConnMgr *mgr, const char *appName)
{
    auto *l = static_cast<ConnMgrListener *>(bvCalloc(1, sizeof(ConnMgrListener)));
    if (l == nullptr) {
        return nullptr;
    }
    l->magic = CONN_MGR_LISTENER_MAGIC;
    l->owner = mgr;
    const size_t n = strlen(appName) + 1;
    l->name = static_cast<char *>(bvMalloc(n));
    if (l->name == nullptr) {
        bvFree(l);
        return nullptr;
    }
    memcpy(l->name, appName, n);
    zoChainZero(&l->chain, l);
    return l;
}

void listenerRecordFree(ConnMgrListener *l)
{
    l->magic = 0;
    bvFree(l->name);
    bvFree(l);
}

int unlistenSsh(void *listener)
{
    return sshPlugUnlisten(static_cast<SshPlugListener *>(listener));
}

int unlistenGuiTls(void *listener)
{
    return guiTlsPlugUnlisten(static_cast<GuiTlsListener *>(listener));
}

// ---- records before binding ----

// An accepted connection that ends before it is bound was never counted:
// its record goes without touching the key's "connectcount".
void unboundDisconnected(void *opaque, uint8_t)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    if (record == nullptr || record->owner == nullptr) {
        return;
    }
    record->endpoint = nullptr;
    CM_VERBOSE(record->owner, "Incoming connection terminated, %s\n", record->location);
    connMgrRecordFree(record);
}

// The manager forgets the connection and tells the plug below with the
// "disconnected" result; a stack a callback built on the endpoint is
// disconnected from its top so that each of its layers hears of it.
int closeConnection(ConnMgrConnection *record, NetPlug *accepted)
{
    NetPlug *top = record->endpoint;
    record->endpoint = nullptr;
    connMgrRecordFree(record);
    if (top != accepted && endpointAlive(top)) {
        netPlugDisconnect(top, 0);
    }
    return NETPLUG_SEND_DISCONNECTED;
}

// A refusal before the key's callback ran: the first-data handlers hand the
// frame back through the shared descriptor, which the plug then finds
// cleared.
int refuseWithFrame(ConnMgrConnection *record, PlugBuff *buf)
{
    netPlugReleaseBuff(buf);
    return closeConnection(record, record->endpoint);
}

// The record of a connection a variant listener accepted, in the given
// state with the 90 s set-up timer running; NULL (the endpoint then closed)
// when it cannot be made.
ConnMgrConnection *acceptedRecord(ConnMgrListener *l, NetPlug *endpoint, uint32_t peerAddress,
                                  uint16_t port, uint32_t key, uint32_t state,
                                  BvEventTimerFunc timeout)
{
    ConnMgr *mgr = l->owner;
    ConnMgrConnection *record = connMgrRecordConstruct(mgr, CONN_LINK_ICA, l->name);
    if (record == nullptr) {
        netPlugDisconnect(endpoint, 0);
        return nullptr;
    }
    record->endpoint = endpoint;
    record->peerAddress = peerAddress;
    record->peerPort = port;
    record->pet = key;
    record->state = state;
    record->timer = bvEventTimerStart(mgr->timerGroup, CONN_MGR_PET_TIMEOUT, timeout, record, 0, 0);
    if (record->timer == nullptr) {
        // Without the timer a silent peer would hold its record for ever.
        connMgrRecordAbandon(record);
        return nullptr;
    }
    return record;
}

// A variant listener opened under a name it does not serve takes the
// connection and closes it at once.
bool foreignName(ConnMgrListener *l, const char *served, NetPlug *endpoint, uint32_t peerAddress)
{
    if (strcmp(l->name, served) == 0) {
        return false;
    }
    CM_LOG(ZO_PRINTER_ERROR, "BUG: OBSOLETE INSECURE CONNECTION from %s, addr:%08x\n", l->name,
           peerAddress);
    netPlugDisconnect(endpoint, 0);
    return true;
}

// Connects the endpoint of an SSH or GUI-TLS connection. False when that
// failed; *result is then the accept handler's answer: 0 for the plug to
// close the connection, 1 when the plug, whose accept step failed, has torn
// itself down already.
bool acceptPlugConnection(NetPlug *upper, int failureLevel, int *result)
{
    if (netPlugConnect(upper) == 1) {
        return true;
    }
    CM_LOG(failureLevel, "Connection manager failed to accept tcpPlug connection\n");
    *result = endpointAlive(upper) ? 0 : 1;
    return false;
}

// ---- the key decides (SSH and GUI TLS) ----

// Steps 4 on of the PET handshake with the key as the PET; gui: the
// GUI-TLS handler's texts and levels.
int decideByKey(ConnMgrConnection *record, PlugBuff *buf, uint32_t key, bool gui)
{
    ConnMgr *mgr = record->owner;
    PetEntry *entry = petTableLookup(mgr, key);
    if (entry == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Protocol not available %x\n", key);
        return refuseWithFrame(record, buf);
    }
    const uint32_t flags = entry->flags.load();
    if ((flags & PET_FLAG_ENABLED) == 0) {
        CM_LOG(ZO_PRINTER_ERROR, "Protocol not enabled %x\n", key);
        return refuseWithFrame(record, buf);
    }
    if ((flags & PET_FLAG_LOCAL_ONLY) != 0 && !connMgrPeerAllowed(mgr, record->peerAddress)) {
        CM_LOG(gui ? ZO_PRINTER_ERROR : ZO_PRINTER_WARN,
               "Connection rejected, local connections only for PET:%08x\n", key);
        return refuseWithFrame(record, buf);
    }
    if (entry->callback == nullptr) {
        if (gui) {
            CM_LOG(ZO_PRINTER_NOTICE, "connMgrGuiTlsDataHandler: if block\n");
        } else {
            CM_VERBOSE(mgr, "Accepting simple tcp connection PET:%08x, addr:%08x\n", key,
                       record->peerAddress);
        }
        return connMgrBindUncalled(
            record, entry,
            gui ? "connMgrGuiTlsDataHandler: call to bindProtocolStacktoCSP failed\n" : nullptr);
    }
    if (gui) {
        CM_LOG(ZO_PRINTER_NOTICE, "connMgrGuiTlsDataHandler: else block\n");
        CM_LOG(ZO_PRINTER_NOTICE,
               "Incoming GuiClient TLS connection, from %08x ipaddr = %d port = %d\n",
               record->peerAddress, static_cast<int>(record->peerAddress),
               static_cast<int>(record->peerPort));
    } else {
        CM_LOG(ZO_PRINTER_DEBUG, "Incoming PET %08x, from %08x\n", key, record->peerAddress);
    }
    return connMgrOfferToCallback(record, entry, key, flags);
}

// The record of a first-data handler's call, or NULL when the endpoint is
// not (or no longer) an SSH or GUI-TLS connection waiting for its data.
ConnMgrConnection *waitingRecord(void *opaque)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    if (record == nullptr || record->owner == nullptr || record->state != CONN_STATE_BOUND ||
        record->linkHandle != 0) {
        return nullptr;
    }
    return record;
}

// The key's entry, checked as at the accept of SSH and GUI-TLS
// connections; NULL when the connection is to be refused.
PetEntry *keyOpen(ConnMgr *mgr, uint32_t key)
{
    PetEntry *entry = petTableLookup(mgr, key);
    if (entry == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Protocol not available %x\n", key);
        return nullptr;
    }
    if ((entry->flags.load() & PET_FLAG_ENABLED) == 0) {
        CM_LOG(ZO_PRINTER_NOTICE, "%s", kNotEnabledText);
        return nullptr;
    }
    return entry;
}

// ---- TPX ----

// Banner states 4 to 7 time out alike: the device has not finished its
// banner exchange within 90 s of its last line.
void tpxTimerHandler(void *opaque, uint32_t arg)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    switch (record->state) {
    case CONN_STATE_WAIT_BANNER:
    case CONN_STATE_FIRST_BANNER_QUEUED:
    case CONN_STATE_LATER_BANNER_QUEUED:
    case CONN_STATE_WAIT_DEVICE_ID:
        CM_LOG(ZO_PRINTER_ERROR, "Incoming connection has failed to send Banner, Disconnecting\n");
        connMgrRecordAbandon(record);
        break;
    default:
        connMgrTimerHandler(opaque, arg);
        break;
    }
}

// The banner exchange goes on: a fresh 90 s for the next step.
void tpxRestartTimer(ConnMgrConnection *record)
{
    bvEventTimerActivate(record->timer);
}

// The record connMgrTpxBindProtocolStack is deciding on. A TLS plug that
// tears itself down when a failed bind disconnects it from above asks for
// the record's release from inside the decision; the decision has freed the
// record, or handed it to the session layer or the callback, by the time it
// returns, so such a request is left alone.
thread_local ConnMgrConnection *tpxDeciding = nullptr;

// Frees the record of a connection handed to the device TLS plug and
// closes the TCP plug below it; the plug calls it on failures before the
// stack above is bound.
void tpxReleaseRecord(void *connectionRecord)
{
    auto *record = static_cast<ConnMgrConnection *>(connectionRecord);
    if (record == nullptr || record->owner == nullptr) {
        return;
    }
    if (record == tpxDeciding) {
        return;
    }
    NetPlug *tcp = record->endpoint;
    record->endpoint = nullptr;
    connMgrRecordFree(record);
    if (endpointAlive(tcp)) {
        netPlugDisconnect(tcp, 0);
    }
}

// While the device TLS plug holds the connection, the TCP endpoint is the
// plug's: nothing the TCP plug might still send up reaches the record,
// which the TLS plug may free at any time through the release function.
int tcpHeldData(void *, PlugBuff *)
{
    return NETPLUG_SEND_NONE;
}

int tcpHeldFlow(void *, uint32_t)
{
    return 0;
}

void tcpHeldDisconnect(void *, uint8_t) {}

int tpxRefuse(ConnMgrConnection *record)
{
    record->endpoint = nullptr;
    connMgrRecordFree(record);
    return NETPLUG_SEND_DISCONNECTED;
}

// Echoes the banner line; the send result.
int tpxAnswerBanner(ConnMgrConnection *record, const char *banner)
{
    PlugBuff answer{};
    if (!netPlugAllocBuff(&answer, kBannerAnswerHeadroom, kBannerAnswerBuffer) ||
        !netPlugAppendBuff(&answer, banner, kBannerLength)) {
        netPlugReleaseBuff(&answer);
        return NETPLUG_SEND_ERROR;
    }
    const int r = netPlugSendData(record->endpoint, &answer);
    netPlugReleaseBuff(&answer);
    return r;
}

// After a failed banner answer: the record goes, and the plug below hears
// "disconnected".
int tpxAnswerFailed(ConnMgrConnection *record, int sent)
{
    if (sent == NETPLUG_SEND_DISCONNECTED) {
        CM_LOG(ZO_PRINTER_ERROR,
               "netPlugSendData() failed - disconnected while sending TLS BANNER\n");
    } else {
        CM_LOG(ZO_PRINTER_ERROR, "Unexpected error while waiting first TLS BANNER\n");
    }
    return tpxRefuse(record);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The device id of the line after "QXTOF": the rest of the line after its
// first word and the blanks behind it, without its line end. False when
// there is no id or it is longer than the record holds.
bool deviceIdOf(const char *line, char (&id)[TLS_PLUG_DEV_ID_MAX + 1])
{
    const char *p = line;
    while (*p != '\0' && !isBlank(*p)) {
        p++;
    }
    while (isBlank(*p)) {
        p++;
    }
    // The line end is not part of the id: the device is looked up by it.
    size_t n = strlen(p);
    if (n > 0 && p[n - 1] == '\n') {
        n--;
        if (n > 0 && p[n - 1] == '\r') {
            n--;
        }
    }
    if (n == 0 || n > TLS_PLUG_DEV_ID_MAX || strspn(p, "\r\n") >= n) {
        return false;
    }
    memcpy(id, p, n);
    id[n] = '\0';
    return true;
}

// Sets up TLS with a fresh database record; 0, or 4 with the connection
// gone.
int tpxStartTls(ConnMgrConnection *record, uint32_t connectionType, const char *deviceId)
{
    auto *tlsRecord = static_cast<TlsPlugDbRecord *>(bvCalloc(1, sizeof(TlsPlugDbRecord)));
    if (tlsRecord == nullptr) {
        tpxReleaseRecord(record);
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (deviceId != nullptr) {
        memcpy(tlsRecord->devId, deviceId, strlen(deviceId) + 1);
    }
    return connMgrTpxDataHandlerSetupTLS(record, connectionType, tlsRecord);
}

} // namespace

// ---- set-up ----

void connMgrTpxSetTlsPlugCalls(const ConnMgrTlsPlugCalls *calls)
{
    tlsPlug = calls != nullptr ? *calls : kTlsPlugCalls;
}

int connectionMgrSetupSshICA(ConnMgr *mgr, const char *appName, uint16_t port)
{
    if (mgr == nullptr || appName == nullptr) {
        return -1;
    }
    ConnMgrListener *l = listenerRecord(mgr, appName);
    SshPlugListener *ssh = nullptr;
    if (l != nullptr) {
        ssh = sshPlugListen(mgr->listenerRegistry, kRegistryName, port, mgr->ioScheduler,
                            connMgrIncomingSshPlugHandler, l);
    }
    if (ssh == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to construct SSH listener for port %d, app '%s'\n",
               static_cast<int>(port), appName);
        if (l != nullptr) {
            listenerRecordFree(l);
        }
        return -1;
    }
    l->transportListener = ssh;
    l->unlisten = unlistenSsh;
    zoChainInsert(&mgr->listeners, &l->chain);
    return 0;
}

int connectionMgrSetupTpxICA(ConnMgr *mgr, const char *appName, uint16_t port)
{
    if (mgr == nullptr || appName == nullptr) {
        return -1;
    }
    ConnMgrListener *l = listenerRecord(mgr, appName);
    if (l != nullptr) {
        l->listener = TpxPlugListen(mgr->listenerRegistry, kRegistryName, port, mgr->ioScheduler,
                                    connMgrIncomingTpxPlugHandler, l);
    }
    if (l == nullptr || l->listener == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to construct TCP listener for port %d, app '%s'\n",
               static_cast<int>(port), appName);
        if (l != nullptr) {
            listenerRecordFree(l);
        }
        return -1;
    }
    zoChainInsert(&mgr->listeners, &l->chain);
    return 0;
}

int connectionMgrSetupGuiTlsICA(ConnMgr *mgr, const char *appName, uint16_t port)
{
    CM_LOG(ZO_PRINTER_NOTICE, "connectionMgrSetupGuiTlsICA: func entry\n");
    if (mgr == nullptr || appName == nullptr) {
        return -1;
    }
    ConnMgrListener *l = listenerRecord(mgr, appName);
    GuiTlsListener *gui = nullptr;
    if (l != nullptr) {
        gui = guiTlsPlugListen(mgr->listenerRegistry, kRegistryName, port, mgr->ioScheduler,
                               connMgrIncomingGuiTlsPlugHandler, l);
    }
    if (gui == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to construct guiTls listener for port %d, app '%s'\n",
               static_cast<int>(port), appName);
        if (l != nullptr) {
            listenerRecordFree(l);
        }
        return -1;
    }
    l->transportListener = gui;
    l->unlisten = unlistenGuiTls;
    zoChainInsert(&mgr->listeners, &l->chain);
    return 0;
}

// ---- SSH ----

int connMgrIncomingSshPlugHandler(NetPlug *upper, void *user, uint32_t peerAddress, uint16_t port)
{
    ConnMgrListener *l = listenerOf(user);
    if (l == nullptr) {
        return 0;
    }
    ConnMgr *mgr = l->owner;
    CM_LOG(ZO_PRINTER_NOTICE, "Incoming TCP connection from %s, device ip %d.%d.%d.%d\n", l->name,
           static_cast<int>(peerAddress >> 24), static_cast<int>((peerAddress >> 16) & 0xFF),
           static_cast<int>((peerAddress >> 8) & 0xFF), static_cast<int>(peerAddress & 0xFF));
    if (keyOpen(mgr, PET_KEY_SSH) == nullptr) {
        return 0;
    }
    int result = 0;
    if (!acceptPlugConnection(upper, ZO_PRINTER_WARN, &result)) {
        return result;
    }
    if (foreignName(l, "SSH", upper, peerAddress)) {
        return 1;
    }
    ConnMgrConnection *record =
        acceptedRecord(l, upper, peerAddress, port, PET_KEY_SSH, CONN_STATE_BOUND, connMgrTimerHandler);
    if (record != nullptr) {
        netPlugAttachCallbacks(upper, record, connMgrSshDataHandler, nullptr, unboundDisconnected,
                               nullptr, nullptr);
    }
    return 1;
}

int connMgrSshDataHandler(void *opaque, PlugBuff *buf)
{
    ConnMgrConnection *record = waitingRecord(opaque);
    if (record == nullptr) {
        return NETPLUG_SEND_NONE;
    }
    bvEventTimerStop(record->timer);
    CM_LOG(ZO_PRINTER_INFO, "Enter connMgrSshDataHandler\n");
    if (const NetPlugService *service = bvSSHPlugServiceID()) {
        alignas(4) uint8_t area[SSH_PLUG_CONFIG_SIZE] = {};
        if (netPlugConfigure(record->endpoint, service->id, SSH_PLUG_OP_CONFIG_GET, sizeof(area),
                             area) == NETPLUG_CONFIG_DONE) {
            uint32_t address = 0;
            uint32_t port = 0;
            memcpy(&address, area, sizeof(address));
            memcpy(&port, area + 4, sizeof(port));
            record->peerAddress = address;
            record->peerPort = static_cast<uint16_t>(port);
        }
    }
    return decideByKey(record, buf, PET_KEY_SSH, false);
}

// ---- GUI TLS ----

int connMgrIncomingGuiTlsPlugHandler(NetPlug *upper, void *user, uint32_t peerAddress,
                                     uint16_t port)
{
    ConnMgrListener *l = listenerOf(user);
    if (l == nullptr) {
        return 0;
    }
    ConnMgr *mgr = l->owner;
    CM_LOG(ZO_PRINTER_NOTICE, "Incoming Tls Gui TCP connection from %s, device ip %d.%d.%d.%d\n",
           l->name, static_cast<int>(peerAddress >> 24),
           static_cast<int>((peerAddress >> 16) & 0xFF), static_cast<int>((peerAddress >> 8) & 0xFF),
           static_cast<int>(peerAddress & 0xFF));
    if (keyOpen(mgr, PET_KEY_GUI_TLS) == nullptr) {
        return 0;
    }
    CM_LOG(ZO_PRINTER_NOTICE, "connMgrIncomingGuiTlsPlugHandler: debug one\n");
    int result = 0;
    if (!acceptPlugConnection(upper, ZO_PRINTER_ERROR, &result)) {
        return result;
    }
    if (foreignName(l, "guiTls", upper, peerAddress)) {
        return 1;
    }
    CM_LOG(ZO_PRINTER_NOTICE, "connMgrIncomingGuiTlsPlugHandler: debug 1.5\n");
    ConnMgrConnection *record = acceptedRecord(l, upper, peerAddress, port, PET_KEY_GUI_TLS,
                                               CONN_STATE_BOUND, connMgrTimerHandler);
    if (record == nullptr) {
        return 1;
    }
    CM_LOG(ZO_PRINTER_NOTICE, "connMgrIncomingGuiTlsPlugHandler: debug two - location = %s\n",
           record->location);
    CM_LOG(ZO_PRINTER_NOTICE, "connMgrIncomingGuiTlsPlugHandler: debug three\n");
    netPlugAttachCallbacks(upper, record, connMgrGuiTlsDataHandler, nullptr, unboundDisconnected,
                           nullptr, nullptr);
    CM_LOG(ZO_PRINTER_NOTICE, "connMgrIncomingGuiTlsPlugHandler: exit\n");
    return 1;
}

int connMgrGuiTlsDataHandler(void *opaque, PlugBuff *buf)
{
    ConnMgrConnection *record = waitingRecord(opaque);
    if (record == nullptr) {
        return NETPLUG_SEND_NONE;
    }
    bvEventTimerStop(record->timer);
    CM_LOG(ZO_PRINTER_NOTICE, "connMgrGuiTlsDataHandler: entry\n");
    const uint32_t serviceId = guiTlsPlugInitService();
    if (serviceId != 0) {
        alignas(8) uint8_t area[kGuiTlsConfigArea] = {};
        if (netPlugConfigure(record->endpoint, serviceId, GUI_TLS_PLUG_OP_CONFIG_GET,
                             sizeof(area), area) == NETPLUG_CONFIG_DONE) {
            uint32_t address = 0;
            uint16_t port = 0;
            memcpy(&address, area, sizeof(address));
            memcpy(&port, area + 4, sizeof(port));
            record->peerAddress = address;
            record->peerPort = port;
        }
    }
    return decideByKey(record, buf, PET_KEY_GUI_TLS, true);
}

// ---- TPX ----

int connMgrIncomingTpxPlugHandler(NetPlug *upper, void *user, uint32_t peerAddress, uint16_t port)
{
    ConnMgrListener *l = listenerOf(user);
    if (l == nullptr) {
        netPlugDisconnect(upper, 0);
        return 0;
    }
    ConnMgr *mgr = l->owner;
    CM_LOG(ZO_PRINTER_WARN, "XXXXXXX connMgrIncomingTpxPlugHandler called\n");
    CM_VERBOSE(mgr, "Accepting Incoming TCP connection from %s, addr:%08x\n", l->name, peerAddress);
    if (netPlugConnect(upper) != 1) {
        CM_LOG(ZO_PRINTER_WARN, "Connection manager failed to accept tcpPlug connection\n");
        return 0;
    }
    if (foreignName(l, "TPX", upper, peerAddress)) {
        return 0;
    }
    ConnMgrConnection *record = acceptedRecord(l, upper, peerAddress, port, PET_KEY_TLS,
                                               CONN_STATE_WAIT_BANNER, tpxTimerHandler);
    if (record != nullptr) {
        netPlugAttachCallbacks(upper, record, connMgrTpxDataHandler, connMgrTpxSetFlow,
                               unboundDisconnected, nullptr, nullptr);
    }
    return 0;
}

int connMgrTpxDataHandler(void *opaque, PlugBuff *buf)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    if (record == nullptr || record->owner == nullptr) {
        return NETPLUG_SEND_NONE;
    }
    ConnMgr *mgr = record->owner;
    bvEventTimerStop(record->timer);
    CM_LOG(ZO_PRINTER_WARN, "XXXXXXXXXXXXX connMgrTpxDataHandler\n");
    TcpPlugConfig cfg{};
    if (tcpPlugConfigGet(record->endpoint, &cfg) == 0) {
        record->peerAddress = cfg.address;
    }
    const int key = static_cast<int>(PET_KEY_TLS);
    PetEntry *entry = petTableLookup(mgr, PET_KEY_TLS);
    if (entry == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "petTableLookup(%d) failed\n", key);
        return tpxRefuse(record);
    }
    const uint32_t flags = entry->flags.load();
    if ((flags & PET_FLAG_ENABLED) == 0) {
        CM_LOG(ZO_PRINTER_ERROR, "Protocol not enabled %d\n", key);
        return tpxRefuse(record);
    }
    if ((flags & PET_FLAG_LOCAL_ONLY) != 0 && !connMgrPeerAllowed(mgr, record->peerAddress)) {
        CM_LOG(ZO_PRINTER_ERROR, "Connection rejected, local connections only for PET: %d\n", key);
        return tpxRefuse(record);
    }
    const size_t length = plugBuffDataLength(buf);
    if (length > TPX_BANNER_MAX) {
        CM_LOG(ZO_PRINTER_ERROR, "Length of the banner exceedes maximum allocated length.\n");
        return tpxRefuse(record);
    }
    char banner[TPX_BANNER_MAX + 1];
    memcpy(banner, buf->dataStart, length);
    banner[length] = '\0';
    CM_LOG(ZO_PRINTER_DEBUG, "nLength (banner length) %d\n", static_cast<int>(length));
    CM_LOG(ZO_PRINTER_DEBUG, "achBanner %s\n", banner);

    switch (record->state) {
    case CONN_STATE_WAIT_BANNER: {
        const bool first = strncmp(banner, kFirstBanner, TPX_BANNER_MAX) == 0;
        const bool later = !first && strncmp(banner, kLaterBanner, TPX_BANNER_MAX) == 0;
        if (!first && !later) {
            CM_LOG(ZO_PRINTER_ERROR, "Connection rejected, bad banner\n");
            return tpxRefuse(record);
        }
        CM_LOG(ZO_PRINTER_WARN, first ? "XXXXXX First Conn Connection \n"
                                      : "XXXXXX Nth Conn Connection \n");
        const int sent = tpxAnswerBanner(record, first ? kFirstBanner : kLaterBanner);
        if (sent != NETPLUG_SEND_OK && sent != NETPLUG_SEND_QUEUED) {
            return tpxAnswerFailed(record, sent);
        }
        if (first) {
            record->state = sent == NETPLUG_SEND_OK ? CONN_STATE_WAIT_DEVICE_ID
                                                    : CONN_STATE_FIRST_BANNER_QUEUED;
            tpxRestartTimer(record);
            return NETPLUG_SEND_OK;
        }
        if (sent == NETPLUG_SEND_QUEUED) {
            record->state = CONN_STATE_LATER_BANNER_QUEUED;
            tpxRestartTimer(record);
            return NETPLUG_SEND_OK;
        }
        if (tpxStartTls(record, TLS_PLUG_CONN_LATER, nullptr) != NETPLUG_SEND_OK) {
            CM_LOG(ZO_PRINTER_ERROR, "connMgrTpxDataHandlerSetupTLS() failed\n");
            return NETPLUG_SEND_DISCONNECTED;
        }
        return NETPLUG_SEND_OK;
    }
    case CONN_STATE_WAIT_DEVICE_ID: {
        char id[TLS_PLUG_DEV_ID_MAX + 1];
        if (!deviceIdOf(banner, id)) {
            CM_LOG(ZO_PRINTER_ERROR, "Wrong format for devId banner.\n");
            return tpxRefuse(record);
        }
        if (tpxStartTls(record, TLS_PLUG_CONN_FIRST, id) != NETPLUG_SEND_OK) {
            CM_LOG(ZO_PRINTER_ERROR, "connMgrTpxDataHandlerSetupTLS() failed.\n");
            return NETPLUG_SEND_DISCONNECTED;
        }
        return NETPLUG_SEND_OK;
    }
    default:
        CM_LOG(ZO_PRINTER_ERROR, "Recieved data with the connection in non-receiving state\n");
        return tpxRefuse(record);
    }
}

int connMgrTpxSetFlow(void *opaque, uint32_t on)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    CM_LOG(ZO_PRINTER_WARN, "XXXXXXXXXXXXX connMgrTpxSetFlow %d\n", static_cast<int>(on));
    if (record == nullptr || record->owner == nullptr || on == 0) {
        return 0;
    }
    if (record->state == CONN_STATE_FIRST_BANNER_QUEUED) {
        // The first-connection answer has left: the device-id line is next.
        record->state = CONN_STATE_WAIT_DEVICE_ID;
        tpxRestartTimer(record);
        return 0;
    }
    if (record->state == CONN_STATE_LATER_BANNER_QUEUED) {
        bvEventTimerStop(record->timer);
        if (tpxStartTls(record, TLS_PLUG_CONN_LATER, nullptr) != NETPLUG_SEND_OK) {
            // The set-up has released the record and disconnected the
            // endpoint already.
            CM_LOG(ZO_PRINTER_ERROR, "connMgrTpxDataHandlerSetupTLS() failed\n");
        }
    }
    return 0;
}

int connMgrTpxDataHandlerSetupTLS(ConnMgrConnection *record, uint32_t connectionType,
                                  TlsPlugDbRecord *tlsRecord)
{
    ConnMgr *mgr = record->owner;
    NetPlug *tcp = record->endpoint;
    TcpPlugConfig cfg{};
    tcpPlugConfigGet(tcp, &cfg);
    BvSelectChannel *channel = nullptr;
    tcpPlugConfigGetChannel(tcp, &channel);
    // The plug reports its tunnel through this.
    bvTLSPlugSetBindHook(connMgrTpxBindProtocolStack);
    NetPlug *tls = tlsPlug.construct(nullptr, nullptr);
    if (tls == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "bvTLSPlugConstruct() failed\n");
        bvFree(tlsRecord);
        tpxReleaseRecord(record);
        return NETPLUG_SEND_DISCONNECTED;
    }
    BvTLSPlugConfig config{};
    config.address = cfg.address;
    config.port = cfg.port;
    config.socket = static_cast<int32_t>(cfg.socket);
    config.connectionType = connectionType;
    config.sched = mgr->ioScheduler;
    config.timerGroup = mgr->timerGroup;
    config.channel = channel;
    config.connectionRecord = record;
    config.tcpEndpoint = tcp;
    config.release = tpxReleaseRecord;
    TlsPlugDbFunctions functions{};
    functions.serverGetData = reinterpret_cast<TlsPlugDbFunc>(mgr->tlsDbFns[0]);
    functions.serverSaveData = reinterpret_cast<TlsPlugDbFunc>(mgr->tlsDbFns[1]);
    functions.serverCleanupData = reinterpret_cast<TlsPlugDbFunc>(mgr->tlsDbFns[2]);
    void *plug = tls->peer != nullptr ? tls->peer->opaque : nullptr;
    tlsRecord->owner = plug;
    if (tlsPlug.setDatabase(tls, tlsRecord, &functions) != 0) {
        // Not taken: still the manager's.
        bvFree(tlsRecord);
        CM_LOG(ZO_PRINTER_ERROR, "Cannot configure TLS stack parameters\n");
        netPlugDisconnect(tls, 0);
        tpxReleaseRecord(record);
        return NETPLUG_SEND_DISCONNECTED;
    }
    // From here the TCP side is the TLS plug's.
    netPlugAttachCallbacks(tcp, mgr, tcpHeldData, tcpHeldFlow, tcpHeldDisconnect, nullptr, nullptr);
    netPlugForceState(tls, NETPLUG_STATE_INCOMING);
    if (tlsPlug.configSet(tls, &config) != 0) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot configure TLS stack parameters\n");
        // The plug goes with the database record it owns.
        netPlugDisconnect(tls, 0);
        tpxReleaseRecord(record);
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (tlsPlug.topPlugConnect(plug, NETPLUG_CONNECT_ACCEPT) != 0) {
        // The plug has released the record (and with it the TCP plug).
        CM_LOG(ZO_PRINTER_WARN, "Connection manager failed to accept TLSPlug connection\n");
        return NETPLUG_SEND_DISCONNECTED;
    }
    return NETPLUG_SEND_OK;
}

namespace {

int tpxDecide(ConnMgrConnection *record, NetPlug *tlsEndpoint)
{
    ConnMgr *mgr = record->owner;
    NetPlug *tcp = record->endpoint;
    netPlugForceState(tlsEndpoint, NETPLUG_STATE_ATTACHED);
    TcpPlugConfig cfg{};
    if (tcpPlugConfigGet(tcp, &cfg) == 0) {
        record->peerAddress = cfg.address;
        record->peerPort = static_cast<uint16_t>(cfg.port);
    }
    // Refused: the TCP plug below goes, and the record with it.
    auto refuse = [&] {
        record->endpoint = nullptr;
        connMgrRecordFree(record);
        if (endpointAlive(tcp)) {
            netPlugDisconnect(tcp, 0);
        }
        return -1;
    };
    PetEntry *entry = petTableLookup(mgr, PET_KEY_TLS);
    if (entry == nullptr || entry->callback == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "petTableLookup(%d) failed\n", static_cast<int>(PET_KEY_TLS));
        return refuse();
    }
    PetConnectRequest request{};
    request.endpoint = tlsEndpoint;
    request.pet = PET_KEY_TLS;
    request.peerAddress = record->peerAddress;
    request.peerPort = record->peerPort;
    request.transportTimeout = 1;
    CM_LOG(ZO_PRINTER_DEBUG, "Incoming Connection from addr: %08x, location='%s'\n",
           record->peerAddress, kUndefinedLocation);
    const int result = entry->callback(&request, entry->argument);
    connMgrCopyLocation(record, request.location != nullptr ? request.location : kUndefinedLocation);
    NetPlug *top = request.newTop != nullptr ? request.newTop : tlsEndpoint;
    switch (result) {
    case PET_RESULT_TRANSFERRED:
        CM_LOG(ZO_PRINTER_WARN, "Connection transferred location=%s\n", record->location);
        connMgrCountConnection(entry, false);
        record->endpoint = nullptr;
        connMgrRecordFree(record);
        return 0;
    case PET_RESULT_REJECT:
        CM_LOG(ZO_PRINTER_WARN, "Connection rejected location=%s\n", record->location);
        return refuse();
    case PET_RESULT_ACCEPT:
        break;
    default:
        return 0;
    }
    CM_VERBOSE(mgr, "Connection accepted location:%s\n", record->location);
    if (bindProtocolStacktoCSP(record, top, request.location, request.transportTimeout,
                               request.transportMask) == 0) {
        CM_LOG(ZO_PRINTER_WARN, "Connection dropped by sessionPlug\n");
        return refuse();
    }
    connMgrCountConnection(entry, true);
    netPlugForceState(tlsEndpoint, NETPLUG_STATE_ATTACHED);
    if (netPlugConnect(tlsEndpoint) != 1) {
        CM_LOG(ZO_PRINTER_WARN,
               "netPlugConnect() failed.  Connection manager failed to accept TLSPlug connection\n");
        return -1;
    }
    return 0;
}

} // namespace

int connMgrTpxBindProtocolStack(void *connectionRecord, NetPlug *tlsEndpoint)
{
    auto *record = static_cast<ConnMgrConnection *>(connectionRecord);
    if (record == nullptr || record->owner == nullptr || tlsEndpoint == nullptr) {
        return -1;
    }
    ConnMgrConnection *outer = tpxDeciding;
    tpxDeciding = record;
    const int r = tpxDecide(record, tlsEndpoint);
    tpxDeciding = outer;
    return r;
}
