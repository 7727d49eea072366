/*
 * Builds and starts the device server and answers connection requests from the suite's other
 * servers. kvxServerConstruct creates the core, fills globalServerSettings from kvxSvr.cfg, runs
 * the installed device hooks, defines a link back to itself, opens the listening ports and finally
 * registers the server PETs. From then on the connection manager calls incomingServerConnection
 * for those PETs, and kvxServerEventLoop drives the core. Hooks, system port and settings are
 * process-wide state that construction reads, so callers must set them beforehand.
 */
#include "server/kvx_server.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/cfg_file.h"
#include "foundation/sys/printer_settings.h"
#include "foundation/sys/process_frame.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"
#include "net/async_fd.h"
#include "net/crypto/crypto_plug.h"
#include "net/tcp_plug.h"
#include "server/conn_mgr_links.h"
#include "server/kvx_key_store.h"
#include "server/suite_peers.h"
#include "session/csp.h"

#define SRV_LOG(level, ...) ZO_TRACE(serverCoreLinkSupport_level, level, __VA_ARGS__)

// Static storage starts out zeroed, so an empty portText tells kvxServerConstruct that nobody has
// chosen a port yet.
ServerSettings globalServerSettings;
// Stays null until kvxServerConstruct has passed its last failure point.
ConnMgr *globalConnectionManager = nullptr;

namespace {

KvxServerDeviceHooks deviceHooks = {nullptr, nullptr};

// All three values are odd, so incomingServerConnection accepts them at its low-bit test and adds
// no crypto plug.
constexpr uint32_t kServerPets[] = {0x84000901, 0x84000401, 0x84000201};
// Not a constant despite its prefix: kvxServerSetSystemPort changes it, and construction reads it
// when opening the second listener.
uint16_t kSystemPort = 7800;

struct ServerPetArgument {
    BvIOSched *ioScheduler;
};
// Lives at file scope because the callback receives its address long after kvxServerConstruct has
// returned.
ServerPetArgument serverPetArgument;

struct PetLocation {
    uint8_t code;
    const char *name;
};
// Keyed by bits 8 to 15 of a PET. A code without an entry here makes incomingServerConnection
// reject the request, so a new server PET needs a row as well as a place in kServerPets.
constexpr PetLocation kLocations[] = {
    {0x02, "loopback-dd-in"}, {0x04, "DDH"},           {0x07, "logWalkerLink"},
    {0x09, "testConnections"}, {0x0C, "dsssc-link"},   {0x0D, "DC"},
    {0x0F, "DevSvrCli"},      {0x10, "profilerMgrLink"}, {0x11, "logMigrationLink"},
    {0x12, "devSvrHaMgr"},
};

// A timeout in seconds that must fit 32-bit microseconds once scaled; the
// default when the key is absent, -1 when the value is out of range.
long readScaledKey(const char *path, const char *key, long fallback, long scale)
{
    char value[16] = {0};
    if (getCfgFileVal(path, key, value, sizeof(value)) != 0 || value[0] == '\0') {
        return fallback;
    }
    const long number = atol(value);
    // The limit keeps number * scale within 32 bits. With scale 1000000 it is 4294967295 / 1000000
    // = 4294, so 4294 passes and 4295 is refused. Negative numbers are refused too, which leaves
    // -1 free as the error result.
    if (number < 0 || number > static_cast<long>(UINT32_MAX / scale)) {
        SRV_LOG(ZO_PRINTER_ERROR, "%s %s out of range\n", key, value);
        fprintf(stderr, "kvxSvr.cfg: %s %s out of range\n", key, value);
        return -1;
    }
    return number;
}

bool parseIpv4(const char *text, uint32_t *address)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        return false;
    }
    *address = ntohl(a.s_addr);
    return true;
}

