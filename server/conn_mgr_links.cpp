// Outgoing links of the connection manager: each defined by a configuration
// set, opened as a plug stack bound to the session processor under the
// link's location, and re-opened by a one-shot timer after its transport
// ends.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "net/crypto/crypto_plug.h"
#include "net/fifo_plug.h"
#include "net/loop_plug.h"
#include "net/queued_plug.h"
#include "net/tcp_plug.h"
#include "server/conn_mgr_links.h"
#include "server/conn_mgr_internal.h"

namespace {

// Indexed by ConnMgrLinkType, so the order must follow that enum. The texts are also what a
// definition's "linkType" is compared with, so changing one breaks the configurations that use it.
constexpr const char *kLinkTypeNames[CONN_LINK_TYPES] = {
    "Undefined", "Loop", "Ica", "IcaPET", "Tcp", "HunnyPoohTcp", "MEMCrypt", "TwoWayFifo", "Beehive",
};
// The interval is held as 32-bit microseconds.
constexpr long kReconnectMaxSeconds = 4294;
constexpr uint32_t kLoopQueueParm = 32;
constexpr size_t kFifoPathMax = 127;

// Returns the position in the name table, which is the ConnMgrLinkType value itself, or -1. The
// comparison is exact and case-sensitive: "Tcp" gives 4, "tcp" gives -1.
int linkTypeIndex(const char *name)
{
    for (uint32_t i = 0; i < CONN_LINK_TYPES; i++) {
        if (strcmp(kLinkTypeNames[i], name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Name and type of a definition, with the messages of a refusal; 0 or -1.
int readCommon(ZoSet *definition, const char **name, uint32_t *type)
{
    // The set's own name doubles as the link's location. The caller receives this pointer and not
    // a copy, so it must not outlive the definition.
    const char *location = zoSetName(definition);
    int bad = 0;
    if (location == nullptr || location[0] == '\0') {
        CM_LOG(ZO_PRINTER_ERROR, "All connection definitions require name as location\n");
        bad = 1;
    } else if (strlen(location) > CONN_MGR_LOCATION_MAX) {
        // A record stores the location in a buffer of CONN_MGR_LOCATION_MAX + 1 characters, so 127
        // characters plus the terminator is the longest name that fits.
        CM_LOG(ZO_PRINTER_ERROR, "Location name too long '%s'\n", location);
        bad = 1;
    } else {
        const char *typeText = zoSetGetName(definition, "linkType");
        if (typeText == nullptr) {
            CM_LOG(ZO_PRINTER_ERROR, "Link type must be given for location %s\n", location);
            bad = 1;
        } else if (int index = linkTypeIndex(typeText); index < 0) {
            CM_LOG(ZO_PRINTER_ERROR, "Unrecognized link type '%s'\n", typeText);
            bad = 1;
        } else {
            *type = static_cast<uint32_t>(index);
        }
    }
    if (bad) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot determine connection or name\n");
        return -1;
    }
    *name = location;
    return 0;
}

// A decimal value of the set; false when absent or not a number.
bool readDecimal(ZoSet *set, const char *key, long *value)
{
    const char *text = zoSetGetName(set, key);
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    char *end = nullptr;
    // strtol reports an out-of-range number through errno and leaves errno alone on success, so an
    // old value must be cleared first. The end pointer then catches empty numbers and trailing
    // text: "30" is accepted, "30s" is not.
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    *value = v;
    return true;
}

// Folds "absent" and "not a number" into 0, so a caller can't tell these from a configured 0.
uint32_t readUnsigned(ZoSet *set, const char *key)
{
    long v = 0;
    return readDecimal(set, key, &v) ? static_cast<uint32_t>(v) : 0;
}

// The FIFO subset: the paths, each at most 127 characters.
struct FifoCfg {
    // These are the pointers the set returned, not copies, so the definition must stay alive while
    // the struct is in use.
    const char *basePath;
    const char *readPath;
    const char *writePath;
    bool mkwrite;
};

// Fills cfg from the "fifocfg" subset. One path is enough and draws a warning; with neither the
// definition is refused, even if a base path is given. It runs once when a definition is checked
// and again at each opening.
int parseFifo(ZoSet *definition, FifoCfg *cfg)
{
    ZoSet *fifo = zoSetGet(definition, "fifocfg");
    if (fifo == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot find 'fifocfg' within connection definition set %s\n",
               zoSetName(definition));
        return -1;
    }
    cfg->basePath = zoSetGetName(fifo, "basePath");
    cfg->readPath = zoSetGetName(fifo, "readPath");
    cfg->writePath = zoSetGetName(fifo, "writePath");
    const char *mk = zoSetGetName(fifo, "mkwrite");
    // Only the exact text "true" switches this on; "1" or "TRUE" leave it off.
    cfg->mkwrite = mk != nullptr && strcmp(mk, "true") == 0;
    if (cfg->basePath != nullptr && strlen(cfg->basePath) > kFifoPathMax) {
        CM_LOG(ZO_PRINTER_ERROR, "FIFO base path name too long '%s'\n", cfg->basePath);
        return -1;
    }
    if (cfg->readPath != nullptr && strlen(cfg->readPath) > kFifoPathMax) {
        CM_LOG(ZO_PRINTER_ERROR, "FIFO read path name too long '%s'\n", cfg->readPath);
        return -1;
    }
    if (cfg->writePath != nullptr && strlen(cfg->writePath) > kFifoPathMax) {
        CM_LOG(ZO_PRINTER_ERROR, "FIFO write path name too long '%s'\n", cfg->writePath);
        return -1;
    }
    if (cfg->readPath == nullptr && cfg->writePath == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "No paths defined for fifo, to location '%s'\n",
               zoSetName(definition));
        return -1;
    }
    if (cfg->readPath == nullptr || cfg->writePath == nullptr) {
        CM_LOG(ZO_PRINTER_WARN, "Only one path defined for fifo, to location '%s'\n",
               zoSetName(definition));
    }
    return 0;
}

// The definition check by type: true when the set can be opened.
bool checkDefinition(uint32_t type, ZoSet *definition)
{
    switch (type) {
    case CONN_LINK_LOOP:
        CM_LOG(ZO_PRINTER_ERROR, "FIXME: MOCKUP LOOPBACKDEFINITION!\n");
        return true;
    case CONN_LINK_TCP:
    case CONN_LINK_MEM_CRYPT: {
        // The parsed values are thrown away, since openTcp parses the set again whenever the link
        // is opened. The PET isn't asked for here, so its text plays no part in the check.
        TcpPlugConfig cfg{};
        uint32_t alternate = 0;
        if (parseTcp(definition, &alternate, &cfg, nullptr) != 0) {
            return false;
        }
        // The second pass checks the alternate address, so a bad one is found now and not at a
        // later reconnect. A definition without a complete alternate pair still passes: parseTcp
        // then clears the flag and reads the primary address again.
        alternate = 1;
        return parseTcp(definition, &alternate, &cfg, nullptr) == 0;
    }
    case CONN_LINK_TWO_WAY_FIFO: {
        FifoCfg cfg{};
        return parseFifo(definition, &cfg) == 0;
    }
    case CONN_LINK_HUNNY_POOH_TCP:
    case CONN_LINK_BEEHIVE:
        CM_LOG(ZO_PRINTER_ERROR, "FIXME: UNIMPLEMENTED!\n");
        return false;
    default:
        CM_LOG(ZO_PRINTER_ERROR, "Cannot parse connection no support for '%s' type\n",
               connMgrLinkTypeName(type));
        return false;
    }
}

// Builds a queued plug with a loop plug on its far end and returns the near end as the top of the
// stack. Once the near end exists, each failure disconnects it and returns NULL, so the caller
// never gets a half-built stack.
NetPlug *openLoop(ConnMgr *mgr)
{
    CM_LOG(ZO_PRINTER_ERROR, "FIXME: MOCKUP LOOPBACKDEFINITION!\n");
    CM_LOG(ZO_PRINTER_NOTICE, "Loopback setup\n");
    NetPlug *near = QPlugConstruct(nullptr, nullptr);
    if (near == nullptr) {
        return nullptr;
    }
    NetPlug *far = nullptr;
    if (QPlugGetDestPlug(near, &far) != 0 || far == nullptr) {
        netPlugDisconnect(near, 0);
        return nullptr;
    }
    netPlugInvertRoles(far);
    // Read after the roles are inverted. This slot is where the loop plug is attached.
    NetPlug *slot = far->peer;
    if (QPlugConfigureParms(far, mgr->qplugScheduler, nullptr, kLoopQueueParm) != 0 ||
        loopPlugConstruct(nullptr, &slot) == nullptr) {
        netPlugDisconnect(near, 0);
        return nullptr;
    }
    return near;
}

// Traces the message, disconnects the plug and returns NULL, so openTcp can leave in one
// statement. The argument must be the current top of the stack: the TCP plug at first, the crypto
// plug once that has been built on it.
NetPlug *failTcp(NetPlug *tcp, const char *message)
{
    CM_LOG(ZO_PRINTER_ERROR, "%s", message);
    netPlugDisconnect(tcp, 0);
    return nullptr;
}

// Builds the stack for a TCP link without connecting it. The configuration is parsed afresh at
// each call, so a set installed by connMgrSetConnectionConfig takes effect at the next opening.
NetPlug *openTcp(ConnMgrConnection *record)
{
    ConnMgr *mgr = record->owner;
    TcpPlugConfig cfg{};
    uint32_t pet = 0;
    // parseTcp gets the record's own alternate flag and may clear it. connMgrLinkReconnect flips
    // that flag before each retry: with a complete alternate pair the retries switch between both
    // addresses, without one the flag falls back to 0 and the primary address is used again.
    if (record->config == nullptr || parseTcp(record->config, &record->alternate, &cfg, &pet) != 0) {
        CM_LOG(ZO_PRINTER_ERROR, "Invalid configuration set for '%s' type\n",
               connMgrLinkTypeName(record->linkType));
        return nullptr;
    }
    NetPlug *tcp = tcpPlugConstruct(nullptr, nullptr);
    if (tcp == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot construct tcpPlug\n");
        return nullptr;
    }
    if (tcpPlugConfigSetScheduler(tcp, mgr->ioScheduler) != 0) {
        return failTcp(tcp, "Cannot configure TCP stack IO scheduler\n");
    }
    if (tcpPlugConfigSet(tcp, &cfg) != 0) {
        return failTcp(tcp, "Cannot configure tcp stack parameters\n");
    }
    // 0 stands for "no PET configured", and the plug is then not given one.
    if (pet != 0) {
        tcpPlugConfigSetPET(tcp, pet);
    }
    NetPlug *top = tcp;
    // Server PETs with bit 0x2 set get a crypto plug on top of TCP. For 0x84000002 the top byte is
    // 0x84 and the bit is set, so the link is encrypted; 0x84000004 has the same family without
    // the bit and stays plain TCP.
    if ((pet >> 24) == PET_FAMILY_SERVER && (pet & 0x2) != 0) {
        NetPlug *lowerSlot = tcp->peer;
        NetPlug *upperSlot = nullptr;
        NetPlug *crypto = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
        if (crypto == nullptr) {
            return failTcp(tcp, "Failed to construct client CryptoMTMPlug\n");
        }
        // From here the crypto plug owns the TCP pair: closing its top
        // closes the whole stack.
        if (bvCryptoMTMPlugConfigureSys(crypto, BV_CRYPTO_TYPE_CLIENT, mgr->timerGroup) != 0) {
            return failTcp(crypto, "Failed to configure crypt plug system parameters\n");
        }
        // Both key functions must be registered with the manager before such a link is opened.
        // They are read at each opening, so a link that failed here can succeed on a later retry
        // once they are in place.
        if (mgr->clientKeyGet == nullptr || mgr->clientKeySave == nullptr) {
            return failTcp(crypto, "Cryptographic database access functions have not been "
                                   "registered, cannot setup connection\n");
        }
        if (bvCryptoMTMPlugConfigureDb(crypto, BV_CRYPTO_TYPE_CLIENT, mgr->clientKeyGet,
                                       mgr->clientKeySave) != 0) {
            return failTcp(crypto, "Failed to configure crypt plug Key DB functions\n");
        }
        if (bvCryptoMTMPlugConfigureSetKeylength(crypto, 128) != 0) {
            return failTcp(crypto, "Failed to configure crypt plug Key length\n");
        }
        top = crypto;
    }
    // Stored once the whole stack is built, so a failed opening leaves the earlier value in the
    // record.
    record->pet = pet;
    CM_VERBOSE(mgr, "Initiating connection to %s %s %d\n", record->location,
               connMgrAddressText(cfg.address).text, static_cast<int>(cfg.port));
    return top;
}

// The format must take exactly one string. A message without an argument is therefore passed as
// the argument of "%s", as the scheduler failure in openFifo does.
NetPlug *failFifo(NetPlug *fifo, const char *format, const char *arg)
{
    CM_LOG(ZO_PRINTER_ERROR, format, arg);
    netPlugDisconnect(fifo, 0);
    return nullptr;
}

// Builds the FIFO stack without connecting it. The plug is constructed empty and then configured
// step by step; a failing step disconnects it through failFifo, so the caller gets either a
// configured plug or NULL.
NetPlug *openFifo(ConnMgrConnection *record)
{
    FifoCfg cfg{};
    if (record->config == nullptr || parseFifo(record->config, &cfg) != 0) {
        CM_LOG(ZO_PRINTER_ERROR, "Invalid configuration set for '%s' type\n",
               connMgrLinkTypeName(record->linkType));
        return nullptr;
    }
    NetPlug *fifo = zoFifoPlugConstruct(nullptr, nullptr);
    if (fifo == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to constuct unconfigured FIFO plug\n");
        return nullptr;
    }
    if (cfg.basePath != nullptr) {
        zoFifoPlugConfigureBasepath(fifo, cfg.basePath);
    }
    if (cfg.mkwrite) {
        zoFifoPlugConfigureMkwrite(fifo, 1);
    }
    // The second argument picks the side: 0 for the read path, 1 for the write path. A side
    // without a path is left unconfigured.
    if (cfg.readPath != nullptr && zoFifoPlugConfigurePath(fifo, 0, cfg.readPath) != 0) {
        return failFifo(fifo, "Failed to configure fifo read path %s\n", cfg.readPath);
    }
    if (cfg.writePath != nullptr && zoFifoPlugConfigurePath(fifo, 1, cfg.writePath) != 0) {
        return failFifo(fifo, "Failed to configure fifo write path %s\n", cfg.writePath);
    }
    if (zoFifoPlugConfigureScheduler(fifo, record->owner->ioScheduler) != 0) {
        return failFifo(fifo, "%s", "Cannot bind IOScheduler to FIFO module\n");
    }
    return fifo;
}

// The link's stack is up: bind it as a transport of the link's location.
// 0, or non-zero to refuse the connection (the stack then ends).
int linkConnected(void *opaque, int phase)
{
    auto *record = static_cast<ConnMgrConnection *>(opaque);
    // Any other phase of the connect passes with 0, which doesn't refuse the connection.
    if (phase != NETPLUG_CONNECT_COMPLETE || record == nullptr || record->owner == nullptr) {
        return 0;
    }
    ConnMgr *mgr = record->owner;
    CspLocation *loc = nullptr;
    // A location the session processor already knows is reused and not added a second time. A
    // record without a location is bound with a NULL one.
    if (record->location[0] != '\0') {
        loc = cspLookupLocation(mgr->csp, record->location);
        if (loc != nullptr) {
            CM_LOG(ZO_PRINTER_ERROR, "Redefing link connected to location %s\n", record->location);
        } else {
            loc = cspAddLocation(mgr->csp, record->location);
        }
    }
    // Uses record->endpoint, which openLink therefore has to set before it connects the stack. A
    // handle of 0 means the bind failed, and the non-zero answer makes the connect fail.
    const uint32_t handle = cspAddTransport(mgr->csp, loc, 1, record->endpoint);
    if (handle == 0) {
        CM_LOG(ZO_PRINTER_DEBUG, "Failed to bind transport connection to session manager\n");
        return NETPLUG_SEND_DISCONNECTED;
    }
    record->linkHandle = handle;
    return 0;
}

// Opens the link: builds its stack and connects it; 1 while the link is up
// or on its way up, 0 when it has no stack afterwards.
int openLink(ConnMgrConnection *record)
{
    ConnMgr *mgr = record->owner;
    // This only traces. openTcp and openFifo refuse a NULL configuration themselves, so the
    // opening then ends at the test for a NULL stack below. A loop link needs no configuration to
    // open.
    if (record->config == nullptr && record->linkType != CONN_LINK_LOOP) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot initiate connection, not configured\n");
    }
    NetPlug *stack = nullptr;
    switch (record->linkType) {
    case CONN_LINK_LOOP:
        stack = openLoop(mgr);
        break;
    case CONN_LINK_TCP:
        stack = openTcp(record);
        break;
    case CONN_LINK_TWO_WAY_FIFO:
        stack = openFifo(record);
        break;
    case CONN_LINK_HUNNY_POOH_TCP:
    case CONN_LINK_BEEHIVE:
        CM_LOG(ZO_PRINTER_ERROR, "FIXME: UNIMPLEMENTED!\n");
        break;
    default:
        CM_LOG(ZO_PRINTER_ERROR, "Cannot initiate connect, no support for '%s' type\n",
               connMgrLinkTypeName(record->linkType));
        break;
    }
    // Nothing was connected, so no transport end is reported and the timer isn't touched here.
    // connMgrLinkReconnect arms it after this result, and connMgrEnableConnection has armed it
    // beforehand.
    if (stack == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to setup plug protocol stack for '%s' type\n",
               connMgrLinkTypeName(record->linkType));
        return 0;
    }
    // The stack is connected first and bound once it is up: a stack that
    // fails inside the session layer's own connect would leave that layer
    // with a transport it has already freed.
    record->state = CONN_STATE_LINK;
    // Must be set before netPlugConnect, because linkConnected runs inside that call and binds
    // this endpoint.
    record->endpoint = stack;
    netPlugAttachCallbacks(stack, record, nullptr, nullptr, connMgrDisconnectHandler,
                           linkConnected, nullptr);
    // While this is 1, a stack that ends inside netPlugConnect is to be finished by the code below
    // and not by the disconnect path, so that the end is handled once.
    record->binding = 1;
    // The record is reused for each opening. A 1 left from an earlier failure would make a good
    // connect look like a failed one.
    record->endedWhileBinding = 0;
    const int connected = netPlugConnect(stack);
    record->binding = 0;
    if (record->endedWhileBinding || !connected) {
        CM_LOG(ZO_PRINTER_DEBUG, "Failed to bind transport connection to session manager\n");
        // If the stack ended during the connect it is already gone and must not be touched. If the
        // connect was merely refused, the endpoint is still the record's and has to be
        // disconnected here.
        NetPlug *left = record->endedWhileBinding ? nullptr : record->endpoint;
        // The record is reset before the disconnect, so it already reads as ended and unbound by
        // the time the old stack is taken down.
        record->endpoint = nullptr;
        record->linkHandle = 0;
        record->state = CONN_STATE_ENDED;
        // A plug that is marked as freed or has lost its peer has nothing left to disconnect.
        if (left != nullptr && left->state != NETPLUG_STATE_FREED && left->peer != nullptr) {
            netPlugDisconnect(left, 0);
        }
        // The connect was under way: this counts as the end of a transport.
        connMgrLinkTransportEnded(record);
        return 0;
    }
    // openTcp has already traced the start of a TCP link, with its address and port.
    if (record->linkType != CONN_LINK_TCP) {
        CM_VERBOSE(mgr, "Initiating connection to %s\n", record->location);
    }
    return 1;
}

