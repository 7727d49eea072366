// Shared between the broker's own files; not for its users.
#pragma once

#include <atomic>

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

// Reads the command's next message into buf and finds its session record
// (the opaque one, when it belongs to this command; else NULL). False when
// there is nothing to route: the read failed (traced) or the message is
// empty; buf then holds nothing. True: the caller releases buf.
bool bvDdReadMessage(SyncCmd *cmd, void *opaque, PlugBuff *buf, BvDdSession **record);

// Ends a command after clearing every reference the context and the
// records hold to it (the sync layer frees it); no notice is sent. DDH's
// requests the command still kept unsent get their error answer first.
void bvDdEndCommand(BvDdBvpServer *c, SyncCmd *cmd);

// DDH's requests that a device command keeps unsent in its backlog will not
// reach that device: each gets DDH's error answer for a device it cannot
// reach, and a reboot among them is no longer awaited. Without DDH nothing
// is taken (ending the command discards them).
void bvDdAnswerUnsent(BvDdBvpServer *c, SyncCmd *cmd);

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

// The connect notice 'p'(22,5) [serial, domainId, deviceId, 0, 1] under the
// broker's next request id; NULL (traced) without serial or memory.
BvBvpRequest *bvDdConnectNotice(BvDdBvpServer *c, const char *serial, uint32_t domainId, uint32_t deviceId);
// Sends it on the command of peer "DC" or "DDH" (NULL: that peer is gone);
// 0, or -1 with the peer's loss or failure traced.
int bvDdSendConnectNotice(BvBvpRequest *req, SyncCmd *cmd, const char *peer, const char *serial);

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
// A new buffer (broker headroom) with room for room bytes, holding head then
// body; false when it cannot be made.
bool bvDdMakeBuff(PlugBuff *out, uint32_t room, const uint8_t *head, uint32_t headLength, const void *body,
                  uint32_t bodyLength);
// A peer's request parsed, with its byte-array argument 2 in bytes and n;
// the caller destructs it. NULL after a trace: "buffToRequest failed\n", or
// missing when the argument is not there.
BvBvpRequest *bvDdRequestBytes(BvDdBvpServer *c, PlugBuff *buf, const char *missing, const char **bytes,
                               int32_t *n);

// A KXP frame as the set request 'r' {1, 0, group} [deviceId, domainId, the
// frame's bytes from offset `from` (0 or 4) as a byte array], encoded
// without table splitting into a new buffer; 0 or -1.
int bvDdKxpToRequest(PlugBuff *frame, BvDdSession *record, PlugBuff *out, uint16_t group,
                     uint32_t from);
// A KXP frame of a completed device to DDH (group 40) or DC (group 41), with
// the relay's traces; dropped when that peer has no command.
void bvDdKxpToPeer(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *record, uint16_t group);

// Clears every reference the context and the records hold to a command that
// is about to be given back (bvDdEndCommand does this and ends it).
void bvDdForgetCommand(BvDdBvpServer *c, SyncCmd *cmd);

// The configuration answer of a TPX device that waits for it: read and
// stored (bvSaveTpxConfigData). 0: stored, the record's osVersion cleared;
// 1: not the answer (another message id, too short), logged and dropped;
// -1: it could not be read or stored, logged; the caller ends the device.
int bvDdTpxConfigAnswer(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *record);
// The failure end of a configuration answer: its traces around `disconnect`
// (the broker's own session end) of the record's command.
void bvDdTpxConfigFailed(BvDdBvpServer *c, BvDdSession *record,
                         void (*disconnect)(BvDdBvpServer *, SyncCmd *, BvDdSession *));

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

// ---- what the server's broker and the device daemon's share ----

// The steps in which the thread bodies of the two brokers differ.
struct BvDdLoopOps {
    // The first buffer of the session that started the thread; sets *opaque.
    void (*first)(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *first, void **opaque);
    // At the top of every iteration, before the poll and the wait.
    void (*step)(BvDdBvpServer *c, void *state);
    void *state;
    // Input on cmd; firstMessage: the command was never read before.
    void (*input)(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, bool firstMessage);
    // The end of cmd (also a pending TPX device's second timer expiry).
    void (*disconnect)(BvDdBvpServer *c, SyncCmd *cmd, BvDdSession *record);
    std::atomic<bool> *stopping;
    std::atomic<bool> *running;
};
// The thread body: statistics, the first buffer, then the priority poll of
// DC and DDH and the group wait until the process ends or stopping is set;
// -1.
int bvDdServeCommands(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *first, const BvDdLoopOps *ops);

// What a session's first messages may do, by broker.
struct BvDdConnectionOps {
    // A peer's init message (group 22, index 5, 'p').
    void (*peerInit)(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, bool firstMessage);
    // A device's init message (group 22, index 10); sets *opaque. held: the
    // record the command carried before, or NULL.
    void (*deviceInit)(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque, BvDdSession *held);
    // A group-33 message other than a get, while DDH has no session, goes
    // without a trace line.
    bool quietDrop;
};
// Group 33 (while no DDH), group 22 index 5 or 10, or any first message.
void bvDdConnectionMessage(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                           bool firstMessage, const BvDdConnectionOps *ops);

// A peer's init message read and checked (the first message of its
// session, on a link that carries no device); false when refused or
// unparsable, else its session type.
bool bvDdPeerInitType(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, bool firstMessage, int32_t *type);
// Answers a DDH (7) or database-proxy (8, 9) init and gives cmd that role:
// 1; 0 refused (DDH off its link); -1 another type.
int bvDdTakePeerRole(BvDdBvpServer *c, SyncCmd *cmd, int32_t type);

using BvDdEndFn = void (*)(BvDdBvpServer *c, SyncCmd *cmd, BvDdSession *record);
// A device's init message up to the adoption of cmd: the record found or
// made (a new TPX record pending), a pending reboot answered to DDH, the
// record's previous command ended with endPrevious, cmd adopted with the
// device timeout. The adopted record (also in *opaque), or NULL when the
// message was refused or the device not adopted; *created: a new record.
BvDdSession *bvDdDeviceInit(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                            BvDdSession *held, BvDdEndFn endPrevious, bool *created);

// Whether cmd runs on the link bound at location.
bool bvDdOnLink(BvDdBvpServer *c, SyncCmd *cmd, const char *location);

// Hands a message to the relay, when one is installed.
void bvDdRelay(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, BvDdRelayKind kind, BvDdSession *record);

// Takes the record out of both indexes (every serial that leads to it) and
// frees it; the caller ended its command.
void bvDdForgetDevice(BvDdBvpServer *c, BvDdSession *record);

// Removes serial from the serial index when it still leads to record (a
// hello that changed the record's serial leaves the old one behind).
void bvDdDropSerial(BvDdBvpServer *c, const char *serial, const BvDdSession *record);

// A string or serial argument, or NULL.
const char *bvDdArgText(const BvpArgList *list, int index);