// "kvxSvr.listenAddress" (one dotted address) and
// "kvxSvr.serverLinkAllowedAddresses" (a comma-separated list); false on a
// value that is not an address.
bool readAddressKeys(const char *path, ConnMgr *mgr)
{
    char value[ZO_CFG_VAL_SIZE] = {0};
    // An empty value counts as an absent key, and no listen address is set.
    if (getCfgFileVal(path, "kvxSvr.listenAddress", value, sizeof(value)) == 0 && value[0] != '\0') {
        uint32_t address = 0;
        if (!parseIpv4(value, &address)) {
            SRV_LOG(ZO_PRINTER_ERROR, "kvxSvr.listenAddress %s is not an IPv4 address\n", value);
            fprintf(stderr, "kvxSvr.cfg: kvxSvr.listenAddress %s is not an IPv4 address\n", value);
            return false;
        }
        zoTcpAsyncFdSetListenAddress(address);
    }
    // The buffer is reused, so it is cleared to keep the listen address from being taken for the
    // peer list.
    value[0] = '\0';
    if (getCfgFileVal(path, "kvxSvr.serverLinkAllowedAddresses", value, sizeof(value)) == 0) {
        char *save = nullptr;
        for (char *item = strtok_r(value, ",", &save); item != nullptr;
             item = strtok_r(nullptr, ",", &save)) {
            uint32_t address = 0;
            if (!parseIpv4(item, &address) || connectionMgrAllowPeer(mgr, address) != 0) {
                SRV_LOG(ZO_PRINTER_ERROR, "kvxSvr.serverLinkAllowedAddresses: bad entry %s\n", item);
                fprintf(stderr, "kvxSvr.cfg: kvxSvr.serverLinkAllowedAddresses: bad entry %s\n", item);
                return false;
            }
        }
    }
    return true;
}

int failConstruct(int *status, int code)
{
    if (status != nullptr) {
        *status = code;
    }
    return 0;
}

} // namespace

// Copies the struct, so the caller's need not outlive the call; null removes both hooks. Call it
// before kvxServerConstruct, which consults the hooks only while building.
void kvxServerSetDeviceHooks(const KvxServerDeviceHooks *hooks)
{
    deviceHooks = hooks != nullptr ? *hooks : KvxServerDeviceHooks{nullptr, nullptr};
}

KvxServerDeviceHooks kvxServerGetDeviceHooks(void)
{
    return deviceHooks;
}

void kvxServerSetSystemPort(uint16_t port)
{
    kSystemPort = port;
}

uint16_t kvxServerParsePort(const char *text)
{
    // Demanding a leading digit rules out the blanks and signs that strtol would otherwise accept,
    // such as " 7800" or "+7800".
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return 0;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good port.
    errno = 0;
    const long port = strtol(text, &end, 10);
    // The *end test refuses trailing text such as "7800x". Port 0 is refused as well, so 0 can
    // stand for failure.
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) {
        return 0;
    }
    return static_cast<uint16_t>(port);
}

const char *serverPetLocation(uint32_t pet)
{
    if ((pet >> 24) != PET_FAMILY_SERVER) {
        return nullptr;
    }
    // The cast keeps only bits 8 to 15: 0x84000901 >> 8 is 0x840009, which becomes 0x09 and finds
    // "testConnections". The returned names are string literals and must not be freed.
    const uint8_t code = static_cast<uint8_t>(pet >> 8);
    for (const PetLocation &l : kLocations) {
        if (l.code == code) {
            return l.name;
        }
    }
    return nullptr;
}

// Decides on one request: check family and location, then either accept it as it stands or put a
// crypto plug on top. The location is stored before the later checks, so it may be set even on a
// rejected request.
int incomingServerConnection(PetConnectRequest *request, void *argument)
{
    if (request == nullptr) {
        return PET_RESULT_REJECT;
    }
    // serverPetLocation repeats this test; doing it here first lets a wrong family be logged apart
    // from an unknown location.
    if ((request->pet >> 24) != PET_FAMILY_SERVER) {
        SRV_LOG(ZO_PRINTER_ERROR, "incomingServerConnection, invalid PET family code,%02x\n",
                request->pet >> 24);
        return PET_RESULT_REJECT;
    }
    const char *location = serverPetLocation(request->pet);
    if (location == nullptr) {
        return PET_RESULT_REJECT;
    }
    request->location = location;
    // Odd PETs are accepted without a new plug and without touching argument; only even ones need
    // the scheduler and endpoint checked next.
    if ((request->pet & 0x1) != 0) {
        return PET_RESULT_ACCEPT;
    }
    auto *arg = static_cast<ServerPetArgument *>(argument);
    if (arg == nullptr || request->endpoint == nullptr) {
        return PET_RESULT_REJECT;
    }
    NetPlug *lowerSlot = request->endpoint->peer;
    NetPlug *upperSlot = nullptr;
    NetPlug *crypto = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
    if (crypto == nullptr) {
        SRV_LOG(ZO_PRINTER_ERROR, "Failed to construct incoming CryptoHTMplug\n");
        return PET_RESULT_REJECT;
    }
    if (bvCryptoMTMPlugConfigureSys(crypto, BV_CRYPTO_TYPE_SERVER,
                                    bvIOSchedTimerObj(arg->ioScheduler)) != 0) {
        SRV_LOG(ZO_PRINTER_ERROR, "Failed to configure crypt plug system parameters\n");
        // Once the crypto plug exists, a failure disconnects it and reports TRANSFERRED instead of
        // REJECT. The key DB step below follows the same rule.
        netPlugDisconnect(crypto, 0);
        return PET_RESULT_TRANSFERRED;
    }
    if (bvCryptoMTMPlugConfigureDb(crypto, BV_CRYPTO_TYPE_SERVER,
                                   kvxSvrCryptoMTMDbServerGetClientData,
                                   kvxSvrCryptoMTMDbServerSaveClientData) != 0) {
        SRV_LOG(ZO_PRINTER_ERROR, "Failed to configure crypt plug Key DB functions\n");
        netPlugDisconnect(crypto, 0);
        return PET_RESULT_TRANSFERRED;
    }
    // Set only after both configuration steps succeed, so the requester never receives a
    // half-configured plug.
    request->newTop = crypto;
    return PET_RESULT_ACCEPT;
}