// Does nothing for a link without a reconnect timer. A timer already running keeps its deadline,
// so repeated calls can't push the retry further away.
void armTimer(ConnMgrConnection *record)
{
    if (record->timer != nullptr && !bvEventTimerRunning(record->timer)) {
        bvEventTimerActivate(record->timer);
    }
}

// Searches links and accepted connections alike. The chain is circular with the manager's own
// member as its head, so the walk ends on returning there. An id of 0 is never looked up.
ConnMgrConnection *findById(ConnMgr *mgr, uint32_t id)
{
    if (mgr == nullptr || id == 0) {
        return nullptr;
    }
    for (ZoChain *c = mgr->connections.next; c != &mgr->connections; c = c->next) {
        auto *record = static_cast<ConnMgrConnection *>(c->payload);
        if (record->id == id) {
            return record;
        }
    }
    return nullptr;
}

// 0 must be refused up front: unbound records hold a handle of 0, and the search would return the
// first of them.
ConnMgrConnection *findByHandle(ConnMgr *mgr, uint32_t handle)
{
    if (mgr == nullptr || handle == 0) {
        return nullptr;
    }
    for (ZoChain *c = mgr->connections.next; c != &mgr->connections; c = c->next) {
        auto *record = static_cast<ConnMgrConnection *>(c->payload);
        if (record->linkHandle == handle) {
            return record;
        }
    }
    return nullptr;
}

