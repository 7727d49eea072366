// The SSH device plug as the connection manager's SSH listener reaches it:
// the listener whose accepted sockets each get an SSH plug, the plug's
// service and the configure operation that gives the device's address.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"
#include "net/zo_ica.h"
#include "transports/sshplug/ssh_plug_db.h"

struct Csp;

inline constexpr uint32_t SSH_PLUG_SERVICE_TYPE = 88;
inline constexpr const char *SSH_PLUG_SERVICE_NAME = "sshPlug";

// Configure operation 10: 24 bytes, the peer's IPv4 address (host order)
// and port as 32-bit words, then four words of the plug's own.
enum : uint32_t { SSH_PLUG_OP_CONFIG_GET = 10, SSH_PLUG_CONFIG_SIZE = 24 };

// Cause of the close of a connection its accept callback refused.
inline constexpr int SSH_PLUG_CAUSE_REFUSED = 99;

struct SshPlugListener;

// (upper far endpoint of the new plug, user, peer IPv4 address in host
// order, port): non-zero when the callback took the connection (it connects
// the endpoint), 0 to refuse it.
using SshPlugAcceptFunc = int (*)(NetPlug *upper, void *user, uint32_t peerAddress, uint16_t port);

// A listener registered with the registry under the application name and
// port; NULL when it cannot be made.
SshPlugListener *sshPlugListen(ZoIca *ica, const char *appName, uint32_t port, BvIOSched *sched,
                               SshPlugAcceptFunc accept, void *user);
// Stops listening and frees the listener; connections already accepted
// carry on.
int sshPlugUnlisten(SshPlugListener *listener);

// The plug's service record; NULL before the service is registered.
NetPlugService *bvSSHPlugServiceID(void);

// ---- the plug itself ----

inline constexpr uint32_t SSH_PLUG_MAGIC = 0x11012006;
enum : uint32_t {
    SSH_PLUG_OP_GET_DB_CONTEXT = 8,
    SSH_PLUG_OP_GET_REMOTE_ADDRESS = 9,
};
// Header buffer: 2,048 bytes of which 128 are headroom; the header must fit
// in the rest within ten reads.
inline constexpr size_t SSH_PLUG_HEADER_BUFFER = 2048;
inline constexpr size_t SSH_PLUG_HEADER_HEADROOM = 128;
inline constexpr uint32_t SSH_PLUG_HEADER_READS = 10;

enum SshPlugState : uint32_t {
    SSH_PLUG_STATE_UNDEFINED = 0,
    SSH_PLUG_STATE_CONN_INFO = 1,
    SSH_PLUG_STATE_DB_LOOKUP = 2,
    SSH_PLUG_STATE_SEND_BANNER = 3,
    SSH_PLUG_STATE_WAIT_BANNER = 4,
    SSH_PLUG_STATE_KEX = 5,
    SSH_PLUG_STATE_USERAUTH = 6,
    SSH_PLUG_STATE_CONNECTED = 7,
    SSH_PLUG_STATE_CHANNELS = 8,
};

// Upward message opcodes (bits 24-31 of the first word).
enum : uint8_t {
    SSH_PLUG_OPCODE_HEARTBEAT = 1,
    SSH_PLUG_OPCODE_KEEPALIVE = 2,
    SSH_PLUG_OPCODE_LINK_UP = 3,
    SSH_PLUG_OPCODE_DATA = 6,
    SSH_PLUG_OPCODE_DISCONNECT = 7,
    SSH_PLUG_OPCODE_OPEN = 17,
    SSH_PLUG_OPCODE_OPEN_RESULT = 18,
    SSH_PLUG_OPCODE_CLOSE = 19,
};

// The connection-info header's values, each null when its line was missing.
struct SshDevConnInfo {
    char *msgId;
    char *msgVer;
    char *deviceId;
    char *hostKey;
    char *hmac;
};

// Parses a complete header (its bytes up to and with the final CR LF CR LF)
// into info; 0, or -1 on a malformed line. The values are bvMalloc'd.
int sshPlugParseConnInfo(const uint8_t *header, size_t length, SshDevConnInfo *info);
void sshPlugFreeConnInfo(SshDevConnInfo *info);
// Copies the first six characters of the DEVICE-ID into NAME positions 35-40.
void sshPlugSetDeviceName(char name[SSHPLUG_DB_NAME_LEN + 1], const char *deviceId);

// Registers the service (the first time) and keeps the session processor
// through which every later plug asks the database.
NetPlugService *bvSSHPlugInitService(Csp *csp);
NetPlug *bvSSHPlugConstruct(void *ignored, NetPlug **slot);

// The device's identity as the plug below `endpoint` knows it; 0 on success.
int sshPlugConfigureGetDevice(NetPlug *endpoint, uint32_t *domainId, uint32_t *deviceId,
                              uint32_t *firstConnection, uint32_t *status, uint32_t *family);
int sshPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address);

// Takes an accepted socket into a new plug, as the listener does, and
// returns the upper far endpoint (the caller connects it); null on failure
// (the socket is then closed). For callers that accept themselves.
NetPlug *sshPlugAdoptSocket(int fd, BvIOSched *sched, uint32_t peerAddress, uint16_t port);
// The state of the plug below the far endpoint, or 0 when there is none.
uint32_t sshPlugStateOf(NetPlug *upperFar);
// Received data packets the plug below the far endpoint holds on a channel
// for the layer above, or -1 when there is no such plug or channel.
int sshPlugDataWaitingOf(NetPlug *upperFar, uint32_t channel);