int configureServerPet(ServerCore *core, uint32_t pet, void *argument)
{
    // Peers of the suite run on this host unless the address list says
    // otherwise, so the server PETs are local-only.
    const PetConfig config = {pet, PET_FLAG_ENABLED | PET_FLAG_SINGLE | PET_FLAG_LOCAL_ONLY,
                              incomingServerConnection, argument};
    return connectionMgrConfigureProtocol(core->connMgr, &config);
}

uint32_t kvxServerEventLoop(KvxServer *server)
{
    return zoServerCoreEventLoop(server->core);
}

KvxServer *kvxServerConstruct(BvIOSched *ioScheduler, int *status)
{
    if (status != nullptr) {
        *status = KVX_SERVER_OK;
    }
    // These defaults go in before serverCoreConstruct, which itself takes only the scheduler.
    const ServerCoreDefaults defaults = {1024, 0};
    serverCoreConfigure(&defaults);
    ServerCore *core = serverCoreConstruct(ioScheduler);
    if (core == nullptr) {
        failConstruct(status, KVX_SERVER_NO_CORE);
        return nullptr;
    }
    auto *server = static_cast<KvxServer *>(bvCalloc(1, sizeof(KvxServer)));
    if (server == nullptr) {
        serverCoreDestruct(core);
        failConstruct(status, KVX_SERVER_NO_CORE);
        return nullptr;
    }
    server->core = core;
    ServerSettings &settings = globalServerSettings;

    char path[256];
    snprintf(path, sizeof(path), "%s/var/kvxSvr.cfg", zoGetBaseDir());
    // A failure here is only a warning; construction carries on with the trace levels from the
    // environment.
    if (zoPrinterParseCfg(path, "kvxSvrManager") != 0) {
        SRV_LOG(ZO_PRINTER_WARN,
                "Debug trace level configuration defaults to settings in ENV.\n  Recommend "
                "setting 'devDaemon.printLevel' in 'kvxSvr.cfg'.\n");
    }
    const long reconnect = readScaledKey(path, "kvxDaemon.reconnectTimeout", 1, 1000000);
    const long heartbeat = readScaledKey(path, "kvxDaemon.deviceHeartbeatTimeout", 1, 100000);
    if (reconnect < 0 || heartbeat < 0) {
        failConstruct(status, KVX_SERVER_BAD_CONFIG);
        return nullptr;
    }
    settings.reconnectTimeout = static_cast<int32_t>(reconnect);
    // The value 1 is a marker and is stored unscaled, so writing 1 in the file has the same effect
    // as leaving the key out.
    if (heartbeat == 1) {
        settings.deviceHeartbeat = 1;
    } else {
        settings.deviceHeartbeat = static_cast<uint32_t>(heartbeat) * 100000u;
        SRV_LOG(ZO_PRINTER_NOTICE, "Device heartbeat timeout reconfigured to %d seconds\n",
                static_cast<int>(heartbeat));
        if (heartbeat == 0) {
            SRV_LOG(ZO_PRINTER_WARN, "Device heartbeat datalink timeout has been disabled. "
                                     "Stale connections possible\n");
        }
    }
    settings.cryptoKeyLength = 128;
    settings.reserved = 0;
    // A port already placed in portText wins over the file, and 7800 is the last resort. The
    // six-byte buffer holds five digits and the terminator, enough for "65535". The text is kept
    // because the loopback link below needs it in that form.
    if (settings.portText[0] == '\0') {
        char value[6] = {0};
        if (getCfgFileVal(path, "kvxSvr.korvanixPort", value, sizeof(value)) == 0 &&
            value[0] != '\0') {
            snprintf(settings.portText, sizeof(settings.portText), "%s", value);
            SRV_LOG(ZO_PRINTER_NOTICE, "Device Server Korvanix port configured to %s\n",
                    settings.portText);
        } else {
            snprintf(settings.portText, sizeof(settings.portText), "7800");
        }
    }
    const uint16_t port = kvxServerParsePort(settings.portText);
    if (port == 0) {
        SRV_LOG(ZO_PRINTER_ERROR, "Invalid application port %s\n", settings.portText);
        fprintf(stderr, "Invalid application port %s\n", settings.portText);
        failConstruct(status, KVX_SERVER_BAD_CONFIG);
        return nullptr;
    }

    if (!readAddressKeys(path, core->connMgr)) {
        failConstruct(status, KVX_SERVER_BAD_CONFIG);
        return nullptr;
    }
    initTcpPlugService();
    connectionMgrRegisterCryptoDbFuncs(core->connMgr, bvCryptoMTMDbClientGetData,
                                       bvCryptoMTMDbClientSaveData);
    cspAddProxyService(core->csp, SUITE_DDH_DIRECTIVE_MGR, SUITE_DDH_LOCATION);
    if (deviceHooks.registerDevicePets != nullptr) {
        deviceHooks.registerDevicePets(core, &settings);
    }
    // 1 leaves the connection manager's own timeout alone. The product cannot wrap, because
    // readScaledKey capped the value at 4294.
    if (settings.reconnectTimeout != 1) {
        connectionMgrConfigureTimeout(core->connMgr,
                                      static_cast<uint32_t>(settings.reconnectTimeout) * 1000000u);
        SRV_LOG(ZO_PRINTER_WARN, "CSP reconnect timeout has been reconfigured to %d\n",
                static_cast<int>(settings.reconnectTimeout));
    }
    if (deviceHooks.registerDeviceService != nullptr) {
        deviceHooks.registerDeviceService(core);
    }

    ZoSet *link = zoSetConstruct("loopback-dd", 0);
    ZoSet *tcpcfg = zoSetConstruct("", 0);
    if (link != nullptr && tcpcfg != nullptr) {
        zoSetAppend(link, "doConnect", "true");
        zoSetAppend(link, "connectRetries", "0xffffffff");
        zoSetAppend(link, "reconnectTimer", "10");
        zoSetAppend(link, "keepAlive", "60");
        zoSetAppend(link, "linkType", "Tcp");
        zoSetAppend(tcpcfg, "ipaddress", "127.0.0.1");
        zoSetAppend(tcpcfg, "PET", "0x84000201");
        zoSetAppend(tcpcfg, "port", settings.portText);
        zoSetAppendSet(link, "tcpcfg", tcpcfg);
        // The link set now owns tcpcfg, so clearing the pointer keeps the cleanup below from
        // destroying it twice.
        tcpcfg = nullptr;
        char *text = nullptr;
        if (zoSetToStr(link, &text) == 0 && text != nullptr) {
            SRV_LOG(ZO_PRINTER_NOTICE, "XPORT CFG: \n%s\n", text);
            bvFree(text);
        }
        connMgrDefineConnection(core->connMgr, link, nullptr);
    }
    if (tcpcfg != nullptr) {
        zoSetDestruct(tcpcfg);
    }
    if (link != nullptr) {
        zoSetDestruct(link);
    }

    if (connectionMgrSetupTcpICA(core->connMgr, "PET", port) != 0) {
        SRV_LOG(ZO_PRINTER_ERROR, "Another instance of this processs may already be running!\n");
        SRV_LOG(ZO_PRINTER_ERROR, "Cannot listen for incoming connections on port %d\n", port);
        fprintf(stderr, "Cannot listen for incoming connections on port %d\n", port);
        failConstruct(status, KVX_SERVER_NO_LISTENER);
        return nullptr;
    }
    // Skipped when the two ports match, since that port is already open. With "9000" configured,
    // both 9000 and 7800 listen; with the default there is one listener.
    if (port != kSystemPort && connectionMgrSetupTcpICA(core->connMgr, "PET", kSystemPort) != 0) {
        SRV_LOG(ZO_PRINTER_ERROR, "Unable to open system port %d\n", kSystemPort);
        fprintf(stderr, "Unable to open system port %d\n", kSystemPort);
        failConstruct(status, KVX_SERVER_NO_LISTENER);
        return nullptr;
    }
    // Filled in before the PETs are registered, because the callback reads the scheduler through
    // this argument.
    serverPetArgument.ioScheduler = ioScheduler;
    for (uint32_t pet : kServerPets) {
        configureServerPet(core, pet, &serverPetArgument);
    }
    // Published last, so a construction that fails leaves both globals unassigned by this
    // function.
    globalSessionProcessor = core->csp;
    globalConnectionManager = core->connMgr;
    return server;
}