// Links only: accepted connections carry their listener's name too.
ConnMgrConnection *findLink(ConnMgr *mgr, const char *location)
{
    if (mgr == nullptr || location == nullptr) {
        return nullptr;
    }
    for (ZoChain *c = mgr->connections.next; c != &mgr->connections; c = c->next) {
        auto *record = static_cast<ConnMgrConnection *>(c->payload);
        // The chain has the newest record first, so if several links shared a location the latest
        // would be found.
        if (record->linkType != CONN_LINK_ICA && strcmp(record->location, location) == 0) {
            return record;
        }
    }
    return nullptr;
}

// The stack has to go first, since connMgrRecordFree expects the endpoint to have been dealt with.
// Dropping it makes no call-back to the manager, so the deletion doesn't count as a transport end
// and schedules no retry. The record is invalid afterwards.
void deleteLink(ConnMgrConnection *record)
{
    connMgrRecordDropStack(record);
    connMgrRecordFree(record);
}

} // namespace

// The range check keeps a damaged type value from indexing past the table, so this can be used in
// any trace message.
const char *connMgrLinkTypeName(uint32_t linkType)
{
    return linkType < CONN_LINK_TYPES ? kLinkTypeNames[linkType] : "-corrupt-";
}

// Reads the "tcpcfg" subset into config, and the PET when the caller asks for it. On input a
// non-zero *alternate requests the alternate address; on output it tells whether that one was
// used. The result is 0 only with a valid address and port. Once the subset is found, config and
// *pet are overwritten even if the result is -1.
int parseTcp(ZoSet *definition, uint32_t *alternate, TcpPlugConfig *config, uint32_t *pet)
{
    ZoSet *tcp = zoSetGet(definition, "tcpcfg");
    if (tcp == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot find 'tcpcfg' within connection definition set\n");
        return -1;
    }
    const char *address = nullptr;
    const char *port = nullptr;
    const char *altAddress = zoSetGetName(tcp, "alternate-ipaddress");
    const char *altPort = zoSetGetName(tcp, "alternate-port");
    // The alternate counts only as a complete pair. With just one of the two keys present, both
    // values come from the primary address, so the two are never mixed.
    if (alternate != nullptr && *alternate != 0 && altAddress != nullptr && altPort != nullptr) {
        address = altAddress;
        port = altPort;
    } else {
        if (alternate != nullptr) {
            *alternate = 0;
        }
        address = zoSetGetName(tcp, "ipaddress");
        port = zoSetGetName(tcp, "port");
    }
    *config = TcpPlugConfig{};
    in_addr a{};
    const bool addressOk = address != nullptr && inet_pton(AF_INET, address, &a) == 1;
    if (addressOk) {
        config->address = ntohl(a.s_addr);
    }
    char *end = nullptr;
    const unsigned long portValue = port != nullptr ? strtoul(port, &end, 10) : 0;
    // The whole text must be a decimal number that fits 16 bits: "8080" passes, while "8080x", an
    // empty text and "65536" fail.
    const bool portOk = port != nullptr && end != port && *end == '\0' && portValue <= 0xFFFF;
    config->port = static_cast<uint32_t>(portValue);
    config->receiveBufferSize = readUnsigned(tcp, "recvBuffSize");
    config->sendBufferSize = readUnsigned(tcp, "xmitBuffSize");
    config->waterMark = readUnsigned(tcp, "tcpWaterMark");
    if (pet != nullptr) {
        *pet = 0;
        if (const char *text = zoSetGetName(tcp, "PET")) {
            uint32_t value = 0;
            // The first two characters are the "0x" and are not looked at;
            // reading stops at the first character that is not a digit.
            if (strlen(text) >= 2) {
                for (const char *p = text + 2; *p != '\0'; p++) {
                    const char c = *p;
                    uint32_t digit = 0;
                    if (c >= '0' && c <= '9') {
                        digit = static_cast<uint32_t>(c - '0');
                    } else if (c >= 'a' && c <= 'f') {
                        digit = static_cast<uint32_t>(c - 'a' + 10);
                    } else if (c >= 'A' && c <= 'F') {
                        digit = static_cast<uint32_t>(c - 'A' + 10);
                    } else {
                        break;
                    }
                    // Each digit moves the earlier ones up by four bits: "0x84" gives 0x8, then
                    // 0x84. With more than eight digits the leading ones are shifted out of the 32
                    // bits.
                    value = value << 4 | digit;
                }
            }
            *pet = value;
            CM_LOG(ZO_PRINTER_INFO, "parseTcp PET = %08x\n", value);
        }
    }
    if (addressOk && portOk) {
        CM_LOG(ZO_PRINTER_INFO, "TCP connection %s to %s:%s\n", zoSetName(definition), address,
               port);
        return 0;
    }
    CM_LOG(ZO_PRINTER_ERROR, "Tcp Connection to %s requires address and port\n",
           zoSetName(definition));
    return -1;
}

