// Shared between the broker's own files; not for its users.
#pragma once

#include "broker/device_broker.h"
#include "foundation/base/printer.h"

#define DD_LOG(level, ...) ZO_TRACE(bvpDeviceServerLinkSupport_level, level, __VA_ARGS__)

// Big-endian words of the broker's frames.
inline uint32_t ddGet32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void ddPut32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// What the group wait gives.
enum : uint32_t {
    SYNC_CMD_TIMER_EVENT = 1,
    SYNC_CMD_DISCONNECT_EVENT = 2,
    SYNC_CMD_READ_EVENT = 3,
    SYNC_CMD_INCOMING_EVENT = 4,
};

// firstMessage: the command has not been read before, the only place where
// a peer may announce its role.
void processMessageRouted(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, bool firstMessage);
void processConnectionMessageFirst(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                                   bool firstMessage);

// Ends a command after clearing every reference the context and the
// records hold to it (the sync layer frees it); no notice is sent.
void bvDdEndCommand(BvDdBvpServer *c, SyncCmd *cmd);

// Whether the command runs on the link bound as location "DDH".
bool bvDdOnDdhLink(BvDdBvpServer *c, SyncCmd *cmd);

// A set request built from a text template where every value that comes
// from outside stands as a placeholder token; the values are put in as
// whole attribute values after parsing, so none can end its attribute or
// add to the request. A value marked secret is left out of the log text.
struct BvDdValues {
    enum { MAX = 48 };
    char tokens[MAX][24];
    const char *values[MAX];
    // Short values are copied here, so that a caller's buffer may go.
    char copies[MAX][48];
    bool secret[MAX];
    int count;
};
void bvDdValuesInit(BvDdValues *v);
// The token to print in place of a value (NULL counts as the empty text).
// A value shorter than the copy room is copied; a longer one must outlive
// the request.
const char *bvDdValue(BvDdValues *v, const char *value, bool secret = false);
// Parses text and puts the values in; NULL with errorText filled when it
// does not parse. forLog: secrets become empty texts.
ZoSet *bvDdRequestSet(const char *text, const BvDdValues *v, char *errorText, bool forLog = false);
// The rendered text of a set, a bvMalloc'd copy or NULL.
char *bvDdSetText(ZoSet *set);
// The answer's named child "status" equals expected.
bool bvDdStatusIs(ZoSet *answer, const char *expected);

// Hooks for tests and shut-down.
void deviceBrokerRequestStop(void);
bool deviceBrokerRunning(void);
int deviceBrokerShutdown(void);

// Messages that belong to the relay between DDH, DC and the devices; the
// relay installs itself here at start-up. Without it they are dropped.
enum BvDdRelayKind {
    BV_DD_RELAY_FROM_DDH = 0,   // a DDH request for a device
    BV_DD_RELAY_TO_DDH = 1,     // a device's group-33 message
    BV_DD_RELAY_MGMT = 2,       // group 34 from DDH or DC
    BV_DD_RELAY_FROM_DC = 3,
    BV_DD_RELAY_KXP_CONFIG = 4, // KXP kind 6
    BV_DD_RELAY_KXP_DC = 5,     // KXP kind 7
    BV_DD_RELAY_TPX_GET_CONFIG = 6, // a TPX device's later connection
};
using BvDdRelayHook = void (*)(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, BvDdRelayKind kind,
                               BvDdSession *record);
extern BvDdRelayHook bvDdRelayHook;

// The relay's handling of those messages, installed by the service's
// registration unless a hook is set already.
void bvDdRelayInstall(void);

// A device's "connectNotification" or "disconnectNotification" set to a
// database proxy, its link handle taken from command; 0, or -1 when the set
// cannot be built (a failed write is only logged).
int bvDdSendDeviceConnectionStatus(SyncCmd *proxy, uint32_t domainId, uint32_t deviceId, uint32_t ipAddress,
                                   SyncCmd *command, bool connected);
// Writes set on a database proxy's command; 0 or -1. The caller frees set.
int bvDdSendNotificationToApplication(SyncCmd *proxy, ZoSet *set);

// Sends the connect notifications of a new 8859-1 database proxy.
void bvDdConnectNotificationWalkAll(BvDdBvpServer *c);
int connectNotificationWalk(const void *key, uint32_t keyLength, void *value, uint32_t valueLength,
                            void *context);