// Schedules the next opening when the link has a reconnect timer. Without one the record stays in
// the chain with no stack, until connMgrEnableConnection opens it again or it is redefined or
// deleted.
void connMgrLinkTransportEnded(ConnMgrConnection *record)
{
    ConnMgr *mgr = record->owner;
    if (record->timer == nullptr) {
        CM_VERBOSE(mgr, "Transport %s disconnected '%s', NO restart scheduled\n",
                   connMgrLinkTypeName(record->linkType), record->location);
        return;
    }
    if (!bvEventTimerRunning(record->timer)) {
        CM_VERBOSE(mgr, "Transport %s disconnected '%s', will retry\n",
                   connMgrLinkTypeName(record->linkType), record->location);
        bvEventTimerActivate(record->timer);
    }
}

// Switches to the other address before each retry, so one dead address doesn't hold the link down.
// parseTcp undoes the switch when no alternate pair is configured.
void connMgrLinkReconnect(ConnMgrConnection *record)
{
    record->alternate ^= 1;
    if (!openLink(record)) {
        CM_LOG(ZO_PRINTER_DEBUG, "Failed to reconnect %s connection '%s' \n",
               connMgrLinkTypeName(record->linkType), record->location);
        // Needed when no stack could be built, as openLink doesn't arm the timer then. If the
        // connect itself failed, connMgrLinkTransportEnded has already started it and this call
        // changes nothing.
        armTimer(record);
    }
}

// A result of 0 means that the link is recorded, not that it is up. An unusable name, link type or
// interval is refused before an existing link of the same location is touched.
int connMgrDefineConnection(ConnMgr *mgr, ZoSet *definition, uint32_t *id)
{
    if (id != nullptr) {
        *id = 0;
    }
    if (definition == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Connection definition required\n");
        return -1;
    }
    const char *name = nullptr;
    uint32_t type = 0;
    if (readCommon(definition, &name, &type) != 0) {
        return -1;
    }
    CM_LOG(ZO_PRINTER_INFO, "Defineing connection type %s\n", connMgrLinkTypeName(type));
    long seconds = 0;
    // An absent or malformed value, 0 and -1 all mean that the link gets no reconnect timer.
    const bool hasInterval = readDecimal(definition, "reconnectTimer", &seconds) && seconds != 0 &&
                             seconds != -1;
    if (hasInterval && (seconds < 0 || seconds > kReconnectMaxSeconds)) {
        // Beyond 4294 s the interval would wrap in 32 bits of microseconds
        // and retry at a random, much shorter pace.
        CM_LOG(ZO_PRINTER_ERROR, "reconnectTimer %ld out of range for '%s' (1-%ld seconds)\n",
               seconds, name, kReconnectMaxSeconds);
        return -1;
    }
    // The old link is taken down with its transport first, so the new record replaces it under
    // that location and findLink can't return a stale one.
    if (ConnMgrConnection *old = findLink(mgr, name)) {
        deleteLink(old);
        CM_LOG(ZO_PRINTER_NOTICE, "Connection redefined, existing connection aborted\n");
    }
    if (!checkDefinition(type, definition)) {
        CM_LOG(ZO_PRINTER_ERROR, "Invalid configuration set for '%s' type\n",
               connMgrLinkTypeName(type));
        CM_LOG(ZO_PRINTER_ERROR, "No connection defined\n");
    }
    ConnMgrConnection *record = connMgrRecordConstruct(mgr, type, name);
    if (record == nullptr) {
        return -1;
    }
    // The record keeps its own copy, so the caller still owns the definition.
    // connMgrSetConnectionConfig differs: it takes over the set it is given.
    if (zoSetClone(definition, &record->config, 0) != 0 || record->config == nullptr) {
        record->config = nullptr;
        CM_LOG(ZO_PRINTER_ERROR,
               "Cannot clone connection configuration set, connection will not initiate\n");
        return -1;
    }
    // Handed out before the link is opened, so the caller has the id even if the first opening
    // fails.
    if (id != nullptr) {
        *id = record->id;
    }
    if (hasInterval) {
        CM_LOG(ZO_PRINTER_INFO, "Installing reconnect timeout for %s to %d seconds\n", name,
               static_cast<int>(seconds));
        // The product is computed in 32 bits. The largest interval allowed gives 4294 * 1000000 =
        // 4294000000, just below the limit of 4294967295; 4295 seconds would no longer fit.
        record->timer = bvEventTimerConstruct(mgr->timerGroup,
                                              static_cast<uint32_t>(seconds) * 1000000u,
                                              connMgrTimerHandler, record, 0, 0);
    }
    if (!openLink(record)) {
        CM_LOG(ZO_PRINTER_ERROR, "Failed to initiate newly defined '%s' connection '%s' \n",
               connMgrLinkTypeName(type), name);
    }
    return 0;
}

int connMgrFindConnection(ConnMgr *mgr, const char *location, uint32_t *id)
{
    ConnMgrConnection *record = findLink(mgr, location);
    if (record == nullptr) {
        return -1;
    }
    if (id != nullptr) {
        *id = record->id;
    }
    return 0;
}

// Opens a link that has no stack. The result is 0 whenever the id exists, whether or not the
// opening succeeds; the transport handle tells if the link was bound.
int connMgrEnableConnection(ConnMgr *mgr, uint32_t id)
{
    ConnMgrConnection *record = findById(mgr, id);
    if (record == nullptr) {
        return -1;
    }
    // A link that is bound or still holds an endpoint is left alone, because opening it again
    // would overwrite the endpoint of the running stack. Accepted connections can't be opened from
    // this side.
    if (record->linkHandle != 0 || record->endpoint != nullptr ||
        record->linkType == CONN_LINK_ICA) {
        return 0;
    }
    // Armed before the opening, since openLink doesn't start the timer when it can't build a
    // stack.
    armTimer(record);
    openLink(record);
    return 0;
}

int connMgrGetConnectionConfig(ConnMgr *mgr, const char *location, ZoSet **config)
{
    ConnMgrConnection *record = findLink(mgr, location);
    if (record == nullptr) {
        CM_LOG(ZO_PRINTER_WARN, "Cannot find connection '%s'\n", location != nullptr ? location : "");
        return -1;
    }
    // The caller gets a copy, so changing it doesn't affect the link. When the record holds no
    // configuration the result is still 0 and *config is left as it was, so preset the pointer to
    // NULL to tell the cases apart.
    if (config != nullptr && record->config != nullptr) {
        return zoSetClone(record->config, config, 0);
    }
    return 0;
}

// Replaces the stored configuration of a link. On success the record owns the set and the caller
// must not free it; on -1 it remains the caller's. A running stack isn't touched: the new values
// are read at the next opening.
int connMgrSetConnectionConfig(ConnMgr *mgr, const char *location, ZoSet *config, int flag)
{
    if (config == nullptr) {
        CM_LOG(ZO_PRINTER_ERROR, "Cannot parse connection, null set\n");
        return -1;
    }
    const char *name = nullptr;
    uint32_t type = 0;
    if (readCommon(config, &name, &type) != 0) {
        return -1;
    }
    if (!checkDefinition(type, config)) {
        CM_LOG(ZO_PRINTER_ERROR, "Invalid connection definition set\n");
        return -1;
    }
    ConnMgrConnection *record = findLink(mgr, location);
    if (record == nullptr) {
        CM_LOG(ZO_PRINTER_WARN, "Cannot find connection to set configuration '%s'\n",
               location != nullptr ? location : "");
        return -1;
    }
    if (record->config != nullptr) {
        zoSetDestruct(record->config);
    }
    record->config = config;
    if (flag) {
        CM_LOG(ZO_PRINTER_ERROR, "FIXME: Connection redefinition needs to force a disconnect\n");
    }
    return 0;
}

// Accepts a record id or a transport handle. The id is tried first, so a number that matches both
// deletes the record with that id. Both searches refuse 0, which therefore gives -1.
int connMgrDeleteConnection(ConnMgr *mgr, uint32_t idOrHandle)
{
    ConnMgrConnection *record = findById(mgr, idOrHandle);
    if (record == nullptr) {
        record = findByHandle(mgr, idOrHandle);
    }
    if (record == nullptr) {
        return -1;
    }
    deleteLink(record);
    return 0;
}

// Gives 0 as the handle, with a successful result, while the link exists but isn't bound; -1 means
// that no record has this id.
int connMgrGetTransportHandle(ConnMgr *mgr, uint32_t id, uint32_t *linkHandle)
{
    ConnMgrConnection *record = findById(mgr, id);
    if (record == nullptr) {
        return -1;
    }
    if (linkHandle != nullptr) {
        *linkHandle = record->linkHandle;
    }
    return 0;
}

int connMgrHandleConnectionList(void)
{
    return -1;
}
